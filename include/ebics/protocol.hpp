// EBICS H004 requests and the bank's answers: the nine request documents,
// the authentication signature (XML-DSig over every authenticate="true"
// element, Canonical XML 1.0, SHA-256, RSA-SHA256 with the user's X002 key),
// the exchange over an HttpTransport, the verification of the bank's answer
// and its return codes, the order-data documents and the key-management
// orders INI, HIA and HPB.
//
// A request is built once, at construction, from the client's settings of
// that moment; render() signs it in place and returns its bytes, send()
// renders, posts, verifies and returns the answer's root element. Read the
// values of an answer with Answer, never with "first element at any depth"
// searches: Answer reads only what the bank's digest covers.
//
//   protocol::EbicsRequestDownloadInit init(client, "STA", xml::Map{...});
//   protocol::Answer a(init.send());
//   std::string tid = a.transaction_id();            // ValueError when absent
//   std::string key = protocol::decrypt_transaction_key(client, a);
//   std::string data = protocol::unpack_order_data(a.order_data(), key);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ebics/client.hpp"
#include "ebics/transport.hpp"
#include "ebics/xml.hpp"

namespace ebics::protocol {

inline constexpr std::string_view kNsH000 = "http://www.ebics.org/H000";
inline constexpr std::string_view kNsS001 = "http://www.ebics.org/S001";
inline constexpr std::string_view kNsDs = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr std::string_view kC14N = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
inline constexpr std::string_view kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
inline constexpr std::string_view kSha256 = "http://www.w3.org/2001/04/xmlenc#sha256";
inline constexpr std::string_view kReferenceUri = "#xpointer(//*[@authenticate='true'])";
// A return code of this value or more is an error.
inline constexpr std::int64_t kErrorThreshold = 60000;
// Order data decompresses to at most this many bytes (a month of camt
// statements of a busy account stays far below it); larger data is refused
// as a whole, nothing partial is returned.
inline constexpr std::size_t kMaxOrderDataSize = std::size_t(256) << 20;

// The text of every request's Product element ("Norvane %s, Tesmar" with the
// package version). The binding sets it from the package at load.
std::string product_name();
void set_product_name(std::string name);

// Order type -> kind of order-parameter element ("Standard", "HVU", ...):
// the element is named kind + "OrderParams". nullopt means "Standard". The
// default lookup knows HVU, HVD, HVZ, HVT, HVE and HVS; the binding installs
// one over the client module's live table.
using OrderParamsLookup = std::function<std::optional<std::string>(std::string_view order_type)>;
void set_order_params_lookup(OrderParamsLookup lookup);
std::string order_params_element(std::string_view order_type);

// -- document builders (each returns the root of a new document) ------------
// Values given as nullopt give their element without text.
using OptText = std::optional<std::string>;

xml::Element build_hev(const EbicsClient& client);
xml::Element build_unsecured(const EbicsClient& client, const OptText& order_type, const OptText& data);
xml::Element build_unsigned(const EbicsClient& client, const OptText& order_type, const OptText& sig_data,
                            const OptText& data);
xml::Element build_no_pubkey_digests(const EbicsClient& client, const OptText& order_type);
// ValueError "Bank public keys missing (call HPB first)" without both bank
// keys. `num_seg_text` is written as NumSegments; `num_seg` chooses the order
// attribute ("OZHNN", or "UZHNN" for zero).
xml::Element build_upload_init(const EbicsClient& client, const OptText& order_type, std::string_view trans_key,
                               std::int64_t num_seg, const std::string& num_seg_text, const OptText& sig_data,
                               const xml::Value& params = nullptr);
xml::Element build_download_init(const EbicsClient& client, const OptText& order_type,
                                 const xml::Value& params = nullptr);
xml::Element build_upload_transfer(const EbicsClient& client, const OptText& trans_id, const OptText& data,
                                   const std::string& seg_num, bool last);
// lastSegment is "true" when the bank announced `num_segments` and this is
// that segment, "false" otherwise (the schema requires the attribute).
xml::Element build_download_transfer(const EbicsClient& client, const OptText& trans_id, const OptText& seg_num,
                                     std::optional<std::int64_t> num_segments);
xml::Element build_download_confirm(const EbicsClient& client, const OptText& trans_id, const OptText& code);

// -- signing, sending, verifying ------------------------------------------------

// Fills the AuthSignature (a direct child of the root) when there is one and
// returns the document's bytes (UTF-8 with declaration).
std::string render_request(const xml::Element& root, const EbicsKey& keyX, bool prettify = false);

// The root tag ends with "ebicsRequest": the bank keys are needed and the
// answer is verified.
bool is_transaction_request(const xml::Element& root);

// The exchange: the URL and bank-key checks, render, DEBUG log of request
// and answer (OrderData and SignatureValue contents masked), POST, parse,
// verification of a transaction answer, return codes. Returns the answer's
// root. `transport` nullptr uses default_transport().
xml::Element send_request(const EbicsClient& client, const xml::Element& root, HttpTransport* transport = nullptr);

// Checks the bank's authentication signature on a transaction answer and its
// structure (one header, authenticated elements only where the protocol puts
// them). EbicsVerificationError otherwise.
void verify_answer(const xml::Element& answer, const EbicsKey& bankX);

// Raises EbicsTechnicalError / EbicsFunctionalError for return codes of
// 60000 or more (header first, then body). Both codes must be there and be
// six ASCII digits: ValueError naming the element otherwise, never success.
// send_request checks every answer so, except the version query's.
void check_return_codes(const xml::Element& answer, bool transaction);

// The value of a ReturnCode element: exactly six ASCII digits, else
// ValueError "invalid <where> in the bank's answer: '<text>' (six digits
// expected)".
std::int64_t read_return_code(const xml::Element& code, std::string_view where);

// The masked log form of a request or answer: the text content of every
// element whose qualified name contains "OrderData" or "SignatureValue" and
// which has no child elements becomes "[...]".
std::string mask_for_log(std::string_view text);

// The digest input of a document: the canonical forms of every
// authenticate="true" element in document order, joined.
std::string authenticated_c14n(const xml::Element& root);

// -- the answer, read where the digest covers it --------------------------------

class Answer {
 public:
  // Reads a transaction answer (root ebicsResponse) from its authenticated
  // header and the body elements the protocol authenticates or encrypts;
  // a key-management or version answer from its header and body. ValueError
  // naming an element whose text is no number where one is needed (a
  // ReturnCode that is not six digits, a NumSegments that is not a plain
  // decimal count), or for a lastSegment that is no xs:boolean.
  explicit Answer(xml::Element root);

  const xml::Element& root() const noexcept { return root_; }

  // header/mutable/ReturnCode, header/mutable/ReportText, body/ReturnCode.
  std::optional<std::int64_t> header_code() const noexcept { return header_code_; }
  const std::optional<std::string>& report_text() const noexcept { return report_text_; }
  std::optional<std::int64_t> body_code() const noexcept { return body_code_; }

  // Present-or-nullopt readers.
  const std::optional<std::string>& transaction_id_opt() const noexcept { return transaction_id_; }
  std::optional<std::int64_t> num_segments_opt() const noexcept { return num_segments_; }
  std::optional<std::int64_t> segment_number_opt() const noexcept { return segment_number_; }
  std::optional<bool> last_segment_opt() const noexcept { return last_segment_; }
  const std::optional<std::string>& order_id_opt() const noexcept { return order_id_; }
  const std::optional<std::string>& transaction_key_opt() const noexcept { return transaction_key_; }
  const std::optional<std::string>& order_data_opt() const noexcept { return order_data_; }
  const std::optional<std::string>& transaction_phase_opt() const noexcept { return transaction_phase_; }

  // Required readers: ValueError "missing element in the bank's answer: NAME".
  const std::string& transaction_id() const;   // header/static/TransactionID
  std::int64_t num_segments() const;           // header/static/NumSegments
  std::int64_t segment_number() const;         // header/mutable/SegmentNumber
  bool last_segment() const;                   // its lastSegment attribute
  const std::string& order_id() const;         // header/mutable/OrderID
  const std::string& transaction_key() const;  // body/DataTransfer/DataEncryptionInfo/TransactionKey (base64)
  const std::string& order_data() const;       // body/DataTransfer/OrderData (base64)

 private:
  xml::Element root_;
  std::optional<std::int64_t> header_code_, body_code_, num_segments_, segment_number_;
  std::optional<bool> last_segment_;
  std::optional<std::string> report_text_, transaction_id_, order_id_, transaction_key_, order_data_,
      transaction_phase_;
};

// The answer's transaction key decrypted with the user's E002 key; ValueError
// "the transaction key cannot be decrypted with the user's encryption key
// (E002)" when it does not decrypt.
std::string decrypt_transaction_key(const EbicsClient& client, const Answer& answer);
// base64, AES-128-CBC under `key` (none: not encrypted), zlib, with the size
// cap: ValueError past `max_size`, nothing partial returned.
std::string unpack_order_data(std::string_view text, std::string_view key,
                              std::size_t max_size = kMaxOrderDataSize);

// -- order-data documents ------------------------------------------------------

// SignatureVersion, SignatureValue (A005: PKCS#1 v1.5 over SHA-256 of the
// data without CR, LF and Ctrl-Z; A006: PSS over SHA-256 of that digest),
// PartnerID, UserID in the S001 namespace.
xml::Element user_signature_data(const EbicsClient& client, std::string_view data);
xml::Element signature_pubkey_order_data(const EbicsClient& client);
xml::Element hia_request_order_data(const EbicsClient& client);
xml::Element h3k_request_order_data(const EbicsClient& client);

// -- the request objects ---------------------------------------------------------

class Request {
 public:
  virtual ~Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const EbicsClient& client() const noexcept { return *client_; }
  const xml::Element& xml() const noexcept { return xml_; }
  bool is_transaction() const { return is_transaction_request(xml_); }

  std::string render(bool prettify = false) const { return render_request(xml_, client_->keyX(), prettify); }
  // The verified answer's root.
  xml::Element send(HttpTransport* transport = nullptr) const { return send_request(*client_, xml_, transport); }
  // send() read into an Answer.
  Answer exchange(HttpTransport* transport = nullptr) const { return Answer(send(transport)); }

 protected:
  Request(const EbicsClient& client, xml::Element doc) : client_(&client), xml_(std::move(doc)) {}

 private:
  const EbicsClient* client_;
  xml::Element xml_;
};

class EbicsHEVRequest : public Request {
 public:
  explicit EbicsHEVRequest(const EbicsClient& c) : Request(c, build_hev(c)) {}
};
class EbicsUnsecuredRequest : public Request {
 public:
  EbicsUnsecuredRequest(const EbicsClient& c, const OptText& order_type, const OptText& data)
      : Request(c, build_unsecured(c, order_type, data)) {}
};
class EbicsUnsignedRequest : public Request {
 public:
  EbicsUnsignedRequest(const EbicsClient& c, const OptText& order_type, const OptText& sig_data,
                       const OptText& data)
      : Request(c, build_unsigned(c, order_type, sig_data, data)) {}
};
class EbicsNoPubKeyDigestsRequest : public Request {
 public:
  EbicsNoPubKeyDigestsRequest(const EbicsClient& c, const OptText& order_type)
      : Request(c, build_no_pubkey_digests(c, order_type)) {}
};
class EbicsRequestUploadInit : public Request {
 public:
  EbicsRequestUploadInit(const EbicsClient& c, const OptText& order_type, std::string_view trans_key,
                         std::int64_t num_seg, const OptText& sig_data, const xml::Value& params = nullptr)
      : Request(c, build_upload_init(c, order_type, trans_key, num_seg, std::to_string(num_seg), sig_data, params)) {}
};
class EbicsRequestUploadTransfer : public Request {
 public:
  EbicsRequestUploadTransfer(const EbicsClient& c, const OptText& trans_id, const OptText& data,
                             std::int64_t seg_num, bool last)
      : Request(c, build_upload_transfer(c, trans_id, data, std::to_string(seg_num), last)) {}
};
class EbicsRequestDownloadInit : public Request {
 public:
  EbicsRequestDownloadInit(const EbicsClient& c, const OptText& order_type, const xml::Value& params = nullptr)
      : Request(c, build_download_init(c, order_type, params)) {}
};
class EbicsRequestDownloadTransfer : public Request {
 public:
  // `num_segments`: NumSegments of the initialisation answer.
  EbicsRequestDownloadTransfer(const EbicsClient& c, const OptText& trans_id, std::int64_t seg_num,
                               std::optional<std::int64_t> num_segments)
      : Request(c, build_download_transfer(c, trans_id, std::to_string(seg_num), num_segments)) {}
};
class EbicsRequestDownloadConfirm : public Request {
 public:
  EbicsRequestDownloadConfirm(const EbicsClient& c, const OptText& trans_id, const OptText& code)
      : Request(c, build_download_confirm(c, trans_id, code)) {}
};

// -- key management ----------------------------------------------------------------

// INI and HIA: the key document rendered, packed without a key and sent in
// an unsecured request.
void send_ini(const EbicsClient& client, HttpTransport* transport = nullptr);
void send_hia(const EbicsClient& client, HttpTransport* transport = nullptr);
// HPB: fetches the bank's X002 and E002 keys, stores both as pending entries
// (and saves the key file once) only when both were read; returns their
// text forms joined by a line feed, X002 first. ValueError for a bank key
// of another version.
std::string send_hpb(EbicsClient& client, HttpTransport* transport = nullptr);

}  // namespace ebics::protocol
