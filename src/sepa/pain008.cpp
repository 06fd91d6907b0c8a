// SEPADirectDebit: the mandate checks, the lead days of the schemes and the
// pain.008.003.02 writer.
#include <algorithm>

#include "ebics/error.hpp"
#include "ebics/pystr.hpp"
#include "ebics/sepa_document.hpp"
#include "sepa/document_xml.hpp"

namespace ebics::sepa {

namespace {

// Absent and empty count alike, so optional elements are left out rather than written empty.
bool has(const std::optional<std::string>& s) { return s && !s->empty(); }

// An estimate used only to reserve the buffer: 1,000 payments reserve 1,100,000 bytes plus the
// writer's own 256. Too low a value costs regrowth, not correctness.
constexpr std::size_t kBytesPerPayment = 1100;

}  // namespace

// The upper-case form is what gets stored, as later comparisons with "COR1" and "B2B" are exact.
std::string DirectDebit::checked_type(std::string_view type) {
  std::string t = pystr::upper(type);
  if (t != "CORE" && t != "COR1" && t != "B2B") throw ValueError("invalid direct debit type '" + t + "'");
  return t;
}

DirectDebit::DirectDebit(std::string_view type, std::shared_ptr<Account> account, std::optional<double> cutoff,
                         bool batch, std::optional<std::string> cat_purpose)
    : Document(checked_type(type), std::move(account), cutoff, batch, std::move(cat_purpose)) {
  // The parameter of the same name was moved from above, so the account has to be read back
  // through this->.
  if (!this->account()->is_creditor()) throw ValueError("missing creditor-id for account");
}

int64_t DirectDebit::lead_days(const Mandate& mandate) const {
  if (type() == "COR1" || type() == "B2B") return 1;
  auto seq = mandate.sequence();
  if (seq == Mandate::Sequence::OOFF || seq == Mandate::Sequence::FRST) return 5;
  // A recurrent mandate never executed still needs the five days of a first collection, even if
  // its sequence was set to RCUR or FNAL.
  if (mandate.recurrent().value_or(false) && !mandate.executed()) return 5;
  return 2;
}

std::shared_ptr<SEPATransaction> DirectDebit::add_transaction(const std::shared_ptr<Account>& account,
                                                              double amount, const std::optional<Text>& purpose,
                                                              const std::optional<Text>& eref,
                                                              const std::optional<std::string>& ext_purpose,
                                                              const DueDate& due_date) {
  if (!account) throw TypeError("account must be of type 'Account'");
  // Here the parameter is the debtor's account and this->account() the creditor's.
  const Account& creditor = *this->account();
  // The first two characters of an IBAN are its country code.
  if (type() == "COR1" && account->iban().substr(0, 2) != creditor.iban().substr(0, 2))
    throw ValueError("country of IBAN does not match for COR1");
  auto mandate = account->mandate();
  if (!mandate) throw ValueError("account has no mandate");
  // A mandate that records no creditor id is accepted for any creditor.
  if (has(mandate->cid()) && mandate->cid() != creditor.cid()) throw RuntimeError("creditor-id mismatch");
  // Validity is judged as of today, not of the due date. An unsigned or closed mandate also ends
  // here, with the same message.
  if (!mandate->is_valid()) throw RuntimeError("mandate '" + mandate->mref() + "' already executed or expired");
  // Where the mandate does not say whether it is B2B, it passes for every type.
  if (mandate->b2b()) {
    if (*mandate->b2b() && type() != "B2B") throw RuntimeError("mandate '" + mandate->mref() + "' is B2B only");
    if (!*mandate->b2b() && type() == "B2B") throw RuntimeError("'" + mandate->mref() + "' is not a B2B mandate");
  }
  // A mandate read from a record or a stored PDF is not checked when it
  // loads (stored files stay readable); a reference MndtId cannot carry
  // stops here, so no document is made with it.
  check_mref(mandate->mref());
  std::string seq_type(mandate->sequence_type());
  DueDate due = due_date;
  // The scheme's lead days are a minimum: for CORE with FRST, 3 given days become 5 and 7 stay 7.
  // Other kinds of due date pass through unchanged.
  if (due.kind == DueDate::Kind::None || due.kind == DueDate::Kind::LeadDays) {
    int64_t given = due.kind == DueDate::Kind::None ? 0 : due.lead_days;
    due = DueDate::days(std::max(given, lead_days(*mandate)));
  }
  return Document::add_transaction(account, amount, purpose, eref, ext_purpose, due, seq_type);
}

// Accounts and mandates can change after a transaction was added, so what the document needs from
// them is tested again here. A failure throws, and no partial document is returned.
std::string DirectDebit::render() const {
  require_transactions();
  const Totals totals = this->totals();
  const Account& creditor = *account();
  // The creditor id can be cleared or (on a creditor read from a stored
  // mandate) be anything after the document was made: refused here, so no
  // document carries an identifier its schema or the bank refuses.
  if (!creditor.is_creditor()) throw ValueError("missing creditor-id for account");
  const std::string& cid = *creditor.cid();
  if (!check_creditor_id(cid)) throw ValueError("invalid creditor id '" + cid + "'");

  // The writer keeps only a view of the root name, which a literal outlives. It does not check
  // nesting either: each open needs its close with the same tag, written by hand.
  detail::XmlWriter w("Document", kPain008Namespace, std::size_t(totals.count) * kBytesPerPayment);
  w.open("CstmrDrctDbtInitn");
  detail::write_group_header(w, message_id(), totals.count, totals.cents, creditor.name());

  for (const auto& group : groups()) {
    // Leaves PmtInf open; the close at the end of this loop belongs to it.
    detail::write_block_head(w, *group, "DD", batch());
    // The schema fixes the order of the elements, so these calls cannot be rearranged freely.
    w.open("PmtTpInf");
    w.path("SEPA", "SvcLvl", "Cd");
    w.path(type(), "LclInstrm", "Cd");
    w.leaf("SeqTp", group->modality());
    if (has(cat_purpose())) w.path(*cat_purpose(), "CtgyPurp", "Cd");
    w.close("PmtTpInf");
    w.leaf("ReqdColltnDt", detail::format_date(group->due_date()));
    w.path(creditor.name(), "Cdtr", "Nm");
    w.path(creditor.iban(), "CdtrAcct", "Id", "IBAN");
    detail::write_agent(w, "CdtrAgt", creditor.bic());
    w.leaf("ChrgBr", "SLEV");
    w.open("CdtrSchmeId");
    w.open("Id");
    w.open("PrvtId");
    w.open("Othr");
    w.leaf("Id", cid);
    w.path("SEPA", "SchmeNm", "Prtry");
    w.close("Othr");
    w.close("PrvtId");
    w.close("Id");
    w.close("CdtrSchmeId");

    for (const auto& tx : group->transactions()) {
      const Account& debtor = *tx->account();
      // The mandate as it is now: a replaced mandate brings its own
      // reference and date of signature.
      auto mandate = debtor.mandate();
      if (!mandate) throw RuntimeError("account has no mandate");
      // Must come before the date is dereferenced below.
      if (!mandate->signed_on()) throw RuntimeError("mandate '" + mandate->mref() + "' is not signed");
      check_mref(mandate->mref());
      const DateTime& signed_on = *mandate->signed_on();
      w.open("DrctDbtTxInf");
      w.open("PmtId");
      w.leaf("InstrId", tx->id());
      // Both arms are views, so no string is copied for each payment.
      w.leaf("EndToEndId", has(tx->eref()) ? std::string_view(*tx->eref()) : std::string_view("NOTPROVIDED"));
      w.close("PmtId");
      w.leaf("InstdAmt", "Ccy", "EUR", format_cents(tx->cents()));
      w.open("DrctDbtTx");
      w.open("MndtRltdInf");
      w.leaf("MndtId", mandate->mref());
      w.leaf("DtOfSgntr", detail::format_date(Date{std::chrono::year{signed_on.year},
                                                   std::chrono::month{unsigned(signed_on.month)},
                                                   std::chrono::day{unsigned(signed_on.day)}}));
      w.leaf("AmdmntInd", "false");
      w.close("MndtRltdInf");
      w.close("DrctDbtTx");
      // The ultimate creditor is taken from the transaction, the ultimate debtor further down from
      // the debtor's account.
      if (has(tx->ultimate_name())) w.path(*tx->ultimate_name(), "UltmtCdtr", "Nm");
      detail::write_agent(w, "DbtrAgt", debtor.bic());
      w.path(debtor.name(), "Dbtr", "Nm");
      w.path(debtor.iban(), "DbtrAcct", "Id", "IBAN");
      if (has(debtor.ultimate_name())) w.path(*debtor.ultimate_name(), "UltmtDbtr", "Nm");
      if (has(tx->ext_purpose())) w.path(*tx->ext_purpose(), "Purp", "Cd");
      if (!tx->purpose().empty()) w.path(tx->purpose(), "RmtInf", "Ustrd");
      w.close("DrctDbtTxInf");
    }
    w.close("PmtInf");
  }
  w.close("CstmrDrctDbtInitn");
  // Closes the root and moves the buffer out, so the writer must not be used afterwards.
  return w.finish();
}

}  // namespace ebics::sepa
