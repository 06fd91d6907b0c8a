// Accounting entries through the exchange set: adding and rendering.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ebics/datev.hpp"

using namespace ebics::datev;

namespace {

// Times a set of 100,000 accounting entries in three stages: adding them, rendering them to files
// and zipping those files. The benchmarks share make_set, voucher_numbers and fill, so they work
// on identical entries and report entries per second. The first two build a new set in each
// iteration, while BM_Archive fills and renders once before its loop and times the zip alone.
constexpr int kEntries = 100000;

DatevKNE make_set() {
  return DatevKNE(make_settings(Value::integer(1234567), Value::unicode("Kanzlei"), Value::integer(12345),
                                Value::unicode("AB"), Value::integer(4), Value::integer(1), Value::unicode("")));
}

// Needs at least 100 texts, since the index runs from 0 to 99. Amounts rise from -5000.00 to
// 31999.63, so both signs occur. Days stop at 28, which keeps every date valid in February too: i
// = 37 gives 10 February 2013.
void fill(DatevKNE& set, const std::vector<std::string>& texts) {
  for (int i = 0; i < kEntries; ++i) {
    Field rec[] = {{"amount", Value::number(i * 0.37 - 5000.0)},
                   {"date", Value::date(2013, 1 + i % 12, 1 + i % 28)},
                   {"debitaccount", Value::integer(10000 + i % 500)},
                   {"creditaccount", Value::integer(8400)},
                   {"voucherfield1", Value::unicode(texts[size_t(i % 100)])},
                   {"postingtext", Value::unicode("M\xc3\xbcller GmbH & Co. KG")}};
    set.add(Value::unicode(""), Value::none(), rec);
  }
}

std::vector<std::string> voucher_numbers() {
  std::vector<std::string> texts;
  for (int i = 0; i < 100; ++i) texts.push_back("RE-2013-" + std::to_string(1000 + i));
  return texts;
}

void BM_AddEntries(benchmark::State& state) {
  auto texts = voucher_numbers();
  for (auto _ : state) {
    DatevKNE set = make_set();
    fill(set, texts);
    benchmark::DoNotOptimize(set.datafiles().size());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_AddEntries)->Unit(benchmark::kMillisecond);

void BM_AddAndRender(benchmark::State& state) {
  auto texts = voucher_numbers();
  size_t bytes = 0;
  for (auto _ : state) {
    DatevKNE set = make_set();
    fill(set, texts);
    // The sum runs over all iterations, so the byte count below is not multiplied by them again.
    for (auto& [name, data] : set.as_dict()) bytes += data.size();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_AddAndRender)->Unit(benchmark::kMillisecond);

void BM_Archive(benchmark::State& state) {
  DatevKNE set = make_set();
  fill(set, voucher_numbers());
  auto files = set.as_dict();
  for (auto _ : state) benchmark::DoNotOptimize(zip_archive(files).size());
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_Archive)->Unit(benchmark::kMillisecond);

}  // namespace
