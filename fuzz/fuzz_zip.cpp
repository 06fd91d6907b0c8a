// ZIP archives and packed order data from a bank: any input must end in the
// members or in one of the reader's exceptions, never in a crash, and never
// hold more than the limits allow. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ebics/crypto.hpp"
#include "ebics/error.hpp"
#include "ebics/transaction.hpp"

namespace {
volatile size_t sink;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    if (data[0] & 1) {
      // Small limits, so that a bomb found by the fuzzer is refused quickly.
      ebics::protocol::ArchiveLimits limits{64, 1 << 20, 4 << 20};
      for (const auto& [name, bytes] : ebics::protocol::read_zip(input, limits)) sink = sink + name.size() + bytes.size();
    } else {
      ebics::crypto::ByteBuffer out;
      ebics::crypto::unpack_into(input, (data[0] & 2) ? std::string_view("0123456789abcdef") : std::string_view(),
                                 out, 4 << 20);
      sink = out.size();
    }
  } catch (const ebics::Error&) {
  }
  return 0;
}
