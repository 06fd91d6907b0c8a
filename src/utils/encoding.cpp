/*
 * Turns numbers, dates, text and raw bytes into their printed forms and back, keeping to the
 * results and error messages of Python's built-ins and textwrap. Big numbers travel as big-endian
 * magnitudes, so base 36 is done by long division and multiplication over bytes. Date parsing
 * splits text into integer parts, narrows them in argument order and only then checks ranges; that
 * order decides which error a caller sees. Text filling works on code points: it expands tabs,
 * cuts chunks, packs them greedily into lines and converts back to UTF-8. Block formatting groups
 * characters first and can then pass its result through the same filling.
 */
#include "ebics/encoding.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <new>
#include <ctime>
#include <vector>

#include "ebics/error.hpp"
#include "ebics/pystr.hpp"

namespace ebics {

using pystr::is_alnum;
using pystr::is_digit;

// Zero has no bytes left here: an empty or all-zero input gives an empty string, and b36decode
// relies on that to recognise zero.
std::string strip_leading_zeros(std::string_view be) {
  size_t i = 0;
  while (i < be.size() && be[i] == 0) ++i;
  return std::string(be.substr(i));
}

// A to Z count as 10 to 35 and so shift the remainder by two decimal places, while a digit shifts
// it by one. "A1" reads as 101: 10, then 10 * 10 + 1 = 101, which leaves 4. Other characters are
// skipped, so grouping blanks do not matter. The result is 0 to 96, or -1 when there was no digit
// or letter at all.
int mod97(std::string_view value) noexcept {
  // Letters expand to two digits; fold digit by digit so any length works.
  unsigned r = 0;
  bool any = false;
  for (char c : value) {
    char u = pystr::to_upper(c);
    if (is_digit(u)) {
      r = (r * 10 + unsigned(u - '0')) % 97;
      any = true;
    } else if (pystr::is_upper(u)) {
      unsigned v = unsigned(u - 'A') + 10;
      r = (r * 100 + v) % 97;
      any = true;
    }
  }
  return any ? int(r) : -1;
}

// Writes the remainder itself with a leading zero where needed, so 4 becomes "04"; being below 97
// it fits two digits. The -1 of mod97 turns into the error Python gives for int('').
std::string mod97_check_digit(std::string_view value) {
  int r = mod97(value);
  if (r < 0) throw ValueError("invalid literal for int() with base 10: ''");
  std::string out(2, '0');
  out[0] = char('0' + r / 10);
  out[1] = char('0' + r % 10);
  return out;
}

static constexpr char kB36[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

std::string b36encode(uint64_t number) {
  if (number == 0) return "0";
  // The largest 64-bit value needs 13 base-36 digits, so 16 is enough. Digits come out lowest
  // first and are written from the end backwards: 71 gives Z (35), then 1, which reads "1Z".
  char buf[16];
  size_t i = sizeof buf;
  while (number) {
    buf[--i] = kB36[number % 36];
    number /= 36;
  }
  return std::string(buf + i, sizeof buf - i);
}

// Long division on the whole number: each pass divides the bytes by 36 in place and its remainder
// is the next digit, lowest first. Bytes 01 00 (256) leave 7 with remainder 4, then 0 with
// remainder 7, so the reversed result is "74". Empty or all-zero input gives "0".
std::string b36encode_be(std::string_view magnitude_be) {
  std::vector<unsigned char> num(magnitude_be.begin(), magnitude_be.end());
  size_t start = 0;
  while (start < num.size() && num[start] == 0) ++start;
  std::string out;
  while (start < num.size()) {
    unsigned rem = 0;
    for (size_t i = start; i < num.size(); ++i) {
      // The remainder is at most 35, so cur is at most 35 * 256 + 255 = 9215 and the quotient fits
      // one byte.
      unsigned cur = (rem << 8) | num[i];
      num[i] = static_cast<unsigned char>(cur / 36);
      rem = cur % 36;
    }
    out.push_back(kB36[rem]);
    while (start < num.size() && num[start] == 0) ++start;
  }
  if (out.empty()) return "0";
  return std::string(out.rbegin(), out.rend());
}

// Accepts surrounding white space, one sign and letters of either case. On false, out has been
// reset and may already carry the sign, so it is meaningful only when the result is true.
bool b36decode(std::string_view text, BigInt& out) {
  std::string_view s = pystr::strip(text);
  out = BigInt{};
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    out.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::vector<unsigned char> num;  // big-endian
  for (char c : s) {
    unsigned d;
    if (is_digit(c))
      d = unsigned(c - '0');
    else if (pystr::is_alpha(c))
      d = unsigned(pystr::to_upper(c) - 'A') + 10;
    else
      return false;
    // Multiplies the number so far by 36 and adds the digit, working from the last byte up. For
    // "74", [7] becomes 7 * 36 + 4 = 256: the byte turns 0 and the carry 1 goes in front, giving
    // [1, 0]. Leading zeros add no bytes, since nothing is carried out of an empty number.
    unsigned carry = d;
    for (size_t i = num.size(); i-- > 0;) {
      unsigned cur = num[i] * 36u + carry;
      num[i] = static_cast<unsigned char>(cur & 0xFF);
      carry = cur >> 8;
    }
    while (carry) {
      num.insert(num.begin(), static_cast<unsigned char>(carry & 0xFF));
      carry >>= 8;
    }
  }
  out.magnitude = strip_leading_zeros(std::string_view(reinterpret_cast<const char*>(num.data()), num.size()));
  // "-0" would otherwise give a negative zero, a second form of the same number.
  if (out.magnitude.empty()) out.negative = false;
  return true;
}

std::string iso_timestamp(std::chrono::system_clock::time_point t) {
  // Flooring first makes a time before the epoch fall to the earlier second, whichever way
  // to_time_t itself would round.
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Wide enough for six ints at their longest, so a year beyond four digits is not cut off.
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string iso_timestamp() { return iso_timestamp(std::chrono::system_clock::now()); }

// Centuries are leap years only when divisible by 400: 2000 is one, 1900 is not.
bool is_leap_year(int y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table directly. check_date tests the month before it calls
// this.
int days_in_month(int y, int m) noexcept {
  static constexpr int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && is_leap_year(y)) return 29;
  return d[m - 1];
}

// The order matters twice: the first bad field names the error, and the month must be known good
// before its length is looked up.
void check_date(int year, int month, int day) {
  if (year < 1 || year > 9999) throw ValueError("year " + std::to_string(year) + " is out of range");
  if (month < 1 || month > 12) throw ValueError("month must be in 1..12");
  if (day < 1 || day > days_in_month(year, month)) throw ValueError("day is out of range for month");
}

// Second 60 is refused, so a leap second cannot be expressed.
void check_time(int hour, int minute, int second, int microsecond) {
  if (hour < 0 || hour > 23) throw ValueError("hour must be in 0..23");
  if (minute < 0 || minute > 59) throw ValueError("minute must be in 0..59");
  if (second < 0 || second > 59) throw ValueError("second must be in 0..59");
  if (microsecond < 0 || microsecond > 999999) throw ValueError("microsecond must be in 0..999999");
}

namespace {

// int() of one part, with the host's message for a bad literal. A number
// beyond 64 bits is kept as its sign (INT64_MAX / INT64_MIN): the date
// constructors refuse it only when they reach that argument.
struct Part {
  // When huge is set this holds only the sign, as one of the 64-bit limits, and not the number
  // that was read.
  int64_t value;
  bool huge;
};

// A failed conversion may still be a well-formed number, so the scan looks for an optional sign
// followed by digits only. That case is marked huge; the rest throws with the original text,
// blanks included, quoted in the message.
Part int_part(std::string_view part) {
  if (auto v = pystr::to_int(part)) return {*v, false};
  std::string_view p = pystr::strip(part);
  bool numeric = !p.empty();
  size_t i = (!p.empty() && (p[0] == '+' || p[0] == '-')) ? 1 : 0;
  if (i == p.size()) numeric = false;
  for (; i < p.size() && numeric; ++i)
    if (!is_digit(p[i])) numeric = false;
  if (numeric)
    return {p[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(), true};
  std::string repr = "'";
  for (char c : part) {
    if (c == '\'' || c == '\\') repr.push_back('\\');
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      // Takes a backslash, x and two hex digits plus the terminator. Without the cast, a byte such
      // as 0xE9 would be sign-extended to ffffffe9 where char is signed.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
      repr += buf;
    } else {
      repr.push_back(c);
    }
  }
  repr += "'";
  throw ValueError("invalid literal for int() with base 10: " + repr);
}

// Parts convert as they are found, so the leftmost bad one raises the error. A text without the
// separator gives one part.
std::vector<Part> int_parts(std::string_view s, char sep) {
  std::vector<Part> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    parts.push_back(int_part(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start)));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

// The constructors' conversion of one argument to a C int.
int narrow(const Part& p) {
  // Must come first: a huge part holds a 64-bit limit and would otherwise get one of the messages
  // below, which are for numbers such as 3000000000.
  if (p.huge) throw OverflowError("Python int too large to convert to C long");
  if (p.value > 2147483647) throw OverflowError("signed integer is greater than maximum");
  if (p.value < -2147483648LL) throw OverflowError("signed integer is less than minimum");
  return int(p.value);
}

// given must be 0 to 2. It indexes the first name that got no value: two parts leave 'day' at
// position 3.
[[noreturn]] void missing_argument(size_t given) {
  static const char* names[] = {"year", "month", "day"};
  throw TypeError(std::string("function missing required argument '") + names[given] + "' (pos " +
                  std::to_string(given + 1) + ")");
}

}  // namespace

// Works by position. The first ten bytes are split at '-' and bytes 11 to 18 at ':'; byte 10 may
// be anything, and a fraction or zone from byte 19 on is ignored. "2024-02-29T12:30:05Z" gives
// 2024, 2, 29, 12, 30, 5. Only an empty value returns no date; malformed ones throw.
std::optional<DateTime> parse_iso8601(std::string_view value) {
  if (value.empty()) return std::nullopt;
  auto parts = int_parts(pystr::slice(value, 0, 10), '-');
  DateTime dt;
  // Arguments convert in order; a missing one is found after those given.
  int* fields[] = {&dt.year, &dt.month, &dt.day, &dt.hour, &dt.minute, &dt.second, &dt.microsecond};
  if (value.size() == 10) {
    // Too many parts must be caught before the loop, which writes one field for each part.
    if (parts.size() > 3)
      throw TypeError("function takes at most 3 arguments (" + std::to_string(parts.size()) + " given)");
    for (size_t i = 0; i < parts.size(); ++i) *fields[i] = narrow(parts[i]);
    if (parts.size() < 3) missing_argument(parts.size());
    check_date(dt.year, dt.month, dt.day);
    return dt;
  }
  auto time = int_parts(pystr::slice(value, 11, 19), ':');
  parts.insert(parts.end(), time.begin(), time.end());
  const size_t n = parts.size();
  // Seven fields exist, so the loop stops there whatever the count. Converting before the count
  // checks means an overflow is reported ahead of a missing or surplus argument.
  for (size_t i = 0; i < n && i < 7; ++i) *fields[i] = narrow(parts[i]);
  if (n < 3) missing_argument(n);
  if (n > 8) throw TypeError("function takes at most 8 arguments (" + std::to_string(n) + " given)");
  if (n == 8) throw TypeError("tzinfo argument must be None or of a tzinfo subclass, not type 'int'");
  dt.has_time = true;
  check_date(dt.year, dt.month, dt.day);
  check_time(dt.hour, dt.minute, dt.second, dt.microsecond);
  return dt;
}

// ---- text wrapping -------------------------------------------------------

namespace {

// Only ASCII white space separates chunks; a no-break space stays inside its word.
bool tw_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Both ends are inclusive. Tables of these must be sorted and free of overlaps, because in_ranges
// searches them by halves.
struct CodeRange {
  char32_t first, last;
};
#include "unicode_classes.inc"

// Finds the first range that starts after c; the one before it is the only range that can hold c.
// With 10-20 and 30-40, c = 25 lands on the second, and the first ends at 20, so the answer is
// false.
template <size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t c) {
  const CodeRange* it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                         [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(ranges) && c <= (it - 1)->last;
}

// \w and \d of the host's regular expressions on text: Unicode letters,
// digits and numerics (and "_"); decimal digits of any script.
bool tw_word(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return in_ranges(kWordRanges, c);
}
bool tw_decimal(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return in_ranges(kDecimalRanges, c);
}
// [^\d\W]: a word character that is no decimal digit.
bool tw_letter(char32_t c) { return tw_word(c) && !tw_decimal(c); }
// The characters after which a run of hyphens may count as an em-dash.
bool tw_punct(char32_t c) {
  return tw_word(c) || c == '!' || c == '"' || c == '\'' || c == '&' || c == '.' || c == ',' || c == '?';
}

// Splits into the chunks that textwrap's word separator gives: whitespace
// runs, em-dashes between words, and words cut after hyphens.
std::vector<std::u32string> tw_chunks(const std::u32string& t) {
  std::vector<std::u32string> chunks;
  const size_t n = t.size();
  // Reads past the end give 0, which is no letter, so the look-ahead below needs no bounds checks.
  auto at = [&](size_t i) -> char32_t { return i < n ? t[i] : 0; };
  auto emdash_at = [&](size_t i) {  // -{2,}(?=\w) starting at i; returns length or 0
    // A run counts only when a word character follows, so hyphens before a blank or at the end
    // stay with their word.
    size_t k = i;
    while (k < n && t[k] == '-') ++k;
    if (k - i >= 2 && k < n && tw_word(t[k])) return k - i;
    return size_t(0);
  };
  size_t p = 0;
  while (p < n) {
    if (tw_space(t[p])) {
      size_t e = p;
      while (e < n && tw_space(t[e])) ++e;
      chunks.emplace_back(t.substr(p, e - p));
      p = e;
      continue;
    }
    if (p > 0 && tw_punct(t[p - 1])) {
      if (size_t len = emdash_at(p)) {
        chunks.emplace_back(t.substr(p, len));
        p += len;
        continue;
      }
    }
    // Starting one past p gives each chunk at least one character, so the outer loop moves on.
    // "a--b" is cut before the dashes by the last test, then the dashes become a chunk of their
    // own.
    size_t e = p + 1;
    size_t end = n;
    for (;; ++e) {
      // hyphenated word
      if (e < n && t[e] == '-') {
        // Two letters must stand before the hyphen, or single letters joined by hyphens, and
        // likewise after it. "well-known" gives "well-" and "known", "x-ray" stays whole, and
        // "a-b-c-d" gives "a-b-" and "c-d". The look back may reach before p, into the previous
        // chunk.
        bool behind = (e >= 2 && tw_letter(at(e - 2)) && tw_letter(at(e - 1))) ||
                      (e >= 3 && tw_letter(at(e - 3)) && at(e - 2) == '-' && tw_letter(at(e - 1)));
        bool ahead = tw_letter(at(e + 1)) &&
                     (tw_letter(at(e + 2)) || (at(e + 2) == '-' && tw_letter(at(e + 3))));
        if (behind && ahead && e + 1 - p >= 1) {
          end = e + 1;
          break;
        }
      }
      if (e >= n || tw_space(t[e])) {
        end = e;
        break;
      }
      if (tw_punct(t[e - 1]) && emdash_at(e)) {
        end = e;
        break;
      }
    }
    chunks.emplace_back(t.substr(p, end - p));
    p = end;
  }
  return chunks;
}

// Wider than tw_space: a chunk of no-break spaces is no separator, yet it is dropped at a line's
// edge. An empty string counts as blank too, which text_fill depends on.
bool tw_blank(const std::u32string& s) {
  for (char32_t c : s)
    if (!tw_space(c) && c != 0x1c && c != 0x1d && c != 0x1e && c != 0x1f && c != 0x85 && c != 0xA0 &&
        c != 0x1680 && !(c >= 0x2000 && c <= 0x200A) && c != 0x2028 && c != 0x2029 && c != 0x202F &&
        c != 0x205F && c != 0x3000)
      return false;
  return true;
}

}  // namespace

// Width counts code points, not bytes or display columns. Blank or empty text gives an empty
// result.
std::string text_fill(std::string_view text, int64_t width) {
  if (width <= 0) throw ValueError("invalid width " + std::to_string(width) + " (must be > 0)");
  std::u32string src = pystr::utf8_to_u32(text);
  // expandtabs(8), then every whitespace character becomes a blank.
  std::u32string t;
  t.reserve(src.size());
  size_t col = 0;
  for (char32_t c : src) {
    if (c == '\t') {
      // Fills up to the next multiple of eight: after "ab" the column is 2, so six blanks follow.
      // A line break resets the column.
      size_t spaces = 8 - col % 8;
      t.append(spaces, U' ');
      col += spaces;
    } else if (c == '\n' || c == '\r') {
      t.push_back(U' ');
      col = 0;
    } else {
      t.push_back((c == '\v' || c == '\f') ? U' ' : c);
      ++col;
    }
  }
  std::vector<std::u32string> chunks = tw_chunks(t);
  // Reversed so that the next chunk sits at the back, where taking it is cheap.
  std::vector<std::u32string> rev(chunks.rbegin(), chunks.rend());
  std::vector<std::u32string> lines;
  const size_t w = size_t(width);
  while (!rev.empty()) {
    std::vector<std::u32string> cur;
    size_t cur_len = 0;
    // Blanks at the start of a line are dropped, except on the first one, which keeps its indent.
    if (tw_blank(rev.back()) && !lines.empty()) rev.pop_back();
    while (!rev.empty()) {
      size_t l = rev.back().size();
      if (cur_len + l <= w) {
        cur_len += l;
        cur.push_back(std::move(rev.back()));
        rev.pop_back();
      } else {
        break;
      }
    }
    // Only a chunk longer than a whole line is broken; a shorter one that does not fit waits for
    // the next line.
    if (!rev.empty() && rev.back().size() > w) {
      // Can be 0 when the line is exactly full. The piece added is then empty and is dropped as
      // blank below, and the next round has the full width, so the loop still advances.
      size_t space_left = w < 1 ? 1 : w - cur_len;
      std::u32string& chunk = rev.back();
      size_t end = space_left;
      if (chunk.size() > space_left) {
        // Prefers to break after the last hyphen that fits, if something other than hyphens
        // precedes it. At width 6, "12-3456789" gives "12-" and leaves "3456789"; without a hyphen
        // the cut falls at the width.
        size_t hyphen = chunk.rfind(U'-', space_left == 0 ? 0 : space_left - 1);
        if (hyphen != std::u32string::npos && hyphen >= space_left) hyphen = std::u32string::npos;
        if (hyphen != std::u32string::npos && hyphen > 0) {
          bool other = false;
          for (size_t i = 0; i < hyphen; ++i)
            if (chunk[i] != '-') other = true;
          if (other) end = hyphen + 1;
        }
      }
      cur.push_back(chunk.substr(0, end));
      chunk.erase(0, end);
      cur_len = 0;
      for (auto& c : cur) cur_len += c.size();
    }
    if (!cur.empty() && tw_blank(cur.back())) {
      cur_len -= cur.back().size();
      cur.pop_back();
    }
    if (!cur.empty()) {
      std::u32string line;
      for (auto& c : cur) line += c;
      lines.push_back(std::move(line));
    }
  }
  std::u32string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back(U'\n');
    out += lines[i];
  }
  return pystr::u32_to_utf8(out);
}

// Pads on the left until the upper-cased text fills whole blocks. "abcde" in blocks of 4 with fill
// "0" and a blank between has remainder 1, takes three fills and becomes "000A BCDE". Width 0
// means no wrapping, while a negative one ends in text_fill's error.
std::string block_format(std::string_view text, int64_t blocksize, std::string_view separator,
                         int64_t width, std::string_view fill) {
  if (blocksize == 0) throw ZeroDivisionError("integer division or modulo by zero");
  std::u32string t = pystr::utf8_to_u32(pystr::upper(text));
  std::u32string f = pystr::utf8_to_u32(fill);
  std::u32string sep = pystr::utf8_to_u32(separator);
  int64_t len = int64_t(t.size());
  // Python's modulo takes the sign of the divisor. len is never negative,
  // so C++'s remainder is not either; moving it to a negative divisor's side
  // stays within range, where adding the divisor first could overflow.
  int64_t rem = len % blocksize;
  if (rem != 0 && blocksize < 0) rem += blocksize;
  // A negative block size leaves a remainder of its own sign: no fill.
  if (!f.empty() && rem != 0 && blocksize - rem > 0) {
    // Reserve first: a fill beyond memory fails at once instead of growing
    // until the system gives out.
    const uint64_t count = uint64_t(blocksize - rem);
    std::u32string pad;
    // Dividing tests the product without forming it; count * f.size() could wrap round and reserve
    // far too little.
    if (count > pad.max_size() / f.size()) throw std::bad_alloc();
    pad.reserve(size_t(count * f.size()) + t.size());
    for (uint64_t i = 0; i < count; ++i) pad += f;
    t = pad + t;
  }
  std::u32string joined;
  if (blocksize > 0) {
    size_t bs = size_t(blocksize);
    for (size_t i = 0; i < t.size(); i += bs) {
      if (i) joined += sep;
      joined += t.substr(i, bs);
    }
  } else {
    // range(0, len, negative) is empty: no blocks at all.
  }
  std::string out = pystr::u32_to_utf8(joined);
  if (width != 0) out = text_fill(out, width);
  return out;
}

// ---- base64 and hex ------------------------------------------------------

static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view data) {
  std::string out;
  // The exact output length: each started group of three bytes takes four characters.
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0, n = data.size();
  for (; i + 3 <= n; i += 3) {
    // Three bytes form 24 bits, read as four groups of six. Bytes 01 02 03 give 0, 16, 8 and 3,
    // which is "AQID".
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  // One byte left over fills two characters and two bytes fill three, the missing low bits being
  // zero; '=' completes the group of four.
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out += "==";
  } else if (n - i == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  // The host's lenient decoder: characters outside the alphabet are skipped,
  // data ends at padding that completes a quantum.
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = int8_t(i);
    return t;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int quad = 0;
  int pads = 0;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '=') {
      // Padding counts only after two characters of a quantum; an earlier '=' is skipped like any
      // foreign character.
      if (quad >= 2) {
        ++pads;
        if (quad + pads >= 4) {
          // a complete quantum ends the data
          if (quad == 2) out.push_back(char((acc >> 4) & 0xFF));
          else if (quad == 3) {
            // Three characters hold 18 bits, of which the lowest two are filler; with two
            // characters it is the lowest four of 12. What follows the padding is not looked at.
            out.push_back(char((acc >> 10) & 0xFF));
            out.push_back(char((acc >> 2) & 0xFF));
          }
          return out;
        }
      }
      continue;
    }
    int v = table[c];
    if (v < 0) continue;
    // A data character after incomplete padding cancels it, so the quantum goes on collecting.
    pads = 0;
    acc = (acc << 6) | uint32_t(v);
    if (++quad == 4) {
      out.push_back(char((acc >> 16) & 0xFF));
      out.push_back(char((acc >> 8) & 0xFF));
      out.push_back(char(acc & 0xFF));
      acc = 0;
      quad = 0;
    }
  }
  // Text ended inside a quantum. One character holds six bits and cannot make a byte, while two or
  // three only lack their padding. The count in the message follows from the full quanta: six
  // bytes written mean 8 + 1 = 9 characters.
  if (quad != 0) {
    if (quad == 1)
      throw TypeError("Invalid base64-encoded string: number of data characters (" +
                      std::to_string(out.size() / 3 * 4 + 1) +
                      ") cannot be 1 more than a multiple of 4");
    throw TypeError("Incorrect padding");
  }
  return out;
}

std::string hex_encode(std::string_view data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '0');
  for (size_t i = 0; i < data.size(); ++i) {
    // Unsigned, so that a byte of 0x80 or more does not give a negative index.
    unsigned char c = static_cast<unsigned char>(data[i]);
    out[2 * i] = digits[c >> 4];
    out[2 * i + 1] = digits[c & 15];
  }
  return out;
}

// Accepts both letter cases but no blanks or prefix. The length is checked before the digits, so
// an odd text reports that even if it also holds a bad character.
std::string hex_decode(std::string_view text) {
  if (text.size() % 2) throw ValueError("Odd-length string");
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = val(text[2 * i]), lo = val(text[2 * i + 1]);
    if (hi < 0 || lo < 0) throw ValueError("Non-hexadecimal digit found");
    // The first character is the high half: "4f" gives 4 * 16 + 15 = 79.
    out[i] = char(hi * 16 + lo);
  }
  return out;
}

}  // namespace ebics
