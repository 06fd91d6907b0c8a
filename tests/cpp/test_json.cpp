// Expected texts are what the host's json.dumps writes for the same values
// (the Python suite compares against the json module itself on many more).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ebics/error.hpp"
#include "ebics/json.hpp"

using namespace ebics;
using json::Array;
using json::Object;
using json::Value;

// The expected texts show the rule: the fewest digits that read back to the same double, plain
// notation from 0.0001 up to below 1e16, and an exponent of at least two digits outside that
// range. So 1e15 is written in full with ".0", while 1e16 becomes 1e+16 and 1e-5 becomes 1e-05.
// The ".0" keeps a float from reading back as an integer.
TEST(JsonFloat, ReprTable) {
  struct Case {
    double d;
    const char* repr;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {2.5e300, "2.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {100.0, "100.0"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1234.5e10, "12345000000000.0"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::float_repr(c.d), c.repr) << c.repr;
}

TEST(JsonWrite, StringEscapes) {
  // Output is pure ASCII, and DEL is escaped as well. A character above U+FFFF becomes a surrogate
  // pair: U+1F600 less 0x10000 is 0xF600, whose upper ten bits give d83d and lower ten bits de00.
  EXPECT_EQ(json::dumps(Value("a\"b\\c\b\f\n\r\t\x01\x1f\x7f \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 ~")),
            "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\\u007f \\u00e9\\u20ac\\ud83d\\ude00 ~\"");
  // The explicit length keeps the leading NUL, which would otherwise end the text at once.
  EXPECT_EQ(json::dumps(Value(std::string("\0x", 2))), "\"\\u0000x\"");
  // An encoded lone surrogate (the host's text may hold one) is written as
  // the host writes it.
  EXPECT_EQ(json::dumps(Value("\xed\xb2\x80")), "\"\\udc80\"");
}

TEST(JsonWrite, RefusesInvalidUtf8) {
  // In order: a byte that cannot start a character, a cut two-byte character, an overlong NUL, a
  // cut three-byte character, a code point above U+10FFFF, and a stray continuation byte.
  for (const char* bad : {"\xff", "\xc3", "\xc0\x80", "\xe2\x82", "\xf4\x90\x80\x80", "a\x80"})
    EXPECT_THROW(json::dumps(Value(bad)), ValueError) << bad;
}

TEST(JsonWrite, PlainAndIndentedStyles) {
  Value v = Value::object();
  v.set("x", "\xc3\xbc");
  // Integers, floats and booleans keep their kinds in one array, so 1 is written without ".0" and
  // false does not become 0.
  v.set("n", Array{1, 2.5, false});
  EXPECT_EQ(json::dumps(v), "{\"x\": \"\\u00fc\", \"n\": [1, 2.5, false]}");

  Value w = Value::object();
  Value a = Value::array();
  a.push_back(1);
  a.push_back(Object{{"b", Value::array()}});
  a.push_back(Value::object());
  w.set("a", std::move(a));
  w.set("c", Object{{"d", nullptr}, {"e", true}});
  // With an indent, empty containers still close on the same line, at any depth shown here, and
  // the comma is followed directly by the line break.
  EXPECT_EQ(json::dumps(w, 2),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    },\n    {}\n  ],\n"
            "  \"c\": {\n    \"d\": null,\n    \"e\": true\n  }\n}");
  EXPECT_EQ(json::dumps(Value(Array{Value::array(), Value::object(), Array{Value::array()}}), 2),
            "[\n  [],\n  {},\n  [\n    []\n  ]\n]");
  EXPECT_EQ(json::dumps(Value::object(), 2), "{}");
  // The lowest int64_t has no positive counterpart, so a writer that negated it before printing
  // the digits would overflow.
  EXPECT_EQ(json::dumps(Value(int64_t(INT64_MIN))), "-9223372036854775808");
}

TEST(JsonValue, SetReplacesInPlace) {
  Value v = Value::object();
  v.set("a", 1);
  v.set("b", 2);
  // Setting a key again keeps its position and may change the type of its value: "a" stays first
  // although it turns from a number into a string.
  v.set("a", "x");
  EXPECT_EQ(json::dumps(v), "{\"a\": \"x\", \"b\": 2}");
  ASSERT_NE(v.find("b"), nullptr);
  EXPECT_EQ(v.find("b")->as_int(), 2);
  // A missing key gives a null pointer and no exception, so callers must test the result before
  // they use it.
  EXPECT_EQ(v.find("c"), nullptr);
  EXPECT_THROW(v.find("a")->as_int(), TypeError);
}

TEST(JsonRead, KeepsOrderAndRoundTrips) {
  std::string text =
      "{\"z\": 1, \"a\": [true, null, -2.5e-07, \"\\u00fc\\ud83d\\ude00\"], \"m\": {}, \"b\": 9223372036854775807}";
  Value v = json::loads(text);
  // Text equality works here because the input already has the writer's spacing, escapes and
  // exponent form; 9223372036854775807 is the largest int64_t and must not pass through a double.
  EXPECT_EQ(json::dumps(v), text);
  EXPECT_EQ(v.as_object()[0].first, "z");
  EXPECT_EQ(v.find("a")->as_array()[3].as_string(), "\xc3\xbc\xf0\x9f\x98\x80");
  // A repeated key keeps its first place and its last value, like a dict.
  EXPECT_EQ(json::dumps(json::loads("{\"a\": 1, \"b\": 2, \"a\": 3}")), "{\"a\": 3, \"b\": 2}");
}

// Everything the writer emits reads back to the same text.
TEST(JsonRead, ReadsWhatTheWriterWrites) {
  // These are the values most easily lost on the way: the non-finite numbers, lone surrogates,
  // negative zero, the smallest subnormal and the lowest integer.
  for (const char* text : {"[NaN, Infinity, -Infinity]", "\"\\ud800 lone \\udc80\"", "\"\\ud83d\\ude00\"",
                           "[1e+300, -0.0, 5e-324, -9223372036854775808]", "\"\\u007f\\u0000\\\"\\\\\""})
    EXPECT_EQ(json::dumps(json::loads(text)), text) << text;
  // Beyond the double range as the host reads it; "\/" and upper-case hex.
  EXPECT_EQ(json::dumps(json::loads(" [1E400, -1e400, 1e-400, \"\\/\\u00FC\"] ")),
            "[Infinity, -Infinity, 0.0, \"/\\u00fc\"]");
}

TEST(JsonRead, Refuses) {
  // Nesting is limited to 500 levels: 501 brackets are refused with the same ValueError as bad
  // syntax, and exactly 500 still pass.
  std::string deep = std::string(501, '[') + std::string(501, ']');
  // An integer beyond int64_t, here 2^64 - 1, is refused and not turned into a float. Lower-case
  // nan is refused too, although NaN is read.
  for (const std::string& bad : std::vector<std::string>{"", "{", "[1,]", "{'a': 1}", "18446744073709551615", "nul",
                                                          "01", "1e", "1.", "-",
                          "\"\\x\"", "\"\\u12\"", "\"a\nb\"", "\"\xff\"", "{\"a\" 1}", "[1 2]", "nan",
                          "\"open", deep})
    EXPECT_THROW(json::loads(bad), ValueError) << bad;
  EXPECT_NO_THROW(json::loads(std::string(500, '[') + std::string(500, ']')));
}
