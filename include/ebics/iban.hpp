// IBAN and BIC checks over the compiled country table, and the IBAN
// functions that need bank data.
//
// Texts are UTF-8; an empty view stands for "not given". The functions that
// consult bank data use the process's provider (set_bank_data): the module
// ebics.iban installs our own Ledgerix layer's data as they are, and a
// bank-data package of another make through its Python functions; with such
// a package, call these with the GIL held.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ebics/bankdata.hpp"

namespace ebics::iban {

// The four groups of a country pattern, as views into the matched text.
struct Parts {
  std::string_view country, check_digits, bank_code, account;
};

// --- the tables ------------------------------------------------------------

// The countries of the pattern table, in table order.
const std::vector<std::string>& pattern_countries();
// The SEPA country list, in its stored order.
const std::vector<std::string>& sepa_countries();
bool has_pattern(std::string_view country) noexcept;
bool is_sepa_country(std::string_view country) noexcept;

// --- checks without bank data (inputs already upper case) -------------------

// The country's pattern matched over the whole text.
std::optional<Parts> match(std::string_view iban) noexcept;
// Mod 97 of the rearranged IBAN is 1 (any letters and digits).
bool check_digits_valid(std::string_view iban) noexcept;
// Pattern and check digits.
bool is_valid(std::string_view iban) noexcept;
// Whether an account holder's country fits an IBAN's own country code
// (French and British territories, Aland for Finland).
bool territory_accepts(std::string_view iban, std::string_view country) noexcept;
bool matches_bic_pattern(std::string_view bic) noexcept;
// Pattern, branch code and location code tests of a BIC.
bool bic_form_valid(std::string_view bic) noexcept;

// --- the module's functions ---------------------------------------------------

// Installs the process's bank data; nullptr: none.
void set_bank_data(std::shared_ptr<bankdata::Provider> provider);
bankdata::Provider* bank_data() noexcept;

// The clearing-directory test of check_bic: off, "listed at all", or
// reachable for a scheme (compared lower-cased).
struct Scl {
  enum Kind { Off, Listed, Scheme } kind = Off;
  std::string scheme;
  static Scl listed() { return {Listed, {}}; }
  static Scl for_scheme(std::string_view s) { return {Scheme, std::string(s)}; }
};

// Throws ValueError "bic or country required to check for sepa".
bool check_iban(std::string_view iban, std::string_view bic = {}, std::string_view country = {},
                bool sepa = false);
// (country, check digits, bank code, account). Throws ValueError.
std::array<std::string, 4> parse_iban(std::string_view iban);
// Throws RuntimeError "Ledgerix library not loaded" for a directory test
// without bank data.
bool check_bic(std::string_view bic, std::string_view country = {}, const Scl& scl = {});
// These throw RuntimeError "Ledgerix library not loaded" without bank data.
std::pair<std::string, std::string> create_iban(std::string_view bankcode, std::string_view account);
std::string get_bic(std::string_view iban);
std::string get_bankname(std::string_view iban_or_bic);

}  // namespace ebics::iban
