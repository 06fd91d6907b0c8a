// The library's own PDF writer. The mandate store finds the document title
// and the mandate metadata line by reading the file's lines, so the layout of
// the output is ours to fix: one item per line, LF line ends, the document
// information with one entry per line ("/Title (...)"), the trailer, and
// "startxref", its offset and "%%EOF" on lines of their own.
//
// Pages are portrait A4 (210 x 297) in millimetres, measured from the top
// left corner with y growing downwards. Fonts are the standard fonts Courier
// and Helvetica (Arial is taken as Helvetica) in the styles "", "B", "I" and
// "BI", in WinAnsi encoding; text is UTF-8 and every character the encoding
// cannot show is printed as "?".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ebics/json.hpp"
#include "ebics/version.hpp"

namespace ebics::pdf {

// The writer's own name and version, written as the document's producer.
inline constexpr std::string_view kWriterName = "libebics";
inline constexpr std::string_view kWriterVersion = ebics::kVersion;

// UTF-8 text in the fonts' WinAnsi encoding; characters outside it (and
// control characters but tab, which becomes a blank) become "?".
std::string to_winansi(std::string_view utf8);
// A PDF literal string "(...)" of raw bytes: "(", ")" and "\" escaped, and
// CR and LF as \r and \n so that the string stays on its line.
std::string literal(std::string_view bytes);
// Text for the document information: PDFDocEncoding when every character
// has a byte there, UTF-16BE with byte-order mark otherwise; as a literal.
std::string text_string(std::string_view utf8);
// The inverse of text_string's encoding (the bytes inside the parentheses,
// escapes already resolved) back to UTF-8.
std::string decode_text_string(std::string_view bytes);

class Document {
 public:
  Document();
  virtual ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Layout. set_margins without a right margin takes the left one.
  void set_margins(double left, double top, std::optional<double> right = std::nullopt);
  void set_left_margin(double margin);
  void set_top_margin(double margin);
  void set_right_margin(double margin);
  void set_auto_page_break(bool on, double margin = 0);
  void add_page();
  int page_no() const noexcept { return int(pages_.size()); }
  double page_width() const noexcept { return w_; }
  double page_height() const noexcept { return h_; }
  double x() const noexcept { return x_; }
  double y() const noexcept { return y_; }
  void set_x(double x);  // negative: from the right edge
  void set_y(double y);  // negative: from the bottom; also moves x to the left margin
  void set_xy(double x, double y);

  // Fonts: family case-insensitive; size in points, 0 keeps the current size.
  // ValueError for an unknown family or style.
  void set_font(std::string_view family, std::string_view style = "", double size = 0);
  void set_font_size(double size);
  double font_size_pt() const noexcept { return font_size_pt_; }
  // Width of the text in the current font, in millimetres.
  double string_width(std::string_view utf8) const;

  // Colours: grey level 0..255 when g and b are negative, else RGB.
  void set_draw_color(int r, int g = -1, int b = -1);
  void set_fill_color(int r, int g = -1, int b = -1);
  void set_text_color(int r, int g = -1, int b = -1);
  void set_line_width(double width);
  void line(double x1, double y1, double x2, double y2);
  // style "F" fills, "FD" or "DF" fills and strokes, anything else strokes.
  void rect(double x, double y, double w, double h, std::string_view style = "");

  // A cell of width w (0: up to the right margin) and height h at the
  // current position. border: "0"/"" none, "1" frame, or any of "LTRB";
  // ln: 0 to the right, 1 to the start of the next line, 2 below; align:
  // "L" (or ""), "C", "R". Breaks the page first when the cell would cross
  // the bottom margin and automatic breaks are on.
  void cell(double w, double h = 0, std::string_view text = "", std::string_view border = "0", int ln = 0,
            std::string_view align = "", bool fill = false);
  // To the left margin, h (default: the height of the last cell) lower.
  void ln(std::optional<double> h = std::nullopt);

  // PNG images (grey, RGB, palette, with alpha or transparency, any bit
  // depth, interlaced or not). x, y: top left corner; without y the image
  // flows at the current position (and breaks the page if needed). w and h:
  // size in millimetres; one of them 0 keeps the aspect ratio, both 0 place
  // it at 96 dpi. type: "png", or "" to take it from the name's extension.
  // An image used again under the same name (and the same data) is stored
  // once. RuntimeError for unsupported or damaged images, OSError for files.
  void image(const std::string& file, std::optional<double> x = std::nullopt, std::optional<double> y = std::nullopt,
             double w = 0, double h = 0, std::string_view type = "");
  void image_data(const std::string& name, std::string_view data, std::optional<double> x = std::nullopt,
                  std::optional<double> y = std::nullopt, double w = 0, double h = 0, std::string_view type = "");

  // Document information (UTF-8).
  void set_title(std::string_view text) { title_ = text; }
  void set_subject(std::string_view text) { subject_ = text; }
  void set_author(std::string_view text) { author_ = text; }
  void set_creator(std::string_view text) { creator_ = text; }
  void set_keywords(std::string_view text) { keywords_ = text; }

  // Closes the document (once) and returns the whole file.
  const std::string& output();
  // Closes the document and writes it to path through a temporary file in
  // the same directory, renamed over path when complete. OSError on failure.
  void output_file(const std::string& path);
  bool closed() const noexcept { return state_ == State::Closed; }

  // Emits one line of the file: into the open page's content, or into the
  // file itself while it is being assembled. Derived classes may filter.
  virtual void out(std::string_view line);

 protected:
  enum class State { Empty, Page, Between, Closed };
  State state() const noexcept { return state_; }
  // The raw line output that out() ends in.
  void put(std::string_view line);
  // Runs once before the document is assembled; an exception leaves the
  // document open and unchanged.
  virtual void before_close() {}
  // RuntimeError unless a page is open.
  void require_page(const char* what) const;

 private:
  struct Font;
  struct Image;
  struct Color {
    std::string draw, fill, text;
  };

  void begin_page();
  void end_page();
  void close();
  void new_obj(int n = 0);
  void put_stream(std::string_view data);
  void put_pages();
  void put_resources();
  void put_info();
  void put_image(Image& img);
  void place_image(Image& img, std::optional<double> x, std::optional<double> y, double w, double h);
  Image& register_image(const std::string& name, std::string_view data, std::string_view type);
  // The image type given or taken from the name's extension; RuntimeError
  // unless it is one we can embed.
  static std::string image_type(const std::string& name, std::string_view type);
  // Image files are read whole; anything beyond this is no mandate scan.
  static constexpr size_t kMaxImageFile = size_t(64) << 20;
  static std::string color_op(int r, int g, int b, bool stroke);
  // "x1 y1 m x2 y2 l S " in page coordinates.
  void append_segment(std::string& s, double x1, double y1, double x2, double y2) const;

  State state_ = State::Empty;
  double k_;  // points per millimetre
  double w_, h_;
  double l_margin_, t_margin_, r_margin_, b_margin_, c_margin_;
  double x_ = 0, y_ = 0, lasth_ = 0;
  double line_width_;
  bool auto_page_break_ = true;
  double page_break_trigger_ = 0;

  std::string family_, style_;
  double font_size_pt_ = 12, font_size_ = 0;
  int current_font_ = -1;
  std::vector<std::unique_ptr<Font>> fonts_;
  std::vector<std::unique_ptr<Image>> images_;
  std::string draw_color_ = "0 G", fill_color_ = "0 g", text_color_ = "0 g";
  bool color_flag_ = false;

  std::vector<std::string> pages_;
  std::string buffer_;
  std::vector<size_t> offsets_;  // by object number; 0 = not yet written
  int n_ = 2;                    // last object number (1: pages, 2: resources)

  std::string title_, subject_, author_, creator_, keywords_;
};

// The library's document class: the base writer plus the text layout of the
// library's letters and mandates, Code 39 barcodes and the mandate metadata
// line before "startxref".
class FPDF : public Document {
 public:
  // Lays a plain-text template out on a new page; returns its lines.
  // Headings (a line followed by a "===..." line without blanks) are bold in
  // size*1.333 and start a new page unless first; a line followed by a
  // "___..." line without blanks is printed in Courier italic and the line
  // after the underscores in size/1.333 with a rule above it. unicode: the
  // text came as host text (other Unicode line boundaries split too, and
  // Unicode white space is stripped), not as bytes.
  std::vector<std::string> append_text(std::string_view text, std::string_view font = "Helvetica", double size = 12,
                                       std::string_view style = "", bool unicode = true);

  // Code 39 barcode (narrow = w/3, wide = w, one narrow gap per character)
  // with its top left corner at (x, y). iso: adds the mod 43 check character
  // and the "*" start and stop characters. The fill colour is black
  // afterwards. Every character is checked before anything is drawn:
  // ValueError (iso) or KeyError (not iso) for one without a pattern.
  void code39(std::string_view txt, double x, double y, double w = 1.5, double h = 5.0, bool iso = false);

  // The mandate metadata record, written as the "%%SEPA " line directly
  // before "startxref" when the document is output.
  void set_sepa_info(json::Value record) {
    sepa_info_ = std::move(record);
    sepa_line_.reset();
  }
  void clear_sepa_info() {
    sepa_info_.reset();
    sepa_line_.reset();
  }
  const std::optional<json::Value>& sepa_info() const noexcept { return sepa_info_; }

  // Rewrites any "/Producer " line to name this writer, and puts the
  // metadata line before an exact "startxref" line.
  void out(std::string_view line) override;

 protected:
  void before_close() override;

 private:
  std::optional<json::Value> sepa_info_;
  std::optional<std::string> sepa_line_;  // made before the file is assembled
};

}  // namespace ebics::pdf
