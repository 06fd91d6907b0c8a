// A bank account of a SEPA payment or mandate: IBAN and BIC checked through
// the IBAN module, the holder's name and address in the SEPA character set,
// and the roles a setter gives it: creditor (a creditor identifier) or
// debtor (a mandate).
//
// Accounts are shared (std::shared_ptr). A debtor account made by
// set_mandate owns its mandate; the debtor account of a mandate read from a
// record lives inside that Mandate, so one control block holds both and
// neither link can dangle or form a cycle (see sepa_mandate.hpp).
//
// Construction and the IBAN checks consult the process's bank data; with a
// bank-data package of Python make, call them with the GIL held.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ebics/encoding.hpp"
#include "ebics/sepa.hpp"

namespace ebics::sepa {

class Mandate;

// The holder of an account as handed over: the name is required, every
// address part optional (nullopt or an empty text is "not given").
struct Holder {
  Text name;
  std::optional<Text> country, city, postcode, street;
};

class Account : public detail::Live {
 public:
  // Account((IBAN, BIC), name, ...) or Account(IBAN, name, ...): a missing
  // or empty BIC of a German IBAN is looked up. Throws, in this order:
  // ValueError "missing name", "max length of name exceeded", "invalid
  // country code", "invalid iban or bic", RuntimeError "Ledgerix library not
  // loaded", ValueError "missing bic". IBAN and BIC are stored upper-cased.
  static std::shared_ptr<Account> make(std::string_view iban, std::optional<std::string_view> bic,
                                       const Holder& holder);
  // Account((account number, bank code), name, ...): the IBAN is created
  // from the German bank code (RuntimeError "Ledgerix library not loaded"
  // without bank data), then checked as above.
  static std::shared_ptr<Account> make_from_account_number(std::string_view account_number,
                                                           std::string_view bank_code, const Holder& holder);

  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;
  ~Account();

  const std::string& iban() const noexcept { return iban_; }
  // Empty when the bank data knew none (a looked-up BIC is stored as given).
  const std::string& bic() const noexcept { return bic_; }
  const std::string& name() const noexcept { return name_; }
  // As given (case kept); nullopt when not given, "" when given empty.
  const std::optional<std::string>& country() const noexcept { return country_; }
  const std::optional<std::string>& city() const noexcept { return city_; }
  const std::optional<std::string>& postcode() const noexcept { return postcode_; }
  const std::optional<std::string>& street() const noexcept { return street_; }
  const std::optional<std::string>& ultimate_name() const noexcept { return ultimate_name_; }
  const std::optional<std::string>& cid() const noexcept { return cid_; }
  // The current mandate, or nullptr.
  std::shared_ptr<Mandate> mandate() const noexcept;
  bool is_creditor() const noexcept { return cid_ && !cid_->empty(); }
  bool is_debtor() const noexcept { return mandate() != nullptr; }

  // nullopt clears; else encoded, ValueError "max length of name exceeded"
  // beyond 70 characters.
  void set_ultimate_name(const std::optional<Text>& name);
  // nullopt clears. RuntimeError "cannot set creditor-id for debtor
  // account", ValueError "invalid creditor id '%s'" (upper-cased).
  void set_creditor_id(std::optional<std::string_view> cid);
  // RuntimeError "cannot set mandate for creditor account", "current
  // mandate cannot be replaced"; ValueError "max length of mref exceeded",
  // "mref contains invalid characters" (check_mref: also for an empty reference or one
  // with a blank), "invalid date of signature" (after today). A date with a
  // time counts by its date.
  std::shared_ptr<Mandate> set_mandate(std::string_view mref, const DateTime& signed_on, bool first, bool last,
                                       bool mref_bytes = false);
  // `signed_on` as ISO 8601 text; TypeError "'signed' must be of type date,
  // datetime or str" for empty text, ValueError of parse_iso8601 otherwise.
  std::shared_ptr<Mandate> set_mandate(std::string_view mref, std::string_view signed_on, bool first, bool last,
                                       bool mref_bytes = false);
  // The checks of set_mandate that come before the date of signature.
  void check_new_mandate(std::string_view mref, bool mref_bytes = false) const;

 private:
  friend class Mandate;
  Account() = default;
  static std::shared_ptr<Account> build(std::optional<std::pair<std::string_view, std::string_view>> account_pair,
                                        std::string_view iban, std::optional<std::string_view> bic,
                                        const Holder& holder);
  void init(std::optional<std::pair<std::string_view, std::string_view>> account_pair, std::string_view iban,
            std::optional<std::string_view> bic, const Holder& holder);

  std::string iban_, bic_, name_;
  std::optional<std::string> country_, city_, postcode_, street_, ultimate_name_, cid_;
  std::shared_ptr<Mandate> own_mandate_;  // made by set_mandate
  std::weak_ptr<Mandate> stored_mandate_; // the Mandate this debtor account lives in
};

}  // namespace ebics::sepa
