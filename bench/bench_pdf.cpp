// Making a one-page mandate-like PDF: text layout, a Code 39 barcode, the
// document information and the metadata line.
#include <benchmark/benchmark.h>

#include "ebics/json.hpp"
#include "ebics/pdf.hpp"
#include "ebics/sepa.hpp"
#include "ebics/sepa_info.hpp"
#include "pdf/internal.hpp"

namespace {

// UTF-8 text with its non-ASCII bytes spelled as hex escapes. A hex escape swallows every hex
// digit that follows it, so a plain e after \x9f or c after \xa4 would be read as part of the
// escape. That is why those letters are written as \x65 and \x63.
const char* kMandate =
    "SEPA-Lastschriftmandat\n======================\n\n"
    "Gl\xc3\xa4ubiger: M\xc3\xbcller & S\xc3\xb6hne GmbH, Gro\xc3\x9fstra\xc3\x9f\x65 1, 80331 M\xc3\xbcnchen\n"
    "Gl\xc3\xa4ubiger-Identifikationsnummer: DE98ZZZ09999999999\nMandatsreferenz: ABC-123\n\n"
    "Ich erm\xc3\xa4\x63htige den Zahlungsempf\xc3\xa4nger, Zahlungen von meinem Konto mittels\n"
    "Lastschrift einzuziehen. Zugleich weise ich mein Kreditinstitut an, die\n"
    "auf mein Konto gezogenen Lastschriften einzul\xc3\xb6sen.\n\n"
    "Kontoinhaber: J\xc3\xbcrgen Wei\xc3\x9f\nIBAN: DE89370400440532013000\n\n"
    "M\xc3\xbcnchen, 01.02.2024\n_________________________________________________________\n"
    "Ort, Datum und Unterschrift des Kontoinhabers\n";

// Sample metadata for the benchmarks below. One account object stands in for both creditor and
// debtor, and each of its text fields holds the same IBAN string, since only the amount of data
// matters here. Fields without a value are stored as null instead of being left out.
ebics::json::Value record() {
  using ebics::json::Value;
  Value account = Value::object();
  for (const char* k : {"iban", "bic", "name", "country", "city", "postcode", "street"}) account.set(k, "DE89370400440532013000");
  account.set("ultimate_name", nullptr);
  Value r = Value::object();
  r.set("mref", "ABC-123");
  r.set("signed", nullptr);
  r.set("recurrent", true);
  r.set("b2b", false);
  r.set("cid", "DE98ZZZ09999999999");
  r.set("created", "2024-02-01T10:11:12.123456");
  r.set("modified", "2024-02-01T10:11:12.123456");
  r.set("executed", nullptr);
  r.set("closed", false);
  r.set("creditor", account);
  r.set("debtor", account);
  return r;
}

// The record is built once outside the timing, while the document is constructed anew in each
// iteration, so layout, barcode, metadata and output are all measured.
void BM_MandatePdf(benchmark::State& state) {
  const auto rec = record();
  size_t bytes = 0;
  for (auto _ : state) {
    ebics::pdf::FPDF doc;
    doc.append_text(kMandate, "Helvetica", 12, "");
    // doc.y() is read after append_text has moved it, which places the barcode 20 units below the
    // end of the text.
    doc.code39("ABC-123", 20, doc.y() + 20, 1.5, 12.0, true);
    doc.set_title("SEPA-Lastschriftmandat");
    doc.set_subject("ABC-123");
    doc.set_creator("Norvane " + std::string(ebics::kVersion));
    doc.set_author("M\xc3\xbcller & S\xc3\xb6hne GmbH");
    doc.set_sepa_info(rec);
    bytes = doc.output().size();
    benchmark::DoNotOptimize(bytes);
  }
  // kIsRate divides the value by the elapsed time: 500 iterations in 2 seconds are reported as
  // 250. The bytes counter is a plain value, the size of the last document.
  state.counters["pdfs_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_MandatePdf);

// The page of bench/mandate_page_python.py: the store's German template
// filled, the same record, the same calls.
void BM_MandateTemplatePage(benchmark::State& state) {
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"CREDITOR_NAME", "Stadtwerke M\xc3\xbcnchen GmbH"},
      {"CREDITOR_STREET", "Emmy-Noether-Stra\xc3\x9f\x65 2"},
      {"CREDITOR_COUNTRY", "DE"},
      {"CREDITOR_POSTCODE", "80992"},
      {"CREDITOR_CITY", "M\xc3\xbcnchen"},
      {"CREDITOR_ID", "DE98ZZZ09999999999"},
      {"MANDATE_REF", "M004711"},
      {"DEBTOR_ULTIMATE_NAME", "J\xc3\xbcrgen M\xc3\xbcller"},
      {"DEBTOR_NAME", "J\xc3\xbcrgen M\xc3\xbcller"},
      {"DEBTOR_STREET", "Hauptstra\xc3\x9f\x65 12"},
      {"DEBTOR_COUNTRY", "DE"},
      {"DEBTOR_POSTCODE", "80331"},
      {"DEBTOR_CITY", "M\xc3\xbcnchen"},
      {"DEBTOR_IBAN", "DE89370400440532013000"},
      {"DEBTOR_BIC", "COBADEFFXXX"},
      {"SIGNATURE", ""},
  };
  // Choosing and filling the template happens before the loop, so the timing covers the PDF work
  // alone.
  const std::string text = ebics::sepa::fill_template(
      ebics::sepa::select_mandate_template(false, "DE89370400440532013000"), fields);
  auto rec = record();
  // Keeps the metadata in step with the reference shown in the barcode and the subject.
  rec.set("mref", "M004711");
  size_t bytes = 0;
  for (auto _ : state) {
    ebics::pdf::FPDF doc;
    std::vector<std::string> lines = doc.append_text(text, "Helvetica", 12, "");
    doc.code39("M004711", 20, doc.y() + 20, 1.5, 12.0, true);
    // The title is the first laid-out line, so the text must yield at least one line: front() on
    // an empty vector is undefined.
    doc.set_title(lines.front());
    doc.set_subject("M004711");
    doc.set_creator("Norvane " + std::string(ebics::kVersion));
    doc.set_author("Stadtwerke M\xc3\xbcnchen GmbH");
    doc.set_sepa_info(rec);
    bytes = doc.output().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_MandateTemplatePage);

// The share of the page that is zlib at its default level (which the stored
// files are made with): the page's operators compressed alone.
void BM_MandatePageDeflate(benchmark::State& state) {
  // Copies each line written while a page is open, then passes it on so that the document itself
  // is still built as usual. Inside the struct, state() is FPDF's method and not the benchmark
  // parameter, because class scope is searched before the enclosing function.
  struct Recorder : ebics::pdf::FPDF {
    std::string content;
    void out(std::string_view line) override {
      if (state() == State::Page) content.append(line).append("\n");
      FPDF::out(line);
    }
  } doc;
  doc.append_text(kMandate, "Helvetica", 12, "");
  doc.code39("ABC-123", 20, doc.y() + 20, 1.5, 12.0, true);
  // Layout is finished by now, so each iteration compresses the same recorded text. bytes_in is
  // its size before compression.
  for (auto _ : state) benchmark::DoNotOptimize(ebics::pdf::detail::deflate(doc.content));
  state.counters["bytes_in"] = double(doc.content.size());
}
BENCHMARK(BM_MandatePageDeflate);

// The input file is made once with signed still null. Each iteration starts from that unchanged
// file and puts in a record with a signing date, so encoding the record is timed along with the
// rewrite.
void BM_MetadataRewrite(benchmark::State& state) {
  ebics::pdf::FPDF doc;
  doc.append_text(kMandate);
  doc.set_sepa_info(record());
  const std::string file = doc.output();
  auto rec = record();
  rec.set("signed", "2024-02-02");
  for (auto _ : state) {
    std::string out = ebics::sepa_info::rewrite(file, ebics::sepa_info::encode(rec));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MetadataRewrite);

}  // namespace
