/*
 * Checks the MT940 parser with GoogleTest: parse_date and parse_float directly, the rest through
 * parse_mt940. Most transaction cases pass a few body lines to one_transaction, which wraps them
 * in a complete statement with message, parses it and keeps the text alive next to the result that
 * refers to it. Failure cases compare the exact text through error_of or just the exception type.
 * The last test parses whole fixture files and checks that balances and entries add up.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ebics/error.hpp"
#include "ebics/swift.hpp"

using namespace ebics;
using namespace ebics::swift;

namespace {

std::string read_fixture(const std::string& name) {
  // EBICS_TEST_DATA has to be a path string supplied by the build. Binary mode keeps line breaks
  // and non-ASCII bytes as stored. A file that cannot be opened gives an empty string rather than
  // an error, so the caller must test for that.
  std::ifstream in(std::string(EBICS_TEST_DATA) + "/swift/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A one-statement message around the given body lines.
std::string message(const std::string& body) {
  return ":20:STARTUMS\n:25:12345678/1234567890\n:28C:00001/001\n:60F:C090930EUR0,\n" + body +
         ":62F:C090930EUR0,\n-\n";
}

// The parsed message and its one transaction (which refers to text and
// store of the result).
struct One {
  // Must stay unchanged for as long as result is used, because the parsed values point into it.
  std::string text;
  Statements result;
  // at(0) throws when there is no statement, while transactions[0] is unchecked and relies on
  // one_transaction having verified the count.
  const Transaction& tx() const { return result.list.at(0).transactions[0]; }
};

// The object lives on the heap so that returning it moves just the pointer. Moving a std::string
// itself may relocate its characters, which would leave the values in result dangling.
std::unique_ptr<One> one_transaction(const std::string& lines, TextKind kind = TextKind::bytes) {
  auto one = std::make_unique<One>();
  one->text = message(lines);
  // Parses the member, not the local argument, since result must refer to storage that leaves the
  // function with it.
  one->result = parse_mt940(one->text, kind);
  EXPECT_EQ(one->result.list.size(), 1u);
  // The expectation above records a failure but carries on, so this throw is what stops a test
  // before tx() reads a missing element.
  if (one->result.list.empty() || one->result.list[0].transactions.size() != 1)
    throw std::runtime_error("not one transaction: " + lines);
  return one;
}

// Turns the outcome into a string, so one comparison covers both the wrong message and no
// exception at all. Exceptions of unrelated types pass through and fail the calling test.
std::string error_of(const std::string& text, TextKind kind = TextKind::bytes) {
  try {
    parse_mt940(text, kind);
  } catch (const SWIFTParserError& e) {
    return e.what();
  }
  return "(no SWIFTParserError)";
}

using L = std::vector<std::string>;
using KV = std::vector<std::pair<std::string, std::string>>;

// Copies the parsed texts into owned strings, so they can be compared with plain literals; kv does
// the same for key and value pairs.
L strs(std::span<const Text> v) { return L(v.begin(), v.end()); }
KV kv(std::span<const std::pair<Text, Text>> v) {
  KV out;
  for (const auto& [k, x] : v) out.emplace_back(k, x);
  return out;
}

}  // namespace

// Two-digit years split between 79 and 80: 79 gives 2079, 80 gives 1980. Characters after the
// first six are ignored, as in 0909301234. The rejected inputs include days the calendar lacks,
// such as 29 February 2009 and 31 April.
TEST(SwiftFields, Dates) {
  struct Case {
    const char* text;
    Date want;
  } cases[] = {
      {"791231", {2079, 12, 31}},
      {"800101", {1980, 1, 1}},
      {"000229", {2000, 2, 29}},
      {"0909301234", {2009, 9, 30}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_date(c.text), c.want) << c.text;
  for (const char* bad : {"090229", "0913", "091301", "090431", "09093a", "", " 90930"})
    EXPECT_THROW(parse_date(bad), ValueError) << bad;
}

// Amounts stay text: the comma becomes a point and the digits are kept as written, so "100," gives
// "100." and "12,50" keeps its zero. A sign in the input is refused, because it comes from the
// second argument. The last bad input ends in a full-width digit one in UTF-8, which does not
// count as a digit.
TEST(SwiftFields, Amounts) {
  EXPECT_EQ(parse_float("1234,56"), "1234.56");
  EXPECT_EQ(parse_float("1234,56", true), "-1234.56");
  EXPECT_EQ(parse_float("100,"), "100.");
  EXPECT_EQ(parse_float("12,5"), "12.5");
  EXPECT_EQ(parse_float("12,50"), "12.50");
  // Blanks around the number are read, as the decimal conversion does.
  EXPECT_EQ(parse_float(" 1,0 \t"), "1.0");
  for (const char* bad : {"", "1,2,3", ",", "12a", "-5", "+5", "1e5", "NaN", "Infinity", "1 0", " ", "1,0\xef\xbc\x91"})
    EXPECT_THROW(parse_float(bad), DecimalError) << bad;
  try {
    // The error carries the converted text, not the input: both commas are already points and the
    // minus is already in front.
    parse_float("1,2,3", true);
  } catch (const DecimalError& e) {
    EXPECT_EQ(e.text(), "-1.2.3");
  }
}

TEST(SwiftParser, StatementFields) {
  // Two statements in one input, with a leading :940: line and a blank line between them. A C
  // before a balance date gives a positive amount and a D a negative one, so D091001EUR7,00 is
  // read as -7.00.
  auto r = parse_mt940(
      ":940:\n:20:STARTUMS\n:21:REF\n:25:12345678/1234567890\n:28C:00012/001\n"
      ":60F:C090930EUR1234,56\n:62M:D091001EUR7,00\n:64:C091001EUR1,\n:65:D091002EUR0,5\n-\n\n"
      ":20:SECOND\n:25:1234567890\n:28:7\n-\n");
  ASSERT_EQ(r.list.size(), 2u);
  const Statement& s = r.list[0];
  EXPECT_EQ(s.order_reference, "STARTUMS");
  EXPECT_EQ(s.reference, "REF");
  EXPECT_EQ(s.bankcode, "12345678");
  EXPECT_EQ(s.account, "1234567890");
  EXPECT_EQ(s.number, "00012/001");
  // Stops the test here if a balance is missing, since the lines below dereference all four.
  ASSERT_TRUE(s.balance_open && s.balance_close && s.balance_booked && s.balance_noted);
  EXPECT_EQ(s.balance_open->amount, "1234.56");
  EXPECT_EQ(s.balance_open->currency, "EUR");
  EXPECT_EQ(s.balance_open->date, (Date{2009, 9, 30}));
  EXPECT_EQ(s.balance_close->amount, "-7.00");
  EXPECT_EQ(s.balance_booked->amount, "1.");
  EXPECT_EQ(s.balance_noted->amount, "-0.5");
  EXPECT_TRUE(s.transactions.empty());
  EXPECT_EQ(r.list[1].order_reference, "SECOND");
  // With no slash in :25: the whole value is the account and the bank code stays unset.
  EXPECT_EQ(r.list[1].bankcode, std::nullopt);
  EXPECT_EQ(r.list[1].account, "1234567890");
  EXPECT_EQ(r.list[1].number, "7");
  EXPECT_EQ(r.list[1].balance_open.has_value(), false);
  EXPECT_TRUE(parse_mt940("").list.empty());
}

TEST(SwiftParser, TransactionLines) {
  struct Case {
    const char* line;
    Date valuta;
    // Unset when the line has no four-digit entry date. Otherwise the year is chosen by distance:
    // for value date 091115 and entry 0105, 5 January 2009 is 314 days away and 5 January 2010 is
    // 51, so 2010 is taken.
    std::optional<Date> date;
    const char* amount;
    bool reversal;
    // Up to three characters after the N; what follows is the reference up to the first double
    // slash. NMSCA//B//C therefore gives MSC, A and B//C, and a short NMS gives the key MS with an
    // empty reference.
    const char* key;
    const char* ref;
    const char* bank_ref;
  } cases[] = {
      // the R after D is the funds code, no reversal
      {"0909290929DR1234,56NTRFNONREF//0123456789", {2009, 9, 29}, Date{2009, 9, 29}, "-1234.56",
       false, "TRF", "NONREF", "0123456789"},
      // RD: reversal of a debit, a credit entry; RC: reversal of a credit, a debit entry
      {"090929RD50,00N051NONREF", {2009, 9, 29}, std::nullopt, "50.00", true, "051", "NONREF", ""},
      {"090929RC50,00N051NONREF", {2009, 9, 29}, std::nullopt, "-50.00", true, "051", "NONREF", ""},
      // the entry date has no year: the one nearest the value date, across New Year too
      {"0912310102C100,NTRFNONREF", {2009, 12, 31}, Date{2010, 1, 2}, "100.", false, "TRF",
       "NONREF", ""},
      {"1001041231D100,NTRFNONREF", {2010, 1, 4}, Date{2009, 12, 31}, "-100.", false, "TRF",
       "NONREF", ""},
      {"9912300103C1,NTRFX", {1999, 12, 30}, Date{2000, 1, 3}, "1.", false, "TRF", "X", ""},
      {"0001051230C1,NTRFX", {2000, 1, 5}, Date{1999, 12, 30}, "1.", false, "TRF", "X", ""},
      {"0906300701C1,NTRFX", {2009, 6, 30}, Date{2009, 7, 1}, "1.", false, "TRF", "X", ""},
      {"0911150105C1,NTRFX", {2009, 11, 15}, Date{2010, 1, 5}, "1.", false, "TRF", "X", ""},
      // a 29 February that the neighbouring year lacks stays in the value date's year
      {"0812310229C1,NTRFX", {2008, 12, 31}, Date{2008, 2, 29}, "1.", false, "TRF", "X", ""},
      {"0809010229C1,NTRFX", {2008, 9, 1}, Date{2008, 2, 29}, "1.", false, "TRF", "X", ""},
      {"0001010229C1,NTRFX", {2000, 1, 1}, Date{2000, 2, 29}, "1.", false, "TRF", "X", ""},
      {"0712310229C1,NTRFX", {2007, 12, 31}, Date{2008, 2, 29}, "1.", false, "TRF", "X", ""},
      {"090929C5,NMSCA//B//C", {2009, 9, 29}, std::nullopt, "5.", false, "MSC", "A", "B//C"},
      {"090929D5,NMS", {2009, 9, 29}, std::nullopt, "-5.", false, "MS", "", ""},
  };
  for (const auto& c : cases) {
    // The :86: line is needed even though it is not under test, because a transaction without one
    // is an error.
    auto one_t = one_transaction(std::string(":61:") + c.line + "\n:86:999\n");
    const Transaction& t = one_t->tx();
    EXPECT_EQ(t.valuta, c.valuta) << c.line;
    EXPECT_EQ(t.date, c.date) << c.line;
    EXPECT_EQ(t.amount, c.amount) << c.line;
    EXPECT_EQ(t.reversal, c.reversal) << c.line;
    EXPECT_EQ(t.booking_key, c.key) << c.line;
    EXPECT_EQ(t.reference, c.ref) << c.line;
    EXPECT_EQ(t.bank_reference, c.bank_ref) << c.line;
  }
  // Neither year has the day: no date.
  for (const char* line : {"0912310229C1,NTRFX", "0906300229C1,NTRFX", "0901010229C1,NTRFX"})
    EXPECT_THROW(parse_mt940(message(std::string(":61:") + line + "\n:86:999\n")), ebics::ValueError) << line;
}

TEST(SwiftParser, OriginalAmountAndCharges) {
  // The closing slash after the last amount is optional.
  for (const char* cont : {"/OCMT/EUR12,50/CHGS/EUR1,00/", "/OCMT/EUR12,50/CHGS/EUR1,00"}) {
    auto one_t = one_transaction(std::string(":61:090929C5,NTRFX\n") + cont + "\n:86:999\n");
    const Transaction& t = one_t->tx();
    ASSERT_TRUE(t.amount_original && t.charges) << cont;
    EXPECT_EQ(t.amount_original->currency, "EUR");
    EXPECT_EQ(t.amount_original->amount, "12.50");
    EXPECT_EQ(t.charges->amount, "1.00");
  }
  // Continuation lines may repeat a key, and the later OCMT wins, so 2. replaces 12.50. The
  // unknown key XXXX is dropped, but its value is still read as an amount, which is why the text
  // "no amount" below raises DecimalError.
  auto one_t = one_transaction(":61:090929C5,NTRFX\n/OCMT/EUR12,50\n/XXXX/USD3,/OCMT/EUR2,\n:86:999\n");
  const Transaction& t = one_t->tx();
  EXPECT_EQ(t.amount_original->amount, "2.");
  EXPECT_FALSE(t.charges);
  EXPECT_THROW(parse_mt940(message(":61:090929C5,NTRFX\n/XXXX/no amount\n:86:999\n")), DecimalError);
}

TEST(SwiftParser, StructuredPurpose) {
  // After the three-character code 166, the next character is the separator and two digits name
  // each subfield: ?109310 is subfield 10 with the value 9310. Line breaks inside the field do not
  // matter, so ?22 may start a line.
  auto one_t = one_transaction(
      ":61:090929C5,NTRFX\n"
      ":86:166?00SEPA-GUTSCHRIFT?109310?20EREF+INV-1?21SVWZ+Payment of invoi\n"
      "?22ce 1?30BANKDEFFXXX?31DE00123456780000000000?32PAYER NAME?34997\n");
  const Transaction& t = one_t->tx();
  EXPECT_EQ(t.gvcode, "166");
  EXPECT_EQ(t.booking_text, "SEPA-GUTSCHRIFT");
  EXPECT_EQ(t.primanota, "9310");
  EXPECT_EQ(strs(t.purpose), (L{"EREF+INV-1", "SVWZ+Payment of invoi", "ce 1"}));
  EXPECT_EQ(t.bankcode, "BANKDEFFXXX");
  EXPECT_EQ(t.account, "DE00123456780000000000");
  EXPECT_EQ(strs(t.name), (L{"PAYER NAME"}));
  EXPECT_EQ(t.textkey, 997);
  // SEPA fields are joined across purpose entries without a space: "Payment of invoi" and "ce 1"
  // become one value, while purpose keeps them apart.
  EXPECT_EQ(kv(t.sepa), (KV{{"EREF", "INV-1"}, {"SVWZ", "Payment of invoice 1"}}));
}

TEST(SwiftParser, PurposeForms) {
  struct Case {
    const char* info;  // the :86: lines
    L purpose;
    // Built from the purpose entries: a known key with a plus and some text opens a field, and an
    // entry without one is appended to the open field. For >21SVWZ+2>60more the entry "more"
    // extends SVWZ to 2more.
    KV sepa;
  } cases[] = {
      // unstructured: one entry per line, unjoined
      {":86:999EREF+X\nSVWZ+Y\n", {"EREF+X", "SVWZ+Y"}, {{"EREF", "X"}, {"SVWZ", "Y"}}},
      // unknown subfields keep their marker
      {":86:166?35ABC?20X\n", {"?35ABC", "X"}, {}},
      // an empty SEPA field continues the open one, before any it adds nothing
      {":86:166?20SVWZ+A?21EREF+\n", {"SVWZ+A", "EREF+"}, {{"SVWZ", "AEREF+"}}},
      {":86:166?20EREF+?21SVWZ+B\n", {"EREF+", "SVWZ+B"}, {{"SVWZ", "B"}}},
      {":86:166?20eref+X\n", {"eref+X"}, {}},
      // the separator is whatever follows the code
      {":86:166RENT PAID\n", {"RENT PAID"}, {}},
      {":86:166>20EREF+1>21SVWZ+2>60more\n", {"EREF+1", "SVWZ+2", "more"},
       {{"EREF", "1"}, {"SVWZ", "2more"}}},
      // a later field of the same key replaces the earlier one
      {":86:166?20SVWZ+A?21SVWZ+B\n", {"SVWZ+A", "SVWZ+B"}, {{"SVWZ", "B"}}},
      // ranges 20-29 and 60-63 only
      {":86:166?2A?64X?63Y\n", {"?2A", "?64X", "Y"}, {}},
      // a subfield code cut over two lines
      {":86:166?2\n0SVWZ+A\n", {"SVWZ+A"}, {{"SVWZ", "A"}}},
      // a subfield over three lines, then one that starts a line
      {":86:166?20SVWZ+A\nB\nC\n?21BIC+D\n", {"SVWZ+ABC", "BIC+D"}, {{"SVWZ", "ABC"}, {"BIC", "D"}}},
      // keys are whole: a known key's start or extension is none
      {":86:166?20BI+X?21BICX+Y?22SVW+Z\n", {"BI+X", "BICX+Y", "SVW+Z"}, {}},
  };
  for (const auto& c : cases) {
    auto one_t = one_transaction(std::string(":61:090929C5,NTRFX\n") + c.info);
    const Transaction& t = one_t->tx();
    EXPECT_EQ(strs(t.purpose), c.purpose) << c.info;
    EXPECT_EQ(kv(t.sepa), c.sepa) << c.info;
  }
  // a NUL after a three-letter key makes a four-character one, no key
  auto one_n = one_transaction(std::string(":61:090929C5,NTRFX\n:86:166?20BIC\0+X\n", 36));
  EXPECT_TRUE(one_n->tx().sepa.empty());
  auto one_u = one_transaction(":61:090929C5,NTRFX\n:86:999EREF+X\n");
  const Transaction& u = one_u->tx();
  EXPECT_EQ(u.gvcode, "999");
  // With code 999 the rest is free text, so the values that come from numbered subfields stay
  // unset.
  EXPECT_FALSE(u.booking_text || u.primanota || u.bankcode || u.account || u.textkey);
  EXPECT_TRUE(u.name.empty());
  EXPECT_THROW(parse_mt940(message(":61:090929C5,NTRFX\n:86:166?34ABC\n")), ValueError);
}

TEST(SwiftParser, ColonsInValues) {
  // The colon after A is part of the value and must not be taken for the end of a tag.
  auto one_t = one_transaction(":61:090929C5,NTRFX\n:86:166?20A:B\n");
  const Transaction& t = one_t->tx();
  EXPECT_EQ(strs(t.purpose), (L{"A:B"}));
}

TEST(SwiftParser, Errors) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"\n:20:X\n", "Seems not to be a MT94x message"},
      {"hello\n", "Seems not to be a MT94x message"},
      {message(":61:090929C5,NTRFX\n:86:166?20A\n:86:166\n"),
       "Field \"86\" not supported in this context at line 7"},
      {":20:X\n:86:166\n-\n", "Field \"86\" not supported in this context at line 2"},
      {":20:X\n:99:1\n-\n", "Unknown MT940 field \"99\" at line 2"},
      {":20:X\n:28c:1\n-\n", "Unknown MT940 field \"28c\" at line 2"},
      {":20:X\n:9\x01\xff:1\n-\n", "Unknown MT940 field \"9\\x01\\xff\" at line 2"},
      {message(":61:090929C5,NTRFX\nOCMT/EUR1,\n:86:999\n"), "Error parsing line 6"},
      {message(":61:090929C5,NTRFX\n/OCMT/\n:86:999\n"), "Error parsing line 6"},
      {":20:X\n:25:1/2\nfree text\n-\n", "Error parsing line 3"},
      {":20:X\n-\nfree text\n", "Error parsing line 3"},
      // cut off downloads are no success
      {":20:X\n:25:1/2\n", "Missing end of statement at line 2"},
      {":20:X\n:25:1/2\n:20:Y\n-\n", "Missing end of statement at line 3"},
      // inputs with nothing to read where a value must be
      {":20:X\n:61:090929\n", "Error parsing line 2"},
      {":20:X\n:61:0909291001\n", "Error parsing line 2"},
      {":20:X\n:61:090929R\n", "Error parsing line 2"},
      {":20:X\n:61:090929C\n", "Error parsing line 2"},
      {":20:X\n:60F:\n", "Error parsing line 2"},
      {":61:090929C5,NTRFX\n", "Error parsing line 1"},
      {"-\n", "Error parsing line 1"},
      {":20:X\n-\n-\n", "Error parsing line 3"},
      {":20:X\n-\n:61:090929C5,NTRFX\n", "Error parsing line 3"},
      {":20:X\n:61:090929C5,NTRFX\n-\n", "Missing field \"86\" for the transaction at line 2"},
      {":20:X\n:61:090929C5,NTRFX\n:86:16\n-\n", "Error parsing line 3"},
  };
  // Compares the full message. A missing :86: is reported at the line of its :61:, not where the
  // statement ends, and a missing end at the next :20: or at the last line read.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;

  // Checked by type alone. In order: a tag with no closing colon, a second slash in :25:, no N
  // after the amount, a five-digit date, a date that runs into the currency, and entry month 13.
  for (const char* bad : {":20:X\n:ABC\n", ":20:X\n:25:1/2/3\n", ":20:X\n:61:090929C5,TRF\n",
                          ":20:X\n:61:09092\n", ":20:X\n:60F:C0909EUR1,\n", ":20:X\n:61:0909291301C5,NX\n"})
    EXPECT_THROW(parse_mt940(bad), ValueError) << bad;
  // Here the fields split correctly but the amount is no number: empty, with two commas, or with a
  // minus inside.
  for (const char* bad : {":20:X\n:60F:C090930EUR\n", ":20:X\n:61:090929C5,5,5NX\n",
                          ":20:X\n:61:090929C5-5NX\n"})
    EXPECT_THROW(parse_mt940(bad), DecimalError) << bad;
}

TEST(SwiftParser, BeforeTheFirstStatement) {
  // Header fields before :20: never reach the result, but then a blank line
  // is no longer "not a message".
  auto r = parse_mt940(":25:1/2\n\n:20:X\n-\n");
  ASSERT_EQ(r.list.size(), 1u);
  // The :25: before the statement does not carry over into it.
  EXPECT_EQ(r.list[0].account, std::nullopt);
  EXPECT_EQ(error_of(":25:1/2\nfree\n"), "Error parsing line 2");
  EXPECT_TRUE(parse_mt940(":940:\n").list.empty());
}

TEST(SwiftParser, InterimReportTags) {
  // These extra tags are accepted without effect on the transaction. Their values are not checked
  // either, as :90H:x shows.
  auto r = parse_mt940(
      ":20:X\n:25:1/2\n:28C:1\n:34F:EURD0,\n:13D:2312051530+0100\n:61:231205C1,NTRFX\n:86:999\n"
      ":90D:0EUR0,\n:90C:1EUR1,\n:90H:x\n-\n");
  ASSERT_EQ(r.list.size(), 1u);
  EXPECT_EQ(r.list[0].transactions.size(), 1u);
}

TEST(SwiftParser, LineBreaksAndWhiteSpace) {
  std::string lf = message(":61:090929C5,NTRFX\n:86:166?20A\n?21B\n");
  std::string crlf, cr;
  for (char c : lf) {
    // Both branches build a std::string, since the conditional operator needs a common type for
    // one and two characters.
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    cr += c == '\n' ? '\r' : c;
  }
  for (const auto& text : {lf, crlf, cr}) {
    auto r = parse_mt940(text);
    ASSERT_EQ(r.list.size(), 1u);
    // ?21 starts a line in the input, so a stray carriage return left by any of the three forms
    // would show up in the purpose.
    EXPECT_EQ(strs(r.list[0].transactions[0].purpose), (L{"A", "B"}));
  }
  // Neither kind breaks lines at U+2028; Unicode text strips U+00A0.
  std::string u = ":20:X\xe2\x80\xa8:25:1/2\xc2\xa0\n-\n";
  auto r = parse_mt940(u, TextKind::unicode);
  EXPECT_EQ(r.list[0].order_reference, "X\xe2\x80\xa8:25:1/2");
  EXPECT_EQ(r.list[0].account, std::nullopt);
  // As bytes, the two bytes of U+00A0 are ordinary data and stay at the end of the value.
  auto b = parse_mt940(u, TextKind::bytes);
  EXPECT_EQ(b.list[0].order_reference, "X\xe2\x80\xa8:25:1/2\xc2\xa0");
}

TEST(SwiftParser, UnicodeCountsCharacters) {
  // The separator and the three-character code are characters, not bytes.
  auto one_t = one_transaction(":61:090929C5,NTRFX\n:86:1\xc3\xa4" "6\xc2\xa7" "20\xc3\xbc\xc2\xa7" "32N\n",
                                  TextKind::unicode);
  // The code is three characters in four bytes and the separator is a two-byte section sign.
  // Counting bytes would end the code after the second character and take the 6 as separator.
  const Transaction& t = one_t->tx();
  // The literal is split before the 6 because a hex escape takes in every hex digit that follows
  // it.
  EXPECT_EQ(t.gvcode, "1\xc3\xa4" "6");
  EXPECT_EQ(strs(t.purpose), (L{"\xc3\xbc"}));
  EXPECT_EQ(strs(t.name), (L{"N"}));
  auto r = parse_mt940(":20:X\n:60F:C090930\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac" "1,\n-\n",
                       TextKind::unicode);
  // The currency is three euro signs, nine bytes, and the amount starts right after them.
  EXPECT_EQ(r.list[0].balance_open->currency, "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac");
  EXPECT_EQ(r.list[0].balance_open->amount, "1.");
}

namespace {

// Cents of a decimal text with at most two places.
int64_t cents(Text text) {
  std::string s(text);
  // The sign is taken off first, because a whole part of "-0" converts to 0 and would lose it.
  bool neg = !s.empty() && s[0] == '-';
  std::string t = neg ? s.substr(1) : s;
  size_t dot = t.find('.');
  std::string whole = dot == std::string::npos ? t : t.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : t.substr(dot + 1);
  // Pads with zeros, but would also cut off a third decimal place, hence the limit stated above.
  frac.resize(2, '0');
  // An empty whole part counts as zero, since std::stoll throws on an empty string.
  int64_t v = (whole.empty() ? 0 : std::stoll(whole)) * 100 + std::stoll(frac);
  return neg ? -v : v;
}

}  // namespace

TEST(SwiftParser, FixturesReconcile) {
  // Opening balance plus the entries gives the closing balance, reversals
  // included (RC debits, RD credits).
  int checked = 0;
  for (const char* name : {"savings_bank_latin1.sta", "cooperative_bank_utf8.sta",
                           "commercial_bank_pages.sta", "unstructured_latin1.sta",
                           "year_end_ascii.sta"}) {
    std::string data = read_fixture(name);
    // An unreadable fixture has to fail here: parse_mt940 accepts empty input and returns no
    // statements, so the loop below would have nothing to check.
    ASSERT_FALSE(data.empty()) << name;
    Statements parsed = parse_mt940(data);
    for (const Statement& s : parsed.list) {
      ASSERT_TRUE(s.balance_open && s.balance_close) << name;
      int64_t sum = cents(s.balance_open->amount);
      // Amounts already carry their sign, reversals included, so a plain sum is enough.
      for (const Transaction& t : s.transactions) sum += cents(t.amount);
      EXPECT_EQ(sum, cents(s.balance_close->amount)) << name << " " << s.number.value_or("");
      ++checked;
    }
  }
  // The number of statements in all five fixtures together. It catches a file that parses to fewer
  // statements than expected, and must be updated when fixtures change.
  EXPECT_EQ(checked, 7);
}
