/*
 * Exercises the SEPA payment documents CreditTransfer and DirectDebit and the streaming XML writer
 * in sepa::detail. The tests build accounts and mandates with small factories, add payments, then
 * check grouping, due dates, error texts and rendered XML, which is parsed again or validated
 * against a pain schema. Due dates and message ids depend on a process-wide clock and the clearing
 * check on process-wide bank data, so guard objects install these and must be alive before the
 * calls that read them. Error texts are compared whole, so rewording a message in the library
 * breaks these tests.
 */
#include "ebics/sepa_document.hpp"

#include <gtest/gtest.h>
#include <libxml/xmlschemas.h>

#include <set>
#include <string>
#include <vector>

#include "ebics/bankdata.hpp"
#include "ebics/clock.hpp"
#include "ebics/error.hpp"
#include "ebics/iban.hpp"
#include "ebics/xml.hpp"
#include "sepa/document_xml.hpp"

using namespace ebics;
using sepa::Date;
using sepa::DueDate;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

namespace {

// EBICS_TEST_DATA is a macro the build must supply as a string. The bank directory files and the
// pain schemas are both looked up below it.
const std::string kData = std::string(EBICS_TEST_DATA);

Date ymd(int y, unsigned m, unsigned d) { return Date{year{y}, month{m}, day{d}}; }

DateTime at(int y, int m, int d, int hh, int mm) {
  DateTime t;
  t.year = y;
  t.month = m;
  t.day = d;
  t.has_time = true;
  t.hour = hh;
  t.minute = mm;
  return t;
}

// Sets the process clock for one test and restores the system clock.
struct WithClock {
  explicit WithClock(DateTime now) { set_clock(std::make_shared<FixedClock>(now)); }
  ~WithClock() { set_clock(nullptr); }
};

// Installs the directory files as process-wide bank data for one scope. The destructor has to
// clear them again, because ClearingDirectorySwitchNeedsBankData expects to run with none
// installed.
struct WithBankData {
  WithBankData() { iban::set_bank_data(bankdata::BankData::load({kData + "/iban/bankcodes_20250908.txt",
                                                                  kData + "/iban/scl_20250915.csv", {}, {}})); }
  ~WithBankData() { iban::set_bank_data(nullptr); }
};

sepa::Holder holder(const char* name) {
  sepa::Holder h;
  h.name = sepa::Text(name);
  return h;
}

std::shared_ptr<sepa::Account> account(const char* iban, const char* bic, const char* name) {
  return sepa::Account::make(iban, std::string_view(bic), holder(name));
}

// Makes a new account on each call, so a setter used in one test cannot affect another. It has
// neither creditor id nor mandate, and some tests rely on that to provoke the errors for a missing
// one.
std::shared_ptr<sepa::Account> local() { return account("DE89370400440532013000", "COBADEFFXXX", "Firma Mueller GmbH"); }
std::shared_ptr<sepa::Account> french() { return account("FR1420041010050500013M02606", "BNPAFRPPXXX", "Societe Dupont"); }

std::shared_ptr<sepa::Account> creditor() {
  auto a = local();
  a->set_creditor_id("DE98ZZZ09999999999");
  return a;
}

// A debtor whose mandate comes from a record (flags, creditor id, dates).
std::shared_ptr<sepa::Account> debtor_with(sepa::Mandate::Record r, const char* iban = "DE02120300000000202051",
                                           const char* bic = "BYLADEM1001") {
  // The record came in by value, so filling in its debtor leaves the caller's copy alone and one
  // record can serve several debtors. Only the account is returned; tests later reach the mandate
  // through its mandate().
  sepa::Mandate::AccountRecord a;
  a.iban = iban;
  a.bic = bic;
  a.name = "Max Mustermann";
  r.debtor = a;
  return sepa::Mandate::from_record(r)->debtor();
}

// Sets only the reference and the signing date. The flags, the creditor id and the execution date
// stay unset, which is not the same as false: an unset b2b flag, for example, is accepted by B2B,
// CORE and COR1 alike.
sepa::Mandate::Record mandate(const char* mref = "M-1") {
  sepa::Mandate::Record r;
  r.mref = mref;
  r.signed_on = "2014-01-15";
  return r;
}

// An absent element and an element without text both give "<missing>", so a wrong path shows up as
// a readable mismatch instead of a failed dereference.
std::string text_of(const xml::Element& root, const char* path) {
  auto e = root.find(path);
  return e && e.text() ? *e.text() : std::string("<missing>");
}

// Validates with libxml2's schema validator; returns the errors (empty: valid).
std::string schema_errors(const std::string& doc, const char* xsd) {
  std::string errors;
  std::string path = kData + "/schemas/pain/" + xsd;
  xmlSchemaParserCtxtPtr pc = xmlSchemaNewParserCtxt(path.c_str());
  xmlSchemaPtr schema = xmlSchemaParse(pc);
  // The parser context is no longer needed once the schema is parsed. Freeing it before the null
  // check means the early return below leaks nothing.
  xmlSchemaFreeParserCtxt(pc);
  if (!schema) return "schema " + path + " does not load";
  xmlSchemaValidCtxtPtr vc = xmlSchemaNewValidCtxt(schema);
  // The lambda captures nothing, so it converts to the plain function pointer libxml2 wants. The
  // string to fill travels as the context pointer, and several errors end up joined in it.
  xmlSchemaSetValidStructuredErrors(
      vc, [](void* ctx, xmlErrorPtr e) { *static_cast<std::string*>(ctx) += e->message ? e->message : "?"; }, &errors);
  xmlDocPtr d = xmlReadMemory(doc.data(), int(doc.size()), "doc.xml", nullptr, XML_PARSE_NONET);
  // A null document must not reach the validator. In the other branch "invalid" stands in when
  // validation fails without any message, so that an empty result can keep meaning valid.
  if (!d) errors += "not well-formed";
  else if (xmlSchemaValidateDoc(vc, d) != 0 && errors.empty()) errors = "invalid";
  if (d) xmlFreeDoc(d);
  xmlSchemaFreeValidCtxt(vc);
  // The validation context refers to the schema, so the schema is freed after it.
  xmlSchemaFree(schema);
  return errors;
}

// Runs f and returns the text of the Error it throws, or "<no error>" when it returns normally.
// Exceptions of other types are not caught and fail the test by themselves.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

// The streaming writer must give the bytes of the element layer for the
// same tree: declaration, indentation, escapes, the root's line break.
TEST(SepaDocumentWriter, EqualsElementLayer) {
  // Holds the characters XML has to escape in text, both kinds of quote, and a carriage return,
  // which a parser would turn into a line feed if it were written raw.
  const std::string nasty = "a&b<c>d\re\"f'g";
  sepa::detail::XmlWriter w("Document", "urn:x");
  w.open("A");
  w.leaf("B", nasty);
  w.leaf("C", "Ccy", "x\"y&<z>\n\t", "1.00");
  // The text comes first and the nested element names follow, so this writes D around E around F
  // with "deep" inside, as the tree below spells out.
  w.path("deep", "D", "E", "F");
  w.leaf("G", int64_t(-42));
  w.close("A");
  w.leaf("H", "");
  std::string streamed = w.finish();

  xml::ElementMaker E("urn:x");
  auto doc = E("Document", {E("A", {E("B", {nasty}), E("C", {"1.00"}, {{"Ccy", "x\"y&<z>\n\t"}}),
                                    E("D", {E("E", {E("F", {"deep"})})}), E("G", {"-42"})}),
                            E("H", {""})});
  // The writer indents as it goes, while the tree gets its whitespace here. Without this step the
  // two strings would differ in layout.
  xml::prettify(doc);
  EXPECT_EQ(streamed, doc.render());

  // What the element layer refuses cannot reach a document either.
  for (std::string bad : {std::string("a\x01b"), std::string("M\xfcller"), std::string("x\0y", 3)}) {
    // A fresh writer for each bad string keeps one refusal from influencing the next. The hex
    // escape in the first string runs on through the b, so it holds the single control byte 0x1B;
    // the second is Latin-1 and not valid UTF-8; the third needs its explicit length to get past
    // the NUL.
    sepa::detail::XmlWriter v("Document", "urn:x");
    EXPECT_EQ(error_of([&] { v.leaf("A", bad); }),
              "All strings must be XML compatible: Unicode or ASCII, no NULL bytes or control characters");
  }
  sepa::detail::XmlWriter utf8("Document", "urn:x");
  utf8.leaf("A", "M\xc3\xbcller\tx");
  EXPECT_NE(utf8.finish().find("<A>M\xc3\xbcller\tx</A>"), std::string::npos);
}

TEST(SepaDocument, MessageIdsAreUniqueUnderAStandingClock) {
  // With the clock standing still the time alone cannot tell two ids apart, so the generator has
  // to move its time part forward on its own.
  WithClock clock(at(2026, 12, 16, 9, 0));
  std::set<std::string> ids;
  std::string previous_time;
  for (int i = 0; i < 2000; ++i) {
    std::string id = sepa::make_message_id();
    ASSERT_EQ(id.size(), 16u) << id;
    for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) << id;
    // Skips the first four characters and keeps the twelve that must grow from id to id. Comparing
    // them as text works because ASCII puts the digits before the capital letters, the same order
    // as their base 36 values. The empty starting value sorts before any of them.
    std::string time = id.substr(4);
    ASSERT_GT(time, previous_time);  // same length, so text order is number order
    previous_time = time;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 2000u);
}

TEST(SepaDocument, ConstructionChecksInOrder) {
  // Several arguments are wrong at once here, and the message shows which check comes first:
  // account, then purpose code, then priority. The next lines mend one argument at a time.
  EXPECT_EQ(error_of([] { sepa::CreditTransfer(nullptr, 14.0, true, "nope", "URGP"); }),
            "account must be of type 'Account'");
  EXPECT_EQ(error_of([] { sepa::CreditTransfer(local(), 14.0, true, "sala", "URGP"); }), "unknown purpose code 'sala'");
  EXPECT_EQ(error_of([] { sepa::CreditTransfer(local(), 14.0, true, "SALA", "URGP"); }), "priority must be NORM or HIGH");
  EXPECT_EQ(error_of([] { sepa::CreditTransfer(local(), 14.0, true, std::nullopt, ""); }),
            "priority must be NORM or HIGH");
  // An empty purpose code counts as none, whereas an empty priority is an error. Priority ignores
  // case, but purpose codes do not, as "sala" above shows.
  EXPECT_EQ(sepa::CreditTransfer(local(), 14.0, true, "", "high").priority(), "HIGH");

  // The type is checked before the account, so the null account goes unreported. Lower-case types
  // are accepted and stored in upper case.
  EXPECT_EQ(error_of([] { sepa::DirectDebit("SDD", nullptr); }), "invalid direct debit type 'SDD'");
  EXPECT_EQ(error_of([] { sepa::DirectDebit("core", nullptr); }), "account must be of type 'Account'");
  EXPECT_EQ(error_of([] { sepa::DirectDebit("core", creditor(), 36.0, true, "XXXX"); }), "unknown purpose code 'XXXX'");
  EXPECT_EQ(error_of([] { sepa::DirectDebit("core", local()); }), "missing creditor-id for account");
  EXPECT_EQ(sepa::DirectDebit("b2b", creditor()).type(), "B2B");
}

TEST(SepaDocument, GroupsByKrefInInsertionOrder) {
  WithClock clock(at(2026, 12, 16, 9, 0));
  sepa::CreditTransfer doc(local());
  auto t1 = doc.add_transaction(french(), 10.0, sepa::Text("a"), std::nullopt, std::nullopt,
                                DueDate::on(ymd(2026, 12, 21)));
  // The group reference is made of message id, due date, payment method and priority. FUYR is the
  // day number of 2026-12-21 in base 36: 15*46656 + 30*1296 + 34*36 + 27 = 739971, counting
  // 0001-01-01 as day 1.
  EXPECT_EQ(t1->kref(), doc.message_id() + "-FUYR-TRF-NORM");
  // The time of day is dropped from the due date, so this payment joins the group of the first
  // one. The March date below is already past under this clock and is still taken as given.
  doc.add_transaction(french(), 20.0, sepa::Text("b"), std::nullopt, std::nullopt, DueDate::iso("2026-12-21T10:15:00"));
  doc.add_transaction(french(), 30.0, sepa::Text("c"), std::nullopt, std::nullopt, DueDate::iso("2026-03-02"));
  // No due date: today (a business day, before the cut-off).
  auto t4 = doc.add_transaction(french(), 40.0, sepa::Text("d"));
  EXPECT_EQ(t4->due_date(), ymd(2026, 12, 16));
  ASSERT_EQ(doc.size(), 3u);
  // Groups keep the order in which their dates first appeared and are not sorted: December 21,
  // March 2, December 16.
  EXPECT_EQ(doc.groups()[0]->due_date(), ymd(2026, 12, 21));
  EXPECT_EQ(doc.groups()[0]->count(), 2u);
  EXPECT_EQ(doc.groups()[1]->due_date(), ymd(2026, 3, 2));
  // Cutting off the sixteen characters of the message id leaves the part that depends on the date,
  // the method and the priority.
  EXPECT_EQ(doc.groups()[2]->kref().substr(16), "-" + b36encode(uint64_t(sepa::to_ordinal(ymd(2026, 12, 16)))) + "-TRF-NORM");
}

TEST(SepaDocument, RefusedPaymentsChangeNothing) {
  WithClock clock(at(2026, 12, 16, 9, 0));
  sepa::CreditTransfer doc(local());
  // One accepted payment, due today, gives the document a group whose count would reveal a payment
  // that was refused but still booked.
  doc.add_transaction(french(), 1.0, sepa::Text("x"));
  struct Case {
    double amount;
    DueDate due;
    std::string message;
  };
  // The first row uses a date without a group, so creating the group before checking the amount
  // would raise the size to 2. The month error has to surface inside add_transaction, which means
  // DueDate::iso holds its text unparsed until then.
  std::vector<Case> cases = {
      {0.0, DueDate::on(ymd(2027, 1, 4)), "invalid amount '0.00'"},
      {5.0, DueDate::other(), "'due_date' must be of type date, datetime, str or int"},
      {0.0, DueDate::other(), "'due_date' must be of type date, datetime, str or int"},  // due date first
      {5.0, DueDate::days(-1), "'due_date' must be of type date, datetime, str or int"},
      {5.0, DueDate::iso("2026-13-01"), "month must be in 1..12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { doc.add_transaction(french(), c.amount, sepa::Text("x"), std::nullopt, std::nullopt, c.due); }),
              c.message);
    EXPECT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc.groups()[0]->count(), 1u);
  }
  EXPECT_EQ(error_of([&] { doc.add_transaction(nullptr, 5.0, sepa::Text("x")); }), "account must be of type 'Account'");
}

TEST(SepaDocument, ClearingDirectoryTestBySchemeOfTheType) {
  WithBankData bank;
  WithClock clock(at(2014, 6, 2, 9, 0));
  sepa::CreditTransfer doc(local());
  // The check is on by default only where bank data is present and the local account is German, as
  // the French account on the next line shows.
  EXPECT_TRUE(doc.scl_check());  // German local account with bank data
  EXPECT_FALSE(sepa::CreditTransfer(french()).scl_check());
  doc.add_transaction(french(), 1.0, sepa::Text("x"));  // BNPAFRPPXXX takes SCT
  // A BIC outside the directory, and one listed but not for COR1.
  EXPECT_EQ(error_of([&] { doc.add_transaction(account("FR1420041010050500013M02606", "BNPAFRPPPAR", "Dupont"), 1.0,
                                               sepa::Text("x")); }),
            "payment order type not supported by BIC \"BNPAFRPPPAR\"");
  sepa::DirectDebit cor1("COR1", creditor());
  // Debtor and creditor are both German, so the country rule for COR1 passes and the clearing
  // directory decides. The same debtor is then accepted for CORE, and for COR1 once the check is
  // switched off.
  auto debtor = debtor_with(mandate(), "DE89370400440532013000", "COBADEFFXXX");
  EXPECT_EQ(error_of([&] { cor1.add_transaction(debtor, 1.0, sepa::Text("x")); }),
            "payment order type not supported by BIC \"COBADEFFXXX\"");
  EXPECT_EQ(cor1.size(), 0u);
  sepa::DirectDebit core("CORE", creditor());
  core.add_transaction(debtor, 1.0, sepa::Text("x"));  // SDD: the COR column
  cor1.set_scl_check(false);
  cor1.add_transaction(debtor, 1.0, sepa::Text("x"));
  EXPECT_EQ(cor1.size(), 1u);
}

TEST(SepaDocument, ClearingDirectorySwitchNeedsBankData) {
  // No bank data guard is used here. Switching the check on then throws and leaves the flag as it
  // was, while switching it off needs no data.
  sepa::CreditTransfer doc(local());
  EXPECT_FALSE(doc.scl_check());
  EXPECT_EQ(error_of([&] { doc.set_scl_check(true); }), "Ledgerix library not loaded");
  EXPECT_FALSE(doc.scl_check());
  doc.set_scl_check(false);
}

TEST(SepaCreditTransfer, RendersAmountsInCentsAndLeavesOutWhatTheSchemaRefuses) {
  WithClock clock(at(2026, 12, 16, 9, 0));
  auto debtor = local();
  debtor->set_ultimate_name(sepa::Text("Mueller Holding"));
  sepa::CreditTransfer doc(debtor, 14.0, false, "SALA", "HIGH");
  auto cred = french();
  // Halves round up to the cent, so 0.015 becomes 0.02. The double nearest to 0.015 lies slightly
  // below it, so rounding the exact binary value would give 0.01 instead.
  doc.add_transaction(cred, 0.015, sepa::Text("Rechnung 1"), sepa::Text("E2E-1"), std::string("GDDS"));
  doc.add_transaction(cred, 0.015, std::nullopt);  // no purpose: no RmtInf
  doc.add_transaction(cred, 12.345, sepa::Text("x"), std::nullopt, std::nullopt, DueDate::on(ymd(2027, 1, 4)));
  // The payments hold the same account object as this test, so a name set after adding still
  // appears in the output.
  cred->set_ultimate_name(sepa::Text("Dupont Fils"));  // read when rendering
  std::string out = doc.render();
  EXPECT_EQ(schema_errors(out, "pain.001.003.03.xsd"), "");
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(out.rfind("<?xml version='1.0' encoding='utf-8'?>\n<Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:pain.001.003.03\">\n  <CstmrCdtTrfInitn>\n    <GrpHdr>\n", 0), 0u);
  EXPECT_NE(out.find("<PmtMtd>TRF</PmtMtd>"), std::string::npos);
  EXPECT_EQ(out.find("<RmtInf>\n              <Ustrd></Ustrd>"), std::string::npos);

  auto root = xml::parse(out);
  EXPECT_EQ(text_of(root, "CstmrCdtTrfInitn/GrpHdr/NbOfTxs"), "3");
  // The control sum adds amounts already rounded to cents. Adding first would give 0.015 + 0.015 +
  // 12.345 = 12.375 and so 12.38, which would disagree with the amounts listed in the file.
  EXPECT_EQ(text_of(root, "CstmrCdtTrfInitn/GrpHdr/CtrlSum"), "12.39");  // 0.02 + 0.02 + 12.35
  EXPECT_EQ(text_of(root, "CstmrCdtTrfInitn/GrpHdr/CreDtTm").size(), 20u);
  auto blocks = root.findall("CstmrCdtTrfInitn/PmtInf");
  // The two payments without a due date share today's block and the one for January gets its own.
  // ASSERT stops the test here, because the lines below index into the vector.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(text_of(blocks[0], "CtrlSum"), "0.04");
  EXPECT_EQ(text_of(blocks[0], "BtchBookg"), "false");
  EXPECT_EQ(text_of(blocks[0], "PmtTpInf/InstrPrty"), "HIGH");
  EXPECT_EQ(text_of(blocks[0], "PmtTpInf/CtgyPurp/Cd"), "SALA");
  EXPECT_EQ(text_of(blocks[0], "ReqdExctnDt"), "2026-12-16");
  EXPECT_EQ(text_of(blocks[1], "ReqdExctnDt"), "2027-01-04");
  auto txs = blocks[0].findall("CdtTrfTxInf");
  ASSERT_EQ(txs.size(), 2u);
  EXPECT_EQ(text_of(txs[0], "Amt/InstdAmt"), "0.02");
  EXPECT_EQ(txs[0].find("Amt/InstdAmt").get("Ccy"), "EUR");
  EXPECT_EQ(text_of(txs[0], "PmtId/EndToEndId"), "E2E-1");
  EXPECT_EQ(text_of(txs[1], "PmtId/EndToEndId"), "NOTPROVIDED");
  EXPECT_EQ(text_of(txs[0], "UltmtDbtr/Nm"), "Mueller Holding");
  EXPECT_EQ(text_of(txs[0], "UltmtCdtr/Nm"), "Dupont Fils");
  EXPECT_EQ(text_of(txs[0], "Purp/Cd"), "GDDS");
  EXPECT_EQ(text_of(txs[0], "RmtInf/Ustrd"), "Rechnung 1");
  std::vector<std::string> names;
  for (auto& c : txs[1].children()) names.push_back(c.local_name());
  // Comparing the full list checks the order, which the schema prescribes, and also proves that
  // Purp and RmtInf are absent when neither was given.
  EXPECT_EQ(names, (std::vector<std::string>{"PmtId", "Amt", "UltmtDbtr", "CdtrAgt", "Cdtr", "CdtrAcct", "UltmtCdtr"}));
  EXPECT_EQ(text_of(blocks[1], "CdtTrfTxInf/Amt/InstdAmt"), "12.35");

  sepa::CreditTransfer empty(local());
  EXPECT_EQ(error_of([&] { empty.render(); }), "document contains no transactions");
}

TEST(SepaDirectDebit, MandateChecksInOrder) {
  WithClock clock(at(2014, 6, 2, 11, 0));
  auto closed = mandate();
  closed.closed = true;
  auto unsigned_ = mandate();
  unsigned_.signed_on.reset();
  // A one-off mandate is used up by its first execution. With recurrent true, the same executed
  // date would only make the next collection RCUR.
  auto used_one_off = mandate();
  used_one_off.recurrent = false;
  used_one_off.executed = "2014-03-01";
  auto other_cid = mandate();
  other_cid.cid = "DE37ZZZ00000000001";
  auto same_cid = mandate();
  same_cid.cid = "DE98ZZZ09999999999";
  auto b2b = mandate();
  b2b.b2b = true;
  // The b2b flag has three states: true admits only B2B, false shuts B2B out, and unset admits
  // every type.
  auto core = mandate();
  core.b2b = false;
  auto core_blank = core;
  core_blank.mref = "M 1";
  auto plain = local();

  struct Case {
    const char* type;
    std::shared_ptr<sepa::Account> debtor;
    std::string message;
  };
  // Most rows have a single defect. Two have a pair and so pin the order: the French account
  // without a mandate fails on its country first, and 'M 1' with b2b false fails on the scheme
  // before its reference is looked at. An empty message means the payment must be accepted.
  std::vector<Case> cases = {
      {"COR1", debtor_with(mandate(), "FR1420041010050500013M02606", "BNPAFRPPXXX"),
       "country of IBAN does not match for COR1"},
      {"COR1", french(), "country of IBAN does not match for COR1"},  // before the missing mandate
      {"CORE", plain, "account has no mandate"},
      {"CORE", debtor_with(other_cid), "creditor-id mismatch"},
      {"CORE", debtor_with(unsigned_), "mandate 'M-1' already executed or expired"},
      {"CORE", debtor_with(closed), "mandate 'M-1' already executed or expired"},
      {"CORE", debtor_with(used_one_off), "mandate 'M-1' already executed or expired"},
      {"CORE", debtor_with(b2b), "mandate 'M-1' is B2B only"},
      {"COR1", debtor_with(b2b), "mandate 'M-1' is B2B only"},
      {"B2B", debtor_with(core), "'M-1' is not a B2B mandate"},
      // A stored mandate loads with any reference; the document refuses one
      // that MndtId cannot carry, after the checks above.
      {"CORE", debtor_with(mandate("M 1")), "mref contains invalid characters"},
      {"CORE", debtor_with(mandate("")), "mref contains invalid characters"},
      {"CORE", debtor_with(mandate("M_1")), "mref contains invalid characters"},
      {"CORE", debtor_with(mandate("M\xc3\xbc")), "mref contains invalid characters"},
      {"CORE", debtor_with(mandate(std::string(36, 'M').c_str())), "max length of mref exceeded"},
      {"B2B", debtor_with(core_blank), "'M 1' is not a B2B mandate"},
      {"CORE", debtor_with(mandate("A+?/-:().,'z9")), ""},
      {"CORE", debtor_with(same_cid), ""},
      {"B2B", debtor_with(b2b), ""},
      {"B2B", debtor_with(mandate()), ""},  // the flag not said: every type
      {"COR1", debtor_with(mandate()), ""},
      {"CORE", debtor_with(mandate(), "FR1420041010050500013M02606", "BNPAFRPPXXX"), ""},  // CORE compares no countries
  };
  for (const auto& c : cases) {
    sepa::DirectDebit doc(c.type, creditor());
    std::string got = error_of([&] { doc.add_transaction(c.debtor, 1.0, sepa::Text("x")); });
    EXPECT_EQ(got, c.message.empty() ? "<no error>" : c.message) << c.type;
    // Each row has its own document, so the size is 1 after success and 0 after a refusal, which
    // must leave no empty group behind.
    EXPECT_EQ(doc.size(), c.message.empty() ? 1u : 0u);
  }
}

// Monday 2 June 2014 with the default cut-off of 36 hours; 9 June is Whit
// Monday. At 12:00 the cut-off hour is reached and every date moves a day.
TEST(SepaDirectDebit, LeadDaysBySchemeAndSequence) {
  auto frst = mandate();
  frst.recurrent = true;  // never executed: FRST
  auto rcur = mandate();
  rcur.recurrent = true;
  rcur.executed = "2014-05-02";  // executed: RCUR
  struct Case {
    const char* type;
    sepa::Mandate::Record record;
    Date at_11, at_12;
  };
  // The 36 hours amount to one extra day plus a limit at 12:00. At 11:00 counting starts from
  // Tuesday 3 June: one day gives the 4th, two the 5th, and five (4, 5, 6, 10, 11) the 11th,
  // skipping the weekend and Whit Monday. At 12:00 it starts from the 4th, and five days end on
  // the 12th.
  std::vector<Case> cases = {
      {"CORE", frst, ymd(2014, 6, 11), ymd(2014, 6, 12)},
      {"CORE", mandate(), ymd(2014, 6, 11), ymd(2014, 6, 12)},  // OOFF
      {"CORE", rcur, ymd(2014, 6, 5), ymd(2014, 6, 6)},
      {"COR1", frst, ymd(2014, 6, 4), ymd(2014, 6, 5)},
      {"B2B", rcur, ymd(2014, 6, 4), ymd(2014, 6, 5)},
  };
  for (const auto& c : cases) {
    for (int hour : {11, 12}) {
      // Lives for one pass and must exist before the payment is added, since the due date is
      // worked out then. Its destructor resets the clock, which is why the checks after the loop
      // install their own.
      WithClock clock(at(2014, 6, 2, hour, 0));
      sepa::DirectDebit doc(c.type, creditor());
      auto t = doc.add_transaction(debtor_with(c.record), 1.0, sepa::Text("x"));
      EXPECT_EQ(t->due_date(), hour == 11 ? c.at_11 : c.at_12) << c.type << " " << hour;
    }
  }
  // A recurrent mandate never executed, with RCUR set by hand, still needs five
  // days; a flag not said counts as not recurrent.
  WithClock clock(at(2014, 6, 2, 11, 0));
  sepa::DirectDebit doc("CORE", creditor());
  auto never = debtor_with(frst);
  never->mandate()->set_sequence_type("RCUR");
  EXPECT_EQ(doc.lead_days(*never->mandate()), 5);
  auto unsaid = debtor_with(mandate());
  unsaid->mandate()->set_sequence_type("RCUR");
  EXPECT_EQ(doc.lead_days(*unsaid->mandate()), 2);

  // Given lead days are raised to the scheme's, never lowered; explicit dates
  // stay as they are, even in the past.
  auto r = debtor_with(rcur);
  auto f = debtor_with(frst);
  struct Given {
    std::shared_ptr<sepa::Account> debtor;
    DueDate due;
    std::optional<Date> expected;
  };
  // The number of days is the larger of the given and the required: 3 stays 3 for RCUR (at least
  // 2) but becomes 5 for FRST, and -4 becomes 2. A credit transfer refuses negative days instead.
  // The expected dates are computed under the same 11:00 clock.
  std::vector<Given> given = {
      {r, DueDate::days(3), sepa::get_due_date(3, 36.0)},   {f, DueDate::days(3), sepa::get_due_date(5, 36.0)},
      {f, DueDate::days(10), sepa::get_due_date(10, 36.0)}, {r, DueDate::days(-4), sepa::get_due_date(2, 36.0)},
      {r, DueDate::on(ymd(2014, 6, 1)), ymd(2014, 6, 1)},  {f, DueDate::iso("2014-06-03"), ymd(2014, 6, 3)},
  };
  for (const auto& g : given) EXPECT_EQ(doc.add_transaction(g.debtor, 1.0, sepa::Text("x"), std::nullopt, std::nullopt, g.due)->due_date(), *g.expected);
}

TEST(SepaDirectDebit, RendersTheMandateAsItIsAtRenderTime) {
  WithClock clock(at(2014, 6, 2, 9, 0));
  sepa::DirectDebit doc("CORE", creditor(), 36.0, true, "SALA");
  auto debtor = local();
  // The last two arguments mark the first and the last collection: true and false give FRST, false
  // twice gives RCUR.
  debtor->set_mandate("MREF-1", "2014-01-15 10:00:00", true, false);  // FRST
  auto rcur = account("DE02120300000000202051", "BYLADEM1001", "Erika Musterfrau");
  rcur->set_mandate("MREF-2", "2013-05-02", false, false);  // RCUR
  doc.add_transaction(debtor, 100.0, sepa::Text("Beitrag"), std::nullopt, std::nullopt, DueDate::on(ymd(2014, 6, 10)));
  doc.add_transaction(rcur, 0.015, sepa::Text(""), sepa::Text("E2E"), std::string("SALA"), DueDate::on(ymd(2014, 6, 10)));
  doc.add_transaction(rcur, 0.015, sepa::Text("y"), std::nullopt, std::nullopt, DueDate::on(ymd(2014, 6, 10)));
  // Replaces the mandate after its payment was added. The new one is FRST as well, so it still
  // fits the sequence type of the block the payment was put in.
  debtor->set_mandate("MREF-1B", "2014-02-01", true, false);
  rcur->set_ultimate_name(sepa::Text("Musterfrau Senior"));

  std::string out = doc.render();
  EXPECT_EQ(schema_errors(out, "pain.008.003.02.xsd"), "");
  EXPECT_NE(out.find("<PmtMtd>DD</PmtMtd>"), std::string::npos);
  EXPECT_NE(out.find("<Cd>CORE</Cd>"), std::string::npos);
  auto root = xml::parse(out);
  // Again a sum of rounded cents: 100.00 + 0.02 + 0.02.
  EXPECT_EQ(text_of(root, "CstmrDrctDbtInitn/GrpHdr/CtrlSum"), "100.04");
  auto blocks = root.findall("CstmrDrctDbtInitn/PmtInf");
  ASSERT_EQ(blocks.size(), 2u);  // one due date, two sequence types
  EXPECT_EQ(text_of(blocks[0], "PmtTpInf/SeqTp"), "FRST");
  EXPECT_EQ(text_of(blocks[1], "PmtTpInf/SeqTp"), "RCUR");
  EXPECT_EQ(text_of(blocks[0], "ReqdColltnDt"), text_of(blocks[1], "ReqdColltnDt"));
  EXPECT_EQ(text_of(blocks[1], "CtrlSum"), "0.04");
  EXPECT_EQ(text_of(blocks[0], "CdtrSchmeId/Id/PrvtId/Othr/Id"), "DE98ZZZ09999999999");
  EXPECT_EQ(text_of(blocks[0], "CdtrSchmeId/Id/PrvtId/Othr/SchmeNm/Prtry"), "SEPA");
  EXPECT_EQ(text_of(blocks[0], "PmtTpInf/CtgyPurp/Cd"), "SALA");
  auto first = blocks[0].find("DrctDbtTxInf");
  EXPECT_EQ(text_of(first, "DrctDbtTx/MndtRltdInf/MndtId"), "MREF-1B");
  EXPECT_EQ(text_of(first, "DrctDbtTx/MndtRltdInf/DtOfSgntr"), "2014-02-01");
  EXPECT_EQ(text_of(first, "DrctDbtTx/MndtRltdInf/AmdmntInd"), "false");
  EXPECT_EQ(text_of(first, "InstdAmt"), "100.00");
  std::vector<std::string> names;
  for (auto& c : first.children()) names.push_back(c.local_name());
  EXPECT_EQ(names, (std::vector<std::string>{"PmtId", "InstdAmt", "DrctDbtTx", "DbtrAgt", "Dbtr", "DbtrAcct", "RmtInf"}));
  auto second = blocks[1].find("DrctDbtTxInf");
  EXPECT_EQ(text_of(second, "UltmtDbtr/Nm"), "Musterfrau Senior");
  EXPECT_EQ(text_of(second, "PmtId/EndToEndId"), "E2E");
  EXPECT_EQ(text_of(second, "Purp/Cd"), "SALA");
  // This payment was given an empty purpose text, which is treated like none at all, so no empty
  // RmtInf is written.
  EXPECT_FALSE(second.find("RmtInf"));
}

// What render() reads from accounts that can change after the payments were
// added is refused, never written into a document its schema rejects.
TEST(SepaDirectDebit, RenderRefusesACreditorIdChangedAfterAdding) {
  WithClock clock(at(2014, 6, 2, 9, 0));
  auto debtor = local();
  debtor->set_mandate("MREF-1", "2014-01-15", true, false);
  auto cred = creditor();
  sepa::DirectDebit doc("CORE", cred);
  doc.add_transaction(debtor, 1.0, sepa::Text("x"));
  EXPECT_EQ(schema_errors(doc.render(), "pain.008.003.02.xsd"), "");
  // The document shares this account, so clearing the identifier takes effect at the next render.
  // The constructor's check for it cannot help by then, and render() has to repeat it.
  cred->set_creditor_id(std::nullopt);
  EXPECT_EQ(error_of([&] { doc.render(); }), "missing creditor-id for account");
  // A refused render leaves the document usable: once the identifier is back, the same payments
  // render to a valid file.
  cred->set_creditor_id("DE98ZZZ09999999999");
  EXPECT_EQ(schema_errors(doc.render(), "pain.008.003.02.xsd"), "");

  // A creditor read from a stored mandate carries its record's identifier
  // unchecked.
  sepa::Mandate::Record r = mandate();
  r.cid = "XX";
  sepa::Mandate::AccountRecord a;
  a.iban = "DE89370400440532013000";
  a.bic = "COBADEFFXXX";
  a.name = "Verein";
  r.creditor = a;
  auto stored = sepa::Mandate::from_record(r);
  // The constructor asks only whether an identifier is present, so "XX" gets through here and
  // through add_transaction. Its form is checked when rendering.
  sepa::DirectDebit doc2("CORE", stored->creditor());
  doc2.add_transaction(debtor, 1.0, sepa::Text("x"));
  EXPECT_EQ(error_of([&] { doc2.render(); }), "invalid creditor id 'XX'");
}
