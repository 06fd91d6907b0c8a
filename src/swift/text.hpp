// Character rules of the two text kinds the SWIFT parser reads: byte strings
// (one byte = one character, ASCII white space and line breaks) and Unicode
// text held as UTF-8 (characters are code points; Unicode's white space and
// line separators apply).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ebics/swift.hpp"

namespace ebics::swift::detail {

inline size_t utf8_len(unsigned char lead) noexcept {
  if (lead < 0xC0) return 1;  // ASCII, or a stray continuation byte
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  return 1;
}

// Byte length of the character at s[pos] (pos < s.size()).
inline size_t char_at(std::string_view s, size_t pos, TextKind kind) noexcept {
  if (kind == TextKind::bytes) return 1;
  size_t n = utf8_len(static_cast<unsigned char>(s[pos]));
  return pos + n <= s.size() ? n : s.size() - pos;
}

// Byte offset n characters after pos, clamped to the end.
inline size_t advance(std::string_view s, size_t pos, size_t n, TextKind kind) noexcept {
  if (kind == TextKind::bytes) return pos + n < s.size() ? pos + n : s.size();
  while (n-- > 0 && pos < s.size()) pos += char_at(s, pos, kind);
  return pos;
}

// The first n characters of s (all of s when shorter).
inline std::string_view head(std::string_view s, size_t n, TextKind kind) noexcept {
  return s.substr(0, advance(s, 0, n, kind));
}

// strip() of the text kind: ASCII white space for bytes, Unicode white
// space for text.
std::string_view strip(std::string_view s, TextKind kind) noexcept;

// Raw :86: lines of one transaction and where they came from.
struct RawInfo {
  const std::string_view* lines;
  size_t count;
  int64_t line;  // line number of the :86: field
};

// Buffers reused from one transaction to the next.
struct Scratch {
  std::vector<Text> purpose;
  std::vector<Text> name;
  std::vector<Text> pieces;  // of a subfield that crosses a line break
};

// Fills the purpose keys of a transaction from its raw :86: lines.
void parse_purpose(Transaction& tx, const RawInfo& raw, TextKind kind, TextStore& store,
                   Scratch& scratch);

[[noreturn]] void parse_error(int64_t line);

}  // namespace ebics::swift::detail
