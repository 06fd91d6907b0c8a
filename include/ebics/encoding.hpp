// Number, text and date encodings shared by the EBICS client and the SEPA
// modules. Integers of any size travel as big-endian magnitude bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ebics {

// The big-endian bytes without leading zero bytes (the canonical magnitude).
std::string strip_leading_zeros(std::string_view be);

// ISO 7064 mod 97-10 remainder, two digits. Characters other than ASCII
// digits and letters are skipped; letters count 10..35. Throws ValueError
// when nothing is left.
std::string mod97_check_digit(std::string_view value);
// The remainder alone, or -1 when no digit or letter is in the text.
int mod97(std::string_view value) noexcept;

// Base 36 over 0-9A-Z of a non-negative integer.
std::string b36encode(uint64_t number);
std::string b36encode_be(std::string_view magnitude_be);

// int(text, 36): whitespace, one sign, digits and letters of either case.
// Returns false when the text is no such number.
struct BigInt {
  bool negative = false;
  std::string magnitude;  // big-endian, no leading zero bytes; empty is zero
};
bool b36decode(std::string_view text, BigInt& out);

// The current UTC time as YYYY-MM-DDTHH:MM:SSZ (fraction dropped).
std::string iso_timestamp();
std::string iso_timestamp(std::chrono::system_clock::time_point t);

// A date or a naive date and time read from ISO 8601 text.
struct DateTime {
  int year = 0, month = 0, day = 0;
  bool has_time = false;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
};
// Reads the first 10 characters as Y-M-D and, for a longer text, characters
// 12 to 19 as H[:M[:S[:us]]]. The text must be ASCII-indexable (one byte per
// character). Throws ValueError / TypeError with the host's messages.
std::optional<DateTime> parse_iso8601(std::string_view value);
// Checks a calendar date; throws ValueError with the host's message.
void check_date(int year, int month, int day);
void check_time(int hour, int minute, int second, int microsecond);
bool is_leap_year(int year) noexcept;
int days_in_month(int year, int month) noexcept;

// Capitals, fill on the left to a multiple of blocksize, blocks joined by
// the separator, then wrapped to width columns (width 0: no wrapping).
// Throws ZeroDivisionError for blocksize 0, ValueError for a negative width.
std::string block_format(std::string_view text, int64_t blocksize, std::string_view separator,
                         int64_t width, std::string_view fill);

// The host's textwrap.fill(text, width) with its default options.
std::string text_fill(std::string_view text, int64_t width);

// Base64: standard alphabet with padding, no line breaks. Reading skips
// characters outside the alphabet; incomplete padding throws TypeError
// "Incorrect padding".
std::string base64_encode(std::string_view data);
std::string base64_decode(std::string_view text);

std::string hex_encode(std::string_view data);  // lower case
// Throws ValueError for an odd length or a non-hex digit.
std::string hex_decode(std::string_view text);

}  // namespace ebics
