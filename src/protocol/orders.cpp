// Order parameters of the order types, the pending-order look-up of the
// distributed signature and the plain-text checks of SEPA payment files.
#include <ctime>

#include "ebics/transaction.hpp"

namespace ebics::protocol {

namespace {

// Works for 0 to 99 only: 7 gives "07" and 31 gives "31", while a larger number would produce a
// first character that is not a digit.
std::string two(int n) { return std::string(1, char('0' + n / 10)) + char('0' + n % 10); }

// The first child of that local name in the namespace of `parent`; the
// element tree's error for a missing one.
xml::Element child_of(const xml::Element& parent, std::string_view name) {
  // The child has to share the parent's namespace. Without one, the matcher is given "{}name"
  // while the error message shows the bare name.
  std::optional<std::string> ns = parent.namespace_uri();
  std::string tag = ns ? "{" + *ns + "}" + std::string(name) : std::string(name);
  for (const xml::Element& c : parent.iter_children(xml::TagMatcher(ns ? tag : "{}" + std::string(name))))
    return c;
  throw AttributeError("no such child: " + tag);
}

// An element without text reads as an empty string, so a caller cannot tell the two apart.
std::string text_of(const xml::Element& e) { return e.text().value_or(""); }

}  // namespace

// Gives YYYY-MM-DD with the year padded to four digits, so year 987 starts with "0987". The range
// check also keeps 4 - y.size() from wrapping around, as it would for a five-digit year. Month and
// day must already be valid.
std::string format_date(const DateTime& d) {
  if (d.year < 1 || d.year > 9999) throw ValueError("year " + std::to_string(d.year) + " is out of range");
  std::string y = std::to_string(d.year);
  return std::string(4 - y.size(), '0') + y + "-" + two(d.month) + "-" + two(d.day);
}

// The date follows the local time zone of the process, not UTC. The tm structure counts years from
// 1900 and months from 0, hence the two corrections.
DateTime today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  DateTime d;
  d.year = tm.tm_year + 1900;
  d.month = tm.tm_mon + 1;
  d.day = tm.tm_mday;
  return d;
}

// With neither date the parameters are an empty map, so no DateRange is present at all. With just
// one, the other end is filled in: a missing start becomes 2000-01-01 and a missing end becomes
// today.
xml::Value date_range_params(const std::optional<DateTime>& start, const std::optional<DateTime>& end) {
  if (!start && !end) return xml::Map{};
  DateTime s = start ? *start : DateTime{2000, 1, 1};
  DateTime e = end ? *end : today();
  return xml::Map{{"DateRange", xml::Map{{"Start", format_date(s)}, {"End", format_date(e)}}}};
}

// Joins the types with single spaces, so {"CCT", "CDD"} becomes "CCT CDD". An empty list gives an
// empty string, the same value look_up_pending_order passes to the other overload.
xml::Value order_types_params(const std::vector<std::string>& order_types) {
  std::string joined;
  for (size_t i = 0; i < order_types.size(); ++i) {
    if (i) joined += ' ';
    joined += order_types[i];
  }
  return order_types_params(joined);
}

xml::Value order_types_params(const std::string& order_types) { return xml::Map{{"OrderTypes", order_types}}; }

xml::Value pending_order_params(const std::string& partnerid, const std::string& ordertype,
                                const std::string& orderid) {
  return xml::Map{{"PartnerID", partnerid}, {"OrderType", ordertype}, {"OrderID", orderid}};
}

// The limit and offset are passed on as the caller's text, without a numeric check, and source is
// spelled out as "true" or "false".
xml::Value hvt_params(const std::string& partnerid, const std::string& ordertype, const std::string& orderid,
                      bool source, const std::string& limit, const std::string& offset) {
  return xml::Map{{"PartnerID", partnerid},
                  {"OrderType", ordertype},
                  {"OrderID", orderid},
                  {"OrderFlags", xml::Map{{"@completeOrderData", source ? "true" : "false"},
                                          {"@fetchLimit", limit},
                                          {"@fetchOffset", offset}}}};
}

// Returns the first entry in which both the order id and the originator's partner id match. The
// empty result means that entries exist but none matched; a listing without any OrderDetails
// throws instead.
std::optional<PendingOrder> find_pending_order(std::string_view listing, std::string_view orderid,
                                               std::string_view partnerid, bool with_digest) {
  xml::Element root = xml::parse(listing);
  std::optional<std::string> ns = root.namespace_uri();
  std::string tag = ns ? "{" + *ns + "}OrderDetails" : "{}OrderDetails";
  std::vector<xml::Element> details = root.iter_children(xml::TagMatcher(tag));
  // Called for its exception alone: no such child exists at this point, so child_of throws an
  // AttributeError naming the tag.
  if (details.empty()) child_of(root, "OrderDetails");  // the element tree's error
  for (const xml::Element& d : details) {
    // An entry lacking one of the compared elements ends the whole search with an exception, even
    // if a later entry would match. OriginatorInfo is looked at only once the order id fits.
    if (text_of(child_of(d, "OrderID")) != orderid) continue;
    if (text_of(child_of(child_of(d, "OriginatorInfo"), "PartnerID")) != partnerid) continue;
    PendingOrder p;
    p.order_type = text_of(child_of(d, "OrderType"));
    // When asked for, the digest is set or child_of throws. An empty DataDigest element gives an
    // empty string, not an absent value, so callers passing true may dereference it.
    if (with_digest) p.data_digest = text_of(child_of(d, "DataDigest"));
    return p;
  }
  return std::nullopt;
}

// Downloads the listing with an empty order type filter and searches it, turning an empty search
// result into an exception so that callers always receive an order.
PendingOrder look_up_pending_order(EbicsClient& client, std::string_view listing_type, const std::string& orderid,
                                   const std::string& partnerid, bool with_digest, HttpTransport* transport) {
  std::string listing;
  try {
    listing = download(client, listing_type, order_types_params(std::string()), transport);
  } catch (const EbicsFunctionalError& e) {
    // This code gets the same message as a search without a match, so a caller sees one kind of
    // "not found". Other functional errors pass through unchanged.
    if (e.code() == 90005) throw ValueError("order \"" + orderid + "\" not found");
    throw;
  }
  std::optional<PendingOrder> found = find_pending_order(listing, orderid, partnerid, with_digest);
  if (!found) throw ValueError("order \"" + orderid + "\" not found");
  return *found;
}

void sign_pending_order(EbicsClient& client, std::string_view order_type, const std::string& orderid,
                        const std::optional<std::string>& ordertype, const std::optional<std::string>& hash,
                        const std::optional<std::string>& partnerid, HttpTransport* transport) {
  // An empty partner id counts as not given and falls back to the client's own.
  std::string partner = partnerid && !partnerid->empty() ? *partnerid : client.partnerid();
  std::string type = ordertype.value_or("");
  std::string digest_b64 = hash.value_or("");
  // The listing is downloaded only if the type or the hash is missing; with both given, the order
  // is signed without a look-up. Once a look-up takes place, the listing's order type is used even
  // if the caller supplied one.
  if (type.empty() || digest_b64.empty()) {
    PendingOrder p = look_up_pending_order(client, "HVZ", orderid, partner, true, transport);
    type = p.order_type;
    // The caller's hash names the data the caller means to sign; the
    // listing's must agree with it, never replace it.
    if (digest_b64.empty()) {
      // The dereference is valid because the look-up above asked for the digest.
      digest_b64 = *p.data_digest;
    } else if (base64_decode(digest_b64) != base64_decode(*p.data_digest)) {
      throw ValueError("the given hash differs from the bank's data digest of order \"" + orderid + "\"");
    }
  }
  // The decoded digest must be 32 bytes, which sign_data_digest enforces before anything is
  // uploaded.
  std::string digest = base64_decode(digest_b64);
  std::string signature = sign_data_digest(client.keyA(), digest);
  upload_signature(client, order_type, signature, pending_order_params(partner, type, orderid), transport);
}

// Doubles as the list of order types that check_sepa_text examines: those without a mapping here
// are not checked.
std::optional<std::string> sepa_document_type(std::string_view order_type) {
  if (order_type == "CCT") return "TRF";
  if (order_type == "CDD") return "CORE";
  if (order_type == "CD1") return "COR1";
  if (order_type == "CDB") return "B2B";
  return std::nullopt;
}

// There are three outcomes: false means the order type has no check, true means the text passed,
// and a mismatch throws.
bool check_sepa_text(std::string_view order_type, std::string_view text) {
  std::optional<std::string> type = sepa_document_type(order_type);
  if (!type) return false;
  if (*type == "TRF") {
    if (text.find("<PmtMtd>TRF</PmtMtd>") == std::string_view::npos)
      throw ValueError("expected SEPA TRF document");
    return true;
  }
  // A direct debit needs both markers. For CDD these are "<PmtMtd>DD</PmtMtd>" and
  // "<Cd>CORE</Cd>". This is a plain substring search, so the tags must appear exactly so, without
  // a prefix or inner blanks.
  if (text.find("<PmtMtd>DD</PmtMtd>") == std::string_view::npos ||
      text.find("<Cd>" + *type + "</Cd>") == std::string_view::npos)
    throw ValueError("expected SEPA DD " + *type + " document");
  return true;
}

}  // namespace ebics::protocol
