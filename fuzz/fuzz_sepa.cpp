// encode_sepa on any bytes and text, and mandate records read from the
// metadata line of a PDF (outside input: the file may come from anyone).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ebics/error.hpp"
#include "ebics/json.hpp"
#include "ebics/sepa.hpp"
#include "ebics/sepa_info.hpp"
#include "ebics/sepa_mandate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool bytes : {true, false}) {
    std::string out = ebics::sepa::encode_sepa(in, bytes);
    for (char c : out)
      if (ebics::sepa::kSepaChars.find(c) == std::string_view::npos) __builtin_trap();
    if (!out.empty() && (out.front() == ' ' || out.back() == ' ')) __builtin_trap();
    if (ebics::sepa::encode_sepa(out) != out) __builtin_trap();
  }
  try {
    auto m = ebics::sepa::Mandate::from_json(ebics::sepa_info::decode(in));
    (void)m->is_valid();
    if (auto d = m->debtor(); d && d->mandate() != m) __builtin_trap();
  } catch (const ebics::Error&) {
  }
  return 0;
}
