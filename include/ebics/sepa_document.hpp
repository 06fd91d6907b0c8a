// SEPA payment documents: credit transfers (pain.001.003.03) and direct
// debits (pain.008.003.02). A document collects payments into payment-
// information blocks, one per customer reference (KREF: message id, due
// date, document type and modality), in the order in which each block was
// first needed, and renders itself as UTF-8 XML.
//
//   auto debtor = sepa::Account::make("DE02120300000000202051", "BYLADEM1001", {"Firma GmbH"});
//   sepa::CreditTransfer doc(debtor);
//   doc.add_transaction(creditor, 100.0, sepa::Text("Rechnung 4711"));
//   std::string xml = doc.render();
//
// Adding a payment consults the process's bank data (the clearing-directory
// test), the purpose-code tables and the clock; with a bank-data package of
// Python make, call it with the GIL held. A document is used by one thread
// at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ebics/encoding.hpp"
#include "ebics/sepa.hpp"
#include "ebics/sepa_account.hpp"
#include "ebics/sepa_mandate.hpp"
#include "ebics/sepa_transaction.hpp"

namespace ebics::sepa {

inline constexpr std::string_view kPain001Namespace = "urn:iso:std:iso:20022:tech:xsd:pain.001.003.03";
inline constexpr std::string_view kPain008Namespace = "urn:iso:std:iso:20022:tech:xsd:pain.008.003.02";

// The requested due date of a payment as the host hands it over.
struct DueDate {
  enum class Kind {
    None,      // no due date (or a false value): the earliest possible one
    LeadDays,  // business days from today
    Text,      // ISO 8601 date, or date and time
    Date,      // a date (a date with time counts by its date)
    Other,     // anything else: refused with TypeError
  };
  Kind kind = Kind::None;
  int64_t lead_days = 0;
  std::string text;
  sepa::Date date{};

  static DueDate none() { return {}; }
  static DueDate days(int64_t n) {
    DueDate d;
    d.kind = Kind::LeadDays;
    d.lead_days = n;
    return d;
  }
  static DueDate iso(std::string t) {
    DueDate d;
    d.kind = Kind::Text;
    d.text = std::move(t);
    return d;
  }
  static DueDate on(sepa::Date day) {
    DueDate d;
    d.kind = Kind::Date;
    d.date = day;
    return d;
  }
  static DueDate other() {
    DueDate d;
    d.kind = Kind::Other;
    return d;
  }
};

// A fresh message id: four random characters of 0-9A-Z and the base-36
// count of nanoseconds since the epoch (the process clock). The time part
// grows strictly within the process, so two documents never share an id,
// even within one tick of the clock.
std::string make_message_id();

// The part of both documents that does not depend on the kind.
class Document {
 public:
  // TypeError "account must be of type 'Account'" for a null account,
  // ValueError "unknown purpose code '%s'" for a category purpose that the
  // host's table does not hold (an empty code means none).
  Document(std::string type, std::shared_ptr<Account> account, std::optional<double> cutoff, bool batch,
           std::optional<std::string> cat_purpose);
  virtual ~Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const std::string& type() const noexcept { return type_; }
  const std::string& message_id() const noexcept { return message_id_; }
  const std::shared_ptr<Account>& account() const noexcept { return account_; }
  const std::optional<double>& cutoff() const noexcept { return cutoff_; }
  bool batch() const noexcept { return batch_; }
  // nullopt or "": none.
  const std::optional<std::string>& cat_purpose() const noexcept { return cat_purpose_; }

  // Whether counterparty BICs are tested against the SEPA clearing
  // directory. Starts on when bank data is loaded and the local IBAN is
  // German. Switching on without bank data: RuntimeError "Ledgerix library
  // not loaded" (the switch keeps its value).
  bool scl_check() const noexcept { return scl_check_; }
  void set_scl_check(bool on);

  // The payment-information blocks in the order in which they were made.
  const std::vector<std::shared_ptr<SEPATransactionList>>& groups() const noexcept { return groups_; }
  std::size_t size() const noexcept { return groups_.size(); }

  // Adds one payment to the block of its KREF, in this order: the clearing-
  // directory test of the counterparty's BIC (ValueError "payment order type
  // not supported by BIC "%s""), the due date (TypeError "'due_date' must be
  // of type date, datetime, str or int", or parse_iso8601's ValueError), the
  // transaction's own checks. A refused payment changes nothing.
  std::shared_ptr<SEPATransaction> add_transaction(const std::shared_ptr<Account>& account, double amount,
                                                   const std::optional<Text>& purpose,
                                                   const std::optional<Text>& eref,
                                                   const std::optional<std::string>& ext_purpose,
                                                   const DueDate& due_date, std::string_view modality);

  // The EBICS order type that uploads this document: CCT, CDD, CD1 or CDB;
  // empty for a type without one.
  std::string_view order_type() const noexcept;

 protected:
  // The total of every block and their count (what the group header says).
  struct Totals {
    int64_t count = 0;
    int64_t cents = 0;
  };
  Totals totals() const;
  // RuntimeError "document contains no transactions" when empty.
  void require_transactions() const;

 private:
  std::string type_;
  std::string message_id_;
  std::shared_ptr<Account> account_;
  std::optional<double> cutoff_;
  bool batch_;
  std::optional<std::string> cat_purpose_;
  bool scl_check_ = false;
  std::vector<std::shared_ptr<SEPATransactionList>> groups_;
  // The block of a due date (its day number) and modality: the KREF's two
  // varying parts, so that a payment of a known block builds no KREF text.
  struct BlockKey {
    int64_t day;
    std::string modality;
    bool operator==(const BlockKey&) const = default;
  };
  struct BlockKeyHash {
    std::size_t operator()(const BlockKey& k) const noexcept;
  };
  std::unordered_map<BlockKey, std::size_t, BlockKeyHash> blocks_;
};

// A credit transfer: the document's account pays every counterparty.
class CreditTransfer : public Document {
 public:
  // The base's errors first, then ValueError "priority must be NORM or
  // HIGH" (compared after ASCII upper-casing).
  explicit CreditTransfer(std::shared_ptr<Account> account, std::optional<double> cutoff = 14.0, bool batch = true,
                          std::optional<std::string> cat_purpose = std::nullopt, std::string_view priority = "NORM");

  const std::string& priority() const noexcept { return priority_; }

  // The payment goes into the block of its due date; TypeError "account
  // must be of type 'Account'" for a null account.
  std::shared_ptr<SEPATransaction> add_transaction(const std::shared_ptr<Account>& account, double amount,
                                                   const std::optional<Text>& purpose,
                                                   const std::optional<Text>& eref = std::nullopt,
                                                   const std::optional<std::string>& ext_purpose = std::nullopt,
                                                   const DueDate& due_date = {});

  // The pain.001.003.03 document; RuntimeError "document contains no
  // transactions" when empty.
  std::string render() const;

 private:
  std::string priority_;
};

// A direct debit: the document's account (a creditor account) collects
// from every debtor under the debtor's mandate.
class DirectDebit : public Document {
 public:
  // ValueError "invalid direct debit type '%s'" unless `type` is CORE, COR1
  // or B2B after ASCII upper-casing; the base's errors; ValueError "missing
  // creditor-id for account".
  DirectDebit(std::string_view type, std::shared_ptr<Account> account, std::optional<double> cutoff = 36.0,
              bool batch = true, std::optional<std::string> cat_purpose = std::nullopt);

  // The upper-cased type or ValueError "invalid direct debit type '%s'".
  static std::string checked_type(std::string_view type);

  // Checks the debtor and its mandate (in this order: TypeError "account
  // must be of type 'Account'"; ValueError "country of IBAN does not match
  // for COR1", "account has no mandate"; RuntimeError "creditor-id
  // mismatch", "mandate '%s' already executed or expired", "mandate '%s' is
  // B2B only", "'%s' is not a B2B mandate"; then check_mref's ValueError
  // for a reference that MndtId cannot carry), raises a computed due date to
  // the scheme's lead days and files the payment under the mandate's
  // sequence type.
  std::shared_ptr<SEPATransaction> add_transaction(const std::shared_ptr<Account>& account, double amount,
                                                   const std::optional<Text>& purpose,
                                                   const std::optional<Text>& eref = std::nullopt,
                                                   const std::optional<std::string>& ext_purpose = std::nullopt,
                                                   const DueDate& due_date = {});

  // The lead days of a payment under `mandate` for this document's type.
  int64_t lead_days(const Mandate& mandate) const;

  // The pain.008.003.02 document, with each debtor's mandate as it is now;
  // RuntimeError "document contains no transactions" when empty. What can
  // change after the payments were added is checked again, so that no
  // document goes out that its schema refuses: ValueError "missing
  // creditor-id for account" or "invalid creditor id '%s'" for the
  // creditor's identifier, check_mref's errors for a mandate reference.
  std::string render() const;
};

}  // namespace ebics::sepa
