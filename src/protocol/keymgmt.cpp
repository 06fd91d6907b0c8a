// The key-management orders INI, HIA and HPB.
#include "ebics/crypto.hpp"
#include "ebics/error.hpp"
#include "ebics/protocol.hpp"

namespace ebics::protocol {

namespace {

// INI and HIA both come through here and differ only in order type and document. The document is
// packed without a transaction key and travels in an unsecured request, and what send returns is
// dropped.
void send_key_document(const EbicsClient& client, const char* order_type, const xml::Element& doc,
                       HttpTransport* transport) {
  std::string packed = crypto::pack(doc.render());
  EbicsUnsecuredRequest(client, std::string(order_type), packed).send(transport);
}

// An absent element and one without text are treated alike, so callers get either a string or a
// ValueError. The name serves only the error message, which is why callers pass a shorter form
// than the search path.
std::string required_text(const xml::Element& root, const std::string& path, const char* name) {
  xml::Element e = root.find(path);
  if (!e || !e.text()) throw ValueError(std::string("missing element in the bank's key data: ") + name);
  return *e.text();
}

EbicsKey read_bank_key(const xml::Element& data, const std::string& info, const std::string& version_tag,
                       const char* expected) {
  // All three fields are fetched before the version is compared, so a missing modulus is reported
  // ahead of a wrong version.
  std::string mod = required_text(data, "*/" + info + "/*/Modulus", (info + "/Modulus").c_str());
  std::string exp = required_text(data, "*/" + info + "/*/Exponent", (info + "/Exponent").c_str());
  std::string version = required_text(data, "*/" + info + "/" + version_tag, version_tag.c_str());
  // The comparison is exact: each key slot accepts one version only, X002 for authentication and
  // E002 for encryption.
  if (version != expected)
    throw ValueError("Unsupported bank key version \"" + version + "\" (" + expected + " expected)");
  return EbicsKey::from_components(version, {mod, exp});
}

}  // namespace

void send_ini(const EbicsClient& client, HttpTransport* transport) {
  send_key_document(client, "INI", signature_pubkey_order_data(client), transport);
}

void send_hia(const EbicsClient& client, HttpTransport* transport) {
  send_key_document(client, "HIA", hia_request_order_data(client), transport);
}

std::string send_hpb(EbicsClient& client, HttpTransport* transport) {
  // The answer's transaction key has to be decrypted first, since unpacking the order data needs
  // it.
  Answer answer(EbicsNoPubKeyDigestsRequest(client, std::string("HPB")).send(transport));
  std::string key = decrypt_transaction_key(client, answer);
  std::string data = unpack_order_data(answer.order_data(), key);
  xml::Element doc = xml::parse(data);
  // Both keys are read and imported before the store changes, so that a
  // broken answer leaves no half of a key pair behind.
  EbicsKey bankX = read_bank_key(doc, "AuthenticationPubKeyInfo", "AuthenticationVersion", "X002");
  EbicsKey bankE = read_bank_key(doc, "EncryptionPubKeyInfo", "EncryptionVersion", "E002");
  client.store_pending_bank_key(bankX);
  client.store_pending_bank_key(bankE);
  // Saving comes after both store calls, so one save covers the pair.
  client.save_if_keyfile();
  return bankX.text() + "\n" + bankE.text();
}

}  // namespace ebics::protocol
