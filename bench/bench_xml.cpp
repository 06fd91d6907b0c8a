// Parse, canonical form and rendering of large documents, next to libxml2
// driven the way xmllint drives it (default parse, xmlC14NDocDumpMemory,
// xmlDocDumpMemory). Documents of about 1 MB and 50 MB are generated at run
// time; EBICS_BENCH_XML_FILE names a file to use instead (bench/xml_vs_xmllint.py).
#include <benchmark/benchmark.h>
#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "ebics/xml.hpp"

namespace x = ebics::xml;

namespace {

// A statement-like document in a default namespace with a ds: prefix,
// attributes, escaped and non-ASCII text.
std::string make_document(std::size_t target) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\" "
      "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">\n<BkToCstmrStmt>\n";
  for (std::size_t i = 0; s.size() < target; ++i) {
    std::string n = std::to_string(i);
    s += "  <Ntry authenticate=\"true\" Id=\"N" + n + "\">\n    <NtryRef>" + n +
         "</NtryRef>\n    <Amt Ccy=\"EUR\">" + std::to_string(i % 9973) +
         ".42</Amt>\n    <CdtDbtInd>CRDT</CdtDbtInd>\n    <BookgDt><Dt>2026-12-21</Dt></BookgDt>\n"
         "    <NtryDtls><TxDtls><RmtInf><Ustrd>Rechnung " +
         n +
         " M\xc3\xbcller &amp; S\xc3\xb6hne &lt;Dezember&gt;</Ustrd></RmtInf>"
         "<ds:DigestValue>c2hhMjU2LWRpZ2VzdA==</ds:DigestValue></TxDtls></NtryDtls>\n  </Ntry>\n";
  }
  s += "</BkToCstmrStmt>\n</Document>\n";
  return s;
}

const std::string& document(std::size_t mb) {
  static std::map<std::size_t, std::string> docs;
  auto it = docs.find(mb);
  if (it != docs.end()) return it->second;
  std::string d;
  if (const char* path = std::getenv("EBICS_BENCH_XML_FILE")) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    d = ss.str();
  } else {
    d = make_document(mb << 20);
  }
  return docs.emplace(mb, std::move(d)).first->second;
}

void Parse(benchmark::State& st) {
  const std::string& d = document(std::size_t(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(x::parse(d));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(d.size()));
}

void C14N(benchmark::State& st) {
  const std::string& d = document(std::size_t(st.range(0)));
  x::Element root = x::parse(d);
  for (auto _ : st) benchmark::DoNotOptimize(root.c14n());
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(d.size()));
}

void Render(benchmark::State& st) {
  const std::string& d = document(std::size_t(st.range(0)));
  x::Element root = x::parse(d);
  for (auto _ : st) benchmark::DoNotOptimize(root.render());
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(d.size()));
}

void ParseC14NRender(benchmark::State& st) {
  const std::string& d = document(std::size_t(st.range(0)));
  for (auto _ : st) {
    x::Element root = x::parse(d);
    benchmark::DoNotOptimize(root.c14n());
    benchmark::DoNotOptimize(root.render());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(d.size()));
}

// The same work as `xmllint --c14n` plus `xmllint` (parse, canonicalise,
// serialise), on libxml2 directly.
void XmllintEquivalent(benchmark::State& st) {
  const std::string& d = document(std::size_t(st.range(0)));
  for (auto _ : st) {
    xmlDocPtr doc = xmlReadMemory(d.data(), int(d.size()), nullptr, nullptr, 0);
    xmlChar* c14n = nullptr;
    int n = xmlC14NDocDumpMemory(doc, nullptr, XML_C14N_1_0, nullptr, 0, &c14n);
    benchmark::DoNotOptimize(n);
    xmlFree(c14n);
    xmlChar* out = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &out, &size);
    xmlFree(out);
    xmlFreeDoc(doc);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(d.size()));
}

}  // namespace


namespace {

// A credit transfer with range(0) transactions made with the builder, then
// rendered: the work of the SEPA writers.
void BuildPain001(benchmark::State& st) {
  const int n = int(st.range(0));
  std::size_t bytes = 0;
  for (auto _ : st) {
    x::ElementMaker E("urn:iso:std:iso:20022:tech:xsd:pain.001.003.03");
    x::List txs;
    for (int i = 0; i < n; ++i) {
      std::string id = std::to_string(i);
      txs.push_back(E("CdtTrfTxInf", {E("PmtId", {E("EndToEndId", {"E2E-" + id})}),
                                      E("Amt", {E("InstdAmt", {id + ".00"}, {{"Ccy", "EUR"}})}),
                                      E("Cdtr", {E("Nm", {"Empf\xc3\xa4nger " + id})}),
                                      E("CdtrAcct", {E("Id", {E("IBAN", {"DE89370400440532013000"})})}),
                                      E("RmtInf", {E("Ustrd", {"Rechnung " + id})})}));
    }
    x::Element doc = E("Document", {E("CstmrCdtTrfInitn", {E("PmtInf", {E("PmtInfId", {"P1"}), txs})})});
    std::string out = doc.render();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  st.counters["transactions/s"] =
      benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes));
}

}  // namespace

// The 50 MB cases run last: the heap they leave behind makes the next
// benchmark's first iterations many times slower than they are.
BENCHMARK(Parse)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(C14N)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Render)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseC14NRender)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(XmllintEquivalent)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BuildPain001)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(Parse)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(C14N)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(Render)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseC14NRender)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(XmllintEquivalent)->Arg(50)->Unit(benchmark::kMillisecond);
