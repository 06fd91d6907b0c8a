// The authentication signature: signing a request, verifying an answer.
#include "ebics/crypto.hpp"
#include "ebics/encoding.hpp"
#include "ebics/error.hpp"
#include "ebics/protocol.hpp"

namespace ebics::protocol {

namespace {

// Selects marked elements at any depth. Signing and verifying share this expression, so both
// digests are built from the same selection.
constexpr std::string_view kAuthXPath = "//*[@authenticate='true']";

// A direct child of `parent` by local name, in any namespace.
xml::Element child(const xml::Element& parent, std::string_view local) {
  // Without a match the result is an empty element that tests false, which the callers rely on to
  // detect a missing child.
  for (const auto& c : parent.children())
    if (c.is_element() && c.local_name() == local) return c;
  return {};
}

}  // namespace

// The canonical forms are joined with no separator, in the order the query returns them. That
// order is part of the digest, so it must not be changed.
std::string authenticated_c14n(const xml::Element& root) {
  std::string joined;
  for (const auto& e : root.xpath_elements(kAuthXPath)) joined += e.c14n();
  return joined;
}

// Compares only the end of the tag, because a namespace in braces may precede the name.
// "ebicsUnsecuredRequest" does not match, since it ends in "UnsecuredRequest".
bool is_transaction_request(const xml::Element& root) {
  std::string tag = root.tag();
  constexpr std::string_view suffix = "ebicsRequest";
  return tag.size() >= suffix.size() && tag.compare(tag.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A request without an AuthSignature element is rendered unsigned. Otherwise the signature is
// built in place, so the caller's tree is changed and carries the digest and signature afterwards.
std::string render_request(const xml::Element& root, const EbicsKey& keyX, bool prettify) {
  xml::Element auth = child(root, "AuthSignature");
  if (!auth) {
    if (prettify) xml::prettify(root);
    return root.render();
  }
  // Removes what an earlier rendering left, so that rendering the same request again does not give
  // it a second SignedInfo.
  auth.clear();
  // The signature elements take the ds prefix the root declares.
  xml::ElementMaker E(xml::PrefixMap{{"ds", std::string(kNsDs)}}, {"ds"});
  // The handle is kept because the value can be filled in only after the whole tree is in place.
  xml::Element digest = E("DigestValue");
  xml::Element signed_info =
      E("SignedInfo",
        {E("CanonicalizationMethod", {}, {{"Algorithm", std::string(kC14N)}}),
         E("SignatureMethod", {}, {{"Algorithm", std::string(kRsaSha256)}}),
         E("Reference",
           {E("Transforms", {E("Transform", {}, {{"Algorithm", std::string(kC14N)}})}),
            E("DigestMethod", {}, {{"Algorithm", std::string(kSha256)}}), digest},
           {{"URI", std::string(kReferenceUri)}})});
  xml::Element value = E("SignatureValue");
  auth.append(signed_info);
  auth.append(value);
  // Has to come before the digest: indentation adds whitespace, which is part of the canonical
  // form, so formatting afterwards would invalidate the digest and the signature.
  if (prettify) xml::prettify(root);
  // The digest is set first because SignedInfo contains it and the next line signs SignedInfo.
  // Nothing that is covered may change from here to the rendering.
  digest.set_text(base64_encode(crypto::sha256(authenticated_c14n(root))));
  value.set_text(keyX.sign(signed_info.c14n()));
  return root.render();
}

// Checks run in three stages: the structure, the digest over the authenticated elements, and the
// bank's signature over SignedInfo. Each failure found here throws EbicsVerificationError, so a
// normal return means that all three passed.
void verify_answer(const xml::Element& answer, const EbicsKey& bankX) {
  // Structure first: a second header or body, or an authenticated element
  // outside the places the protocol gives, could carry values that a reader
  // believes while the digest covers others.
  int headers = 0, bodies = 0, sigs = 0;
  xml::Element header, body, auth;
  // Only direct children are counted. For a duplicate the later element replaces the earlier one,
  // which does no harm as the counts then reject the answer.
  for (const auto& c : answer.children()) {
    if (!c.is_element()) continue;
    std::string n = c.local_name();
    if (n == "header") ++headers, header = c;
    if (n == "body") ++bodies, body = c;
    if (n == "AuthSignature") ++sigs, auth = c;
  }
  if (!auth) throw EbicsVerificationError("Missing AuthSignature");
  // The body may be absent, whereas the header and AuthSignature must each occur exactly once.
  if (headers != 1 || bodies > 1 || sigs != 1)
    throw EbicsVerificationError("Unexpected answer structure: more than one header, body or AuthSignature");
  if (header.get("authenticate") != std::optional<std::string>("true"))
    throw EbicsVerificationError("Unexpected answer structure: the header is not authenticated");

  std::vector<xml::Element> authenticated = answer.xpath_elements(kAuthXPath);
  for (const auto& e : authenticated) {
    if (e == header) continue;
    xml::Element p = e.parent();
    std::string n = e.local_name();
    bool allowed = false;
    // Testing p first keeps an empty parent from comparing equal to an empty body when the answer
    // has none.
    if (p && p == body && (n == "ReturnCode" || n == "TimestampBankParameter")) allowed = true;
    if (p && n == "DataEncryptionInfo" && p.local_name() == "DataTransfer" && p.parent() == body) allowed = true;
    if (!allowed) throw EbicsVerificationError("Unexpected authenticated element " + e.tag());
  }

  // Hashes the very list that was just checked, rather than running the query again.
  std::string joined;
  for (const auto& e : authenticated) joined += e.c14n();
  std::string computed = base64_encode(crypto::sha256(joined));

  xml::Element signed_info = child(auth, "SignedInfo");
  if (!signed_info) throw EbicsVerificationError("Missing SignedInfo");
  xml::Element digest = signed_info.find("*/DigestValue");
  if (!digest) throw EbicsVerificationError("Missing DigestValue");
  std::optional<std::string> given = digest.text();
  // The base64 texts are compared character by character, so extra whitespace in the answer's
  // DigestValue is a mismatch.
  if (!given || *given != computed) throw EbicsVerificationError("DigestValue mismatch");
  xml::Element sig = child(auth, "SignatureValue");
  if (!sig || !sig.text() || sig.text()->empty()) throw EbicsVerificationError("Missing SignatureValue");
  bool ok = false;
  try {
    // The signature covers only SignedInfo. The authenticated elements are bound to it through the
    // DigestValue inside, which is why the digest comparison cannot be left out.
    ok = bankX.verify(signed_info.c14n(), *sig.text());
  } catch (const TypeError&) {
    ok = false;  // damaged base64 is a bad signature, not an argument error
  }
  if (!ok) throw EbicsVerificationError("Invalid SignatureValue");
}

}  // namespace ebics::protocol
