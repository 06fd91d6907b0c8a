// The request documents and the order-data documents.
#include <mutex>

#include "ebics/crypto.hpp"
#include "ebics/encoding.hpp"
#include "ebics/error.hpp"
#include "ebics/protocol.hpp"
#include "ebics/version.hpp"

namespace ebics::protocol {

namespace {

// Guards product_slot() and lookup_slot(). A static inside a function is created on first use, so
// code that runs during the start-up of other files can already call the setters.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}
// Hands out a reference to shared state, so the caller must hold settings_mutex() for as long as
// it uses it. The same goes for lookup_slot().
std::string& product_slot() {
  static std::string s = "Norvane " + std::string(kVersion) + ", Tesmar";
  return s;
}
OrderParamsLookup& lookup_slot() {
  static OrderParamsLookup l;
  return l;
}

// The namespace table of the client module: H000, S001, ds and the
// protocol versions.
xml::PrefixMap namespaces() {
  xml::PrefixMap t{{"H000", std::string(kNsH000)}, {"S001", std::string(kNsS001)}, {"ds", std::string(kNsDs)}};
  // Adds the protocol versions as keys, which is what lets the builders below pass c.version() to
  // maker().
  for (const auto& [v, uri] : EbicsClient::protocol_versions()) t.emplace_back(v, uri);
  return t;
}

xml::ElementMaker maker(std::vector<std::string> names) { return xml::ElementMaker(namespaces(), names); }

// Keeps a missing text apart from an empty one: the first becomes a null value, the second an
// empty string.
xml::Value text_or_none(const OptText& t) { return t ? xml::Value(*t) : xml::Value(nullptr); }

// In EBICS the digest of the authentication signature covers the elements with this attribute.
// Dropping it from one of them takes that element out of the signature.
const xml::Attributes kAuth{{"authenticate", "true"}};

xml::Attributes root_attributes(const EbicsClient& c) { return {{"Version", c.version()}, {"Revision", "1"}}; }

xml::Value system_id(xml::ElementMaker& E, const EbicsClient& c) {
  // A missing or empty id gives a null value, so callers can put the result into their child list
  // without a test.
  if (c.systemid() && !c.systemid()->empty()) return E("SystemID", {*c.systemid()});
  return nullptr;
}

// product_name() takes settings_mutex(), which is not recursive, so this must not be called while
// that lock is held.
xml::Element product(xml::ElementMaker& E) { return E("Product", {product_name()}, {{"Language", "de"}}); }

// The static header of the key-management requests (no digests).
xml::Element keymgmt_static(xml::ElementMaker& E, const EbicsClient& c, const OptText& order_type,
                            const char* attribute, bool nonce) {
  // The EBICS schema fixes the order of these children, so a new one has to go in at its
  // prescribed place rather than at the end.
  xml::List items{E("HostID", {c.hostid()})};
  // Set for the request that has an AuthSignature. The two requests without one leave out nonce
  // and timestamp.
  if (nonce) {
    items.push_back(E("Nonce", {crypto::nonce()}));
    items.push_back(E("Timestamp", {iso_timestamp()}));
  }
  items.push_back(E("PartnerID", {c.partnerid()}));
  items.push_back(E("UserID", {c.userid()}));
  items.push_back(system_id(E, c));
  items.push_back(product(E));
  items.push_back(E("OrderDetails", {E("OrderType", {text_or_none(order_type)}), E("OrderAttribute", {attribute})}));
  items.push_back(E("SecurityMedium", {"0000"}));
  return E("static", items);
}

void require_bank_keys(const EbicsClient& c) {
  // init_static() dereferences both keys without a test of its own, so each initialisation request
  // calls this first.
  if (!c.bankE() || !c.bankX()) throw ValueError("Bank public keys missing (call HPB first)");
}

// The static header of the two initialisation requests.
xml::List init_static(xml::ElementMaker& E, const EbicsClient& c, const OptText& order_type, const char* attribute,
                      const xml::Value& params, const std::string& timestamp) {
  // Precondition: require_bank_keys() has passed.
  const EbicsKey& bx = *c.bankX();
  const EbicsKey& be = *c.bankE();
  // The name of the parameter element depends on the order type. A missing type is looked up as an
  // empty string, which without a registered lookup gives StandardOrderParams.
  std::string params_name = order_params_element(order_type.value_or(std::string()));
  // Returns the children rather than a finished element, so that the upload can append
  // NumSegments. The two digests tell the bank which of its public keys the client holds.
  return {E("HostID", {c.hostid()}),
          E("Nonce", {crypto::nonce()}),
          E("Timestamp", {timestamp}),
          E("PartnerID", {c.partnerid()}),
          E("UserID", {c.userid()}),
          system_id(E, c),
          product(E),
          E("OrderDetails", {E("OrderType", {text_or_none(order_type)}), E("OrderAttribute", {attribute}),
                             E(params_name, {params})}),
          E("BankPubKeyDigests",
            {E("Authentication", {bx.hash().base64}, {{"Version", bx.version()}, {"Algorithm", std::string(kSha256)}}),
             E("Encryption", {be.hash().base64}, {{"Version", be.version()}, {"Algorithm", std::string(kSha256)}})}),
          E("SecurityMedium", {"0000"})};
}

// After the initialisation the transaction id identifies the exchange, so the static part needs no
// partner, user or order details. The phase-specific part comes from the caller. The header is
// marked for the signature as a whole.
xml::Element transfer_header(xml::ElementMaker& E, const EbicsClient& c, const OptText& trans_id,
                             xml::List mutable_children) {
  return E("header",
           {E("static", {E("HostID", {c.hostid()}), E("TransactionID", {text_or_none(trans_id)})}),
            E("mutable", mutable_children)},
           kAuth);
}

xml::Element pubkey_value(xml::ElementMaker& E, const EbicsKey& k, bool timestamp) {
  // The names with the ds prefix need a builder made with "ds", as both callers do. Without the
  // timestamp a null value takes its place in the list.
  return E("PubKeyValue", {E("ds:RSAKeyValue", {E("ds:Modulus", {k.mod().base64}), E("ds:Exponent", {k.exp().base64})}),
                           timestamp ? xml::Value(E("TimeStamp", {iso_timestamp()})) : xml::Value(nullptr)});
}

}  // namespace

std::string product_name() {
  std::lock_guard<std::mutex> g(settings_mutex());
  // The copy is made while the lock is held, so a later set_product_name() does not affect the
  // string the caller got.
  return product_slot();
}

void set_product_name(std::string name) {
  std::lock_guard<std::mutex> g(settings_mutex());
  product_slot() = std::move(name);
}

void set_order_params_lookup(OrderParamsLookup lookup) {
  std::lock_guard<std::mutex> g(settings_mutex());
  // Setting an empty lookup brings back the built-in list in order_params_element().
  lookup_slot() = std::move(lookup);
}

std::string order_params_element(std::string_view order_type) {
  OrderParamsLookup lookup;
  {
    std::lock_guard<std::mutex> g(settings_mutex());
    // Copied under the lock but called after its release. A lookup that itself calls
    // product_name() or one of the setters would otherwise deadlock.
    lookup = lookup_slot();
  }
  std::optional<std::string> kind;
  if (lookup) {
    // A registered lookup decides alone and the built-in list is not consulted. If it returns
    // nothing, the result is the standard element.
    kind = lookup(order_type);
  } else {
    for (const char* t : {"HVU", "HVD", "HVZ", "HVT", "HVE", "HVS"})
      if (order_type == t) kind = t;
  }
  // For example HVU gives HVUOrderParams, and a type outside the list, such as STA, gives
  // StandardOrderParams.
  return kind.value_or("Standard") + "OrderParams";
}

xml::Element build_hev(const EbicsClient& c) {
  // The question about supported versions comes before a version is agreed, so it uses the fixed
  // H000 namespace and has no Version attribute.
  auto E = maker({"H000"});
  return E("ebicsHEVRequest", {E("HostID", {c.hostid()})});
}

xml::Element build_unsecured(const EbicsClient& c, const OptText& order_type, const OptText& data) {
  // The request has no AuthSignature, which suits orders that are sent before the bank knows the
  // user's keys.
  auto E = maker({c.version()});
  return E("ebicsUnsecuredRequest",
           {E("header", {keymgmt_static(E, c, order_type, "DZNNN", false), E("mutable")}, kAuth),
            E("body", {E("DataTransfer", {E("OrderData", {text_or_none(data)})})})},
           root_attributes(c));
}

xml::Element build_unsigned(const EbicsClient& c, const OptText& order_type, const OptText& sig_data,
                            const OptText& data) {
  auto E = maker({c.version()});
  // Unlike the unsecured request this one carries a signature over the order data, in
  // SignatureData, but still no AuthSignature.
  return E("ebicsUnsignedRequest",
           {E("header", {keymgmt_static(E, c, order_type, "OZNNN", false), E("mutable")}, kAuth),
            E("body", {E("DataTransfer", {E("SignatureData", {text_or_none(sig_data)}, kAuth),
                                          E("OrderData", {text_or_none(data)})})})},
           root_attributes(c));
}

xml::Element build_no_pubkey_digests(const EbicsClient& c, const OptText& order_type) {
  auto E = maker({c.version(), "ds"});
  // Does not ask for the bank's keys and sends no digests of them, since this is the request that
  // fetches them. The empty AuthSignature holds the place between header and body that EBICS
  // prescribes.
  return E("ebicsNoPubKeyDigestsRequest",
           {E("header", {keymgmt_static(E, c, order_type, "DZHNN", true), E("mutable")}, kAuth),
            E("AuthSignature"), E("body")},
           root_attributes(c));
}

xml::Element build_upload_init(const EbicsClient& c, const OptText& order_type, std::string_view trans_key,
                               std::int64_t num_seg, const std::string& num_seg_text, const OptText& sig_data,
                               const xml::Value& params) {
  // Must come before init_static() and the use of bankE below, which dereference the keys.
  require_bank_keys(c);
  std::string ts = iso_timestamp();
  auto E = maker({c.version(), "ds"});
  // A count of 0 means a signature without order data, for which EBICS has the attribute UZHNN;
  // otherwise it is OZHNN. The number decides this while num_seg_text is what gets written, so the
  // caller must keep the two in agreement.
  xml::List st = init_static(E, c, order_type, num_seg != 0 ? "OZHNN" : "UZHNN", params, ts);
  // NumSegments has to follow SecurityMedium, the last child that init_static() returns.
  st.push_back(E("NumSegments", {num_seg_text}));
  // The transaction key is encrypted with this bank key, and the digest beside it names the key,
  // so both must come from the same object.
  const EbicsKey& be = *c.bankE();
  return E(
      "ebicsRequest",
      {E("header", {E("static", st), E("mutable", {E("TransactionPhase", {"Initialisation"})})}, kAuth),
       E("AuthSignature"),
       E("body", {E("DataTransfer",
                    {E("DataEncryptionInfo",
                       {E("EncryptionPubKeyDigest", {be.hash().base64},
                          {{"Version", be.version()}, {"Algorithm", std::string(kSha256)}}),
                        E("TransactionKey", {be.encrypt(trans_key)})},
                       kAuth),
                     E("SignatureData", {text_or_none(sig_data)}, kAuth)})})},
      root_attributes(c));
}

xml::Element build_download_init(const EbicsClient& c, const OptText& order_type, const xml::Value& params) {
  require_bank_keys(c);
  std::string ts = iso_timestamp();
  auto E = maker({c.version(), "ds"});
  // There is no NumSegments here, because in a download the bank announces the count in its
  // answer, where Answer::num_segments() reads it.
  return E("ebicsRequest",
           {E("header",
              {E("static", init_static(E, c, order_type, "DZHNN", params, ts)),
               E("mutable", {E("TransactionPhase", {"Initialisation"})})},
              kAuth),
            E("AuthSignature"), E("body")},
           root_attributes(c));
}

xml::Element build_upload_transfer(const EbicsClient& c, const OptText& trans_id, const OptText& data,
                                   const std::string& seg_num, bool last) {
  auto E = maker({c.version(), "ds"});
  // The segment (a megabyte or so) goes straight into its element instead of
  // through the builder's value copies.
  xml::Element order_data = E("OrderData");
  // Without data the element stays in the request but is empty.
  if (data) order_data.set_text(*data);
  return E("ebicsRequest",
           {transfer_header(E, c, trans_id,
                            {E("TransactionPhase", {"Transfer"}),
                             E("SegmentNumber", {seg_num}, {{"lastSegment", last ? "true" : "false"}})}),
            E("AuthSignature"), E("body", {E("DataTransfer", {order_data})})},
           root_attributes(c));
}

xml::Element build_download_transfer(const EbicsClient& c, const OptText& trans_id, const OptText& seg_num,
                                     std::optional<std::int64_t> num_segments) {
  bool last = false;
  if (num_segments && seg_num) {
    try {
      // Compares numbers rather than texts, so "03" of 3 segments is the last one. If either value
      // is missing, or the text is not a number or too large for one, the segment counts as not
      // the last.
      last = std::stoll(*seg_num) == *num_segments;
    } catch (const std::exception&) {
      last = false;
    }
  }
  auto E = maker({c.version(), "ds"});
  return E("ebicsRequest",
           {transfer_header(E, c, trans_id,
                            {E("TransactionPhase", {"Transfer"}),
                             E("SegmentNumber", {text_or_none(seg_num)}, {{"lastSegment", last ? "true" : "false"}})}),
            E("AuthSignature"), E("body")},
           root_attributes(c));
}

xml::Element build_download_confirm(const EbicsClient& c, const OptText& trans_id, const OptText& code) {
  auto E = maker({c.version(), "ds"});
  // Closes a download. The receipt code travels in the body, so TransferReceipt is marked for the
  // signature in addition to the header.
  return E("ebicsRequest",
           {transfer_header(E, c, trans_id, {E("TransactionPhase", {"Receipt"})}), E("AuthSignature"),
            E("body", {E("TransferReceipt", {E("ReceiptCode", {text_or_none(code)})}, kAuth)})},
           root_attributes(c));
}

// -- order-data documents ------------------------------------------------------

xml::Element user_signature_data(const EbicsClient& c, std::string_view data) {
  // The EBICS signature leaves out CR, LF and Ctrl-Z, and the bank does the same when it checks.
  // Only this copy is stripped; the order data itself is not changed. "A\r\nB" is signed as "AB".
  std::string clean;
  clean.reserve(data.size());
  for (char ch : data)
    if (ch != '\r' && ch != '\n' && ch != '\x1a') clean.push_back(ch);
  const EbicsKey& a = c.keyA();
  // For A006 the key signs the SHA-256 digest of the stripped text; for other versions sign()
  // receives the text itself.
  if (a.version() == "A006") clean = crypto::sha256(clean);
  auto E = maker({"S001"});
  return E("UserSignatureData",
           {E("OrderSignatureData", {E("SignatureVersion", {a.version()}), E("SignatureValue", {a.sign(clean)}),
                                     E("PartnerID", {c.partnerid()}), E("UserID", {c.userid()})})});
}

xml::Element signature_pubkey_order_data(const EbicsClient& c) {
  // Uses the signature namespace S001 and not that of the protocol version, so the document looks
  // the same for each version.
  auto E = maker({"S001", "ds"});
  const EbicsKey& a = c.keyA();
  // The signature key is sent with a timestamp, unlike the two keys in hia_request_order_data().
  return E("SignaturePubKeyOrderData",
           {E("SignaturePubKeyInfo", {pubkey_value(E, a, true), E("SignatureVersion", {a.version()})}),
            E("PartnerID", {c.partnerid()}), E("UserID", {c.userid()})});
}

xml::Element hia_request_order_data(const EbicsClient& c) {
  auto E = maker({c.version(), "ds"});
  const EbicsKey& x = c.keyX();
  const EbicsKey& e = c.keyE();
  // Both keys use the same layout, so the name of the surrounding element is what tells the bank
  // their purpose. Swapping x and e would register each key for the other's task.
  return E("HIARequestOrderData",
           {E("AuthenticationPubKeyInfo", {pubkey_value(E, x, false), E("AuthenticationVersion", {x.version()})}),
            E("EncryptionPubKeyInfo", {pubkey_value(E, e, false), E("EncryptionVersion", {e.version()})}),
            E("PartnerID", {c.partnerid()}), E("UserID", {c.userid()})});
}

xml::Element h3k_request_order_data(const EbicsClient& c) {
  auto E = maker({c.version(), "ds"});
  // The keys carry no certificate, so each X509Certificate stays empty.
  auto info = [&](const char* name, const char* version_name, const EbicsKey& k) {
    // The key version is still sent next to the empty certificate.
    return E(name, {E("ds:X509Data", {E("ds:X509Certificate")}), E(version_name, {k.version()})});
  };
  return E("H3KRequestOrderData",
           {info("SignatureCertificateInfo", "SignatureVersion", c.keyA()),
            info("AuthenticationCertificateInfo", "AuthenticationVersion", c.keyX()),
            info("EncryptionCertificateInfo", "EncryptionVersion", c.keyE()), E("PartnerID", {c.partnerid()}),
            E("UserID", {c.userid()})});
}

}  // namespace ebics::protocol
