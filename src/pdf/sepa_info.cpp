/*
 * Keeps a metadata record as Base64 JSON on one marker line near the end of a PDF, and reads the
 * document's title and subject. Searches run backwards over the last kWindow bytes, so the last
 * match in the file is tried first. locate() finds the span that payload() cuts out and rewrite()
 * replaces with the text from replacement(). No state is kept, so a Location fits only the bytes
 * it was computed from.
 */
#include "ebics/sepa_info.hpp"

#include <optional>

#include "ebics/encoding.hpp"
#include "ebics/error.hpp"
#include "ebics/pdf.hpp"
#include "ebics/pystr.hpp"

namespace ebics::sepa_info {

namespace {

[[noreturn]] void invalid() { throw RuntimeError("no valid pdf file"); }

// The last occurrence that begins within the window. The search stays inside
// the window, so that a large scanned PDF is not read from its start.
size_t rfind_in_window(std::string_view file, std::string_view needle, size_t offset) {
  // substr throws if offset lies past the end, which window_start() rules out. A hit at 10 in a
  // window that starts at 5000 is returned as 5010, a position in the file.
  size_t pos = file.substr(offset).rfind(needle);
  return pos == std::string_view::npos ? std::string_view::npos : offset + pos;
}

size_t window_start(std::string_view file) { return file.size() > kWindow ? file.size() - kWindow : 0; }

}  // namespace

std::string encode(const json::Value& record) {
  std::string payload = base64_encode(json::dumps(record));
  // The limit applies to the Base64 text, a third longer than the JSON: 3000 bytes become 4000
  // characters.
  if (payload.size() > kMaxPayload) throw ValueError("mandate metadata record too large");
  return payload;
}

std::string line(const json::Value& record) { return std::string(kMarker) + encode(record); }

json::Value decode(std::string_view payload) {
  std::string_view text = pystr::strip(payload);
  // A blank payload means an empty record; empty text would not parse as JSON.
  if (text.empty()) return json::Value::object();
  return json::loads(base64_decode(text));
}

Location locate(std::string_view file) {
  if (file.size() < 4 || file.substr(0, 4) != "%PDF") invalid();
  const size_t offset = window_start(file);
  size_t pos = rfind_in_window(file, "%%EOF", offset);
  if (pos == std::string_view::npos || pos < 1) invalid();
  Location loc;
  loc.eol = std::string(1, file[pos - 1]);
  // The byte before %%EOF sets the line ending for the searches below and for an inserted line. A
  // \n after a \r counts as the pair, so that a new line ends like its neighbours.
  if (file[pos - 1] == '\n' && pos >= 2 && file[pos - 2] == '\r') loc.eol = "\r\n";
  std::string pattern = loc.eol + std::string(kMarker);
  size_t start = rfind_in_window(file, pattern, offset);
  if (start == std::string_view::npos) {
    start = rfind_in_window(file, loc.eol + "startxref", offset);
    if (start == std::string_view::npos) invalid();
    loc.exists = false;
    // Without a marker line the span is empty and sits at the line ending before startxref, so
    // rewrite() inserts there and removes nothing. The bytes ahead of it keep their offsets, on
    // which cross-reference entries depend.
    loc.start = loc.end = start;
    return loc;
  }
  loc.exists = true;
  // The span leaves out marker and line ending: a 10-byte pattern found at 900 with a 3-byte
  // payload gives start 910 and end 913.
  loc.start = start + pattern.size();
  loc.end = file.find(loc.eol, loc.start);
  if (loc.end == std::string_view::npos) invalid();
  return loc;
}

// The result is a view into file and is valid only as long as that buffer.
std::string_view payload(std::string_view file, const Location& loc) {
  if (!loc.exists) return {};
  return file.substr(loc.start, loc.end - loc.start);
}

std::string replacement(const Location& loc, std::string_view payload) {
  if (loc.exists) return std::string(payload);
  // No line ending follows the payload, because the one already in front of startxref closes the
  // new line.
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

namespace {

// The PDF literal string whose "(" is at p: balanced parentheses, backslash
// escapes resolved; nullopt without its closing parenthesis.
std::optional<std::string> literal_at(std::string_view file, size_t p) {
  std::string raw;
  // The parenthesis at p is already counted, so (a(b)c) yields a(b)c.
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
        case '\r':
          if (i + 1 < file.size() && file[i + 1] == '\n') ++i;
          break;
        case '\n': break;
        default:
          if (e >= '0' && e <= '7') {
            int v = e - '0';
            // Up to three octal digits are taken: \101 gives 65, the letter A. The mask below cuts
            // \777 (511) to 255.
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
    if (c == ')' && --depth == 0) return raw;
    raw += c;
  }
  return std::nullopt;
}

bool pdf_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The PDF hex string whose "<" is at p (white space ignored, an odd last
// digit padded with 0); nullopt for anything else.
std::optional<std::string> hex_at(std::string_view file, size_t p) {
  std::string raw;
  int high = -1;
  for (size_t i = p + 1; i < file.size(); ++i) {
    char c = file[i];
    if (c == '>') {
      // The odd digit becomes the high half of a byte: <414> gives 0x41 and 0x40.
      if (high >= 0) raw += char(high << 4);
      return raw;
    }
    if (pdf_space(c)) continue;
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    if (high < 0) {
      high = d;
    } else {
      raw += char(high << 4 | d);
      high = -1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string title(std::string_view file, std::string_view eol) {
  size_t s = rfind_in_window(file, std::string(eol) + "/Title", window_start(file));
  if (s == std::string_view::npos) return "";
  size_t p = file.find('(', s);
  if (p == std::string_view::npos) return "";
  std::optional<std::string> raw = literal_at(file, p);
  return raw ? pdf::decode_text_string(*raw) : "";  // no closing parenthesis: no well-formed title
}

std::optional<std::string> subject(std::string_view file) {
  constexpr std::string_view key = "/Subject";
  const size_t offset = window_start(file);
  std::string_view window = file.substr(offset);
  // The last entry wins: an incremental update appends the newer one.
  size_t at = window.rfind(key);
  while (at != std::string_view::npos) {
    size_t p = offset + at + key.size();
    while (p < file.size() && pdf_space(file[p])) ++p;
    // Stays empty when the key is followed by neither string form, as with a longer key name or a
    // reference; the loop then tries the entry before it.
    std::optional<std::string> raw;
    if (p < file.size() && file[p] == '(') raw = literal_at(file, p);
    else if (p < file.size() && file[p] == '<') raw = hex_at(file, p);
    if (raw) return pdf::decode_text_string(*raw);
    // At 0 nothing lies further back, and at - 1 would wrap to npos, which restarts the search
    // from the end and loops forever.
    if (at == 0) break;
    at = window.rfind(key, at - 1);
  }
  return std::nullopt;
}

// True for null, false, zero and an empty string, array or object. An object with any member
// counts as a record, whatever its values.
bool is_no_record(const json::Value& record) {
  switch (record.type()) {
    case json::Value::Type::Null: return true;
    case json::Value::Type::Bool: return !record.as_bool();
    case json::Value::Type::Int: return record.as_int() == 0;
    case json::Value::Type::Double: return record.as_double() == 0.0;
    case json::Value::Type::String: return record.as_string().empty();
    case json::Value::Type::Array: return record.as_array().empty();
    case json::Value::Type::Object: return record.as_object().empty();
  }
  return false;
}

}  // namespace ebics::sepa_info
