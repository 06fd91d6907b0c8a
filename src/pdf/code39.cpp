/*
 * Turns text into the characters of a Code 39 symbol and maps characters to bar patterns and back.
 * The position of a character in kCharset is both its pattern index and its weight in the check
 * sum, so kCharset and kPatterns must keep the same order. symbol_text() refuses unusable text up
 * front, so each character it returns has a pattern.
 */
#include "ebics/code39.hpp"

#include <cstring>

#include "ebics/error.hpp"
#include "ebics/pystr.hpp"

namespace ebics::code39 {

namespace {

// ISO/IEC 16388 patterns in the order of kCharset, then "*": bar, space,
// bar, ..., bar; three of the nine elements wide.
constexpr const char* kPatterns[44] = {
    "nnnwwnwnn", "wnnwnnnnw", "nnwwnnnnw", "wnwwnnnnn", "nnnwwnnnw",  // 0-4
    "wnnwwnnnn", "nnwwwnnnn", "nnnwnnwnw", "wnnwnnwnn", "nnwwnnwnn",  // 5-9
    "wnnnnwnnw", "nnwnnwnnw", "wnwnnwnnn", "nnnnwwnnw", "wnnnwwnnn",  // A-E
    "nnwnwwnnn", "nnnnnwwnw", "wnnnnwwnn", "nnwnnwwnn", "nnnnwwwnn",  // F-J
    "wnnnnnnww", "nnwnnnnww", "wnwnnnnwn", "nnnnwnnww", "wnnnwnnwn",  // K-O
    "nnwnwnnwn", "nnnnnnwww", "wnnnnnwwn", "nnwnnnwwn", "nnnnwnwwn",  // P-T
    "wwnnnnnnw", "nwwnnnnnw", "wwwnnnnnn", "nwnnwnnnw", "wwnnwnnnn",  // U-Y
    "nwwnwnnnn", "nwnnnnwnw", "wwnnnnwnn", "nwwnnnwnn", "nwnwnwnnn",  // Z - . blank $
    "nwnwnnnwn", "nwnnnwnwn", "nnnwnwnwn",                             // / + %
    "nwnnwnwnn",                                                       // *
};

std::string show(char32_t cp) { return "'" + pystr::u32_to_utf8(std::u32string(1, cp)) + "'"; }

}  // namespace

int value(char c) noexcept {
  size_t i = kCharset.find(c);
  return i == std::string_view::npos || c == '\0' ? -1 : int(i);
}

const char* pattern(char c) noexcept {
  if (c == kStartStop) return kPatterns[43];
  int v = value(c);
  return v < 0 ? nullptr : kPatterns[v];
}

// Inverse of pattern(): a linear search, where index 43 stands for the start/stop sign because it
// lies past the end of kCharset.
std::optional<char> character(std::string_view p) noexcept {
  if (p.size() != 9) return std::nullopt;
  for (int i = 0; i < 44; ++i)
    if (p == kPatterns[i]) return i == 43 ? kStartStop : kCharset[size_t(i)];
  return std::nullopt;
}

char check_character(std::string_view text) {
  int sum = 0;
  for (char32_t cp : pystr::utf8_to_u32(text)) {
    // Tested before the narrowing: U+0141 cut to a char would pass as "A".
    int v = cp < 0x80 ? value(char(cp)) : -1;
    if (v < 0) throw ValueError("character " + show(cp) + " is not in the Code 39 character set");
    sum = (sum + v) % 43;
  }
  // For "AB" the sum is 10 + 11 = 21, which gives "L".
  return kCharset[size_t(sum)];
}

std::string symbol_text(std::string_view text, bool iso) {
  std::string up = pystr::upper(text);
  if (iso) {
    char check = check_character(up);
    return "*" + up + check + "*";
  }
  // Without iso no start/stop signs are added, so the caller's text must bring its own "*".
  for (char32_t cp : pystr::utf8_to_u32(up))
    if (cp >= 0x80 || !pattern(char(cp))) throw KeyError(show(cp));
  return up;
}

}  // namespace ebics::code39
