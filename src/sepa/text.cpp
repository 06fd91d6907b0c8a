// The SEPA character set and the conversion of any text into it.
#include <openssl/crypto.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <string>

#include "ebics/error.hpp"
#include "ebics/pystr.hpp"
#include "ebics/sepa.hpp"
#include "sepa/random.hpp"

namespace ebics::sepa {

namespace {

// Python's str.isspace(): the characters str.strip() removes.
bool is_unicode_space(char32_t c) noexcept {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

constexpr std::array<bool, 128> make_sepa_set() {
  std::array<bool, 128> set{};
  for (char c : kSepaChars) set[static_cast<unsigned char>(c)] = true;
  return set;
}
constexpr std::array<bool, 128> kSepaSet = make_sepa_set();

// One UTF-8 sequence at s[i]; 0 when it is not well-formed. `strict` refuses
// encoded surrogates as the host's codec does; the lenient form takes them
// (the binding hands over a str's lone surrogates that way).
size_t decode_one(std::string_view s, size_t i, char32_t& cp, bool strict) noexcept {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t n = s.size() - i;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  auto cont = [&](size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    cp = char32_t(c & 0x1F) << 6 | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    cp = char32_t(c & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    if (cp < 0x800) return 0;
    if (strict && cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    cp = char32_t(c & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

bool decode_utf8(std::string_view s, std::u32string& out, bool strict) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len = decode_one(s, i, cp, strict);
    if (!len) {
      if (strict) return false;
      cp = 0xFFFD;
      len = 1;
    }
    out.push_back(cp);
    i += len;
  }
  return true;
}

char32_t latin9(unsigned char c) noexcept {
  switch (c) {
    case 0xA4: return 0x20AC;
    case 0xA6: return 0x160;
    case 0xA8: return 0x161;
    case 0xB4: return 0x17D;
    case 0xB8: return 0x17E;
    case 0xBC: return 0x152;
    case 0xBD: return 0x153;
    case 0xBE: return 0x178;
    default: return c;
  }
}

const UNormalizer2* nfkd() {
  static const UNormalizer2* n = [] {
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2* p = unorm2_getNFKDInstance(&err);
    if (U_FAILURE(err) || !p) throw RuntimeError("Unicode normalisation is not available");
    return p;
  }();
  return n;
}

// Appends the SEPA characters of c's compatibility decomposition. NFKD of a
// text is the decompositions of its characters, canonically reordered; the
// reordering moves only combining marks, which are not ASCII, so the ASCII
// characters come out in the order of their characters' decompositions.
void append_decomposed(std::string& out, char32_t c) {
  if (c < 0x80) {
    if (kSepaSet[c]) out.push_back(char(c));
    return;
  }
  // Latin-1 letters and most other characters decompose into at most a few
  // code units; the longest NFKD mapping is 18 (U+FDFA).
  UChar buf[32];
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = unorm2_getDecomposition(nfkd(), UChar32(c), buf, 32, &err);
  if (U_FAILURE(err) || n < 0) return;  // no decomposition: c itself, not ASCII
  for (int32_t i = 0; i < n; ++i)
    if (buf[i] < 0x80 && kSepaSet[buf[i]]) out.push_back(char(buf[i]));
}

std::string strip_blanks(std::string s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

}  // namespace

namespace {

// ASCII text, the common case, needs no decoding and no decompositions.
std::string encode_ascii(std::string_view s, bool bytes) {
  auto space = [bytes](char c) {
    return pystr::is_space(c) || (!bytes && c >= 0x1C && c <= 0x1F);
  };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  std::string out;
  out.reserve(e - b + 8);
  for (size_t i = b; i < e; ++i) {
    char c = s[i];
    if (c == '\n') out += ", ";
    else if (kSepaSet[static_cast<unsigned char>(c)]) out.push_back(c);
  }
  return strip_blanks(std::move(out));
}

}  // namespace

std::string encode_sepa(std::string_view text, bool bytes) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return encode_ascii(text, bytes);
  std::u32string u;
  if (bytes) {
    std::string_view s = pystr::strip(text);
    if (!decode_utf8(s, u, true)) {
      u.clear();
      for (char c : s) u.push_back(latin9(static_cast<unsigned char>(c)));
    }
  } else {
    decode_utf8(text, u, false);
    size_t b = 0, e = u.size();
    while (b < e && is_unicode_space(u[b])) ++b;
    while (e > b && is_unicode_space(u[e - 1])) --e;
    u = u.substr(b, e - b);
  }
  std::string out;
  out.reserve(u.size() + 8);
  for (char32_t c : u) {
    switch (c) {
      case U'\u00E4': out += "ae"; break;
      case U'\u00F6': out += "oe"; break;
      case U'\u00FC': out += "ue"; break;
      case U'\u00C4': out += "Ae"; break;
      case U'\u00D6': out += "Oe"; break;
      case U'\u00DC': out += "Ue"; break;
      case U'\u00DF': out += "ss"; break;
      case U'\n': out += ", "; break;
      default: append_decomposed(out, c);
    }
  }
  return strip_blanks(std::move(out));
}

size_t text_length(std::string_view s, bool bytes) noexcept {
  if (bytes) return s.size();
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

bool is_sepa_text(std::string_view text, bool bytes) {
  // A text of SEPA characters without blanks at its ends is its own
  // encoding; anything else changes (every other character is dropped or
  // replaced).
  (void)bytes;
  if (text.empty()) return true;
  if (text.front() == ' ' || text.back() == ' ') return false;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80 || !kSepaSet[u]) return false;
  }
  return true;
}

bool is_mref(std::string_view mref) noexcept {
  if (mref.empty() || mref.size() > 35) return false;
  for (char c : mref) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80 || u == ' ' || !kSepaSet[u]) return false;
  }
  return true;
}

void check_mref(std::string_view mref, bool bytes) {
  if (text_length(mref, bytes) > 35) throw ValueError("max length of mref exceeded");
  if (!is_mref(mref)) throw ValueError("mref contains invalid characters");
}

std::string nonce(int64_t length) {
  std::string out;
  if (length <= 0) return out;
  out.reserve(size_t(length));
  unsigned char buf[64];
  while (out.size() < size_t(length)) {
    size_t n = std::min(sizeof buf, size_t(length) - out.size());
    detail::random_bytes(buf, n);
    for (size_t i = 0; i < n; ++i) {
      unsigned char b = buf[i];
      // 252 = 7 * 36: rejecting the rest keeps every character equally likely.
      if (b >= 252) continue;
      out.push_back(kAsciiChars[b % 36]);
      if (out.size() == size_t(length)) break;
    }
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return out;
}

std::string uuid4_hex() {
  unsigned char b[16];
  detail::random_bytes(b, sizeof b);
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = hex[b[i] >> 4];
    out[2 * i + 1] = hex[b[i] & 15];
  }
  OPENSSL_cleanse(b, sizeof b);
  return out;
}

}  // namespace ebics::sepa
