// Symmetric side of the EBICS security procedures: random bytes and nonces,
// AES-CBC with ANSI X9.23 padding, the passphrase form of stored keys, and the
// packing of order data (zlib, AES, base64). All on OpenSSL 3 EVP and zlib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ebics/error.hpp"

namespace ebics::crypto {

// zlib could not inflate the data (not a zlib stream, truncated, damaged).
// The binding raises Python's zlib.error for it.
class ZlibError : public ValueError {
 public:
  using ValueError::ValueError;
};

constexpr size_t kAesBlock = 16;
// Stored keys are protected with PBKDF2-HMAC-SHA1, 1000 iterations, the
// 16-byte IV as salt and a 16-byte key. Key files of other installations only
// open with exactly these values.
constexpr int kPbkdf2Iterations = 1000;
constexpr size_t kDerivedKeyLength = 16;

// Bytes from the operating system's strong random source (OpenSSL's DRBG).
std::string random_bytes(size_t n);
// 2 * size upper-case hexadecimal digits of fresh random bytes.
std::string nonce(size_t size = 16);

std::string sha256(std::string_view data);
std::string pbkdf2_hmac_sha1(std::string_view password, std::string_view salt, int iterations,
                             size_t key_length);

// Raw AES-CBC without padding; the data must be whole blocks. The key selects
// AES-128, -192 or -256 by its length (16, 24 or 32 bytes); the IV is 16
// bytes. Throws ValueError otherwise.
std::string aes_cbc_encrypt(std::string_view key, std::string_view iv, std::string_view data);
std::string aes_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view data);

// ANSI X9.23: n = 16 - len % 16 (1..16) bytes, n-1 zeros and the byte n.
std::string x923_pad(std::string_view data);
// Drops as many bytes as the last byte says (all of them when it says more
// or says zero); the filler is not checked. Throws ValueError for empty data.
std::string x923_unpad(std::string_view data);

// With derive_key false: AES-CBC under `key` with a zero IV, X9.23 padding.
// With derive_key true: `key` is a passphrase; a random 16-byte IV is also
// the PBKDF2 salt, and the IV is put in front of the ciphertext.
std::string aes_encrypt(std::string_view data, std::string_view key, bool derive_key = false);
std::string aes_decrypt(std::string_view data, std::string_view key, bool derive_key = false);

// zlib stream (RFC 1950) at the default level: the bytes of Python's
// zlib.compress. Throws ZlibError for data that does not inflate.
std::string zlib_compress(std::string_view data);
// With `max_size`, data that inflates to more is refused (ValueError) before
// more than that is held in memory.
std::string zlib_decompress(std::string_view data, size_t max_size = SIZE_MAX);

// A byte buffer that grows without zero-filling (realloc, which moves large
// blocks by remapping pages instead of copying them). Move-only.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) {
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  ByteBuffer& operator=(ByteBuffer&& o) noexcept;
  ~ByteBuffer();

  const char* data() const noexcept { return data_; }
  char* data() noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return cap_; }
  std::string_view view() const noexcept { return {data_, size_}; }
  // Room for at least n more bytes after size(); throws std::bad_alloc.
  // Growth ahead of need stops at `cap_limit` bytes in all.
  char* reserve_tail(size_t n, size_t cap_limit = SIZE_MAX);
  void commit(size_t n) noexcept { size_ += n; }
  void append(std::string_view s);
  void clear() noexcept { size_ = 0; }
  void truncate(size_t n) noexcept { size_ = n < size_ ? n : size_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0, cap_ = 0;
};

// Order data as it travels: base64(AES-CBC(zero IV, X9.23, zlib(data))), or
// base64(zlib(data)) when the key is empty. Both run as one streaming pass
// over small buffers: apart from input and result no copy of the data is
// made, whatever its size.
std::string pack(std::string_view data, std::string_view aes_key = {});
std::string unpack(std::string_view text, std::string_view aes_key = {});
// unpack over a text that arrives in pieces (download segments, split
// anywhere): the pieces are decoded, decrypted and inflated as they come, so
// that the text is never held whole. finish() reports what unpack would.
class Unpacker {
 public:
  // `size_hint`: about how much text will come (sizes the work buffers).
  Unpacker(std::string_view aes_key, ByteBuffer& out, size_t max_size = SIZE_MAX, size_t size_hint = SIZE_MAX);
  ~Unpacker();
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;
  void feed(std::string_view text);
  // The text has ended (padding that completes a quantum) or the
  // compressed stream has: what is fed from now on is no order data.
  bool complete() const noexcept;
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// unpack into `out` (appended; the binding builds its result from it).
// Data that inflates to more than `max_size` bytes is refused (ValueError)
// before more than that is held.
void unpack_into(std::string_view text, std::string_view aes_key, ByteBuffer& out, size_t max_size = SIZE_MAX);

}  // namespace ebics::crypto
