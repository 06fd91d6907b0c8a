// Accounts: the checked parties of payments and mandates.
#include "ebics/error.hpp"
#include "ebics/iban.hpp"
#include "ebics/pystr.hpp"
#include "ebics/sepa_account.hpp"
#include "ebics/sepa_mandate.hpp"

namespace ebics::sepa {

namespace {

bool given(const std::optional<Text>& t) { return t && !t->data.empty(); }

// Keeps absent and empty apart: a missing part stays nullopt, an empty one stays an empty string
// and never reaches encode_sepa.
std::optional<std::string> encode_part(const std::optional<Text>& t) {
  if (!t) return std::nullopt;
  if (t->data.empty()) return std::string();
  return encode_sepa(*t);
}

}  // namespace

Account::~Account() = default;

// Both factories end here. If init throws, the shared_ptr frees the half-built object and the
// caller gets no account.
std::shared_ptr<Account> Account::build(std::optional<std::pair<std::string_view, std::string_view>> account_pair,
                                        std::string_view iban, std::optional<std::string_view> bic,
                                        const Holder& holder) {
  std::shared_ptr<Account> a(new Account());
  a->init(account_pair, iban, bic, holder);
  return a;
}

std::shared_ptr<Account> Account::make(std::string_view iban, std::optional<std::string_view> bic,
                                       const Holder& holder) {
  return build(std::nullopt, iban, bic, holder);
}

// The pair holds the account number first and the bank code second; init hands them to create_iban
// in the opposite order.
std::shared_ptr<Account> Account::make_from_account_number(std::string_view account_number,
                                                           std::string_view bank_code, const Holder& holder) {
  return build(std::make_pair(account_number, bank_code), {}, std::nullopt, holder);
}

void Account::init(std::optional<std::pair<std::string_view, std::string_view>> account_pair, std::string_view iban_in,
                   std::optional<std::string_view> bic_in, const Holder& holder) {
  std::string name = encode_sepa(holder.name);
  if (name.empty()) throw ValueError("missing name");
  // The limit applies to the encoded name, not to the text passed in: 70 bytes pass, 71 throw.
  if (name.size() > 70) throw ValueError("max length of name exceeded");
  std::string_view country;
  if (given(holder.country)) {
    if (text_length(holder.country->data, holder.country->bytes) != 2) throw ValueError("invalid country code");
    country = holder.country->data;
  }
  std::string iban_text;
  std::string bic;
  if (account_pair) {
    // No BIC comes with an account number, so bic stays empty here and is looked up from the IBAN
    // further down.
    iban_text = iban::create_iban(account_pair->second, account_pair->first).first;
  } else {
    iban_text = std::string(iban_in);
    if (bic_in) bic = std::string(*bic_in);
  }
  if (!iban::check_iban(iban_text, bic, country)) throw ValueError("invalid iban or bic");
  // Stored upper-cased: pain.001/pain.008 take upper-case IBANs and BICs only.
  iban_text = pystr::upper(iban_text);
  bic = pystr::upper(bic);
  // Only a German IBAN can stand without a BIC. The prefix test relies on the upper-casing above:
  // an IBAN entered as "de..." would otherwise be refused here.
  if (bic.empty()) {
    if (!iban_text.starts_with("DE")) throw ValueError("missing bic");
    bic = iban::get_bic(iban_text);
  }
  // The members are set from the locals only now, after the name, country, IBAN and BIC checks
  // have passed.
  iban_ = std::move(iban_text);
  bic_ = std::move(bic);
  name_ = std::move(name);
  if (holder.country) country_ = holder.country->data;
  city_ = encode_part(holder.city);
  postcode_ = encode_part(holder.postcode);
  street_ = encode_part(holder.street);
  ultimate_name_.reset();
  cid_.reset();
  own_mandate_.reset();
  stored_mandate_.reset();
}

// A mandate set through set_mandate wins. Otherwise the weak link is tried, which gives null once
// nobody else keeps that mandate alive.
std::shared_ptr<Mandate> Account::mandate() const noexcept {
  if (own_mandate_) return own_mandate_;
  return stored_mandate_.lock();
}

void Account::set_ultimate_name(const std::optional<Text>& name) {
  if (!name) {
    ultimate_name_.reset();
    return;
  }
  std::string n = encode_sepa(*name);
  // Checked before the assignment, so a name that is too long leaves the previous one in place.
  if (n.size() > 70) throw ValueError("max length of name exceeded");
  ultimate_name_ = std::move(n);
}

void Account::set_creditor_id(std::optional<std::string_view> cid) {
  if (!cid) {
    cid_.reset();
    return;
  }
  // An account is either creditor or debtor: this refuses an id once a mandate exists, and
  // check_new_mandate refuses the reverse.
  if (mandate()) throw RuntimeError("cannot set creditor-id for debtor account");
  std::string up = pystr::upper(*cid);
  // Without a country the view is empty and check_creditor_id skips its prefix test; with "DE", an
  // id starting with "FR" is rejected.
  std::string_view country = country_ ? std::string_view(*country_) : std::string_view();
  if (!check_creditor_id(up, country)) throw ValueError("invalid creditor id '" + up + "'");
  cid_ = std::move(up);
}

void Account::check_new_mandate(std::string_view mref, bool mref_bytes) const {
  if (is_creditor()) throw RuntimeError("cannot set mandate for creditor account");
  // A mandate without a debtor may still be replaced; one that has a debtor is fixed.
  if (auto m = mandate(); m && m->has_debtor()) throw RuntimeError("current mandate cannot be replaced");
  check_mref(mref, mref_bytes);
}

std::shared_ptr<Mandate> Account::set_mandate(std::string_view mref, std::string_view signed_on, bool first,
                                              bool last, bool mref_bytes) {
  // Run before parsing, so a wrong role or reference is reported ahead of a bad date. The overload
  // called below repeats it.
  check_new_mandate(mref, mref_bytes);
  std::optional<DateTime> d = parse_iso8601(signed_on);
  if (!d) throw TypeError("'signed' must be of type date, datetime or str");
  return set_mandate(mref, *d, first, last, mref_bytes);
}

std::shared_ptr<Mandate> Account::set_mandate(std::string_view mref, const DateTime& signed_on, bool first, bool last,
                                              bool mref_bytes) {
  check_new_mandate(mref, mref_bytes);
  // The time of day is dropped: any hour of today is accepted, tomorrow is not.
  Date signed_date{std::chrono::year(signed_on.year), std::chrono::month(unsigned(signed_on.month)),
                   std::chrono::day(unsigned(signed_on.day))};
  if (signed_date > today()) throw ValueError("invalid date of signature");
  Mandate::Record record;
  record.mref = std::string(mref);
  char buf[16];
  // Zero-padded, so year 2024, month 3, day 5 becomes "2024-03-05".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", signed_on.year, signed_on.month, signed_on.day);
  record.signed_on = std::string(buf);
  auto m = Mandate::from_record(record);
  own_mandate_ = m;
  stored_mandate_.reset();
  m->set_first(first);
  m->set_last(last);
  return m;
}

}  // namespace ebics::sepa
