// Fuzzes what the request layer does with a bank's answer: parsing, the
// structure and signature checks, the return codes, the answer readers and
// the log masking. With a first byte 'S' the harness signs the document
// itself (when it has an AuthSignature), so that the checks behind the
// signature (structure, codes, readers) are reached too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ebics/error.hpp"
#include "ebics/protocol.hpp"

namespace p = ebics::protocol;

namespace {
const ebics::EbicsKey& bank_key() {
  static const ebics::EbicsKey k = ebics::EbicsKey::generate("X002");
  return k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  bool sign = !in.empty() && in[0] == 'S';
  if (sign) in.remove_prefix(1);
  (void)p::mask_for_log(in);
  ebics::xml::ParseOptions opts;
  opts.max_size = 1 << 20;
  try {
    ebics::xml::Element root = ebics::xml::parse(in, opts);
    if (sign) (void)p::render_request(root, bank_key());
    try {
      p::verify_answer(root, bank_key());
    } catch (const ebics::Error&) {
    }
    try {
      p::check_return_codes(root, true);
    } catch (const ebics::Error&) {
    }
    p::Answer a(root);
    for (auto f : {&p::Answer::transaction_id, &p::Answer::order_id, &p::Answer::order_data,
                   &p::Answer::transaction_key}) {
      try {
        (void)(a.*f)();
      } catch (const ebics::ValueError&) {
      }
    }
  } catch (const ebics::Error&) {
  }
  return 0;
}
