/*
 * Enciphers, pads, hashes, compresses and base64-codes byte strings with OpenSSL and zlib, as
 * single steps and as one streaming pipeline. pack sends data through deflate, AES-CBC and base64
 * chunk by chunk; Unpacker goes the other way, its State decoding base64 into a raw buffer,
 * decrypting that and inflating the result into a ByteBuffer it only refers to. Text must be fed
 * in order and then closed with finish, which makes the padding, length and truncation checks. Bad
 * input surfaces as ValueError, TypeError or ZlibError, a failing OpenSSL call through
 * throw_openssl.
 */
#include "ebics/crypto.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "ebics/encoding.hpp"
#include "openssl_util.hpp"

namespace ebics::crypto {

namespace {

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The key's length alone picks the AES variant, so 16 bytes mean AES-128. Other lengths are
// refused here, because OpenSSL would read as many key bytes as the cipher needs.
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

// Serves both directions and neither adds nor strips padding: the output is as long as the input,
// which must be whole blocks. Callers pad with x923_pad first and unpad afterwards.
std::string aes_cbc(std::string_view key, std::string_view iv, std::string_view data, bool encrypt) {
  const EVP_CIPHER* cipher = aes_cbc_for(key);
  if (iv.size() != kAesBlock) throw ValueError("IV must be 16 bytes long");
  if (data.size() % kAesBlock != 0) throw ValueError("Input strings must be a multiple of 16 in length");
  if (data.size() > size_t(INT_MAX) - kAesBlock) throw ValueError("data too large for AES");
  detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) detail::throw_openssl("AES context");
  // OpenSSL's own padding is PKCS#7; left on, it would add a block when encrypting and reject
  // X9.23 filler when decrypting.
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
  // Zero bytes give an empty string without a call to the random source.
  if (n && RAND_bytes(u8(out), int(n)) != 1) detail::throw_openssl("random source");
  return out;
}

// size counts random bytes, not characters: 16 gives 32 hex digits, in upper case.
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
  // These lengths reach OpenSSL as int, so a larger one is refused rather than cut short.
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

// Adds 1 to 16 bytes, zeros and then their count: 13 bytes gain 00 00 03, while 16 bytes gain a
// whole block ending in 16. Without that extra block, x923_unpad would take the last data byte for
// a count.
std::string x923_pad(std::string_view data) {
  size_t n = kAesBlock - data.size() % kAesBlock;
  std::string out;
  out.reserve(data.size() + n);
  out.append(data);
  out.append(n - 1, '\0');
  out.push_back(char(n));
  return out;
}

// Only the last byte is read, as the count; the filler is not compared with zero. A lone block
// ending in 16 unpads to an empty string, which is how encrypted empty data comes back.
std::string x923_unpad(std::string_view data) {
  if (data.empty()) throw ValueError("no data to unpad");
  size_t n = static_cast<unsigned char>(data.back());
  // A count of zero (never valid padding), like one beyond the data, leaves
  // nothing.
  if (n == 0 || n >= data.size()) return {};
  return std::string(data.substr(0, data.size() - n));
}

// Without derive_key, the key is used as it is, with a zero IV. With it, 16 random bytes serve as
// both PBKDF2 salt and IV and go in front of the ciphertext: 20 bytes of data give 16 + 32 = 48.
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
    // The derived key is wiped on the failing path as well as on the normal one.
    try {
      plain = aes_cbc_decrypt(aes_key, iv, data.substr(kAesBlock));
    } catch (...) {
      detail::cleanse(aes_key);
      throw;
    }
    detail::cleanse(aes_key);
  }
  // Padding takes at least one byte, so an empty plaintext means there was no ciphertext, for
  // instance an IV alone. Padded empty data passes this test and returns an empty string.
  if (plain.empty()) throw ValueError("no data to decrypt");
  std::string out = x923_unpad(plain);
  detail::cleanse(plain);
  return out;
}

std::string zlib_compress(std::string_view data) {
  z_stream zs{};
  if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) throw RuntimeError("zlib: deflateInit failed");
  // Frees zlib's state on every way out, including a throw while the output is allocated.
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
    // Z_FINISH may only be given once the rest of the input fits in this call; input up to
    // UINT_MAX bytes gets it at the first one.
    rc = deflate(&zs, in_left == zs.avail_in ? Z_FINISH : Z_NO_FLUSH);
    in_left -= in0 - zs.avail_in;
    out_left -= out0 - zs.avail_out;
    // Z_BUF_ERROR means no progress in this call and is not fatal to the stream, so the loop goes
    // on with fresh counters.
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
  // Starts at four times the input, at least 256 bytes and at most cap: 10 bytes of input get 256,
  // or 101 when max_size is 100.
  out.resize(std::min(std::max<size_t>(data.size() * 4, 256), cap));
  size_t in_left = data.size(), produced = 0;
  zs.next_in = const_cast<Bytef*>(u8(data));
  int rc = Z_OK;
  while (true) {
    // Doubles a full buffer. Comparing with half of cap keeps the doubling from overflowing and
    // makes the last step land on cap itself.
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
    // With output space free and no input left, no progress means that the stream stops short.
    // With the output full it only means that the buffer must grow. Empty input ends here too.
    if (rc == Z_BUF_ERROR && zs.avail_out != 0 && in_left == 0)
      throw ZlibError("Error -5 while decompressing data: incomplete or truncated stream");
    // A stream that asks for a preset dictionary also fails here, since none is supplied.
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      throw ZlibError("Error " + std::to_string(rc) + " while decompressing data" +
                      (zs.msg ? std::string(": ") + zs.msg : std::string()));
  }
  out.resize(produced);
  return out;
}

// ---- ByteBuffer ----------------------------------------------------------

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& o) noexcept {
  // Without this test, a move onto itself would free the very buffer it is to keep.
  if (this != &o) {
    std::free(data_);
    data_ = o.data_;
    size_ = o.size_;
    cap_ = o.cap_;
    // The source must forget the pointer, or both destructors would free it.
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { std::free(data_); }

// Makes room for n bytes behind the content and returns where they start, leaving the size
// unchanged. The pointer holds only until the next growth, which may move the buffer.
char* ByteBuffer::reserve_tail(size_t n, size_t cap_limit) {
  if (cap_ - size_ < n) {
    if (n > SIZE_MAX / 2 - size_) throw std::bad_alloc();
    // Grows by half to keep repeated appends cheap. cap_limit bounds only that surplus, never the
    // n bytes asked for: with capacity 1000, size 900 and n 200 the result is 1500, or 1200 under
    // a limit of 1200.
    size_t cap = std::max(size_ + n, std::min(cap_ + cap_ / 2, cap_limit));
    // The result goes to a separate pointer because a failed realloc leaves the old block
    // allocated, and data_ must still own it.
    void* p = std::realloc(data_, cap);
    if (!p) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    cap_ = cap;
  }
  return data_ + size_;
}

void ByteBuffer::append(std::string_view s) {
  if (s.empty()) return;
  // s must not view this buffer: growing may move the content and leave s dangling.
  std::memcpy(reserve_tail(s.size()), s.data(), s.size());
  size_ += s.size();
}

// ---- the packing pipeline -------------------------------------------------

namespace {

constexpr size_t kChunk = 192 * 1024;  // a multiple of 3 and of 16

// The work buffers' size for data of about n bytes: small data gets small
// buffers (a multiple of 48, so of 3 and 16, too).
size_t chunk_for(size_t n) { return std::min(kChunk, std::max<size_t>(48, (n / 48 + 1) * 48)); }
constexpr char kB64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its 6-bit value, or to -1 outside the alphabet. '=' is outside, so padding stops
// the bulk decoder.
const std::array<int8_t, 256>& b64_values() {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64Chars[i])] = int8_t(i);
    return t;
  }();
  return table;
}

// Whole groups of three bytes into four characters.
void b64_encode_groups(const unsigned char* in, size_t n, char* out) {
  // n must be a multiple of 3, or the last round reads past the input.
  for (size_t i = 0; i < n; i += 3, out += 4) {
    // The bytes of "Man", 4D 61 6E, join to 24 bits that split into 19, 22, 5 and 46, giving
    // "TWFu".
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    out[0] = kB64Chars[v >> 18];
    out[1] = kB64Chars[(v >> 12) & 63];
    out[2] = kB64Chars[(v >> 6) & 63];
    out[3] = kB64Chars[v & 63];
  }
}

// Whole groups of four alphabet characters into three bytes, up to the
// first group with another character; returns the groups decoded.
size_t b64_decode_groups(const char* in, size_t n, unsigned char* out) {
  const auto& t = b64_values();
  for (size_t i = 0; i < n; i += 4, out += 3) {
    int a = t[static_cast<unsigned char>(in[i])], b = t[static_cast<unsigned char>(in[i + 1])],
        c = t[static_cast<unsigned char>(in[i + 2])], d = t[static_cast<unsigned char>(in[i + 3])];
    // Values from 0 to 63 leave the sign bit clear and -1 sets it, so one test on the OR covers
    // all four. Nothing of the failing group has been written.
    if ((a | b | c | d) < 0) return i / 4;
    uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    out[0] = static_cast<unsigned char>(v >> 16);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v);
  }
  return n / 4;
}

// Inflates a zlib stream that arrives in pieces and appends to a ByteBuffer. limit bounds the
// bytes this object produces; start is what the buffer held before and serves only to size it.
class Inflater {
 public:
  explicit Inflater(size_t limit = SIZE_MAX, size_t start = 0) : limit_(limit), start_(start) {
    if (inflateInit(&zs_) != Z_OK) throw RuntimeError("zlib: inflateInit failed");
  }
  ~Inflater() { inflateEnd(&zs_); }
  // zlib's internal state belongs to one z_stream; a copy would end it twice.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates one piece of the stream into `out`; data after the end of the
  // stream is ignored, as zlib.decompress does.
  void feed(const unsigned char* in, size_t n, ByteBuffer& out) {
    while (n && !done_) {
      zs_.next_in = const_cast<Bytef*>(in);
      zs_.avail_in = uInt(std::min<size_t>(n, UINT_MAX));
      uInt in0 = zs_.avail_in;
      while (zs_.avail_in && !done_) step(out);
      // Less than the slice is used only when the stream ended inside it, and then done_ stops the
      // outer loop.
      size_t used = in0 - zs_.avail_in;
      in += used;
      n -= used;
    }
  }
  bool done() const noexcept { return done_; }

  // At the end of the input: the stream must have ended.
  void finish(ByteBuffer& out) {
    // Output still held inside zlib (a full output buffer) comes out first.
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    while (!done_) {
      size_t before = out.size();
      int rc = step(out);
      // No input, no new output and no end marker: the stream was cut off.
      if (!done_ && rc == Z_BUF_ERROR && out.size() == before)
        throw ZlibError("Error -5 while decompressing data: incomplete or truncated stream");
    }
  }

 private:
  // Makes one inflate call into the tail of out. The tail is fetched anew each time because growth
  // may move the buffer.
  int step(ByteBuffer& out) {
    size_t room = out.capacity() - out.size();
    // With under 32 KiB spare, asks for half the present size, at least 64 KiB, so that large
    // results don't take many tiny steps.
    if (room < 32768) room = std::max<size_t>(out.size() / 2, 65536);
    room = std::min<size_t>(room, UINT_MAX);
    // One byte over the limit is room enough to tell that the data is too large.
    if (limit_ != SIZE_MAX) room = std::min(room, limit_ + 1 - produced_);
    // Keeps the buffer's surplus growth within what the limit lets this stream add to the earlier
    // content.
    size_t cap_limit = limit_ == SIZE_MAX ? SIZE_MAX : start_ + limit_ + 1;
    zs_.next_out = reinterpret_cast<Bytef*>(out.reserve_tail(room, cap_limit));
    zs_.avail_out = uInt(room);
    int rc = inflate(&zs_, Z_NO_FLUSH);
    // Committed before the limit test, so after that error out still holds the bytes produced so
    // far.
    out.commit(room - zs_.avail_out);
    produced_ += room - zs_.avail_out;
    if (produced_ > limit_)
      throw ValueError("decompressed data exceeds the limit of " + std::to_string(limit_) + " bytes");
    if (rc == Z_STREAM_END) {
      done_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      throw ZlibError("Error " + std::to_string(rc) + " while decompressing data" +
                      (zs_.msg ? std::string(": ") + zs_.msg : std::string()));
    }
    return rc;
  }

  z_stream zs_{};
  bool done_ = false;
  size_t limit_;
  size_t start_;
  size_t produced_ = 0;
};

// Wipes the plaintext held in a work buffer when it goes.
struct Wiped {
  std::string buf;
  // The buffer keeps this size for life; a reallocation would leave an unwiped copy behind.
  explicit Wiped(size_t n) : buf(n, '\0') {}
  ~Wiped() { detail::cleanse(buf); }
  unsigned char* p() { return u8(buf); }
};

}  // namespace

// Writes what unpack reads: a zlib stream, X9.23-padded and encrypted under a zero IV, as base64.
// An empty key leaves out padding and encryption.
std::string pack(std::string_view data, std::string_view aes_key) {
  const EVP_CIPHER* cipher = aes_key.empty() ? nullptr : aes_cbc_for(aes_key);
  z_stream zs{};
  if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) throw RuntimeError("zlib: deflateInit failed");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, deflateEnd);
  detail::CipherCtx ctx;
  if (cipher) {
    ctx.reset(EVP_CIPHER_CTX_new());
    static const unsigned char zero_iv[kAesBlock] = {};
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, u8(aes_key), zero_iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
      detail::throw_openssl("AES setup");
  }
  // Allows one more block for the padding. The reserve below rounds up to whole groups, 100 bytes
  // to 136 characters, so out need not regrow.
  size_t bound = deflateBound(&zs, uLong(std::min<size_t>(data.size(), ULONG_MAX))) + kAesBlock;
  std::string out;
  out.reserve((bound + 2) / 3 * 4);

  const size_t chunk = chunk_for(bound);
  Wiped zbuf(chunk);                      // compressed bytes
  Wiped cbuf(chunk + 2 * kAesBlock + 3);  // bytes to encode: a carry of 0-2 in front
  size_t carry = 0;
  std::string b64buf(chunk / 3 * 4 + 64, '\0');
  char* b64 = b64buf.data();
  // Base64 must see whole triples across calls, or '=' would land in mid-text. Of 16 bytes 15 are
  // encoded and one carried; the next 16 make 17, leaving two. Only the last call pads.
  auto encode = [&](const unsigned char* p, size_t n, bool last) {
    // Encrypted (or compressed) bytes go to base64 behind the carry.
    std::memcpy(cbuf.p() + carry, p, n);
    n += carry;
    size_t whole = n / 3 * 3;
    b64_encode_groups(cbuf.p(), whole, b64);
    out.append(b64, whole / 3 * 4);
    carry = n - whole;
    std::memmove(cbuf.p(), cbuf.p() + whole, carry);
    if (last && carry) {
      out.append(base64_encode(std::string_view(reinterpret_cast<const char*>(cbuf.p()), carry)));
      carry = 0;
    }
  };
  Wiped ebuf(chunk + 2 * kAesBlock);
  size_t total = 0;  // compressed length, for the padding
  // Encrypts one piece, or passes it straight on without a cipher, and adds the padding at the
  // last.
  auto emit = [&](const unsigned char* p, size_t n, bool last) {
    total += n;
    if (!cipher) return encode(p, n, last);
    int len = 0;
    if (n && EVP_EncryptUpdate(ctx.get(), ebuf.p(), &len, p, int(n)) != 1) detail::throw_openssl("AES");
    if (last) {
      unsigned char pad[kAesBlock];
      // The pad follows from the whole compressed length, since the cipher may still hold part of
      // a block: 30 bytes need 00 02, 32 bytes a full block.
      size_t k = kAesBlock - total % kAesBlock;
      std::memset(pad, 0, k - 1);
      pad[k - 1] = static_cast<unsigned char>(k);
      int len2 = 0, len3 = 0;
      if (EVP_EncryptUpdate(ctx.get(), ebuf.p() + len, &len2, pad, int(k)) != 1 ||
          EVP_EncryptFinal_ex(ctx.get(), ebuf.p() + len + len2, &len3) != 1)
        detail::throw_openssl("AES");
      len += len2 + len3;
    }
    encode(ebuf.p(), size_t(len), last);
  };

  zs.next_in = const_cast<Bytef*>(u8(data));
  size_t in_left = data.size();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.avail_in = uInt(std::min<size_t>(in_left, UINT_MAX));
    zs.next_out = zbuf.p();
    zs.avail_out = uInt(chunk);
    uInt in0 = zs.avail_in;
    rc = deflate(&zs, in_left == zs.avail_in ? Z_FINISH : Z_NO_FLUSH);
    in_left -= in0 - zs.avail_in;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw RuntimeError("zlib: deflate failed");
    // Runs even when a round gave no bytes, so the last call always comes. Empty data deflates to
    // 8 bytes, which with a key become 16 and then 24 characters.
    emit(zbuf.p(), chunk - zs.avail_out, rc == Z_STREAM_END);
  }
  return out;
}

// ---- Unpacker ------------------------------------------------------------

struct Unpacker::State {
  State(std::string_view key, ByteBuffer& o, size_t max, size_t hint)
      : out(o), z(max, o.size()), chunk(chunk_for(hint)), raw(chunk + 4), plain(chunk + 2 * kAesBlock) {
    if (key.empty()) return;
    try {
      cipher = aes_cbc_for(key);
    } catch (const ValueError& e) {
      bad_key = e.what();  // reported after the text's own errors, as unpack did
      return;
    }
    ctx.reset(EVP_CIPHER_CTX_new());
    static const unsigned char zero_iv[kAesBlock] = {};
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, u8(key), zero_iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
      detail::throw_openssl("AES setup");
  }

  ByteBuffer& out;
  Inflater z;
  // Must be declared before raw and plain, which are sized from it: members are initialised in
  // declaration order.
  size_t chunk;
  const EVP_CIPHER* cipher = nullptr;
  std::optional<std::string> bad_key;
  detail::CipherCtx ctx;
  // base64, read as the host's lenient decoder reads it
  uint32_t acc = 0;
  // quad counts the characters of the open group, pads the '=' seen since its last one. Both
  // outlive a feed call, so text may be split anywhere.
  int quad = 0, pads = 0;
  bool ended = false;
  // Counts bytes already flushed; with nraw it gives the decoded length that finish checks.
  size_t decoded = 0;
  Wiped raw, plain;
  size_t nraw = 0;
  // plaintext held back until the padding length (its last byte) is known
  std::string held;
  size_t plain_total = 0;
  // a zlib error waits until the text has been read, so that a text error
  // is reported first, as the one-piece steps report it
  std::optional<ZlibError> zlib_error;

  void raw_byte(unsigned char b) {
    raw.p()[nraw++] = b;
    if (nraw >= chunk) flush_raw();
  }

  // Decrypts and inflates the collected bytes. They are counted even under a bad key, so that
  // finish can still judge the text itself first.
  void flush_raw() {
    if (!nraw) return;
    decoded += nraw;
    const unsigned char* p = raw.p();
    size_t n = nraw;
    nraw = 0;
    if (bad_key) return;
    if (cipher) {
      int len = 0;
      // Returns whole blocks only and keeps a partial one in the context for the next call.
      if (EVP_DecryptUpdate(ctx.get(), plain.p(), &len, p, int(n)) != 1) detail::throw_openssl("AES");
      p = plain.p();
      n = size_t(len);
      plain_total += n;
      // Keep the last 256 bytes back: the padding removes up to 255.
      held.append(reinterpret_cast<const char*>(p), n);
      // Waiting for 512 avoids shifting the string at each small piece: 600 bytes held release 344
      // and keep 256.
      if (held.size() > 512) {
        size_t give = held.size() - 256;
        inflate(reinterpret_cast<const unsigned char*>(held.data()), give);
        held.erase(0, give);
      }
      return;
    }
    inflate(p, n);
  }

  // Drops everything after the first zlib error. An exceeded size limit is a ValueError and passes
  // through at once.
  void inflate(const unsigned char* p, size_t n) {
    if (zlib_error) return;
    try {
      z.feed(p, n, out);
    } catch (const ZlibError& e) {
      zlib_error = e;
    }
  }

  void feed(std::string_view text) {
    const auto& t = b64_values();
    size_t i = 0;
    while (i < text.size() && !ended) {
      if (quad == 0 && pads == 0) {
        // Whole groups of alphabet characters in bulk.
        size_t room = (chunk - nraw) / 3;
        size_t groups = std::min((text.size() - i) / 4, room);
        if (groups) {
          size_t done = b64_decode_groups(text.data() + i, groups * 4, raw.p() + nraw);
          nraw += done * 3;
          i += done * 4;
          // Flushes once another group would not fit, so the bulk path has room on its next round.
          if (nraw + 3 > chunk) flush_raw();
          if (done == groups) continue;
        }
      }
      // Takes single characters: the one that stopped the bulk decoder, or the rest of a group.
      unsigned char c = static_cast<unsigned char>(text[i++]);
      if (c == '=') {
        // '=' counts only after two or more characters. "QQ==" leaves 1040 in acc, and 1040 >> 4
        // is 65, 'A'; "QUI=" gives two bytes, "AB".
        if (quad >= 2 && quad + ++pads >= 4) {
          // padding that completes a quantum ends the data
          if (quad == 2) {
            raw_byte(static_cast<unsigned char>(acc >> 4));
          } else {
            raw_byte(static_cast<unsigned char>(acc >> 10));
            raw_byte(static_cast<unsigned char>(acc >> 2));
          }
          quad = 0;
          ended = true;
        }
        continue;
      }
      int v = t[c];
      // Line breaks and other foreign characters are skipped without disturbing the group or its
      // '=' count.
      if (v < 0) continue;
      pads = 0;
      acc = (acc << 6) | uint32_t(v);
      if (++quad == 4) {
        raw_byte(static_cast<unsigned char>(acc >> 16));
        raw_byte(static_cast<unsigned char>(acc >> 8));
        raw_byte(static_cast<unsigned char>(acc));
        acc = 0;
        quad = 0;
      }
    }
  }

  void finish() {
    // Taken before the flush, so a wrong length is reported before the last bytes are decrypted.
    size_t total = decoded + nraw;
    if (quad != 0) {
      // A single leftover character holds 6 bits, too few for a byte. "QUJDR" decodes 3 bytes and
      // reports 3 / 3 * 4 + 1 = 5 characters.
      if (quad == 1)
        throw TypeError("Invalid base64-encoded string: number of data characters (" + std::to_string(total / 3 * 4 + 1) +
                        ") cannot be 1 more than a multiple of 4");
      throw TypeError("Incorrect padding");
    }
    if (bad_key) throw ValueError(*bad_key);
    if (cipher && total % kAesBlock) throw ValueError("Input strings must be a multiple of 16 in length");
    if (cipher && total == 0) throw ValueError("no data to decrypt");
    flush_raw();
    if (cipher) {
      size_t pad = held.empty() ? 0 : static_cast<unsigned char>(held.back());
      // The subtraction cannot wrap: held has either all the plaintext or at least 256 bytes, and
      // pad is at most 255. An impossible count passes nothing on, as in x923_unpad.
      if (pad != 0 && pad < plain_total) inflate(reinterpret_cast<const unsigned char*>(held.data()), held.size() - pad);
      detail::cleanse(held);
    }
    if (zlib_error) throw *zlib_error;
    z.finish(out);
  }
};

Unpacker::Unpacker(std::string_view aes_key, ByteBuffer& out, size_t max_size, size_t size_hint)
    : state_(std::make_unique<State>(aes_key, out, max_size, size_hint)) {}
// held is a plain string, so it is wiped here in case finish was not reached.
Unpacker::~Unpacker() {
  if (state_) detail::cleanse(state_->held);
}
void Unpacker::feed(std::string_view text) { state_->feed(text); }
// True once further text can add nothing to the output. finish is still needed for the held-back
// bytes and the checks.
bool Unpacker::complete() const noexcept { return state_->ended || state_->z.done(); }
void Unpacker::finish() { state_->finish(); }

void unpack_into(std::string_view text, std::string_view aes_key, ByteBuffer& out, size_t max_size) {
  // A first guess at the result (zlib gives no size): room that is never
  // touched costs no memory.
  out.reserve_tail(std::min<size_t>({text.size() * 3 + 65536, size_t(1) << 30,
                                     max_size == SIZE_MAX ? SIZE_MAX : max_size + 1}));
  // The text's length is more than its decoded size, so it serves as an ample hint for the work
  // buffers.
  Unpacker u(aes_key, out, max_size, text.size());
  u.feed(text);
  u.finish();
}

std::string unpack(std::string_view text, std::string_view aes_key) {
  ByteBuffer out;
  unpack_into(text, aes_key, out);
  return std::string(out.view());
}

}  // namespace ebics::crypto
