// SEPA primitives: text, tables, calendar, amounts, accounts, mandates and
// transactions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <fstream>
#include <set>
#include <thread>

#include "ebics/bankdata.hpp"
#include "ebics/clock.hpp"
#include "ebics/error.hpp"
#include "ebics/iban.hpp"
#include "ebics/json.hpp"
#include "ebics/sepa.hpp"
#include "ebics/sepa_account.hpp"
#include "ebics/sepa_info.hpp"
#include "ebics/sepa_mandate.hpp"
#include "ebics/sepa_transaction.hpp"
#include "sepa/random.hpp"

using namespace ebics;
using namespace ebics::sepa;
using namespace std::chrono;

namespace {

// EBICS_TEST_DATA is a macro from the build that expands to the path of the test data.
const std::string kIbanData = std::string(EBICS_TEST_DATA) + "/iban/";

// Gives the text of any standard exception, whatever its type. Tests that care about the type use
// error_of.
template <typename F>
std::string message(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

// The clause for E has to come first, since the general one would catch it too. A wrong type gets
// a prefix, so the comparison fails even when the text happens to agree.
template <typename E, typename F>
std::string error_of(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other exception: ") + e.what();
  }
  return "no exception";
}

// Without a time the moment is 09:00, which lies before most of the cut-off times used in the
// calendar test.
DateTime at(int y, int m, int d, int hh = 9, int mm = 0, int ss = 0) {
  DateTime t;
  t.year = y, t.month = m, t.day = d, t.has_time = true, t.hour = hh, t.minute = mm, t.second = ss;
  return t;
}

// Fixes the time that the library sees as now for the life of the object. The destructor also runs
// when an assertion leaves the test early, so later tests do not inherit the date. It sets null
// and not the previous clock, so two of these must not be nested.
struct WithClock {
  explicit WithClock(DateTime now) { set_clock(std::make_shared<FixedClock>(now)); }
  ~WithClock() { set_clock(nullptr); }
};

// Loads the bank tables for one test and removes them again. Removal matters: the construction
// test expects the "library not loaded" error and would fail with tables left behind.
struct WithBankData {
  WithBankData() {
    iban::set_bank_data(bankdata::BankData::load({kIbanData + "bankcodes_20250908.txt", kIbanData + "scl_20250915.csv", {}, {}}));
  }
  ~WithBankData() { iban::set_bank_data(nullptr); }
};

Holder holder(std::string name, std::optional<std::string> country = std::nullopt) {
  Holder h;
  h.name = Text(std::move(name));
  if (country) h.country = Text(*country);
  return h;
}

// A valid pair of IBAN and BIC. Changing the last digit of the IBAN breaks its checksum, which the
// construction test uses.
constexpr const char* kDE = "DE89370400440532013000";
constexpr const char* kDEBic = "COBADEFFXXX";
// A valid IBAN from outside Germany, for which no BIC is looked up even with the bank tables
// loaded.
constexpr const char* kFR = "FR1420041010050500013M02606";

// A new account on each call, because a creditor id or a mandate set on one changes what it
// accepts afterwards.
std::shared_ptr<Account> plain_account() { return Account::make(kDE, std::string_view(kDEBic), holder("Max Mustermann")); }

}  // namespace

// --- text --------------------------------------------------------------------

TEST(EncodeSepa, Table) {
  // Each line feed becomes ", ", so two in a row give "x, , y", while a carriage return simply
  // disappears. Umlauts are spelled out before accents are stripped; an "a" with a separate
  // combining mark just loses the mark and does not become "ae". The letter U+0141 has no
  // decomposition and is dropped whole. One half decomposes into 1, a fraction slash and 2, and
  // losing the slash leaves "12".
  struct Case {
    std::string in;
    // False means the input is text, true that it is raw bytes. Bytes are read as UTF-8 if they
    // are valid as such and otherwise as ISO-8859-15, where FC is a u umlaut and A4 the euro sign.
    bool bytes;
    std::string out;
  } cases[] = {
      {"  M\u00fcller & S\u00f6hne GmbH\n", false, "Mueller  Soehne GmbH"},
      {"Rechnung 4711\nKunde 0815", false, "Rechnung 4711, Kunde 0815"},
      {"x\n\ny", false, "x, , y"},
      {"Line1\r\nLine2", false, "Line1, Line2"},
      {"a\tb", false, "ab"},
      {"Stra\u00dfe 5", false, "Strasse 5"},
      {"\u00c4rger \u00fcber \u00d6l", false, "Aerger ueber Oel"},
      {"Caf\u00e9 Cr\u00e8me", false, "Cafe Creme"},
      {"\u0141\u00f3d\u017a", false, "odz"},
      {"a\u0308", false, "a"},
      {"\x4d\xfc\x6c\x6c\x65\x72", true, "Mueller"},
      {"\xa4\x20\x35", true, "5"},
      {"Zahlung_ref#12", false, "Zahlungref12"},
      {"Preis: 5 \u20ac", false, "Preis: 5"},
      {"\ufb01le \u00bd", false, "file 12"},
      {"", false, ""},
      {"   ", false, ""},
      // Unicode white space goes before the line feed can become ", ".
      {"\u00a0\nName\u3000", false, "Name"},
      // Byte text strips ASCII white space only; UTF-8 bytes decode as such.
      {"\nM\xc3\xbcller\n", true, "Mueller"},
      {"\xc2\xa0\nX", true, ", X"},
      // An encoded surrogate is no UTF-8: the bytes fall back to ISO-8859-15.
      {"\xed\xa0\x80x", true, "i x"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_sepa(c.in, c.bytes), c.out) << c.in;
}

// One rule for mandate references: MndtId's 1 to 35 characters, no blank.
TEST(MandateReference, OneRuleForEveryEntry) {
  // Length is checked before the characters. The entry with the zero byte states its length of 3,
  // as the string would otherwise end there, and its literal is split so that "\0" followed by "1"
  // is not read as one octal escape.
  struct Case {
    std::string mref;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"M", nullptr},
      {"A+?/-:().,'z9", nullptr},
      {std::string(35, 'M'), nullptr},
      {std::string(36, 'M'), "max length of mref exceeded"},
      {"", "mref contains invalid characters"},
      {"M 1", "mref contains invalid characters"},
      {" M1", "mref contains invalid characters"},
      {"M1 ", "mref contains invalid characters"},
      {"M_1", "mref contains invalid characters"},
      {"M*1", "mref contains invalid characters"},
      {"M|1", "mref contains invalid characters"},
      {"M\n1", "mref contains invalid characters"},
      {std::string("M\0" "1", 3), "mref contains invalid characters"},
      {"M\u00fcller", "mref contains invalid characters"},
  };
  for (const auto& c : cases) {
    // The yes-or-no form and the throwing form must agree on each entry.
    EXPECT_EQ(is_mref(c.mref), c.error == nullptr) << c.mref;
    EXPECT_EQ(error_of<ValueError>([&] { check_mref(c.mref); }), c.error ? c.error : "no exception") << c.mref;
  }
  // Length counts characters of text, bytes of byte text: 35 umlauts are a
  // text of 35 (invalid) characters, and 70 bytes.
  std::string umlauts;
  for (int i = 0; i < 35; ++i) umlauts += "\u00fc";
  // 35 characters pass the length check, so the complaint is about the umlauts. Counted as 70
  // bytes, the same string already fails on its length.
  EXPECT_EQ(error_of<ValueError>([&] { check_mref(umlauts, false); }), "mref contains invalid characters");
  EXPECT_EQ(error_of<ValueError>([&] { check_mref(umlauts, true); }), "max length of mref exceeded");
}

TEST(EncodeSepa, SepaTextIsItsOwnEncoding) {
  EXPECT_EQ(encode_sepa(kSepaChars.substr(0, 72)), kSepaChars.substr(0, 72));
  // Text that is accepted must come out of the encoder unchanged, and the empty string counts as
  // accepted.
  for (std::string s : {"ABC-123", "a/b(c)+d.e,f'g:h?i", "", "x y"}) {
    EXPECT_TRUE(is_sepa_text(s)) << s;
    EXPECT_EQ(encode_sepa(s), s);
  }
  // The reverse: what is refused is also changed by the encoder. Blanks at the edges belong here
  // because the encoder strips them, though a blank inside is fine.
  for (std::string s : {" AB", "AB ", "A_B", "A&B", "M\u00fcller", "A\nB", "A\tB"}) {
    EXPECT_FALSE(is_sepa_text(s)) << s;
    EXPECT_NE(encode_sepa(s), s) << s;
  }
}

TEST(Random, NonceAndUuid) {
  EXPECT_EQ(nonce(0), "");
  // A negative length gives an empty string; it must not turn into a huge unsigned size.
  EXPECT_EQ(nonce(-3), "");
  std::string n = nonce(4000);
  ASSERT_EQ(n.size(), 4000u);
  std::set<char> seen(n.begin(), n.end());
  // With 4000 draws from 36 characters the chance that one is missing is far below one in 10 to
  // the power of 40, so this check does not fail by accident.
  EXPECT_EQ(seen.size(), 36u);  // every character of the alphabet turns up
  for (char c : n) EXPECT_NE(kAsciiChars.find(c), std::string_view::npos);

  std::set<std::string> ids;
  for (int i = 0; i < 100000; ++i) {
    std::string id = uuid4_hex();
    ASSERT_EQ(id.size(), 32u);
    // In a version 4 UUID written without dashes, the digit at index 12 is the version and the one
    // at index 16 carries the variant bits 10, which leaves 8, 9, A or B.
    ASSERT_EQ(id[12], '4');
    ASSERT_NE(std::string("89AB").find(id[16]), std::string::npos);
    ASSERT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100000u);
}

// Identifiers come from a block of random bytes per thread: a forked child
// must not hand out what its parent will, and threads never share a block.
TEST(Random, AForkedChildNeverReusesItsParentsBytes) {
  // Without this draw the block might be empty at the fork, and the test would prove nothing.
  uuid4_hex();  // the block is filled, most of it unread
  ASSERT_GT(detail::random_pool_available(), 0u);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child keeps only the writing end.
    close(fds[0]);
    // Asked before the first draw, because drawing refills the block and would hide whether the
    // parent's bytes were still on offer.
    std::string out = std::to_string(detail::random_pool_available()) + " ";
    out += uuid4_hex();
    out += nonce(8);
    ssize_t w = write(fds[1], out.data(), out.size());
    // Leaves at once, without returning into the test runner or running exit handlers that belong
    // to the parent. The exit code tells the parent whether the whole text was written.
    _exit(w == ssize_t(out.size()) ? 0 : 1);
  }
  // The parent must close its writing end, or the read loop below would never see the end of the
  // data.
  close(fds[1]);
  // The same draws in the same order as in the child: 32 characters of id and 8 of nonce. Had the
  // child inherited the block, the two texts would be identical.
  std::string parent = uuid4_hex();
  parent += nonce(8);
  std::string child;
  char buf[128];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) child.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  // Collects the child, so no zombie stays behind, and gives the exit code for the next check.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Two characters for "0 " and then the same 40 as here, 42 in all.
  ASSERT_EQ(child.size(), 2 + parent.size()) << child;
  EXPECT_EQ(child.substr(0, 2), "0 ");  // nothing of the parent's block is usable
  EXPECT_NE(child.substr(2), parent);
  // Compares the ids alone, since the check above would already pass if just the nonce differed.
  EXPECT_NE(child.substr(2, 32), parent.substr(0, 32));
}

TEST(Random, EveryThreadHasItsOwnBlock) {
  // Fills the block of the main thread, so a block shared between threads would show up as a count
  // above zero in the new ones.
  uuid4_hex();
  constexpr int kThreads = 4, kEach = 2000;
  // Sized before the threads start. Each thread writes only to its own slot, so no lock is needed.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<size_t> at_start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Has to precede the first id, which fills the block.
      at_start[size_t(t)] = detail::random_pool_available();
      for (int i = 0; i < kEach; ++i) ids[size_t(t)].push_back(uuid4_hex());
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(at_start[size_t(t)], 0u);  // a new thread starts without bytes
    all.insert(ids[size_t(t)].begin(), ids[size_t(t)].end());
  }
  // 4 threads with 2000 ids each give 8000 different ones; a block handed to two threads would
  // repeat some.
  EXPECT_EQ(all.size(), size_t(kThreads * kEach));
  // Bytes handed out are gone from the block; large draws bypass it.
  size_t before = detail::random_pool_available();
  // Larger than what the block serves, so the count of available bytes must not move.
  unsigned char big[2048];
  detail::random_bytes(big, sizeof big);
  EXPECT_EQ(detail::random_pool_available(), before);
  // One id uses 16 bytes. With fewer left the block would be refilled, and the subtraction would
  // not hold.
  if (before >= 16) {
    uuid4_hex();
    EXPECT_EQ(detail::random_pool_available(), before - 16);
  }
}

// --- tables ------------------------------------------------------------------

TEST(Tables, PurposeCodes) {
  EXPECT_EQ(category_purpose_codes().size(), 27u);
  EXPECT_EQ(external_purpose_codes().size(), 159u);
  // Counts the category codes that are external codes as well: 24 of the 27. The two tables
  // overlap but neither contains the other, as EPAY and RENT show below.
  size_t both = 0;
  for (const auto& [code, text] : category_purpose_codes()) both += tables()->is_external_purpose(code);
  EXPECT_EQ(both, 24u);
  // A code must match exactly: lower case and blanks before or after it are refused.
  struct Case {
    const char* code;
    bool category, external;
  } cases[] = {{"SALA", true, true}, {"sala", false, false}, {"EPAY", true, false}, {"RENT", false, true},
               {"CCRD", true, true}, {" SALA", false, false}, {"SALA ", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(message([&] { check_category_purpose(c.code); }),
              c.category ? "no exception" : "unknown purpose code '" + std::string(c.code) + "'");
    EXPECT_EQ(message([&] { check_external_purpose(c.code); }),
              c.external ? "no exception" : "unknown purpose code '" + std::string(c.code) + "'");
  }
  // An empty category purpose is accepted, in contrast to an unknown one.
  EXPECT_NO_THROW(check_category_purpose(""));
  for (const auto& [code, text] : category_purpose_codes())
    if (code == std::string_view("TREA")) {
      // The text is kept as it stands in the table, with its two blanks after the full stop.
      EXPECT_NE(text.find("operations.  E.g."), std::string_view::npos);
    }
}

TEST(Tables, MandateTextsHoldTheirFieldsOnceInOrder) {
  ASSERT_EQ(stored_mandate_texts().size(), 4u);
  for (const auto& m : stored_mandate_texts()) {
    std::string_view t = m.text;
    // The stored texts begin and end with a line feed. The selection strips both, as the template
    // test shows.
    EXPECT_EQ(t.front(), '\n');
    EXPECT_EQ(t.back(), '\n');
    size_t pos = 0;
    for (auto f : mandate_fields()) {
      std::string field = "%(" + std::string(f) + ")s";
      size_t at = t.find(field);
      ASSERT_NE(at, std::string_view::npos) << f;
      // Each field must start after the one before it. The comparison with 0 holds for the first
      // field because the text opens with a line feed.
      EXPECT_GT(at, pos);
      EXPECT_EQ(t.find(field, at + 1), std::string_view::npos);
      pos = at;
    }
    // One percent sign for each of the sixteen fields, so the text has no stray one that filling
    // it would trip over.
    EXPECT_EQ(std::count(t.begin(), t.end(), '%'), 16);
    // The title's underline is exactly as long as the title.
    size_t l1 = t.find('\n', 1), l2 = t.find('\n', l1 + 1);
    // The title runs from index 1 to the line feed at l1, which makes it l1 - 1 characters long.
    // The line after it must be that many equals signs.
    EXPECT_EQ(t.substr(l1 + 1, l2 - l1 - 1), std::string(l1 - 1, '='));
  }
}

TEST(Tables, SelectAndFillTemplate) {
  // The title ends at the first line feed, which works only because the selected template no
  // longer starts with one.
  auto title = [](bool b2b, const char* iban) {
    std::string t = select_mandate_template(b2b, iban);
    return t.substr(0, t.find('\n'));
  };
  // The language follows the country at the start of the IBAN: German for DE, AT and CH, English
  // for the others tried here.
  EXPECT_EQ(title(false, "DE89"), "SEPA-Lastschriftmandat");
  EXPECT_EQ(title(false, "AT61"), "SEPA-Lastschriftmandat");
  EXPECT_EQ(title(false, "CH93"), "SEPA-Lastschriftmandat");
  EXPECT_EQ(title(false, "FR14"), "SEPA Direct Debit Mandate");
  EXPECT_EQ(title(true, "NL91"), "SEPA Business-to-Business Direct Debit Mandate");
  EXPECT_EQ(title(true, "DE89"), "SEPA-Firmenlastschrift-Mandat");
  std::string t = select_mandate_template(false, "GB29");
  // The final words are exactly 47 characters long, so this also shows that the trailing line feed
  // is gone.
  EXPECT_EQ(t.substr(t.size() - 47), "Place, date and signature of the account holder");

  std::vector<std::pair<std::string, std::string>> values;
  // Each field gets its own name in angle brackets, so a value in the wrong place is visible.
  for (auto f : mandate_fields()) values.emplace_back(std::string(f), "<" + std::string(f) + ">");
  values[15].second = "";  // unsigned
  // This value looks like a placeholder and has a bare percent sign. Filling must be a single pass
  // over the template: a second pass would replace the name or fail at the sign.
  values[0].second = "%(MANDATE_REF)s 100%";  // values are never formatted again
  std::string filled = fill_template(t, values);
  EXPECT_EQ(filled.find("%("), filled.find("%(MANDATE_REF)s 100%"));  // only the value's
  // Searches on after the first hit. A second one would be a placeholder that was left unfilled.
  EXPECT_EQ(filled.find("%(", filled.find("%(") + 1), std::string::npos);
  EXPECT_NE(filled.find("Creditor:\n\n%(MANDATE_REF)s 100%\n<CREDITOR_STREET>"), std::string::npos);
  EXPECT_NE(filled.find("\n\n\n\n_____"), std::string::npos);  // empty signature line
  EXPECT_EQ(fill_template("100%% %(A)s", {{"A", "x"}}), "100% x");
  // The message of the error is just the name of the missing field.
  EXPECT_EQ(error_of<KeyError>([] { fill_template("%(B)s", {{"A", "x"}}); }), "B");
  // In turn: a conversion other than s, a named field with the wrong conversion, a bracket that
  // never closes, and a lone percent sign at the end.
  for (const char* bad : {"5 %d", "%(A)d", "%(A", "50%"})
    EXPECT_THROW(fill_template(bad, {{"A", "x"}}), ValueError) << bad;
}

// --- calendar ----------------------------------------------------------------

TEST(Holidays, YearsOfNote) {
  // With Easter on 20 April, the movable days are Good Friday two days before, Easter Monday one
  // after, Ascension 39 after on 29 May, Whitsun 49 and 50 after, and Corpus Christi 60 after on
  // 19 June. 19 November is the Wednesday before the last Sunday ahead of Advent. With the fixed
  // days this makes 19 dates, in ascending order.
  std::vector<Date> y2014 = {2014y / 1 / 1,   2014y / 1 / 6,   2014y / 4 / 18,  2014y / 4 / 20,  2014y / 4 / 21,
                             2014y / 5 / 1,   2014y / 5 / 29,  2014y / 6 / 8,   2014y / 6 / 9,   2014y / 6 / 19,
                             2014y / 8 / 15,  2014y / 10 / 3,  2014y / 10 / 31, 2014y / 11 / 1,  2014y / 11 / 19,
                             2014y / 12 / 24, 2014y / 12 / 25, 2014y / 12 / 26, 2014y / 12 / 31};
  EXPECT_EQ(get_bank_holidays(2014), y2014);
  // The two known exceptions of the Gauss formula: without its corrections it gives 26 April for
  // 1981 and 25 April for 2049, a week late in both cases.
  EXPECT_EQ(easter_sunday(1981), 1981y / 4 / 19);
  EXPECT_EQ(easter_sunday(2049), 2049y / 4 / 18);
  EXPECT_EQ(easter_sunday(2008), 2008y / 3 / 23);
  const auto& y2008 = get_bank_holidays(2008);
  EXPECT_EQ(y2008.size(), 19u);
  // Easter on 23 March puts Ascension on 1 May, which is already a fixed holiday. The date is
  // listed twice, so the list keeps its 19 entries; code that walks it must cope with equal
  // neighbours.
  EXPECT_EQ(std::count(y2008.begin(), y2008.end(), 2008y / 5 / 1), 2);
  const auto& y2016 = get_bank_holidays(2016);
  EXPECT_NE(std::find(y2016.begin(), y2016.end(), 2016y / 11 / 16), y2016.end());
  // Easter stays within 22 March .. 25 April.
  for (int y = 1583; y <= 9999; ++y) {
    Date e = easter_sunday(y);
    ASSERT_GE(e, year(y) / 3 / 22);
    ASSERT_LE(e, year(y) / 4 / 25);
    ASSERT_EQ(weekday(sys_days(e)), Sunday) << y;
  }
  // The same address, so the list is kept and not built again. Callers hold a reference into that
  // store.
  EXPECT_EQ(&get_bank_holidays(2014), &get_bank_holidays(2014));
  EXPECT_EQ(message([] { get_bank_holidays(0); }), "year 0 is out of range");
  EXPECT_EQ(message([] { get_bank_holidays(10000); }), "year 10000 is out of range");
}

TEST(Holidays, OneListPerYearUnderManyThreads) {
  std::vector<std::thread> threads;
  std::vector<std::vector<const std::vector<Date>*>> seen(16);
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([t, &seen] {
      // No other test here asks for these years, so the threads race to build each list for the
      // first time.
      for (int y = 3000; y < 3400; ++y) seen[size_t(t)].push_back(&get_bank_holidays(y));
    });
  for (auto& th : threads) th.join();
  // The pointers are compared, not the dates: two threads that each built a list for one year
  // would show up even though the contents agree.
  for (int t = 1; t < 16; ++t) EXPECT_EQ(seen[size_t(t)], seen[0]);
}

// From Saturday 7 June 2014 the next working day is Tuesday the 10th, as Whitsun takes the Sunday
// and Monday. One day after 23 December comes out as the 29th, because the 24th to 26th are
// holidays and a weekend follows.
TEST(DueDate, LeadTimesAndCutOffs) {
  struct Case {
    DateTime now;
    // Counted in working days. A negative lead time yields no date at all, with or without a
    // cut-off.
    int64_t lead;
    // Hours since midnight, with 13.5 for 13:30. The cut-off minute itself is already too late:
    // 13:59:59 still makes the day, 14:00 adds one. From 24 upwards a whole extra day is added
    // first, so 30 means one more day before 06:00 and two from then on. Zero is treated like no
    // cut-off.
    std::optional<double> cutoff;
    std::optional<Date> expected;
  } cases[] = {
      {at(2014, 6, 3), 0, {}, 2014y / 6 / 3},
      {at(2014, 6, 7), 0, {}, 2014y / 6 / 10},
      {at(2014, 12, 23), 1, {}, 2014y / 12 / 29},
      {at(2014, 12, 30), 1, {}, 2015y / 1 / 2},
      {at(2014, 4, 17), 1, {}, 2014y / 4 / 22},
      {at(2014, 6, 3, 13, 59, 59), 0, 14, 2014y / 6 / 3},
      {at(2014, 6, 3, 14, 0), 0, 14, 2014y / 6 / 4},
      {at(2014, 6, 3, 5, 59), 0, 30, 2014y / 6 / 4},
      {at(2014, 6, 3, 6, 0), 0, 30, 2014y / 6 / 5},
      {at(2014, 6, 3, 0, 0), 0, 24, 2014y / 6 / 5},
      {at(2014, 6, 3, 13, 29), 2, 13.5, 2014y / 6 / 5},
      {at(2014, 6, 3, 13, 30), 2, 13.5, 2014y / 6 / 6},
      {at(2014, 6, 3, 11, 59), 0, 36, 2014y / 6 / 4},
      {at(2014, 6, 3, 12, 0), 0, 36, 2014y / 6 / 5},
      {at(2014, 6, 3, 23, 59), 0, 0, 2014y / 6 / 3},
      {at(2014, 6, 3, 23, 59), 0, {}, 2014y / 6 / 3},
      {at(2014, 6, 3), -1, {}, std::nullopt},
      {at(2014, 6, 3, 10, 0), -2, 14, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_due_date(c.lead, c.cutoff, c.now), c.expected)
        << c.now.year << "-" << c.now.month << "-" << c.now.day << " " << c.now.hour << ":" << c.now.minute
        << " lead " << c.lead;
  }
  // The next two lines pass no moment, so they take it from the clock that is set here.
  WithClock clock(at(2014, 12, 30));
  EXPECT_EQ(get_due_date(1), 2015y / 1 / 2);
  EXPECT_EQ(today(), 2014y / 12 / 30);
  // The search for a working day would run past the year 9999, the last one that the calendar
  // supports.
  EXPECT_THROW(get_due_date(1, std::nullopt, at(9999, 12, 31)), OverflowError);
  // 2 to the power of 40 days must be refused as an overflow and not wrap into some plausible
  // date.
  EXPECT_THROW(get_due_date(int64_t(1) << 40), OverflowError);
  // Such a value does not fit an integer, and converting it directly would be undefined. It has to
  // come out as no date.
  EXPECT_EQ(get_due_date(0, -1e300), std::nullopt);
}

// --- amounts and creditor ids ---------------------------------------------------

TEST(Amounts, CentsAndRefusals) {
  struct Case {
    double amount;
    // Halves round up on the decimal number as written. The double for 0.015 is a little less than
    // 0.015, and likewise for 1.005 and 2.675, so rounding the binary value would give 1, 100 and
    // 267 where 2, 101 and 268 are expected.
    int64_t cents;
  } ok[] = {{0.01, 1}, {0.015, 2}, {12.345, 1235}, {12.344999, 1234}, {0.1, 10}, {2.675, 268},
            {1e-2 + 5e-3, 2}, {999999999.99, 99999999999}, {100, 10000}, {1.005, 101}};
  for (const auto& c : ok) EXPECT_EQ(amount_to_cents(c.amount), c.cents) << c.amount;
  struct Bad {
    double amount;
    // The message shows the amount with two decimals, so 0.009 is refused as being under a cent
    // although it reads '0.01'. At the upper end 999999999.995 rounds to 1000000000.00, one cent
    // beyond the largest amount accepted above.
    const char* text;
  } bad[] = {{0, "invalid amount '0.00'"},  {-5, "invalid amount '-5.00'"}, {0.009, "invalid amount '0.01'"},
             {NAN, "invalid amount 'nan'"}, {INFINITY, "invalid amount 'inf'"},
             {1e12, "invalid amount '1000000000000.00'"}, {999999999.995, "invalid amount '1000000000.00'"}};
  for (const auto& c : bad) EXPECT_EQ(error_of<ValueError>([&] { amount_to_cents(c.amount); }), c.text);
  EXPECT_EQ(format_cents(1234), "12.34");
  EXPECT_EQ(format_cents(5), "0.05");
}

TEST(CreditorId, Checks) {
  struct Case {
    const char* cid;
    // An empty country switches the comparison off. Otherwise it must equal the first two letters
    // in upper case: "de" does not match even though the id itself may be given in lower case.
    const char* country;
    bool ok;
  } cases[] = {
      {"DE98ZZZ09999999999", "", true},   {"DE98ZZZ09999999999", "DE", true},
      {"de98zzz09999999999", "", true},   {"DE97ZZZ09999999999", "", false},
      {"DE98ABC09999999999", "", true},   {"DE9812309999999999", "", true},
      {"DE98ZZZ09999999999", "de", false}, {"DE98ZZZ09999999999", "AT", false},
      {"DE98ZZZ", "", false},             {"DE98ZZZ0999999999999999999999999999", "", false},
      {"DE98ZZZ0999 9999999", "", false}, {"DE98ZZZ_9999999999", "", false},
  };
  // The three characters after the check digits do not enter the checksum: ZZZ, ABC and 123 all go
  // with 98.
  for (const auto& c : cases) EXPECT_EQ(check_creditor_id(c.cid, c.country), c.ok) << c.cid << " " << c.country;
}

// --- Account ------------------------------------------------------------------

TEST(Account, ConstructionChecksInOrder) {
  auto make = [](std::string iban, std::optional<std::string> bic, Holder h) {
    // Returns a call to be made later, so that the exception is thrown inside message(). The
    // closure holds copies of its arguments.
    return [=] {
      std::optional<std::string_view> b;
      // The view points into the closure's own copy of the BIC, which lives as long as the call.
      if (bic) b = *bic;
      Account::make(iban, b, h);
    };
  };
  std::string n70(70, 'a'), n71(71, 'a');
  // The order shows where two faults meet: the length of the name is reported before a bad IBAN,
  // and so is the country code. A name made of characters that the encoding drops counts as
  // missing. A German IBAN without BIC asks for a lookup, and with no tables loaded that is the
  // error; for the French one the BIC is simply missing. Blanks inside an IBAN are not removed.
  struct Case {
    std::function<void()> f;
    const char* text;
  } cases[] = {
      {make(kDE, kDEBic, holder(n70)), "no exception"},
      {make(kDE, kDEBic, holder(n71)), "max length of name exceeded"},
      {make(kDE, kDEBic, holder("&&_#")), "missing name"},
      {make("XX", kDEBic, holder(n71)), "max length of name exceeded"},
      {make(kDE, kDEBic, holder("A", "D")), "invalid country code"},
      {make(kDE, kDEBic, holder("A", "DEU")), "invalid country code"},
      {make("XX00", kDEBic, holder("A", "DEU")), "invalid country code"},
      {make(kDE, kDEBic, holder("A", "de")), "no exception"},
      {make(kDE, kDEBic, holder("A", "")), "no exception"},
      {make(kDE, kDEBic, holder("A", "FR")), "invalid iban or bic"},
      {make("DE89370400440532013001", kDEBic, holder("A")), "invalid iban or bic"},
      {make(kFR, std::nullopt, holder("A")), "missing bic"},
      {make(kFR, "", holder("A")), "missing bic"},
      {make(kDE, std::nullopt, holder("A")), "Ledgerix library not loaded"},
      {make("DE89 3704 0044 0532 0130 00", kDEBic, holder("A")), "invalid iban or bic"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(c.f), c.text);
  EXPECT_EQ(message([] { Account::make_from_account_number("1578", "37050198", holder("A")); }),
            "Ledgerix library not loaded");
}

TEST(Account, StoredValues) {
  Holder h = holder("  J\u00fcrgen\n", "de");
  h.city = Text("K\u00f6ln");
  // An empty value is kept as empty and is not the same as one that was never given.
  h.postcode = Text("");
  // The street has no length limit, in contrast to the name with its 70 characters.
  h.street = Text(std::string(200, 'x'));
  auto a = Account::make("de89370400440532013000", std::string_view("cobadeffxxx"), h);
  EXPECT_EQ(a->iban(), kDE);  // upper case, as the documents' schema takes it
  EXPECT_EQ(a->bic(), kDEBic);
  EXPECT_EQ(a->name(), "Juergen");
  // The country keeps the case it was given in, unlike IBAN and BIC. The roles test shows the
  // effect on creditor ids.
  EXPECT_EQ(a->country(), "de");
  EXPECT_EQ(a->city(), "Koeln");
  EXPECT_EQ(a->postcode(), "");
  EXPECT_EQ(a->street()->size(), 200u);
  EXPECT_FALSE(a->ultimate_name() || a->cid() || a->mandate());
}

TEST(Account, BankDataLookups) {
  WithBankData bank;
  auto a = Account::make_from_account_number("1578", "37050198", holder("A"));
  // Skips the country and the check digits. What follows is the bank code 37050198 and the account
  // number filled up with zeros to ten digits.
  EXPECT_EQ(a->iban().substr(4), "370501980000001578");
  EXPECT_EQ(a->bic(), "COLSDE33XXX");
  // A German IBAN without BIC gets it looked up, in lower case too.
  std::string lower = a->iban();
  // The cast is needed because tolower is undefined for negative values, which a plain char may
  // have.
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Account::make(lower, std::nullopt, holder("A"))->bic(), "COLSDE33XXX");
  // Loaded tables make no difference to a foreign IBAN.
  EXPECT_EQ(message([] { Account::make(kFR, std::nullopt, holder("A")); }), "missing bic");
}

TEST(Account, RolesAndSetters) {
  // A mandate must not be signed after today, so today has to be fixed for the dates below.
  WithClock clock(at(2014, 6, 3, 12, 0));
  auto a = plain_account();
  a->set_ultimate_name(Text("Stra\u00dfe"));
  EXPECT_EQ(a->ultimate_name(), "Strasse");
  EXPECT_EQ(message([&] { a->set_ultimate_name(Text(std::string(71, 'u'))); }), "max length of name exceeded");
  // A refused value leaves the former one in place.
  EXPECT_EQ(a->ultimate_name(), "Strasse");
  a->set_ultimate_name(Text(""));
  EXPECT_EQ(a->ultimate_name(), "");
  // Null removes the name, while an empty string stays as an empty name.
  a->set_ultimate_name(std::nullopt);
  EXPECT_FALSE(a->ultimate_name());

  auto de = Account::make(kDE, std::string_view(kDEBic), holder("A", "DE"));
  de->set_creditor_id("de98zzz09999999999");
  EXPECT_EQ(de->cid(), "DE98ZZZ09999999999");
  // An account is either a creditor or a debtor. The creditor id blocks the mandate until it is
  // removed, two lines further on.
  EXPECT_EQ(message([&] { de->set_mandate("M1", "2014-06-01", true, true); }), "cannot set mandate for creditor account");
  de->set_creditor_id(std::nullopt);
  EXPECT_NO_THROW(de->set_mandate("M1", "2014-06-01", true, true));

  auto lower = Account::make(kDE, std::string_view(kDEBic), holder("A", "de"));
  // The id is turned into upper case, but the country stays "de" as given, and the two no longer
  // match. The account must be left without an id.
  EXPECT_EQ(message([&] { lower->set_creditor_id("de98zzz09999999999"); }), "invalid creditor id 'DE98ZZZ09999999999'");
  EXPECT_FALSE(lower->cid());

  auto m1 = a->set_mandate("MREF-1", at(2013, 5, 2, 10, 0), true, false);
  EXPECT_EQ(a->mandate(), m1);
  EXPECT_EQ(m1->signed_on()->day, 2);
  // Only the date of the signature is kept; the time of 10:00 is dropped.
  EXPECT_FALSE(m1->signed_on()->has_time);
  // A mandate set on an account knows only its reference, date and sequence. The other values are
  // unset, which is not the same as false.
  EXPECT_FALSE(m1->recurrent() || m1->b2b() || m1->cid() || m1->has_debtor() || m1->pdf_path());
  auto m2 = a->set_mandate("MREF-2", "2013-05-02 10:00:00", false, false);
  EXPECT_EQ(a->mandate(), m2);  // replaced
  EXPECT_EQ(m2->sequence_type(), "RCUR");
  EXPECT_EQ(message([&] { a->set_creditor_id("DE98ZZZ09999999999"); }), "cannot set creditor-id for debtor account");
  // Removing an id that is not there is no error, even for a debtor account.
  EXPECT_NO_THROW(a->set_creditor_id(std::nullopt));

  struct Case {
    std::string mref, signed_on;
    const char* text;
  } cases[] = {
      {std::string(35, 'M'), "2014-06-03", "no exception"},
      {std::string(36, 'M'), "2014-06-03", "max length of mref exceeded"},
      {"M\u00fcller", "2014-06-03", "mref contains invalid characters"},
      {"A*B", "2014-06-03", "mref contains invalid characters"},
      {" AB", "2014-06-03", "mref contains invalid characters"},
      {"A B", "2014-06-03", "mref contains invalid characters"},
      {"", "2014-06-03", "mref contains invalid characters"},
      {"AB", "2014-06-04", "invalid date of signature"},
      {"AB", "", "'signed' must be of type date, datetime or str"},
      {"AB", "2014-13-01", "month must be in 1..12"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message([&] { a->set_mandate(c.mref, c.signed_on, true, true); }), c.text) << c.mref;

  const char* seq[2][2] = {{"RCUR", "FNAL"}, {"FRST", "OOFF"}};
  // The first index is "first", the second "last": both true means a single collection, OOFF, and
  // neither means one in the middle, RCUR.
  for (bool f : {false, true})
    for (bool l : {false, true}) EXPECT_EQ(a->set_mandate("X", "2014-01-01", f, l)->sequence_type(), seq[f][l]);
}

// --- Mandate ------------------------------------------------------------------

namespace {
// Holds each key the reader wants, with null for unset values, since a missing key is an error.
// The last key must stay last: a test below removes it by position and expects its name in the
// message.
json::Value account_json(const char* iban, const char* bic, const char* name) {
  json::Value a = json::Value::object();
  a.set("iban", iban);
  a.set("bic", bic);
  a.set("name", name);
  a.set("country", "DE");
  a.set("city", nullptr);
  a.set("postcode", nullptr);
  a.set("street", nullptr);
  a.set("ultimate_name", nullptr);
  return a;
}
// A complete record, from which the tests remove or replace single entries. The creation time has
// microseconds on purpose, to show that they are dropped.
json::Value stored_record() {
  json::Value r = json::Value::object();
  r.set("mref", "M-0001");
  r.set("signed", "2014-01-02");
  r.set("recurrent", true);
  r.set("b2b", false);
  r.set("cid", "DE98ZZZ09999999999");
  r.set("created", "2014-01-01T10:11:12.123456");
  r.set("modified", "2014-01-01T10:11:12");
  r.set("executed", nullptr);
  r.set("closed", false);
  r.set("debtor", account_json(kDE, kDEBic, "Debtor"));
  r.set("creditor", account_json(kDE, kDEBic, "Creditor"));
  return r;
}
}  // namespace

TEST(Mandate, RecordSequenceAndValidity) {
  Mandate::Record r;
  r.mref = "M1";
  r.signed_on = "2014-01-02";
  auto m = Mandate::from_record(r);
  EXPECT_EQ(m->sequence_type(), "OOFF");
  EXPECT_TRUE(m->first() && m->last());
  // Allowed because the record does not say whether the mandate is recurrent. With an explicit
  // false, below, the mandate stays a one-off.
  m->set_first(true);
  m->set_last(false);
  EXPECT_EQ(m->sequence_type(), "FRST");

  r.recurrent = false;
  auto oneoff = Mandate::from_record(r);
  // Setting "first" on a one-off changes nothing and is accepted; only a change away from OOFF is
  // refused.
  EXPECT_NO_THROW(oneoff->set_first(true));
  EXPECT_EQ(message([&] { oneoff->set_first(false); }), "mandate is one off");
  EXPECT_EQ(oneoff->sequence_type(), "OOFF");
  oneoff->set_sequence_type("ooff");
  EXPECT_EQ(message([&] { oneoff->set_sequence_type("FRST"); }), "mandate is one off");

  r.recurrent = true;
  // The starting code follows from the record: a recurrent mandate that was never used begins with
  // FRST, one that was executed goes on with RCUR.
  EXPECT_EQ(Mandate::from_record(r)->sequence_type(), "FRST");
  r.executed = "2014-02-01";
  auto rec = Mandate::from_record(r);
  EXPECT_EQ(rec->sequence_type(), "RCUR");
  rec->set_sequence_type("frst");
  EXPECT_EQ(rec->sequence_type(), "FRST");
  EXPECT_EQ(message([&] { rec->set_sequence_type("ABCD"); }), "invalid sequence-type");

  // Each change of first or last, from each code.
  const char* codes[] = {"OOFF", "FRST", "FNAL", "RCUR"};
  // Rows are the starting code in the order of the list above. Columns are first on, first off,
  // last on and last off. From OOFF, switching first off leaves only last, which is FNAL;
  // switching last off leaves FRST.
  const char* table[4][4] = {{"OOFF", "FNAL", "OOFF", "FRST"},
                             {"FRST", "RCUR", "OOFF", "FRST"},
                             {"OOFF", "FNAL", "FNAL", "RCUR"},
                             {"FRST", "RCUR", "FNAL", "RCUR"}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      // Set anew for each column, because the change before it has moved the code.
      rec->set_sequence_type(codes[i]);
      if (j < 2) rec->set_first(j == 0);
      else rec->set_last(j == 2);
      EXPECT_EQ(rec->sequence_type(), table[i][j]) << codes[i] << " " << j;
    }

  auto valid = [&](Mandate::Record x, Date today) { return Mandate::from_record(x)->is_valid(today); };
  Mandate::Record v;
  v.mref = "V";
  v.recurrent = true;
  v.signed_on = "2010-01-01";
  // Validity runs from the last use and not from the signature of 2010. The time of day plays no
  // part: 1080 days after the date still count, 1081 do not.
  v.executed = "2014-01-01T23:59:59";
  Date exec = 2014y / 1 / 1;
  EXPECT_TRUE(valid(v, Date{sys_days(exec) + days(1080)}));
  EXPECT_FALSE(valid(v, Date{sys_days(exec) + days(1081)}));
  EXPECT_TRUE(valid(v, 2013y / 1 / 1));  // a reference after today
  v.closed = true;
  EXPECT_FALSE(valid(v, 2014y / 1 / 2));
  // Unset counts as not closed, so the next refusal comes from the missing signature alone.
  v.closed = std::nullopt;
  v.signed_on = std::nullopt;
  EXPECT_FALSE(valid(v, 2014y / 1 / 2));
  v.signed_on = "2014-01-01";
  v.recurrent = std::nullopt;
  EXPECT_FALSE(valid(v, 2014y / 1 / 2));  // a used one-off mandate
  // Never used, so the same one-off mandate is valid again, already on the day of its signature.
  v.executed = std::nullopt;
  EXPECT_TRUE(valid(v, 2014y / 1 / 1));
}

TEST(Mandate, StoredAccountsShareOneOwner) {
  // Watches the mandate without keeping it alive.
  std::weak_ptr<Mandate> gone;
  std::shared_ptr<Account> debtor;
  {
    auto m = Mandate::from_json(stored_record());
    gone = m;
    EXPECT_EQ(m->created()->microsecond, 0);  // read to the second
    EXPECT_EQ(m->created()->second, 12);
    debtor = m->debtor();
    EXPECT_EQ(debtor->mandate(), m);
    // The creditor id of the record ends up on the creditor's account.
    EXPECT_EQ(m->creditor()->cid(), "DE98ZZZ09999999999");
    // The debtor of a stored mandate is bound to it, whereas an ordinary account may have its
    // mandate replaced.
    EXPECT_EQ(message([&] { debtor->set_mandate("X", "2014-01-01", true, true); }),
              "current mandate cannot be replaced");
    EXPECT_EQ(message([&] { debtor->set_creditor_id("DE98ZZZ09999999999"); }),
              "cannot set creditor-id for debtor account");
  }
  // The debtor account keeps its mandate alive, and nothing else does.
  ASSERT_FALSE(gone.expired());
  EXPECT_EQ(debtor->mandate()->mref(), "M-0001");
  debtor.reset();
  // If account and mandate each owned the other, neither would be freed here and the mandate would
  // leak.
  EXPECT_TRUE(gone.expired());

  json::Value r = stored_record();
  r.set("debtor", json::Value::object());
  // An empty object stands for no debtor and is not checked for missing keys.
  EXPECT_FALSE(Mandate::from_json(r)->has_debtor());
  for (const char* key : {"mref", "signed"}) {
    json::Value missing = json::Value::object();
    json::Value full = stored_record();
    // Copies the record without one key. Both keys tried here are required, and the error names
    // the one that is absent.
    for (const auto& [k, v] : full.as_object())
      if (k != key) missing.set(k, v);
    EXPECT_EQ(error_of<KeyError>([&] { Mandate::from_json(missing); }), key);
  }
  json::Value partial = account_json(kDE, kDEBic, "D");
  partial.as_object().pop_back();
  r.set("debtor", partial);
  EXPECT_EQ(error_of<KeyError>([&] { Mandate::from_json(r); }), "ultimate_name");
  json::Value fr = account_json(kFR, "", "D");
  // With "DE" left in place the French IBAN would fail on its country, and the missing BIC would
  // not be reached.
  fr.set("country", nullptr);
  r.set("debtor", fr);
  EXPECT_EQ(message([&] { Mandate::from_json(r); }), "missing bic");
}

TEST(Mandate, FromPdf) {
  std::string dir = ::testing::TempDir();
  auto write = [&](const std::string& name, const std::string& content) {
    std::string path = dir + name;
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  std::string line = sepa_info::line(stored_record());
  std::string body = "%PDF-1.3\n1 0 obj\n<<>>\nendobj\n";
  // A large body: only the last 64 KiB are read.
  std::string padding(200000, 'x');
  // The record stands between the trailer and startxref, near the end of the file where the reader
  // looks.
  std::string pdf = body + padding + "\ntrailer\n<<>>\n" + line + "\nstartxref\n123\n%%EOF\n";
  std::string path = write("mandate.pdf", pdf);
  auto m = Mandate::from_pdf(path);
  EXPECT_EQ(m->pdf_path(), path);
  EXPECT_EQ(m->mref(), "M-0001");
  EXPECT_EQ(m->debtor()->name(), "Debtor");

  std::string plain = write("plain.pdf", body + "trailer\n<<>>\nstartxref\n1\n%%EOF\n");
  EXPECT_EQ(error_of<RuntimeError>([&] { Mandate::from_pdf(plain); }), "PDF is not a SEPA mandate");
  // The ending is that of a PDF but the opening marker is not, so the start of the file must be
  // checked as well.
  std::string notpdf = write("not.pdf", "hello\nstartxref\n1\n%%EOF\n");
  EXPECT_EQ(error_of<RuntimeError>([&] { Mandate::from_pdf(notpdf); }), "no valid pdf file");
  // A directory is treated like a missing file.
  EXPECT_EQ(error_of<ValueError>([&] { Mandate::from_pdf(dir); }), "path does not exist");
  EXPECT_EQ(error_of<ValueError>([&] { Mandate::from_pdf(dir + "missing.pdf"); }), "path does not exist");
  // The explicit length keeps the zero byte in the path. Passed on to the system, the name would
  // end there and mean the file "a".
  EXPECT_EQ(error_of<ValueError>([&] { Mandate::from_pdf(std::string("a\0b", 3)); }), "embedded null byte");
  // Another holder of the file's lock keeps the reader out.
  ASSERT_EQ(::mkdir((path + ".lock").c_str(), 0700), 0);
  // The lock is a directory beside the file, named after it with ".lock" added. Creating a
  // directory fails if it exists, which is what makes it usable as a lock.
  EXPECT_EQ(error_of<RuntimeError>([&] { Mandate::from_pdf(path); }), "could not acquire lock");
  ::rmdir((path + ".lock").c_str());
  // Works again as soon as the directory is gone, so the failed attempt left nothing behind that
  // blocks the file.
  EXPECT_NO_THROW(Mandate::from_pdf(path));
}

// --- transactions --------------------------------------------------------------

TEST(Transaction, ChecksInOrder) {
  auto acc = plain_account();
  Date due = 2014y / 6 / 3;
  auto make = [&](std::shared_ptr<Account> a, double amount, std::optional<Text> purpose, std::optional<Text> eref,
                  std::optional<std::string> ext, std::optional<Text> ult) {
    // Copies its arguments and runs later inside message(), like its counterpart for accounts.
    return [=] { SEPATransaction::make(a, amount, purpose, due, "K", eref, ext, ult); };
  };
  // The limit of 140 applies after encoding, where the umlaut takes two characters: 138 + 2 = 140
  // is accepted, 137 + 4 = 141 is not. Both inputs are 139 characters long.
  std::string p139a = std::string(138, 'p') + "\u00e4";
  std::string p139aa = std::string(137, 'p') + "\u00e4\u00e4";
  // The account is checked before the amount, as the first entry has both wrong. The reference is
  // checked for length first and is not encoded: an umlaut is refused, not rewritten. EPAY is a
  // category purpose only, so it is unknown as the purpose of a single transaction.
  struct Case {
    std::function<void()> f;
    const char* text;
  } cases[] = {
      {make(nullptr, 0, {}, {}, {}, {}), "account must be of type 'Account'"},
      {make(acc, 0, {}, {}, {}, {}), "invalid amount '0.00'"},
      {make(acc, -5, {}, {}, {}, {}), "invalid amount '-5.00'"},
      {make(acc, NAN, {}, {}, {}, {}), "invalid amount 'nan'"},
      {make(acc, INFINITY, {}, {}, {}, {}), "invalid amount 'inf'"},
      {make(acc, 1e12, {}, {}, {}, {}), "invalid amount '1000000000000.00'"},
      {make(acc, 0.01, Text(p139a), {}, {}, {}), "no exception"},
      {make(acc, 0.01, Text(p139aa), {}, {}, {}), "max length of purpose exceeded"},
      {make(acc, 0.01, {}, Text(std::string(35, 'E')), {}, {}), "no exception"},
      {make(acc, 0.01, {}, Text(std::string(36, 'E')), {}, {}), "max length of eref exceeded"},
      {make(acc, 0.01, {}, Text(" E"), {}, {}), "eref contains invalid characters"},
      {make(acc, 0.01, {}, Text("E_1"), {}, {}), "eref contains invalid characters"},
      {make(acc, 0.01, {}, Text("E&1"), {}, {}), "eref contains invalid characters"},
      {make(acc, 0.01, {}, Text("\u00e4"), {}, {}), "eref contains invalid characters"},
      {make(acc, 0.01, {}, Text(std::string(36, '_')), {}, {}), "max length of eref exceeded"},
      {make(acc, 0.01, {}, {}, std::string("SALA"), {}), "no exception"},
      {make(acc, 0.01, {}, {}, std::string("sala"), {}), "unknown purpose code 'sala'"},
      {make(acc, 0.01, {}, {}, std::string("EPAY"), {}), "unknown purpose code 'EPAY'"},
      {make(acc, 0.01, {}, {}, {}, Text(std::string(71, 'u'))), "max length of ultimate_name exceeded"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(c.f), c.text);

  auto t = SEPATransaction::make(acc, 12.345, Text("R\u00e4te"), due, "KREF", Text(""), std::nullopt, Text("\u00dcN"));
  // The amount stays as it was given; the rounding shows only in the cents.
  EXPECT_EQ(t->amount(), 12.345);
  EXPECT_EQ(t->cents(), 1235);
  EXPECT_EQ(t->purpose(), "Raete");
  EXPECT_EQ(t->eref(), "");
  EXPECT_EQ(t->ultimate_name(), "UeN");
  EXPECT_EQ(t->account(), acc);
  EXPECT_EQ(SEPATransaction::make(acc, 1, std::nullopt, due, "K")->purpose(), "");
}

TEST(TransactionList, AddsAndTotalsInCents) {
  auto acc = plain_account();
  Date due = 2014y / 6 / 3;
  SEPATransactionList list("KREF", due, "NORM");
  EXPECT_EQ(list.count(), 0u);
  EXPECT_EQ(list.total_cents(), 0);
  auto a = SEPATransaction::make(acc, 0.015, std::nullopt, due, "KREF");
  auto b = SEPATransaction::make(acc, 0.015, std::nullopt, due, "KREF");
  auto c = SEPATransaction::make(acc, 0.1, std::nullopt, due, "KREF");
  for (auto& t : {a, b, c}) list.add(t);
  EXPECT_EQ(list.transactions(), (std::vector<std::shared_ptr<SEPATransaction>>{a, b, c}));
  // Each amount is rounded by itself and then added: 2 + 2 + 10 = 14. Adding first would give 0.13
  // and a total of 13, one cent off the sum of the single transactions.
  EXPECT_EQ(list.total_cents(), 2 + 2 + 10);  // the amounts as written
  EXPECT_EQ(message([&] { list.add(a); }), "transaction is already in the list");
  EXPECT_EQ(message([&] { list.add(SEPATransaction::make(acc, 1, std::nullopt, 2014y / 6 / 4, "KREF")); }),
            "transcation does not match");
  EXPECT_EQ(message([&] { list.add(SEPATransaction::make(acc, 1, std::nullopt, due, "OTHER")); }),
            "transcation does not match");
  EXPECT_EQ(message([&] { list.add(nullptr); }), "transaction must be of type 'SEPATransaction'");
  // The refused ones, null included, have left the list as it was.
  EXPECT_EQ(list.count(), 3u);
}

// A transaction may sit in several lists of its KREF, once in each; a list
// made where a dropped one lived is another list.
TEST(TransactionList, OnceInEachList) {
  auto acc = plain_account();
  Date due = 2014y / 6 / 3;
  auto a = SEPATransaction::make(acc, 1, std::nullopt, due, "KREF");
  auto b = SEPATransaction::make(acc, 2, std::nullopt, due, "KREF");
  // Equal in reference, date and type, so only their identity tells the two lists apart.
  SEPATransactionList first("KREF", due, "NORM"), second("KREF", due, "NORM");
  first.add(a);
  second.add(b);
  second.add(a);  // first taken by another list
  EXPECT_EQ(message([&] { second.add(a); }), "transaction is already in the list");
  EXPECT_EQ(message([&] { second.add(b); }), "transaction is already in the list");
  EXPECT_EQ(message([&] { first.add(a); }), "transaction is already in the list");
  // The other way round: b went into the second list first, a into the first. The order must not
  // matter.
  first.add(b);
  EXPECT_EQ(first.count(), 2u);
  EXPECT_EQ(second.count(), 2u);
  EXPECT_EQ(second.total_cents(), 300);
  for (int i = 0; i < 3; ++i) {
    // The list is freed at the end of each round, so the next one may get the same address.
    // Membership recorded by address alone would then refuse a in the second round.
    auto again = std::make_unique<SEPATransactionList>("KREF", due, "NORM");
    again->add(a);
    again->add(b);
    EXPECT_EQ(message([&] { again->add(a); }), "transaction is already in the list");
  }
}
