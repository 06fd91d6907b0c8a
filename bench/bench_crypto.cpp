// Key generation, signatures and the packing of order data (zlib, AES-CBC,
// base64) at the sizes EBICS transactions carry.
#include <benchmark/benchmark.h>

#include <string>

#include "ebics/client_key.hpp"
#include "ebics/crypto.hpp"

namespace {

using ebics::EbicsKey;
namespace c = ebics::crypto;

// Times RSA key work and the packing of order data, with one-off setup kept ahead of the timed
// loops. The signing, verifying, decrypting and export benchmarks take their key from here. The
// first call generates a single RSA key and reloads its DER under A005 and X002, so differences
// between versions come from the signature scheme and not from the key. The A006 key must be built
// first because the other two read its DER. A version string other than A006 or A005 gets the X002
// key.
const EbicsKey& key(const char* version) {
  static const EbicsKey a006 = EbicsKey::generate("A006");
  static const EbicsKey a005 = EbicsKey::from_der("A005", a006.der());
  static const EbicsKey x002 = EbicsKey::from_der("X002", a006.der());
  std::string v(version);
  return v == "A006" ? a006 : v == "A005" ? a005 : x002;
}

// Order data that compresses like statements do: repetitive text with
// varying numbers.
std::string order_data(size_t size) {
  std::string out;
  // One pass of the loop adds at most 99 bytes, so the slack of 128 covers the overshoot past size
  // and the string never reallocates.
  out.reserve(size + 128);
  // The seed is fixed, so the text and how well it compresses are the same on each run. The step
  // relies on unsigned wrap-around, and the shift by 40 below needs an unsigned long of 64 bits.
  unsigned long n = 12345;
  while (out.size() < size) {
    n = n * 6364136223846793005UL + 1442695040888963407UL;
    out += ":61:2412201220C" + std::to_string(n % 100000) + ",00NTRFNONREF//" + std::to_string(n >> 40) + "\n";
    out += ":86:166?00SEPA-UEBERWEISUNG?20EREF+" + std::to_string(n % 977) + "?21SVWZ+Rechnung\n";
  }
  // Cuts the overshoot, often in the middle of a line, so that the byte rates can count exactly
  // range(0) bytes.
  out.resize(size);
  return out;
}

void BM_GenerateKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(EbicsKey::generate("X002"));
}
// The search for random primes takes a different time on each call, so the count is fixed at eight
// instead of being left to the library.
BENCHMARK(BM_GenerateKey)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_Sign(benchmark::State& state, const char* version) {
  const EbicsKey& k = key(version);
  std::string data(1024, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(k.sign_raw(data));
}
BENCHMARK_CAPTURE(BM_Sign, A005, "A005")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Sign, A006, "A006")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Sign, X002, "X002")->Unit(benchmark::kMicrosecond);

void BM_Verify(benchmark::State& state, const char* version) {
  const EbicsKey& k = key(version);
  std::string data(1024, 'x');
  std::string sig = k.sign_raw(data);
  for (auto _ : state) benchmark::DoNotOptimize(k.verify_raw(data, sig));
}
BENCHMARK_CAPTURE(BM_Verify, A005, "A005")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Verify, A006, "A006")->Unit(benchmark::kMicrosecond);

void BM_DecryptTransactionKey(benchmark::State& state) {
  const EbicsKey& k = key("A006");
  // Encrypting happens once, ahead of the loop, which leaves the private-key operation as the
  // timed part.
  std::string enc = k.encrypt(c::random_bytes(16));
  for (auto _ : state) benchmark::DoNotOptimize(k.decrypt(enc));
}
BENCHMARK(BM_DecryptTransactionKey)->Unit(benchmark::kMicrosecond);

void BM_ExportImportKey(benchmark::State& state) {
  const EbicsKey& k = key("A006");
  // Both directions are timed together: the export under the passphrase and the import that reads
  // it back.
  for (auto _ : state) benchmark::DoNotOptimize(EbicsKey::from_export("A006", k.export_key("pass"), "pass"));
}
BENCHMARK(BM_ExportImportKey)->Unit(benchmark::kMicrosecond);

void BM_Pack(benchmark::State& state) {
  std::string data = order_data(size_t(state.range(0)));
  std::string tkey = c::random_bytes(16);
  for (auto _ : state) benchmark::DoNotOptimize(c::pack(data, tkey));
  // The rate counts bytes before compression, as BM_Unpack does, so the two can be compared.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Pack)->Arg(1 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond);

void BM_Unpack(benchmark::State& state) {
  std::string data = order_data(size_t(state.range(0)));
  std::string tkey = c::random_bytes(16);
  std::string packed = c::pack(data, tkey);
  for (auto _ : state) {
    // A new buffer for each iteration keeps the cost of its allocation in the figure.
    c::ByteBuffer out;  // what the binding turns into bytes
    c::unpack_into(packed, tkey, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Unpack)->Arg(1 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond);

void BM_AesCbc(benchmark::State& state) {
  std::string data(size_t(state.range(0)), 'x');
  std::string tkey = c::random_bytes(16);
  for (auto _ : state) benchmark::DoNotOptimize(c::aes_encrypt(data, tkey));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AesCbc)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
