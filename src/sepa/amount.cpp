// Amounts in cents and creditor identifiers.
#include <charconv>
#include <cmath>
#include <cstring>

#include "ebics/error.hpp"
#include "ebics/pystr.hpp"
#include "ebics/sepa.hpp"

namespace ebics::sepa {

std::string invalid_amount_message(double amount) {
  char buf[400];
  std::string_view text;
  if (std::isnan(amount)) {
    text = "nan";
  } else if (std::isinf(amount)) {
    text = amount < 0 ? "-inf" : "inf";
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, amount, std::chars_format::fixed, 2);
    text = std::string_view(buf, size_t(r.ptr - buf));
  }
  return "invalid amount '" + std::string(text) + "'";
}

int64_t amount_to_cents(double amount) {
  if (!(amount >= 0.01) || !std::isfinite(amount) || amount > kMaxAmount) throw ValueError(invalid_amount_message(amount));
  // The shortest decimal form that reads back as this double ("0.015" for
  // 0.015, not its binary value 0.01499999...), rounded half away from zero.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, amount, std::chars_format::scientific);
  std::string_view s(buf, size_t(r.ptr - buf));
  size_t epos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+'), s.data() + s.size(), exp);
  // amount = 0.d1d2...dn * 10^(exp + 1); cents keep the digits before
  // position exp + 3.
  int keep = exp + 3;
  int64_t cents = 0;
  for (int i = 0; i < keep; ++i) cents = cents * 10 + (i < int(digits.size()) ? digits[size_t(i)] - '0' : 0);
  if (keep >= 0 && keep < int(digits.size()) && digits[size_t(keep)] >= '5') ++cents;
  return cents;
}

std::string format_cents(int64_t cents) {
  std::string sign = cents < 0 ? "-" : "";
  uint64_t c = cents < 0 ? uint64_t(0) - uint64_t(cents) : uint64_t(cents);
  std::string frac = std::to_string(c % 100);
  if (frac.size() < 2) frac.insert(0, "0");
  return sign + std::to_string(c / 100) + "." + frac;
}

namespace {
bool schema_char(char c) {
  return pystr::is_alnum(c) || (c != 0 && std::strchr("+?/-:().,'|", c) != nullptr);
}
}  // namespace

bool check_creditor_id(std::string_view cid_in, std::string_view country) {
  if (cid_in.size() < 8 || cid_in.size() > 35) return false;
  std::string cid = pystr::upper(cid_in);
  if (!country.empty() && cid.compare(0, country.size(), country) != 0) return false;
  // The form the documents' schema takes: country, check digits, business
  // code and national identifier, without blanks.
  if (!pystr::is_upper(cid[0]) || !pystr::is_upper(cid[1]) || !pystr::is_digit(cid[2]) || !pystr::is_digit(cid[3]))
    return false;
  for (size_t i = 4; i < cid.size(); ++i)
    if (!schema_char(cid[i])) return false;
  std::string test = cid.substr(7) + cid.substr(0, 4);
  return mod97_check_digit(test) == "01";
}

}  // namespace ebics::sepa
