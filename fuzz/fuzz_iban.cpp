// The IBAN and BIC checks on arbitrary text: every input ends in an answer
// or in one of the documented exceptions, never in a crash, and the answers
// hold together (a valid IBAN parses into parts that rebuild it; a BIC that
// passes has the pattern's form). The first byte picks the bank data (none,
// or the test fixture) and where the text is split into IBAN, BIC, country.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ebics/bankdata.hpp"
#include "ebics/error.hpp"
#include "ebics/iban.hpp"
#include "ebics/pystr.hpp"

namespace {

namespace bd = ebics::bankdata;
namespace ib = ebics::iban;

std::shared_ptr<bd::BankData> fixture() {
  // The fixture lives beside this source in the tree.
  std::string here = __FILE__;
  std::string root = here.substr(0, here.rfind("/fuzz/"));
  static auto data = bd::BankData::load(
      {root + "/tests/data/iban/bankcodes_20250908.txt", root + "/tests/data/iban/scl_20250915.csv", {}, {}});
  return data;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_answers(std::string_view iban, std::string_view bic, std::string_view country, bool sepa) {
  try {
    bool ok = ib::check_iban(iban, bic, country, sepa);
    if (ok) {
      auto p = ib::parse_iban(iban);
      // Italy and San Marino keep the national check letter outside the parts.
      size_t skip = (p[0] == "IT" || p[0] == "SM") ? 1 : 0;
      check(p[0].size() == 2 && p[1].size() == 2 && 4 + skip + p[2].size() + p[3].size() == iban.size());
    }
  } catch (const ebics::ValueError& e) {
    // Only the SEPA test without a BIC or country raises here, or the bank
    // data's own refusal.
    check(sepa || dynamic_cast<const bd::NotFound*>(&e));
  }
  try {
    auto p = ib::parse_iban(iban);
    check(ib::has_pattern(p[0]));
  } catch (const ebics::ValueError&) {
  }
}

void check_bic_answers(std::string_view bic, std::string_view country, bool with_data) {
  if (ib::check_bic(bic, country)) check(ib::matches_bic_pattern(ebics::pystr::upper(bic)));
  for (auto scl : {ib::Scl::listed(), ib::Scl::for_scheme(country)}) {
    try {
      bool listed = ib::check_bic(bic, {}, scl);
      check(with_data || bic.empty() || (scl.kind == ib::Scl::Scheme && scl.scheme.empty()));
      if (listed) check(ib::bic_form_valid(ebics::pystr::upper(bic)));
    } catch (const ebics::RuntimeError&) {
      check(!with_data);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool with_data = data[0] & 1;
  ib::set_bank_data(with_data ? fixture() : nullptr);
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The whole text as each argument, and the text split at its first two
  // NUL bytes into IBAN, BIC and country.
  check_answers(text, {}, {}, false);
  check_answers(text, {}, text, data[0] & 2);
  check_bic_answers(text, {}, with_data);
  size_t a = text.find('\0');
  if (a != std::string_view::npos) {
    std::string_view rest = text.substr(a + 1);
    size_t b = rest.find('\0');
    std::string_view bic = rest.substr(0, b);
    std::string_view country = b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);
    check_answers(text.substr(0, a), bic, country, data[0] & 2);
    check_bic_answers(bic, country, with_data);
  }
  if (with_data) {
    for (auto call : {+[](std::string_view t) { return ib::get_bic(t); },
                      +[](std::string_view t) { return ib::get_bankname(t); }}) {
      try {
        call(text);
      } catch (const ebics::ValueError&) {
      }
    }
    try {
      // What the bank data create is valid by their own check.
      auto [iban, bic] = ib::create_iban(text.substr(0, 8), text.substr(std::min<size_t>(8, text.size())));
      check(ib::check_iban(iban, bic));
    } catch (const bd::NotFound&) {
    }
  }
  return 0;
}
