// The library's document class: text layout of letters and mandates, Code 39
// barcodes, the producer entry and the mandate metadata line.
#include <cmath>

#include "ebics/code39.hpp"
#include "ebics/pdf.hpp"
#include "ebics/pystr.hpp"
#include "ebics/sepa_info.hpp"
#include "ebics/utf8.hpp"

namespace ebics::pdf {

namespace {

// White space as the host's str.strip() sees it.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Line boundaries of the host's str.splitlines() (bytes: LF, CR, CR LF).
bool is_line_break(char32_t c, bool unicode) {
  if (c == '\n' || c == '\r') return true;
  return unicode && (c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x85 || c == 0x2028 ||
                     c == 0x2029);
}

// Whether decoding and encoding again gives the same bytes: no broken
// sequence (which decodes as U+FFFD) and no overlong form.
bool round_trips(std::string_view text) {
  // ASCII bytes need no decoding. An overlong form is one that uses more bytes than its code point
  // needs, such as C0 80 for U+0000.
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    utf8::Char c = utf8::decode_at(text, i);
    if (!c.valid || (c.len == 2 && c.cp < 0x80) || (c.len == 3 && c.cp < 0x800) ||
        (c.len == 4 && c.cp < 0x10000))
      return false;
    i += c.len;
  }
  return true;
}

// Strips the text as a whole and cuts it into lines; inner blank lines and the indentation of
// later lines stay. Byte mode knows only CR and LF. Unicode mode cuts well-formed UTF-8 in place
// and decodes the rest first, so that broken bytes come out as replacement characters.
std::vector<std::string> stripped_lines(std::string_view text, bool unicode) {
  std::vector<std::string> lines;
  if (!unicode) {
    std::string_view t = pystr::strip(text);
    size_t i = 0;
    while (i < t.size()) {
      size_t j = i;
      while (j < t.size() && t[j] != '\n' && t[j] != '\r') ++j;
      lines.emplace_back(t.substr(i, j - i));
      if (j < t.size() && t[j] == '\r' && j + 1 < t.size() && t[j + 1] == '\n') ++j;
      i = j + 1;
    }
    return lines;
  }
  if (round_trips(text)) {
    // The lines are cut from the UTF-8 bytes themselves.
    size_t b = 0, e = text.size();
    while (b < e) {
      utf8::Char c = utf8::decode_at(text, b);
      if (!is_unicode_space(c.cp)) break;
      b += c.len;
    }
    while (e > b) {
      size_t start = utf8::start_before(text, e);
      if (start < b) start = b;
      utf8::Char c = utf8::decode_at(text, start);
      // Stops unless the character ends exactly at e, so that only whole characters are cut off.
      if (start + c.len != e || !is_unicode_space(c.cp)) break;
      e = start;
    }
    size_t i = b;
    while (i < e) {
      size_t j = i, len = 1;
      while (j < e) {
        const auto byte = static_cast<unsigned char>(text[j]);
        if (byte >= 0x20 && byte < 0x80) {
          ++j;
          continue;
        }
        utf8::Char c = utf8::decode_at(text, j);
        if (is_line_break(c.cp, true)) {
          len = c.len;
          break;
        }
        j += c.len;
      }
      lines.emplace_back(text.substr(i, j - i));
      if (j < e && text[j] == '\r' && j + 1 < e && text[j + 1] == '\n') ++j;
      // The break may be longer than one byte: U+2028 takes three. For CR LF, j already stands on
      // the LF.
      i = j < e ? j + len : e;
    }
    return lines;
  }
  std::u32string u = pystr::utf8_to_u32(text);
  size_t b = 0, e = u.size();
  while (b < e && is_unicode_space(u[b])) ++b;
  while (e > b && is_unicode_space(u[e - 1])) --e;
  size_t i = b;
  while (i < e) {
    size_t j = i;
    while (j < e && !is_line_break(u[j], true)) ++j;
    lines.push_back(pystr::u32_to_utf8(std::u32string_view(u).substr(i, j - i)));
    if (j < e && u[j] == '\r' && j + 1 < e && u[j + 1] == '\n') ++j;
    i = j + 1;
  }
  return lines;
}

}  // namespace

// Lays out plain text in rows of 5 mm, with headings marked by the line below them. A line
// followed by "===" is set bold and large, one followed by "___" in Courier italic; the marker
// must contain no space. Returns the lines as cut, markers included.
std::vector<std::string> FPDF::append_text(std::string_view text, std::string_view font, double size,
                                           std::string_view style, bool unicode) {
  std::vector<std::string> lines = stripped_lines(text, unicode);
  // Sizes are rounded to whole points: 10 gives 13 for headings and 8 for the small print.
  const int size_large = int(std::round(size * 1.333));
  const int size_small = int(std::round(size / 1.333));
  set_margins(20, 15, 20);
  add_page();
  set_font(font, style, size);
  bool reset = false;
  std::string border = "0";
  static const std::string kEmpty;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (reset) {
      reset = false;
      border = "0";
      if (line.starts_with("===")) {
        // The marker row is printed as an empty line and so leaves a gap under the heading.
        line = {};
      } else if (line.starts_with("___")) {
        // This marker prints nothing itself. The line after it gets the rule on top and the small
        // font, and then sets reset so that the one following returns to normal.
        border = "T";
        set_font(font, style, size_small);
        continue;
      }
      set_font(font, style, size);
    }
    const std::string& next = i + 1 < lines.size() ? lines[i + 1] : kEmpty;
    if (!next.empty() && next.find(' ') == std::string::npos) {
      if (next.starts_with("===")) {
        // A heading opens a new page, except on the first line, where the page has just been
        // added.
        if (i != 0) add_page();
        set_font(font, "B", size_large);
        reset = true;
      } else if (next.starts_with("___")) {
        set_font("Courier", "I", size);
        reset = true;
      }
    }
    cell(0, 5, line, border, 1);
    if (border == "T") reset = true;
  }
  return lines;
}

void FPDF::code39(std::string_view txt, double x, double y, double w, double h, bool iso) {
  const double narrow = w / 3;
  set_fill_color(0);
  // Checked whole before the first bar, so that a refused text leaves no
  // half-drawn symbol on the page.
  std::string symbol = code39::symbol_text(txt, iso);
  if (!symbol.empty()) require_page("code39");
  for (char c : symbol) {
    const char* p = code39::pattern(c);
    for (int i = 0; i < 9; ++i) {
      double ew = p[i] == 'w' ? w : narrow;
      // Even elements are bars and odd ones are spaces, which only move x.
      if (i % 2 == 0) rect(x, y, ew, h, "F");
      x += ew;
    }
    x += narrow;
  }
}

// Filters the lines of the file on their way out. It relies on the exact text that put_info() and
// close() write, so a change to "/Producer " or "startxref" there must be made here too.
void FPDF::out(std::string_view line) {
  if (line.starts_with("/Producer ")) {
    Document::out("/Producer " + literal(std::string(kWriterName) + " " + std::string(kWriterVersion)));
    return;
  }
  // The metadata line goes in after the table's offset has been taken, so it shifts no recorded
  // position.
  if (line == "startxref" && sepa_info_) Document::out(sepa_line_ ? *sepa_line_ : sepa_info::line(*sepa_info_));
  Document::out(line);
}

// Encodes the metadata before close() writes anything, so an error here leaves the file buffer as
// it was. The reset drops a line kept from earlier.
void FPDF::before_close() {
  sepa_line_.reset();
  if (sepa_info_) sepa_line_ = sepa_info::line(*sepa_info_);
}

}  // namespace ebics::pdf
