// SEPA primitives: the SEPA character set and text conversion, the purpose
// code and mandate text tables, the bank-holiday calendar and due dates,
// amounts in cents and creditor identifiers. The parties and payments are in
// sepa_account.hpp, sepa_mandate.hpp and sepa_transaction.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ebics/encoding.hpp"

namespace ebics::sepa {

using Date = std::chrono::year_month_day;

namespace detail {
// A registry of the live objects of the classes that derive from Live, so
// that a binding can tell an object from memory that never held one.
class Live {
 public:
  static bool is_live(const Live* p) noexcept;

 protected:
  Live();
  Live(const Live&);
  Live& operator=(const Live&) noexcept { return *this; }
  ~Live();
};
}  // namespace detail

// --- text -----------------------------------------------------------------

inline constexpr std::string_view kAsciiChars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kSepaChars =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz':?,-(+.)/ ";

// Text as the host hands it over: Unicode text (UTF-8 here) or byte text,
// which is read as UTF-8 or, when it is none, as ISO-8859-15.
struct Text {
  std::string data;
  bool bytes = false;
  Text() = default;
  explicit Text(std::string d, bool b = false) : data(std::move(d)), bytes(b) {}
  explicit Text(const char* d) : data(d) {}
  explicit Text(std::string_view d) : data(d) {}
};

// Strip (ASCII white space for bytes, Unicode white space for text), decode,
// replace umlauts, sharp s and line feeds, NFKD to ASCII, keep SEPA_CHARS,
// strip blanks. Never throws for any input.
std::string encode_sepa(std::string_view text, bool bytes = false);
inline std::string encode_sepa(const Text& t) { return encode_sepa(t.data, t.bytes); }
// The host's len() of a text: characters of Unicode text, bytes of byte text.
size_t text_length(std::string_view text, bool bytes = false) noexcept;
inline size_t text_length(const Text& t) noexcept { return text_length(t.data, t.bytes); }
// Whether encode_sepa leaves the text as it is (the reference test).
bool is_sepa_text(std::string_view text, bool bytes = false);

// The one rule for a mandate reference, wherever one enters (a new mandate,
// a caller's reference in the mandate store, a debtor's mandate in a direct
// debit): 1 to 35 characters of A-Z a-z 0-9 + ? / - : ( ) . , ' (the SEPA
// set without the blank), as pain.008's MndtId takes it.
bool is_mref(std::string_view mref) noexcept;
// ValueError "max length of mref exceeded" beyond 35 characters (counted as
// text_length does), else "mref contains invalid characters" unless
// is_mref; an empty reference is refused with the second.
void check_mref(std::string_view mref, bool bytes = false);

// `length` characters of kAsciiChars from the system's random source; empty
// for 0 or less.
std::string nonce(int64_t length);
// The 32 upper-case hex digits of a random version-4 UUID.
std::string uuid4_hex();

// --- code tables ----------------------------------------------------------

using CodeTable = std::vector<std::pair<std::string_view, std::string_view>>;
// The stored tables (code, description), sorted by code.
const CodeTable& category_purpose_codes();
const CodeTable& external_purpose_codes();

// The stored mandate texts: (type, country, text), "CORE"/"B2B" for "DE" and
// "GB", each beginning and ending with a line feed.
struct MandateText {
  std::string_view type, country, text;
};
const std::vector<MandateText>& stored_mandate_texts();
// The sixteen field names in the order in which every text holds them.
const std::vector<std::string_view>& mandate_fields();

// The tables as the host sees them. The Python module keeps them as dicts
// that callers may change, so the core asks at each use; the default answers
// from the stored tables (with "AT" and "CH" copied from "DE").
class Tables {
 public:
  virtual ~Tables() = default;
  virtual bool is_category_purpose(std::string_view code) const;
  virtual bool is_external_purpose(std::string_view code) const;
  // The text of a type and country; nullopt or empty when there is none.
  virtual std::optional<std::string> mandate_template(std::string_view type, std::string_view country) const;
};
std::shared_ptr<const Tables> tables();
void set_tables(std::shared_ptr<const Tables> t);  // nullptr: the stored tables

// ValueError "unknown purpose code '%s'" unless code is empty or a key.
void check_category_purpose(std::string_view code);
void check_external_purpose(std::string_view code);

// The template of a mandate: "B2B" or "CORE" text of the IBAN's country,
// falling back to "GB", white space at both ends removed. RuntimeError
// "no mandate template for '%s'" when even "GB" has none.
std::string select_mandate_template(bool b2b, std::string_view debtor_iban);
// Named substitution of "%(NAME)s" fields from `values`; "%%" gives "%".
// KeyError naming a field without a value, ValueError "unsupported format
// character" for any other use of "%". Values are inserted verbatim (a
// value holding "%(X)s" stays as it is).
std::string fill_template(std::string_view text,
                          const std::vector<std::pair<std::string, std::string>>& values);

// --- calendar -------------------------------------------------------------

// Easter Sunday of a Gregorian year (Gauss). ValueError outside 1..9999.
Date easter_sunday(int64_t year);
// The 19 bank holidays of a year, sorted (duplicates kept). Computed once
// per year and kept for the life of the process; the same vector each time.
// Thread-safe. ValueError "year %d is out of range" outside 1..9999.
const std::vector<Date>& get_bank_holidays(int64_t year);
bool is_business_day(Date d);

// The earliest due date: the business day `lead_days` business days after
// the first business day from today (the process clock's local date), one
// more day once the cut-off hour is reached; cutoff's whole days add days.
// nullopt for a negative lead time. OverflowError "date value out of range"
// past 9999-12-31.
std::optional<Date> get_due_date(int64_t lead_days, std::optional<double> cutoff = std::nullopt);
std::optional<Date> get_due_date(int64_t lead_days, std::optional<double> cutoff, const DateTime& now);

// The host date type's ordinal (0001-01-01 is 1); KREF day numbers use it.
int64_t to_ordinal(Date d);
Date from_ordinal(int64_t ordinal);
Date today();  // the process clock's local date

// --- amounts --------------------------------------------------------------

inline constexpr double kMaxAmount = 999999999.99;
// "invalid amount '%.2f'" of an amount (nan, inf as the host writes them).
std::string invalid_amount_message(double amount);
// The amount in cents: the shortest decimal form of the double, rounded half
// away from zero to two places. ValueError "invalid amount '%.2f'" for an
// amount below 0.01, not finite or above kMaxAmount.
int64_t amount_to_cents(double amount);
// "12.34" of 1234 cents.
std::string format_cents(int64_t cents);

// --- creditor identifiers --------------------------------------------------

// 8 to 35 characters, the country given (compared as given), the schema's
// form (no blanks), ISO 7064 mod 97-10 over the identifier without its
// business code.
bool check_creditor_id(std::string_view cid, std::string_view country = {});

}  // namespace ebics::sepa
