// The mandate store's two heavy jobs: creating mandate PDFs (template,
// layout, barcode, metadata line, a durable exclusive write) and reading the
// barcode of a scanned A4 page at 300 dpi.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ebics/barcode.hpp"
#include "ebics/code39.hpp"
#include "ebics/image.hpp"
#include "ebics/mandate.hpp"

namespace {

ebics::image::Gray page_300dpi(const std::string& ref, bool with_barcode) {
  ebics::image::Gray g;
  g.width = 2480;
  g.height = 3508;
  g.pixels.assign(size_t(g.width) * g.height, 255);
  // Lines of "text" above the barcode, as a mandate page has them.
  for (uint32_t y = 200; y < 2400; y += 60)
    for (uint32_t x = 236; x < 2240; ++x)
      if ((x / 7 + y) % 3) g.pixels[size_t(y) * g.width + x] = 0;
  if (!with_barcode) return g;
  std::string sym = ebics::code39::symbol_text(ref, true);
  uint32_t x = 236, m = 6;  // 0.5 mm at 300 dpi
  for (char c : sym) {
    const char* p = ebics::code39::pattern(c);
    for (int e = 0; e < 9; ++e) {
      uint32_t w = p[e] == 'w' ? 3 * m : m;
      if (e % 2 == 0)
        for (uint32_t y = 2600; y < 2742; ++y)
          for (uint32_t k = 0; k < w; ++k) g.pixels[size_t(y) * g.width + x + k] = 0;
      x += w;
    }
    x += m;
  }
  return g;
}

void BM_ScanImage300dpi(benchmark::State& state) {
  auto page = page_300dpi("M000123", state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(ebics::barcode::scan(page));
}
BENCHMARK(BM_ScanImage300dpi)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_CreateMandate(benchmark::State& state) {
  char tmpl[] = "/tmp/bench_mandate_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  ebics::mandate::Party creditor{"DE89370400440532013000", "COBADEFFXXX", "Creditor GmbH", "DE", "Berlin",
                                 "10115", "Hauptstr. 1", std::nullopt};
  ebics::mandate::Store store(dir + "/store", creditor, "DE98ZZZ09999999999");
  ebics::mandate::NewMandate m;
  m.debtor = {"DE89370400440532013000", "COBADEFFXXX", "Juergen Mueller", "DE", "Muenchen", "80331",
              "Hauptstr. 2", std::nullopt};
  for (auto _ : state) benchmark::DoNotOptimize(store.create(m));
  state.SetItemsProcessed(state.iterations());
  std::system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_CreateMandate)->Unit(benchmark::kMillisecond);

}  // namespace
