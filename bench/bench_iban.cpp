// IBAN and BIC checks in the core. The mix of registry examples covers every
// country of the pattern table.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "ebics/bankdata.hpp"
#include "ebics/iban.hpp"

namespace {

// Times IBAN and BIC checks, from plain validity up to a lookup in bank data. The examples are
// read at run time from the source tree, leaving out empty lines and those starting with #, and
// over_examples feeds them in turn to the check it is given. The other benchmarks repeat one fixed
// input.
std::vector<std::string> examples() {
  std::ifstream in(std::string(EBICS_SOURCE_DIR) + "/tests/data/iban/registry_examples.txt");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

// Cycles through the registry examples so that every country's pattern runs.
template <typename F>
void over_examples(benchmark::State& state, F check) {
  auto ibans = examples();
  size_t i = 0, ok = 0;
  for (auto _ : state) {
    // Adding up the results and handing the sum to DoNotOptimize after the loop keeps the compiler
    // from dropping the checks.
    ok += check(ibans[i]);
    // Starts over after the last example without a division in the timed loop.
    if (++i == ibans.size()) i = 0;
  }
  benchmark::DoNotOptimize(ok);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_check_iban(benchmark::State& state) {
  over_examples(state, [](const std::string& s) { return ebics::iban::check_iban(s); });
}
BENCHMARK(BM_check_iban);

void BM_check_iban_with_bic_and_country(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(ebics::iban::check_iban("DE89370400440532013000", "COBADEFFXXX", "DE", true));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_check_iban_with_bic_and_country);

void BM_is_valid(benchmark::State& state) {
  over_examples(state, [](const std::string& s) { return ebics::iban::is_valid(s); });
}
BENCHMARK(BM_is_valid);

void BM_check_bic(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ebics::iban::check_bic("COBADEFF370", "DE"));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_check_bic);

// German IBANs against the whole bank-code file with account check digits.
void BM_check_german_iban_with_bank_data(benchmark::State& state) {
  // The library may call this function several times while it looks for a suitable iteration
  // count, so the data is static and loaded once. A failed load leaves the pointer null, and the
  // next call tries again.
  static std::shared_ptr<ebics::bankdata::BankData> data;
  if (!data) {
    try {
      data = ebics::bankdata::BankData::load({"/usr/share/ktoblzcheck/blz_20200420.txt",
                                              std::string(EBICS_SOURCE_DIR) + "/tests/data/iban/scl_20250915.csv",
                                              {}, {}});
    } catch (const std::exception& e) {
      // Marks this benchmark as failed and lets the others run, for instance on a machine without
      // the bank-code file.
      state.SkipWithError(e.what());
      return;
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(data->check_iban("DE89370400440532013000"));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_check_german_iban_with_bank_data);

}  // namespace
