// SEPA primitives in the core: text conversion, accounts, transactions.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ebics/sepa.hpp"
#include "ebics/sepa_account.hpp"
#include "ebics/sepa_transaction.hpp"

namespace {

namespace s = ebics::sepa;

// Times the SEPA building blocks one by one: text conversion, accounts, transactions and due
// dates. The texts here mix umlauts, a ligature, line breaks and outer spaces, and BM_encode_sepa
// goes through them in turn. The other benchmarks repeat a single input, with holders, accounts
// and dates prepared before the loop, so that only the named call is timed.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> t = {
      "Max Mustermann", "  M\u00fcller & S\u00f6hne GmbH\n", "Rechnung 4711\nKunde 0815, Stra\u00dfe 5",
      "Caf\u00e9 Cr\u00e8me \u0141\u00f3d\u017a \ufb01le \u00bd", "Invoice 2014-06-03 / order 0815 (paid)"};
  return t;
}

void BM_encode_sepa(benchmark::State& state) {
  size_t i = 0, n = 0;
  for (auto _ : state) {
    n += s::encode_sepa(texts()[i]).size();
    // Wraps to the first text, so the figure is an average over all five.
    if (++i == texts().size()) i = 0;
  }
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_encode_sepa);

void BM_encode_sepa_ascii(benchmark::State& state) {
  // Pure ASCII, to set against the mixed texts above.
  std::string t = "Invoice 2014-06-03 / order 0815 (paid) Max Mustermann";
  for (auto _ : state) benchmark::DoNotOptimize(s::encode_sepa(t));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_encode_sepa_ascii);

void BM_account(benchmark::State& state) {
  s::Holder h;
  h.name = s::Text("M\u00fcller & S\u00f6hne GmbH");
  h.country = s::Text("DE");
  h.city = s::Text("K\u00f6ln");
  for (auto _ : state)
    benchmark::DoNotOptimize(s::Account::make("DE89370400440532013000", std::string_view("COBADEFFXXX"), h));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_account);

void BM_transaction(benchmark::State& state) {
  s::Holder h;
  h.name = s::Text("Max Mustermann");
  // The account is made once and shared by all transactions, so its checks do not count here.
  auto acc = s::Account::make("DE89370400440532013000", std::string_view("COBADEFFXXX"), h);
  s::Date due = std::chrono::year(2014) / 6 / 3;
  std::optional<s::Text> purpose(s::Text("Rechnung 4711"));
  for (auto _ : state)
    benchmark::DoNotOptimize(s::SEPATransaction::make(acc, 12.34, purpose, due, "KREF"));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_transaction);

void BM_due_date(benchmark::State& state) {
  ebics::DateTime now;
  // A fixed moment keeps the work equal on each run. It is a Tuesday, and Christmas and a weekend
  // follow within five days.
  now.year = 2014, now.month = 12, now.day = 23, now.hour = 13, now.has_time = true;
  for (auto _ : state) benchmark::DoNotOptimize(s::get_due_date(5, 36.0, now));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_due_date);

}  // namespace
