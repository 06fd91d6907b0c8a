// Upload, download and receipt transactions and the version query.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "client/openssl_util.hpp"
#include "ebics/log.hpp"
#include "ebics/transaction.hpp"

namespace ebics::protocol {

namespace {

constexpr std::string_view kLogger = "ebics.client";

// As a static inside the function, the mutex is created on first use, in a thread-safe way, and is
// ready even during the start-up of other files. It guards the stored lookup below.
std::mutex& lookup_mutex() {
  static std::mutex m;
  return m;
}
DiscardLookup& discard_lookup() {
  static DiscardLookup f;
  return f;
}

// Overwrites a secret (a transaction key) when the scope ends, also on an
// exception.
struct Wipe {
  // Holds a reference, so a Wipe must be declared after its string: it is then destroyed first,
  // while the string still exists.
  std::string& secret;
  ~Wipe() { crypto::detail::cleanse(secret); }
};

// A fixed ASCII set, so the result does not depend on the locale as std::isspace would.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The signature document around a ready signature value.
xml::Element signature_document(const EbicsClient& c, const std::string& value) {
  // The signature version is taken from keyA, so the value passed in must have been made with that
  // same key.
  xml::ElementMaker E{std::string(kNsS001)};
  return E("UserSignatureData",
           {E("OrderSignatureData", {E("SignatureVersion", {c.keyA().version()}), E("SignatureValue", {value}),
                                     E("PartnerID", {c.partnerid()}), E("UserID", {c.userid()})})});
}

std::string render_plain(const xml::Element& doc) { return doc.render(); }

// SHA-256 of the order data without CR, LF and Ctrl-Z, hashed run by run
// instead of over a cleaned copy of the data.
std::string signed_digest(std::string_view data) {
  crypto::detail::MdCtx md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) crypto::detail::throw_openssl("SHA-256");
  // The next position of each left-out byte, found with memchr and looked
  // for again only once passed, so that the scan stays linear.
  const char* p = data.data();
  const char* end = p + data.size();
  const char skipped[3] = {'\r', '\n', '\x1a'};
  const char* next[3];
  // Stores the next hit of one byte, or end if none is left. With end as the marker, the minimum
  // taken in the loop needs no special case.
  auto find = [&](int k, const char* from) {
    const void* hit = from < end ? std::memchr(from, skipped[k], size_t(end - from)) : nullptr;
    next[k] = hit ? static_cast<const char*>(hit) : end;
  };
  for (int k = 0; k < 3; ++k) find(k, p);
  // For "ab\r\ncd" the first stop is 2, so "ab" is hashed and p moves to 3. The stop is then 3 as
  // well, an empty run that is not hashed, and p moves to 4. Both searches now give end, so "cd"
  // is hashed and the loop breaks. The result equals the SHA-256 of "abcd".
  while (p < end) {
    const char* stop = std::min({next[0], next[1], next[2]});
    if (stop > p && EVP_DigestUpdate(md.get(), p, size_t(stop - p)) != 1) crypto::detail::throw_openssl("SHA-256");
    if (stop == end) break;
    p = stop + 1;
    for (int k = 0; k < 3; ++k)
      if (next[k] < p) find(k, p);
  }
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1)
    crypto::detail::throw_openssl("SHA-256");
  return out;
}

// Sends an initialisation request with the signature and, if there is data, one transfer request
// per segment. Returns the order id from the first answer, or nothing if that id is absent or
// empty.
std::optional<std::string> run_upload(const EbicsClient& client, const std::string& order_type,
                                      const xml::Element& signature, std::string_view data, bool send_data,
                                      const xml::Value& params, HttpTransport* transport) {
  // The request layer's own checks, in its order, before any order data is
  // packed: a large upload fails at once.
  if (!client.bankE() || !client.bankX()) throw ValueError("Bank public keys missing (call HPB first)");
  if (client.url().empty()) throw ValueError("Missing EBICS url");
  // A new key is drawn for each upload and encrypts both the signature and the order data. The
  // Wipe clears it on every way out, exceptions included.
  std::string trans_key = crypto::random_bytes(16);
  Wipe wipe{trans_key};
  std::string sig_data = crypto::pack(render_plain(signature), trans_key);
  std::string packed;
  if (send_data) packed = crypto::pack(data, trans_key);
  // The segments are cut from the packed text, not from the raw data, and their number has to be
  // known before the first request announces it. Without data the list is empty and the announced
  // number is 0.
  std::vector<Segment> segments = segment_text(packed.size());
  std::optional<std::string> order_id;
  {
    EbicsRequestUploadInit init(client, order_type, trans_key, std::int64_t(segments.size()), sig_data, params);
    Answer a = init.exchange(transport);
    order_id = a.order_id_opt();
    if (order_id && order_id->empty()) order_id.reset();
    // A signature-only upload ends here. The transaction id is read only after this point, so such
    // an answer is not required to carry one.
    if (segments.empty()) return order_id;
    std::string tid = a.transaction_id();
    for (size_t k = 0; k < segments.size(); ++k) {
      std::string_view piece = std::string_view(packed).substr(segments[k].offset, segments[k].length);
      // Segments are numbered from 1 and sent in order, and the flag is true only for the last.
      // With three segments, k = 2 sends number 3 as the last one.
      EbicsRequestUploadTransfer tr(client, tid, std::string(piece), std::int64_t(k + 1), k + 1 == segments.size());
      tr.send(transport);
    }
  }
  return order_id;
}

}  // namespace

std::vector<Segment> segment_text(std::size_t length, std::size_t block) {
  // A block of zero would divide by zero in the reserve below and keep the loop from advancing.
  if (block == 0) throw ValueError("segment size must be positive");
  std::vector<Segment> out;
  out.reserve(length / block + 1);
  // A length of 10 with blocks of 4 gives offset and length pairs (0, 4), (4, 4) and (8, 2). A
  // length of 0 gives no segments.
  for (std::size_t off = 0; off < length; off += block) out.push_back({off, std::min(block, length - off)});
  return out;
}

// Only ASCII letters are raised and only outer whitespace is removed, so " cct\n" becomes "CCT".
// The public transactions here apply it first, so that later comparisons can be exact.
std::string normalise_order_type(std::string_view order_type) {
  std::string s(order_type);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Passing an empty lookup restores the built-in list in discards_data.
void set_discard_data_lookup(DiscardLookup lookup) {
  std::lock_guard<std::mutex> g(lookup_mutex());
  discard_lookup() = std::move(lookup);
}

bool discards_data(std::string_view order_type) {
  // The lookup is copied under the lock and called after its release. A slow lookup then does not
  // block other threads, and one that calls set_discard_data_lookup does not deadlock.
  DiscardLookup f;
  {
    std::lock_guard<std::mutex> g(lookup_mutex());
    f = discard_lookup();
  }
  if (f) return f(order_type);
  return order_type == "HVE" || order_type == "HVS" || order_type == "SPR";
}

std::optional<std::string> upload(const EbicsClient& client, std::string_view order_type, std::string_view data,
                                  const xml::Value& params, HttpTransport* transport) {
  std::string ot = normalise_order_type(order_type);
  log::info(kLogger, "process order type %s", ot);
  // For a discarding order type the data is still hashed and signed but not sent, and it may be
  // empty.
  bool discard = discards_data(ot);
  // A signature over nothing would reach the bank as a complete order.
  if (!discard && data.empty()) throw ValueError("no order data to upload for order type " + ot);
  // The signature that user_signature_data makes, over the digest of the
  // data, so that large order data is never copied for it.
  xml::Element sig = signature_document(client, sign_data_digest(client.keyA(), signed_digest(data)));
  return run_upload(client, ot, sig, data, !discard, params, transport);
}

// Takes a digest that is already computed, so the caller must not pass the order data itself. For
// A005 the digest is signed raw, since hashing it again would give a signature over the wrong
// value.
std::string sign_data_digest(const EbicsKey& keyA, std::string_view digest) {
  if (digest.size() != 32) throw ValueError("the order's data digest must be 32 bytes (SHA-256)");
  if (keyA.version() == "A005") return base64_encode(keyA.sign_digest_raw(digest));
  // A006: the PSS message is the digest of the order data.
  return keyA.sign(digest);
}

// For a signature made elsewhere, as in sign_pending_order. No order data is passed, so run_upload
// finishes after the initialisation request.
std::optional<std::string> upload_signature(const EbicsClient& client, std::string_view order_type,
                                            std::string_view signature_value, const xml::Value& params,
                                            HttpTransport* transport) {
  std::string ot = normalise_order_type(order_type);
  log::info(kLogger, "process order type %s", ot);
  xml::Element sig = signature_document(client, std::string(signature_value));
  return run_upload(client, ot, sig, {}, false, params, transport);
}

void download_into(EbicsClient& client, std::string_view order_type, const xml::Value& params,
                   crypto::ByteBuffer& out, HttpTransport* transport, std::size_t max_size) {
  client.set_last_trans_id(std::nullopt);
  std::string ot = normalise_order_type(order_type);
  log::info(kLogger, "process order type %s", ot);
  std::string key;
  Wipe wipe{key};
  EbicsRequestDownloadInit init(client, ot, params);
  Answer a = init.exchange(transport);
  // A count the segment loop cannot trust is refused before anything is
  // fetched, and the transaction is not taken as begun.
  std::optional<std::int64_t> announced = a.num_segments_opt();
  if (announced && (*announced < 1 || *announced > kMaxDownloadSegments))
    throw ValueError("invalid NumSegments in the bank's answer: " + std::to_string(*announced) +
                     " (a download has 1 to " + std::to_string(kMaxDownloadSegments) + " segments)");
  std::string tid = a.transaction_id();
  client.set_last_trans_id(tid);
  key = decrypt_transaction_key(client, a);
  std::int64_t limit = announced.value_or(kMaxDownloadSegments);
  // Each segment is decoded, decrypted and inflated as it arrives: the
  // packed text is never held whole.
  const std::string& first = a.order_data();
  out.reserve_tail(std::min<size_t>({first.size() * size_t(std::max<std::int64_t>(limit, 1)) * 3 + 65536,
                                     size_t(1) << 30, max_size == SIZE_MAX ? max_size : max_size + 1}));
  crypto::Unpacker unpacker(key, out, max_size);
  unpacker.feed(first);
  std::int64_t seg = 1;
  for (;;) {
    a.segment_number();  // required in every answer
    if (a.last_segment_opt().value_or(true)) break;
    if (seg >= limit)
      throw EbicsTechnicalError(91104, "EBICS_TX_SEGMENT_NUMBER_EXCEEDED: the bank sent segment " +
                                           std::to_string(seg) + " of " + std::to_string(limit) +
                                           " without marking the last one");
    // The order data is complete, yet the bank announces more of it.
    if (unpacker.complete())
      throw EbicsTechnicalError(91104, "EBICS_TX_SEGMENT_NUMBER_EXCEEDED: the order data ended in segment " +
                                           std::to_string(seg) + ", which the bank did not mark as the last");
    ++seg;
    EbicsRequestDownloadTransfer tr(client, tid, seg, announced);
    a = tr.exchange(transport);
    unpacker.feed(a.order_data());
  }
  unpacker.finish();
}

// For callers that want a string: the result is copied out of the buffer, so both exist for a
// moment. Large downloads are better served by download_into.
std::string download(EbicsClient& client, std::string_view order_type, const xml::Value& params,
                     HttpTransport* transport) {
  crypto::ByteBuffer out;
  download_into(client, order_type, params, out, transport);
  return std::string(out.view());
}

void confirm_download(const EbicsClient& client, const std::optional<std::string>& trans_id, bool success,
                      HttpTransport* transport) {
  // An empty id counts as not given and falls back to the one stored by the latest download on
  // this client.
  std::optional<std::string> tid = trans_id && !trans_id->empty() ? trans_id : client.last_trans_id();
  if (!tid || tid->empty()) throw ValueError("missing transaction id");
  // The receipt code is "0" for success and "1" for failure.
  EbicsRequestDownloadConfirm req(client, *tid, std::string(success ? "0" : "1"));
  req.send(transport);
}

VersionList hev(const EbicsClient& client, HttpTransport* transport) {
  EbicsHEVRequest req(client);
  xml::Element root = req.send(transport);
  if (xml::Element rc = root.find("*/SystemReturnCode")) {
    xml::Element code = rc.find("ReturnCode");
    if (code) {
      std::int64_t n = read_return_code(code, "SystemReturnCode/ReturnCode");
      if (n >= kErrorThreshold) {
        xml::Element report = rc.find("ReportText");
        throw EbicsTechnicalError(n, report ? report.text().value_or("") : std::string());
      }
    }
  }
  VersionList out;
  for (const xml::Element& v : root.findall("*/VersionNumber")) {
    std::optional<std::string> pv = v.get("ProtocolVersion");
    std::optional<std::string> text = v.text();
    bool replaced = false;
    for (auto& [k, val] : out)
      if (k == pv) {
        val = text;
        replaced = true;
        break;
      }
    if (!replaced) out.emplace_back(pv, text);
  }
  return out;
}

}  // namespace ebics::protocol
