/*
 * Pins the text conversions to fixed pairs of input and output: check digits, base 36, base64,
 * hex, dates, block layout, line wrapping and Python-like string helpers. The tests share no state
 * and can run in any order. Several expected values copy Python's behaviour, down to the error
 * class, so a change of exception type fails here just as a wrong result does.
 */
#include <gtest/gtest.h>

#include <limits>
#include <new>

#include "ebics/encoding.hpp"
#include "ebics/error.hpp"
#include "ebics/pystr.hpp"

using namespace ebics;

TEST(Mod97, CheckDigits) {
  // The result has two digits, padded with a zero. A letter counts as a number from 10 up, so "a"
  // gives 10 mod 97 = 10, while "97" leaves "00".
  EXPECT_EQ(mod97_check_digit("1"), "01");
  EXPECT_EQ(mod97_check_digit("a"), "10");
  EXPECT_EQ(mod97_check_digit("97"), "00");
  EXPECT_EQ(mod97_check_digit("370400440532013000DE89"), "01");
  EXPECT_EQ(mod97_check_digit("3704 0044-0532 0130 00DE89"), "01");
  // Separators are dropped first, so "--" leaves nothing to divide. The check digit function
  // throws for that, while the plain mod97 reports empty input as -1.
  EXPECT_THROW(mod97_check_digit("--"), ValueError);
  EXPECT_EQ(mod97(""), -1);
}

TEST(Base36, BigNumbers) {
  EXPECT_EQ(b36encode(0), "0");
  EXPECT_EQ(b36encode(35), "Z");
  EXPECT_EQ(b36encode(36), "10");
  EXPECT_EQ(b36encode(UINT64_MAX), "3W5E11264SGSF");
  // 2**64 as big-endian bytes
  std::string two64("\x01\0\0\0\0\0\0\0\0", 9);
  // One more than UINT64_MAX, so the last digit goes from F to G. The value needs nine bytes and
  // no longer fits a 64-bit integer.
  EXPECT_EQ(b36encode_be(two64), "3W5E11264SGSG");
  EXPECT_EQ(b36encode_be(std::string("\0\0", 2)), "0");
  BigInt v;
  ASSERT_TRUE(b36decode(" 3w5e11264sgsg\n", v));
  EXPECT_FALSE(v.negative);
  EXPECT_EQ(v.magnitude, two64);
  ASSERT_TRUE(b36decode("-0", v));
  // "-0" reads as plain zero: no sign, and an empty magnitude instead of a zero byte.
  EXPECT_FALSE(v.negative);
  EXPECT_TRUE(v.magnitude.empty());
  for (const char* bad : {"", "-", "1 2", "1_0", "%"}) EXPECT_FALSE(b36decode(bad, v)) << bad;
}

TEST(Base64, RoundTripAndLenientReading) {
  const std::pair<const char*, const char*> rfc4648[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto [plain, coded] : rfc4648) {
    EXPECT_EQ(base64_encode(plain), coded);
    EXPECT_EQ(base64_decode(coded), plain);
  }
  EXPECT_EQ(base64_decode("Zm9v\nYmFy\r\n"), "foobar");
  EXPECT_EQ(base64_decode(" Zm 9v Yg = = "), "foob");
  EXPECT_EQ(base64_decode("Zg==Zm8="), "f");  // data ends at the first complete padding
  // Four characters carry three bytes. "Yg" needs two padding signs and has one; in the next case
  // the single "Y" holds six bits, too few for a byte.
  EXPECT_THROW(base64_decode("Zm9vYg="), TypeError);
  EXPECT_THROW(base64_decode("Zm9vY"), TypeError);
}

TEST(Hex, Both) {
  EXPECT_EQ(hex_encode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(hex_decode("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_THROW(hex_decode("abc"), ValueError);
  EXPECT_THROW(hex_decode("zz"), ValueError);
}

TEST(Iso8601, DatesAndTimes) {
  EXPECT_FALSE(parse_iso8601("").has_value());
  auto d = parse_iso8601("2013-05-17");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->has_time);
  EXPECT_EQ(d->year * 10000 + d->month * 100 + d->day, 20130517);
  auto t = parse_iso8601("2013-05-17T09:45:02.123+02:00");
  ASSERT_TRUE(t && t->has_time);
  // The hour stays 9 although the text has an offset of +02:00, and the fraction .123 does not
  // change the second: 9 * 10000 + 45 * 100 + 2 = 94502.
  EXPECT_EQ(t->hour * 10000 + t->minute * 100 + t->second, 94502);
  EXPECT_THROW(parse_iso8601("2013-5-7"), ValueError);
  // 2100 is divisible by 100 but not by 400, so it has no 29 February; 2000 has one.
  EXPECT_THROW(parse_iso8601("2100-02-29"), ValueError);
  EXPECT_NO_THROW(parse_iso8601("2000-02-29"));
  EXPECT_THROW(parse_iso8601("2013-00517"), TypeError);
  // The 999 milliseconds are cut off, not rounded up to 09:45:03.
  EXPECT_EQ(iso_timestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(1371462302999))),
            "2013-06-17T09:45:02Z");
}

TEST(BlockFormat, KeyLayouts) {
  EXPECT_EQ(block_format("abc", 2, " ", 0, ""), "AB C");
  // The fill goes in front until the length is a multiple of the block size: "abc" becomes "0abc",
  // then "0A BC".
  EXPECT_EQ(block_format("abc", 2, " ", 0, "0"), "0A BC");
  EXPECT_EQ(block_format("10001", 2, " ", 48, "0"), "01 00 01");
  std::string hex(512, 'a');
  std::string out = block_format(hex, 2, "  ", 64, "0");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 15);
  // Sixteen pairs with fifteen double spaces between them take 32 + 30 = 62 characters. The 256
  // pairs thus make 16 lines with 15 breaks.
  EXPECT_EQ(out.find('\n'), 62u);
  EXPECT_THROW(block_format("abc", 0, " ", 0, ""), ZeroDivisionError);
  EXPECT_THROW(block_format("abc", 2, " ", -3, ""), ValueError);
}

// Block sizes at the ends of the 64-bit range, where the binding puts every
// larger integer: the remainder must not overflow on the way (UBSan).
TEST(BlockFormat, SizesAtTheLimits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t blocksize;
    const char* fill;
    const char* out;
  };
  for (const Case& c : {Case{kMax, "", "ABCD"}, Case{kMax - 1, "", "ABCD"}, Case{kMin, "", ""}, Case{kMin, "0", ""},
                        Case{kMin + 1, "0", ""}, Case{-3, "0", ""}, Case{3, "0", "00A BCD"}, Case{4, "0", "ABCD"}}) {
    SCOPED_TRACE(c.blocksize);
    EXPECT_EQ(block_format("abcd", c.blocksize, " ", 0, c.fill), c.out);
  }
  // A fill of nearly 2**63 characters cannot be made: refused before any work.
  EXPECT_THROW(block_format("abcd", kMax, " ", 0, "0"), std::bad_alloc);
}

TEST(TextFill, WrapsLikeTextwrap) {
  EXPECT_EQ(text_fill("the quick brown fox", 10), "the quick\nbrown fox");
  EXPECT_EQ(text_fill("abcdefghij", 4), "abcd\nefgh\nij");
  EXPECT_EQ(text_fill("well-known  words", 6), "well-\nknown\nwords");
  EXPECT_EQ(text_fill("  lead", 10), "  lead");
  // The tab runs to column 8, which makes seven spaces after the "a".
  EXPECT_EQ(text_fill("a\tb", 20), "a       b");
}

TEST(TextFill, ClassifiesUnicodeLikeTextwrap) {
  // Expected texts are textwrap.fill's: decimal digits of other scripts are no
  // letters, symbols and guillemets are no word characters, superscripts are.
  EXPECT_EQ(text_fill("٥Z-ax　²ééx٣", 5), "٥Z-\nax　²é\néx٣");
  EXPECT_EQ(text_fill("1中 é²²-«ßa\né中", 3), "1中 \né²²\n-«ß\na\né中");
  EXPECT_EQ(text_fill("éé--üü x", 3), "éé\n--\nüü\nx");
  EXPECT_EQ(text_fill("€€--ab", 3), "€€-\n-ab");
  EXPECT_EQ(text_fill("x²-y²", 3), "x²-\ny²");
  EXPECT_EQ(block_format("abcd", -3, " ", 0, "0"), "");
}

TEST(PyStr, IntAndSlices) {
  EXPECT_EQ(pystr::to_int(" -12 "), -12);
  EXPECT_EQ(pystr::to_int("+7"), 7);
  EXPECT_FALSE(pystr::to_int("1_000"));
  EXPECT_FALSE(pystr::to_int(""));
  EXPECT_FALSE(pystr::to_int("99999999999999999999"));
  // around the 64-bit limits, where eighteen digits end and the checked path starts
  EXPECT_EQ(pystr::to_int("-999999999999999999"), -999999999999999999);
  EXPECT_EQ(pystr::to_int("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(pystr::to_int("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(pystr::to_int("9223372036854775808"));
  // Seventeen digits and a letter: a text short enough for the unchecked path must still have each
  // character tested.
  EXPECT_FALSE(pystr::to_int("12345678901234567x"));
  // -3 counts from the end and starts at index 2; the end of 100 is clamped to the length.
  EXPECT_EQ(pystr::slice("hello", -3, 100), "llo");
  EXPECT_EQ(pystr::slice("hello", 4, 2), "");
  // The bytes of the sharp s stay as they are. The literal is split because "\x9fe" would be read
  // as one longer hex escape.
  EXPECT_EQ(pystr::upper("stra\xc3\x9f" "e"), "STRA\xc3\x9f" "E");
}
