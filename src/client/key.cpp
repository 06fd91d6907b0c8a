/*
 * Wraps an RSA key held by OpenSSL and makes, loads, exports, signs, verifies, encrypts and
 * decrypts with it. Each factory checks the version name, obtains an EVP_PKEY and ends in the same
 * constructor, which works out the exponent, modulus and hash texts once. The version selects the
 * signature padding through scheme_of, while encryption uses PKCS#1 v1.5 whatever the version.
 * export_key and from_export are inverses built on der and from_der, with passphrase encryption
 * and base64 around them.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>

#include "ebics/client_key.hpp"
#include "ebics/crypto.hpp"
#include "ebics/encoding.hpp"
#include "ebics/error.hpp"
#include "openssl_util.hpp"

namespace ebics {

using crypto::detail::clear_openssl_errors;
using crypto::detail::PKey;
using crypto::detail::PKeyCtx;
using crypto::detail::MdCtx;
using crypto::detail::throw_openssl;

// Takes over the EVP_PKEY it is given, so whoever creates one must not free it after handing it
// in.
struct EbicsKey::Impl {
  explicit Impl(EVP_PKEY* p) : pkey(p) {}
  PKey pkey;
};

namespace {

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct BnFree {
  void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, which older headers lack.
const char kImplicitRejection[] = "implicit-rejection";

// One text for both causes, because they can't be told apart reliably: a wrong passphrase merely
// decrypts to noise, which fails at the unpadding or as DER.
const char kUnreadable[] = "cannot decrypt key: wrong passphrase or damaged key entry";

// The factories call this before any other work. The signing and verifying methods rely on it when
// they dereference scheme_of(version_) without a test.
void check_version(std::string_view version) {
  if (!EbicsKey::scheme_of(version))
    throw ValueError("Unsupported key version \"" + std::string(version) + "\"");
}

// Returns the number as unsigned big-endian bytes without leading zeros. OpenSSL allocates the
// BIGNUM because raw starts as null, and bn then owns it.
std::string bn_param(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) throw_openssl("reading the RSA key");
  Bn bn(raw);
  std::string out(size_t(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
  // long_to_bytes of zero is one zero byte.
  if (out.empty()) out.assign(1, '\0');
  return out;
}

// Finds out by asking for d. For a public key that request fails and leaves an entry in OpenSSL's
// error queue, which must go so that a later failure isn't blamed on it.
bool has_private_part(const EVP_PKEY* pkey) {
  BIGNUM* d = nullptr;
  bool ok = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d) == 1 && d != nullptr;
  BN_clear_free(d);
  clear_openssl_errors();
  return ok;
}

struct BnCtxFree {
  void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
// For private values: cleared when freed.
struct BnClearFree {
  void operator()(BIGNUM* b) const noexcept { BN_clear_free(b); }
};
using SecretBn = std::unique_ptr<BIGNUM, BnClearFree>;

// A missing value comes back as null instead of an exception; the caller clears the error queue
// after its lookups.
SecretBn get_bn(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) raw = nullptr;
  return SecretBn(raw);
}

// RSA's key check without the primality tests (tens of milliseconds per
// key): the factors give the modulus, d inverts e modulo p-1 and q-1, and
// the CRT values belong to d, p and q. A key of more than two factors, or one
// without them, goes to OpenSSL's full check.
bool consistent_private_key(EVP_PKEY* k) {
  SecretBn n = get_bn(k, OSSL_PKEY_PARAM_RSA_N), e = get_bn(k, OSSL_PKEY_PARAM_RSA_E);
  SecretBn d = get_bn(k, OSSL_PKEY_PARAM_RSA_D);
  SecretBn p = get_bn(k, OSSL_PKEY_PARAM_RSA_FACTOR1), q = get_bn(k, OSSL_PKEY_PARAM_RSA_FACTOR2);
  SecretBn dp = get_bn(k, OSSL_PKEY_PARAM_RSA_EXPONENT1), dq = get_bn(k, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  SecretBn qinv = get_bn(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  SecretBn third = get_bn(k, OSSL_PKEY_PARAM_RSA_FACTOR3);
  clear_openssl_errors();
  // Nothing can be checked without these three, so the key counts as inconsistent.
  if (!n || !e || !d) return false;
  if (third || !p || !q || !dp || !dq || !qinv) {
    PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
    int ok = check ? EVP_PKEY_pairwise_check(check.get()) : 0;
    clear_openssl_errors();
    return ok == 1;
  }
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  SecretBn t(BN_new()), p1(BN_new()), q1(BN_new());
  if (!ctx || !t || !p1 || !q1) throw std::bad_alloc();
  auto check = [&](int ok) {
    if (ok != 1) throw_openssl("RSA key check");
  };
  const BIGNUM* one = BN_value_one();
  // Factors above 1 keep p-1 and q-1 from being zero, which the reductions below could not divide
  // by.
  if (BN_cmp(p.get(), one) <= 0 || BN_cmp(q.get(), one) <= 0 || BN_is_zero(e.get()) || BN_is_negative(e.get()))
    return false;
  check(BN_mul(t.get(), p.get(), q.get(), ctx.get()));
  if (BN_cmp(t.get(), n.get()) != 0) return false;
  check(BN_sub(p1.get(), p.get(), one));
  check(BN_sub(q1.get(), q.get(), one));
  // d * e = 1 modulo p-1 and modulo q-1 (so modulo their lcm).
  for (const BIGNUM* m : {p1.get(), q1.get()}) {
    // With p = 5, q = 11, e = 3 and d = 27, the product 81 leaves 1 both modulo 4 and modulo 10.
    check(BN_mod_mul(t.get(), d.get(), e.get(), m, ctx.get()));
    if (!BN_is_one(t.get())) return false;
  }
  // In the same example dp must be 27 mod 4 = 3 and dq 27 mod 10 = 7. A wrong one would spoil
  // signatures, since CRT signing works with these instead of d.
  check(BN_nnmod(t.get(), d.get(), p1.get(), ctx.get()));
  if (BN_cmp(t.get(), dp.get()) != 0) return false;
  check(BN_nnmod(t.get(), d.get(), q1.get(), ctx.get()));
  if (BN_cmp(t.get(), dq.get()) != 0) return false;
  // qinv * q = 1 modulo p, with qinv reduced.
  if (BN_is_negative(qinv.get()) || BN_cmp(qinv.get(), p.get()) >= 0) return false;
  // With q = 11 and p = 5, qinv is 1, as 11 mod 5 is 1.
  check(BN_mod_mul(t.get(), qinv.get(), q.get(), p.get(), ctx.get()));
  return BN_is_one(t.get());
}

EbicsKey::Encoded encode(std::string_view bytes) { return {hex_encode(bytes), base64_encode(bytes)}; }

// Drops single digits, not bytes: "010001" becomes "10001", and a string of zeros becomes empty.
std::string strip_hex_zeros(const std::string& hex) {
  size_t i = hex.find_first_not_of('0');
  return i == std::string::npos ? std::string() : hex.substr(i);
}

// d2i that must consume the whole input.
template <typename F>
EVP_PKEY* parse_whole(std::string_view der, F f) {
  // The parser moves p past what it read, so p falls short of the end when bytes are left over;
  // such a key is freed and refused. Errors are cleared because from_der expects some of its
  // attempts to fail.
  const unsigned char* p = u8(der);
  EVP_PKEY* k = f(&p, long(der.size()));
  if (k && p != u8(der) + der.size()) {
    EVP_PKEY_free(k);
    k = nullptr;
  }
  clear_openssl_errors();
  return k;
}

// Shared by signing and verifying so that both use the same parameters. The padding mode must come
// first, since the MGF1 digest and the salt length apply only to PSS. The salt is as long as a
// SHA-256 digest, 32 bytes.
void setup_signature(EVP_PKEY_CTX* pctx, EbicsKey::Scheme scheme) {
  if (scheme == EbicsKey::Scheme::Pss) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) != 1)
      throw_openssl("PSS setup");
  } else {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) throw_openssl("PKCS#1 setup");
  }
}

}  // namespace

// A006 alone signs with PSS. A version missing from this table is refused by every factory.
const std::vector<std::pair<std::string, EbicsKey::Scheme>>& EbicsKey::key_versions() {
  static const std::vector<std::pair<std::string, Scheme>> table = {
      {"A005", Scheme::Pkcs1v15},
      {"A006", Scheme::Pss},
      {"E002", Scheme::Pkcs1v15},
      {"X002", Scheme::Pkcs1v15},
  };
  return table;
}

// Compares exactly, so "a005" is unknown.
std::optional<EbicsKey::Scheme> EbicsKey::scheme_of(std::string_view version) {
  for (const auto& [name, scheme] : key_versions())
    if (name == version) return scheme;
  return std::nullopt;
}

// The digest covers hex text, not the raw numbers: exponent, one space, modulus, each without
// leading zeros. For the exponent 65537 the text starts with "10001 ". A change in digit case or
// spacing would give another hash.
std::string ebics_public_key_hash(std::string_view exponent_be, std::string_view modulus_be) {
  std::string text = strip_hex_zeros(hex_encode(exponent_be)) + " " + strip_hex_zeros(hex_encode(modulus_be));
  return crypto::sha256(text);
}

EbicsKey::EbicsKey(std::string version, std::shared_ptr<const Impl> impl)
    : version_(std::move(version)), impl_(std::move(impl)) {
  // Reads through impl_ because the parameter impl is empty after the move.
  const EVP_PKEY* pkey = impl_->pkey.get();
  std::string e = bn_param(pkey, OSSL_PKEY_PARAM_RSA_E);
  std::string n = bn_param(pkey, OSSL_PKEY_PARAM_RSA_N);
  private_ = has_private_part(pkey);
  exp_ = encode(e);
  mod_ = encode(n);
  hash_ = encode(ebics_public_key_hash(e, n));
}

EbicsKey::~EbicsKey() = default;

// The new key gets kKeyBitLength bits and holds a private part, so it can sign and decrypt at
// once.
EbicsKey EbicsKey::generate(std::string_view version) {
  check_version(version);
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kKeyBitLength) != 1)
    throw_openssl("RSA key generation setup");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) != 1) throw_openssl("RSA key generation");
  return EbicsKey(std::string(version), std::make_shared<Impl>(raw));
}

EbicsKey EbicsKey::from_der(std::string_view version, std::string_view der) {
  check_version(version);
  // The d2i functions take the length as a long.
  if (der.size() > size_t(LONG_MAX)) throw ValueError(kUnreadable);
  // Tries the RSA private key form first, then any private key form OpenSSL recognises, and last a
  // public key. Each attempt starts again from the first byte.
  EVP_PKEY* k = parse_whole(der, [](const unsigned char** p, long n) {
    return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, p, n);
  });
  if (!k) k = parse_whole(der, [](const unsigned char** p, long n) { return d2i_AutoPrivateKey(nullptr, p, n); });
  if (!k) k = parse_whole(der, [](const unsigned char** p, long n) { return d2i_PUBKEY(nullptr, p, n); });
  if (!k) throw ValueError(kUnreadable);
  // Ownership passes to impl before the checks below, so that their exceptions free the key.
  auto impl = std::make_shared<Impl>(k);
  if (!EVP_PKEY_is_a(k, "RSA")) throw ValueError("key is not an RSA key");
  // A damaged entry can still parse as a private key: the factors must give
  // the modulus and the exponents must match, or it would sign with another
  // key or sign nothing that verifies.
  if (has_private_part(k) && !consistent_private_key(k)) throw ValueError(kUnreadable);
  return EbicsKey(std::string(version), std::move(impl));
}

// Undoes export_key: base64, then passphrase decryption, then DER. Faulty base64 is reported as
// such, while a failure in decryption gives the general unreadable-key message.
EbicsKey EbicsKey::from_export(std::string_view version, std::string_view text, std::string_view passphrase) {
  check_version(version);
  std::string raw = base64_decode(text);  // TypeError for incomplete padding
  std::string der;
  try {
    der = crypto::aes_decrypt(raw, passphrase, true);
  } catch (const ValueError&) {
    throw ValueError(kUnreadable);
  }
  try {
    // The decrypted DER may hold a private key, so it is wiped whether or not parsing succeeds.
    EbicsKey key = from_der(version, der);
    crypto::detail::cleanse(der);
    return key;
  } catch (...) {
    crypto::detail::cleanse(der);
    throw;
  }
}

// The modulus comes first here, whereas ebics_public_key_hash takes the exponent first.
EbicsKey EbicsKey::from_components(std::string_view version, const std::vector<std::string>& base64_parts) {
  check_version(version);
  if (base64_parts.size() != 2)
    throw ValueError("an RSA public key needs two components, the modulus and the exponent");
  std::string n = base64_decode(base64_parts[0]);
  std::string e = base64_decode(base64_parts[1]);
  // The bytes are read as an unsigned big-endian number. An empty part becomes zero, which is even
  // and so refused below.
  Bn bn_n(BN_bin2bn(u8(n), int(n.size()), nullptr));
  Bn bn_e(BN_bin2bn(u8(e), int(e.size()), nullptr));
  if (!bn_n || !bn_e) throw_openssl("reading the key components");
  // What any RSA public key must be: an odd modulus and an odd exponent
  // above 1 and below the modulus. (OpenSSL's own public check follows
  // SP 800-56B and would refuse small exponents that banks may still use.)
  if (!BN_is_odd(bn_n.get()) || !BN_is_odd(bn_e.get()) || BN_is_one(bn_e.get()) ||
      BN_cmp(bn_e.get(), bn_n.get()) >= 0)
    throw ValueError("invalid RSA public key");
  std::unique_ptr<OSSL_PARAM_BLD, void (*)(OSSL_PARAM_BLD*)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1)
    throw_openssl("building the RSA key");
  // The builder only refers to the BIGNUMs until this call copies them, so bn_n and bn_e must live
  // at least this long.
  std::unique_ptr<OSSL_PARAM, void (*)(OSSL_PARAM*)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  // Only the public part is imported, so the resulting key can verify and encrypt but neither sign
  // nor decrypt.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    throw_openssl("building the RSA key");
  return EbicsKey(std::string(version), std::make_shared<Impl>(raw));
}

int EbicsKey::bits() const noexcept { return EVP_PKEY_get_bits(impl_->pkey.get()); }

std::string EbicsKey::text() const {
  auto fmt = [](const std::string& hex) { return block_format(hex, 2, " ", 48, "0"); };
  // The underline matches the title: four signs for "Key " and one for each character of the
  // version, eight for A005.
  std::string out = "Key " + version_ + "\n====" + std::string(version_.size(), '=') + "\n";
  out += "\nExponent:\n" + fmt(exp_.hex) + "\n";
  out += "\nModulus:\n" + fmt(mod_.hex) + "\n";
  out += "\nHash:\n" + fmt(hash_.hex) + "\n";
  return out;
}

// Writes the private form when there is one and the public form otherwise; from_der reads both.
std::string EbicsKey::der() const {
  unsigned char* buf = nullptr;
  // A null buf makes OpenSSL allocate the output. It may contain private values, so it is cleared
  // as it is freed.
  int len = private_ ? i2d_PrivateKey(impl_->pkey.get(), &buf) : i2d_PUBKEY(impl_->pkey.get(), &buf);
  if (len <= 0) throw_openssl("exporting the RSA key");
  std::string out(reinterpret_cast<char*>(buf), size_t(len));
  OPENSSL_clear_free(buf, size_t(len));
  return out;
}

// Works for a public key too, since der falls back to the public form. Each export differs,
// because aes_encrypt draws a new salt.
std::string EbicsKey::export_key(std::string_view passphrase) const {
  std::string d = der();
  std::string enc = crypto::aes_encrypt(d, passphrase, true);
  crypto::detail::cleanse(d);
  return base64_encode(enc);
}

// Hashes data with SHA-256 and signs the digest under the version's scheme.
std::string EbicsKey::sign_raw(std::string_view data) const {
  if (!private_) throw ValueError("signing needs a private key");
  MdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, impl_->pkey.get()) != 1)
    throw_openssl("signature setup");
  setup_signature(pctx, *scheme_of(version_));
  size_t len = 0;
  // With a null output this only reports the largest possible signature size; the second call
  // signs and sets the real length.
  if (EVP_DigestSign(md.get(), nullptr, &len, u8(data), data.size()) != 1) throw_openssl("signing");
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, u8(data), data.size()) != 1)
    throw_openssl("signing");
  sig.resize(len);
  return sig;
}

// Signs a SHA-256 digest computed elsewhere. verify_raw accepts the result for the data behind
// that digest.
std::string EbicsKey::sign_digest_raw(std::string_view digest) const {
  if (!private_) throw ValueError("signing needs a private key");
  if (digest.size() != 32) throw ValueError("a SHA-256 digest has 32 bytes");
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->pkey.get(), nullptr));
  // Naming the digest matters: PKCS#1 v1.5 puts its identifier into the signed block, and without
  // it the signature would not match one from sign_raw.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
    throw_openssl("signature setup");
  setup_signature(ctx.get(), *scheme_of(version_));
  size_t len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, u8(digest), digest.size()) != 1) throw_openssl("signing");
  std::string sig(len, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, u8(digest), digest.size()) != 1)
    throw_openssl("signing");
  sig.resize(len);
  return sig;
}

// Any failure, even in the setup, counts as a signature that doesn't verify; nothing is thrown.
bool EbicsKey::verify_raw(std::string_view data, std::string_view signature) const noexcept {
  // An RSA signature is as long as the modulus, 256 bytes for 2048 bits.
  if (signature.size() != size_t(EVP_PKEY_get_size(impl_->pkey.get()))) return false;
  MdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = false;
  try {
    if (md && EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, impl_->pkey.get()) == 1) {
      setup_signature(pctx, *scheme_of(version_));
      ok = EVP_DigestVerify(md.get(), u8(signature), signature.size(), u8(data), data.size()) == 1;
    }
  } catch (...) {
    ok = false;
  }
  // A mismatch can leave entries in the error queue, which would otherwise show up in a later,
  // unrelated error.
  clear_openssl_errors();
  return ok;
}

std::string EbicsKey::sign(std::string_view data) const { return base64_encode(sign_raw(data)); }

// Unlike verify_raw this can throw, as the base64 is decoded first.
bool EbicsKey::verify(std::string_view data, std::string_view signature_b64) const {
  return verify_raw(data, base64_decode(signature_b64));
}

// Needs only the public part. PKCS#1 v1.5 padding takes at least 11 bytes, so a 2048-bit key holds
// up to 256 - 11 = 245. Testing k first keeps the subtraction from wrapping.
std::string EbicsKey::encrypt(std::string_view data) const {
  size_t k = size_t(EVP_PKEY_get_size(impl_->pkey.get()));
  if (k < 11 || data.size() > k - 11) throw ValueError("data too long for the RSA key");
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    throw_openssl("RSA encryption setup");
  size_t len = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, u8(data), data.size()) != 1) throw_openssl("RSA encryption");
  std::string out(len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, u8(data), data.size()) != 1)
    throw_openssl("RSA encryption");
  out.resize(len);
  return base64_encode(out);
}

// Separates two outcomes: an empty optional for a ciphertext that doesn't decrypt, an exception
// for a key without a private part or a failed setup.
std::optional<std::string> EbicsKey::decrypt_raw(std::string_view ciphertext) const {
  if (!private_) throw ValueError("decryption needs a private key");
  if (ciphertext.size() != size_t(EVP_PKEY_get_size(impl_->pkey.get()))) return std::nullopt;
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    throw_openssl("RSA decryption setup");
  // A bad block must be reported, not replaced by a synthetic plaintext.
  // OpenSSL 3.2 and later reject implicitly by default; the switch is looked
  // up at run time, since the library may be newer than the headers.
  if (OSSL_PARAM_locate_const(EVP_PKEY_CTX_settable_params(ctx.get()), kImplicitRejection)) {
    unsigned int implicit = 0;
    // The parameter stores the address of implicit, which must therefore live until the parameters
    // are set.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(kImplicitRejection, &implicit), OSSL_PARAM_construct_end()};
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) throw_openssl("RSA decryption setup");
  }
  std::string out(ciphertext.size(), '\0');
  // Tells OpenSSL the buffer's size on entry and holds the plaintext's length afterwards.
  size_t len = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, u8(ciphertext),
                       ciphertext.size()) != 1) {
    clear_openssl_errors();
    // The buffer may have been partly written, so it is wiped before it is dropped.
    crypto::detail::cleanse(out);
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Malformed base64 makes the decoder throw, whereas a block that doesn't decrypt gives an empty
// optional.
std::optional<std::string> EbicsKey::decrypt(std::string_view data_b64) const {
  return decrypt_raw(base64_decode(data_b64));
}

}  // namespace ebics
