/*
 * Checks IBAN and BIC handling in two layers: rules that need only the built-in country tables and
 * mod 97, and rules that need loaded bank data. The iban functions reach bank data through one
 * provider set for the whole process, so a test that installs it must also remove it, or the tests
 * that expect it to be absent would fail. Other tests call a loaded BankData object directly and
 * leave that shared provider alone. Loading is checked with good editions, with a UTF-8 copy and
 * with files that must be refused whole.
 */
#include "ebics/iban.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ebics/bankdata.hpp"
#include "ebics/error.hpp"

using namespace ebics;
namespace bd = ebics::bankdata;

namespace {

const std::string kData = std::string(EBICS_TEST_DATA) + "/iban/";
const std::string kBankCodes = kData + "bankcodes_20250908.txt";
const std::string kScl = kData + "scl_20250915.csv";
const std::string kDebianBankCodes = "/usr/share/ktoblzcheck/blz_20200420.txt";

// Blank lines and lines starting with "#" are skipped. A file that cannot be opened gives an empty
// list, which the caller's size assertion catches.
std::vector<std::string> registry_examples() {
  std::ifstream in(kData + "registry_examples.txt");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

// Writes in binary mode so that line ends and non-ASCII bytes reach the loader unchanged. A second
// call with the same name replaces the earlier content.
std::string write_temp(const std::string& name, const std::string& content) {
  std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Installs bank data for one test and removes it afterwards.
struct WithBankData {
  explicit WithBankData(std::shared_ptr<bd::Provider> p) { iban::set_bank_data(std::move(p)); }
  // Runs also when a fatal assertion leaves the test early, so the provider never outlives its
  // test.
  ~WithBankData() { iban::set_bank_data(nullptr); }
};

// The two empty fields give no validity dates, so the loader has to find them itself. Each call
// loads a new object.
std::shared_ptr<bd::BankData> fixture() { return bd::BankData::load({kBankCodes, kScl, {}, {}}); }

}  // namespace

TEST(IbanTable, SizesAndMembership) {
  EXPECT_EQ(iban::pattern_countries().size(), 65u);
  EXPECT_EQ(iban::sepa_countries().size(), 42u);
  EXPECT_EQ(iban::sepa_countries()[11], "AX");
  // Having an IBAN pattern and being on the SEPA list are independent: HR has only the first, the
  // territories below only the second.
  EXPECT_TRUE(iban::has_pattern("HR"));
  EXPECT_FALSE(iban::is_sepa_country("HR"));
  EXPECT_FALSE(iban::is_sepa_country("SM"));
  for (const char* c : {"AX", "GF", "GP", "MQ", "RE", "YT", "PM", "JE", "GG"}) {
    EXPECT_TRUE(iban::is_sepa_country(c)) << c;
    EXPECT_FALSE(iban::has_pattern(c)) << c;
  }
}

TEST(IbanCheck, RegistryExamplesAndSingleCharacterChanges) {
  auto examples = registry_examples();
  ASSERT_EQ(examples.size(), 65u);
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (const std::string& e : examples) {
    EXPECT_TRUE(iban::check_iban(e)) << e;
    // Swapping digits changes the number by at most 9 times a power of ten, swapping letters by at
    // most 25 times one. Neither product is divisible by the prime 97, so the remainder must
    // change.
    for (size_t i = 0; i < e.size(); ++i)
      for (char c : alphabet) {
        // Mod 97 finds every change of a digit for a digit and of a letter
        // for a letter; a letter for a digit changes the number's length.
        if (c == e[i] || (c <= '9') != (e[i] <= '9')) continue;
        std::string changed = e;
        changed[i] = c;
        EXPECT_FALSE(iban::check_iban(changed)) << changed;
      }
  }
}

TEST(IbanCheck, FormAndCase) {
  EXPECT_TRUE(iban::check_iban("de89370400440532013000"));
  // Case is forgiven but spaces are not, so callers must strip the printed grouping first.
  EXPECT_FALSE(iban::check_iban("DE89 3704 0044 0532 0130 00"));
  EXPECT_FALSE(iban::check_iban(""));
  EXPECT_FALSE(iban::check_iban("DE8937040044053201300"));    // one short
  EXPECT_FALSE(iban::check_iban("DE893704004405320130000"));  // one long
  EXPECT_FALSE(iban::check_iban("AX89370400440532013000"));   // no pattern of its own
  // The literal is split because the hex escape would otherwise run on into the digits 89.
  EXPECT_FALSE(iban::check_iban("D\xC3\xA9" "89370400440532013000"));
  // Italy: the national check letter stands outside both groups.
  auto p = iban::parse_iban("IT60X0542811101000000123456");
  // Bank part and account are ten and twelve characters here. The X before them is matched but
  // returned in neither.
  EXPECT_EQ(p[2], "0542811101");
  EXPECT_EQ(p[3], "000000123456");
  // The same text with a digit where the X stood fails the pattern itself, before any check digits
  // count.
  EXPECT_FALSE(iban::match("IT6010542811101000000123456"));
}

TEST(IbanCheck, CountryAndTerritories) {
  // Each row gives an IBAN, the country asked for, whether SEPA membership is required and the
  // expected answer. An FR IBAN serves GP or NC, yet NC fails once SEPA is required, because the
  // country asked for is the one looked up.
  struct Case {
    const char* iban;
    const char* country;
    bool sepa;
    bool ok;
  } cases[] = {
      {"FR1420041010050500013M02606", "GP", false, true},
      {"FR1420041010050500013M02606", "nc", false, true},
      {"FR1420041010050500013M02606", "JE", false, true},
      {"FR1420041010050500013M02606", "NC", true, false},
      {"FR1420041010050500013M02606", "DE", false, false},
      {"GB29NWBK60161331926819", "GG", false, true},
      {"GB29NWBK60161331926819", "FR", false, false},
      {"FI2112345600000785", "AX", true, true},
      {"DE89370400440532013000", "AT", false, false},
      {"DE89370400440532013000", "de", true, true},
      {"HR1210010051863000160", "HR", false, true},
      {"HR1210010051863000160", "HR", true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(iban::check_iban(c.iban, {}, c.country, c.sepa), c.ok) << c.iban << " " << c.country;
  // The BIC's country stands in for a missing one.
  EXPECT_TRUE(iban::check_iban("DE89370400440532013000", "COBADEFFXXX"));
  // Characters five and six of the BIC are its country: FR here, which does not fit a DE account.
  EXPECT_FALSE(iban::check_iban("DE89370400440532013000", "BNPAFRPP"));
  EXPECT_FALSE(iban::check_iban("HR1210010051863000160", "ZABAHR2X", {}, true));
  // With SEPA required and neither a country nor a BIC given, the call is a usage error and
  // throws, even for a malformed IBAN. Only an empty IBAN returns false first.
  EXPECT_THROW(iban::check_iban("DE89370400440532013000", {}, {}, true), ValueError);
  EXPECT_THROW(iban::check_iban("garbage", {}, {}, true), ValueError);
  EXPECT_FALSE(iban::check_iban("", {}, {}, true));
}

TEST(IbanParse, PartsAndErrors) {
  // The parts come back as country, check digits, bank code and account, with the country in upper
  // case. Splitting does not prove the IBAN valid, so callers must check it separately.
  auto p = iban::parse_iban("de89370400440532013099");  // wrong check digits are still split
  EXPECT_EQ(p[0], "DE");
  EXPECT_EQ(p[1], "89");
  EXPECT_EQ(p[2], "37040044");
  EXPECT_EQ(p[3], "0532013099");
  // Returns the message instead of only the type, because an unknown country and a wrong form both
  // raise ValueError.
  auto message = [](const char* text) {
    try {
      iban::parse_iban(text);
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message("AX89370400440532013000"), "invalid country code in iban");
  EXPECT_EQ(message(""), "invalid country code in iban");
  EXPECT_EQ(message("DE89 3704 0044 0532 0130 00"), "invalid iban");
}

TEST(BicCheck, Form) {
  // The rows probe single positions. A branch that starts with X must be XXX, so X12 fails while
  // 1X2 passes. The seventh character may not be 0 or 1, the eighth neither 0 nor the letter O,
  // which is why EO1 passes and EFO fails. Only lengths 8 and 11 are accepted.
  struct Case {
    const char* bic;
    const char* country;
    bool ok;
  } cases[] = {
      {"COBADEFF", "", true},       {"cobadeffxxx", "", true},    {"COBADEFF370", "", true},
      {"COBADEFFX12", "", false},   {"COBADEFF1X2", "", true},    {"COBADEFF12X", "", true},
      {"COBADE0F", "", false},      {"COBADE1F", "", false},      {"COBADEF0", "", false},
      {"COBADEFO", "", false},      {"COBADEO1", "", true},       {"COBADEFF3", "", false},
      {"COBADEFF37", "", false},    {"C0BADEFF", "", false},      {"COBAD3FF", "", false},
      {"COBADEFF", "de", true},     {"COBADEFF", "AT", false},    {"", "", false},
      {"COBADEFF-XX", "", false},   {"COBADEFFXXXX", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(iban::check_bic(c.bic, c.country), c.ok) << c.bic;
  EXPECT_THROW(iban::check_bic("COBADEFF", {}, iban::Scl::for_scheme("SCT")), RuntimeError);
  // The missing bank data is reported before the form is looked at, so even the malformed "X"
  // throws. An empty BIC is answered with false before either.
  EXPECT_THROW(iban::check_bic("X", {}, iban::Scl::listed()), RuntimeError);
  EXPECT_FALSE(iban::check_bic("", {}, iban::Scl::listed()));
}

TEST(IbanFunctions, NeedBankData) {
  // The parameter is generic because each lambda passed in has a type of its own.
  auto message = [](auto f) {
    try {
      f();
    } catch (const RuntimeError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([] { iban::create_iban("37040044", "532013000"); }), "Ledgerix library not loaded");
  // Even an empty argument gets this error, so the provider is looked for before the input is
  // examined.
  EXPECT_EQ(message([] { iban::get_bic(""); }), "Ledgerix library not loaded");
  EXPECT_EQ(message([] { iban::get_bankname("AT611904300234573201"); }), "Ledgerix library not loaded");
}

TEST(BankData, LoadsFixtureAndDates) {
  auto data = fixture();
  EXPECT_EQ(data->bank_count(), 12u);  // the deleted code is left out
  EXPECT_EQ(data->scl_count(), 9u);
  EXPECT_EQ(bd::format_date(*data->valid_from()), "2025-09-08");
  EXPECT_EQ(bd::format_date(*data->valid_until()), "2025-12-07");
  using namespace std::chrono;
  EXPECT_TRUE(data->is_valid(2025y / 10 / 1));
  // The last day still counts: 7 December is valid and 8 December is not.
  EXPECT_TRUE(data->is_valid(2025y / 12 / 7));
  EXPECT_FALSE(data->is_valid(2025y / 12 / 8));
  // An edition downloaded before it comes into force has not expired.
  EXPECT_TRUE(data->is_valid(2025y / 9 / 10));
  EXPECT_TRUE(data->is_valid(2025y / 6 / 1));
  // Dates given by the caller replace those found for the file, so April 2026 is valid here
  // although the same file otherwise ends in December 2025.
  auto named = bd::BankData::load({kBankCodes, kScl, 2026y / 3 / 1d, 2026y / 5 / 31d});
  EXPECT_TRUE(named->is_valid(2026y / 4 / 1));
  EXPECT_TRUE(named->is_valid(2026y / 2 / 1));
  EXPECT_FALSE(named->is_valid(2026y / 6 / 1));
  EXPECT_NE(data->version().find("2025-09-08 to 2025-12-07"), std::string::npos);
}

TEST(BankData, CreatesOnlyWithTheStandardRule) {
  auto data = fixture();
  auto [iban_text, bic] = data->create_iban("37050198", "1578");
  EXPECT_TRUE(iban::is_valid(iban_text)) << iban_text;
  // After country and check digits come the eight-digit bank code and the account, filled with
  // zeros on the left to ten digits: 1578 becomes 0000001578.
  EXPECT_EQ(iban_text.substr(4), "370501980000001578");
  EXPECT_EQ(bic, "COLSDE33XXX");
  EXPECT_EQ(data->create_iban("10000000", "0000001234").second, "MARKDEF1100");
  // Returns the reason of the refusal, since NotFound covers several causes that the lines below
  // tell apart by their text.
  auto refused = [&](const char* code, const char* account) {
    try {
      data->create_iban(code, account);
    } catch (const bd::NotFound& e) {
      return std::string(e.what());
    }
    return std::string("created");
  };
  // A bank with a rule of its own is refused instead of getting an IBAN by the standard rule,
  // which could name a wrong account.
  EXPECT_NE(refused("37040044", "532013000").find("IBAN rule of its own"), std::string::npos);
  EXPECT_NE(refused("20120400", "1234567").find("IBAN rule of its own"), std::string::npos);
  EXPECT_NE(refused("10050005", "1234566").find("no bic"), std::string::npos);
  EXPECT_NE(refused("25069370", "1234567").find("unknown bank code"), std::string::npos);
  EXPECT_NE(refused("3705019", "1574").find("invalid bank code"), std::string::npos);
  // Eleven digits are one more than the account field holds. They must be refused and not cut.
  EXPECT_NE(refused("37050198", "12345678901").find("invalid account"), std::string::npos);
  EXPECT_NE(refused("37050198", "").find("invalid account"), std::string::npos);
  EXPECT_NE(refused("37050198", "0").find("invalid account"), std::string::npos);
  // Same bank and same length as 1578, which was accepted above, so this refusal comes from the
  // number itself and not from its form.
  EXPECT_NE(refused("37050198", "1574").find("invalid account"), std::string::npos);
}

TEST(BankData, ChecksLooksUpAndServesTheIbanFunctions) {
  // The guard has to be a named object: a temporary would be destroyed at the end of this line and
  // take the provider away at once.
  WithBankData with(fixture());
  auto [created, bic] = iban::create_iban("37050198", "1578");
  EXPECT_TRUE(iban::check_iban(created));
  EXPECT_EQ(iban::get_bic(created), "COLSDE33XXX");
  // An eight-character BIC matches the listed one ending in XXX, and case does not matter.
  EXPECT_TRUE(iban::check_iban(created, "colsde33"));
  EXPECT_FALSE(iban::check_iban(created, "COBADEFF"));
  EXPECT_EQ(iban::get_bankname(created), "Sparkasse K\xC3\xB6lnBonn");
  // The lookup takes a BIC as well as an IBAN and gives the same name for both.
  EXPECT_EQ(iban::get_bankname("colsde33"), "Sparkasse K\xC3\xB6lnBonn");
  EXPECT_EQ(iban::get_bankname("NOLADE21HAL"), "Saalesparkasse; Halle");
  EXPECT_THROW(iban::get_bankname("AT611904300234573201"), ValueError);
  EXPECT_THROW(iban::get_bic("AT611904300234573201"), ValueError);
  // Valid mod 97 but a bank code that the file does not know.
  EXPECT_TRUE(iban::is_valid("DE02120300000000202051"));
  // is_valid rests on pattern and check digits alone, while check_iban also consults the installed
  // bank data and so refuses the unknown bank code. Naming a BIC does not change that.
  EXPECT_FALSE(iban::check_iban("DE02120300000000202051"));
  EXPECT_FALSE(iban::check_iban("DE02120300000000202051", "BYLADEM1001"));
  // The package's BIC is taken as it is, even one whose form check_bic refuses.
  auto [test_iban, test_bic] = iban::create_iban("99900000", "1234567");
  EXPECT_FALSE(iban::check_bic(test_bic));
  EXPECT_TRUE(iban::check_iban(test_iban, "TESTDE10"));
  // Accepting the unusual BIC does not switch off the country comparison.
  EXPECT_FALSE(iban::check_iban(test_iban, "TESTDE10", "AT"));
  // Other countries: pattern and mod 97.
  EXPECT_TRUE(iban::check_iban("FR1420041010050500013M02606", "BNPAFRPP"));
  // The clearing directory.
  EXPECT_TRUE(iban::check_bic("PBNKDEFF", {}, iban::Scl::for_scheme("sdd")));
  EXPECT_FALSE(iban::check_bic("INGDDEFFXXX", {}, iban::Scl::for_scheme("B2B")));
  EXPECT_FALSE(iban::check_bic("INGDDEFFXXX", {}, iban::Scl::for_scheme("COR")));
  // Being listed and being reachable for a scheme are separate questions: this BIC is in the
  // directory but not reachable for SDD.
  EXPECT_FALSE(iban::check_bic("MARKDEF1100", {}, iban::Scl::for_scheme("SDD")));
  EXPECT_TRUE(iban::check_bic("MARKDEF1100", {}, iban::Scl::listed()));
  EXPECT_TRUE(iban::check_bic("DEUTDEFFXXX", {}, iban::Scl::listed()));
  EXPECT_FALSE(iban::check_bic("BNPAFRP0XXX", {}, iban::Scl::listed()));  // listed, but refused by its form
  EXPECT_FALSE(iban::check_bic("AAAADEFF", {}, iban::Scl::listed()));
}

TEST(BankData, DebianEditionHasNoIbanRules) {
  // This file belongs to the system and not to the test data, so its absence skips the test
  // instead of failing it.
  if (!std::ifstream(kDebianBankCodes)) GTEST_SKIP() << "ktoblzcheck's bank-code file is not installed";
  auto data = bd::BankData::load({kDebianBankCodes, kScl, {}, {}});
  EXPECT_GT(data->bank_count(), 3000u);
  EXPECT_FALSE(data->is_valid());
  EXPECT_TRUE(data->check_iban("DE89370400440532013000"));
  EXPECT_EQ(data->get_bic("DE89370400440532013000"), "COBADEFFXXX");
  EXPECT_EQ(data->bank_name("37040044"), "Commerzbank");
  // The bank and its BIC are known, as the lines above show, but without an IBAN rule in the data
  // creation is refused and not guessed.
  EXPECT_THROW(data->create_iban("37040044", "532013000"), bd::NotFound);
  EXPECT_EQ(data->check_account("37040044", "532013000"), bd::AccountCheck::Ok);
  EXPECT_EQ(data->check_account("37040044", "1234567890"), bd::AccountCheck::Invalid);
  // ktoblzcheck 1.53 has no method E4 (45050001): the account cannot be
  // refuted, so the IBAN rests on its check digits.
  EXPECT_EQ(data->check_account("45050001", "1234567890"), bd::AccountCheck::Unknown);
  EXPECT_TRUE(data->check_iban("DE79450500011234567890"));
  // Only the last digit differs from the accepted IBAN. Mod 97 still catches it although the
  // account check cannot decide.
  EXPECT_FALSE(data->check_iban("DE79450500011234567891"));
}

TEST(BankData, ReadsUtf8Editions) {
  // The same records in UTF-8: fields are counted in characters.
  std::string latin1;
  {
    std::ifstream in(kBankCodes, std::ios::binary);
    latin1.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string utf8;
  // The variable must be unsigned, or bytes from 0x80 up would be negative and pass the first
  // test. Each such byte becomes two: 0xF6 gives 0xC3 from its top two bits and 0xB6 from its low
  // six.
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      utf8 += char(c);
    } else {
      utf8 += char(0xC0 | (c >> 6));
      utf8 += char(0x80 | (c & 0x3F));
    }
  }
  std::string codes = write_temp("bankcodes_utf8_20250908.txt", utf8);
  // Covers several quirks at once: a byte order mark, a date inside a sentence, quoted column
  // names and a quoted field with doubled quotes. The COR1 column is left out on purpose for the
  // check below.
  std::string scl = write_temp("scl_utf8.csv",
                               "\xEF\xBB\xBFG\xC3\xBCltig ab / valid from 01.10.2025;;;;\n"
                               "\"BIC\";\"Name\";\"SERVICE SCT\";\"SERVICE SDD\";\"SERVICE B2B\"\n"
                               "COLSDE33XXX;\"Sparkasse K\xC3\xB6lnBonn \"\"Dom\"\"\";1;1;0\n");
  auto data = bd::BankData::load({codes, scl, {}, {}});
  EXPECT_EQ(data->bank_name("37050198"), "Sparkasse K\xC3\xB6lnBonn");
  EXPECT_EQ(data->get_bic("DE" + data->create_iban("37050198", "1578").first.substr(2)), "COLSDE33XXX");
  EXPECT_EQ(data->scl_bankname("colsde33"), "Sparkasse K\xC3\xB6lnBonn \"Dom\"");
  EXPECT_TRUE(data->scl_reachable("COLSDE33XXX", "sdd"));
  // A scheme without a column counts as not reachable and is no error.
  EXPECT_FALSE(data->scl_reachable("COLSDE33XXX", "cor1"));  // no such column
  EXPECT_FALSE(data->scl_reachable("COLSDE33XXX", "b2b"));
  // The date in the heading is read day first: 01.10.2025 is 1 October, not 10 January.
  EXPECT_EQ(bd::format_date(data->scl_valid_from()), "2025-10-01");
}

TEST(BankData, RefusesBadFilesWhole) {
  EXPECT_THROW(bd::BankData::load({kData + "missing.txt", kScl, {}, {}}), OSError);
  EXPECT_THROW(bd::BankData::load({kBankCodes, kData + "missing.csv", {}, {}}), OSError);
  EXPECT_THROW(bd::BankData::load({kData, kScl, {}, {}}), OSError);  // a directory
  std::string good_line;
  {
    std::ifstream in(kBankCodes, std::ios::binary);
    std::getline(in, good_line);
  }
  std::string short_line = good_line.substr(0, 100);
  // The three contents are a record cut to 100 characters, a file with only an empty line, and a
  // good record followed by one whose bank code starts with X. The last shows that one bad record
  // refuses the whole file, good ones included.
  for (const std::string& content : {short_line + "\r\n", std::string("\r\n"), good_line + "\n" + "X" + good_line.substr(1)}) {
    std::string path = write_temp("bankcodes_bad.txt", content);
    EXPECT_THROW(bd::BankData::load({path, kScl, {}, {}}), ValueError) << content.size();
  }
  const std::string header = "BIC;Name;SERVICE SCT;SERVICE SDD;SERVICE COR1;SERVICE B2B;SERVICE SCC\n";
  // In order: no date, no service columns, a flag other than 0 or 1, a BIC of four characters, too
  // few fields, and a header without records.
  for (const std::string& content :
       {std::string("no date here\n") + header + "COBADEFFXXX;x;1;1;1;1;0\n",
        std::string("valid from 01.01.2025\nBIC;Name\nCOBADEFFXXX;x\n"),
        std::string("valid from 01.01.2025\n") + header + "COBADEFFXXX;x;1;2;1;1;0\n",
        std::string("valid from 01.01.2025\n") + header + "COBA;x;1;1;1;1;0\n",
        std::string("valid from 01.01.2025\n") + header + "COBADEFFXXX;x;1\n",
        std::string("valid from 01.01.2025\n") + header}) {
    std::string path = write_temp("scl_bad.csv", content);
    EXPECT_THROW(bd::BankData::load({kBankCodes, path, {}, {}}), ValueError) << content;
  }
}
