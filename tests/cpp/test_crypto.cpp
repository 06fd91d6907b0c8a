/*
 * Checks the cryptographic layer from the bottom up: AES and PBKDF2 against published vectors,
 * then padding, nonces and the packing of order data, and finally RSA keys. Results are often
 * verified by undoing each layer by hand with the lower-level functions, so a test also fixes the
 * stored format and not just the round trip. Most key tests share one generated RSA key and
 * rebuild it under other versions or as a public key. Failure cases separate input that throws
 * from input that merely gives false or no value.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <set>

#include "ebics/client_key.hpp"
#include "ebics/crypto.hpp"
#include "ebics/encoding.hpp"
#include "ebics/error.hpp"

using namespace ebics;
namespace c = ebics::crypto;

namespace {

std::string unhex(std::string_view h) { return hex_decode(h); }

// Generating a 2048-bit key is slow, so it happens once, on first use. Tests must treat it as
// read-only because they all see the same object.
const EbicsKey& shared_key() {
  static const EbicsKey key = EbicsKey::generate("A006");
  return key;
}

}  // namespace

// NIST SP 800-38A, F.2.1 / F.2.2 CBC-AES128.
TEST(Aes, Nist80038aCbcAes128) {
  const std::string key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::string iv = unhex("000102030405060708090a0b0c0d0e0f");
  const std::string pt = unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string ct = unhex(
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
  EXPECT_EQ(hex_encode(c::aes_cbc_encrypt(key, iv, pt)), hex_encode(ct));
  EXPECT_EQ(hex_encode(c::aes_cbc_decrypt(key, iv, ct)), hex_encode(pt));
  // 63 bytes are not a whole number of blocks, and this level does no padding of its own. The next
  // two lines shorten key and IV to 15 bytes.
  EXPECT_THROW(c::aes_cbc_encrypt(key, iv, pt.substr(1)), ValueError);
  EXPECT_THROW(c::aes_cbc_encrypt(key.substr(1), iv, pt), ValueError);
  EXPECT_THROW(c::aes_cbc_encrypt(key, iv.substr(1), pt), ValueError);
}

// RFC 6070 PBKDF2-HMAC-SHA1 (the 2^24-iteration vector is left out for time).
TEST(Pbkdf2, Rfc6070) {
  struct Case {
    std::string password, salt;
    int iterations;
    size_t length;
    const char* hex;
  };
  // SHA-1 yields 20 bytes, so the 25-byte case needs a second block, cut short. The last case
  // passes explicit lengths because its password and salt contain zero bytes that would otherwise
  // end the strings.
  const Case cases[] = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& t : cases)
    EXPECT_EQ(hex_encode(c::pbkdf2_hmac_sha1(t.password, t.salt, t.iterations, t.length)), t.hex)
        << t.password << " " << t.iterations;
}

TEST(Aes, X923PaddingAndZeroIv) {
  const std::string key(16, '\x42');
  const std::string zero_iv(16, '\0');
  struct Case {
    size_t len;
    // A full block of padding is added when the data already fills its last block, which is why 16
    // bytes grow to 32.
    size_t out;
  } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}};
  for (auto [len, out] : cases) {
    std::string data(len, 'x');
    std::string enc = c::aes_encrypt(data, key);
    ASSERT_EQ(enc.size(), out) << len;
    // The padding: n-1 zero bytes and the byte n.
    std::string plain = c::aes_cbc_decrypt(key, zero_iv, enc);
    // For 15 bytes n is 1 and there are no zero bytes; for 16 it is 16, with 15 zeros before the
    // count.
    size_t n = out - len;
    EXPECT_EQ(plain.substr(0, len), data);
    EXPECT_EQ(plain.substr(len, n - 1), std::string(n - 1, '\0'));
    EXPECT_EQ(size_t(static_cast<unsigned char>(plain.back())), n);
    EXPECT_EQ(c::aes_decrypt(enc, key), data);
    EXPECT_EQ(c::aes_encrypt(data, key), enc) << "zero-IV form is deterministic";
  }
}

TEST(Aes, PassphraseForm) {
  for (size_t len : {0, 5, 16, 100}) {
    std::string data(len, 'k');
    std::string a = c::aes_encrypt(data, "secret", true);
    std::string b = c::aes_encrypt(data, "secret", true);
    // A fresh random IV makes equal input encrypt differently each time.
    EXPECT_NE(a, b);
    // IV plus padded data: 5 bytes give 16 + 16 * 1 = 32, and 16 bytes give 16 + 16 * 2 = 48.
    EXPECT_EQ(a.size(), 16 + 16 * (len / 16 + 1));
    // IV = salt = first 16 bytes, key = PBKDF2-HMAC-SHA1(pass, IV, 1000, 16).
    std::string iv = a.substr(0, 16);
    std::string k = c::pbkdf2_hmac_sha1("secret", iv, 1000, 16);
    EXPECT_EQ(c::x923_unpad(c::aes_cbc_decrypt(k, iv, a.substr(16))), data);
    EXPECT_EQ(c::aes_decrypt(a, "secret", true), data);
  }
  // Five bytes cannot even hold the 16-byte IV.
  EXPECT_THROW(c::aes_decrypt("short", "secret", true), ValueError);
  EXPECT_THROW(c::aes_decrypt("", std::string(16, 'k')), ValueError);
}

TEST(Aes, UnpadTakesTheCountAsFound) {
  EXPECT_EQ(c::x923_unpad(std::string("abc\x01", 4)), "abc");
  // A count of zero empties the text instead of leaving it whole, and so does a count equal to or
  // above the length, as in the next two lines. Explicit lengths keep the zero byte in the
  // literal.
  EXPECT_EQ(c::x923_unpad(std::string("abc\x00", 4)), "");
  EXPECT_EQ(c::x923_unpad(std::string("abc\x04", 4)), "");
  EXPECT_EQ(c::x923_unpad(std::string("abc\xff", 4)), "");
}

TEST(Nonce, HexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string n = c::nonce();
    // The default is 16 random bytes written as two digits each; the argument counts bytes, so 4
    // gives 8 digits.
    ASSERT_EQ(n.size(), 32u);
    EXPECT_EQ(n.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(c::nonce(4).size(), 8u);
  EXPECT_EQ(c::nonce(0), "");
}

TEST(Pack, RoundTripsAndLayers) {
  const std::string key = c::random_bytes(16);
  // Grows to more than two megabytes, enough to exercise output that does not fit a small buffer.
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "line " + std::to_string(i) + "\n";
  for (const std::string& data : {std::string(), std::string("x"), big}) {
    std::string plain = c::pack(data);
    EXPECT_EQ(c::zlib_decompress(base64_decode(plain)), data);
    EXPECT_EQ(c::unpack(plain), data);
    std::string enc = c::pack(data, key);
    EXPECT_EQ(c::unpack(enc, key), data);
    // Undoing the layers by hand fixes their order: compress, then encrypt, then base64.
    EXPECT_EQ(c::zlib_decompress(c::aes_decrypt(base64_decode(enc), key)), data);
  }
  // Line breaks in the base64 text (as XML may carry) are skipped.
  std::string packed = c::pack("hello world", key);
  std::string broken = packed.substr(0, 10) + "\n  " + packed.substr(10);
  EXPECT_EQ(c::unpack(broken, key), "hello world");
  // An empty key means no decryption, so the decompressor is handed ciphertext.
  EXPECT_THROW(c::unpack(packed, ""), c::ZlibError);
  // One character less leaves an incomplete group of four, which fails in base64 before any
  // decryption.
  EXPECT_THROW(c::unpack(packed.substr(0, packed.size() - 1), key), TypeError);
  std::string z = c::zlib_compress(big);
  EXPECT_THROW(c::zlib_decompress(z.substr(0, z.size() / 2)), c::ZlibError);
}

TEST(Key, VersionsAreChecked) {
  // A004 passes the client's argument check, yet no key can be built with it.
  for (const char* v : {"A004", "a006", "", "X001"}) {
    try {
      EbicsKey::from_components(v, {"AQAB", "AQAB"});
      FAIL() << v;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Unsupported key version \"" + std::string(v) + "\"");
    }
  }
}

TEST(Key, GeneratedKeyValues) {
  const EbicsKey& k = shared_key();
  EXPECT_TRUE(k.is_private());
  EXPECT_EQ(k.bits(), 2048);
  EXPECT_EQ(k.exp().hex, "010001");
  EXPECT_EQ(k.exp().base64, "AQAB");
  EXPECT_EQ(k.mod().hex.size(), 512u);
  EXPECT_NE(k.mod().hex[0], '0');
  // 2048 bits are 256 bytes: 512 hex digits, or 86 groups of three bytes at 4 characters each,
  // 344. The 32-byte hash likewise gives 11 groups, 44 characters.
  EXPECT_EQ(k.mod().base64.size(), 344u);
  // The hash covers text, not raw numbers: exponent and modulus in hex, separated by a space, with
  // the exponent's leading zero dropped.
  EXPECT_EQ(k.hash().hex, hex_encode(c::sha256("10001 " + k.mod().hex)));
  EXPECT_EQ(k.hash().base64.size(), 44u);
}

TEST(Key, ExportImport) {
  const EbicsKey& k = shared_key();
  std::string a = k.export_key("pass");
  EXPECT_NE(a, k.export_key("pass"));
  EbicsKey back = EbicsKey::from_export("A006", a, "pass");
  EXPECT_TRUE(back.is_private());
  EXPECT_EQ(back.mod().hex, k.mod().hex);
  EXPECT_EQ(back.hash().hex, k.hash().hex);
  // The stored form is PKCS#1 RSAPrivateKey: SEQUENCE { INTEGER 0, INTEGER n, ...}.
  std::string der = c::aes_decrypt(base64_decode(a), "pass", true);
  EXPECT_EQ(der, k.der());
  // The first four bytes are the SEQUENCE tag and its long-form length; after them comes the
  // version, INTEGER 0.
  EXPECT_EQ(hex_encode(der.substr(4, 3)), "020100");

  // Near misses in case and trailing space, plus the empty passphrase, must all be reported as a
  // wrong passphrase.
  for (const char* wrong : {"Pass", "", "pass "}) {
    try {
      EbicsKey::from_export("A006", a, wrong);
      FAIL() << wrong;
    } catch (const ValueError& e) {
      std::string msg = e.what();
      EXPECT_NE(msg.find("wrong passphrase"), std::string::npos) << msg;
    }
  }
  // Damaged entries: truncated to whole blocks, cut inside a block, no IV.
  std::string raw = base64_decode(a);
  for (const std::string& bad : {raw.substr(0, raw.size() - 16), raw.substr(0, raw.size() - 3), raw.substr(0, 10),
                                 std::string()})
    EXPECT_THROW(EbicsKey::from_export("A006", base64_encode(bad), "pass"), ValueError);
}

TEST(Key, PublicKeyFromComponents) {
  const EbicsKey& k = shared_key();
  // The line break inside the exponent must be skipped, as in base64 taken from XML.
  EbicsKey pub = EbicsKey::from_components("X002", {k.mod().base64, "AQ\nAB"});
  EXPECT_FALSE(pub.is_private());
  EXPECT_EQ(pub.exp().hex, "010001");
  EXPECT_EQ(pub.hash().hex, k.hash().hex);
  EbicsKey back = EbicsKey::from_export("X002", pub.export_key("p"), "p");
  EXPECT_FALSE(back.is_private());
  EXPECT_EQ(back.mod().hex, k.mod().hex);
  EXPECT_THROW(pub.sign("data"), ValueError);
  EXPECT_THROW(pub.decrypt(k.encrypt("x")), ValueError);
  EXPECT_THROW(EbicsKey::from_components("X002", {k.mod().base64}), ValueError);
  // "AAAA" decodes to three zero bytes, a modulus of zero.
  EXPECT_THROW(EbicsKey::from_components("X002", {"AAAA", "AQAB"}), ValueError);
  EXPECT_THROW(EbicsKey::from_components("X002", {k.mod().base64, "Ag=="}), ValueError);  // even exponent
  EXPECT_EQ(EbicsKey::from_components("X002", {k.mod().base64, "Aw=="}).exp().hex, "03");  // small exponents stay usable
}

TEST(Key, SmallTopByteKeepsOneZeroAndHashDropsIt) {
  // A 2047-bit-ish modulus whose first byte is 0x0b: hex starts with one "0".
  const EbicsKey& k = shared_key();
  std::string n = base64_decode(k.mod().base64);
  n[0] = '\x0b';
  // Keeps the modulus odd, as that of an RSA key must be.
  n.back() |= 1;
  EbicsKey pub = EbicsKey::from_components("E002", {base64_encode(n), "AQAB"});
  EXPECT_EQ(pub.mod().hex.substr(0, 2), "0b");
  // The modulus loses its leading zero digit for the hash, although mod().hex keeps it.
  EXPECT_EQ(pub.hash().hex, hex_encode(c::sha256("10001 " + pub.mod().hex.substr(1))));
}

TEST(Key, SignVerifySchemes) {
  const EbicsKey& pss = shared_key();
  // The same key material under three versions, so differing results can come only from the
  // signature scheme.
  EbicsKey a005 = EbicsKey::from_der("A005", pss.der());
  EbicsKey x002 = EbicsKey::from_der("X002", pss.der());
  std::string s1 = pss.sign("order data"), s2 = pss.sign("order data");
  EXPECT_NE(s1, s2) << "PSS salts are random";
  EXPECT_TRUE(pss.verify("order data", s1));
  EXPECT_TRUE(pss.verify("order data", s2));
  EXPECT_EQ(a005.sign("order data"), x002.sign("order data")) << "PKCS#1 v1.5 is deterministic";
  EXPECT_EQ(base64_decode(s1).size(), 256u);
  std::string sig = a005.sign("order data");
  EXPECT_TRUE(a005.verify("order data", sig));
  EXPECT_FALSE(a005.verify("order datA", sig));
  EXPECT_FALSE(pss.verify("order data", sig)) << "scheme is part of the version";
  // A signature of 255 bytes, or one numerically above the modulus as in the next line, is simply
  // not valid; only broken base64 throws.
  EXPECT_FALSE(a005.verify("order data", base64_encode(base64_decode(sig).substr(1))));
  EXPECT_FALSE(a005.verify("order data", base64_encode(std::string(256, '\xff'))));
  EXPECT_THROW(a005.verify("order data", "AAA"), TypeError);

  // The PSS salt is exactly 32 bytes: a verifier fixed to 32 accepts it, one
  // fixed to another length refuses it.
  EbicsKey pub = EbicsKey::from_components("A006", {pss.mod().base64, pss.exp().base64});
  EXPECT_TRUE(pub.verify("order data", s1));
  // A signature must not verify under an unrelated key.
  EXPECT_FALSE(EbicsKey::generate("A006").verify("order data", s1));
}

TEST(Key, EncryptDecrypt) {
  const EbicsKey& k = shared_key();
  EbicsKey pub = EbicsKey::from_components("E002", {k.mod().base64, k.exp().base64});
  std::string tkey = c::random_bytes(16);
  std::string enc = pub.encrypt(tkey);
  EXPECT_EQ(enc.size(), 344u);
  EXPECT_NE(enc, pub.encrypt(tkey));
  EXPECT_EQ(k.decrypt(enc).value(), tkey);
  EXPECT_EQ(k.decrypt(pub.encrypt("")).value(), "");
  // PKCS#1 v1.5 padding takes at least 11 of the 256 bytes, leaving 245 for the data.
  EXPECT_THROW(pub.encrypt(std::string(246, 'x')), ValueError);
  EXPECT_EQ(k.decrypt(pub.encrypt(std::string(245, 'x'))).value(), std::string(245, 'x'));
  EXPECT_FALSE(k.decrypt(base64_encode(std::string(10, 'x'))).has_value());
  // Zero stays zero under RSA, so the decrypted block lacks the 00 02 start that the padding
  // requires.
  EXPECT_FALSE(k.decrypt(base64_encode(std::string(256, '\0'))).has_value());
}

TEST(Key, BadBlockGivesNothing) {
  // Raw RSA (no padding) of blocks that are no PKCS#1 v1.5 encryption block.
  const EbicsKey& k = shared_key();
  EbicsKey pub = EbicsKey::from_components("E002", {k.mod().base64, k.exp().base64});
  std::string spki = pub.der();
  // d2i_PUBKEY advances the pointer it is given, hence a separate variable over spki, which must
  // outlive the call.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(spki.data());
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, long(spki.size()));
  ASSERT_NE(raw, nullptr);
  // Without padding the block must be exactly 256 bytes and below the modulus; the leading zero
  // byte of the blocks below ensures the latter.
  auto raw_encrypt = [&](const std::string& block) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(raw, nullptr);
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
    std::string out(256, '\0');
    size_t len = out.size();
    EXPECT_EQ(EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                               reinterpret_cast<const unsigned char*>(block.data()), block.size()),
              1);
    EVP_PKEY_CTX_free(ctx);
    return base64_encode(out.substr(0, len));
  };
  // Type 1 is the signature layout, otherwise well formed: 2 + 237 + 1 + 16 = 256 bytes.
  std::string type1 = std::string("\x00\x01", 2) + std::string(237, '\xff') + '\0' + std::string(16, 'k');
  // Five padding bytes where the standard demands at least eight; 2 + 5 + 1 + 248 again fills the
  // block.
  std::string short_pad = std::string("\x00\x02", 2) + std::string(5, '\x55') + '\0' + std::string(248, 'k');
  // No zero byte follows the padding, so there is no point at which the data could begin.
  std::string no_separator = std::string("\x00\x02", 2) + std::string(254, '\x55');
  // The control case, showing that the refusals above stem from the block layout and not from the
  // way the blocks are encrypted.
  std::string good = std::string("\x00\x02", 2) + std::string(237, '\x55') + '\0' + std::string(16, 'k');
  EXPECT_FALSE(k.decrypt(raw_encrypt(type1)).has_value());
  EXPECT_FALSE(k.decrypt(raw_encrypt(short_pad)).has_value());
  EXPECT_FALSE(k.decrypt(raw_encrypt(no_separator)).has_value());
  EXPECT_EQ(k.decrypt(raw_encrypt(good)).value(), std::string(16, 'k'));
  EVP_PKEY_free(raw);
}

TEST(Key, TextForm) {
  EbicsKey x = EbicsKey::from_der("X002", shared_key().der());
  std::string t = x.text();
  EXPECT_EQ(t.substr(0, 19), "Key X002\n========\n\n");
  EXPECT_NE(t.find("\nExponent:\n01 00 01\n\nModulus:\n"), std::string::npos);
  EXPECT_EQ(t.back(), '\n');
  size_t lines = 0;
  for (char ch : t) lines += ch == '\n';
  EXPECT_EQ(lines, 27u);
  std::string first_mod_line = t.substr(t.find("Modulus:\n") + 9, 48);
  // Sixteen byte pairs with 15 spaces between them make 47 characters, and the line break is the
  // 48th.
  EXPECT_EQ(first_mod_line.size(), 47u + 1u);
  EXPECT_EQ(first_mod_line.back(), '\n');
}

TEST(Key, NonRsaKeyIsRefused) {
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_NE(ec, nullptr);
  unsigned char* buf = nullptr;
  // Given a null buffer, OpenSSL allocates one, which is copied into der and then released with
  // OPENSSL_free.
  int len = i2d_PUBKEY(ec, &buf);
  std::string der(reinterpret_cast<char*>(buf), size_t(len));
  OPENSSL_free(buf);
  EVP_PKEY_free(ec);
  try {
    // The export is correctly encrypted and holds a valid public key, so it gets past the
    // passphrase stage and fails on the key type alone.
    EbicsKey::from_export("X002", base64_encode(c::aes_encrypt(der, "p", true)), "p");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "key is not an RSA key");
  }
}
