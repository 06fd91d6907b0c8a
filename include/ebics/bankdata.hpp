// German bank data and the SEPA clearing directory.
//
// `Provider` is what the IBAN functions need from a bank-data source: the
// Python binding adapts the optional `Ledgerix` package to it, and
// `BankData` is our own source, read from the Bundesbank's bank-code file
// (fixed-width records) and the public excerpt of its SCL directory (CSV),
// with account check digits through ktoblzcheck.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ebics/error.hpp"

namespace ebics::bankdata {

// The source cannot answer for this IBAN, bank code or BIC (unknown, no BIC,
// no certain IBAN rule, bad account number). Python sees LedgerixError.
class NotFound : public ValueError {
 public:
  using ValueError::ValueError;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Whether the IBAN (upper case) is valid: its country's pattern and mod 97,
  // for German IBANs also a known bank code and the account check digit.
  virtual bool check_iban(std::string_view iban) = 0;
  // The 11-character BIC of a German IBAN's bank. Throws NotFound.
  virtual std::string get_bic(std::string_view iban) = 0;
  // (IBAN, BIC) of a German bank code and account number. Throws NotFound.
  virtual std::pair<std::string, std::string> create_iban(std::string_view bankcode, std::string_view account) = 0;
  // Whether the BIC is in the clearing directory and, when `scheme` (lower
  // case) is not empty, reachable for that scheme. Throws NotFound when the
  // BIC is not in the directory.
  virtual bool scl_reachable(std::string_view bic, std::string_view scheme) = 0;
  // The directory's bank name of a BIC. Throws NotFound.
  virtual std::string scl_bankname(std::string_view bic) = 0;
  // The bank name of a German bank code. Throws NotFound.
  virtual std::string bank_name(std::string_view bankcode) = 0;
};

using Date = std::chrono::year_month_day;

enum class AccountCheck { Ok, Invalid, Unknown };

class BankData : public Provider {
 public:
  struct Files {
    std::string bank_codes;  // the Bundesbank's bank-code file
    std::string scl;         // the SCL directory excerpt (CSV)
    // The bank-code file carries no dates: the first date in its file name
    // (blz_20200420.txt) is where its three months of validity start, unless
    // given here.
    std::optional<Date> valid_from;
    std::optional<Date> valid_until;
  };

  // Reads and checks both files completely. Throws OSError for a file that
  // cannot be read and ValueError for a malformed one; nothing is kept then.
  static std::shared_ptr<BankData> load(const Files& files);
  ~BankData() override;

  std::string version() const;
  // False once the bank-code file's validity has ended on `today`. An
  // edition that is not yet in force has not expired: it is the one to keep.
  // Unknown dates count as expired.
  bool is_valid(Date today) const;
  bool is_valid() const;  // today in local time
  std::optional<Date> valid_from() const;
  std::optional<Date> valid_until() const;
  Date scl_valid_from() const;
  size_t bank_count() const;
  size_t scl_count() const;

  AccountCheck check_account(std::string_view bankcode, std::string_view account) const;

  bool check_iban(std::string_view iban) override;
  std::string get_bic(std::string_view iban) override;
  std::pair<std::string, std::string> create_iban(std::string_view bankcode, std::string_view account) override;
  bool scl_reachable(std::string_view bic, std::string_view scheme) override;
  std::string scl_bankname(std::string_view bic) override;
  std::string bank_name(std::string_view bankcode) override;

  struct Impl;

 private:
  explicit BankData(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A date written as YYYY-MM-DD; nullopt for anything else.
std::optional<Date> parse_date(std::string_view text);
std::string format_date(Date d);

}  // namespace ebics::bankdata
