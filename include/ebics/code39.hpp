// Code 39 (ISO/IEC 16388) with the modulo 43 check character: the table the
// PDF writer draws with and that a barcode reader decodes against.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ebics::code39 {

// The 43 characters in the order of their values 0 to 42.
inline constexpr std::string_view kCharset = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%";
inline constexpr char kStartStop = '*';

// The nine elements (bar, space, ..., bar) as "n" narrow / "w" wide, or
// nullptr for a character without a pattern ("*" has one).
const char* pattern(char c) noexcept;
// The character of a nine-letter pattern, or nullopt.
std::optional<char> character(std::string_view pattern) noexcept;
// Value 0..42 of a character, -1 outside the set.
int value(char c) noexcept;
// The check character of a text of set characters: ValueError naming the
// first character outside the set.
char check_character(std::string_view text);
// The text as drawn: ASCII upper case; with iso "*" + text + check + "*".
// Every character is checked: ValueError (iso) or KeyError (not iso).
std::string symbol_text(std::string_view text, bool iso);

}  // namespace ebics::code39
