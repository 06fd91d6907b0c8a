// The request layer: building and signing requests (one RSA signature each),
// verifying a signed answer, masking a large answer for the log, and a whole
// exchange through a transport that answers at once.
#include <benchmark/benchmark.h>

#include <string>

#include "ebics/crypto.hpp"
#include "ebics/protocol.hpp"

namespace {

using namespace ebics;
namespace p = ebics::protocol;

// Times building, signing, verifying and masking of messages, and a whole exchange, without a
// network. The struct holds the bank's keys and a client whose key store contains them; world()
// creates it once and the benchmarks share it. answer() renders a response with the bank's X002
// key, and the verifying side checks it against that same key. The order in the constructor
// matters: the bank keys must be in the store before the working client is created on it.
struct World {
  EbicsKey bankX = EbicsKey::generate("X002");
  EbicsKey bankE = EbicsKey::generate("E002");
  std::shared_ptr<MemoryKeyStore> store = std::make_shared<MemoryKeyStore>();
  std::unique_ptr<EbicsClient> client;
  World() {
    ClientSettings s;
    // No benchmark here posts to this address: requests are only rendered, or handed to a
    // transport in memory.
    s.url = "http://127.0.0.1:9/ebics";
    s.hostid = "HOST1";
    s.partnerid = "PARTNER";
    s.userid = "USER";
    EbicsClient first(store, "secret", s);
    // The keys are exported under the same passphrase that the clients are given, so that the
    // client can open them.
    store->set("HOST1.X002", bankX.export_key("secret"));
    store->set("HOST1.E002", bankE.export_key("secret"));
    client = std::make_unique<EbicsClient>(store, "secret", s);
  }
};

World& world() {
  // Never deleted, so no destructor runs at exit, and the costly RSA keys are generated once per
  // process.
  static World* w = new World();
  return *w;
}

std::string answer(size_t order_data) {
  World& w = world();
  std::string text =
      "<ebicsResponse xmlns=\"urn:org:ebics:H004\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Version=\"H004\" "
      "Revision=\"1\"><header authenticate=\"true\"><static><TransactionID>0123456789ABCDEF0123456789ABCDEF"
      "</TransactionID><NumSegments>1</NumSegments></static><mutable><TransactionPhase>Initialisation"
      "</TransactionPhase><SegmentNumber lastSegment=\"true\">1</SegmentNumber><ReturnCode>000000</ReturnCode>"
      "<ReportText>[EBICS_OK] OK</ReportText></mutable></header><AuthSignature/><body><DataTransfer>"
      "<DataEncryptionInfo authenticate=\"true\"><EncryptionPubKeyDigest Version=\"E002\" "
      "Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\">x</EncryptionPubKeyDigest><TransactionKey>k"
      "</TransactionKey></DataEncryptionInfo><OrderData>" +
      std::string(order_data, 'Q') + "</OrderData></DataTransfer><ReturnCode authenticate=\"true\">000000"
      "</ReturnCode></body></ebicsResponse>";
  xml::Element root = xml::parse(text);
  // The template carries an empty AuthSignature. Passing the answer through render_request with
  // the bank's key gives the text that verify_answer accepts below.
  return p::render_request(root, w.bankX);
}

void BM_BuildAndSign_DownloadInit(benchmark::State& st) {
  World& w = world();
  for (auto _ : st) {
    // The request is built anew in each iteration, so the figure covers construction as well as
    // signing.
    p::EbicsRequestDownloadInit req(*w.client, std::string("STA"),
                                    xml::Map{{"DateRange", xml::Map{{"Start", "2026-01-01"}, {"End", "2026-01-31"}}}});
    benchmark::DoNotOptimize(req.render());
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BuildAndSign_DownloadInit);

void BM_BuildAndSign_UploadTransfer(benchmark::State& st) {
  World& w = world();
  std::string segment(size_t(st.range(0)), 'Q');
  for (auto _ : st) {
    p::EbicsRequestUploadTransfer req(*w.client, std::string("0123456789ABCDEF0123456789ABCDEF"), segment, 1, true);
    benchmark::DoNotOptimize(req.render());
  }
  st.SetItemsProcessed(st.iterations());
  // Counts the segment alone, without the XML around it.
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_BuildAndSign_UploadTransfer)->Arg(1 << 10)->Arg(1 << 20);

void BM_VerifyAnswer(benchmark::State& st) {
  World& w = world();
  std::string text = answer(size_t(st.range(0)));
  for (auto _ : st) {
    // Parsing is inside the loop, so each check starts from a fresh tree. The steps keep the order
    // a client needs: signature first, then return codes, then the order data.
    xml::Element root = xml::parse(text);
    p::verify_answer(root, w.bankX);
    p::check_return_codes(root, true);
    benchmark::DoNotOptimize(p::Answer(root).order_data());
  }
  st.SetItemsProcessed(st.iterations());
  // Counts the whole answer, which is longer than range(0) by its envelope and signature.
  st.SetBytesProcessed(st.iterations() * int64_t(text.size()));
}
BENCHMARK(BM_VerifyAnswer)->Arg(1 << 10)->Arg(1400000);

void BM_MaskForLog(benchmark::State& st) {
  std::string text = answer(size_t(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(p::mask_for_log(text));
  st.SetBytesProcessed(st.iterations() * int64_t(text.size()));
}
BENCHMARK(BM_MaskForLog)->Arg(1400000);

// A whole exchange (build, sign, post, parse, verify, codes) with a
// transport that answers from memory: the library's own share of a round trip.
void BM_Exchange(benchmark::State& st) {
  World& w = world();
  struct Memory : HttpTransport {
    std::string text;
    std::string post(const std::string&, std::string_view) override { return text; }
  } t;
  // The answer is signed once before the loop, so the signature made during the timing is the one
  // on the request. post() ignores its arguments and returns a copy of this text.
  t.text = answer(1 << 10);
  for (auto _ : st) {
    p::EbicsRequestDownloadTransfer req(*w.client, std::string("0123456789ABCDEF0123456789ABCDEF"), 2, 2);
    benchmark::DoNotOptimize(req.exchange(&t).transaction_id());
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Exchange);

}  // namespace
