// One payment of a SEPA document and the payments of one payment-
// information block (one KREF).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ebics/sepa.hpp"
#include "ebics/sepa_account.hpp"

namespace ebics::sepa {

class SEPATransaction : public detail::Live {
 public:
  // The only way to make one (the documents' add_transaction). Checks, in
  // this order: ValueError "invalid amount '%.2f'" (below 0.01, not finite,
  // above 999999999.99), "max length of purpose exceeded" (encoded, 140),
  // "max length of eref exceeded" (35), "eref contains invalid characters",
  // "unknown purpose code '%s'" (the host's EXTERNAL_PURPOSE_CODES),
  // "max length of ultimate_name exceeded" (encoded, 70). An empty eref,
  // ext_purpose or ultimate_name counts as not given and is kept as given.
  // The account must not be null (TypeError "account must be of type
  // 'Account'").
  static std::shared_ptr<SEPATransaction> make(std::shared_ptr<Account> account, double amount,
                                               const std::optional<Text>& purpose, Date due_date,
                                               std::string kref, const std::optional<Text>& eref = std::nullopt,
                                               const std::optional<std::string>& ext_purpose = std::nullopt,
                                               const std::optional<Text>& ultimate_name = std::nullopt);
  // The same, with a KREF text shared with its block (no copy per payment).
  static std::shared_ptr<SEPATransaction> make(std::shared_ptr<Account> account, double amount,
                                               const std::optional<Text>& purpose, Date due_date,
                                               std::shared_ptr<const std::string> kref,
                                               const std::optional<Text>& eref,
                                               const std::optional<std::string>& ext_purpose,
                                               const std::optional<Text>& ultimate_name);

  SEPATransaction(const SEPATransaction&) = delete;
  SEPATransaction& operator=(const SEPATransaction&) = delete;

  const std::string& id() const noexcept { return id_; }
  const std::shared_ptr<Account>& account() const noexcept { return account_; }
  double amount() const noexcept { return amount_; }  // as passed
  int64_t cents() const noexcept { return cents_; }    // what documents write and add up
  const std::string& purpose() const noexcept { return purpose_; }
  Date due_date() const noexcept { return due_date_; }
  const std::string& kref() const noexcept { return *kref_; }
  // nullopt: not given; "" when given empty.
  const std::optional<std::string>& eref() const noexcept { return eref_; }
  const std::optional<std::string>& ext_purpose() const noexcept { return ext_purpose_; }
  const std::optional<std::string>& ultimate_name() const noexcept { return ultimate_name_; }

 private:
  friend class SEPATransactionList;
  struct Token {};

 public:
  explicit SEPATransaction(Token) {}

 private:
  std::string id_;
  std::shared_ptr<Account> account_;
  double amount_ = 0;
  int64_t cents_ = 0;
  std::string purpose_;
  Date due_date_;
  std::shared_ptr<const std::string> kref_;
  std::optional<std::string> eref_, ext_purpose_, ultimate_name_;
  // The serial number of the first list that took this transaction (0:
  // none yet), so that a list tells a new member without a look-up.
  mutable std::atomic<uint64_t> first_list_{0};
};

class SEPATransactionList : public detail::Live {
 public:
  SEPATransactionList(std::string kref, Date due_date, std::string modality)
      : SEPATransactionList(std::make_shared<const std::string>(std::move(kref)), due_date, std::move(modality)) {}
  SEPATransactionList(std::shared_ptr<const std::string> kref, Date due_date, std::string modality);

  const std::string& kref() const noexcept { return *kref_; }
  const std::shared_ptr<const std::string>& shared_kref() const noexcept { return kref_; }
  Date due_date() const noexcept { return due_date_; }
  const std::string& modality() const noexcept { return modality_; }

  // TypeError "transaction must be of type 'SEPATransaction'" for null,
  // ValueError "transcation does not match" for another KREF or due date,
  // ValueError "transaction is already in the list" for one of the same id.
  void add(std::shared_ptr<SEPATransaction> transaction);

  const std::vector<std::shared_ptr<SEPATransaction>>& transactions() const noexcept { return transactions_; }
  size_t count() const noexcept { return transactions_.size(); }
  int64_t total_cents() const noexcept { return total_cents_; }

 private:
  std::shared_ptr<const std::string> kref_;
  Date due_date_;
  std::string modality_;
  std::vector<std::shared_ptr<SEPATransaction>> transactions_;
  uint64_t serial_;  // never reused, unlike an address
  // Members that another list took first (rare: a list made by hand).
  std::unordered_set<const SEPATransaction*> others_;
  int64_t total_cents_ = 0;
};

}  // namespace ebics::sepa
