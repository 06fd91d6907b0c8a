// Payment documents in the core: adding payments and rendering pain.001 and
// pain.008 for documents of 1,000 and 100,000 payments.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "ebics/sepa_document.hpp"

namespace sepa = ebics::sepa;

namespace {

// Only the holder's name is filled in; the other holder fields keep their defaults.
std::shared_ptr<sepa::Account> account(const char* iban, const char* bic, const char* name) {
  sepa::Holder h;
  h.name = sepa::Text(name);
  return sepa::Account::make(iban, std::string_view(bic), h);
}

// Spreads payments over five due dates, 4 to 8 January 2027, which are Monday to Friday. For
// example i = 7 gives 7 % 5 = 2 and so 6 January. i must not be negative.
sepa::Date due(int i) {
  return sepa::Date{std::chrono::year{2027}, std::chrono::month{1}, std::chrono::day{unsigned(4 + i % 5)}};
}

// Deals the payments out to the creditors in turn; the list must not be empty, as its size is the
// divisor. Amounts run from 0.01 (i = 0) to 999.91 (i = 99990) and then start again, so none is
// zero.
void fill(sepa::CreditTransfer& doc, const std::vector<std::shared_ptr<sepa::Account>>& creditors, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    doc.add_transaction(creditors[size_t(i) % creditors.size()], double(i % 99991) / 100.0 + 0.01,
                        sepa::Text("Rechnung " + std::to_string(i) + " vom 02.10.2026"),
                        sepa::Text("E2E-" + std::to_string(i)), std::nullopt, sepa::DueDate::on(due(int(i))));
}

// A hundred separate account objects with identical data, so payments refer to different objects
// though the text is the same.
std::vector<std::shared_ptr<sepa::Account>> creditors() {
  std::vector<std::shared_ptr<sepa::Account>> out;
  for (int k = 0; k < 100; ++k) out.push_back(account("DE89370400440532013000", "COBADEFFXXX", "Lieferant GmbH"));
  return out;
}

// The accounts are shared by all iterations, but each one starts with an empty document; otherwise
// it would grow from one iteration to the next.
void BM_CreditTransferAdd(benchmark::State& state) {
  auto debtor = account("DE02120300000000202051", "BYLADEM1001", "Firma Mueller GmbH");
  auto cred = creditors();
  for (auto _ : state) {
    sepa::CreditTransfer doc(debtor);
    fill(doc, cred, state.range(0));
    benchmark::DoNotOptimize(doc.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CreditTransferAdd)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The document is filled once, untimed, and rendered repeatedly.
void BM_CreditTransferRender(benchmark::State& state) {
  auto debtor = account("DE02120300000000202051", "BYLADEM1001", "Firma Mueller GmbH");
  sepa::CreditTransfer doc(debtor);
  fill(doc, creditors(), state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string xml = doc.render();
    // Summed over all iterations because SetBytesProcessed expects the total, not the size of one
    // document.
    bytes += xml.size();
    benchmark::DoNotOptimize(xml.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_CreditTransferRender)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Each debtor gets its own mandate reference, MREF-0 to MREF-99, and the flag after the date
// alternates, true for even k.
std::vector<std::shared_ptr<sepa::Account>> debtors() {
  std::vector<std::shared_ptr<sepa::Account>> out;
  for (int k = 0; k < 100; ++k) {
    out.push_back(account("DE89370400440532013000", "COBADEFFXXX", "Max Mustermann"));
    out.back()->set_mandate("MREF-" + std::to_string(k), "2026-01-15", k % 2 == 0, false);
  }
  return out;
}

// With 100 debtors and five due dates, a debtor always meets the same date: debtor 7 is used for i
// = 7, 107, 207, each giving 6 January. A run of 1,000 payments uses each mandate ten times.
void fill(sepa::DirectDebit& doc, const std::vector<std::shared_ptr<sepa::Account>>& debtors, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    doc.add_transaction(debtors[size_t(i) % debtors.size()], 12.5, sepa::Text("Beitrag " + std::to_string(i)),
                        std::nullopt, std::nullopt, sepa::DueDate::on(due(int(i))));
}

void BM_DirectDebitAdd(benchmark::State& state) {
  auto cred = account("DE02120300000000202051", "BYLADEM1001", "Verein e.V.");
  // The creditor id is set before any document is made from this account, and the same account
  // then serves every iteration.
  cred->set_creditor_id("DE98ZZZ09999999999");
  auto deb = debtors();
  for (auto _ : state) {
    sepa::DirectDebit doc("CORE", cred);
    fill(doc, deb, state.range(0));
    benchmark::DoNotOptimize(doc.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DirectDebitAdd)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Filling is left out of the timing, so this figure can be read apart from the one for adding
// payments.
void BM_DirectDebitRender(benchmark::State& state) {
  auto cred = account("DE02120300000000202051", "BYLADEM1001", "Verein e.V.");
  cred->set_creditor_id("DE98ZZZ09999999999");
  sepa::DirectDebit doc("CORE", cred);
  fill(doc, debtors(), state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string xml = doc.render();
    bytes += xml.size();
    benchmark::DoNotOptimize(xml.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_DirectDebitRender)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
