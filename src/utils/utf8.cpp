/*
 * Decodes UTF-8 one character at a time and strips Unicode whitespace from both ends of a view.
 * Decoding checks only the bit patterns of the bytes; strict() adds the code point range,
 * surrogates and shortest form, and stripping stops at the first character that fails it.
 */
#include "ebics/utf8.hpp"

namespace ebics::utf8 {

bool Char::strict() const noexcept {
  if (!valid || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  return len == 1 || (len == 2 && cp >= 0x80) || (len == 3 && cp >= 0x800) || (len == 4 && cp >= 0x10000);
}

Char decode_at(std::string_view s, std::size_t i) noexcept {
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = u(i);
  Char out;
  if (c < 0x80) {
    out.cp = c;
    out.valid = true;
    return out;
  }
  std::size_t len;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return out;
  }
  // A sequence cut off by the end of the text stays invalid.
  if (i + len > s.size()) return out;
  for (std::size_t k = 1; k < len; ++k) {
    if ((u(i + k) & 0xC0) != 0x80) return out;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (u(i + k) & 0x3F);
  }
  out.cp = cp;
  out.len = len;
  out.valid = true;
  return out;
}

// Needs end to be at least 1; steps back over at most three continuation bytes.
std::size_t start_before(std::string_view s, std::size_t end) noexcept {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return start;
}

std::string_view strip(std::string_view s) noexcept {
  while (!s.empty()) {
    Char c = decode_at(s, 0);
    if (!c.strict() || !is_space(c.cp)) break;
    s.remove_prefix(c.len);
  }
  while (!s.empty()) {
    std::size_t start = start_before(s, s.size());
    Char c = decode_at(s, start);
    // The character must end exactly at the end of the view, or stray continuation bytes after it
    // would be miscounted.
    if (!c.strict() || !is_space(c.cp) || start + c.len != s.size()) break;
    s.remove_suffix(c.len);
  }
  return s;
}

}  // namespace ebics::utf8
