#include "ebics/crypto.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <climits>
#include <memory>

#include "ebics/encoding.hpp"
#include "openssl_util.hpp"

namespace ebics::crypto {

namespace {

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

const EVP_CIPHER* aes_cbc_for(std::string_view key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      throw ValueError("AES key must be either 16, 24, or 32 bytes long");
  }
}

std::string aes_cbc(std::string_view key, std::string_view iv, std::string_view data, bool encrypt) {
  const EVP_CIPHER* cipher = aes_cbc_for(key);
  if (iv.size() != kAesBlock) throw ValueError("IV must be 16 bytes long");
  if (data.size() % kAesBlock != 0) throw ValueError("Input strings must be a multiple of 16 in length");
  if (data.size() > size_t(INT_MAX) - kAesBlock) throw ValueError("data too large for AES");
  detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) detail::throw_openssl("AES context");
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, u8(key), u8(iv), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    detail::throw_openssl("AES setup");
  std::string out(data.size() + kAesBlock, '\0');
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), u8(out), &n1, u8(data), int(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), u8(out) + n1, &n2) != 1)
    detail::throw_openssl("AES");
  out.resize(size_t(n1) + size_t(n2));
  return out;
}

}  // namespace

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (n > size_t(INT_MAX)) throw ValueError("too many random bytes requested");
  if (n && RAND_bytes(u8(out), int(n)) != 1) detail::throw_openssl("random source");
  return out;
}

std::string nonce(size_t size) {
  std::string hex = hex_encode(random_bytes(size));
  for (char& c : hex)
    if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
  return hex;
}

std::string sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), u8(out), &len, EVP_sha256(), nullptr) != 1)
    detail::throw_openssl("SHA-256");
  return out;
}

std::string pbkdf2_hmac_sha1(std::string_view password, std::string_view salt, int iterations,
                             size_t key_length) {
  if (iterations < 1) throw ValueError("PBKDF2 needs at least one iteration");
  if (password.size() > size_t(INT_MAX) || salt.size() > size_t(INT_MAX) || key_length > size_t(INT_MAX))
    throw ValueError("PBKDF2 input too long");
  std::string out(key_length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), u8(salt), int(salt.size()), iterations,
                        EVP_sha1(), int(key_length), u8(out)) != 1)
    detail::throw_openssl("PBKDF2");
  return out;
}

std::string aes_cbc_encrypt(std::string_view key, std::string_view iv, std::string_view data) {
  return aes_cbc(key, iv, data, true);
}

std::string aes_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view data) {
  return aes_cbc(key, iv, data, false);
}

std::string x923_pad(std::string_view data) {
  size_t n = kAesBlock - data.size() % kAesBlock;
  std::string out;
  out.reserve(data.size() + n);
  out.append(data);
  out.append(n - 1, '\0');
  out.push_back(char(n));
  return out;
}

std::string x923_unpad(std::string_view data) {
  if (data.empty()) throw ValueError("no data to unpad");
  size_t n = static_cast<unsigned char>(data.back());
  // A count of zero (never valid padding), like one beyond the data, leaves
  // nothing.
  if (n == 0 || n >= data.size()) return {};
  return std::string(data.substr(0, data.size() - n));
}

std::string aes_encrypt(std::string_view data, std::string_view key, bool derive_key) {
  if (!derive_key) return aes_cbc_encrypt(key, std::string(kAesBlock, '\0'), x923_pad(data));
  std::string iv = random_bytes(kAesBlock);
  std::string aes_key = pbkdf2_hmac_sha1(key, iv, kPbkdf2Iterations, kDerivedKeyLength);
  std::string out = iv;
  out += aes_cbc_encrypt(aes_key, iv, x923_pad(data));
  detail::cleanse(aes_key);
  return out;
}

std::string aes_decrypt(std::string_view data, std::string_view key, bool derive_key) {
  std::string plain;
  if (!derive_key) {
    plain = aes_cbc_decrypt(key, std::string(kAesBlock, '\0'), data);
  } else {
    if (data.size() < kAesBlock) throw ValueError("IV must be 16 bytes long");
    std::string_view iv = data.substr(0, kAesBlock);
    std::string aes_key = pbkdf2_hmac_sha1(key, iv, kPbkdf2Iterations, kDerivedKeyLength);
    try {
      plain = aes_cbc_decrypt(aes_key, iv, data.substr(kAesBlock));
    } catch (...) {
      detail::cleanse(aes_key);
      throw;
    }
    detail::cleanse(aes_key);
  }
  if (plain.empty()) throw ValueError("no data to decrypt");
  std::string out = x923_unpad(plain);
  detail::cleanse(plain);
  return out;
}

std::string zlib_compress(std::string_view data) {
  z_stream zs{};
  if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) throw RuntimeError("zlib: deflateInit failed");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, deflateEnd);
  std::string out(deflateBound(&zs, uLong(data.size())), '\0');
  // One call for the whole input, in slices that fit zlib's 32-bit counters.
  zs.next_in = const_cast<Bytef*>(u8(data));
  zs.next_out = u8(out);
  size_t in_left = data.size(), out_left = out.size();
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.avail_in = uInt(std::min<size_t>(in_left, UINT_MAX));
    zs.avail_out = uInt(std::min<size_t>(out_left, UINT_MAX));
    uInt in0 = zs.avail_in, out0 = zs.avail_out;
    rc = deflate(&zs, in_left == zs.avail_in ? Z_FINISH : Z_NO_FLUSH);
    in_left -= in0 - zs.avail_in;
    out_left -= out0 - zs.avail_out;
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  if (rc != Z_STREAM_END) throw RuntimeError("zlib: deflate failed");
  out.resize(out.size() - out_left);
  return out;
}

std::string zlib_decompress(std::string_view data, size_t max_size) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw RuntimeError("zlib: inflateInit failed");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  std::string out;
  // One byte over the limit is room enough to tell that the data is too large.
  const size_t cap = max_size == SIZE_MAX ? SIZE_MAX : max_size + 1;
  out.resize(std::min(std::max<size_t>(data.size() * 4, 256), cap));
  size_t in_left = data.size(), produced = 0;
  zs.next_in = const_cast<Bytef*>(u8(data));
  int rc = Z_OK;
  while (true) {
    if (produced == out.size()) out.resize(out.size() > cap / 2 ? cap : out.size() * 2);
    zs.avail_in = uInt(std::min<size_t>(in_left, UINT_MAX));
    zs.next_out = u8(out) + produced;
    zs.avail_out = uInt(std::min<size_t>(out.size() - produced, UINT_MAX));
    uInt in0 = zs.avail_in, out0 = zs.avail_out;
    rc = inflate(&zs, Z_NO_FLUSH);
    in_left -= in0 - zs.avail_in;
    produced += out0 - zs.avail_out;
    if (produced > max_size)
      throw ValueError("decompressed data exceeds the limit of " + std::to_string(max_size) + " bytes");
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_out != 0 && in_left == 0)
      throw ZlibError("Error -5 while decompressing data: incomplete or truncated stream");
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      throw ZlibError("Error " + std::to_string(rc) + " while decompressing data" +
                      (zs.msg ? std::string(": ") + zs.msg : std::string()));
  }
  out.resize(produced);
  return out;
}

std::string pack(std::string_view data, std::string_view aes_key) {
  std::string z = zlib_compress(data);
  if (!aes_key.empty()) z = aes_encrypt(z, aes_key, false);
  return base64_encode(z);
}

std::string unpack(std::string_view text, std::string_view aes_key) {
  std::string raw = base64_decode(text);
  if (!aes_key.empty()) raw = aes_decrypt(raw, aes_key, false);
  return zlib_decompress(raw);
}

}  // namespace ebics::crypto
