// A small ordered JSON value and a writer that gives byte for byte what the
// host's json.dumps gives, in its plain style and with indent=2. Stored files
// (the key file, the mandate metadata line) are compared and rewritten by
// other installations, so the exact bytes matter. Reading gives the same
// ordered value and accepts what the host's json.loads accepts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ebics::json {

class Value;
using Array = std::vector<Value>;
// Members in insertion order; keys are unique when built through set().
using Object = std::vector<std::pair<std::string, Value>>;

class Value {
 public:
  enum class Type { Null, Bool, Int, Double, String, Array, Object };

  Value() noexcept : v_(nullptr) {}
  Value(std::nullptr_t) noexcept : v_(nullptr) {}
  Value(bool b) noexcept : v_(b) {}
  Value(int i) noexcept : v_(int64_t(i)) {}
  Value(long i) noexcept : v_(int64_t(i)) {}
  Value(long long i) noexcept : v_(int64_t(i)) {}
  Value(unsigned i) noexcept : v_(int64_t(i)) {}
  // OverflowError beyond the signed 64-bit range.
  Value(unsigned long i);
  Value(unsigned long long i);
  Value(double d) noexcept : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Type type() const noexcept { return Type(v_.index()); }
  bool is_null() const noexcept { return type() == Type::Null; }
  bool is_bool() const noexcept { return type() == Type::Bool; }
  bool is_int() const noexcept { return type() == Type::Int; }
  bool is_double() const noexcept { return type() == Type::Double; }
  bool is_number() const noexcept { return is_int() || is_double(); }
  bool is_string() const noexcept { return type() == Type::String; }
  bool is_array() const noexcept { return type() == Type::Array; }
  bool is_object() const noexcept { return type() == Type::Object; }

  // Typed access; TypeError when the value is of another type.
  bool as_bool() const;
  int64_t as_int() const;
  double as_double() const;  // ints too
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Object members: find() gives nullptr when the key is absent (or the value
  // is no object); set() replaces a member in place or appends it.
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  Value& set(std::string_view key, Value value);
  // Array element appended.
  Value& push_back(Value value);

  friend bool operator==(const Value& a, const Value& b) noexcept { return a.v_ == b.v_; }

 private:
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Object> v_;
};

// json.dumps(obj): separators ", " and ": ", ensure_ascii (lower-case \uXXXX,
// surrogate pairs beyond the BMP), floats as the host's repr, NaN/Infinity as
// the host writes them. Strings are UTF-8; ValueError for invalid UTF-8.
std::string dumps(const Value& value);
// json.dumps(obj, indent=n): "," at line ends, ": ", newline plus n blanks a
// level; empty containers as "[]" and "{}".
std::string dumps(const Value& value, int indent);
void dump_to(std::string& out, const Value& value, int indent = -1);

// The host's repr() of a float ("1.0", "1e+16", "0.0001", "1e-05").
std::string float_repr(double d);
// A JSON string literal with the ensure_ascii escapes, appended to out.
void quote_to(std::string& out, std::string_view utf8);

// Parses JSON text (UTF-8) keeping member order; a repeated key keeps its
// first place and its last value, as the host's dict does. NaN, Infinity and
// -Infinity are read, numbers beyond the double range become infinities,
// escaped lone surrogates stay as their three-byte encoding. ValueError for
// malformed text, invalid UTF-8, nesting beyond 500 levels and integers
// beyond 64 bits.
Value loads(std::string_view text);

}  // namespace ebics::json
