// One exchange with the bank: checks, signing, logging, POST, verification,
// return codes; and the reading of the answer's values.
#include <libxml/tree.h>

#include <climits>

#include "ebics/crypto.hpp"
#include "ebics/encoding.hpp"
#include "ebics/error.hpp"
#include "ebics/log.hpp"
#include "ebics/protocol.hpp"
#include "ebics/pystr.hpp"

namespace ebics::protocol {

namespace {

constexpr std::string_view kLogger = "ebics.client";

xml::Element child(const xml::Element& parent, std::string_view local) {
  // An empty parent gives an empty result, so calls can be nested without a test at each level.
  // The name is compared without its namespace, and the first match wins.
  if (!parent) return {};
  for (const auto& c : parent.children())
    if (c.is_element() && c.local_name() == local) return c;
  return {};
}

xml::Element path(const xml::Element& root, std::initializer_list<std::string_view> steps) {
  xml::Element e = root;
  for (auto s : steps) {
    e = child(e, s);
    // Stops at the first step that is missing; the caller sees an empty element and not which step
    // failed.
    if (!e) return {};
  }
  return e;
}

// int() of the host on an element's text.
std::int64_t to_code(const xml::Element& e) {
  std::string t = e.text().value_or("");
  auto v = pystr::to_int(t);
  // A code that cannot be read must raise an error. A default of 0 would look like success.
  if (!v) throw ValueError("invalid literal for int() with base 10: '" + t + "'");
  return *v;
}

bool is_name_char(char c) { return pystr::is_alnum(c) || c == '_' || c == '-' || c == ':'; }

[[noreturn]] void missing(const char* name) {
  throw ValueError(std::string("missing element in the bank's answer: ") + name);
}

// A count of the answer (NumSegments): ASCII digits only, at most the ten
// of the schema, so that neither a sign nor an overflow passes as a number.
std::int64_t to_count(const xml::Element& e, const char* name) {
  std::string t = e.text().value_or("");
  bool ok = !t.empty() && t.size() <= 10 && e.children().empty();
  for (char c : t) ok = ok && c >= '0' && c <= '9';
  if (!ok) throw ValueError(std::string("invalid ") + name + " in the bank's answer: '" + t + "'");
  return std::stoll(t);
}

bool is_version_request(const xml::Element& root) { return root.local_name() == "ebicsHEVRequest"; }

}  // namespace

// The tag scanner behind mask_for_log: a start tag whose name run (after
// "<") holds OrderData or SignatureValue, text without "<", then such an end
// tag. The cached positions only move forward, so the scan is linear even
// for hostile input.
std::string mask_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t gt_cache = 0;  // first '>' at or after some position <= the current one
  bool gt_valid = false;
  auto next_gt = [&](size_t from) {
    // npos stays valid: no '>' after an earlier position means none after this one.
    if (!gt_valid || (gt_cache != std::string_view::npos && gt_cache < from)) {
      // from is the first position after the name, so a later '>' is the end of this tag.
      gt_cache = text.find('>', from);
      gt_valid = true;
    }
    return gt_cache;
  };
  // End (one past '>') of a tag at `pos` whose name run holds a keyword, or 0.
  auto match_tag = [&](size_t pos, bool closing) -> size_t {
    // pos is the position of '<'; an end tag must have '/' right after it.
    size_t p = pos + 1;
    if (closing) {
      if (p >= n || text[p] != '/') return 0;
      ++p;
    }
    size_t q = p;
    while (q < n && is_name_char(text[q])) ++q;
    // The keyword may stand anywhere in the name, so a prefixed ds:SignatureValue matches as well.
    std::string_view run = text.substr(p, q - p);
    if (run.find("OrderData") == std::string_view::npos && run.find("SignatureValue") == std::string_view::npos)
      return 0;
    size_t gt = next_gt(q);
    // 0 can mean "no match" because a real end lies at least one past pos.
    return gt == std::string_view::npos ? 0 : gt + 1;
  };
  size_t i = 0;
  while (i < n) {
    size_t lt = text.find('<', i);
    if (lt == std::string_view::npos) break;
    size_t g1 = match_tag(lt, false);
    if (g1) {
      size_t close = text.find('<', g1);
      if (close != std::string_view::npos) {
        size_t g3 = match_tag(close, true);
        if (g3) {
          // Keeps both tags and drops the text between them: <OrderData>QUJD</OrderData> becomes
          // <OrderData>[...]</OrderData>.
          out.append(text.substr(i, g1 - i));
          out += "[...]";
          out.append(text.substr(close, g3 - close));
          i = g3;
          continue;
        }
      }
    }
    // Without a match the copy goes just past this '<'. The next '<' is then tested as a start tag
    // of its own, even if it has already failed as an end tag.
    out.append(text.substr(i, lt + 1 - i));
    i = lt + 1;
  }
  // i equals n when the text ends with a masked element, and nothing is left to copy.
  out.append(text.substr(i < n ? i : n));
  return out;
}

std::int64_t read_return_code(const xml::Element& e, std::string_view where) {
  // Six ASCII digits and nothing else: int() would also read "0", "+00000",
  // " 000000" or "000000000" as success.
  std::optional<std::string> t = e ? e.text() : std::nullopt;
  bool ok = t && t->size() == 6 && e.children().empty();
  if (ok)
    for (char c : *t) ok = ok && c >= '0' && c <= '9';
  if (!ok)
    throw ValueError("invalid " + std::string(where) + " in the bank's answer: '" + t.value_or("") +
                     "' (six digits expected)");
  return std::stoll(*t);
}

void check_return_codes(const xml::Element& answer, bool transaction) {
  // Both codes are required: an answer without one is no confirmation.
  xml::Element hc = path(answer, {"header", "mutable", "ReturnCode"});
  if (!hc) missing("header/mutable/ReturnCode");
  std::int64_t code = read_return_code(hc, "header/mutable/ReturnCode");
  if (code >= kErrorThreshold) {
    xml::Element rt = path(answer, {"header", "mutable", "ReportText"});
    throw EbicsTechnicalError(code, rt ? rt.text().value_or("") : std::string());
  }
  xml::Element bc = path(answer, {"body", "ReturnCode"});
  if (!bc) missing("body/ReturnCode");
  if (transaction && bc.get("authenticate") != std::optional<std::string>("true"))
    throw EbicsVerificationError("Unexpected answer structure: the body's ReturnCode is not authenticated");
  code = read_return_code(bc, "body/ReturnCode");
  if (code >= kErrorThreshold) throw EbicsFunctionalError(code, std::string());
}

xml::Element send_request(const EbicsClient& client, const xml::Element& root, HttpTransport* transport) {
  if (client.url().empty()) throw ValueError("Missing EBICS url");
  bool transaction = is_transaction_request(root);
  if (transaction && (!client.bankE() || !client.bankX()))
    throw ValueError("Bank public keys missing (call HPB first)");
  std::string request = render_request(root, client.keyX());
  bool debug = log::enabled(kLogger, log::DEBUG);
  if (debug) log::write(kLogger, log::DEBUG, "XML request:\n%s\n", {mask_for_log(request)});
  std::shared_ptr<HttpTransport> fallback;
  if (!transport) {
    fallback = default_transport();
    transport = fallback.get();
  }
  std::string answer_text = transport->post(client.url(), request);
  if (debug) log::write(kLogger, log::DEBUG, "XML response:\n%s\n", {mask_for_log(answer_text)});
  // EBICS answers carry no document type declaration; one is refused,
  // whatever it declares.
  xml::Element answer = xml::parse(answer_text);
  if (xmlDocPtr doc = answer.native()->doc; doc && (doc->intSubset || doc->extSubset))
    throw XMLSyntaxError("a document type declaration is not allowed in an EBICS answer");
  if (transaction) {
    verify_answer(answer, *client.bankX());
    // The body elements read later must be the ones the digest covers.
    xml::Element body = child(answer, "body");
    if (body) {
      int dt = 0, rc = 0;
      for (const auto& c : body.children()) {
        if (!c.is_element()) continue;
        if (c.local_name() == "DataTransfer") {
          ++dt;
          int dei = 0, od = 0;
          for (const auto& d : c.children()) {
            if (!d.is_element()) continue;
            if (d.local_name() == "DataEncryptionInfo") {
              ++dei;
              if (d.get("authenticate") != std::optional<std::string>("true"))
                throw EbicsVerificationError("Unexpected answer structure: DataEncryptionInfo is not authenticated");
            }
            if (d.local_name() == "OrderData") ++od;
          }
          if (dei > 1 || od > 1)
            throw EbicsVerificationError("Unexpected answer structure: more than one DataEncryptionInfo or OrderData");
        }
        if (c.local_name() == "ReturnCode") ++rc;
      }
      if (dt > 1 || rc > 1)
        throw EbicsVerificationError("Unexpected answer structure: more than one DataTransfer or ReturnCode");
    }
  }
  // The version answer carries its code elsewhere (SystemReturnCode), read
  // by the version query.
  if (!is_version_request(root)) check_return_codes(answer, transaction);
  return answer;
}

// -- Answer ------------------------------------------------------------------------

Answer::Answer(xml::Element root) : root_(std::move(root)) {
  xml::Element header = child(root_, "header");
  xml::Element st = child(header, "static");
  xml::Element mu = child(header, "mutable");
  xml::Element body = child(root_, "body");
  auto text_of = [](const xml::Element& e) -> std::optional<std::string> {
    if (!e) return std::nullopt;
    return e.text().value_or("");
  };
  if (xml::Element e = child(mu, "ReturnCode"))
    header_code_ = read_return_code(e, "header/mutable/ReturnCode");
  report_text_ = text_of(child(mu, "ReportText"));
  if (xml::Element e = child(body, "ReturnCode")) body_code_ = read_return_code(e, "body/ReturnCode");
  transaction_id_ = text_of(child(st, "TransactionID"));
  if (xml::Element e = child(st, "NumSegments")) num_segments_ = to_count(e, "NumSegments");
  transaction_phase_ = text_of(child(mu, "TransactionPhase"));
  if (xml::Element e = child(mu, "SegmentNumber")) {
    segment_number_ = to_code(e);
    std::optional<std::string> last = e.get("lastSegment");
    if (last) {
      // xs:boolean: nothing else may pass as "not the last segment".
      if (*last == "true" || *last == "1")
        last_segment_ = true;
      else if (*last == "false" || *last == "0")
        last_segment_ = false;
      else
        throw ValueError("invalid lastSegment attribute in the bank's answer: '" + *last + "'");
    }
  }
  order_id_ = text_of(child(mu, "OrderID"));
  xml::Element dt = child(body, "DataTransfer");
  transaction_key_ = text_of(child(child(dt, "DataEncryptionInfo"), "TransactionKey"));
  order_data_ = text_of(child(dt, "OrderData"));
}

const std::string& Answer::transaction_id() const {
  if (!transaction_id_) missing("TransactionID");
  return *transaction_id_;
}
std::int64_t Answer::num_segments() const {
  if (!num_segments_) missing("NumSegments");
  return *num_segments_;
}
std::int64_t Answer::segment_number() const {
  if (!segment_number_) missing("SegmentNumber");
  return *segment_number_;
}
bool Answer::last_segment() const {
  if (!last_segment_) missing("SegmentNumber/@lastSegment");
  return *last_segment_;
}
const std::string& Answer::order_id() const {
  if (!order_id_) missing("OrderID");
  return *order_id_;
}
const std::string& Answer::transaction_key() const {
  if (!transaction_key_) missing("TransactionKey");
  return *transaction_key_;
}
const std::string& Answer::order_data() const {
  if (!order_data_) missing("OrderData");
  return *order_data_;
}

std::string decrypt_transaction_key(const EbicsClient& client, const Answer& answer) {
  std::optional<std::string> key;
  try {
    key = client.keyE().decrypt(answer.transaction_key());
  } catch (const TypeError&) {
    key.reset();  // damaged base64
  }
  if (!key || key->empty())
    throw ValueError("the transaction key cannot be decrypted with the user's encryption key (E002)");
  // Moved, not copied: a copy would leave the key behind in freed memory.
  return std::move(*key);
}

std::string unpack_order_data(std::string_view text, std::string_view key, std::size_t max_size) {
  // Undoes the packing in reverse order: base64 outside, then encryption, then compression.
  std::string raw = base64_decode(text);
  if (!key.empty()) raw = crypto::aes_decrypt(raw, key);
  // Compressed data can grow to many times its size, so the limit is applied during decompression
  // and not to the input.
  return crypto::zlib_decompress(raw, max_size);
}

}  // namespace ebics::protocol
