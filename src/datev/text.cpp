// Text of the data files: code page 850, the preparation of every text field
// and the field encoders.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "ebics/datev.hpp"
#include "ebics/error.hpp"

namespace ebics::datev {

namespace {

// Code page 850, bytes 0x80 to 0xFF. Our own table: the format asks for "?"
// in place of every character that the code page lacks, which a converter
// of the platform does not do in the same way.
constexpr char16_t kCp850High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

struct Cp850Encoder {
  std::array<char, 256> low{};                         // code points below 0x100
  std::array<std::pair<char16_t, char>, 32> high{};    // the others, sorted
  size_t nhigh = 0;
  Cp850Encoder() {
    for (int c = 0; c < 0x80; ++c) low[size_t(c)] = char(c);
    for (int c = 0x80; c < 0x100; ++c) low[size_t(c)] = '?';
    for (int b = 0; b < 128; ++b) {
      char16_t u = kCp850High[b];
      if (u < 0x100)
        low[u] = char(0x80 + b);
      else
        high[nhigh++] = {u, char(0x80 + b)};
    }
    std::sort(high.begin(), high.begin() + long(nhigh));
  }
  char operator()(char32_t c) const noexcept {
    if (c < 0x100) return low[c];
    if (c > 0xFFFF) return '?';
    auto end = high.begin() + long(nhigh);
    auto it = std::lower_bound(high.begin(), end, std::pair<char16_t, char>{char16_t(c), '\0'},
                               [](auto& a, auto& b) { return a.first < b.first; });
    return it != end && it->first == c ? it->second : '?';
  }
};

const Cp850Encoder& encoder() {
  static const Cp850Encoder e;
  return e;
}

// ISO-8859-15 differs from Latin-1 in eight places.
char32_t latin9(unsigned char b) noexcept {
  switch (b) {
    case 0xA4: return 0x20AC;
    case 0xA6: return 0x0160;
    case 0xA8: return 0x0161;
    case 0xB4: return 0x017D;
    case 0xB8: return 0x017E;
    case 0xBC: return 0x0152;
    case 0xBD: return 0x0153;
    case 0xBE: return 0x0178;
    default: return b;
  }
}

// One code point of strict UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF) at s[i]; advances i. Returns false for invalid input.
bool next_utf8(std::string_view s, size_t& i, char32_t& out) noexcept {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    out = b;
    ++i;
    return true;
  }
  int len;
  char32_t c, min;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, c = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, c = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, c = b & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + size_t(len) > s.size()) return false;
  for (int k = 1; k < len; ++k) {
    auto t = static_cast<unsigned char>(s[i + size_t(k)]);
    if ((t & 0xC0) != 0x80) return false;
    c = (c << 6) | (t & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  out = c;
  i += size_t(len);
  return true;
}

bool valid_utf8(std::string_view s) noexcept {
  char32_t c;
  for (size_t i = 0; i < s.size();)
    if (!next_utf8(s, i, c)) return false;
  return true;
}

bool ascii_space(char32_t c) noexcept { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// White space of a Unicode string as the host splits it.
bool unicode_space(char32_t c) noexcept {
  if (c < 0x80) return ascii_space(c) || (c >= 0x1C && c <= 0x1F);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Control characters would end a field early (0x1C) or open a new one, so
// text from outside never carries them into a data set.
bool control(char32_t c) noexcept { return c < 0x20 || c == 0x7F; }

// Blanks for control characters and white space, runs of them collapsed,
// both ends stripped, then code page 850.
class Collapser {
 public:
  explicit Collapser(size_t reserve) { out_.reserve(reserve); }
  void operator()(char32_t c, bool space) {
    if (control(c) || space) {
      pending_ = !out_.empty();
      return;
    }
    if (pending_) {
      out_.push_back(' ');
      pending_ = false;
    }
    out_.push_back(encoder()(c));
  }
  std::string take(size_t length) {
    if (length && out_.size() > length) out_.resize(length);
    return std::move(out_);
  }

 private:
  std::string out_;
  bool pending_ = false;
};

}  // namespace

char cp850(char32_t c) noexcept { return encoder()(c); }

std::string prepare_text(std::string_view text, bool unicode, size_t length) {
  Collapser out(text.size());
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // The common case needs no decoding.
    for (char ch : text) out(static_cast<unsigned char>(ch), ch == ' ');
  } else if (valid_utf8(text)) {
    // A byte string splits at ASCII white space only: its characters beyond
    // ASCII are no white space.
    char32_t c;
    for (size_t i = 0; i < text.size();) {
      next_utf8(text, i, c);
      out(c, unicode ? unicode_space(c) : ascii_space(c));
    }
  } else {
    for (char ch : text) {
      char32_t c = latin9(static_cast<unsigned char>(ch));
      out(c, unicode ? unicode_space(c) : ascii_space(c));
    }
  }
  return out.take(length);
}

std::string prepare_text(const Value& v, size_t length) {
  if (v.is_text() && v.str_form.empty()) return prepare_text(v.text, v.kind == Value::Kind::Unicode, length);
  bool unicode = false;
  std::string s = str_of(v, &unicode);
  return prepare_text(s, unicode, length);
}

std::string text_field(std::string_view tag, const Value& v, size_t length) {
  if (v.is_none()) return {};
  std::string out(tag);
  out += prepare_text(v, length);
  out.push_back('\x1c');
  return out;
}

std::string core_field(std::string_view tag, const Value& v, size_t length) {
  if (v.is_none()) return {};
  std::string out = "t";
  out += tag;
  out += text_field("\x1e", v, length);
  out.push_back('y');
  return out;
}

std::string whole_digits(double product) {
  if (!std::isfinite(product)) throw ValueError("numeric value must be finite");
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(product), std::chars_format::fixed, 0);
  return std::string(buf, r.ptr);
}

std::string numeric_field(std::string_view tag, const Value& v, double factor) {
  if (v.is_none()) return {};
  std::string out(tag);
  out += whole_digits(to_double(v) * factor);
  return out;
}

}  // namespace ebics::datev
