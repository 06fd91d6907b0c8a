// What both payment documents share: the message id, the clearing-directory
// switch, due dates and the KREF blocks.
#include <atomic>
#include <cmath>
#include <utility>

#include "ebics/clock.hpp"
#include "ebics/error.hpp"
#include "ebics/iban.hpp"
#include "ebics/sepa_document.hpp"
#include "sepa/document_xml.hpp"

namespace ebics::sepa {

namespace {

// The last time part handed out: ids made within one clock tick (or under a
// clock that stands still) still differ in their time part.
std::atomic<uint64_t> last_message_ns{0};

uint64_t next_message_ns() {
  double seconds = clock()->unix_time();
  double ns = std::trunc(seconds * 1e9);
  uint64_t now = ns <= 0 ? 0 : ns >= 1.8e19 ? UINT64_MAX : uint64_t(ns);
  uint64_t last = last_message_ns.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    next = now > last ? now : last + 1;
  } while (!last_message_ns.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return next;
}

Date to_date(const DateTime& dt) {
  return Date{std::chrono::year{dt.year}, std::chrono::month{unsigned(dt.month)}, std::chrono::day{unsigned(dt.day)}};
}

[[noreturn]] void bad_due_date() { throw TypeError("'due_date' must be of type date, datetime, str or int"); }

}  // namespace

std::string make_message_id() { return nonce(4) + b36encode(next_message_ns()); }

Document::Document(std::string type, std::shared_ptr<Account> account, std::optional<double> cutoff, bool batch,
                   std::optional<std::string> cat_purpose)
    : type_(std::move(type)), account_(std::move(account)), cutoff_(cutoff), batch_(batch),
      cat_purpose_(std::move(cat_purpose)) {
  if (!account_) throw TypeError("account must be of type 'Account'");
  if (cat_purpose_ && !cat_purpose_->empty()) check_category_purpose(*cat_purpose_);
  message_id_ = make_message_id();
  scl_check_ = iban::bank_data() != nullptr && account_->iban().rfind("DE", 0) == 0;
}

void Document::set_scl_check(bool on) {
  if (on && iban::bank_data() == nullptr) throw RuntimeError("Ledgerix library not loaded");
  scl_check_ = on;
}

std::string_view Document::order_type() const noexcept {
  if (type_ == "TRF") return "CCT";
  if (type_ == "CORE") return "CDD";
  if (type_ == "COR1") return "CD1";
  if (type_ == "B2B") return "CDB";
  return {};
}

std::shared_ptr<SEPATransaction> Document::add_transaction(const std::shared_ptr<Account>& account, double amount,
                                                           const std::optional<Text>& purpose,
                                                           const std::optional<Text>& eref,
                                                           const std::optional<std::string>& ext_purpose,
                                                           const DueDate& due_date, std::string_view modality) {
  if (!account) throw TypeError("account must be of type 'Account'");
  // 1. The clearing directory, under the scheme of this document's type.
  if (scl_check_ && !account->bic().empty()) {
    std::string_view scheme = type_ == "CORE" ? "SDD" : type_ == "TRF" ? "SCT" : std::string_view(type_);
    if (!iban::check_bic(account->bic(), {}, iban::Scl::for_scheme(scheme)))
      throw ValueError("payment order type not supported by BIC \"" + account->bic() + "\"");
  }
  // 2. The due date: computed from lead days, or taken as given.
  Date due{};
  switch (due_date.kind) {
    case DueDate::Kind::None:
    case DueDate::Kind::LeadDays: {
      auto d = get_due_date(due_date.kind == DueDate::Kind::None ? 0 : due_date.lead_days, cutoff_);
      if (!d) bad_due_date();  // a negative lead time has no date
      due = *d;
      break;
    }
    case DueDate::Kind::Text: {
      auto dt = parse_iso8601(due_date.text);
      if (!dt) bad_due_date();
      due = to_date(*dt);
      break;
    }
    case DueDate::Kind::Date:
      due = due_date.date;
      break;
    case DueDate::Kind::Other:
      bad_due_date();
  }
  // 3. The KREF of the block: made once per block.
  const int64_t day = to_ordinal(due);
  BlockKey key{day, std::string(modality)};
  auto it = blocks_.find(key);
  std::shared_ptr<const std::string> kref;
  if (it != blocks_.end()) {
    kref = groups_[it->second]->shared_kref();
  } else {
    std::string k;
    k.reserve(message_id_.size() + 8 + type_.size() + modality.size());
    k += message_id_;
    k += '-';
    k += b36encode(uint64_t(day));
    k += '-';
    k += type_;
    k += '-';
    k += modality;
    kref = std::make_shared<const std::string>(std::move(k));
  }
  // 4. The transaction with its own checks; the ultimate name is the one of
  // this document's account.
  std::optional<Text> ultimate;
  if (account_->ultimate_name()) ultimate = Text(*account_->ultimate_name());
  auto trans = SEPATransaction::make(account, amount, purpose, due, kref, eref, ext_purpose, ultimate);
  // 5.-6. Its block, made on first use.
  if (it == blocks_.end()) {
    auto group = std::make_shared<SEPATransactionList>(std::move(kref), due, std::string(modality));
    group->add(trans);
    groups_.push_back(std::move(group));
    blocks_.emplace(std::move(key), groups_.size() - 1);
  } else {
    groups_[it->second]->add(trans);
  }
  return trans;
}

std::size_t Document::BlockKeyHash::operator()(const BlockKey& k) const noexcept {
  return std::hash<std::string_view>()(k.modality) * 31 + std::hash<int64_t>()(k.day);
}

Document::Totals Document::totals() const {
  Totals t;
  for (const auto& g : groups_) {
    t.count += int64_t(g->count());
    t.cents += g->total_cents();
  }
  return t;
}

void Document::require_transactions() const {
  if (groups_.empty()) throw RuntimeError("document contains no transactions");
}

}  // namespace ebics::sepa

namespace ebics::sepa::detail {

std::string creation_time() {
  double seconds = std::floor(clock()->unix_time());
  return iso_timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(int64_t(seconds))));
}

}  // namespace ebics::sepa::detail
