// EBICS transactions on top of the request layer: uploads (transaction key,
// signature, packed order data cut into segments), downloads (segments
// joined, decrypted, inflated), receipts and the version query; the order
// types' parameters, the pending-order look-up of the distributed signature
// and the ZIP archives that some downloads deliver.
//
//   ebics::crypto::ByteBuffer data;
//   protocol::download_into(client, "STA", protocol::date_range_params(start, end), data);
//   protocol::confirm_download(client, std::nullopt, true);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ebics/client.hpp"
#include "ebics/crypto.hpp"
#include "ebics/encoding.hpp"
#include "ebics/error.hpp"
#include "ebics/protocol.hpp"
#include "ebics/transport.hpp"
#include "ebics/xml.hpp"

namespace ebics::protocol {

// Characters of packed order data per upload segment.
inline constexpr std::size_t kSegmentChars = 1048576;
// No download has more segments than this, whatever the bank announces
// (order data at its size limit needs a few hundred segments of the usual
// size).
inline constexpr std::int64_t kMaxDownloadSegments = 10000;

struct Segment {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool operator==(const Segment&) const = default;
};
// The segments of packed text of `length` characters: full blocks and the
// rest; none for empty text.
std::vector<Segment> segment_text(std::size_t length, std::size_t block = kSegmentChars);

// Upper case (ASCII letters only), then surrounding white space stripped.
std::string normalise_order_type(std::string_view order_type);

// Order types whose uploads carry a signature and no order data. The
// default knows HVE, HVS and SPR; the binding installs one over the client
// module's live list.
using DiscardLookup = std::function<bool(std::string_view order_type)>;
void set_discard_data_lookup(DiscardLookup lookup);
bool discards_data(std::string_view order_type);

// One upload transaction; returns the bank's OrderID (nullopt when the
// answer has none or an empty one). Empty `data` for an order type that
// does not discard its data is refused (ValueError) before anything is sent.
std::optional<std::string> upload(const EbicsClient& client, std::string_view order_type, std::string_view data,
                                  const xml::Value& params = nullptr, HttpTransport* transport = nullptr);

// The electronic signature over order data whose SHA-256 digest (32 bytes,
// as the bank lists it in DataDigest) is given: A005 signs it as the
// pre-computed hash (PKCS#1 v1.5), A006 signs it as the PSS message. Base64.
std::string sign_data_digest(const EbicsKey& keyA, std::string_view digest);

// An upload of a signature alone (no order data, no transfer phase): the
// signing and cancelling of pending orders. `signature_value` is base64.
std::optional<std::string> upload_signature(const EbicsClient& client, std::string_view order_type,
                                            std::string_view signature_value, const xml::Value& params,
                                            HttpTransport* transport = nullptr);

// One download transaction into `out` (appended). The client's last
// transaction id is cleared first and set from the initialisation answer.
// Never asks for more segments than the bank announced (nor past the end of
// the order data); a bank that never sends the last one ends in
// EbicsTechnicalError EBICS_TX_SEGMENT_NUMBER_EXCEEDED. A NumSegments
// outside 1 to kMaxDownloadSegments is refused (ValueError) before the
// transaction id is kept. The order data is capped at `max_size`.
void download_into(EbicsClient& client, std::string_view order_type, const xml::Value& params,
                   crypto::ByteBuffer& out, HttpTransport* transport = nullptr,
                   std::size_t max_size = kMaxOrderDataSize);
std::string download(EbicsClient& client, std::string_view order_type, const xml::Value& params = nullptr,
                     HttpTransport* transport = nullptr);

// The receipt: code "0" for success, "1" otherwise. `trans_id` empty or
// nullopt means the last download's; ValueError "missing transaction id"
// without either.
void confirm_download(const EbicsClient& client, const std::optional<std::string>& trans_id, bool success,
                      HttpTransport* transport = nullptr);

// The version query: ProtocolVersion (nullopt when absent) -> version number
// (nullopt for an empty element), later entries of one version replacing
// earlier ones. A SystemReturnCode of 60000 or more is EbicsTechnicalError.
using VersionList = std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>;
VersionList hev(const EbicsClient& client, HttpTransport* transport = nullptr);

// -- order parameters ------------------------------------------------------------

// DateRange with Start and End ("%Y-%m-%d"); an empty map when both are
// absent. A missing start is 2000-01-01, a missing end today (local date).
xml::Value date_range_params(const std::optional<DateTime>& start, const std::optional<DateTime>& end);
std::string format_date(const DateTime& d);
DateTime today();

// HVU/HVZ: OrderTypes, the order types joined by one blank (the schema's
// list type).
xml::Value order_types_params(const std::vector<std::string>& order_types);
xml::Value order_types_params(const std::string& order_types);
// HVD (and HVE/HVS): PartnerID, OrderType, OrderID.
xml::Value pending_order_params(const std::string& partnerid, const std::string& ordertype,
                                const std::string& orderid);
// HVT: the same and OrderFlags with completeOrderData, fetchLimit, fetchOffset.
xml::Value hvt_params(const std::string& partnerid, const std::string& ordertype, const std::string& orderid,
                      bool source, const std::string& limit, const std::string& offset);

// -- the distributed signature ------------------------------------------------------

struct PendingOrder {
  std::string order_type;
  std::optional<std::string> data_digest;  // base64, read only when asked for
};
// The first OrderDetails of the listing (the order data of HVU or HVZ) whose
// OrderID and OriginatorInfo/PartnerID equal the given texts exactly;
// nullopt when none does. A listing without the children read raises
// AttributeError "no such child: {uri}name".
std::optional<PendingOrder> find_pending_order(std::string_view listing, std::string_view orderid,
                                               std::string_view partnerid, bool with_digest);

// The look-up through a listing download (`listing_type` HVU or HVZ, all
// order types): ValueError 'order "%s" not found' when the bank has no
// pending orders (90005) or none matches.
PendingOrder look_up_pending_order(EbicsClient& client, std::string_view listing_type, const std::string& orderid,
                                   const std::string& partnerid, bool with_digest,
                                   HttpTransport* transport = nullptr);

// HVE/HVS: signs (or cancels) a pending order by the signature over its
// DataDigest. A missing order type or hash is looked up in the HVZ listing;
// a given hash is never replaced, and one that differs from the listing's
// is refused (ValueError).
void sign_pending_order(EbicsClient& client, std::string_view order_type, const std::string& orderid,
                        const std::optional<std::string>& ordertype, const std::optional<std::string>& hash,
                        const std::optional<std::string>& partnerid, HttpTransport* transport = nullptr);

// -- SEPA payment files given as text ----------------------------------------------

// The plain-text checks of CCT, CDD, CD1 and CDB; ValueError "expected SEPA
// TRF document" and so on. Returns false for another order type.
bool check_sepa_text(std::string_view order_type, std::string_view text);
// The document type each of these order types takes ("TRF", "CORE", ...).
std::optional<std::string> sepa_document_type(std::string_view order_type);

// -- ZIP archives --------------------------------------------------------------------

// The archive could not be read (maps to zipfile.BadZipFile).
class BadZipFile : public Error {
 public:
  using Error::Error;
};

struct ArchiveLimits {
  std::size_t max_members = 10000;
  std::size_t max_member_size = kMaxOrderDataSize;
  std::size_t max_total_size = std::size_t(512) << 20;
};

// Members in central-directory order: name (decoded as the host's zipfile
// decodes it: UTF-8 when the entry's flag says so, else code page 437; cut
// at a NUL) and uncompressed data. Read in memory; nothing is written.
// Beyond a limit: ValueError before the data is held. Two members of one
// name (after decoding) are refused: ValueError naming it.
using ArchiveMembers = std::vector<std::pair<std::string, std::string>>;
ArchiveMembers read_zip(std::string_view archive, const ArchiveLimits& limits = {});

}  // namespace ebics::protocol
