/*
 * Checks the DATEV writer layer by layer: text preparation and single fields, value conversion,
 * settings limits, 256-byte blocks, whole records, rendered data files, grouped sets and saving to
 * disk. Short helpers build typed values and records, which go through a DataFile or a DatevKNE,
 * and the bytes that come out are compared with literals or with golden files. The golden files
 * depend on the fixed settings used here and on the version text, which is set once before the
 * first test runs. Refusal tests look at the exception type, often at the exact message, and in
 * many cases also at the state left behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "ebics/datev.hpp"
#include "ebics/error.hpp"

namespace fs = std::filesystem;
using namespace ebics::datev;

namespace {

// One helper for each kind of value. T and B may hold the same bytes but are not interchangeable:
// a no-break space is white space in a T and not in a B, and an adviser name must be ASCII as T
// but not as B.
Value I(int64_t v) { return Value::integer(v); }
Value F(double v) { return Value::number(v); }
Value T(std::string_view s) { return Value::unicode(s); }
Value B(std::string_view s) { return Value::bytes(s); }
Value D(int y, int m, int d) { return Value::date(y, m, d); }
// A default-constructed Value stands for "not given". For a text field that differs from T(""):
// None writes nothing, while the empty text writes the tag and the field end.
const Value None;

// A file that cannot be opened is reported by name, but the helper still returns an empty string.
// The test then goes on and its comparison fails as well.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(EBICS_TEST_DATA) + "/datev/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes ints because values such as 0xe1 do not fit a signed char and would be a narrowing error
// in a braced list of char. The cast keeps the bit pattern.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(char(c));
  return s;
}

// The golden files were built from these values, so a change here breaks the byte comparisons. All
// of them lie within the limits of make_settings: seven digits for the adviser, five for the
// client, two characters for the dfv.
Settings golden_settings() {
  return make_settings(I(1234567), T("Kanzlei"), I(12345), T("AB"), I(4), I(1), T(""));
}

// Makes a new object on each call. Data files from different calls therefore have no settings
// object in common.
std::shared_ptr<const Settings> shared_golden() { return std::make_shared<const Settings>(golden_settings()); }

using Rec = std::vector<Field>;

// Holds just the four required fields. Tests append optional ones to the result or replace one of
// these. The default accounts show up in the expected sets as "a8400" and "e1200".
Rec entry(double amount, Value date, int64_t debit = 1200, int64_t credit = 8400) {
  return {{"amount", F(amount)}, {"date", date}, {"debitaccount", I(debit)}, {"creditaccount", I(credit)}};
}

// The one data set of a single accounting entry.
std::string entry_set(Rec rec) {
  // Accounting number 1 makes this a file for bookings, in the year 2013, so the date of the
  // record must lie in that year. raw() holds the data sets alone, without lead and final block,
  // and is copied into a string before f is destroyed.
  DataFile f(shared_golden(), 2013, I(1), T(""));
  f.add(rec);
  return std::string(f.raw());
}

std::string core_sets(Rec rec) {
  // Number 189 makes this a file for core data, where add() refuses bookings. One record gives
  // several data sets in a row, one for each field.
  DataFile f(shared_golden(), 2013, I(189), T(""));
  f.add(rec);
  return std::string(f.raw());
}

class Version : public ::testing::Environment {
 public:
  // Runs before the first test of the program, so rendered output does not depend on which tests
  // are selected or in which order they run.
  void SetUp() override { set_version("2.1.2"); }
};
// The variable exists so that the registration runs during static initialization, before main()
// starts the tests. GoogleTest takes ownership of the environment and deletes it, so nothing here
// may delete it.
const auto* const version_env = ::testing::AddGlobalTestEnvironment(new Version);

}  // namespace

// Length 0 means no cut. Input that is valid UTF-8 is decoded as such, anything else byte by byte
// as ISO-8859-15, and the result is code page 850: both "\xc3\xbc" and its neighbours end as one
// byte, and a character without a place there becomes "?". Literals are split after a hex escape
// where the next letter would otherwise be read as a further hex digit.
TEST(DatevText, Preparation) {
  struct Case {
    std::string in;
    bool unicode;
    size_t length;
    std::string out;
  } cases[] = {
      {"  Max \t\n Muster  ", false, 0, "Max Muster"},
      {"Stra\xc3\x9f" "e", false, 0, bytes({0x53, 0x74, 0x72, 0x61, 0xe1, 0x65})},
      {"\xe4", false, 0, "\x84"},                 // not UTF-8: ISO-8859-15
      {"\xe2\x82\xac", false, 0, "?"},            // the euro sign in UTF-8
      {"\xa4", false, 0, "?"},                    // and in ISO-8859-15
      {"\xc2\xa0x", false, 0, "\xff" "x"},       // no white space in a byte string
      {"\xc2\xa0x", true, 0, "x"},                // but in a Unicode string
      {"ABCDEFGHIJKLMNOPQ", false, 16, "ABCDEFGHIJKLMNOP"},
      {"ABCDEFGHIJKLMNOPQ", false, 0, "ABCDEFGHIJKLMNOPQ"},
      {"ab cd", false, 3, "ab "},                 // a cut may leave a blank
      {"M\xc3\xbcller   GmbH", true, 20, "M\x81ller GmbH"},
      {"\xe2\x94\x82", true, 0, "\xb3"},          // box drawing of the code page
      // Control characters never reach a data set.
      {std::string("a\x1c" "b\x1e" "c\x00" "d\x7f" "e", 10), false, 0, "a b c d e"},
      {"\x1c\x1dname\x1f", true, 0, "name"},
  };
  // The row with control characters passes ten bytes, nine written ones and the closing null of
  // the literal. Each becomes a blank where it is a control character, and the blank at the end is
  // trimmed, which gives "a b c d e".
  for (auto& c : cases) EXPECT_EQ(prepare_text(c.in, c.unicode, c.length), c.out) << c.in;
  EXPECT_EQ(cp850(U'\u00e4'), '\x84');
  EXPECT_EQ(cp850(U'\u20ac'), '?');
}

TEST(DatevText, Fields) {
  // The tag is put in front of the prepared text and 0x1c closes the field. Numbers are accepted
  // and written in their text form, sign included.
  EXPECT_EQ(text_field("\xbd", None, 12), "");
  EXPECT_EQ(text_field("\xbd", T(""), 12), "\xbd\x1c");
  EXPECT_EQ(text_field("\xbd", I(42)), "\xbd" "42\x1c");
  EXPECT_EQ(text_field("\xbd", I(-42)), "\xbd" "-42\x1c");
  EXPECT_EQ(text_field("\xbd", F(12.5)), "\xbd" "12.5\x1c");
  // Unlike text_field, the result is a complete data set: "t", the field number, 0x1e, the text,
  // 0x1c and the closing "y".
  EXPECT_EQ(core_field("103", None), "");
  EXPECT_EQ(core_field("103", T("")), "t103\x1e\x1cy");
  EXPECT_EQ(core_field("103", B("M\xc3\xbcller   GmbH"), 20),
            bytes({0x74, 0x31, 0x30, 0x33, 0x1E, 0x4D, 0x81, 0x6C, 0x6C, 0x65, 0x72, 0x20, 0x47, 0x6D, 0x62,
                   0x48, 0x1C, 0x79}));

  struct Num {
    Value v;
    double factor;
    std::string out;
  } nums[] = {
      {I(0), 100, "n0"},        {F(-1.5), 100, "n150"}, {F(0.29), 100, "n29"}, {F(1.005), 100, "n100"},
      {F(0.5), 1000, "n500"},   {T("12.5"), 100, "n1250"}, {T(" -3 "), 100, "n300"}, {F(0.9), 1e6, "n900000"},
      {F(1e20), 100, "n10000000000000000000000"},
  };
  // The value is multiplied by the factor, rounded and written without its sign. Rounding matters:
  // 0.29 * 100 is slightly below 29 as a double and truncation would give 28. 1.005 * 100 is
  // slightly below 100.5 and so gives 100. The row with 1e20 shows that the digits are not limited
  // to a 64-bit integer.
  for (auto& c : nums) EXPECT_EQ(numeric_field("n", c.v, c.factor), c.out) << c.out;
  EXPECT_EQ(numeric_field("n", None), "");
  // Not finite numbers would write "inf" or "nan" into a digits field.
  for (double bad : {NAN, INFINITY, -INFINITY}) EXPECT_THROW(numeric_field("n", F(bad)), ebics::ValueError);
  // Text goes through the same check after its conversion, so "inf" is no way around it. A decimal
  // comma is a ValueError, while a value of the wrong kind, such as a date, is a TypeError.
  EXPECT_THROW(numeric_field("n", T("inf")), ebics::ValueError);
  EXPECT_THROW(numeric_field("n", T("12,5")), ebics::ValueError);
  EXPECT_THROW(numeric_field("n", D(2013, 1, 1)), ebics::TypeError);
}

// The conversions follow Python's rules for int(), float() and repr(), down to which exception is
// raised. One difference is fixed here: "1_000", which Python's int() takes, is refused.
TEST(DatevConvert, HostSemantics) {
  EXPECT_EQ(int_text(T(" 0012 ")), "12");
  EXPECT_EQ(int_text(T("-0")), "0");
  // Fractions are cut towards zero, not rounded down: -8.9 gives -8. The result is a text, so
  // 1e20, which is too large for 64 bits, still comes out with all its digits.
  EXPECT_EQ(int_text(F(8.9)), "8");
  EXPECT_EQ(int_text(F(-8.9)), "-8");
  EXPECT_EQ(int_text(F(1e20)), "100000000000000000000");
  EXPECT_THROW(int_text(T("12a")), ebics::ValueError);
  EXPECT_THROW(int_text(T("1_000")), ebics::ValueError);
  EXPECT_THROW(int_text(F(NAN)), ebics::ValueError);
  EXPECT_THROW(int_text(F(INFINITY)), ebics::OverflowError);
  EXPECT_THROW(int_text(D(2013, 1, 1)), ebics::TypeError);
  EXPECT_DOUBLE_EQ(to_double(T(" +1e3 ")), 1000.0);
  EXPECT_DOUBLE_EQ(to_double(T(".5")), 0.5);
  struct Repr {
    double d;
    const char* s;
  } reprs[] = {{1.0, "1.0"}, {12.5, "12.5"}, {0.1, "0.1"}, {1e16, "1e+16"}, {1e-5, "1e-05"},
               {0.0001, "0.0001"}, {123456789012345.6, "123456789012345.6"}, {-2.5e-7, "-2.5e-07"}};
  // The shortest digits that read back as the same double, with ".0" for whole numbers. The
  // exponent form starts at 1e16 and below 0.0001, and its exponent has at least two digits.
  for (auto& r : reprs) EXPECT_EQ(float_repr(r.d), r.s);

  struct DateCase {
    const char* text;
    Date date;
  } dates[] = {{"2013-05-17", {2013, 5, 17}}, {"2013-05-17T08:30:00", {2013, 5, 17}}, {"2013-5-7", {2013, 5, 7}}};
  for (auto& c : dates) EXPECT_EQ(to_date(T(c.text)), c.date) << c.text;
  Value dt = D(2013, 5, 17);
  // D() makes a plain date, so kind and hour are set by hand to get a date with a time. The late
  // hour must not move the day.
  dt.kind = Value::Kind::DateTime;
  dt.hour = 23;
  EXPECT_EQ(to_date(dt), (Date{2013, 5, 17}));
  // The exceptions differ: a part that is no number and a day that the calendar lacks are
  // ValueErrors, a missing day is a TypeError.
  EXPECT_THROW(to_date(T("17.05.2013")), ebics::ValueError);
  EXPECT_THROW(to_date(T("2013-02-30")), ebics::ValueError);
  EXPECT_THROW(to_date(T("2013-05")), ebics::TypeError);
  // Ten characters, not ten bytes: the message shows the whole character.
  try {
    to_date(T("2013-05-1\xc3\xa9"));
    ADD_FAILURE();
  } catch (const ebics::ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: '1\xc3\xa9'");
  }
  // The character between date and time is not checked. Here it takes two bytes, so the start of
  // the time must be found by counting characters.
  EXPECT_EQ(to_date(T("2013-05-17\xc3\xa9" "08:30:00")), (Date{2013, 5, 17}));

  // A time behind the date is not written, but it must be a time.
  for (const char* text : {"2013-05-17 08:30:00", "2013-05-17T23:59:59.999999", "2013-05-17T08:30",
                           "2013-05-17T08", "2013-05-17T00:00:00+01:00"})
    EXPECT_EQ(to_date(T(text)), (Date{2013, 5, 17})) << text;
  // The hour ends at 23 and the second at 59, so "24:00:00" and a leap second are refused. A
  // separator with nothing behind it counts as a bad time, not as a missing one.
  for (const char* text : {"2013-05-17T25:00:00", "2013-05-17T24:00:00", "2013-05-17T10:60:00",
                           "2013-05-17T10:00:60", "2013-05-17T", "2013-05-17 ", "2013-05-17Tnoon",
                           "2013-05-17T-1:00:00", "2013-05-17T1:2:3:4:5"}) {
    try {
      to_date(T(text));
      ADD_FAILURE() << text;
    } catch (const ebics::ValueError& e) {
      // The message quotes the whole text as given, not just the time.
      EXPECT_EQ(e.what(), std::string("invalid time in date: '") + text + "'");
    }
  }
  // Only the characters that hold the time are read, as for every date text.
  EXPECT_EQ(to_date(B("2013-05-17T08:30:00x")), (Date{2013, 5, 17}));
  // The "x" above stands behind the 19 characters of date and time and is ignored. This one stands
  // within them and is an error.
  EXPECT_THROW(to_date(B("2013-05-17T08:3x:00")), ebics::ValueError);
}

TEST(DatevSettings, Limits) {
  Settings s = golden_settings();
  // Identifiers are kept as digit texts, not as numbers.
  EXPECT_EQ(s.adviserid, "1234567");
  EXPECT_EQ(s.mediumid, "1");
  // Leading zeros are dropped, and the blanks around " AB " do not count towards the limit of two
  // characters. 999 is the largest medium number.
  EXPECT_EQ(make_settings(T("0012345"), T("x"), I(1), T(" AB "), T("6"), I(999), T(" pw ")).adviserid, "12345");

  // The members stand in the order of the parameters of make_settings. Apart from the second row
  // each row breaks one rule. That row breaks two, adviserid and kne, and so fixes that the
  // adviserid is checked first. The name " ABCDEFGHI" is too long because its leading blank counts
  // as the tenth character.
  struct Bad {
    Value adviserid, advisername, clientid, dfv, kne, mediumid, password;
    const char* message;
  } bad[] = {
      {I(12345678), T("x"), I(1), T(""), I(4), I(1), T(""), "max length of adviserid exceeded"},
      {I(12345678), T("x"), I(1), T(""), I(9), I(1), T(""), "max length of adviserid exceeded"},
      {I(1), T("ABCDEFGHIJ"), I(1), T(""), I(4), I(1), T(""), "max length of advisername exceeded"},
      {I(1), T(" ABCDEFGHI"), I(1), T(""), I(4), I(1), T(""), "max length of advisername exceeded"},
      {I(1), T("x"), I(123456), T(""), I(4), I(1), T(""), "max length of clientid exceeded"},
      {I(1), T("x"), I(1), T("ABC"), I(4), I(1), T(""), "max length of dfv exceeded"},
      {I(1), T("x"), I(1), T(""), I(3), I(1), T(""), "kne must be between 4 and 8"},
      {I(1), T("x"), I(1), T(""), I(9), I(1), T(""), "kne must be between 4 and 8"},
      {I(1), T("x"), I(1), T(""), I(4), I(1000), T(""), "max length of mediumid exceeded"},
      {I(1), T("x"), I(1), T(""), I(4), I(1), T("abcde"), "max length of password exceeded"},
      // A sign in a digits field would be written as "0-12345".
      {I(-123456), T("x"), I(1), T(""), I(4), I(1), T(""), "adviserid must not be negative"},
      {I(1), T("x"), I(-1), T(""), I(4), I(1), T(""), "clientid must not be negative"},
      {I(1), T("x"), I(1), T(""), I(4), I(-1), T(""), "mediumid must not be negative"},
  };
  // ADD_FAILURE does not leave the test, so a row that is wrongly accepted is reported and the
  // rows after it still run.
  for (auto& b : bad) {
    try {
      make_settings(b.adviserid, b.advisername, b.clientid, b.dfv, b.kne, b.mediumid, b.password);
      ADD_FAILURE() << b.message;
    } catch (const ebics::ValueError& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
  // The fraction is cut before the range is checked: 8.9 becomes 8, the upper limit, and passes.
  EXPECT_EQ(make_settings(I(1), T("x"), I(1), T(""), F(8.9), I(1), T("")).kne, 8);
  // A Unicode name must be ASCII; a byte name is taken as it is.
  EXPECT_THROW(make_settings(I(1), T("M\xc3\xbcller"), I(1), T(""), I(4), I(1), T("")), ebics::ValueError);
  // The bytes stay UTF-8 here and are not turned into code page 850.
  EXPECT_EQ(make_settings(I(1), B("M\xc3\xbcller"), I(1), T(""), I(4), I(1), T("")).advisername, "M\xc3\xbcller");
  // Text settings are texts or numbers; None would be written as "None".
  EXPECT_EQ(make_settings(I(1), F(1.5), I(1), I(12), I(4), I(1), I(1234)).password, "1234");
  // Puts one value of a wrong kind at a time among two good ones: None as adviser name, a date as
  // dfv, None as password.
  for (int which = 0; which < 3; ++which) {
    Value v[3] = {T("x"), T(""), T("")};
    v[which] = which == 1 ? D(2013, 1, 1) : None;
    EXPECT_THROW(make_settings(I(1), v[0], I(1), v[1], I(4), I(1), v[2]), ebics::TypeError) << which;
  }
}

// A block has 256 bytes, of which data sets may use 250. A data set is not split: if it does not
// fit into the rest of a block, that block is filled with zeros and a new one begins.
TEST(DatevBlocks, Packing) {
  DataFile f(shared_golden(), 2013, I(1), T(""));
  // size() counts blocks as they will be rendered: none without data, otherwise the data blocks
  // plus one lead and one final block. One written set therefore gives 3.
  EXPECT_EQ(f.size(), 0u);
  std::string s250(249, 'a');
  s250 += 'y';
  f.write(s250);
  EXPECT_EQ(f.size(), 3u);
  // 251 bytes are one too many for a block. A data set must also end in "y". A lone "z" is
  // accepted further down, but "zz" is not.
  EXPECT_THROW(f.write(std::string(250, 'a') + "y"), ebics::ValueError);
  EXPECT_THROW(f.write("zz"), ebics::ValueError);
  EXPECT_THROW(f.write("abc"), ebics::ValueError);
  EXPECT_EQ(f.size(), 3u);

  DataFile g(shared_golden(), 2013, I(1), T(""));
  auto set = [](size_t n) { return std::string(n - 1, 'a') + "y"; };
  std::string a = set(100), b = set(100), c = set(60);
  std::string_view sets[] = {a, "", b, c};
  // The empty set is skipped. a and b take 200 bytes, c would make it 260, so the first block gets
  // 56 zeros and c starts the second: two data blocks, size 4.
  g.write(sets);
  EXPECT_EQ(g.size(), 4u);
  EXPECT_EQ(g.raw().substr(0, 256), a + b + std::string(56, '\0'));
  // The last block is still open and has no padding yet.
  EXPECT_EQ(g.raw().substr(256), c);

  DataFile h(shared_golden(), 2013, I(1), T(""));
  std::string x = set(125);
  // Two sets of 125 bytes fill the 250 exactly. Even the single byte "z" has to open a new block.
  h.write(x);
  h.write(x);
  h.write("z");
  EXPECT_EQ(h.raw(), x + x + std::string(6, '\0') + "z");
  h.write("y");
  // Block 0 already has its six zeros, so nothing is added: 256 bytes plus "zy" make 258.
  h.finalize_block(0);  // a full block stays as it is
  EXPECT_EQ(h.raw().size(), 258u);

  // A failing data set stops the call; the ones before it stay.
  DataFile p(shared_golden(), 2013, I(1), T(""));
  std::string_view mixed[] = {"ay", "bad", "cy"};
  EXPECT_THROW(p.write(mixed), ebics::ValueError);
  EXPECT_EQ(p.raw(), "ay");
}

// The limit includes the lead and the final block, which leaves kMaxBlocks - 2 blocks for data.
TEST(DatevBlocks, BlockLimit) {
  DataFile f(shared_golden(), 2013, I(1), T(""));
  std::string full = std::string(249, 'a') + "y";
  for (size_t i = 0; i < kMaxBlocks - 2; ++i) f.write(full);
  EXPECT_EQ(f.size(), kMaxBlocks);
  // The last data block is full, so these two bytes would need one more block. The refusal comes
  // before anything is changed.
  EXPECT_THROW(f.write("ay"), ebics::RuntimeError);
  EXPECT_EQ(f.size(), kMaxBlocks);
  // The rendering still closes the file with its total and end mark.
  EXPECT_EQ(f.read().size(), kMaxBlocks * 256);

  DataFile g(shared_golden(), 2013, I(1), T(""));
  // Sets of 240 bytes take a block each and leave ten bytes free, just enough for the ten bytes
  // below. It is the opening of a block that is limited, not writing at the limit.
  std::string most = std::string(239, 'a') + "y";
  for (size_t i = 0; i < kMaxBlocks - 2; ++i) g.write(most);
  g.write("123456789y");  // still fits into the last block
  EXPECT_EQ(g.size(), kMaxBlocks);
}

// How an expected set reads: an amount of 1 is "+100" in cents, then "a8400" credit account,
// "d1705" day and month without the year, "e1200" debit account, the currency, and "y" as the end.
// EUR is the default when no currency is given, while None leaves the field out. For the
// accounting key the number 0 means no key, but the text "0" is written as "l00".
TEST(DatevRecords, AccountingEntry) {
  EXPECT_EQ(entry_set(entry(100.50, D(2013, 5, 17))), golden("entry_min.bin"));
  struct Case {
    Rec extra;
    double amount;
    std::string set;
  } cases[] = {
      {{}, -1.23, "-123a8400d1705e1200\xb3" "EUR\x1cy"},
      {{}, 0, "+0a8400d1705e1200\xb3" "EUR\x1cy"},
      {{{"accountingkey", I(9)}}, 1, "+100l09a8400d1705e1200\xb3" "EUR\x1cy"},
      {{{"accountingkey", I(40)}}, 1, "+100l40a8400d1705e1200\xb3" "EUR\x1cy"},
      {{{"accountingkey", I(123)}}, 1, "+100l123a8400d1705e1200\xb3" "EUR\x1cy"},
      {{{"accountingkey", T("0")}}, 1, "+100l00a8400d1705e1200\xb3" "EUR\x1cy"},
      {{{"accountingkey", I(0)}}, 1, "+100a8400d1705e1200\xb3" "EUR\x1cy"},
      {{{"accountingkey", None}}, 1, "+100a8400d1705e1200\xb3" "EUR\x1cy"},
      {{{"currency", None}}, 1, "+100a8400d1705e1200y"},
      {{{"currency", T("usd")}}, 1, "+100a8400d1705e1200\xb3usd\x1cy"},
      {{{"discount", I(3)}}, 1, "+100a8400d1705e1200h300\xb3" "EUR\x1cy"},
      // the field has no sign: a discount goes the way of its amount
      {{{"discount", I(-3)}}, -1, "-100a8400d1705e1200h300\xb3" "EUR\x1cy"},
      {{{"discount", I(3)}}, -1, "-100a8400d1705e1200h300\xb3" "EUR\x1cy"},
      {{{"discount", I(0)}}, 1, "+100a8400d1705e1200h0\xb3" "EUR\x1cy"},
      {{{"eutaxrate", I(19)}}, 1, "+100a8400d1705e1200j1900\xb3" "EUR\x1cy"},
      {{{"eutaxrate", F(7.5)}}, 1, "+100a8400d1705e1200j750\xb3" "EUR\x1cy"},
      {{{"exchangerate", F(0.9)}}, 1, "+100a8400d1705e1200\xb3" "EUR\x1cn900000y"},
      {{{"exchangerate", F(1.25)}}, 1, "+100a8400d1705e1200\xb3" "EUR\x1cn1250000y"},
      {{{"postingtext", T("")}}, 1, "+100a8400d1705e1200\x1e\x1c\xb3" "EUR\x1cy"},
      {{{"voucherfield1", T("RE-2013-000123")}, {"voucherfield2", T("170613")}, {"costcenter1", T("K1")},
        {"costcenter2", T("K2")}, {"vatid", T("DE123456789")}, {"postingtext", T("Max Muster")}},
       1,
       "+100a8400\xbdRE-2013-0001\x1c\xbe" "170613\x1c" "d1705e1200\xbbK1\x1c\xbcK2\x1c\x1eMax Muster\x1c"
       "\xba" "DE123456789\x1c\xb3" "EUR\x1cy"},
  };
  for (auto& c : cases) {
    // Optional fields are appended behind the basic ones, yet the output has its own fixed order.
    // In the last row the posting text is given after the VAT id and written before it. That row
    // also shows a cut: "RE-2013-000123" keeps its first 12 characters.
    Rec rec = entry(c.amount, D(2013, 5, 17));
    rec.insert(rec.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(entry_set(rec), c.set);
  }
  // Texts are accepted for amount, date and accounts. An account given as a float loses its
  // fraction, so 8400.7 is written as 8400 and not 8401.
  Rec text_amount = {{"amount", T("12.5")}, {"date", T("2013-05-17T10:00:00")}, {"debitaccount", T("1200")},
                     {"creditaccount", F(8400.7)}};
  EXPECT_EQ(entry_set(text_amount), "+1250a8400d1705e1200\xb3" "EUR\x1cy");
}

TEST(DatevRecords, CoreData) {
  EXPECT_EQ(core_sets({{"account", I(10000)}, {"name1", T("Muster GmbH")}}), golden("core_min.bin"));
  // The set "t101" comes first without being given. A name1 of None writes nothing but counts as
  // present, while leaving the key out is an error. Title 12 is cut to one character and "Germany"
  // to three, and an empty email still gets its set.
  EXPECT_EQ(core_sets({{"account", I(10000)}, {"name1", None}, {"title", I(12)}, {"country", T("Germany")},
                       {"email", T("")}, {"bic", None}}),
            "t101\x1e" "2\x1cy" "t102\x1e" "10000\x1cy" "t109\x1e" "1\x1cy" "t702\x1eGer\x1cy" "t712\x1e\x1cy");
  // The fields are given out of order on purpose. The sets must come out in ascending order of
  // their numbers.
  Rec all = {{"bic", T("BIC")},       {"iban", T("IBAN")},     {"email", T("E")},    {"fax", T("F")},
             {"phone", T("P")},       {"country", T("DE")},    {"postbox", T("PB")}, {"vatid", T("V")},
             {"name2", T("N2")},      {"bankcode", T("BC")},   {"bankaccount", T("BA")},
             {"bankname", T("BN")},   {"title", T("2")},       {"street", T("S")},   {"city", T("C")},
             {"postcode", T("PC")},   {"customerid", T("CI")}, {"name1", T("N1")},   {"account", I(7)}};
  std::string expected;
  for (auto [tag, text] : std::initializer_list<std::pair<const char*, const char*>>{
           {"101", "2"},   {"102", "7"},  {"103", "N1"}, {"104", "CI"}, {"106", "PC"},  {"107", "C"},  {"108", "S"},
           {"109", "2"},   {"130", "BN"}, {"132", "BA"}, {"133", "BC"}, {"203", "N2"},  {"500", "V"},  {"700", "PB"},
           {"702", "DE"},  {"710", "P"},  {"711", "F"},  {"712", "E"},  {"815", "IBAN"}, {"816", "BIC"}})
    expected += std::string("t") + tag + "\x1e" + text + "\x1cy";
  EXPECT_EQ(core_sets(all), expected);
}

TEST(DatevRecords, Refusals) {
  DataFile f(shared_golden(), 2013, I(189), T(""));
  try {
    f.add(entry(1, D(2013, 1, 1)));
    // FAIL leaves the test at once, unlike ADD_FAILURE.
    FAIL();
  } catch (const ebics::TypeError& e) {
    EXPECT_STREQ(e.what(), "unexpected keyword arguments: amount, date, debitaccount, creditaccount");
  }
  // account and name1 are both required, so a record with just one of them is refused.
  EXPECT_THROW(f.add(Rec{{"name1", T("x")}}), ebics::KeyError);
  EXPECT_THROW(f.add(Rec{{"account", I(1)}}), ebics::KeyError);
  EXPECT_THROW(f.add(Rec{{"account", I(-1)}, {"name1", T("x")}}), ebics::ValueError);
  EXPECT_EQ(f.size(), 0u);

  DataFile g(shared_golden(), 2013, I(1), T(""));
  EXPECT_THROW(g.add(entry(1, D(2014, 1, 1))), ebics::ValueError);  // year does not match
  // The year is a digits field of the lead record.
  EXPECT_THROW(DataFile(shared_golden(), -5, I(1), T("")), ebics::ValueError);
  Rec no_credit = {{"amount", F(1)}, {"date", D(2013, 3, 1)}, {"debitaccount", I(1)}};
  EXPECT_THROW(g.add(no_credit), ebics::KeyError);
  struct Bad {
    Rec rec;
  } bad[] = {
      {entry(NAN, D(2013, 3, 1))},      {entry(INFINITY, D(2013, 3, 1))}, {entry(1, D(2013, 3, 1), -1200)},
      {entry(1, D(2013, 3, 1), 1200, -8400)},
  };
  for (auto& b : bad) EXPECT_THROW(g.add(b.rec), ebics::ValueError);
  Rec negative_key = entry(1, D(2013, 3, 1));
  negative_key.emplace_back("accountingkey", I(-5));
  EXPECT_THROW(g.add(negative_key), ebics::ValueError);
  Rec long_text = entry(1, D(2013, 3, 1));
  // The discount field holds ten digits, so this value is refused for its size.
  long_text.emplace_back("discount", F(1e250));
  EXPECT_THROW(g.add(long_text), ebics::ValueError);
  // None of these touched the data file: no data, no date range, no total.
  EXPECT_EQ(g.size(), 0u);
  EXPECT_FALSE(g.date_min());
  EXPECT_FALSE(g.date_max());
  EXPECT_EQ(g.total_cents(), 0);
}

TEST(DatevRecords, FieldsHoldWhatTheyAreGivenOrRefuseIt) {
  // Builds an integer that does not fit an int64_t: the digits are carried as text.
  // 18446744073709551616 is 2^64, which would become 0 if it were wrapped to 64 bits.
  auto big = [](const char* digits) {
    Value v;
    v.kind = Value::Kind::BigInt;
    v.text = digits;
    v.type_name = "int";
    return v;
  };
  const std::string tail = "\xb3" "EUR\x1cy";
  // Rows come in pairs around each limit. The amount has 12 digits in cents, so 9999999999.99 fits
  // and 10000000000 does not. Accounts have 9 digits, the key 4, the discount 10 in cents, the tax
  // rate 4 in hundredths and the exchange rate 10 in millionths. The exchange rate of -1e-9 would
  // round to 0 but is refused, because the sign of the value given counts. A negative discount
  // needs a negative amount, zero is not enough.
  struct Case {
    const char* key;
    Value value;
    double amount;
    const char* result;  // the data set, or the message of the ValueError
  } cases[] = {
      {"amount", F(9999999999.99), 0, "+999999999999a8400d1705e1200"},
      {"amount", F(-9999999999.99), 0, "-999999999999a8400d1705e1200"},
      {"amount", F(10000000000.0), 0, "amount out of range"},
      {"amount", F(18446744073709551616.0), 0, "amount out of range"},
      {"amount", big("18446744073709551616"), 0, "amount out of range"},
      {"amount", F(1e300), 0, "amount out of range"},
      {"amount", F(NAN), 0, "amount must be a finite number"},
      {"debitaccount", I(999999999), 1, "+100a8400d1705e999999999"},
      {"debitaccount", I(1000000000), 1, "debitaccount out of range"},
      {"debitaccount", big("1000000000000000000000000000000"), 1, "debitaccount out of range"},
      {"debitaccount", I(-1), 1, "debitaccount must not be negative"},
      {"creditaccount", T("999999999"), 1, "+100a999999999d1705e1200"},
      {"creditaccount", F(1e30), 1, "creditaccount out of range"},
      {"accountingkey", I(9999), 1, "+100l9999a8400d1705e1200"},
      {"accountingkey", I(10000), 1, "accountingkey out of range"},
      {"discount", F(99999999.99), 1, "+100a8400d1705e1200h9999999999"},
      {"discount", F(100000000.0), 1, "discount out of range"},
      {"discount", I(-3), 1, "discount must not be negative unless the amount is"},
      {"discount", I(-3), 0, "discount must not be negative unless the amount is"},
      {"discount", F(INFINITY), -1, "discount must be a finite number"},
      {"eutaxrate", F(99.99), 1, "+100a8400d1705e1200j9999"},
      {"eutaxrate", I(0), 1, "+100a8400d1705e1200j0"},
      {"eutaxrate", I(100), 1, "eutaxrate out of range"},
      {"eutaxrate", I(-19), 1, "eutaxrate must not be negative"},
      {"exchangerate", F(9999.999999), 1, "+100a8400d1705e1200" "\xb3" "EUR\x1cn9999999999"},
      {"exchangerate", F(10000.0), 1, "exchangerate out of range"},
      {"exchangerate", I(-1), 1, "exchangerate must not be negative"},
      {"exchangerate", F(-1e-9), 1, "exchangerate must not be negative"},
      {"exchangerate", F(NAN), 1, "exchangerate must be a finite number"},
      {"date", T("2013-05-17T23:59:59"), 1, "+100a8400d1705e1200"},
      {"date", T("2013-05-17T25:00:00"), 1, "invalid time in date: '2013-05-17T25:00:00'"},
  };
  for (auto& c : cases) {
    Rec rec = entry(c.amount, D(2013, 5, 17));
    bool replaced = false;
    // A key that entry() already set gets its value replaced in place, so that the record does not
    // hold the key twice. Other keys are appended.
    for (auto& [k, v] : rec)
      if (k == std::string_view(c.key)) v = c.value, replaced = true;
    if (!replaced) rec.emplace_back(c.key, c.value);
    DataFile f(shared_golden(), 2013, I(1), T(""));
    const std::string result = c.result;
    // Data sets start with the sign of the amount and messages with a letter, so the first
    // character tells which outcome a row expects.
    if (result[0] == '+' || result[0] == '-') {
      std::string expected = result;
      // the currency field stands before the exchange rate
      if (std::string_view(c.key) != "exchangerate") expected += tail;
      else expected += "y";
      f.add(rec);
      EXPECT_EQ(f.raw(), expected) << c.key << " " << c.result;
      continue;
    }
    try {
      f.add(rec);
      ADD_FAILURE() << c.key << " " << c.result << ": written as " << f.raw();
    } catch (const ebics::ValueError& e) {
      EXPECT_EQ(e.what(), result) << c.key;
    }
    // Nothing of the refused entry is written or counted.
    EXPECT_EQ(f.size(), 0u) << c.key;
    EXPECT_FALSE(f.date_min()) << c.key;
    EXPECT_EQ(f.total_cents(), 0) << c.key;
  }

  DataFile core(shared_golden(), 2013, I(189), T(""));
  // The account of core data has the same limit of nine digits. core_sets uses its own data file,
  // so the size of 0 checked at the end concerns the refused record alone.
  EXPECT_EQ(core_sets({{"account", I(999999999)}, {"name1", T("x")}}),
            "t101\x1e" "2\x1cy" "t102\x1e" "999999999\x1cy" "t103\x1ex\x1cy");
  try {
    core.add(Rec{{"account", I(1000000000)}, {"name1", T("x")}});
    ADD_FAILURE();
  } catch (const ebics::ValueError& e) {
    EXPECT_STREQ(e.what(), "account out of range");
  }
  EXPECT_EQ(core.size(), 0u);
}

TEST(DatevRecords, RangeAndTotal) {
  DataFile f(shared_golden(), 2013, I(1), T(""));
  f.add(entry(100.0, D(2013, 3, 1)));
  f.add(entry(-30.5, D(2013, 1, 15)));
  Value dt = D(2013, 2, 10);
  dt.kind = Value::Kind::DateTime;
  dt.hour = 12;
  f.add(entry(0, dt));  // a date and time counts as its date
  // The dates are added out of order, so the range must come from comparing them and not from the
  // first and last entry.
  EXPECT_EQ(*f.date_min(), (Date{2013, 1, 15}));
  EXPECT_EQ(*f.date_max(), (Date{2013, 3, 1}));
  EXPECT_DOUBLE_EQ(f.total(), 69.5);

  // The total is the sum of the amounts as written: 0.005 is written as
  // 0 cents twice (half to even), so the total is 0 and not 0.01.
  DataFile g(shared_golden(), 2013, I(1), T(""));
  g.add(entry(0.005, D(2013, 1, 1)));
  g.add(entry(0.005, D(2013, 1, 1)));
  std::string out = g.read();
  EXPECT_EQ(g.raw().substr(0, 2), "+0");
  // Lead block and one data block take 512 bytes, so the final block starts there: "x" for a total
  // that is not negative, the cents, "y", and "z" as the end mark.
  EXPECT_EQ(out.substr(512, 4), "x0yz");

  DataFile h(shared_golden(), 2013, I(1), T(""));
  // Adding 0.1 ten times as doubles gives slightly less than 1. Counting in cents gives 10 * 10 -
  // 20 = 80 exactly.
  for (int i = 0; i < 10; ++i) h.add(entry(0.1, D(2013, 1, 1)));
  h.add(entry(-0.2, D(2013, 1, 1)));
  EXPECT_EQ(h.total_cents(), 80);
  EXPECT_DOUBLE_EQ(h.total(), 0.8);
}

TEST(DatevRecords, ControlBytesInText) {
  // A name with a field end and a forged booking in it yields the fields
  // that the same name with blanks yields.
  std::string forged = std::string("Evil\x1c") + "+99999999a1d0101e1y" + "\x1e" "Corp";
  Rec dirty = entry(1, D(2013, 1, 1));
  // 0x1c ends a field and 0x1e stands between field number and text in core data. If they came
  // through, the rest of the name would be read as fields of its own.
  dirty.emplace_back("postingtext", B(forged));
  Rec clean = entry(1, D(2013, 1, 1));
  clean.emplace_back("postingtext", B("Evil +99999999a1d0101e1y Corp"));
  EXPECT_EQ(entry_set(dirty), entry_set(clean));
  std::string set = entry_set(dirty);
  EXPECT_EQ(std::count(set.begin(), set.end(), '\x1c'), 2);  // posting text and currency

  // In core data a "y" right after 0x1c closes the data set, so this name would end its set early
  // and leave the "B" outside.
  EXPECT_EQ(core_sets({{"account", I(1)}, {"name1", T("A\x1c" "y\x1e" "B")}}),
            core_sets({{"account", I(1)}, {"name1", T("A y B")}}));
}

TEST(DatevRender, Golden) {
  auto settings = shared_golden();
  DataFile f(settings, 2014, I(7), T("Test"));
  f.add(entry(100.50, D(2014, 5, 17)));
  Rec second = entry(-112.84, D(2014, 3, 5));
  second.emplace_back("postingtext", T("M\xc3\xbcller GmbH"));
  f.add(second);
  std::string out = f.read();
  EXPECT_EQ(out, golden("ED_account.bin"));
  // The lead record has 93 bytes in a booking file and 78 in a core data file. The final block
  // starts at 512 in both, since the data fits into one block. The total here is 100.50 - 112.84 =
  // -12.34.
  EXPECT_EQ(out.substr(0, 93), golden("lead_account.bin"));
  EXPECT_EQ(out.substr(512), golden("final_account.bin"));
  EXPECT_EQ(f.read(), out);  // rendering changes nothing

  DataFile c(settings, 2009, I(189), T(""));
  c.add(Rec{{"account", I(10000)}, {"name1", T("Muster GmbH")}});
  std::string core = c.read();
  EXPECT_EQ(core, golden("ED_core.bin"));
  EXPECT_EQ(core.substr(0, 78), golden("lead_core.bin"));
  EXPECT_EQ(core.substr(512), golden("final_core.bin"));
}

TEST(DatevRender, FinalBlock) {
  // The total record opens its own block: when the data sets fill the last
  // data block exactly, when it has room left, and when it is nearly empty.
  for (int kind : {0, 1, 2}) {
    // Kind 0 adds a set that brings the block to exactly 250 bytes, kind 1 adds 101 bytes and
    // leaves room, kind 2 leaves the entry alone.
    auto fill = [kind](DataFile& f) {
      f.add(entry(12.34, D(2013, 1, 1)));
      if (kind == 0) f.write(std::string(250 - f.raw().size() - 1, 'a') + "y");
      if (kind == 1) f.write(std::string(100, 'a') + "y");
    };
    DataFile f(shared_golden(), 2013, I(1), T(""));
    fill(f);
    std::string out = f.read();
    ASSERT_EQ(out.size(), 768u);
    // The length is passed because the string holds a null byte, which would otherwise end it.
    // That byte checks that padding follows the end mark.
    EXPECT_EQ(out.substr(512, 8), std::string("x1234yz\0", 8));
    EXPECT_EQ(out.substr(256 + 250, 6), std::string(6, '\0'));
    // Offset 249 is the last byte of a block that data may use. Kind 0 must reach it, the others
    // must not.
    EXPECT_EQ(out[256 + 249], kind == 0 ? 'y' : '\0');
    // Adding after a rendering is as if the rendering had not happened.
    f.add(entry(-24.68, D(2013, 1, 2)));
    DataFile g(shared_golden(), 2013, I(1), T(""));
    fill(g);
    g.add(entry(-24.68, D(2013, 1, 2)));
    EXPECT_EQ(f.read(), g.read());
    std::string again = f.read();
    EXPECT_EQ(again.substr(again.size() - 256, 8), std::string("w1234yz\0", 8));
  }
}

TEST(DatevSet, ControlFile) {
  DatevKNE set(golden_settings());
  Value ii = T("Test");
  // Both entries with this text, number 7 and year 2014 go into one data file. The third entry
  // differs in all three and gets its own.
  set.add(ii, I(7), entry(100.50, D(2014, 5, 17)));
  Rec second = entry(-112.84, D(2014, 3, 5));
  second.emplace_back("postingtext", T("M\xc3\xbcller GmbH"));
  set.add(ii, I(7), second);
  set.add(T(""), None, entry(1, T("2013-01-02")));
  auto files = set.as_dict();
  ASSERT_EQ(files.size(), 3u);
  // Data files are numbered in the order in which they were first used, and the control file comes
  // last.
  EXPECT_EQ(files[0].first, "ED00001");
  EXPECT_EQ(files[0].second, golden("ED_account.bin"));
  EXPECT_EQ(files[1].first, "ED00002");
  EXPECT_EQ(files[2].first, "EV01");
  EXPECT_EQ(files[2].second, golden("EV01.bin"));
  EXPECT_EQ(set.as_dict(), files);

  DatevKNE empty(golden_settings());
  // Without records there is not even a control file.
  EXPECT_TRUE(empty.as_dict().empty());
}

TEST(DatevSet, Grouping) {
  DatevKNE set(golden_settings());
  // A booking without a number goes to 1, and None, "1" and 1 mean the same file. The year of the
  // date is part of the key too, so the third booking starts a new file.
  set.add(T(""), None, entry(1, D(2013, 1, 1)));
  set.add(T(""), T("1"), entry(1, D(2013, 6, 1)));
  set.add(T(""), I(1), entry(1, D(2014, 1, 1)));
  set.add(T("x"), I(1), entry(1, D(2014, 1, 1)));
  set.add(T("x "), I(1), entry(1, D(2014, 1, 1)));  // same prepared text, other key
  set.add(T(""), I(69), entry(1, D(2014, 1, 1)));
  // With no number given, the fields decide: a core data record goes to 189.
  set.add(T(""), None, Rec{{"account", I(1)}, {"name1", T("x")}});
  ASSERT_EQ(set.datafiles().size(), 6u);
  // Lead, one data and final block: the two bookings of 2013 share the first file.
  EXPECT_EQ(set.datafiles()[0]->size(), 3u);
  EXPECT_EQ(set.datafiles()[5]->accountingno(), 189);

  // A call that fails leaves no data file behind.
  EXPECT_THROW(set.add(T(""), I(70), entry(1, D(2014, 1, 1))), ebics::ValueError);
  EXPECT_THROW(set.add(T(""), I(189), entry(1, D(2015, 1, 1))), ebics::TypeError);
  EXPECT_THROW(set.add(T(""), I(5), Rec{{"account", I(1)}, {"name1", T("x")}}), ebics::TypeError);
  EXPECT_THROW(set.add(T(""), None, entry(1, T("17.05.2013"))), ebics::ValueError);
  // This record has too little to choose a number for it, so it is a ValueError here and not the
  // KeyError that a DataFile raises for a missing account.
  EXPECT_THROW(set.add(T(""), None, Rec{{"name1", T("x")}}), ebics::ValueError);
  EXPECT_THROW(set.add(I(5), None, entry(1, D(2016, 1, 1))), ebics::AttributeError);
  EXPECT_EQ(set.datafiles().size(), 6u);
  // Six data files and the control file.
  EXPECT_EQ(set.as_dict().size(), 7u);
}

TEST(DatevSet, DataFileLimit) {
  DatevKNE set(golden_settings());
  Rec core = {{"account", I(1)}, {"name1", T("x")}};
  // Each number as text is a key of its own, so every pass opens a new data file until the limit
  // is reached.
  for (size_t i = 0; i < kMaxDataFiles; ++i) set.add(T(std::to_string(i)), None, core);
  set.add(T("17"), None, core);  // an existing data file still takes records
  EXPECT_THROW(set.add(T("new"), None, core), ebics::RuntimeError);
  EXPECT_EQ(set.datafiles().size(), kMaxDataFiles);
  // One record gives 24 bytes, so two of them stay in one block and no padding disturbs the
  // doubled size.
  EXPECT_EQ(set.datafiles()[17]->raw().size(), 2 * core_sets(core).size());
}

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the random part into the text it is given, so this must be an array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/datev-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  // Runs also when an ASSERT leaves the test early, so no folder is left behind.
  ~TempDir() { fs::remove_all(path); }
};

// A missing file gives an empty string without a report, so a comparison with expected content is
// what detects it.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A booking and a core data record need a file each. With the control file a save gives three
// files, the number that the folder checks below expect.
DatevKNE sample_set() {
  DatevKNE set(golden_settings());
  set.add(T(""), None, entry(1, D(2013, 1, 1)));
  set.add(T(""), None, Rec{{"account", I(1)}, {"name1", T("x")}});
  return set;
}

}  // namespace

TEST(DatevSave, Folder) {
  TempDir tmp;
  DatevKNE set = sample_set();
  auto files = set.as_dict();
  set.save(tmp.path / "out");
  for (auto& [name, data] : files) EXPECT_EQ(slurp(tmp.path / "out" / name), data);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path / "out"), {}), 3);
  // The folder now has content, so a second save is refused. An empty folder is accepted.
  EXPECT_THROW(set.save(tmp.path / "out"), TargetExists);

  fs::create_directory(tmp.path / "empty");
  // The inode number shows whether the folder was kept or replaced by a new one of the same name.
  struct stat before {}, after {};
  ASSERT_EQ(::stat((tmp.path / "empty").c_str(), &before), 0);
  // The slash at the end must not change how the target is understood.
  set.save((tmp.path / "empty").string() + "/");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path / "empty"), {}), 3);
  // The folder itself stays: it may be a mount point or belong to another.
  ASSERT_EQ(::stat((tmp.path / "empty").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // The parent of the target must exist and is not created.
  EXPECT_THROW(set.save(tmp.path / "missing" / "out"), ebics::OSError);
  EXPECT_FALSE(fs::exists(tmp.path / "missing"));
  // Nothing but the two folders is left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), {}), 2);

  // A link to an empty folder delivers into the folder it names.
  fs::create_directory(tmp.path / "real");
  fs::create_directory_symlink(tmp.path / "real", tmp.path / "link");
  set.save(tmp.path / "link");
  // The files go to the folder behind the link, and the link itself is not replaced.
  EXPECT_TRUE(fs::is_symlink(tmp.path / "link"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path / "real"), {}), 3);
  fs::remove(tmp.path / "link");
  fs::remove_all(tmp.path / "real");

  DatevKNE none(golden_settings());
  none.save(tmp.path / "nothing");
  EXPECT_TRUE(fs::is_directory(tmp.path / "nothing"));
  // The first save made an empty folder, so the same target is accepted again.
  none.save(tmp.path / "nothing");
  EXPECT_TRUE(fs::is_empty(tmp.path / "nothing"));
}

TEST(DatevSave, Archive) {
  TempDir tmp;
  DatevKNE set = sample_set();
  // The ending is recognized in any case. The three names are different files only on a
  // case-sensitive file system, which this test needs.
  for (const char* name : {"out.zip", "OUT.ZIP", "Out.Zip"}) {
    set.save(tmp.path / name);
    std::string zip = slurp(tmp.path / name);
    // The signature with which the first file entry of a ZIP archive starts.
    EXPECT_EQ(zip.substr(0, 4), "PK\x03\x04");
    EXPECT_THROW(set.save(tmp.path / name), TargetExists);
  }
  // Only the ending at the very end of the name counts, so this target becomes a folder.
  set.save(tmp.path / "out.zip.d");
  EXPECT_TRUE(fs::is_directory(tmp.path / "out.zip.d"));
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before the next line uses it.
  std::ofstream(tmp.path / "file.txt") << "x";
  EXPECT_THROW(set.save(tmp.path / "file.txt"), TargetExists);
  fs::create_directory(tmp.path / "dir.zip");
  EXPECT_THROW(set.save(tmp.path / "dir.zip"), ebics::OSError);
  // Three archives, "out.zip.d", "file.txt" and "dir.zip": the refused saves left no temporary
  // file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), {}), 6);

  DatevKNE none(golden_settings());
  none.save(tmp.path / "empty.zip");
  // An archive without files is just the 22-byte end record: four bytes of signature and 18 zeros.
  EXPECT_EQ(slurp(tmp.path / "empty.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST(DatevSave, NoOverwriteAfterCheck) {
  // Something that appears between the check and the move into place is
  // never replaced.
  TempDir tmp;
  DatevKNE set = sample_set();
  auto files = set.as_dict();
  std::ofstream(tmp.path / "late.zip") << "keep";
  // write_target is called directly, without the check that save() does first. The file from the
  // line above thus plays the one that appears in between.
  EXPECT_THROW(write_target(tmp.path / "late.zip", files), ebics::OSError);
  EXPECT_EQ(slurp(tmp.path / "late.zip"), "keep");
  fs::create_directory(tmp.path / "late");
  std::ofstream(tmp.path / "late" / "mine") << "keep";
  EXPECT_THROW(write_target(tmp.path / "late", files), ebics::OSError);
  EXPECT_EQ(slurp(tmp.path / "late" / "mine"), "keep");
  // The two failed calls also leave no temporary file or folder beside the targets.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), {}), 2);
}
