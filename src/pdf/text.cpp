// Text encodings of the PDF writer: WinAnsi for the page text, PDF literal
// strings, and PDFDocEncoding / UTF-16BE for the document information.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "ebics/pdf.hpp"
#include "ebics/pystr.hpp"
#include "ebics/utf8.hpp"
#include "internal.hpp"

namespace ebics::pdf {

namespace {

// WinAnsi codes 0x80..0x9F by Unicode code point (the rest is Latin-1).
struct Pair {
  char32_t cp;
  unsigned char code;
};
constexpr Pair kWinAnsiHigh[] = {
    {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86},
    {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
    {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95},
    {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
    {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F},
};

// Returns -1 for a character without a WinAnsi code, which to_winansi() turns into '?'. Other
// controls than the tab end there too.
int winansi_code(char32_t cp) {
  if (cp == '\t') return ' ';
  if (cp >= 0x20 && cp < 0x7F) return int(cp);
  if (cp >= 0xA0 && cp <= 0xFF) return int(cp);
  for (const auto& p : kWinAnsiHigh)
    if (p.cp == cp) return p.code;
  return -1;
}

// PDFDocEncoding as far as the writer uses it: ASCII, Latin-1 letters and
// signs, and the euro sign at 0xA0.
int pdfdoc_code(char32_t cp) {
  if (cp == '\t' || cp == '\n' || cp == '\r') return int(cp);
  if (cp >= 0x20 && cp < 0x7F) return int(cp);
  // 0xA0 is left out because that byte stands for the euro sign here. A no-break space or a soft
  // hyphen therefore gives -1 and moves the whole string to UTF-16.
  if (cp >= 0xA1 && cp <= 0xFF && cp != 0xAD) return int(cp);
  if (cp == 0x20AC) return 0xA0;
  return -1;
}

}  // namespace

namespace detail {

namespace {

inline void put_escaped(std::string& out, char c) {
  switch (c) {
    case '(':
      out += "\\(";
      break;
    case ')':
      out += "\\)";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\n':
      out += "\\n";
      break;
    default:
      out += c;
  }
}

// Calls put(code) for the WinAnsi byte of every character of utf8.
template <class Put>
void each_winansi(std::string_view utf8, Put put) {
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b >= 0x20 && b < 0x7F) {
      put(char(b));
      ++i;
      continue;
    }
    utf8::Char c = utf8::decode_at(utf8, i);
    const int code = winansi_code(c.valid ? c.cp : char32_t(0xFFFD));
    put(code < 0 ? '?' : char(code));
    i += c.len;
  }
}

}  // namespace

void append_literal(std::string& out, std::string_view bytes) {
  out += '(';
  for (char c : bytes) put_escaped(out, c);
  out += ')';
}

void append_winansi_literal(std::string& out, std::string_view utf8) {
  // At most one byte per input byte, each escaped to at most two.
  const size_t at = out.size();
  out.resize(at + 2 * utf8.size() + 2);
  char* const begin = out.data() + at;
  char* p = begin;
  *p++ = '(';
  each_winansi(utf8, [&](char c) {
    switch (c) {
      case '(':
      case ')':
      case '\\':
        *p++ = '\\';
        *p++ = c;
        break;
      case '\r':
        *p++ = '\\';
        *p++ = 'r';
        break;
      case '\n':
        *p++ = '\\';
        *p++ = 'n';
        break;
      default:
        *p++ = c;
    }
  });
  *p++ = ')';
  out.resize(at + size_t(p - begin));
}

}  // namespace detail

std::string to_winansi(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  detail::each_winansi(utf8, [&](char c) { out += c; });
  return out;
}

std::string literal(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  detail::append_literal(out, bytes);
  return out;
}

std::string text_string(std::string_view utf8) {
  std::u32string cps = pystr::utf8_to_u32(utf8);
  std::string single;
  single.reserve(cps.size());
  for (char32_t cp : cps) {
    int code = pdfdoc_code(cp);
    // One character without a code is enough to give up the single-byte form, since a string
    // cannot mix the two encodings.
    if (code < 0) {
      single.clear();
      break;
    }
    single += char(code);
  }
  // After the loop an empty result means "not encodable" unless the input was empty as well, which
  // is written as "()".
  if (!single.empty() || cps.empty()) return literal(single);
  std::string wide = "\xFE\xFF";
  auto put16 = [&](uint32_t u) {
    wide += char(u >> 8);
    wide += char(u & 0xFF);
  };
  for (char32_t cp : cps) {
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and
      // whose lower ten bits 0x200 give DE00.
      uint32_t v = uint32_t(cp) - 0x10000;
      put16(0xD800 | (v >> 10));
      put16(0xDC00 | (v & 0x3FF));
    } else {
      put16(uint32_t(cp));
    }
  }
  return literal(wide);
}

std::string decode_text_string(std::string_view bytes) {
  std::u32string cps;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
      static_cast<unsigned char>(bytes[1]) == 0xFF) {
    // Reads whole byte pairs; a single byte left over at the end is ignored.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      uint32_t u = uint32_t(static_cast<unsigned char>(bytes[i])) << 8 | static_cast<unsigned char>(bytes[i + 1]);
      if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
        uint32_t lo = uint32_t(static_cast<unsigned char>(bytes[i + 2])) << 8 | static_cast<unsigned char>(bytes[i + 3]);
        if (lo >= 0xDC00 && lo < 0xE000) {
          cps += char32_t(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          // Skips the low surrogate, while the loop's own step skips the high one.
          i += 2;
          continue;
        }
      }
      // A surrogate without its partner is no character and has no UTF-8 form, so U+FFFD takes its
      // place.
      cps += (u >= 0xD800 && u < 0xE000) ? char32_t(0xFFFD) : char32_t(u);
    }
  } else {
    for (char c : bytes) {
      auto b = static_cast<unsigned char>(c);
      // The reverse of pdfdoc_code() for the euro sign. Bytes 0x80 to 0x9F, which that function
      // does not produce, become U+FFFD.
      if (b == 0xA0) cps += char32_t(0x20AC);
      else if (b >= 0x80 && b < 0xA0) cps += char32_t(0xFFFD);
      else cps += char32_t(b);
    }
  }
  return pystr::u32_to_utf8(cps);
}

namespace detail {

namespace {

// The correctly rounded text of to_chars (fixed), for the rare value that
// the fast path cannot settle.
char* put_num_exact(char* p, double v, int decimals) {
  char buf[kNumMax];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  std::string_view s(buf, size_t(r.ptr - buf));
  // "-0.00" says nothing that "0.00" does not.
  if (s[0] == '-' && s.find_first_not_of("-0.") == std::string_view::npos) s.remove_prefix(1);
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

constexpr double kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000};

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

}  // namespace

char* put_num(char* p, double v, int decimals) {
  if (!std::isfinite(v)) v = 0;
  if (v > 1e12) v = 1e12;
  if (v < -1e12) v = -1e12;
  decimals = std::clamp(decimals, 0, 6);
  // Page coordinates are small: scaled by 10^decimals they stay far below
  // 2^31, where the product is within 2^-22 of the exact one, so rounding it
  // to the nearest integer gives the correctly rounded result unless it lies
  // right at a half. Halves (and anything large) take the exact path.
  const double scaled = v * kPow10[decimals];
  if (!(scaled > -2147483647.0 && scaled < 2147483647.0)) return put_num_exact(p, v, decimals);
  long n = long(scaled);  // floor, without a library call
  if (double(n) > scaled) --n;
  const double frac = scaled - double(n);
  if (std::fabs(frac - 0.5) <= 1e-6) return put_num_exact(p, v, decimals);
  if (frac > 0.5) ++n;
  unsigned long u = n < 0 ? 0UL - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
  const auto scale = static_cast<unsigned long>(kPow10[decimals]);
  unsigned long ip = u / scale, fp = u % scale;
  if (n < 0) *p++ = '-';  // the text is not all zeros
  // Digits two at a time, from the right.
  char digits[12];
  char* q = digits + sizeof digits;
  while (ip >= 100) {
    q -= 2;
    std::memcpy(q, kDigitPairs + 2 * (ip % 100), 2);
    ip /= 100;
  }
  if (ip >= 10) {
    q -= 2;
    std::memcpy(q, kDigitPairs + 2 * ip, 2);
  } else {
    *--q = char('0' + ip);
  }
  const size_t len = size_t(digits + sizeof digits - q);
  std::memcpy(p, q, len);
  p += len;
  if (decimals > 0) {
    *p++ = '.';
    char* f = p + decimals;
    int d = decimals;
    for (; d >= 2; d -= 2) {
      f -= 2;
      std::memcpy(f, kDigitPairs + 2 * (fp % 100), 2);
      fp /= 100;
    }
    if (d) *--f = char('0' + fp);
    p += decimals;
  }
  return p;
}

void append_num(std::string& out, double v, int decimals) {
  char buf[kNumMax];
  out.append(buf, size_t(put_num(buf, v, decimals) - buf));
}

std::string num(double v, int decimals) {
  std::string s;
  append_num(s, v, decimals);
  return s;
}

}  // namespace detail

}  // namespace ebics::pdf
