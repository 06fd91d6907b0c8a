// Transactions and the payment-information blocks that hold them.
#include <algorithm>
#include <atomic>

#include "ebics/error.hpp"
#include "ebics/sepa_transaction.hpp"

namespace ebics::sepa {

// Builds validated payment transactions and collects them in lists that share one kref and due
// date. `make` runs its checks before it creates the object, so a refused argument leaves no
// half-filled transaction behind. `SEPATransactionList::add` then matches a transaction against
// the list, refuses duplicates and keeps the total in cents. Duplicate detection rests on state
// shared by both types: a list's serial number and the first list's serial stored in the
// transaction.
std::shared_ptr<SEPATransaction> SEPATransaction::make(std::shared_ptr<Account> account, double amount,
                                                       const std::optional<Text>& purpose, Date due_date,
                                                       std::string kref, const std::optional<Text>& eref,
                                                       const std::optional<std::string>& ext_purpose,
                                                       const std::optional<Text>& ultimate_name) {
  return make(std::move(account), amount, purpose, due_date, std::make_shared<const std::string>(std::move(kref)),
              eref, ext_purpose, ultimate_name);
}

std::shared_ptr<SEPATransaction> SEPATransaction::make(std::shared_ptr<Account> account, double amount,
                                                       const std::optional<Text>& purpose, Date due_date,
                                                       std::shared_ptr<const std::string> kref,
                                                       const std::optional<Text>& eref,
                                                       const std::optional<std::string>& ext_purpose,
                                                       const std::optional<Text>& ultimate_name) {
  if (!account) throw TypeError("account must be of type 'Account'");
  int64_t cents = amount_to_cents(amount);
  std::string p = purpose && !purpose->data.empty() ? encode_sepa(*purpose) : std::string();
  // The limit applies to the encoded text, which can be longer than the input: 71 times "ä"
  // becomes 142 characters and is refused.
  if (p.size() > 140) throw ValueError("max length of purpose exceeded");
  if (eref && !eref->data.empty()) {
    if (text_length(*eref) > 35) throw ValueError("max length of eref exceeded");
    // Unlike purpose, eref is not converted: a character outside the SEPA set, or a blank at
    // either end, is an error.
    if (!is_sepa_text(eref->data, eref->bytes)) throw ValueError("eref contains invalid characters");
  }
  if (ext_purpose && !ext_purpose->empty()) check_external_purpose(*ext_purpose);
  std::optional<std::string> ultimate;
  if (ultimate_name) {
    if (ultimate_name->data.empty()) {
      // An empty name stays distinct from an absent one, which leaves the optional unset.
      ultimate = std::string();
    } else {
      ultimate = encode_sepa(*ultimate_name);
      if (ultimate->size() > 70) throw ValueError("max length of ultimate_name exceeded");
    }
  }
  // One allocation for the object and its count.
  auto t = std::make_shared<SEPATransaction>(Token{});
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

namespace {
// Serials start at 1, because 0 in a transaction's `first_list_` means that it is in no list yet.
std::atomic<uint64_t> list_serials{0};
}  // namespace

SEPATransactionList::SEPATransactionList(std::shared_ptr<const std::string> kref, Date due_date,
                                         std::string modality)
    : kref_(std::move(kref)), due_date_(due_date), modality_(std::move(modality)),
      serial_(list_serials.fetch_add(1, std::memory_order_relaxed) + 1) {
  // `add` dereferences `kref_`, so a null pointer becomes an empty string here.
  if (!kref_) kref_ = std::make_shared<const std::string>();
}

void SEPATransactionList::add(std::shared_ptr<SEPATransaction> transaction) {
  if (!transaction) throw TypeError("transaction must be of type 'SEPATransaction'");
  // Equal pointers settle the kref match without comparing the text.
  if ((transaction->kref_ != kref_ && transaction->kref() != *kref_) || transaction->due_date() != due_date_)
    throw ValueError("transcation does not match");
  // The same transaction twice would be paid twice. A transaction new to
  // every list (every payment a document adds) needs no look-up.
  const SEPATransaction* p = transaction.get();
  const uint64_t first = p->first_list_.load(std::memory_order_relaxed);
  const bool fresh = first == 0;
  // `others_` holds only transactions whose first list is another one. Added to list 1, then 2, a
  // transaction keeps `first_list_` 1 and enters the `others_` of list 2, where a second add finds
  // it.
  if (!fresh && (first == serial_ || others_.count(p))) throw ValueError("transaction is already in the list");
  if (!fresh) others_.insert(p);
  try {
    transactions_.push_back(std::move(transaction));
  } catch (...) {
    // A leftover entry would make a later retry fail as a duplicate.
    if (!fresh) others_.erase(p);
    throw;
  }
  // Marked only after `push_back` has succeeded, so a failed add leaves the transaction new.
  if (fresh) p->first_list_.store(serial_, std::memory_order_relaxed);
  total_cents_ += p->cents();
}

}  // namespace ebics::sepa
