// Text operations with the semantics of the host language's built-ins that
// the library's formats rely on (ASCII-only case mapping, int() on text,
// strip() of ASCII whitespace, clamped slices).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ebics::pystr {

constexpr bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }
constexpr bool is_alpha(char c) noexcept { return is_upper(c) || is_lower(c); }
constexpr bool is_alnum(char c) noexcept { return is_alpha(c) || is_digit(c); }
constexpr char to_upper(char c) noexcept { return is_lower(c) ? char(c - 32) : c; }
constexpr char to_lower(char c) noexcept { return is_upper(c) ? char(c + 32) : c; }

std::string upper(std::string_view s);
std::string lower(std::string_view s);
std::string_view strip(std::string_view s) noexcept;
std::string_view lstrip(std::string_view s) noexcept;
std::string_view rstrip(std::string_view s) noexcept;

// int(text) in base 10: surrounding whitespace, one optional sign, ASCII
// digits only (no underscores). nullopt when the text is no such number or
// does not fit into 64 bits (callers that need more use their own routine).
std::optional<int64_t> to_int(std::string_view s) noexcept;

// s[start:stop] with the host's clamping of out-of-range and negative bounds.
std::string_view slice(std::string_view s, int64_t start, int64_t stop) noexcept;
std::string_view slice_from(std::string_view s, int64_t start) noexcept;

// UTF-8 to code points and back (invalid sequences become U+FFFD).
std::u32string utf8_to_u32(std::string_view s);
std::string u32_to_utf8(std::u32string_view s);

}  // namespace ebics::pystr
