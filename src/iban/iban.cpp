// IBAN and BIC checks. The country patterns are kept in the registry's own
// a/c/n notation and turned once into per-position character masks, so that
// a check is one table look-up and one pass over the text.
#include "ebics/iban.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "ebics/error.hpp"
#include "ebics/pystr.hpp"

namespace ebics::iban {

namespace {

// Checks, splits and creates IBANs and checks BICs. A table built once on first use turns the
// country patterns into masks, and the checks compare the text with them character by character
// before the mod-97 test. Bank-specific knowledge comes from an optional provider kept in one
// shared slot: check_iban works without it, with less depth, whereas creating IBANs and looking up
// BICs or bank names raise RuntimeError until set_bank_data has been called. The low-level tests
// expect capitals; most entry points convert their input first.
constexpr char kNotLoaded[] = "Ledgerix library not loaded";

// BBAN patterns: a letter is its class ("a" capitals, "c" capitals or
// digits, "n" digits) for the count in braces; the first parenthesised part
// is the bank code, the second the account.
struct Entry {
  const char* country;
  const char* bban;
};
constexpr Entry kCountries[] = {
    {"AD", "(n{4}n{4})(c{12})"},
    {"AE", "(n{3})(n{16})"},
    {"AL", "(n{8})(c{16})"},
    {"AT", "(n{5})(n{11})"},
    {"AZ", "(a{4})(n{20})"},
    {"BA", "(n{3}n{3})(n{8}n{2})"},
    {"BE", "(n{3})(n{7}n{2})"},
    {"BG", "(a{4}n{4})(n{2}c{8})"},
    {"BH", "(a{4})(c{14})"},
    {"BR", "(n{8}n{5})(n{10}a{1}c{1})"},
    {"CH", "(n{5})(c{12})"},
    // Costa Rica's IBAN has 22 characters since its bank code grew a leading
    // zero; the 21-character form is no longer issued.
    {"CR", "(n{4})(n{14})"},
    {"CY", "(n{3}n{5})(c{16})"},
    {"CZ", "(n{4})(n{6}n{10})"},
    {"DE", "(n{8})(n{10})"},
    {"DK", "(n{4})(n{9}n{1})"},
    {"DO", "(a{4})(n{20})"},
    {"EE", "(n{2})(n{2}n{11}n{1})"},
    {"ES", "(n{4}n{4})(n{1}n{1}n{10})"},
    {"FI", "(n{6})(n{7}n{1})"},
    {"FO", "(n{4})(n{9}n{1})"},
    {"FR", "(n{5}n{5})(c{11}n{2})"},
    {"GB", "(a{4}n{6})(n{8})"},
    {"GE", "(a{2})(n{16})"},
    {"GI", "(a{4})(c{15})"},
    {"GL", "(n{4})(n{9}n{1})"},
    {"GR", "(n{3}n{4})(c{16})"},
    {"GT", "(c{4})(c{20})"},
    {"HR", "(n{7})(n{10})"},
    {"HU", "(n{3}n{4})(n{1}n{15}n{1})"},
    {"IE", "(a{4}n{6})(n{8})"},
    {"IL", "(n{3}n{3})(n{13})"},
    {"IS", "(n{4}n{2})(n{6}n{10})"},
    {"IT", "a{1}(n{5}n{5})(c{12})"},
    {"KW", "(a{4})(c{22})"},
    {"KZ", "(n{3})(c{13})"},
    {"LB", "(n{4})(c{20})"},
    {"LI", "(n{5})(c{12})"},
    {"LT", "(n{5})(n{11})"},
    {"LU", "(n{3})(c{13})"},
    {"LV", "(a{4})(c{13})"},
    {"MC", "(n{5}n{5})(c{11}n{2})"},
    {"MD", "(c{2})(c{18})"},
    {"ME", "(n{3})(n{13}n{2})"},
    {"MK", "(n{3})(c{10}n{2})"},
    {"MR", "(n{5}n{5})(n{11}n{2})"},
    {"MT", "(a{4}n{5})(c{18})"},
    {"MU", "(a{4}n{2}n{2})(n{12}n{3}a{3})"},
    {"NL", "(a{4})(n{10})"},
    {"NO", "(n{4})(n{6}n{1})"},
    {"PK", "(a{4})(c{16})"},
    {"PL", "(n{8})(n{16})"},
    {"PS", "(a{4})(c{21})"},
    {"PT", "(n{4}n{4})(n{11}n{2})"},
    {"QA", "(a{4})(c{21})"},
    {"RO", "(a{4})(c{16})"},
    {"RS", "(n{3})(n{13}n{2})"},
    {"SA", "(n{2})(c{18})"},
    {"SE", "(n{3})(n{16}n{1})"},
    {"SI", "(n{5})(n{8}n{2})"},
    {"SK", "(n{4})(n{6}n{10})"},
    {"SM", "a{1}(n{5}n{5})(c{12})"},
    {"TN", "(n{2}n{3})(n{13}n{2})"},
    {"TR", "(n{5})(c{1}c{16})"},
    {"VG", "(a{4})(n{16})"},
};

// sepa_countries() returns the codes in this order.
constexpr const char* kSepaCountries[] = {
    "AT", "BE", "BG", "CH", "CY", "CZ", "DE", "DK", "EE", "ES", "FI", "AX", "FR", "GF",
    "GP", "MQ", "RE", "YT", "PM", "GB", "JE", "GG", "GI", "GR", "HU", "IE", "IS", "IT",
    "LI", "LT", "LU", "LV", "MC", "MT", "NL", "NO", "PL", "PT", "RO", "SE", "SI", "SK"};

// Countries of account holders that French and British IBANs serve.
constexpr const char* kFrenchTerritories[] = {"FR", "GF", "GP", "MQ", "RE", "PF", "TF", "YT",
                                              "NC", "BL", "MF", "PM", "WF", "JE", "GG"};
constexpr const char* kBritishTerritories[] = {"GB", "JE", "GG"};
constexpr const char* kFinnishTerritories[] = {"FI", "AX"};

// Bits, so that "c" is both together and one AND tests a character against its position.
constexpr uint8_t kUpper = 1, kDigit = 2;
constexpr size_t kMaxIban = 34;

// Offsets count from the start of the IBAN, and each end is one past the last character. The mask
// starts after the check digits, so position i is found at mask[i - 4].
struct Pattern {
  uint8_t length = 0;
  uint8_t bank_begin = 0, bank_end = 0, account_begin = 0, account_end = 0;
  uint8_t mask[kMaxIban] = {};  // per position after the check digits
};

struct Table {
  std::vector<Pattern> patterns;
  std::vector<std::string> countries;
  std::vector<std::string> sepa;
  // One slot for each pair of capitals, holding the place in patterns, or -1 for a country without
  // a pattern.
  int16_t index[26 * 26];
  // Other bytes keep class 0, which no mask accepts; blanks and lower-case letters therefore fail.
  uint8_t char_class[256] = {};
  bool sepa_member[26 * 26] = {};

  Table() {
    for (auto& i : index) i = -1;
    for (int c = 'A'; c <= 'Z'; ++c) char_class[c] = kUpper;
    for (int c = '0'; c <= '9'; ++c) char_class[c] = kDigit;
    for (const Entry& e : kCountries) {
      // Taken before the push, when the size is still the index of the new pattern.
      index[code(e.country)] = int16_t(patterns.size());
      patterns.push_back(compile(e.bban));
      countries.emplace_back(e.country);
    }
    for (const char* c : kSepaCountries) {
      sepa.emplace_back(c);
      sepa_member[code(c)] = true;
    }
  }

  // Needs two capitals, or the index leaves the table: "DE" gives 3 * 26 + 4 = 82. Callers test
  // this first.
  static int code(std::string_view cc) { return (cc[0] - 'A') * 26 + (cc[1] - 'A'); }

  // The notation is fixed above; a malformed entry is a programming error
  // and stops the process at start-up rather than mis-checking IBANs.
  static Pattern compile(const char* bban) {
    Pattern p;
    // Starts after country code and check digits. "(n{8})(n{10})" gives bank code 4 to 12, account
    // 12 to 22 and length 22. Characters outside the parentheses, as in "a{1}(n{5}n{5})(c{12})",
    // are checked but belong to neither part, so there the bank code starts at 5.
    size_t pos = 4;
    int group = 0;
    for (const char* s = bban; *s;) {
      char c = *s++;
      if (c == '(') {
        (group == 0 ? p.bank_begin : p.account_begin) = uint8_t(pos);
      } else if (c == ')') {
        (group == 0 ? p.bank_end : p.account_end) = uint8_t(pos);
        ++group;
      } else {
        uint8_t m = c == 'a' ? kUpper : c == 'n' ? kDigit : c == 'c' ? uint8_t(kUpper | kDigit) : 0;
        if (!m || *s != '{') std::terminate();
        ++s;
        size_t n = 0;
        while (pystr::is_digit(*s)) n = n * 10 + size_t(*s++ - '0');
        // The length is tested before the masks are written, so a count that is too large cannot
        // write past the array.
        if (*s++ != '}' || pos + n > kMaxIban) std::terminate();
        for (size_t i = 0; i < n; ++i) p.mask[pos++ - 4] = m;
      }
    }
    if (group != 2) std::terminate();
    p.length = uint8_t(pos);
    return p;
  }

  const Pattern* find(std::string_view iban) const noexcept {
    // Guards code() against short text and anything but capitals.
    if (iban.size() < 2 || !pystr::is_upper(iban[0]) || !pystr::is_upper(iban[1])) return nullptr;
    int i = index[code(iban)];
    return i < 0 ? nullptr : &patterns[size_t(i)];
  }
};

const Table& table() {
  // Built on the first call; C++ guarantees that this happens once, even with several threads.
  static const Table t;
  return t;
}

std::shared_ptr<bankdata::Provider>& provider_slot() {
  static std::shared_ptr<bankdata::Provider> p;
  return p;
}

bool in(std::string_view s, const auto& list) {
  for (std::string_view x : list)
    if (s == x) return true;
  return false;
}

// Counts characters by leaving out UTF-8 continuation bytes.
size_t utf8_length(std::string_view s) noexcept {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

const std::vector<std::string>& pattern_countries() { return table().countries; }
const std::vector<std::string>& sepa_countries() { return table().sepa; }

bool has_pattern(std::string_view country) noexcept { return country.size() == 2 && table().find(country); }

// The capitals are tested before code() computes the index.
bool is_sepa_country(std::string_view country) noexcept {
  return country.size() == 2 && pystr::is_upper(country[0]) && pystr::is_upper(country[1]) &&
         table().sepa_member[Table::code(country)];
}

// The parts are views into the argument and live only as long as its text. Check digits need only
// be digits here; their value is check_digits_valid's task.
std::optional<Parts> match(std::string_view iban) noexcept {
  const Table& t = table();
  const Pattern* p = t.find(iban);
  // An equal length also makes the fixed positions below safe to read and keeps the mask index
  // within the pattern.
  if (!p || iban.size() != p->length) return std::nullopt;
  if (!pystr::is_digit(iban[2]) || !pystr::is_digit(iban[3])) return std::nullopt;
  for (size_t i = 4; i < iban.size(); ++i)
    if (!(t.char_class[uint8_t(iban[i])] & p->mask[i - 4])) return std::nullopt;
  return Parts{iban.substr(0, 2), iban.substr(2, 2), iban.substr(p->bank_begin, p->bank_end - p->bank_begin),
               iban.substr(p->account_begin, p->account_end - p->account_begin)};
}

bool check_digits_valid(std::string_view iban) noexcept {
  // The second loop reads the first four characters without a further test.
  if (iban.size() < 4) return false;
  // The BBAN, then country code and check digits. Letters count 10..35 (two
  // decimal places); the remainder is taken only when the accumulator could
  // overflow, which keeps a check to a few divisions.
  uint64_t r = 0;
  auto add = [&r](char ch) {
    // Accepts lower case too. Characters that are neither letters nor digits are skipped and do
    // not change the remainder.
    char c = pystr::to_upper(ch);
    if (pystr::is_digit(c))
      r = r * 10 + uint64_t(c - '0');
    else if (pystr::is_upper(c))
      r = r * 100 + uint64_t(c - 'A' + 10);
    else
      return;
    // Below 2^56, one more step of times 100 plus 35 still fits into 64 bits. Reducing early does
    // not change the final remainder.
    if (r >= (uint64_t(1) << 56)) r %= 97;
  };
  for (size_t i = 4; i < iban.size(); ++i) add(iban[i]);
  for (size_t i = 0; i < 4; ++i) add(iban[i]);
  return r % 97 == 1;
}

bool is_valid(std::string_view iban) noexcept { return match(iban) && check_digits_valid(iban); }

// French, British and Finnish IBANs also serve the territories listed for them, so a French one is
// accepted for "RE". For other IBANs the country must be the prefix, in capitals.
bool territory_accepts(std::string_view iban, std::string_view country) noexcept {
  std::string_view cc = iban.substr(0, std::min<size_t>(2, iban.size()));
  if (cc == "FR") return in(country, kFrenchTerritories);
  if (cc == "GB") return in(country, kBritishTerritories);
  if (cc == "FI") return in(country, kFinnishTerritories);
  return iban.starts_with(country);
}

// Six capitals, then capitals or digits, with 8 or 11 characters in total. Lower case fails.
bool matches_bic_pattern(std::string_view bic) noexcept {
  if (bic.size() != 8 && bic.size() != 11) return false;
  const uint8_t* cls = table().char_class;
  for (size_t i = 0; i < 6; ++i)
    if (cls[uint8_t(bic[i])] != kUpper) return false;
  for (size_t i = 6; i < bic.size(); ++i)
    if (!cls[uint8_t(bic[i])]) return false;
  return true;
}

bool bic_form_valid(std::string_view bic) noexcept {
  if (!matches_bic_pattern(bic)) return false;
  // A branch code that begins with "X" is the head office's "XXX" or nothing.
  if (bic.size() == 11 && bic[8] == 'X' && !bic.ends_with("XXX")) return false;
  // Location codes "0x" and "1x" are test and passive BICs, "x0" and "xO"
  // not yet connected ones.
  if (bic[6] == '0' || bic[6] == '1' || bic[7] == '0' || bic[7] == 'O') return false;
  return true;
}

void set_bank_data(std::shared_ptr<bankdata::Provider> provider) { provider_slot() = std::move(provider); }
// The pointer is borrowed: it is good only while the slot holds that provider.
bankdata::Provider* bank_data() noexcept { return provider_slot().get(); }

bool check_bic(std::string_view bic_in, std::string_view country, const Scl& scl) {
  if (bic_in.empty()) return false;
  std::string bic = pystr::upper(bic_in);
  // An empty scheme text is no request, as a false value is.
  if (scl.kind == Scl::Listed || (scl.kind == Scl::Scheme && !scl.scheme.empty())) {
    // A request about the directory needs the provider, and its absence is an error, not a "no". A
    // BIC that the directory lacks gives false.
    bankdata::Provider* p = bank_data();
    if (!p) throw RuntimeError(kNotLoaded);
    try {
      // For Listed the scheme is empty, which asks only for an entry in the directory.
      if (!p->scl_reachable(bic, scl.kind == Scl::Scheme ? pystr::lower(scl.scheme) : std::string())) return false;
    } catch (const bankdata::NotFound&) {
      return false;
    }
  }
  if (!bic_form_valid(bic)) return false;
  // The fifth and sixth characters of a BIC are its country code.
  if (!country.empty() && pystr::slice(bic, 4, 6) != pystr::upper(country)) return false;
  return true;
}

// Checks in turn the BIC against the IBAN, the country, the SEPA membership, the pattern, and
// finally the bank data or the check digits. A failed check gives false.
bool check_iban(std::string_view iban_in, std::string_view bic_in, std::string_view country_in, bool sepa) {
  if (iban_in.empty()) return false;
  // Upper case on the stack: IBANs are longer than a short string holds.
  char small[64];
  std::string large;
  char* up = small;
  // Longer input goes to the heap, so text of any length is handled; the pattern refuses it later.
  if (iban_in.size() > sizeof small) {
    large.resize(iban_in.size());
    up = large.data();
  }
  for (size_t i = 0; i < iban_in.size(); ++i) up[i] = pystr::to_upper(iban_in[i]);
  std::string_view iban(up, iban_in.size());

  bankdata::Provider* p = bank_data();
  std::string country(country_in);
  if (!bic_in.empty()) {
    std::string bic = pystr::upper(bic_in);
    // For a German IBAN the provider knows the bank's BIC, and the given one must be equal to it.
    // Otherwise only the form and country of the BIC can be tested.
    if (p && iban.starts_with("DE")) {
      std::string known;
      try {
        known = p->get_bic(iban);
      } catch (const bankdata::NotFound&) {
        return false;
      }
      // The provider's BICs have 11 characters, so a short one is filled up with "X" before the
      // comparison.
      if (bic.size() < 11) bic.append(11 - bic.size(), 'X');
      if (known != bic) return false;
    } else if (!check_bic(bic, country_in)) {
      return false;
    }
    // Without a country from the caller, the BIC's country stands in for it in the tests below.
    if (country.empty()) country = std::string(pystr::slice(bic, 4, 6));
  }
  if (!country.empty()) {
    for (char& c : country) c = pystr::to_upper(c);
    if (!territory_accepts(iban, country)) return false;
    // The account holder's country decides, not the prefix of the IBAN.
    if (sepa && !is_sepa_country(country)) return false;
  } else if (sepa) {
    // Reached only if neither BIC nor country was given, so there is nothing to judge membership
    // by.
    throw ValueError("bic or country required to check for sepa");
  }
  if (!match(iban)) return false;
  // With bank data loaded, the provider has the last word; without it, the check digits decide.
  if (p) return p->check_iban(iban);
  return check_digits_valid(iban);
}

std::array<std::string, 4> parse_iban(std::string_view iban_in) {
  std::string iban = pystr::upper(iban_in);
  // A country without a pattern gets its own message, apart from an IBAN that does not fit its
  // country's pattern.
  if (!has_pattern(pystr::slice(iban, 0, 2))) throw ValueError("invalid country code in iban");
  auto parts = match(iban);
  if (!parts) throw ValueError("invalid iban");
  return {std::string(parts->country), std::string(parts->check_digits), std::string(parts->bank_code),
          std::string(parts->account)};
}

std::pair<std::string, std::string> create_iban(std::string_view bankcode, std::string_view account) {
  bankdata::Provider* p = bank_data();
  if (!p) throw RuntimeError(kNotLoaded);
  return p->create_iban(bankcode, account);
}

std::string get_bic(std::string_view iban_in) {
  bankdata::Provider* p = bank_data();
  if (!p) throw RuntimeError(kNotLoaded);
  std::string iban = pystr::upper(iban_in);
  if (!iban.starts_with("DE")) throw ValueError("german iban required");
  // A NotFound from the provider goes through to the caller.
  return p->get_bic(iban);
}

std::string get_bankname(std::string_view text) {
  bankdata::Provider* p = bank_data();
  if (!p) throw RuntimeError(kNotLoaded);
  // A BIC has at most 11 characters, so short text is looked up in the directory and longer text
  // is taken as a German IBAN.
  if (utf8_length(text) <= 11) return p->scl_bankname(text);
  std::string iban = pystr::upper(text);
  if (!iban.starts_with("DE")) throw ValueError("german iban required");
  // Element 2 is the bank code. parse_iban has tested the pattern, so it has eight digits.
  return p->bank_name(parse_iban(iban)[2]);
}

}  // namespace ebics::iban
