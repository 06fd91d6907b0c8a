// The host's conversions of record values: int(), float(), str() and the
// reading of booking dates.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "ebics/datev.hpp"
#include "ebics/encoding.hpp"
#include "ebics/error.hpp"
#include "ebics/pystr.hpp"

namespace ebics::datev {

namespace {

// The host's repr() of a text in an error message.
std::string quoted(const Value& v) {
  // Bytes get the b prefix and have every byte from 0x80 up escaped; in Unicode text those bytes
  // belong to UTF-8 sequences and pass through unchanged.
  std::string out = v.kind == Value::Kind::Bytes ? "b'" : "'";
  for (char c : v.text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\'' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20 || u == 0x7f || (u >= 0x80 && v.kind == Value::Kind::Bytes)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

// The text without white space around it and without its sign.
std::string_view unsigned_part(const Value& v, bool& negative) {
  // Removes one sign at most. In "+-5" the minus stays in the result, and the callers' own checks
  // then reject it. The view points into v.text and must not outlive it.
  std::string_view s = pystr::strip(v.text);
  negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  return s;
}

// Decimal text of a float truncated toward zero.
std::string trunc_text(double d) {
  if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
  double t = std::trunc(d);
  // Also catches -0.3, which truncates to negative zero and would otherwise print as "-0".
  if (t == 0) return "0";
  // The largest double has 309 digits before the point, so the buffer holds any finite value with
  // its sign.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, t, std::chars_format::fixed, 0);
  return std::string(buf, r.ptr);
}

// The byte offset of the character `count` characters after byte `from`:
// of a Unicode string, code points, of a byte string, bytes (clamped).
size_t char_offset(const Value& v, size_t from, size_t count) {
  size_t end = from;
  if (v.kind != Value::Kind::Unicode) return std::min(v.text.size(), from + count);
  for (size_t chars = 0; end < v.text.size() && chars < count; ++chars) {
    ++end;
    while (end < v.text.size() && (static_cast<unsigned char>(v.text[end]) & 0xC0) == 0x80) ++end;
  }
  return end;
}

// A booking date with a time behind it ("2013-05-17T10:00:00") is read as
// every date text of the library is: the character after the date is the
// separator, the next eight hold hour[:minute[:second[:microsecond]]]. The
// time is not written, but a text whose time is no time (25:00, letters)
// is no booking date.
void check_booking_time(const Value& v, size_t head_end) {
  const size_t start = char_offset(v, head_end, 1);
  std::string_view time = v.text.substr(start, char_offset(v, start, 8) - start);
  try {
    int64_t parts[4] = {0, 0, 0, 0};
    size_t n = 0, from = 0;
    while (true) {
      size_t pos = time.find(':', from);
      if (n == 4) throw TypeError("too many parts");
      Value p = v;
      p.text = time.substr(from, pos == std::string_view::npos ? std::string_view::npos : pos - from);
      parts[n++] = to_int64(p);
      if (pos == std::string_view::npos) break;
      from = pos + 1;
    }
    for (int64_t x : parts)
      if (x < 0 || x > 999999) throw ValueError("out of range");
    check_time(int(parts[0]), int(parts[1]), int(parts[2]), int(parts[3]));
  } catch (const Error&) {
    throw ValueError("invalid time in date: " + quoted(v));
  }
}

}  // namespace

// Follows the host's truth rules: text is true when it is not empty, so "0" is true while the
// number 0 is false. NaN is true because it compares unequal to 0.0. A BigInt counts as nonzero
// without a look at its digits.
bool truth(const Value& v) {
  switch (v.kind) {
    case Value::Kind::None:
      return false;
    case Value::Kind::Int:
      return v.i != 0;
    case Value::Kind::BigInt:
      return true;
    case Value::Kind::Float:
      return v.f != 0.0;
    case Value::Kind::Bytes:
    case Value::Kind::Unicode:
      return !v.text.empty();
    case Value::Kind::Date:
    case Value::Kind::DateTime:
      return true;
    case Value::Kind::Other:
      return v.truth;
  }
  return false;
}

// Gives the value as plain decimal text, whatever its size. Floats are cut toward zero, 12.9 to
// "12"; text loses white space, a plus sign and leading zeros, so " +007 " becomes "7". Callers
// rely on a minus sign being the first character when there is one.
std::string int_text(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Int:
      return std::to_string(v.i);
    case Value::Kind::BigInt:
      return std::string(v.text);
    case Value::Kind::Float:
      return trunc_text(v.f);
    case Value::Kind::Bytes:
    case Value::Kind::Unicode: {
      bool neg = false;
      std::string_view s = unsigned_part(v, neg);
      // Digits only: empty text, "12.5" and "1_000" all raise ValueError.
      bool ok = !s.empty();
      for (char c : s) ok = ok && pystr::is_digit(c);
      if (!ok) throw ValueError("invalid literal for int() with base 10: " + quoted(v));
      while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
      // Keeps "-00" from becoming "-0".
      if (s == "0") neg = false;
      return (neg ? "-" : "") + std::string(s);
    }
    default:
      throw TypeError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                      v.type_name + "'");
  }
}

// Everything but a plain Int takes the way through int_text, so text and floats follow its rules;
// the range is checked when the digits are read back.
int64_t to_int64(const Value& v) {
  if (v.kind == Value::Kind::Int) return v.i;
  std::string t = int_text(v);
  int64_t out = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size())
    throw OverflowError("Python int too large to convert to C long");
  return out;
}

double to_double(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Int:
      return double(v.i);
    case Value::Kind::Float:
      return v.f;
    case Value::Kind::BigInt: {
      // strtod reports overflow as infinity, which the next line turns into an error. Text input
      // differs: there an overflow yields infinity as the result.
      double d = std::strtod(std::string(v.text).c_str(), nullptr);
      if (std::isinf(d)) throw OverflowError("int too large to convert to float");
      return d;
    }
    case Value::Kind::Bytes:
    case Value::Kind::Unicode: {
      bool neg = false;
      std::string_view s = unsigned_part(v, neg);
      double d = 0;
      // from_chars would itself accept a minus sign and the form "nan(...)". Without these tests
      // "--5" would pass, as unsigned_part has removed just the first sign.
      bool ok = !s.empty() && s.find('(') == std::string_view::npos && s.find('_') == std::string_view::npos &&
                s[0] != '+' && s[0] != '-';
      if (ok) {
        auto r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
        // A value out of range is the host's inf, not an error.
        ok = (r.ec == std::errc() || r.ec == std::errc::result_out_of_range) && r.ptr == s.data() + s.size();
        // from_chars leaves d untouched when the value is out of range, so strtod supplies it:
        // infinity for "1e999", zero for "1e-999".
        if (ok && r.ec == std::errc::result_out_of_range) {
          std::string z(s);
          d = std::strtod(z.c_str(), nullptr);
        }
      }
      if (!ok) throw ValueError("could not convert string to float: " + quoted(v));
      return neg ? -d : d;
    }
    default:
      throw TypeError(std::string("float() argument must be a string or a real number, not '") + v.type_name +
                      "'");
  }
}

// to_chars without a precision gives the shortest digits that read back as the same double. They
// are taken apart into digits and exponent and laid out anew in the host's notation.
std::string float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // [-]d[.ddd]e[+-]XX
  bool neg = sci[0] == '-';
  size_t e = sci.find('e');
  std::string mant = sci.substr(neg ? 1 : 0, e - (neg ? 1 : 0));
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  std::string out = neg ? "-" : "";
  // With 1234.5 the digits are "12345" and exp is 3, so the point goes after four digits. 0.00012
  // has digits "12" and exp -4, giving "0." and three zeros before them. 1e15 is "1", fifteen
  // zeros and ".0".
  if (exp >= -4 && exp < 16) {
    // Fixed notation, always with a fractional part.
    if (exp < 0) {
      out += "0." + std::string(size_t(-exp - 1), '0') + digits;
    } else if (size_t(exp) + 1 >= digits.size()) {
      out += digits + std::string(size_t(exp) + 1 - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, size_t(exp) + 1) + "." + digits.substr(size_t(exp) + 1);
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char eb[16];
  // The exponent has a sign and at least two digits: 1e16 becomes "1e+16", 0.00001 becomes
  // "1e-05".
  std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  return out + eb;
}

std::string str_of(const Value& v, bool* unicode_out) {
  if (unicode_out) *unicode_out = v.kind == Value::Kind::Unicode;
  // A ready-made str_form takes precedence over the kind. For Other it is the sole source, so it
  // is returned even when empty.
  if (!v.str_form.empty() || v.kind == Value::Kind::Other) return std::string(v.str_form);
  char buf[64];
  switch (v.kind) {
    case Value::Kind::None:
      return "None";
    case Value::Kind::Int:
      return std::to_string(v.i);
    case Value::Kind::BigInt:
    case Value::Kind::Bytes:
    case Value::Kind::Unicode:
      return std::string(v.text);
    case Value::Kind::Float:
      return float_repr(v.f);
    case Value::Kind::Date:
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", v.year, v.month, v.day);
      return buf;
    case Value::Kind::DateTime:
      // The fraction appears only when it is not zero, and then with all six digits.
      if (v.microsecond)
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", v.year, v.month, v.day, v.hour,
                      v.minute, v.second, v.microsecond);
      else
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", v.year, v.month, v.day, v.hour, v.minute,
                      v.second);
      return buf;
    case Value::Kind::Other:
      break;
  }
  return std::string(v.str_form);
}

Date to_date(const Value& v) {
  if (v.kind == Value::Kind::Date || v.kind == Value::Kind::DateTime) return {v.year, v.month, v.day};
  if (!v.is_text())
    throw AttributeError(std::string("'") + v.type_name + "' object has no attribute 'year'");
  // The first 10 characters: of a Unicode string, code points, not bytes.
  const size_t head_end = char_offset(v, 0, 10);
  std::string_view head = v.text.substr(0, head_end);
  int parts[3] = {0, 0, 0};
  size_t n = 0, start = 0;
  while (true) {
    size_t pos = head.find('-', start);
    std::string_view piece = head.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    Value p = v;
    p.text = piece;
    int64_t x = to_int64(p);
    if (n < 3) {
      if (x > std::numeric_limits<int>::max() || x < std::numeric_limits<int>::min())
        throw OverflowError("signed integer is greater than maximum");
      parts[n] = int(x);
    }
    ++n;
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  static const char* names[] = {"year", "month", "day"};
  if (n < 3)
    throw TypeError(std::string("function missing required argument '") + names[n] + "' (pos " +
                    std::to_string(n + 1) + ")");
  if (n > 3) throw TypeError("function takes at most 3 arguments (" + std::to_string(n) + " given)");
  check_date(parts[0], parts[1], parts[2]);
  if (head_end < v.text.size()) check_booking_time(v, head_end);
  return {parts[0], parts[1], parts[2]};
}

}  // namespace ebics::datev
