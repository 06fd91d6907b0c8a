// The purpose-code tables, the mandate form texts and their filling.
#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "ebics/error.hpp"
#include "ebics/sepa.hpp"

namespace ebics::sepa {

namespace detail {
namespace {
// Guards live_set(). Constructor, destructor and is_live() each take it, so objects may come and
// go on several threads.
std::mutex live_mutex;
// The addresses of the Live objects that exist now. The set is created on first use, so a static
// object in another source file can register during start-up. It is never deleted on purpose: a
// static object destroyed late at exit can still remove itself from it.
std::unordered_set<const Live*>& live_set() {
  static auto* set = new std::unordered_set<const Live*>();
  return *set;
}
}  // namespace
// Registers the address of the Live part of the object. In a class with several bases that may
// differ from the address of the whole object, so is_live() has to be asked with a pointer to
// Live.
Live::Live() {
  std::lock_guard<std::mutex> lock(live_mutex);
  live_set().insert(this);
}
// A copy is an object of its own and needs its own entry. Delegating to the default constructor
// registers the new address; a compiler-generated copy constructor would leave it out, and
// is_live() would then deny a living copy.
Live::Live(const Live&) : Live() {}
// A base destructor runs after those of the derived classes, so the address still counts as live
// while the derived part is being torn down. Code that relies on is_live() must allow for that.
Live::~Live() {
  std::lock_guard<std::mutex> lock(live_mutex);
  live_set().erase(this);
}
// Compares the address only and never looks through the pointer, so it may be asked about an
// object that is already gone. The answer describes the moment of the call: the mutex is free
// again on return, and another thread may then destroy the object. Null gives false.
bool Live::is_live(const Live* p) noexcept {
  std::lock_guard<std::mutex> lock(live_mutex);
  return p && live_set().count(p) != 0;
}
}  // namespace detail

// The rows stand in ascending order of their codes, and has_code() depends on it because it
// searches by halving. A new row belongs at its sorted place; put at the end, it could be missed,
// and so could its neighbours.
const CodeTable& category_purpose_codes() {
  // Built once, on the first call, with the language guarding against two threads doing it
  // together. The reference stays valid afterwards, so callers need no copy.
  static const CodeTable t = {
      {"BONU", "Transaction is the payment of a bonus."},
      {"CASH", "Transaction is a general cash management instruction."},
      {"CBLK", "A Service that is settling money for a bulk of card transactions, while referring to a specific "
               "transaction file or other information like terminal ID, card acceptor ID or other transaction "
               "details."},
      {"CCRD", "Transaction is related to a payment of credit card."},
      {"CORT", "Transaction is related to settlement of a trade, eg a foreign exchange deal or a securities "
               "transaction."},
      {"DCRD", "Transaction is related to a payment of debit card."},
      {"DIVI", "Transaction is the payment of dividends."},
      {"EPAY", "Transaction is related to ePayment via Online-Banking"},
      {"FCOL", "A Service that is settling card transaction related fees between two parties."},
      {"GOVT", "Transaction is a payment to or from a government department."},
      {"HEDG", "Transaction is related to the payment of a hedging operation."},
      {"ICCP", "Transaction is reimbursement of credit card payment."},
      {"IDCP", "Transaction is reimbursement of debit card payment."},
      {"INTC", "Transaction is an intra-company payment, ie, a payment between two companies belonging to the "
               "same group."},
      {"INTE", "Transaction is the payment of interest."},
      {"LOAN", "Transaction is related to the transfer of a loan to a borrower."},
      {"OTHR", "Other payment purpose."},
      {"PENS", "Transaction is the payment of pension."},
      {"SALA", "Transaction is the payment of salaries."},
      {"SECU", "Transaction is the payment of securities."},
      {"SSBE", "Transaction is a social security benefit, ie payment made by a government to support "
               "individuals."},
      {"SUPP", "Transaction is related to a payment to a supplier."},
      {"TAXS", "Transaction is the payment of taxes."},
      {"TRAD", "Transaction is related to the payment of a trade finance transaction."},
      {"TREA", "Transaction is related to treasury operations.  E.g. financial contract settlement."},
      {"VATX", "Transaction is the payment of value added tax."},
      {"WHLD", "Transaction is the payment of withholding tax."},
  };
  return t;
}

// Descriptions after the definitions of the ISO 20022 external purpose
// code list.
const CodeTable& external_purpose_codes() {
  // The same sorting rule holds as for the category codes. The two lists overlap but are not
  // interchangeable: SALA is in both, whereas dividends are DIVI among the category codes and DIVD
  // here. A code therefore has to be checked against the list that belongs to its XML element,
  // CtgyPurp or Purp.
  static const CodeTable t = {
      {"ACCT", "Transaction moves funds between 2 accounts of same account holder at the same bank."},
      {"ADMG", "Transaction is related to a payment associated with administrative management."},
      {"ADVA", "Transaction is an advance payment."},
      {"AEMP", "Transaction is related to active employment personnel policy."},
      {"AGRT", "Transaction is related to the agricultural domain."},
      {"AIRB", "Transaction is a payment for air transport related business."},
      {"ALLW", "Transaction is the payment of allowances."},
      {"ALMY", "Transaction is the payment of alimony."},
      {"ANNI", "Transaction settles annuity related to credit, insurance, investments or other."},
      {"ANTS", "Transaction is a payment for anesthesia services."},
      {"AREN", "Transaction is related to a payment associated with an Account Receivable Entry."},
      {"BBSC", "Transaction is related to a payment made as incentive to encourage parents to have more children, "
               "benefit based on government criteria."},
      {"BECH", "Transaction is related to a payment made to assist parent or guardian to maintain child."},
      {"BENE", "Transaction is related to a payment to a person who is unemployed or disabled."},
      {"BEXP", "Transaction is related to a payment of business expenses."},
      {"BLDM", "Transaction is related to a payment associated with building maintenance."},
      {"BOCE", "Transaction is related to a payment associated with a Back Office Conversion Entry."},
      {"BONU", "Transaction is the payment of a bonus."},
      {"BUSB", "Transaction is a payment for bus transport related business."},
      {"CAFI", "Transaction is the payment of custodian account management fee where custodian bank and current "
               "account servicing bank coincide."},
      {"CASH", "Transaction is a general cash management instruction."},
      {"CBFF", "Transaction is related to capital building fringe fortune, ie capital building for retirement."},
      {"CBLK", "A Service that is settling money for a bulk of card transactions, while referring to a specific "
               "transaction file or other information like terminal ID, card acceptor ID or other transaction "
               "details."},
      {"CBTV", "Transaction is related to a payment of cable TV bill."},
      {"CCRD", "Transaction is related to a payment of credit card account."},
      {"CDBL", "Transaction is related to a payment of credit card bill."},
      {"CDCB", "Transaction is a purchase of goods and services with additional cash disbursement at the point "
               "of interaction (cashback)."},
      {"CDCD", "Transaction is a cash disbursement by card at the point of interaction."},
      {"CDCS", "Transaction is a cash disbursement with surcharging."},
      {"CDDP", "Transaction is a card payment with deferred debit."},
      {"CDOC", "Transaction is an original credit that the card acceptor effects to a cardholder's account."},
      {"CDQC", "Transaction is a quasi-cash card payment."},
      {"CFDI", "Transaction is the payment of capital falling due where custodian bank and current account "
               "servicing bank coincide."},
      {"CFEE", "Transaction is the payment of a cancellation fee."},
      {"CHAR", "Transaction is a payment for charity reasons."},
      {"CLPR", "Transaction is a payment of car loan principal payment."},
      {"CMDT", "Transaction is payment from commodities transfer."},
      {"COLL", "Transaction is a collection of funds initiated via a credit transfer or direct debit."},
      {"COMC", "Transaction is related to a payment of commercial credit or debit."},
      {"COMM", "Transaction is the payment of commission."},
      {"COMT", "Transaction is a payment used by a third party who can collect funds to pay on behalf of "
               "consumers, ie credit counselling or bill payment companies."},
      {"COST", "Transaction is related to a payment of costs."},
      {"CPKC", "Transaction is related to carpark charges."},
      {"CPYR", "Transaction is payment of copyright."},
      {"CSDB", "Transaction is related to cash disbursement."},
      {"CSLP", "Transaction is related to a payment of company social loan to bank."},
      {"CVCF", "Transaction is related to a payment for convalescent care facility services."},
      {"DBTC", "Transaction is a collection of funds initiated via a debit card."},
      {"DCRD", "Transaction is related to a debit card payment."},
      {"DEPT", "Transaction is related to a payment of deposit."},
      {"DERI", "Transaction is related to a derivatives transaction."},
      {"DIVD", "Transaction is payment of dividends."},
      {"DMEQ", "Transaction is related to a payment for durable medical equipment."},
      {"DNTS", "Transaction is a payment for dental services."},
      {"EDUC", "Transaction is related to a payment of study or tuition fees."},
      {"ELEC", "Transaction is related to a payment of electricity bill."},
      {"ENRG", "Transaction is related to a utility operation."},
      {"ESTX", "Transaction is related to a payment of estate tax."},
      {"ETUP", "Transaction is related to a payment associated with a top-up of an electronic purse."},
      {"FAND", "Transaction is financial aid in the event of natural disaster for further distribution by the "
               "receiving party."},
      {"FCOL", "A Service that is settling card transaction related fees between two parties."},
      {"FCPM", "Transaction is the payment of fees and capital."},
      {"FERB", "Transaction is a payment for ferry related business."},
      {"FREX", "Transaction is related to a foreign exchange operation."},
      {"FWLV", "Transaction is related to a payment of foreign worker levy."},
      {"GASB", "Transaction is related to a payment of gas bill."},
      {"GDDS", "Transaction is related to purchase and sale of goods."},
      {"GDSV", "Transaction is related to purchase and sale of goods and services."},
      {"GFRP", "Transaction is a compensation to unemployed persons during insolvency procedures."},
      {"GOVI", "Transaction is related to a payment of government insurance."},
      {"GOVT", "Transaction is a payment to or from a government department."},
      {"GSCB", "Transaction is related to purchase and sale of goods and services with cash back."},
      {"GSTX", "Transaction is the payment of goods and services tax."},
      {"GVEA", "Transaction is payment to category A Austrian government employees."},
      {"GVEB", "Transaction is payment to category B Austrian government employees."},
      {"GVEC", "Transaction is payment to category C Austrian government employees."},
      {"GVED", "Transaction is payment to category D Austrian government employees."},
      {"GWLT", "Transaction is a payment to support war veterans and victims of war."},
      {"HEDG", "Transaction is related to the payment of a hedging operation."},
      {"HLRP", "Transaction is related to a payment of housing loan repayment."},
      {"HLTC", "Transaction is related to a payment for home health care services."},
      {"HLTI", "Transaction is the payment of health insurance premium."},
      {"HSPC", "Transaction is related to a payment for hospital care services."},
      {"HSTX", "Transaction is related to a payment of housing tax."},
      {"ICCP", "Transaction is reimbursement of credit card payment."},
      {"ICRF", "Transaction is related to a payment for intermediate care facility services."},
      {"IDCP", "Transaction is reimbursement of debit card payment."},
      {"IHRP", "Transaction is payment for an installment or hire-purchase agreement."},
      {"INPC", "Transaction is the payment of car insurance premium."},
      {"INSM", "Transaction is related to a payment of an instalment."},
      {"INSU", "Transaction is the payment of an insurance premium."},
      {"INTC", "Transaction is an intra-company payment, ie, a payment between two companies belonging to the "
               "same group."},
      {"INTE", "Transaction is the payment of interest."},
      {"INTX", "Transaction is the payment of income tax."},
      {"INVS", "Transaction is for the payment of mutual funds, investment products and shares."},
      {"IVPT", "Transaction is the payment for invoices."},
      {"LBRI", "Transaction is the payment of labor insurance premium."},
      {"LICF", "Transaction is the payment of a license fee."},
      {"LIFI", "Transaction is the payment of life insurance premium."},
      {"LIMA", "Transaction is a bank initiated account transfer to support zero target balance management, "
               "pooling or sweeping."},
      {"LOAN", "Transaction is related to transfer of loan to borrower."},
      {"LOAR", "Transaction is related to repayment of loan to lender."},
      {"LTCF", "Transaction is related to a payment for long-term care facility services."},
      {"MDCS", "Transaction is related to a payment for medical care services."},
      {"MSVC", "Transaction is related to a payment for multiple service types."},
      {"MTUP", "Transaction is a top-up of a mobile phone account."},
      {"NETT", "Transaction is related to a netting operation."},
      {"NITX", "Transaction is related to a payment of net income tax."},
      {"NOWS", "Transaction is related to a payment for type of services not specified elsewhere."},
      {"NWCH", "Transaction is related to a payment of network charges."},
      {"NWCM", "Transaction is related to a payment of network communication."},
      {"OFEE", "Transaction is related to a payment of opening fee."},
      {"OTHR", "Other payment purpose."},
      {"OTLC", "Transaction is related to a payment of other telecom related bill."},
      {"PADD", "Transaction is related to a pre-authorized debit origination."},
      {"PAYR", "Transaction is related to the payment of payroll."},
      {"PENO", "Transaction is a payment based on enforcement orders except those arising from judicial alimony "
               "decrees."},
      {"PENS", "Transaction is the payment of pension."},
      {"PHON", "Transaction is related to a payment of telephone bill."},
      {"POPE", "Transaction is related to a payment associated with a Point-of-Purchase Entry."},
      {"PPTI", "Transaction is the payment of a property insurance premium."},
      {"PRCP", "Transaction is related to a payment of a price."},
      {"PRME", "Transaction is related to precious metal."},
      {"PTSP", "Transaction is related to payment terms specifications."},
      {"PTXP", "Transaction is related to a payment of property tax."},
      {"RCKE", "Transaction is related to a payment associated with a re-presented check entry."},
      {"RCPT", "Transaction is related to a payment of receipt."},
      {"RDTX", "Transaction is related to a payment of road tax."},
      {"REBT", "Transaction is the payment of a rebate."},
      {"REFU", "Transaction is the payment of a refund."},
      {"RENT", "Transaction is the payment of rent."},
      {"RHBS", "Transaction is a benefit for the duration of occupational rehabilitation."},
      {"RINP", "Transaction is related to a payment of a recurring installment made at regular intervals."},
      {"RLWY", "Transaction is a payment for railway transport related business."},
      {"ROYA", "Transaction is the payment of royalties."},
      {"SALA", "Transaction is the payment of salaries."},
      {"SAVG", "Transaction is a transfer to a savings or retirement account."},
      {"SCVE", "Transaction is related to purchase and sale of services."},
      {"SECU", "Transaction is the payment of securities."},
      {"SEPI", "Transaction is the payment of a purchase of securities where custodian bank and current account "
               "servicing bank coincide."},
      {"SSBE", "Transaction is a social security benefit, ie payment made by a government to support "
               "individuals."},
      {"STDY", "Transaction is related to a payment of study or tuition costs."},
      {"SUBS", "Transaction is related to a payment of information or entertainment services either in printed "
               "or electronic form."},
      {"SUPP", "Transaction is related to a payment to a supplier."},
      {"TAXR", "Transaction is the refund of a tax payment or obligation."},
      {"TAXS", "Transaction is the payment of taxes."},
      {"TBIL", "Transaction is related to a payment of telecommunications related bill."},
      {"TCSC", "Transaction is related to a payment associated with charges levied by a town council."},
      {"TELI", "Transaction is related to a payment initiated via telephone."},
      {"TRAD", "Transaction is related to the payment of a trade finance transaction."},
      {"TREA", "Transaction is related to treasury operations."},
      {"TRFD", "Transaction is related to a payment of a trust fund."},
      {"TRPT", "Transaction is for the payment to top-up pre-paid card and electronic road pricing for the "
               "purpose of transportation."},
      {"UBIL", "Transaction is for the payment to common utility provider that provide gas, water and/or "
               "electricity."},
      {"VATX", "Transaction is the payment of value added tax."},
      {"VIEW", "Transaction is related to a payment for vision care services."},
      {"WEBI", "Transaction is related to a payment initiated via internet."},
      {"WHLD", "Transaction is related to a payment of withholding tax."},
      {"WTER", "Transaction is related to a payment of water bill."},
  };
  return t;
}

// The form texts by mandate type and country, with CORE and B2B each in a DE and a GB version.
// They are templates for fill_template(): %(NAME)s marks a place to fill, and a literal percent
// sign in a text would have to be doubled. Each raw string starts and ends with a line break,
// which select_mandate_template() trims away.
const std::vector<MandateText>& stored_mandate_texts() {
  // mandate_template() takes the first row whose type and country both match, so a second row for
  // the same pair would never be used.
  static const std::vector<MandateText> t = {
    {"CORE", "DE", R"MANDATE(
SEPA-Lastschriftmandat
======================

Zahlungsempfänger:

%(CREDITOR_NAME)s
%(CREDITOR_STREET)s
%(CREDITOR_COUNTRY)s - %(CREDITOR_POSTCODE)s %(CREDITOR_CITY)s

Gläubiger-ID: %(CREDITOR_ID)s
Mandatsreferenz: %(MANDATE_REF)s


Ich/Wir ermächtige(n) den Zahlungsempfänger, Zahlungen von meinem/unserem
Konto mittels Lastschrift einzuziehen. Zugleich weise(n) ich/wir mein/unser
Kreditinstitut an, die von dem Zahlungsempfänger auf mein/unser Konto
gezogenen Lastschriften einzulösen.

Hinweis: Ich/Wir kann/können innerhalb von acht Wochen, beginnend mit dem
Belastungsdatum, die Erstattung des belasteten Betrages verlangen. Es
gelten dabei die mit meinem/unserem Kreditinstitut vereinbarten Bedingungen.


Dieses Mandat gilt für die Vereinbarung bzw. den Vertrag mit:
%(DEBTOR_ULTIMATE_NAME)s

Kontoinhaber:

%(DEBTOR_NAME)s
%(DEBTOR_STREET)s
%(DEBTOR_COUNTRY)s - %(DEBTOR_POSTCODE)s %(DEBTOR_CITY)s

IBAN: %(DEBTOR_IBAN)s
BIC: %(DEBTOR_BIC)s



%(SIGNATURE)s
_________________________________________________________
Ort, Datum und Unterschrift des Kontoinhabers
)MANDATE"},
    {"CORE", "GB", R"MANDATE(
SEPA Direct Debit Mandate
=========================

Creditor:

%(CREDITOR_NAME)s
%(CREDITOR_STREET)s
%(CREDITOR_COUNTRY)s - %(CREDITOR_POSTCODE)s %(CREDITOR_CITY)s

Creditor identifier: %(CREDITOR_ID)s
Mandate reference: %(MANDATE_REF)s


By signing this mandate form, I authorise the creditor to send instructions
to my bank to debit my account and my bank to debit my account in accordance
with the instructions from the creditor.

Note: As part of my rights, I am entitled to a refund from my bank under the
terms and conditions of my agreement with my bank. A refund must be claimed
within 8 weeks starting from the date on which my account was debited.


This mandate applies to the agreement or contract with:
%(DEBTOR_ULTIMATE_NAME)s

Debtor:

%(DEBTOR_NAME)s
%(DEBTOR_STREET)s
%(DEBTOR_COUNTRY)s - %(DEBTOR_POSTCODE)s %(DEBTOR_CITY)s

IBAN: %(DEBTOR_IBAN)s
BIC: %(DEBTOR_BIC)s



%(SIGNATURE)s
_________________________________________________________
Place, date and signature of the account holder
)MANDATE"},
    {"B2B", "DE", R"MANDATE(
SEPA-Firmenlastschrift-Mandat
=============================

Zahlungsempfänger:

%(CREDITOR_NAME)s
%(CREDITOR_STREET)s
%(CREDITOR_COUNTRY)s - %(CREDITOR_POSTCODE)s %(CREDITOR_CITY)s

Gläubiger-ID: %(CREDITOR_ID)s
Mandatsreferenz: %(MANDATE_REF)s


Ich/Wir ermächtige(n) den Zahlungsempfänger, Zahlungen von meinem/unserem
Konto mittels Lastschrift einzuziehen. Zugleich weise(n) ich/wir mein/unser
Kreditinstitut an, die von dem Zahlungsempfänger auf mein/unser Konto
gezogenen Lastschriften einzulösen.

Hinweis: Dieses Lastschriftmandat dient nur dem Einzug von Lastschriften,
die auf Konten von Unternehmen gezogen sind. Ich/Wir bin/sind nicht
berechtigt, nach der erfolgten Einlösung eine Erstattung des belasteten
Betrags zu verlangen. Ich/Wir bin/sind berechtigt, mein/unser Kreditinstitut
bis zum Fälligkeitstag anzuweisen, Lastschriften nicht einzulösen.


Dieses Mandat gilt für die Vereinbarung bzw. den Vertrag mit:
%(DEBTOR_ULTIMATE_NAME)s

Kontoinhaber:

%(DEBTOR_NAME)s
%(DEBTOR_STREET)s
%(DEBTOR_COUNTRY)s - %(DEBTOR_POSTCODE)s %(DEBTOR_CITY)s

IBAN: %(DEBTOR_IBAN)s
BIC: %(DEBTOR_BIC)s



%(SIGNATURE)s
_________________________________________________________
Ort, Datum und Unterschrift des Kontoinhabers
)MANDATE"},
    {"B2B", "GB", R"MANDATE(
SEPA Business-to-Business Direct Debit Mandate
==============================================

Creditor:

%(CREDITOR_NAME)s
%(CREDITOR_STREET)s
%(CREDITOR_COUNTRY)s - %(CREDITOR_POSTCODE)s %(CREDITOR_CITY)s

Creditor identifier: %(CREDITOR_ID)s
Mandate reference: %(MANDATE_REF)s


By signing this mandate form, I authorise the creditor to send instructions
to my bank to debit my account and my bank to debit my account in accordance
with the instructions from the creditor.

Note: This mandate is only intended for business-to-business transactions.
I am not entitled to a refund from my bank after my account has been debited,
but I am entitled to request my bank not to debit my account up until the
day on which the payment is due.


This mandate applies to the agreement or contract with:
%(DEBTOR_ULTIMATE_NAME)s

Debtor:

%(DEBTOR_NAME)s
%(DEBTOR_STREET)s
%(DEBTOR_COUNTRY)s - %(DEBTOR_POSTCODE)s %(DEBTOR_CITY)s

IBAN: %(DEBTOR_IBAN)s
BIC: %(DEBTOR_BIC)s



%(SIGNATURE)s
_________________________________________________________
Place, date and signature of the account holder
)MANDATE"},
  };
  return t;
}

// The names that the stored texts use as placeholders, 16 in number and the same in the four
// texts. A new placeholder in a text needs an entry here and a value from whoever fills the form,
// because fill_template() throws KeyError for a name without a value.
const std::vector<std::string_view>& mandate_fields() {
  // The views point at string literals, which last as long as the program, so nothing has to own
  // the characters.
  static const std::vector<std::string_view> f = {
      "CREDITOR_NAME", "CREDITOR_STREET", "CREDITOR_COUNTRY", "CREDITOR_POSTCODE", "CREDITOR_CITY",
      "CREDITOR_ID",   "MANDATE_REF",     "DEBTOR_ULTIMATE_NAME", "DEBTOR_NAME", "DEBTOR_STREET",
      "DEBTOR_COUNTRY", "DEBTOR_POSTCODE", "DEBTOR_CITY", "DEBTOR_IBAN", "DEBTOR_BIC", "SIGNATURE"};
  return f;
}

namespace {

// Exact, case-sensitive lookup in a table sorted by code. lower_bound() finds the first row that
// is not less than the code: for DIVD in the category table that is DIVI, which is not equal, so
// the answer is false. A lower-case "sala" sorts behind the capitals, reaches the end and is not
// found either.
bool has_code(const CodeTable& t, std::string_view code) {
  auto it = std::lower_bound(t.begin(), t.end(), code,
                             [](const auto& e, std::string_view c) { return e.first < c; });
  // The test for the end must come first, because a code greater than the last row leaves no row
  // to look at.
  return it != t.end() && it->first == code;
}

// Guards the pointer in tables_slot(), not the object behind it. That object is reached as const
// and is shared by its readers without a lock.
std::mutex tables_mutex;
// The table set in use, starting as a default Tables. Callers must hold tables_mutex while they
// use the reference; tables() and set_tables() do so.
std::shared_ptr<const Tables>& tables_slot() {
  static std::shared_ptr<const Tables> t = std::make_shared<Tables>();
  return t;
}

}  // namespace

// An empty code is not in the table and gives false here. The rule that an empty code is
// acceptable lies in check_category_purpose(), not in the lookup.
bool Tables::is_category_purpose(std::string_view code) const { return has_code(category_purpose_codes(), code); }
bool Tables::is_external_purpose(std::string_view code) const { return has_code(external_purpose_codes(), code); }

// Returns the raw text with its placeholders and outer line breaks. A country without a wording of
// its own, such as FR, gives nullopt; the fallback to English is left to
// select_mandate_template(). Only the local view is changed when the country is mapped to DE, so
// the caller's string is untouched.
std::optional<std::string> Tables::mandate_template(std::string_view type, std::string_view country) const {
  // Austria and Switzerland use the German wording.
  if (country == "AT" || country == "CH") country = "DE";
  for (const auto& m : stored_mandate_texts())
    if (m.type == type && m.country == country) return std::string(m.text);
  return std::nullopt;
}

// Returns a shared pointer by value, copied under the lock. A caller goes on using the set it got
// even if set_tables() swaps it a moment later, and the old set lives until its last holder lets
// go. Two separate calls may therefore see different sets.
std::shared_ptr<const Tables> tables() {
  std::lock_guard<std::mutex> lock(tables_mutex);
  return tables_slot();
}

// Replaces the table set for later calls of tables(); null puts a default Tables back, so the slot
// is never empty and callers need no null check.
void set_tables(std::shared_ptr<const Tables> t) {
  std::lock_guard<std::mutex> lock(tables_mutex);
  // If nobody else holds the old set, it is destroyed during this assignment, with the mutex still
  // locked. Its destructor must therefore not call tables() or set_tables(), which would wait for
  // the same mutex.
  tables_slot() = t ? std::move(t) : std::make_shared<Tables>();
}

// An empty code means that no purpose was given and passes, matching the writers, which leave the
// element out. Any other code must be known to the current table set, or ValueError names it in
// its message.
void check_category_purpose(std::string_view code) {
  if (!code.empty() && !tables()->is_category_purpose(code))
    throw ValueError("unknown purpose code '" + std::string(code) + "'");
}

// The counterpart for the Purp element: DIVD passes here, though the built-in category list does
// not have it.
void check_external_purpose(std::string_view code) {
  if (!code.empty() && !tables()->is_external_purpose(code))
    throw ValueError("unknown purpose code '" + std::string(code) + "'");
}

// Chooses the wording by the country code that opens the debtor's IBAN. AT gets the German text,
// FR has none and falls back to the English one, and so does an empty IBAN. The result is trimmed
// but not yet filled in; fill_template() does that.
std::string select_mandate_template(bool b2b, std::string_view debtor_iban) {
  std::string_view type = b2b ? "B2B" : "CORE";
  // Holding the pointer makes both lookups ask the same set, even if another thread calls
  // set_tables() in between.
  auto t = tables();
  std::optional<std::string> text = t->mandate_template(type, debtor_iban.substr(0, 2));
  // An empty text counts as missing, so a table set can leave a wording blank and still get the
  // English form.
  if (!text || text->empty()) text = t->mandate_template(type, "GB");
  // The built-in texts have a GB version of both types, so with them this point is not reached; it
  // needs a table set that offers no text for the type.
  if (!text || text->empty()) throw RuntimeError("no mandate template for '" + std::string(type) + "'");
  // The view looks into *text, which must stay unchanged while it is trimmed. Only the return
  // makes a new string.
  std::string_view v = *text;
  // The characters are spelled out rather than left to isspace(), whose result depends on the
  // locale and which must not be given negative char values such as the bytes of a UTF-8 umlaut.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!v.empty() && ws(v.front())) v.remove_prefix(1);
  while (!v.empty() && ws(v.back())) v.remove_suffix(1);
  return std::string(v);
}

// Fills a text by a small part of Python's % formatting: %(NAME)s is replaced by the value of that
// name and %% becomes one percent sign. With MANDATE_REF set to M1, "Ref %(MANDATE_REF)s, 5%%"
// gives "Ref M1, 5%". Any other use of % throws ValueError. Values whose names do not occur in the
// text are ignored.
std::string fill_template(std::string_view text, const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  // The extra 512 bytes are only room for the values, to save reallocations; the result may grow
  // beyond them.
  out.reserve(text.size() + 512);
  size_t i = 0;
  while (i < text.size()) {
    // i is the first character not yet handled and p the next percent sign. Each round copies the
    // plain text between them and then moves i past what it has dealt with, so the loop comes to
    // an end.
    size_t p = text.find('%', i);
    if (p == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, p - i));
    // The doubled sign must be dealt with before the test for "(", which would reject it. Stepping
    // over both characters keeps the second from being read as the start of a placeholder.
    if (p + 1 < text.size() && text[p + 1] == '%') {
      out.push_back('%');
      i = p + 2;
      continue;
    }
    // This also catches a percent sign at the very end of the text, where there is no next
    // character to look at. "100 % sure" fails here as well, because a space follows the sign.
    if (p + 1 >= text.size() || text[p + 1] != '(') throw ValueError("unsupported format character");
    // The first ")" ends the name, so a name cannot contain one. Only the letter s may follow:
    // %(NAME)d and a placeholder cut off before its s both throw.
    size_t close = text.find(')', p + 2);
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != 's')
      throw ValueError("unsupported format character");
    // For "%(ID)s" at p = 0 the bracket closes at 4, so the name starts at 2 and has 4 - 0 - 2 = 2
    // characters. Scanning goes on at close + 2 = 6, just behind the s.
    std::string_view name = text.substr(p + 2, close - p - 2);
    // The pairs are searched in order, so the first one wins if a name is given twice. Names are
    // compared exactly, including case.
    auto it = std::find_if(values.begin(), values.end(), [&](const auto& kv) { return kv.first == name; });
    // A name without a value is an error and not an empty string; a field that is to stay blank
    // has to be passed with an empty value.
    if (it == values.end()) throw KeyError(std::string(name));
    // The value goes straight to the output and is not scanned again, so a percent sign or a
    // placeholder in a debtor's name appears as it is.
    out.append(it->second);
    i = close + 2;
  }
  return out;
}

}  // namespace ebics::sepa
