// The key file from arbitrary bytes: its JSON and its key entries. Reading
// ends in entries or in ValueError/TypeError, never in a crash, and a private
// key that loads is whole: what it signs verifies. The first byte picks what
// the rest is: a key file (each entry opened with one passphrase), or the
// plain key inside an entry (encrypted here, so that the key parser is
// reached instead of stopping at the cipher's padding check).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ebics/client.hpp"
#include "ebics/client_key.hpp"
#include "ebics/crypto.hpp"
#include "ebics/encoding.hpp"
#include "ebics/error.hpp"

namespace {

constexpr std::string_view kPassphrase = "secret";

void check_loaded(const ebics::EbicsKey& key) {
  if (!key.is_private()) return;
  const std::string data = "fuzz";
  if (!key.verify_raw(data, key.sign_raw(data))) __builtin_trap();
}

void open_entry(std::string_view name, std::string_view text) {
  try {
    std::string version = ebics::entry_key_version(name);
    if (!ebics::EbicsKey::scheme_of(version)) version = "A006";
    check_loaded(ebics::EbicsKey::from_export(version, text, kPassphrase));
  } catch (const ebics::ValueError&) {
  } catch (const ebics::TypeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    std::string entry = ebics::base64_encode(ebics::crypto::aes_encrypt(rest, kPassphrase, true));
    open_entry("A006", entry);
    return 0;
  }
  ebics::KeyEntries entries;
  try {
    entries = ebics::parse_key_file(rest);
  } catch (const ebics::ValueError&) {
    return 0;
  }
  // What was read is written back and reads the same.
  if (ebics::parse_key_file(ebics::key_file_text(entries)) != entries) __builtin_trap();
  int opened = 0;
  for (const auto& [name, text] : entries) {
    if (++opened > 4) break;
    open_entry(name, text);
  }
  return 0;
}
