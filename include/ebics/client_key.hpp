// One RSA key of an EBICS key version (A005, A006, E002, X002) with the
// values the protocol derives from it: exponent, modulus and the EBICS
// public-key hash, each as lower-case hex and base64.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ebics {

class EbicsKey {
 public:
  static constexpr int kKeyBitLength = 2048;

  enum class Scheme { Pkcs1v15, Pss };

  // The accepted versions with their signature schemes, in table order.
  static const std::vector<std::pair<std::string, Scheme>>& key_versions();
  // nullopt for a version outside the table (compared exactly).
  static std::optional<Scheme> scheme_of(std::string_view version);

  // A bytes value in both encodings.
  struct Encoded {
    std::string hex;     // lower case, two digits a byte
    std::string base64;  // standard alphabet, padded, no line breaks
  };

  // Each factory throws ValueError "Unsupported key version \"%s\"" first.
  // A new 2048-bit private key.
  static EbicsKey generate(std::string_view version);
  // The text export_key made: base64 of IV + AES-CBC(DER) under the
  // passphrase. A wrong passphrase, a damaged entry or a non-RSA key throws
  // ValueError; incomplete base64 padding throws TypeError.
  static EbicsKey from_export(std::string_view version, std::string_view text, std::string_view passphrase);
  // A public key from base64 texts of big-endian numbers, modulus first and
  // public exponent second (any other count throws ValueError).
  static EbicsKey from_components(std::string_view version, const std::vector<std::string>& base64_parts);
  // A key from DER: PKCS#1 RSAPrivateKey, PKCS#8 or SubjectPublicKeyInfo.
  static EbicsKey from_der(std::string_view version, std::string_view der);

  EbicsKey(const EbicsKey&) = default;
  EbicsKey(EbicsKey&&) noexcept = default;
  EbicsKey& operator=(const EbicsKey&) = default;
  EbicsKey& operator=(EbicsKey&&) noexcept = default;
  ~EbicsKey();

  const std::string& version() const noexcept { return version_; }
  const Encoded& exp() const noexcept { return exp_; }
  const Encoded& mod() const noexcept { return mod_; }
  const Encoded& hash() const noexcept { return hash_; }
  bool is_private() const noexcept { return private_; }
  int bits() const noexcept;

  // "Key %s" heading, exponent, modulus and hash laid out in upper-case
  // two-digit blocks, 16 blocks a line.
  std::string text() const;

  // DER: PKCS#1 RSAPrivateKey for a private key, SubjectPublicKeyInfo for a
  // public one.
  std::string der() const;
  // base64(IV + AES-128-CBC(der)) with a fresh IV; see aes_encrypt.
  std::string export_key(std::string_view passphrase) const;

  // SHA-256 of data signed with the version's scheme (PSS: MGF1-SHA-256,
  // 32-byte salt); raw signature bytes, as long as the modulus.
  std::string sign_raw(std::string_view data) const;
  bool verify_raw(std::string_view data, std::string_view signature) const noexcept;
  // Signs a SHA-256 digest computed elsewhere (32 bytes) with the version's
  // scheme, as sign_raw would sign data of that digest. ValueError for a
  // digest of another length.
  std::string sign_digest_raw(std::string_view sha256_digest) const;
  // The same with base64 signatures (verify throws TypeError for incomplete
  // base64 padding, and answers false for every other bad signature).
  std::string sign(std::string_view data) const;
  bool verify(std::string_view data, std::string_view signature_b64) const;

  // RSAES-PKCS1-v1_5. encrypt gives base64; decrypt takes base64 and gives
  // nullopt for a block that is no valid encryption block (or of the wrong
  // length).
  std::string encrypt(std::string_view data) const;
  std::optional<std::string> decrypt(std::string_view data_b64) const;
  std::optional<std::string> decrypt_raw(std::string_view ciphertext) const;

  struct Impl;

 private:
  EbicsKey(std::string version, std::shared_ptr<const Impl> impl);

  std::string version_;
  std::shared_ptr<const Impl> impl_;  // the OpenSSL key; immutable, shared by copies
  bool private_ = false;
  Encoded exp_, mod_, hash_;
};

// The EBICS public-key hash: SHA-256 of the exponent's and the modulus's
// lower-case hex digits without leading zeros, joined by one blank.
std::string ebics_public_key_hash(std::string_view exponent_be, std::string_view modulus_be);

}  // namespace ebics
