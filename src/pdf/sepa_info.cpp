/*
 * Stores one record inside a PDF as a marker line just before the last startxref and leaves all
 * other bytes as they are. locate() yields the byte range of an existing payload or an empty range
 * at the insertion point, replacement() builds the bytes for it, and rewrite() splices them
 * between head and tail. encode() and decode() convert the record to base64 of its JSON and back.
 * A Location holds offsets into the bytes it was computed from, so it must be used with that same
 * file.
 */
#include "ebics/sepa_info.hpp"

#include "ebics/encoding.hpp"
#include "ebics/error.hpp"
#include "ebics/pdf.hpp"
#include "ebics/pystr.hpp"

namespace ebics::sepa_info {

namespace {

[[noreturn]] void invalid() { throw RuntimeError("no valid pdf file"); }

// The last occurrence that begins within the window.
size_t rfind_in_window(std::string_view file, std::string_view needle, size_t offset) {
  size_t pos = file.rfind(needle);
  // rfind yields the last match of the whole file, so if that one lies before the window there is
  // none inside it either.
  return pos == std::string_view::npos || pos < offset ? std::string_view::npos : pos;
}

size_t window_start(std::string_view file) { return file.size() > kWindow ? file.size() - kWindow : 0; }

}  // namespace

std::string encode(const json::Value& record) { return base64_encode(json::dumps(record)); }

std::string line(const json::Value& record) { return std::string(kMarker) + encode(record); }

json::Value decode(std::string_view payload) {
  std::string_view text = pystr::strip(payload);
  // payload() returns an empty view for a file without a marker, and this turns that into an empty
  // record instead of a parse error.
  if (text.empty()) return json::Value::object();
  return json::loads(base64_decode(text));
}

Location locate(std::string_view file) {
  if (file.size() < 4 || file.substr(0, 4) != "%PDF") invalid();
  const size_t offset = window_start(file);
  size_t pos = rfind_in_window(file, "%%EOF", offset);
  if (pos == std::string_view::npos || pos < 1) invalid();
  Location loc;
  // The byte before %%EOF is taken as the file's line ending, or two bytes for CR LF. The searches
  // below begin with it, so a marker counts only at the start of a line.
  loc.eol = std::string(1, file[pos - 1]);
  if (file[pos - 1] == '\n' && pos >= 2 && file[pos - 2] == '\r') loc.eol = "\r\n";
  std::string pattern = loc.eol + std::string(kMarker);
  size_t start = rfind_in_window(file, pattern, offset);
  if (start == std::string_view::npos) {
    start = rfind_in_window(file, loc.eol + "startxref", offset);
    if (start == std::string_view::npos) invalid();
    loc.exists = false;
    // An empty range makes rewrite() insert here and drop nothing.
    loc.start = loc.end = start;
    return loc;
  }
  loc.exists = true;
  loc.start = start + pattern.size();
  loc.end = file.find(loc.eol, loc.start);
  if (loc.end == std::string_view::npos) invalid();
  return loc;
}

std::string_view payload(std::string_view file, const Location& loc) {
  if (!loc.exists) return {};
  return file.substr(loc.start, loc.end - loc.start);
}

std::string replacement(const Location& loc, std::string_view payload) {
  if (loc.exists) return std::string(payload);
  // The leading line ending closes the line before. None is added at the end, because the one in
  // front of startxref now ends the marker line.
  return loc.eol + std::string(kMarker) + std::string(payload);
}

std::string rewrite(std::string_view file, std::string_view payload) {
  Location loc = locate(file);
  std::string out;
  out.reserve(file.size() + payload.size() + 16);
  out.append(file.substr(0, loc.start));
  out.append(replacement(loc, payload));
  out.append(file.substr(loc.end));
  return out;
}

std::string title(std::string_view file, std::string_view eol) {
  size_t s = rfind_in_window(file, std::string(eol) + "/Title", window_start(file));
  if (s == std::string_view::npos) return "";
  size_t p = file.find('(', s);
  if (p == std::string_view::npos) return "";
  // A PDF literal string: balanced parentheses, backslash escapes.
  std::string raw;
  int depth = 1;
  for (size_t i = p + 1; i < file.size(); ++i) {
    char c = file[i];
    if (c == '\\') {
      if (++i >= file.size()) break;
      char e = file[i];
      switch (e) {
        case 'n': raw += '\n'; break;
        case 'r': raw += '\r'; break;
        case 't': raw += '\t'; break;
        case 'b': raw += '\b'; break;
        case 'f': raw += '\f'; break;
        // A backslash before a line break continues the string and adds nothing; CR LF counts as
        // one break.
        case '\r':
          if (i + 1 < file.size() && file[i + 1] == '\n') ++i;
          break;
        case '\n': break;
        default:
          if (e >= '0' && e <= '7') {
            int v = e - '0';
            // Reads at most three octal digits: \101 gives 1, then 8, then 65, which is 'A'. The
            // mask keeps the low byte, so \777 (511) becomes 255.
            for (int k = 0; k < 2 && i + 1 < file.size() && file[i + 1] >= '0' && file[i + 1] <= '7'; ++k)
              v = v * 8 + (file[++i] - '0');
            raw += char(v & 0xFF);
          } else {
            raw += e;
          }
      }
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) return pdf::decode_text_string(raw);
    raw += c;
  }
  return "";  // no closing parenthesis: no well-formed title
}

}  // namespace ebics::sepa_info
