// SEPACreditTransfer and its pain.001.003.03 writer.
#include "ebics/error.hpp"
#include "ebics/pystr.hpp"
#include "ebics/sepa_document.hpp"
#include "sepa/document_xml.hpp"

namespace ebics::sepa {

namespace {

// A string that is present but empty counts as missing, so that no empty element is written for
// it.
bool has(const std::optional<std::string>& s) { return s && !s->empty(); }

// A rough size per payment, so that the buffer grows once or twice at most.
constexpr std::size_t kBytesPerPayment = 900;

}  // namespace

CreditTransfer::CreditTransfer(std::shared_ptr<Account> account, std::optional<double> cutoff, bool batch,
                               std::optional<std::string> cat_purpose, std::string_view priority)
    : Document("TRF", std::move(account), cutoff, batch, std::move(cat_purpose)) {
  // Upper-casing comes before the check, so "high" is accepted and stored as HIGH.
  priority_ = pystr::upper(priority);
  if (priority_ != "NORM" && priority_ != "HIGH") throw ValueError("priority must be NORM or HIGH");
}

// Hands priority_ on in the place where a direct debit passes its sequence type; render() writes
// the group's modality as InstrPrty.
std::shared_ptr<SEPATransaction> CreditTransfer::add_transaction(const std::shared_ptr<Account>& account,
                                                                 double amount, const std::optional<Text>& purpose,
                                                                 const std::optional<Text>& eref,
                                                                 const std::optional<std::string>& ext_purpose,
                                                                 const DueDate& due_date) {
  if (!account) throw TypeError("account must be of type 'Account'");
  return Document::add_transaction(account, amount, purpose, eref, ext_purpose, due_date, priority_);
}

// The pain schema fixes the order of sibling elements, so the calls below must keep their order.
// Optional parts are skipped whole when their value is missing or empty.
std::string CreditTransfer::render() const {
  require_transactions();
  const Totals totals = this->totals();
  const Account& debtor = *account();

  // The last argument is only a size hint: 10 payments ask for 9000 bytes.
  detail::XmlWriter w("Document", kPain001Namespace, std::size_t(totals.count) * kBytesPerPayment);
  w.open("CstmrCdtTrfInitn");
  detail::write_group_header(w, message_id(), totals.count, totals.cents, debtor.name());

  // One PmtInf block per group. write_block_head() leaves that element open, and the close at the
  // end of the loop body matches it.
  for (const auto& group : groups()) {
    detail::write_block_head(w, *group, "TRF", batch());
    w.open("PmtTpInf");
    w.leaf("InstrPrty", group->modality());
    // path() takes the text first and then the nested element names, outermost first: here Cd
    // inside SvcLvl holds SEPA.
    w.path("SEPA", "SvcLvl", "Cd");
    if (has(cat_purpose())) w.path(*cat_purpose(), "CtgyPurp", "Cd");
    w.close("PmtTpInf");
    w.leaf("ReqdExctnDt", detail::format_date(group->due_date()));
    w.path(debtor.name(), "Dbtr", "Nm");
    w.path(debtor.iban(), "DbtrAcct", "Id", "IBAN");
    // The debtor agent may be "not provided"; the creditor agent below is
    // BIC-only in this message, so it is left out instead.
    detail::write_agent(w, "DbtrAgt", debtor.bic());
    w.leaf("ChrgBr", "SLEV");

    for (const auto& tx : group->transactions()) {
      const Account& creditor = *tx->account();
      w.open("CdtTrfTxInf");
      w.open("PmtId");
      w.leaf("InstrId", tx->id());
      // EndToEndId is mandatory in the message, and NOTPROVIDED is the usual SEPA text when the
      // payer gave no reference.
      w.leaf("EndToEndId", has(tx->eref()) ? std::string_view(*tx->eref()) : std::string_view("NOTPROVIDED"));
      w.close("PmtId");
      w.open("Amt");
      w.leaf("InstdAmt", "Ccy", "EUR", format_cents(tx->cents()));
      w.close("Amt");
      // The ultimate name on the transaction belongs to the ordering side, here the debtor; the
      // one on the other account belongs to the creditor and follows further down.
      if (has(tx->ultimate_name())) w.path(*tx->ultimate_name(), "UltmtDbtr", "Nm");
      if (!creditor.bic().empty()) w.path(creditor.bic(), "CdtrAgt", "FinInstnId", "BIC");
      w.path(creditor.name(), "Cdtr", "Nm");
      w.path(creditor.iban(), "CdtrAcct", "Id", "IBAN");
      if (has(creditor.ultimate_name())) w.path(*creditor.ultimate_name(), "UltmtCdtr", "Nm");
      if (has(tx->ext_purpose())) w.path(*tx->ext_purpose(), "Purp", "Cd");
      // Ustrd needs at least one character: no purpose, no remittance.
      if (!tx->purpose().empty()) w.path(tx->purpose(), "RmtInf", "Ustrd");
      w.close("CdtTrfTxInf");
    }
    w.close("PmtInf");
  }
  w.close("CstmrCdtTrfInitn");
  return w.finish();
}

}  // namespace ebics::sepa
