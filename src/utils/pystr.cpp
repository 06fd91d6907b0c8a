/*
 * Gives string handling with Python-like rules: case mapping byte by byte, stripping, whole-string
 * integer parsing, slicing with negative indices, and conversion between UTF-8 and code points.
 * The stripping and slicing functions return views into the caller's text, so that text must
 * outlive them. Both slicing functions share one index clamp and count bytes, not characters.
 */
#include "ebics/utf8.hpp"
#include "ebics/pystr.hpp"

#include <limits>

namespace ebics::pystr {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_upper(c);
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

std::string_view lstrip(std::string_view s) noexcept {
  size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  return s.substr(i);
}

std::string_view rstrip(std::string_view s) noexcept {
  size_t n = s.size();
  while (n > 0 && is_space(s[n - 1])) --n;
  return s.substr(0, n);
}

std::string_view strip(std::string_view s) noexcept { return rstrip(lstrip(s)); }

std::optional<int64_t> to_int(std::string_view s) noexcept {
  s = strip(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  if (s.size() <= 18) {
    // Eighteen digits always fit: no overflow check (and its division) per digit.
    for (char c : s) {
      if (!is_digit(c)) return std::nullopt;
      v = v * 10 + uint64_t(c - '0');
    }
    return neg ? -int64_t(v) : int64_t(v);
  }
  // A negative number may be one larger in magnitude: 9223372036854775808 against
  // 9223372036854775807.
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                             : uint64_t(std::numeric_limits<int64_t>::max());
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    // Tests before multiplying, so v cannot wrap. With the positive limit and v =
    // 922337203685477580, a next digit 7 passes, but 8 lowers the quotient to 922337203685477579
    // and is refused.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // The minimum has no positive int64_t counterpart, so it is returned directly instead of being
  // negated.
  if (neg) return v == uint64_t(std::numeric_limits<int64_t>::max()) + 1
                      ? std::numeric_limits<int64_t>::min()
                      : -int64_t(v);
  return int64_t(v);
}

static size_t clamp_index(int64_t i, size_t n) noexcept {
  // Negative indices count from the end: with n = 5, -2 becomes 3 and -9 stops at 0.
  if (i < 0) {
    i += int64_t(n);
    if (i < 0) i = 0;
  }
  if (uint64_t(i) > n) return n;
  return size_t(i);
}

std::string_view slice(std::string_view s, int64_t start, int64_t stop) noexcept {
  size_t a = clamp_index(start, s.size());
  size_t b = clamp_index(stop, s.size());
  if (b <= a) return {};
  return s.substr(a, b - a);
}

std::string_view slice_from(std::string_view s, int64_t start) noexcept {
  return s.substr(clamp_index(start, s.size()));
}

std::u32string utf8_to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8::Char c = utf8::decode_at(s, i);
    // A malformed sequence becomes U+FFFD instead of failing the whole conversion.
    out.push_back(c.valid ? c.cp : char32_t(0xFFFD));
    i += c.len;
  }
  return out;
}

std::string u32_to_utf8(std::u32string_view s) {
  std::string out;
  // A lower bound, as a code point takes one to four bytes.
  out.reserve(s.size());
  for (char32_t cp : s) {
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace ebics::pystr
