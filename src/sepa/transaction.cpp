// Transactions and the payment-information blocks that hold them.
#include <algorithm>

#include "ebics/error.hpp"
#include "ebics/sepa_transaction.hpp"

namespace ebics::sepa {

// Each check works on arguments and locals before the object exists, so a refused input throws
// without leaving a half-filled transaction.
std::shared_ptr<SEPATransaction> SEPATransaction::make(std::shared_ptr<Account> account, double amount,
                                                       const std::optional<Text>& purpose, Date due_date,
                                                       std::string kref, const std::optional<Text>& eref,
                                                       const std::optional<std::string>& ext_purpose,
                                                       const std::optional<Text>& ultimate_name) {
  if (!account) throw TypeError("account must be of type 'Account'");
  int64_t cents = amount_to_cents(amount);
  // The limit applies after conversion, which can lengthen the text: 71 times "ä" becomes 142
  // characters of "ae" and is refused.
  std::string p = purpose && !purpose->data.empty() ? encode_sepa(*purpose) : std::string();
  if (p.size() > 140) throw ValueError("max length of purpose exceeded");
  if (eref && !eref->data.empty()) {
    if (text_length(*eref) > 35) throw ValueError("max length of eref exceeded");
    // Unlike the purpose, eref is stored as given, so text that the conversion would change is
    // refused instead of converted.
    if (!is_sepa_text(eref->data, eref->bytes)) throw ValueError("eref contains invalid characters");
  }
  if (ext_purpose && !ext_purpose->empty()) check_external_purpose(*ext_purpose);
  std::optional<std::string> ultimate;
  if (ultimate_name) {
    // An empty name stays distinct from an absent one, which leaves the optional unset.
    if (ultimate_name->data.empty()) {
      ultimate = std::string();
    } else {
      ultimate = encode_sepa(*ultimate_name);
      if (ultimate->size() > 70) throw ValueError("max length of ultimate_name exceeded");
    }
  }
  std::shared_ptr<SEPATransaction> t(new SEPATransaction());
  // The id is new on every call, so two transactions made from equal arguments do not count as
  // duplicates in SEPATransactionList::add.
  t->id_ = uuid4_hex();
  t->account_ = std::move(account);
  t->amount_ = amount;
  t->cents_ = cents;
  t->purpose_ = std::move(p);
  t->due_date_ = due_date;
  t->kref_ = std::move(kref);
  if (eref) t->eref_ = eref->data;
  t->ext_purpose_ = ext_purpose;
  t->ultimate_name_ = std::move(ultimate);
  return t;
}

void SEPATransactionList::add(std::shared_ptr<SEPATransaction> transaction) {
  if (!transaction) throw TypeError("transaction must be of type 'SEPATransaction'");
  if (transaction->kref() != kref_ || transaction->due_date() != due_date_)
    throw ValueError("transcation does not match");
  // The same transaction twice would be paid twice.
  // A set of the ids keeps a block of many payments linear to fill.
  if (!ids_.insert(transaction->id()).second) throw ValueError("transaction is already in the list");
  // Summing whole cents avoids floating-point drift: 0.10 and 0.20 add up as 10 + 20 = 30.
  total_cents_ += transaction->cents();
  // The move comes last because it empties the pointer that the lines above read.
  transactions_.push_back(std::move(transaction));
}

}  // namespace ebics::sepa
