/*
 * Feeds literal byte strings to the UTF-8 decoder, the white-space stripper and the UTF-32
 * conversions and pins what comes back. The tests share no state. One rule links decoding and
 * conversion: a byte that starts no complete sequence is one invalid unit of length 1.
 */
#include <gtest/gtest.h>

#include <string>

#include "ebics/pystr.hpp"
#include "ebics/utf8.hpp"

namespace u = ebics::utf8;

TEST(Utf8, DecodesEachFormAndRefusesBrokenSequences) {
  struct Case {
    std::string text;
    char32_t cp;
    size_t len;
    // valid means the bytes have the shape of a sequence; strict also refuses surrogates, overlong
    // forms and values above 0x10FFFF. ED A0 80 therefore decodes to 0xD800 with strict false.
    bool valid, strict;
  } cases[] = {
      {"A", U'A', 1, true, true},
      {"\xC3\xA4", 0xE4, 2, true, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true, true},
      {"\xF0\x9F\x92\xB6", 0x1F4B6, 4, true, true},
      {"\xED\xA0\x80", 0xD800, 3, true, false},   // a lone surrogate, as written
      {"\xE0\x82\x85", 0x85, 3, true, false},     // overlong NEL
      {"\xF4\x90\x80\x80", 0x110000, 4, true, false},
      {"\x80", 0, 1, false, false},               // stray continuation byte
      {"\xC3", 0, 1, false, false},               // cut short
      {"\xC2\x20", 0, 1, false, false},           // broken
      {"\xFF", 0, 1, false, false},
  };
  for (const auto& c : cases) {
    u::Char got = u::decode_at(c.text, 0);
    EXPECT_EQ(got.valid, c.valid) << c.text;
    EXPECT_EQ(got.strict(), c.strict) << c.text;
    EXPECT_EQ(got.len, c.len) << c.text;
    if (c.valid) {
      EXPECT_EQ(got.cp, c.cp) << c.text;
    }
  }
}

TEST(Utf8, StripTakesUnicodeWhiteSpaceAsTheHostDoes) {
  // The literal is split before "a b" because a hex escape swallows the hex digits after it: \xA0a
  // would be one escape.
  EXPECT_EQ(u::strip(" \t\xC2\xA0" "a b\xE3\x80\x80\x1F\n"), "a b");
  EXPECT_EQ(u::strip("\xE2\x80\xAF" "x" "\xE2\x80\xA8"), "x");
  // Not white space: a broken sequence that would read as NBSP, an overlong
  // NEL, a zero-width space, a lone trailing continuation byte.
  EXPECT_EQ(u::strip("\xC2\x20x"), "\xC2\x20x");
  EXPECT_EQ(u::strip("x\xE0\x82\x85"), "x\xE0\x82\x85");
  EXPECT_EQ(u::strip("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(u::strip("x \x80"), "x \x80");
  EXPECT_EQ(u::strip(" \xC2\xA0 "), "");
}

TEST(Utf8, CodePointsOfInvalidBytesAreReplacementCharacters) {
  // The cut-short E2 82 gives two replacement characters, one per byte; the stray 80 before it
  // gives the third.
  EXPECT_EQ(ebics::pystr::utf8_to_u32("a\xC3\xA4\x80\xE2\x82"), (std::u32string{U'a', 0xE4, 0xFFFD, 0xFFFD, 0xFFFD}));
  EXPECT_EQ(ebics::pystr::u32_to_utf8(ebics::pystr::utf8_to_u32("\xED\xA0\x80")), "\xED\xA0\x80");
}
