/*
 * Turns references into file paths, and parties and dates into the form the record stores.
 * Creating and signing both rely on get_pdf_path() giving the same path for a reference, so a
 * change to its arithmetic would leave stored mandates out of reach. References are compared and
 * filed in upper case: two that differ only in ASCII case name the same mandate.
 */
#include <cstdio>
#include <vector>

#include "ebics/error.hpp"
#include "ebics/mandate.hpp"
#include "internal.hpp"

namespace ebics::mandate {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

// The reference becomes a file name, so separators and ".." could lead out of the store's folder,
// and a NUL would cut the path short.
void check_reference(std::string_view mref) {
  if (mref.empty() || mref.find('/') != std::string_view::npos || mref.find('\\') != std::string_view::npos ||
      mref.find("..") != std::string_view::npos || mref.find('\0') != std::string_view::npos)
    throw ValueError("invalid mref \"" + std::string(mref) + "\"");
}

namespace detail {

void check_recorded_mref(std::string_view mref, std::string_view recorded) {
  if (upper(recorded) != upper(mref))
    throw ValueError("mandate '" + std::string(mref) + "' holds the record of mandate '" + std::string(recorded) + "'");
}

void check_stored_reference(std::string_view mref, const json::Value& record) {
  const json::Value* recorded = record.is_object() ? record.find("mref") : nullptr;
  if (!recorded) return;
  check_recorded_mref(mref, recorded->is_string() ? recorded->as_string() : json::dumps(*recorded));
}

}  // namespace detail

namespace {

// Divides a big-endian number in place by a small divisor; the remainder.
unsigned divide(std::vector<unsigned char>& be, unsigned divisor) {
  unsigned long rem = 0;
  for (unsigned char& b : be) {
    // rem is below divisor, so each quotient fits one byte: 01 00 divided by 255 gives 0, then 256
    // / 255 = 1 with remainder 1.
    unsigned long cur = (rem << 8) | b;
    b = static_cast<unsigned char>(cur / divisor);
    rem = cur % divisor;
  }
  size_t lead = 0;
  while (lead < be.size() && be[lead] == 0) ++lead;
  // Zero must end up as an empty vector, as that ends the digit loop in get_pdf_path().
  be.erase(be.begin(), be.begin() + long(lead));
  return unsigned(rem);
}

}  // namespace

std::string get_pdf_path(std::string_view mref, std::string_view base) {
  check_reference(mref);
  const std::string ref = upper(mref);
  std::vector<unsigned char> n(ref.begin(), ref.end());
  // "AB" is 0x4142 = 16706; divided by 4095 it leaves 4, the remainder is dropped, and the path
  // under base is "04/AB.pdf". "A" is 65, leaves nothing and lands in base itself.
  divide(n, 4095);
  std::vector<unsigned> digits;
  while (!n.empty()) digits.push_back(divide(n, 255));
  std::string out(base);
  auto join = [&out](std::string_view name) {
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(name);
  };
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    char name[8];
    std::snprintf(name, sizeof name, "%02x", *it);
    join(name);
  }
  join(ref + ".pdf");
  return out;
}

json::Value party_record(const Party& p) {
  auto v = [](const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); };
  json::Value o = json::Value::object();
  o.set("iban", v(p.iban));
  o.set("bic", v(p.bic));
  o.set("name", v(p.name));
  o.set("country", v(p.country));
  o.set("city", v(p.city));
  o.set("postcode", v(p.postcode));
  o.set("street", v(p.street));
  o.set("ultimate_name", v(p.ultimate_name));
  return o;
}

Party party_of(const sepa::Account& a) {
  auto opt = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
  Party p;
  p.iban = a.iban();
  // Only an empty BIC becomes absent here; the other fields are taken as the account returns them.
  p.bic = opt(a.bic());
  p.name = a.name();
  p.country = a.country();
  p.city = a.city();
  p.postcode = a.postcode();
  p.street = a.street();
  p.ultimate_name = a.ultimate_name();
  return p;
}

std::string iso_format(const DateTime& dt) {
  char buf[64];
  if (!dt.has_time) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", dt.year, dt.month, dt.day);
  } else if (dt.microsecond) {
    // Zero padding keeps the value: 5 microseconds print as .000005, not .5.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", dt.year, dt.month, dt.day, dt.hour,
                  dt.minute, dt.second, dt.microsecond);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                  dt.second);
  }
  return buf;
}

}  // namespace ebics::mandate
