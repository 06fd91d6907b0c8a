// UTF-8 text primitives shared by the subsystems: decoding one character at
// a time, the host's notion of Unicode white space, and strip() on UTF-8.
#pragma once

#include <cstddef>
#include <string_view>

namespace ebics::utf8 {

// The character that starts at s[i]. A byte that starts no complete
// sequence (a stray continuation byte, a byte that is no lead byte, a
// sequence cut short or broken) gives len 1 and valid false. Overlong
// forms, surrogates (text with lone surrogates, written as they are) and
// values beyond U+10FFFF decode as written; strict() refuses them.
struct Char {
  char32_t cp = 0;
  std::size_t len = 1;
  bool valid = false;
  bool strict() const noexcept;
};
Char decode_at(std::string_view s, std::size_t i) noexcept;

// The start of the character that ends at s[end - 1] (at most three bytes
// back).
std::size_t start_before(std::string_view s, std::size_t end) noexcept;

// str.isspace() of the host for one code point.
constexpr bool is_space(char32_t c) noexcept {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// str.strip() of the host on UTF-8 text: Unicode white space (strictly
// encoded) off both ends.
std::string_view strip(std::string_view s) noexcept;

}  // namespace ebics::utf8
