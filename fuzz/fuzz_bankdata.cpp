// The two data files of the bank-data layer, the Bundesbank's bank-code file
// and the SCL directory, from arbitrary bytes: loading ends in data or in
// ValueError, never in a crash, and loaded data answer every question. The
// first byte picks which file the input is; the other is the test fixture.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ebics/bankdata.hpp"
#include "ebics/error.hpp"
#include "ebics/iban.hpp"

namespace {

namespace bd = ebics::bankdata;

std::string fixture(const char* name) {
  std::string here = __FILE__;
  return here.substr(0, here.rfind("/fuzz/")) + "/tests/data/iban/" + name;
}

// One file per process, named with a date so that the validity comes from
// the name as it would for a real edition.
const std::string& scratch() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/fuzz_bankdata_" + std::to_string(getpid()) + "_20250908.txt";
  }();
  static const bool cleaned = std::atexit([] { std::remove(path.c_str()); }) == 0;
  (void)cleaned;
  return path;
}

void write(const std::string& path, std::string_view content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) __builtin_trap();
  if (!content.empty() && std::fwrite(content.data(), 1, content.size(), f) != content.size()) __builtin_trap();
  std::fclose(f);
}

volatile size_t sink;

void ask(bd::BankData& d, std::string_view text) {
  size_t h = d.version().size() + d.bank_count() + d.scl_count() + d.is_valid();
  auto quiet = [&](auto f) {
    try {
      f();
    } catch (const bd::NotFound&) {
    }
  };
  quiet([&] { h += d.check_iban(text); });
  quiet([&] { h += d.get_bic(text).size(); });
  quiet([&] { h += d.scl_bankname(text).size(); });
  quiet([&] { h += d.bank_name(text.substr(0, 8)).size(); });
  quiet([&] { h += d.scl_reachable(text.substr(0, 11), "sdd"); });
  quiet([&] {
    auto [iban, bic] = d.create_iban(text.substr(0, 8), text.substr(std::min<size_t>(8, text.size())));
    // An IBAN the data create passes their own check.
    if (!d.check_iban(iban) || d.get_bic(iban) != bic) __builtin_trap();
  });
  sink = h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool scl = data[0] & 1;
  std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  write(scratch(), content);
  bd::BankData::Files files{scl ? fixture("bankcodes_20250908.txt") : scratch(),
                            scl ? scratch() : fixture("scl_20250915.csv"), {}, {}};
  std::shared_ptr<bd::BankData> loaded;
  try {
    loaded = bd::BankData::load(files);
  } catch (const ebics::ValueError&) {
    return 0;
  }
  // Questions drawn from the input itself: its first bank code, its first
  // BIC, and the text as a whole.
  ask(*loaded, content.substr(0, 40));
  if (!scl && content.size() >= 8) ask(*loaded, "DE00" + std::string(content.substr(0, 8)) + "0000001578");
  if (scl) {
    size_t nl = content.find('\n');
    if (nl != std::string_view::npos) ask(*loaded, content.substr(nl + 1, 11));
  }
  return 0;
}
