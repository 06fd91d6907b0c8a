// The PDF writer's document: pages, fonts, drawing, images and the file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "ebics/error.hpp"
#include "ebics/fileio.hpp"
#include "ebics/pdf.hpp"
#include "ebics/pystr.hpp"
#include "internal.hpp"

namespace ebics::pdf {

using detail::num;

// A font in use. The index is fixed on creation because page content refers to it at once; obj
// stays 0 until put_resources() writes the font object.
struct Document::Font {
  std::string key;        // family + style, e.g. "helveticaB"
  std::string base_font;  // e.g. "Helvetica-Bold"
  const uint16_t* widths; // nullptr: fixed pitch 600
  int index;              // /F<index>
  int obj = 0;
};

// A decoded image, kept once however often it is placed. For images from memory, name, hash and
// size identify it; for files the name alone does.
struct Document::Image {
  std::string name;
  bool from_file = false;
  size_t hash = 0, size = 0;
  detail::Raster raster;
  int index;  // /I<index>
  int obj = 0;
};

namespace {

constexpr double kPointsPerMm = 72.0 / 25.4;

std::string lower_ascii(std::string_view s) { return pystr::lower(s); }

}  // namespace

Document::Document() {
  k_ = kPointsPerMm;
  w_ = 210.0;
  h_ = 297.0;
  // Default margins of 1 cm, a cell padding of 1 mm, a 0.2 mm line and an
  // automatic page break 2 cm above the bottom edge.
  l_margin_ = t_margin_ = r_margin_ = 10.0;
  c_margin_ = 1.0;
  line_width_ = 0.2;
  // Needs h_ to be set already, since the trigger is computed from it: 297 - 20 puts the break at
  // 277 mm.
  set_auto_page_break(true, 20.0);
  buffer_ = "%PDF-1.4\n";
  // Slots 0 to 2 exist from the start. Objects 1 (page tree) and 2 (resources) have fixed numbers,
  // so pages can refer to them before they are written.
  offsets_.assign(3, 0);
}

Document::~Document() = default;

void Document::set_margins(double left, double top, std::optional<double> right) {
  l_margin_ = left;
  t_margin_ = top;
  r_margin_ = right.value_or(left);
}
void Document::set_left_margin(double margin) {
  l_margin_ = margin;
  if (state_ == State::Page && x_ < margin) x_ = margin;
}
void Document::set_top_margin(double margin) { t_margin_ = margin; }
void Document::set_right_margin(double margin) { r_margin_ = margin; }
void Document::set_auto_page_break(bool on, double margin) {
  auto_page_break_ = on;
  b_margin_ = margin;
  page_break_trigger_ = h_ - margin;
}

// A negative x counts from the right edge: -15 on a 210 mm page is 195. set_y() does the same from
// the bottom edge.
void Document::set_x(double x) { x_ = x >= 0 ? x : w_ + x; }
void Document::set_y(double y) {
  x_ = l_margin_;
  y_ = y >= 0 ? y : h_ + y;
}
void Document::set_xy(double x, double y) {
  // set_y() moves x back to the left margin, so it has to run before set_x().
  set_y(y);
  set_x(x);
}

void Document::require_page(const char* what) const {
  if (state_ == State::Closed) throw RuntimeError(std::string("the document is closed: ") + what);
  if (state_ != State::Page) throw RuntimeError(std::string("no page has been added: ") + what);
}

// ------------------------------------------------------------------ pages

void Document::add_page() {
  if (state_ == State::Closed) throw RuntimeError("the document is closed");
  // Each page has its own content stream, which starts with default graphics state. Line width,
  // font and colours are therefore written again on the new page.
  std::string family = family_, style = style_;
  double size = font_size_pt_;
  bool had_font = current_font_ >= 0;
  if (state_ == State::Page) end_page();
  begin_page();
  out(num(line_width_ * k_) + " w");
  if (had_font) {
    // Without this reset set_font() would see an unchanged font and return before writing the Tf
    // operator to the new page.
    family_.clear();
    current_font_ = -1;
    set_font(family, style, size);
  }
  // Black is the PDF default for stroking and filling, so only other colours are written. The text
  // colour needs nothing here, as cell() writes it with the text.
  if (draw_color_ != "0 G") out(draw_color_);
  if (fill_color_ != "0 g") out(fill_color_);
}

void Document::begin_page() {
  pages_.emplace_back();
  pages_.back().reserve(4096);  // a mandate page's operators, without regrowing
  state_ = State::Page;
  x_ = l_margin_;
  y_ = t_margin_;
  lasth_ = 0;
}

// Leaving State::Page also redirects put() from the page content to the file buffer.
void Document::end_page() { state_ = State::Between; }

// ------------------------------------------------------------------ fonts

void Document::set_font(std::string_view family_in, std::string_view style_in, double size) {
  std::string family = lower_ascii(family_in);
  if (family.empty()) family = family_;
  if (family == "arial") family = "helvetica";
  if (family != "helvetica" && family != "courier")
    throw ValueError("undefined font: " + std::string(family_in.empty() ? family_ : std::string(family_in)));
  bool bold = false, italic = false;
  for (char c : style_in) {
    char u = pystr::to_upper(c);
    if (u == 'B') bold = true;
    else if (u == 'I') italic = true;
    else throw ValueError("unsupported font style: " + std::string(style_in));
  }
  std::string style = std::string(bold ? "B" : "") + (italic ? "I" : "");
  if (size == 0) size = font_size_pt_;
  // Written as a negated comparison so that NaN is refused too.
  if (!(size > 0) || !std::isfinite(size)) throw ValueError("invalid font size");
  if (family == family_ && style == style_ && size == font_size_pt_ && current_font_ >= 0) return;

  std::string key = family + style;
  int found = -1;
  for (size_t i = 0; i < fonts_.size(); ++i)
    if (fonts_[i]->key == key) found = int(i);
  if (found < 0) {
    auto f = std::make_unique<Font>();
    f->key = key;
    if (family == "courier") {
      f->base_font = "Courier";
      f->widths = nullptr;
    } else {
      f->base_font = "Helvetica";
      // Only bold has a table of its own; the oblique faces are measured with the upright widths.
      f->widths = bold ? detail::kHelveticaBoldWidths : detail::kHelveticaWidths;
    }
    if (bold && italic) f->base_font += "-BoldOblique";
    else if (bold) f->base_font += "-Bold";
    else if (italic) f->base_font += "-Oblique";
    f->index = int(fonts_.size()) + 1;
    fonts_.push_back(std::move(f));
    found = int(fonts_.size()) - 1;
  }
  family_ = family;
  style_ = style;
  font_size_pt_ = size;
  // Points become millimetres for layout: 12 pt is about 4.23 mm.
  font_size_ = size / k_;
  current_font_ = found;
  if (state_ == State::Page)
    out("BT /F" + std::to_string(fonts_[size_t(found)]->index) + " " + num(font_size_pt_) + " Tf ET");
}

void Document::set_font_size(double size) {
  // Before any font is chosen only the size is stored; a later set_font() with size 0 picks it up.
  if (current_font_ < 0) {
    if (!(size > 0)) throw ValueError("invalid font size");
    font_size_pt_ = size;
    font_size_ = size / k_;
    return;
  }
  set_font(family_, style_, size);
}

// Returns millimetres. Widths are in thousandths of the font size, so ten Courier characters at 10
// pt give 6000 units, about 21.17 mm. The text is measured in WinAnsi, one byte per character.
double Document::string_width(std::string_view utf8) const {
  if (current_font_ < 0) throw RuntimeError("no font has been set");
  const Font& f = *fonts_[size_t(current_font_)];
  std::string s = to_winansi(utf8);
  long units = 0;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    // The width tables begin at the space, code 32. Control characters below it add nothing,
    // except in Courier, where each byte counts 600.
    if (!f.widths) units += 600;
    else if (b >= 32) units += f.widths[b - 32];
  }
  return double(units) * font_size_ / 1000.0;
}

// ---------------------------------------------------------------- drawing

std::string Document::color_op(int r, int g, int b, bool stroke) {
  auto level = [](int v) { return num(double(std::clamp(v, 0, 255)) / 255.0, 3); };
  // A negative green or blue selects the one-value grey operator. Values are clamped to 0..255 and
  // scaled to 0..1, so 128 becomes 0.502.
  if (g < 0 || b < 0) return level(r) + (stroke ? " G" : " g");
  return level(r) + " " + level(g) + " " + level(b) + (stroke ? " RG" : " rg");
}

void Document::set_draw_color(int r, int g, int b) {
  draw_color_ = color_op(r, g, b, true);
  if (state_ == State::Page) out(draw_color_);
}
void Document::set_fill_color(int r, int g, int b) {
  fill_color_ = color_op(r, g, b, false);
  // PDF paints text with the fill colour. The flag tells cell() whether the text needs a colour
  // switch of its own.
  color_flag_ = fill_color_ != text_color_;
  if (state_ == State::Page) out(fill_color_);
}
void Document::set_text_color(int r, int g, int b) {
  text_color_ = color_op(r, g, b, false);
  color_flag_ = fill_color_ != text_color_;
}
void Document::set_line_width(double width) {
  line_width_ = width;
  if (state_ == State::Page) out(num(width * k_) + " w");
}

void Document::line(double x1, double y1, double x2, double y2) {
  require_page("line");
  std::string s;
  s.reserve(4 * detail::kNumMax + 8);
  append_segment(s, x1, y1, x2, y2);
  s.pop_back();
  out(s);
}

// Appends one stroked line with a trailing space, so that several can be chained. PDF counts y
// upwards from the bottom edge, hence h_ - y: 10 mm from the top becomes 287 mm, about 813.54 pt.
void Document::append_segment(std::string& s, double x1, double y1, double x2, double y2) const {
  detail::append_num(s, x1 * k_);
  s += ' ';
  detail::append_num(s, (h_ - y1) * k_);
  s += " m ";
  detail::append_num(s, x2 * k_);
  s += ' ';
  detail::append_num(s, (h_ - y2) * k_);
  s += " l S ";
}

// The point x, y is the top left corner. The height is written negative because the rectangle
// extends downwards on a y axis that points up.
void Document::rect(double x, double y, double w, double h, std::string_view style) {
  require_page("rect");
  // style "F" fills, "FD" or "DF" (any case) fills and strokes.
  auto is = [&](char a, char b) {
    return style.size() == 2 && pystr::to_upper(style[0]) == a && pystr::to_upper(style[1]) == b;
  };
  const char* op = style.size() == 1 && pystr::to_upper(style[0]) == 'F' ? " re f"
                   : (is('F', 'D') || is('D', 'F'))                      ? " re B"
                                                                         : " re S";
  // Room for four numbers plus 8 bytes: three spaces and the five bytes of the operator. Each
  // operator string must stay exactly five bytes long for the memcpy below.
  char buf[4 * detail::kNumMax + 8];
  char* p = detail::put_num(buf, x * k_);
  *p++ = ' ';
  p = detail::put_num(p, (h_ - y) * k_);
  *p++ = ' ';
  p = detail::put_num(p, w * k_);
  *p++ = ' ';
  p = detail::put_num(p, -h * k_);
  std::memcpy(p, op, 5);
  p += 5;
  out(std::string_view(buf, size_t(p - buf)));
}

// Draws one box with optional fill, border and a single line of text, then moves the position.
// Text is neither wrapped nor clipped, so a long one runs past the box.
void Document::cell(double w, double h, std::string_view text, std::string_view border, int ln,
                    std::string_view align, bool fill) {
  require_page("cell");
  if (!text.empty() && current_font_ < 0) throw RuntimeError("no font has been set");
  // A cell that ends exactly on the trigger still fits. add_page() resets x to the left margin, so
  // the column is put back and a row can go on across the break.
  if (auto_page_break_ && y_ + h > page_break_trigger_) {
    double x = x_;
    add_page();
    x_ = x;
  }
  // Zero width means up to the right margin. It is resolved after the page break, from the
  // restored x.
  if (w == 0) w = w_ - r_margin_ - x_;
  const double k = k_;
  std::string s;
  s.reserve(text.size() + 128);
  bool frame = border == "1";
  if (fill || frame) {
    const char* op = fill ? (frame ? " re B " : " re f ") : " re S ";
    detail::append_num(s, x_ * k);
    s += ' ';
    detail::append_num(s, (h_ - y_) * k);
    s += ' ';
    detail::append_num(s, w * k);
    s += ' ';
    detail::append_num(s, -h * k);
    s += op;
  }
  // Any border other than "1" or "0" is read as a set of side letters, such as "LT"; unknown
  // letters are ignored.
  if (!frame && border != "0") {
    bool left = false, top = false, right = false, bottom = false;
    for (char c : border) {
      char u = pystr::to_upper(c);
      left |= u == 'L';
      top |= u == 'T';
      right |= u == 'R';
      bottom |= u == 'B';
    }
    double x = x_, y = y_;
    if (left) append_segment(s, x, y, x, y + h);
    if (top) append_segment(s, x, y, x + w, y);
    if (right) append_segment(s, x + w, y, x + w, y + h);
    if (bottom) append_segment(s, x, y + h, x + w, y + h);
  }
  if (!text.empty()) {
    double dx;
    if (align == "R") dx = w - c_margin_ - string_width(text);
    else if (align == "C") dx = (w - string_width(text)) / 2;
    else dx = c_margin_;
    // q and Q save and restore the graphics state, so the text colour does not replace the fill
    // colour for later shapes.
    if (color_flag_) s += "q " + text_color_ + " ";
    s += "BT ";
    detail::append_num(s, (x_ + dx) * k);
    s += ' ';
    // The baseline lies 0.3 of the font size below the middle of the cell, which centres the text
    // by eye: with h = 5 and 10 pt it is about 3.56 mm below the top.
    detail::append_num(s, (h_ - (y_ + .5 * h + .3 * font_size_)) * k);
    s += " Td ";
    detail::append_winansi_literal(s, text);
    s += " Tj ET";
    if (color_flag_) s += " Q";
  }
  if (!s.empty()) {
    if (s.back() == ' ') s.pop_back();
    out(s);
  }
  lasth_ = h;
  // With ln 0 the next cell follows to the right, with 1 it starts at the left margin below, and
  // with a larger value it starts below at this cell's left edge.
  if (ln > 0) {
    y_ += h;
    if (ln == 1) x_ = l_margin_;
  } else {
    x_ += w;
  }
}

void Document::ln(std::optional<double> h) {
  x_ = l_margin_;
  y_ += h.value_or(lasth_);
}

// ----------------------------------------------------------------- images

std::string Document::image_type(const std::string& name, std::string_view type_in) {
  std::string type = lower_ascii(type_in);
  if (type.empty()) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) throw RuntimeError("image file has no extension and no type was given: " + name);
    type = lower_ascii(std::string_view(name).substr(dot + 1));
  }
  if (type != "png") throw RuntimeError("unsupported image type: " + type);
  return type;
}

// Returns the stored image for the same name and data, or decodes and adds a new one. Decoding
// runs before the list is changed, so a refused PNG leaves no entry. The reference stays valid
// while the list grows, as each image is allocated on its own.
Document::Image& Document::register_image(const std::string& name, std::string_view data, std::string_view type_in) {
  image_type(name, type_in);
  size_t hash = std::hash<std::string_view>{}(data);
  for (auto& img : images_)
    if (!img->from_file && img->name == name && img->hash == hash && img->size == data.size()) return *img;
  auto img = std::make_unique<Image>();
  img->name = name;
  img->hash = hash;
  img->size = data.size();
  img->raster = detail::decode_png(data);
  img->index = int(images_.size()) + 1;
  images_.push_back(std::move(img));
  return *images_.back();
}

// Draws an image with its top left corner at x, y. With no size given it is taken at 96 pixels per
// inch, so 96 pixels are 25.4 mm; with one side given the other keeps the proportions: 200 x 100
// pixels at w = 50 gives h = 25.
void Document::place_image(Image& img, std::optional<double> x, std::optional<double> y, double w, double h) {
  if (w < 0 || h < 0 || !std::isfinite(w) || !std::isfinite(h)) throw ValueError("invalid image size");
  if ((x && !std::isfinite(*x)) || (y && !std::isfinite(*y))) throw ValueError("invalid image position");
  const auto& r = img.raster;
  if (w == 0 && h == 0) {
    w = double(r.width) * 25.4 / 96.0;
    h = double(r.height) * 25.4 / 96.0;
  } else if (w == 0) {
    w = h * double(r.width) / double(r.height);
  } else if (h == 0) {
    h = w * double(r.height) / double(r.width);
  }
  double yy;
  // Without y the image flows like a cell: it may start a new page and moves the position down.
  // With y it is placed as asked and the position stays.
  if (!y) {
    if (auto_page_break_ && y_ + h > page_break_trigger_) {
      double x2 = x_;
      add_page();
      x_ = x2;
    }
    yy = y_;
    y_ += h;
  } else {
    yy = *y;
  }
  double xx = x ? *x : x_;
  // An image fills a unit square in PDF, so the matrix scales it to its size in points and moves
  // its lower left corner, which is why the height is added to yy.
  out("q " + num(w * k_) + " 0 0 " + num(h * k_) + " " + num(xx * k_) + " " + num((h_ - (yy + h)) * k_) +
      " cm /I" + std::to_string(img.index) + " Do Q");
}

void Document::image(const std::string& file, std::optional<double> x, std::optional<double> y, double w, double h,
                     std::string_view type) {
  fileio::check_path(file);
  require_page("image");
  // A file already placed is found by name and not read again, so a change on disk during the run
  // has no effect on this document.
  for (auto& img : images_)
    if (img->from_file && img->name == file) return place_image(*img, x, y, w, h);
  image_type(file, type);
  // The signature is checked on the first bytes, before the rest is read, and
  // the size is capped: no device or huge file is read into memory.
  std::string data = fileio::read_file(file, kMaxImageFile, [](std::string_view head) { detail::check_png_signature(head); });
  Image& img = register_image(file, data, type);
  img.from_file = true;
  place_image(img, x, y, w, h);
}

void Document::image_data(const std::string& name, std::string_view data, std::optional<double> x,
                          std::optional<double> y, double w, double h, std::string_view type) {
  require_page("image");
  place_image(register_image(name, data, type), x, y, w, h);
}

// ----------------------------------------------------------------- output

void Document::put(std::string_view line) {
  // Drawing operators and file structure share this function; the state decides where a line goes.
  // Objects must be written only after end_page(), or they would land in the page content.
  std::string& dst = state_ == State::Page ? pages_.back() : buffer_;
  dst.append(line);
  dst += '\n';
}

void Document::out(std::string_view line) { put(line); }

// Starts an object, with the next free number when n is 0. The offset is recorded before the
// header line is written, since the cross-reference table must point to its first byte.
void Document::new_obj(int n) {
  if (n == 0) n = ++n_;
  if (offsets_.size() <= size_t(n)) offsets_.resize(size_t(n) + 1, 0);
  offsets_[size_t(n)] = buffer_.size();
  out(std::to_string(n) + " 0 obj");
}

void Document::put_stream(std::string_view data) {
  out("stream");
  // Stream data is no line of the file: it bypasses the line filter.
  buffer_.append(data);
  // This newline is not part of the stream, so /Length counts only the data.
  buffer_ += '\n';
  out("endstream");
}

// Writes each page object directly followed by its content stream, which is why /Contents can name
// page + 1 in advance. The tree, object 1, comes last because it lists the page numbers: if the
// first page were object 3, two pages would give 3 and 5.
void Document::put_pages() {
  std::string kids = "/Kids [";
  for (const std::string& content : pages_) {
    new_obj();
    int page = n_;
    kids += std::to_string(page) + " 0 R ";
    out("<</Type /Page");
    out("/Parent 1 0 R");
    out("/MediaBox [0 0 " + num(w_ * k_) + " " + num(h_ * k_) + "]");
    out("/Resources 2 0 R");
    out("/Contents " + std::to_string(page + 1) + " 0 R>>");
    out("endobj");
    std::string z = detail::deflate(content);
    new_obj();
    out("<</Filter /FlateDecode /Length " + std::to_string(z.size()) + ">>");
    put_stream(z);
    out("endobj");
  }
  new_obj(1);
  out("<</Type /Pages");
  out(kids + "]");
  out("/Count " + std::to_string(pages_.size()));
  out(">>");
  out("endobj");
}

void Document::put_image(Image& img) {
  const auto& r = img.raster;
  std::string z = detail::deflate(r.pixels);
  new_obj();
  img.obj = n_;
  out("<</Type /XObject");
  out("/Subtype /Image");
  out("/Width " + std::to_string(r.width));
  out("/Height " + std::to_string(r.height));
  if (r.indexed) {
    // PDF wants the highest palette index, not the number of colours: 768 palette bytes are 256
    // colours and give 255.
    out("/ColorSpace [/Indexed /DeviceRGB " + std::to_string(r.palette.size() / 3 - 1) + " <" +
        [&] {
          static const char hex[] = "0123456789abcdef";
          std::string h;
          for (char c : r.palette) {
            h += hex[(static_cast<unsigned char>(c) >> 4) & 15];
            h += hex[static_cast<unsigned char>(c) & 15];
          }
          return h;
        }() + ">]");
  } else {
    out(r.channels == 3 ? "/ColorSpace /DeviceRGB" : "/ColorSpace /DeviceGray");
  }
  out("/BitsPerComponent " + std::to_string(r.bits));
  // The soft mask is announced before it exists, so it must be the very next object written below.
  if (!r.alpha.empty()) out("/SMask " + std::to_string(n_ + 1) + " 0 R");
  out("/Filter /FlateDecode");
  out("/Length " + std::to_string(z.size()) + ">>");
  put_stream(z);
  out("endobj");
  if (!r.alpha.empty()) {
    std::string za = detail::deflate(r.alpha);
    new_obj();
    out("<</Type /XObject");
    out("/Subtype /Image");
    out("/Width " + std::to_string(r.width));
    out("/Height " + std::to_string(r.height));
    out("/ColorSpace /DeviceGray");
    out("/BitsPerComponent 8");
    out("/Filter /FlateDecode");
    out("/Length " + std::to_string(za.size()) + ">>");
    put_stream(za);
    out("endobj");
  }
}

// Fonts and images are written first because object 2 lists their object numbers. The names /F and
// /I with an index must match those that set_font() and place_image() put into the page content.
void Document::put_resources() {
  for (auto& f : fonts_) {
    new_obj();
    f->obj = n_;
    out("<</Type /Font");
    out("/BaseFont /" + f->base_font);
    out("/Subtype /Type1");
    out("/Encoding /WinAnsiEncoding");
    out(">>");
    out("endobj");
  }
  for (auto& img : images_) put_image(*img);
  new_obj(2);
  out("<</ProcSet [/PDF /Text /ImageB /ImageC /ImageI]");
  out("/Font <<");
  for (auto& f : fonts_) out("/F" + std::to_string(f->index) + " " + std::to_string(f->obj) + " 0 R");
  out(">>");
  out("/XObject <<");
  for (auto& img : images_) out("/I" + std::to_string(img->index) + " " + std::to_string(img->obj) + " 0 R");
  out(">>");
  out(">>");
  out("endobj");
}

void Document::put_info() {
  new_obj();
  out("<<");
  out("/Producer " + literal(std::string(kWriterName) + " " + std::string(kWriterVersion)));
  if (!title_.empty()) out("/Title " + text_string(title_));
  if (!subject_.empty()) out("/Subject " + text_string(subject_));
  if (!author_.empty()) out("/Author " + text_string(author_));
  if (!keywords_.empty()) out("/Keywords " + text_string(keywords_));
  if (!creator_.empty()) out("/Creator " + text_string(creator_));
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char date[32];
  std::strftime(date, sizeof date, "D:%Y%m%d%H%M%S", &tm);
  out("/CreationDate " + literal(date));
  out(">>");
  out("endobj");
}

// Writes the whole file structure once; further calls return at once. before_close() runs first,
// while nothing has been added to the file yet.
void Document::close() {
  if (state_ == State::Closed) return;
  before_close();
  // A document without pages still gets one blank page.
  if (pages_.empty()) add_page();
  end_page();
  // Compressed pages take about the room of their operators or less: the
  // file grows once, unless images follow.
  size_t content = 0;
  for (const std::string& p : pages_) content += p.size();
  buffer_.reserve(buffer_.size() + content + 4096);
  put_pages();
  put_resources();
  put_info();
  // Each number is taken from n_ right after its object was started, so no other object may be
  // written in between.
  int info = n_;
  new_obj();
  out("<<");
  out("/Type /Catalog");
  out("/Pages 1 0 R");
  out(">>");
  out("endobj");
  int root = n_;
  size_t xref = buffer_.size();
  out("xref");
  out("0 " + std::to_string(n_ + 1));
  out("0000000000 65535 f ");
  for (int i = 1; i <= n_; ++i) {
    std::string off = std::to_string(offsets_[size_t(i)]);
    // An entry must be exactly 20 bytes: ten digits of offset, five of generation, the letter, the
    // separators and the newline. The space after "n" is therefore needed. Offset 15 is written as
    // 0000000015.
    out(std::string(10 - std::min<size_t>(10, off.size()), '0') + off + " 00000 n ");
  }
  out("trailer");
  out("<<");
  out("/Size " + std::to_string(n_ + 1));
  out("/Root " + std::to_string(root) + " 0 R");
  out("/Info " + std::to_string(info) + " 0 R");
  out(">>");
  out("startxref");
  out(std::to_string(xref));
  out("%%EOF");
  state_ = State::Closed;
  // The content now lives in the buffer, so pages and pixels are released. Drawing calls are
  // refused from here on by require_page().
  pages_.clear();
  pages_.shrink_to_fit();
  for (auto& img : images_) {
    img->raster.pixels.clear();
    img->raster.alpha.clear();
  }
}

// Closes the document if needed. The result refers to the document's own buffer, so it must be
// copied if it has to outlive the document.
const std::string& Document::output() {
  close();
  return buffer_;
}

void Document::output_file(const std::string& path) {
  // A reader never sees half a file and a failure leaves the old one intact.
  fileio::replace_file(path, output());
}

}  // namespace ebics::pdf
