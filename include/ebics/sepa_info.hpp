// The mandate metadata line: "%%SEPA " and the base64 of the record's JSON
// text (json.dumps plain style, ASCII only), as a comment line directly
// before the last "startxref" of a PDF. The writer puts it there when a
// mandate PDF is made; the mandate store finds, reads and rewrites it in
// place with the functions below, which work on the file's bytes (a mapped
// file or a buffer) and touch only its first four and last 65536 bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ebics/json.hpp"

namespace ebics::sepa_info {

inline constexpr std::string_view kMarker = "%%SEPA ";
inline constexpr size_t kWindow = 65536;  // readers search no further back
// The longest payload whose line readers still find: the line end before
// the marker, the line, and "startxref", an offset of up to 20 digits and
// "%%EOF" on lines of their own with CR LF ends must fit in the window.
inline constexpr size_t kMaxPayload = kWindow - (2 + kMarker.size() + 2 + 11 + 22 + 7);

// base64(json::dumps(record)): the payload. ValueError "mandate metadata
// record too large" beyond kMaxPayload, since no reader would find it.
std::string encode(const json::Value& record);
// kMarker + encode(record), without line end.
std::string line(const json::Value& record);
// The record of a payload: white space around it is dropped; empty gives an
// empty object. TypeError for bad base64 padding, ValueError for bad JSON.
json::Value decode(std::string_view payload);

// Where the line is, or goes, in a file. RuntimeError "no valid pdf file"
// when the file does not begin with "%PDF", has no "%%EOF" in its window,
// has neither a metadata line nor a line beginning "startxref", or has a
// metadata line that no line end follows.
struct Location {
  std::string eol;     // the file's line end: "\n", "\r\n" or "\r"
  bool exists = false; // a metadata line was found
  size_t start = 0;    // exists: first payload byte; else where a new line goes
  size_t end = 0;      // exists: the line end after the payload; else start
};
Location locate(std::string_view file);

// The payload's bytes of an existing line (white space kept).
std::string_view payload(std::string_view file, const Location& loc);
// What replaces file[start, end) to store the payload: the payload itself
// for an existing line, eol + kMarker + payload for a new one.
std::string replacement(const Location& loc, std::string_view payload);
// The whole file with the payload stored (for callers without a mapping).
std::string rewrite(std::string_view file, std::string_view payload);

// The document title: the literal string after the last eol + "/Title" in
// the window, with all PDF string escapes resolved and decoded from
// PDFDocEncoding or UTF-16BE to UTF-8; "" without such an entry.
std::string title(std::string_view file, std::string_view eol);

// The document subject: the string (literal or hex) of the last "/Subject"
// entry in the window, decoded as the title is; nullopt without one.
std::optional<std::string> subject(std::string_view file);

// Whether a decoded record stands for no record at all, as readers take it:
// JSON null, false, 0, "", [] or {}.
bool is_no_record(const json::Value& record);

}  // namespace ebics::sepa_info
