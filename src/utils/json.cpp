/*
 * Converts between JSON text and Value trees, following the host's number layout, escapes and
 * handling of repeated keys. Writing walks the tree recursively in dump, which appends to one
 * output string and sends strings through quote_to and doubles through float_repr. Reading runs
 * one Reader over the text; its parsing methods share a single cursor and leave it just past what
 * they consumed. Both directions check UTF-8 with next_code_point. Malformed text throws
 * ValueError, and asking a Value for the wrong type throws TypeError.
 */
#include "ebics/json.hpp"

#include <charconv>
#include <cmath>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <unordered_map>

#include "ebics/error.hpp"

namespace ebics::json {

namespace {

const char* type_name(Value::Type t) {
  switch (t) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return "bool";
    case Value::Type::Int: return "int";
    case Value::Type::Double: return "float";
    case Value::Type::String: return "str";
    case Value::Type::Array: return "list";
    case Value::Type::Object: return "dict";
  }
  return "?";
}

// Both names are the host's type names, so as_object on an array reports "JSON value is list, not
// dict".
[[noreturn]] void wrong_type(Value::Type have, const char* want) {
  throw TypeError(std::string("JSON value is ") + type_name(have) + ", not " + want);
}

}  // namespace

Value::Value(unsigned long i) : Value(static_cast<unsigned long long>(i)) {}
Value::Value(unsigned long long i) : v_(int64_t(0)) {
  // Values are stored as int64_t, so 9223372036854775807 is the largest accepted; one more would
  // turn negative in the cast.
  if (i > static_cast<unsigned long long>(INT64_MAX)) throw OverflowError("integer too large for JSON");
  v_ = int64_t(i);
}

bool Value::as_bool() const {
  if (!is_bool()) wrong_type(type(), "bool");
  return std::get<bool>(v_);
}
int64_t Value::as_int() const {
  if (!is_int()) wrong_type(type(), "int");
  return std::get<int64_t>(v_);
}
double Value::as_double() const {
  // Integers are accepted too, but past 2^53 they may round: 9007199254740993 comes back as
  // 9007199254740992.
  if (is_int()) return double(std::get<int64_t>(v_));
  if (!is_double()) wrong_type(type(), "float");
  return std::get<double>(v_);
}
const std::string& Value::as_string() const {
  if (!is_string()) wrong_type(type(), "str");
  return std::get<std::string>(v_);
}
const Array& Value::as_array() const {
  if (!is_array()) wrong_type(type(), "list");
  return std::get<Array>(v_);
}
Array& Value::as_array() {
  if (!is_array()) wrong_type(type(), "list");
  return std::get<Array>(v_);
}
const Object& Value::as_object() const {
  if (!is_object()) wrong_type(type(), "dict");
  return std::get<Object>(v_);
}
Object& Value::as_object() {
  if (!is_object()) wrong_type(type(), "dict");
  return std::get<Object>(v_);
}

const Value* Value::find(std::string_view key) const noexcept {
  // A value that isn't an object simply has no such key, so a lookup needs no type check first.
  // Keys are compared one by one, which makes a lookup linear.
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : std::get<Object>(v_))
    if (k == key) return &v;
  return nullptr;
}
Value* Value::find(std::string_view key) noexcept {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}
Value& Value::set(std::string_view key, Value value) {
  // An existing key keeps its place and only its value changes. On a non-object find gives null
  // and as_object then throws TypeError, so a null value isn't turned into an object.
  if (Value* v = find(key)) return *v = std::move(value);
  auto& o = as_object();
  o.emplace_back(std::string(key), std::move(value));
  return o.back().second;
}
Value& Value::push_back(Value value) {
  auto& a = as_array();
  a.push_back(std::move(value));
  return a.back();
}

// ---------------------------------------------------------------- writing

std::string float_repr(double d) {
  // Standard JSON has no word for NaN or the infinities; Reader accepts these three back.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  // Shortest round-trip digits, the same digits the host's repr() picks;
  // only the layout differs and is done here.
  char buf[64];
  // Scientific form has one digit before the point, so 1234.5 arrives as 1.2345e+03: digits 12345,
  // exponent 3.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, size_t(r.ptr - buf));
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  // from_chars takes no plus sign, so one is stepped over; a minus is kept.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp10);
  // Exponents from -4 to 15 are written out, the rest in e-form with at least two exponent digits:
  // 1e16 gives 1e+16 and 0.00001 gives 1e-05.
  if (exp10 < -4 || exp10 >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp10 < 0 ? '-' : '+';
    int a = exp10 < 0 ? -exp10 : exp10;
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exp10 >= 0) {
    // With exponent 3, digits 12345 split after the fourth into 1234.5. With exponent 2, a lone
    // digit 1 is padded to 100, and .0 is added so that it reads back as a double, not an integer.
    size_t ints = size_t(exp10) + 1;
    if (digits.size() <= ints) {
      out += digits;
      out.append(ints - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, ints);
      out += '.';
      out.append(digits, ints);
    }
  } else {
    out += "0.";
    // 0.00123 has digits 123 and exponent -3, so two zeros go in after the point.
    out.append(size_t(-exp10 - 1), '0');
    out += digits;
  }
  return out;
}

namespace {

const char kHex[] = "0123456789abcdef";

void put_u(std::string& out, uint32_t u) {
  char b[6] = {'\\', 'u', kHex[(u >> 12) & 15], kHex[(u >> 8) & 15], kHex[(u >> 4) & 15], kHex[u & 15]};
  out.append(b, 6);
}

[[noreturn]] void bad_utf8() { throw ValueError("invalid UTF-8 in JSON text"); }

// One code point of UTF-8 at s[i]; advances i. Encoded surrogates (which the
// host's text may carry) are accepted and written as the host writes them.
uint32_t next_code_point(std::string_view s, size_t& i) {
  auto b0 = uint8_t(s[i]);
  int n;
  uint32_t cp;
  // Below 0xC2 lie the continuation bytes and the leads C0 and C1, which could only start overlong
  // forms. Plain ASCII would fail here as well, so callers handle it first.
  if (b0 < 0xC2) bad_utf8();
  if (b0 < 0xE0) n = 1, cp = b0 & 0x1F;
  else if (b0 < 0xF0) n = 2, cp = b0 & 0x0F;
  else if (b0 < 0xF5) n = 3, cp = b0 & 0x07;
  else bad_utf8();
  // The last byte sits at i + n, so a sequence cut off by the end of the text is refused before it
  // is read.
  if (i + size_t(n) >= s.size()) bad_utf8();
  for (int k = 1; k <= n; ++k) {
    auto b = uint8_t(s[i + size_t(k)]);
    if ((b & 0xC0) != 0x80) bad_utf8();
    cp = (cp << 6) | (b & 0x3F);
  }
  // Encodings longer than needed are refused: E0 80 80 passes the byte tests but decodes to 0.
  // Two-byte forms were settled by the lead byte.
  if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))) bad_utf8();
  i += size_t(n) + 1;
  return cp;
}

void dump(std::string& out, const Value& v, int indent, int level);

void newline(std::string& out, int indent, int level) {
  out += '\n';
  out.append(size_t(indent) * size_t(level), ' ');
}

// A negative indent means one line with ", " between items; zero or more puts each item on its own
// line, so 0 gives line breaks without spaces. level counts the containers around v. Empty
// containers stay [] or {} either way.
void dump(std::string& out, const Value& v, int indent, int level) {
  switch (v.type()) {
    case Value::Type::Null: out += "null"; return;
    case Value::Type::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Type::Int: out += std::to_string(v.as_int()); return;
    case Value::Type::Double: out += float_repr(v.as_double()); return;
    case Value::Type::String: quote_to(out, v.as_string()); return;
    case Value::Type::Array: {
      const auto& a = v.as_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : a) {
        if (!first) out += indent < 0 ? ", " : ",";
        first = false;
        if (indent >= 0) newline(out, indent, level + 1);
        dump(out, e, indent, level + 1);
      }
      if (indent >= 0) newline(out, indent, level);
      out += ']';
      return;
    }
    case Value::Type::Object: {
      const auto& o = v.as_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, e] : o) {
        if (!first) out += indent < 0 ? ", " : ",";
        first = false;
        if (indent >= 0) newline(out, indent, level + 1);
        quote_to(out, k);
        out += ": ";
        dump(out, e, indent, level + 1);
      }
      if (indent >= 0) newline(out, indent, level);
      out += '}';
      return;
    }
  }
}

}  // namespace

// The result is pure ASCII: control characters, DEL and everything beyond ASCII become escapes.
// Invalid UTF-8 throws ValueError, and what was appended by then stays in out.
void quote_to(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = uint8_t(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F) put_u(out, c);
          else out += char(c);
      }
      continue;
    }
    uint32_t cp = next_code_point(s, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put_u(out, 0xD800 | (cp >> 10));
      put_u(out, 0xDC00 | (cp & 0x3FF));
    } else {
      put_u(out, cp);
    }
  }
  out += '"';
}

// Appends to out, and takes a negative indent for the one-line form, where dumps with an indent
// throws.
void dump_to(std::string& out, const Value& value, int indent) { dump(out, value, indent, 0); }

std::string dumps(const Value& value) {
  std::string out;
  dump(out, value, -1, 0);
  return out;
}

std::string dumps(const Value& value, int indent) {
  if (indent < 0) throw ValueError("negative JSON indent");
  std::string out;
  dump(out, value, indent, 0);
  return out;
}

// ---------------------------------------------------------------- reading

namespace {

// A reader for what the host's json.loads accepts, which includes what the
// writer above emits: NaN and Infinity, and escaped lone surrogates (kept
// as their three-byte encoding, the way host text carries them).
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Value document() {
    skip_space();
    Value v = value(0);
    skip_space();
    if (i_ != s_.size()) fail("Extra data");
    return v;
  }

 private:
  // Bounds the recursion through value, array and object: 500 nested brackets pass, the 501st
  // throws.
  static constexpr int kMaxDepth = 500;

  [[noreturn]] void fail(const char* what) const {
    // The position is a byte offset from 0, so it runs ahead of the character count after
    // non-ASCII text.
    throw ValueError(std::string(what) + " at char " + std::to_string(i_));
  }

  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool take(std::string_view word) {
    // The cursor moves only on a match, so value can go on to report its error at the word's
    // start.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  Value value(int depth) {
    if (i_ >= s_.size()) fail("Expecting value");
    switch (s_[i_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return Value(string());
      case 'n': if (take("null")) return Value(); break;
      case 't': if (take("true")) return Value(true); break;
      case 'f': if (take("false")) return Value(false); break;
      case 'N': if (take("NaN")) return Value(std::nan("")); break;
      case 'I': if (take("Infinity")) return Value(HUGE_VAL); break;
      case '-':
        if (take("-Infinity")) return Value(-HUGE_VAL);
        return number();
      default:
        if (s_[i_] >= '0' && s_[i_] <= '9') return number();
    }
    fail("Expecting value");
  }

  Value number() {
    const size_t b = i_;
    auto digits = [&] {
      size_t d = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - d;
    };
    if (s_[i_] == '-') ++i_;
    // A leading zero stands alone, so 01 reads as 0 and the 1 left over makes the caller fail.
    if (i_ < s_.size() && s_[i_] == '0') ++i_;
    else if (digits() == 0) fail("Expecting value");
    bool integer = true;
    // The point counts only with a digit after it: "1." reads as 1 and leaves the point.
    if (i_ + 1 < s_.size() && s_[i_] == '.' && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') {
      ++i_;
      digits();
      integer = false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      size_t save = i_++;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) i_ = save;  // "1e" is the number 1 and then extra data
      else integer = false;
    }
    const char* first = s_.data() + b;
    const char* last = s_.data() + i_;
    if (integer) {
      int64_t v = 0;
      // There is no fallback to double: an integer beyond int64_t throws rather than lose digits.
      auto r = std::from_chars(first, last, v);
      if (r.ec != std::errc()) fail("JSON integer out of range");
      return Value(v);
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Beyond the double range the host gives infinity, below it zero;
      // strtod in the C locale says which.
      static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
      // strtod needs a terminating null, which a slice of the text lacks. 1e999 becomes infinity,
      // 1e-999 zero.
      std::string t(first, last);
      d = strtod_l(t.c_str(), nullptr, c_locale);
    } else if (r.ec != std::errc()) {
      fail("Expecting value");
    }
    return Value(d);
  }

  unsigned hex4() {
    if (s_.size() - i_ < 4) fail("Invalid \\uXXXX escape");
    unsigned u = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      u <<= 4;
      if (c >= '0' && c <= '9') u |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') u |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') u |= unsigned(c - 'A' + 10);
      else fail("Invalid \\uXXXX escape");
    }
    return u;
  }

  // U+00E9 becomes C3 A9. Surrogates aren't refused here, so a lone D800 becomes ED A0 80.
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  std::string string() {
    ++i_;  // the opening quote
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) fail("Unterminated string");
      auto c = uint8_t(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) fail("Invalid control character");
      if (c >= 0x80) {
        size_t b = i_;
        // Called for its check and for moving the cursor; the bytes are then copied unchanged.
        next_code_point(s_, i_);
        out.append(s_, b, i_ - b);
        continue;
      }
      ++i_;
      if (c != '\\') {
        out += char(c);
        continue;
      }
      if (i_ >= s_.size()) fail("Unterminated string");
      switch (s_[i_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t u = hex4();
          if (u >= 0xD800 && u < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            size_t save = i_;
            i_ += 2;
            uint32_t lo = hex4();
            if (lo >= 0xDC00 && lo < 0xE000) u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            else i_ = save;  // a lone high surrogate; the next escape stands alone
          }
          put_utf8(out, u);
          break;
        }
        default: --i_; fail("Invalid \\escape");
      }
    }
  }

  Value array(int depth) {
    if (depth > kMaxDepth) fail("JSON value nested too deeply");
    ++i_;
    Array a;
    skip_space();
    // Only here may ] come without a value before it: in [1,] the loop calls value after the
    // comma, and that fails.
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return Value(std::move(a));
    }
    for (;;) {
      skip_space();
      a.push_back(value(depth));
      skip_space();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return Value(std::move(a));
      }
      fail("Expecting ',' delimiter");
    }
  }

  Value object(int depth) {
    if (depth > kMaxDepth) fail("JSON value nested too deeply");
    ++i_;
    Object o;
    // A repeated key keeps its first place and takes the last value, as the
    // host's dict does; the index keeps that linear for large objects.
    std::unordered_map<std::string, size_t> index;
    skip_space();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return Value(std::move(o));
    }
    for (;;) {
      skip_space();
      // Also refuses a closing brace right after a comma, since a key must follow.
      if (i_ >= s_.size() || s_[i_] != '"') fail("Expecting property name enclosed in double quotes");
      std::string key = string();
      skip_space();
      if (i_ >= s_.size() || s_[i_] != ':') fail("Expecting ':' delimiter");
      ++i_;
      skip_space();
      Value v = value(depth);
      // The index gets a copy of the key, so the original can still be moved. {"a":1,"b":2,"a":3}
      // ends as a 3, b 2: the second a finds position 0 and only replaces the value there.
      auto [it, fresh] = index.try_emplace(key, o.size());
      if (fresh) o.emplace_back(std::move(key), std::move(v));
      else o[it->second].second = std::move(v);
      skip_space();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return Value(std::move(o));
      }
      fail("Expecting ',' delimiter");
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// Each call has its own reader, so no position carries over. Empty or blank text throws "Expecting
// value".
Value loads(std::string_view text) { return Reader(text).document(); }

}  // namespace ebics::json
