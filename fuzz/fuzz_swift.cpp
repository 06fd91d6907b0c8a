// MT940/MT942 text from a bank: any input must end in a result or in one of
// the parser's exceptions, never in a crash. The first byte picks the text
// kind so that both the byte and the UTF-8 rules are exercised.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ebics/error.hpp"
#include "ebics/swift.hpp"

namespace {

// Reads every byte of every text, so that the sanitizer sees a view that
// points outside the input or the result's store.
size_t touch(ebics::swift::Text t) {
  size_t h = t.size();
  for (char c : t) h = h * 31 + static_cast<unsigned char>(c);
  return h;
}

size_t touch(const std::optional<ebics::swift::Text>& t) { return t ? touch(*t) : 0; }

volatile size_t sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto kind = (data[0] & 1) ? ebics::swift::TextKind::unicode : ebics::swift::TextKind::bytes;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    auto result = ebics::swift::parse_mt940(text, kind);
    size_t h = 0;
    for (const auto& st : result.list) {
      h += touch(st.order_reference) + touch(st.reference) + touch(st.bankcode) +
           touch(st.account) + touch(st.number);
      for (const auto* b : {&st.balance_open, &st.balance_close, &st.balance_booked, &st.balance_noted})
        if (*b) h += touch((*b)->amount) + touch((*b)->currency);
      for (const auto& tx : st.transactions) {
        if (tx.amount.empty()) __builtin_trap();  // an amount is never empty
        h += touch(tx.amount) + touch(tx.booking_key) + touch(tx.reference) +
             touch(tx.bank_reference) + touch(tx.gvcode) + touch(tx.booking_text) +
             touch(tx.primanota) + touch(tx.bankcode) + touch(tx.account);
        for (const auto* a : {&tx.amount_original, &tx.charges})
          if (*a) h += touch((*a)->currency) + touch((*a)->amount);
        for (auto t : tx.name) h += touch(t);
        for (auto t : tx.purpose) h += touch(t);
        for (const auto& [k, v] : tx.sepa) h += touch(k) + touch(v);
      }
    }
    sink = h;  // keeps the reads
  } catch (const ebics::Error&) {
  }
  return 0;
}
