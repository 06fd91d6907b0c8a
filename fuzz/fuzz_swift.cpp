// MT940/MT942 text from a bank: any input must end in a result or in one of
// the parser's exceptions, never in a crash. The first byte picks the text
// kind so that both the byte and the UTF-8 rules are exercised.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ebics/error.hpp"
#include "ebics/swift.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto kind = (data[0] & 1) ? ebics::swift::TextKind::unicode : ebics::swift::TextKind::bytes;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    auto result = ebics::swift::parse_mt940(text, kind);
    // Every text of the result lies within the input's size.
    for (const auto& st : result)
      for (const auto& tx : st.transactions)
        if (tx.gvcode.size() > text.size() || tx.amount.empty()) __builtin_trap();
  } catch (const ebics::Error&) {
  }
  return 0;
}
