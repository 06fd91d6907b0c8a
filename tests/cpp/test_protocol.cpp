/*
 * Runs the EBICS protocol layer against a bank that exists only in memory: the tests hold the
 * bank's private keys, sign answers themselves and feed them back through stub transports that
 * ignore the URL. A request object checks its preconditions, renders and signs itself, posts once,
 * and then has the answer verified and its return codes judged before a caller sees it. Most tests
 * share the user and keys built once by world(), so they must leave its store and client as they
 * found them. Tests that need missing or new bank keys make their own store instead. Expected
 * failures are compared by exact message, so a changed wording in the library shows up here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "ebics/crypto.hpp"
#include "ebics/encoding.hpp"
#include "ebics/error.hpp"
#include "ebics/protocol.hpp"

using namespace ebics;
namespace p = ebics::protocol;

namespace {

// The URL only has to be non-empty, since the transports in these tests never open a connection.
// An empty one is used on purpose to provoke the "Missing EBICS url" error.
ClientSettings settings(std::string url = "http://127.0.0.1:9/ebics") {
  ClientSettings s;
  s.url = std::move(url);
  s.hostid = "HOST1";
  s.partnerid = "PARTNER";
  s.userid = "USER";
  return s;
}

// One user with active bank keys; the bank's private keys sign its answers.
struct World {
  EbicsKey bankX = EbicsKey::generate("X002");
  EbicsKey bankE = EbicsKey::generate("E002");
  // A valid key that the client does not know as the bank's or its own. Signing or encrypting with
  // it gives well-formed data that must still be refused.
  EbicsKey other = EbicsKey::generate("X002");
  std::shared_ptr<MemoryKeyStore> store = std::make_shared<MemoryKeyStore>();
  std::unique_ptr<EbicsClient> client;
  World() {
    // Made while the store has no bank keys. The bank's keys are then written under the names of
    // active keys, without the leading underscore that pending ones carry in the HPB test, and
    // under the passphrase the client uses. The client the tests use is created only afterwards,
    // on the filled store.
    EbicsClient first(store, "secret", settings());
    store->set("HOST1.X002", bankX.export_key("secret"));
    store->set("HOST1.E002", bankE.export_key("secret"));
    client = std::make_unique<EbicsClient>(store, "secret", settings());
  }
  // The new client shares the store and therefore the bank keys; only the URL differs.
  std::unique_ptr<EbicsClient> with_url(std::string url) const {
    return std::make_unique<EbicsClient>(store, "secret", settings(std::move(url)));
  }
};

World& world() {
  // Built on the first call and kept for the whole run, so the RSA keys are generated once. The
  // language makes this initialisation happen once even with several threads, and as the object is
  // never deleted, no destructor runs at exit.
  static World* w = new World();
  return *w;
}

// An ebicsResponse with the given header and body content, signed with `key`.
std::string signed_answer(const std::string& header, const std::string& body, const EbicsKey& key,
                          const std::string& before_header = "") {
  // The content of before_header lands ahead of the genuine header, which lets a test put a second
  // header where a careless reader would look first.
  std::string text =
      "<ebicsResponse xmlns=\"urn:org:ebics:H004\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" "
      "Version=\"H004\" Revision=\"1\">" +
      before_header + "<header authenticate=\"true\">" + header + "</header><AuthSignature/><body>" + body +
      "</body></ebicsResponse>";
  // AuthSignature is still empty at this point; render_request fills in the digest and the
  // signature made with the given key. Signing comes last, so any edit to the returned text is an
  // edit after signing.
  xml::Element root = xml::parse(text);
  return p::render_request(root, key);
}

// The Answer test reads these values back one by one: two segments, this one being number 1 and
// not the last. The Verify test edits the order id A001, so that text must occur in the header.
const std::string kHeaderOk =
    "<static><TransactionID>0123456789ABCDEF0123456789ABCDEF</TransactionID><NumSegments>2</NumSegments></static>"
    "<mutable><TransactionPhase>Initialisation</TransactionPhase><SegmentNumber lastSegment=\"false\">1"
    "</SegmentNumber><OrderID>A001</OrderID><ReturnCode>000000</ReturnCode><ReportText>[EBICS_OK] OK</ReportText>"
    "</mutable>";
// The attribute makes this element part of the signed content. The body's code has to carry it: a
// plain ReturnCode beside it is refused in the tests below.
const std::string kBodyOk = "<ReturnCode authenticate=\"true\">000000</ReturnCode>";

// Answers with canned bytes and counts what it was sent.
struct CannedTransport : HttpTransport {
  std::string answer;
  std::atomic<int> posts{0};
  std::string last_body;
  // Counting the calls lets a test prove that a refused request was never posted, or that a failed
  // one was not repeated.
  std::string post(const std::string&, std::string_view body) override {
    ++posts;
    last_body = body;
    return answer;
  }
};

// Only E and types derived from it are caught; another exception escapes and fails the test. The
// marker for no exception is not an empty string, because some EBICS errors do have an empty
// message and the two must stay apart.
template <typename E>
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

// -- masking ---------------------------------------------------------------------

// The scanner against the regular expression it replaces, on random texts
// made of the pieces that matter.
TEST(Mask, AgreesWithTheRegularExpression) {
  // Group 1 is the whole start tag and group 3 the whole end tag; groups 2 and 4 are the names
  // inside them. "$1[...]$3" therefore keeps both tags and replaces the text between, so
  // <OrderData>x</OrderData> becomes <OrderData>[...]</OrderData>. The two names need not agree,
  // and the text between must not contain another tag.
  const std::regex re(
      R"((<[\w\-:]*(OrderData|SignatureValue)[^>]*>)[^<]*(</[\w\-:]*(OrderData|SignatureValue)[^>]*>))");
  // Whole tags make matches frequent enough to matter, while the fragments build names with
  // prefixes, attributes, stray brackets and half-finished tags.
  const char* pieces[] = {"<", ">", "</", "/>", "OrderData", "SignatureValue", "ds:", "x", " a=\"1\"", "-", "_",
                          "Order", "Data", "\n", "<OrderData>", "</OrderData>", "<ds:SignatureValue>", "."};
  // The fixed seed makes a failing text come up again on the next run.
  std::mt19937 rng(13);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    // Between 0 and 11 pieces, so the empty text is covered too.
    int n = int(rng() % 12);
    for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    std::string expected = std::regex_replace(s, re, "$1[...]$3");
    ASSERT_EQ(p::mask_for_log(s), expected) << s;
  }
}

TEST(Mask, LinearOnHostileInput) {
  // Thousands of start tags that never close: each would rescan to the end.
  std::string s;
  // This gives 2,000,000 characters without a single closing bracket. A scanner that searched from
  // each of the 200,000 starts to the end would take around 200 billion steps. With no complete
  // tag there is nothing to mask, and the text must come back unchanged.
  for (int i = 0; i < 200000; ++i) s += "<OrderData";
  EXPECT_EQ(p::mask_for_log(s), s);
}

// -- signing -----------------------------------------------------------------------

TEST(Render, SignatureVerifiesWithTheUsersKey) {
  World& w = world();
  p::EbicsRequestDownloadInit req(*w.client, std::string("STA"));
  std::string bytes = req.render();
  xml::Element doc = xml::parse(bytes);
  xml::Element si = doc.find("AuthSignature/SignedInfo");
  ASSERT_TRUE(si);
  // The digest is computed again from the parsed bytes, over the canonical form of the
  // authenticated elements. This shows that what was signed is what a receiver will read after
  // parsing.
  EXPECT_EQ(si.find("*/DigestValue").text(), base64_encode(crypto::sha256(p::authenticated_c14n(doc))));
  // The signature covers the canonical SignedInfo, which holds the digest, and not the document
  // itself.
  EXPECT_TRUE(w.client->keyX().verify(si.c14n(), *doc.find("AuthSignature/SignatureValue").text()));
  // Rendering again must not change a byte, although the document now already has its
  // AuthSignature filled in.
  EXPECT_EQ(req.render(), bytes);
}

// -- verification of answers -------------------------------------------------------------

TEST(Verify, AnswersAndTheirFaults) {
  World& w = world();
  const std::string good = signed_answer(kHeaderOk, kBodyOk, w.bankX);
  // Changes the first occurrence after signing. If the text is missing, the expectation names it
  // and replace then throws out_of_range, so a case cannot pass on an unchanged answer.
  auto tampered = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  std::string digest = *xml::parse(good).find("*/DigestValue").text();
  struct Case {
    const char* name;
    std::string answer;
    std::string error;  // empty: verifies
  };
  // Lacks the authenticate attribute and stands before the real header. The bank's signature over
  // the rest is genuine, so the answer has to be refused for its structure and not for its digest.
  const std::string forged_header =
      "<header><static><TransactionID>FORGED</TransactionID></static><mutable><ReturnCode>000000</ReturnCode>"
      "</mutable></header>";
  // The changed digest keeps its length: a base64 SHA-256 has 44 characters, and 40 plus "AAA="
  // gives 44 again. Line breaks around the right digest are refused as well, as the text is
  // compared exactly. The longer SignatureValue leaves the digest intact, so it gets past that
  // check and fails on the signature. The code in the body is located together with the closing
  // body tag, because the header holds a 000000 of its own.
  std::vector<Case> cases = {
      {"good", good, ""},
      {"no AuthSignature", "<ebicsResponse xmlns=\"urn:org:ebics:H004\"><header authenticate=\"true\"/><body/></ebicsResponse>",
       "Missing AuthSignature"},
      {"digest changed", tampered(digest, std::string(digest.size() - 4, 'A') + "AAA="), "DigestValue mismatch"},
      {"digest on two lines", tampered(digest, "\n" + digest + "\n"), "DigestValue mismatch"},
      {"header changed", tampered("A001", "A002"), "DigestValue mismatch"},
      {"signature changed", tampered("<ds:SignatureValue>", "<ds:SignatureValue>AAAA"), "Invalid SignatureValue"},
      {"other key", signed_answer(kHeaderOk, kBodyOk, w.other), "Invalid SignatureValue"},
      {"forged header first", signed_answer(kHeaderOk, kBodyOk, w.bankX, forged_header),
       "Unexpected answer structure: more than one header, body or AuthSignature"},
      // Left out of the canonical form, so the digest still matches.
      {"comment splits a header value", tampered("<OrderID>A001", "<OrderID>A<!---->001"),
       "Unexpected answer structure: a comment or processing instruction in {urn:org:ebics:H004}header"},
      {"comment splits the body's code", tampered("000000</ReturnCode></body>", "0<!---->00000</ReturnCode></body>"),
       "Unexpected answer structure: a comment or processing instruction in {urn:org:ebics:H004}ReturnCode"},
      {"processing instruction in the header", tampered("<OrderID>A001", "<OrderID>A<?x y?>001"),
       "Unexpected answer structure: a comment or processing instruction in {urn:org:ebics:H004}header"},
      {"authenticated element elsewhere",
       signed_answer(kHeaderOk, kBodyOk + "<Extra authenticate=\"true\">1</Extra>", w.bankX),
       "Unexpected authenticated element {urn:org:ebics:H004}Extra"},
  };
  for (const auto& c : cases) {
    std::string err = error_of<EbicsVerificationError>([&] { p::verify_answer(xml::parse(c.answer), w.bankX); });
    EXPECT_EQ(err, c.error.empty() ? "<no error>" : c.error) << c.name;
  }
}

// -- the exchange --------------------------------------------------------------------------

TEST(Send, ChecksBeforeAnythingIsSent) {
  World& w = world();
  CannedTransport t;
  // The version query needs no bank keys, so the missing URL is the first thing it can fail on.
  auto no_url = w.with_url("");
  EXPECT_EQ(error_of<ValueError>([&] { p::EbicsHEVRequest(*no_url).send(&t); }), "Missing EBICS url");
  auto fresh_store = std::make_shared<MemoryKeyStore>();
  EbicsClient fresh(fresh_store, "secret", settings());
  p::EbicsRequestDownloadTransfer transfer(fresh, std::string("T1"), 2, 3);
  EXPECT_EQ(error_of<ValueError>([&] { transfer.send(&t); }), "Bank public keys missing (call HPB first)");
  // Both refused requests used this transport, so zero posts covers the two of them.
  EXPECT_EQ(t.posts, 0);
  EXPECT_EQ(transfer.xml().find("AuthSignature").size(), 0u);  // not even rendered
}

TEST(Send, ReturnCodesInTheirOrder) {
  World& w = world();
  auto header = [](const std::string& code, const std::string& text) {
    return "<static/><mutable><TransactionPhase>Receipt</TransactionPhase><ReturnCode>" + code + "</ReturnCode>" +
           text + "</mutable>";
  };
  auto body = [](const std::string& code) { return "<ReturnCode authenticate=\"true\">" + code + "</ReturnCode>"; };
  struct Case {
    std::string answer;
    std::string kind;  // "ok", "technical", "functional", "value", "verification"
    int64_t code;
    std::string message;
  };
  // The header's code is judged before the body's is even read: 091002 there wins over 090005 in
  // the body, and also over a body without a code. 031001 and 059999 pass as success, 061001 in
  // the header is a technical error and 090005 in the body a functional one. The code is a decimal
  // number, so 061001 becomes 61001. In "0<x/>00000" only the text before the child element
  // counts, hence '0'. Without a signature the answer fails verification first, whatever its codes
  // say.
  std::vector<Case> cases = {
      {signed_answer(header("061001", "<ReportText>Zugriff verweigert \xc3\xa4</ReportText>"), body("000000"), w.bankX),
       "technical", 61001, "Zugriff verweigert \xc3\xa4"},
      {signed_answer(header("091002", ""), body("090005"), w.bankX), "technical", 91002, ""},
      {signed_answer(header("000000", ""), body("090005"), w.bankX), "functional", 90005, ""},
      {signed_answer(header("031001", ""), body("000000"), w.bankX), "ok", 0, ""},
      {signed_answer(header("059999", ""), body("059999"), w.bankX), "ok", 0, ""},
      {signed_answer(header("x1", ""), body("000000"), w.bankX), "value", 0,
       "invalid header/mutable/ReturnCode in the bank's answer: 'x1' (six digits expected)"},
      // Both codes are required, the header's read first.
      {signed_answer("<static/><mutable><TransactionPhase>Receipt</TransactionPhase></mutable>", body("000000"),
                     w.bankX),
       "value", 0, "missing element in the bank's answer: header/mutable/ReturnCode"},
      {signed_answer(header("000000", ""), "", w.bankX), "value", 0,
       "missing element in the bank's answer: body/ReturnCode"},
      {signed_answer(header("091002", ""), "", w.bankX), "technical", 91002, ""},
      {signed_answer(header("000000", ""), body("0<x/>00000"), w.bankX), "value", 0,
       "invalid body/ReturnCode in the bank's answer: '0' (six digits expected)"},
      {"<ebicsResponse xmlns=\"urn:org:ebics:H004\">" + std::string("<header authenticate=\"true\">") +
           header("061001", "") + "</header><body>" + body("0") + "</body></ebicsResponse>",
       "verification", 0, "Missing AuthSignature"},
      {signed_answer(header("000000", ""), "<ReturnCode>091002</ReturnCode>" + body("000000"), w.bankX),
       "verification", 0, "Unexpected answer structure: more than one DataTransfer or ReturnCode"},
  };
  for (const auto& c : cases) {
    // A new transport for each case, so that the count at the end belongs to one send.
    CannedTransport t;
    t.answer = c.answer;
    p::EbicsRequestDownloadConfirm req(*w.client, std::string("T1"), std::string("0"));
    try {
      xml::Element a = req.send(&t);
      // Reached only if nothing was thrown. A case that expected an error fails here and prints
      // its answer.
      EXPECT_EQ(c.kind, "ok") << c.answer;
      EXPECT_EQ(a.local_name(), "ebicsResponse");
    } catch (const EbicsTechnicalError& e) {
      EXPECT_EQ(c.kind, "technical");
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const EbicsFunctionalError& e) {
      EXPECT_EQ(c.kind, "functional");
      EXPECT_EQ(e.code(), c.code);
    } catch (const EbicsVerificationError& e) {
      EXPECT_EQ(c.kind, "verification");
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const ValueError& e) {
      EXPECT_EQ(c.kind, "value");
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Holds on the error paths too: the answer is judged after the post, and an error does not
    // lead to a second attempt.
    EXPECT_EQ(t.posts, 1);
  }
}

// What int() reads as 0 is no return code: each of these once passed as
// success, in the header and in the body alike.
TEST(Send, AReturnCodeIsExactlySixAsciiDigits) {
  World& w = world();
  auto header = [](const std::string& code) {
    return "<static/><mutable><TransactionPhase>Receipt</TransactionPhase><ReturnCode>" + code +
           "</ReturnCode></mutable>";
  };
  auto body = [](const std::string& code) {
    return "<ReturnCode authenticate=\"true\">" + code + "</ReturnCode>";
  };
  std::string arabic_indic_zeros;
  // The bytes D9 A0 are the UTF-8 form of U+0660, a zero to Unicode but not an ASCII digit. Six of
  // them are six characters in twelve bytes.
  for (int i = 0; i < 6; ++i) arabic_indic_zeros += "\xd9\xa0";
  // "+00000", "-00000" and "00000x" are six characters long, so checking the length alone would
  // let them through. The others are too short, too long or padded with white space.
  const std::vector<std::string> texts = {"0",  "+00000", " 000000", "000000\n", "000000000",
                                          "00000", "",    "-00000",  "00000x",    arabic_indic_zeros};
  for (const std::string& t : texts) {
    // The other position always holds a good code, so the error can only come from the one under
    // test, and its message must name that place.
    for (bool in_header : {true, false}) {
      CannedTransport tr;
      tr.answer = signed_answer(header(in_header ? t : "000000"), body(in_header ? "000000" : t), w.bankX);
      p::EbicsRequestDownloadConfirm req(*w.client, std::string("T1"), std::string("0"));
      std::string where = in_header ? "header/mutable/ReturnCode" : "body/ReturnCode";
      EXPECT_EQ(error_of<ValueError>([&] { req.send(&tr); }),
                "invalid " + where + " in the bank's answer: '" + t + "' (six digits expected)")
          << "[" << t << "] " << where;
      // The same rule where an answer is read.
      EXPECT_THROW(p::Answer(xml::parse(tr.answer)), ValueError) << t;
    }
  }
}

TEST(Send, KeyManagementAnswersAreNotVerifiedButCodesCount) {
  World& w = world();
  CannedTransport t;
  t.answer =
      "<ebicsKeyManagementResponse xmlns=\"urn:org:ebics:H004\"><header authenticate=\"true\"><static/><mutable>"
      "<ReturnCode>000000</ReturnCode></mutable></header><body><ReturnCode authenticate=\"true\">091004"
      "</ReturnCode></body></ebicsKeyManagementResponse>";
  // The answer has no AuthSignature, yet the error is the functional one for 091004 and not a
  // verification error. Its message is empty because the answer carries no ReportText.
  EXPECT_EQ(error_of<EbicsFunctionalError>([&] { p::EbicsNoPubKeyDigestsRequest(*w.client, std::string("HPB")).send(&t); }),
            "");
  // An unverified answer needs both codes just the same.
  t.answer =
      "<ebicsKeyManagementResponse xmlns=\"urn:org:ebics:H004\"><header authenticate=\"true\"><static/><mutable>"
      "<ReturnCode>000000</ReturnCode></mutable></header><body/></ebicsKeyManagementResponse>";
  p::EbicsUnsecuredRequest ini(*w.client, std::string("INI"), std::string("x"));
  EXPECT_EQ(error_of<ValueError>([&] { ini.send(&t); }), "missing element in the bank's answer: body/ReturnCode");
  // With both codes missing, the header's is the one reported, as it is read first.
  t.answer = "<ebicsKeyManagementResponse xmlns=\"urn:org:ebics:H004\"/>";
  p::EbicsNoPubKeyDigestsRequest hpb(*w.client, std::string("HPB"));
  EXPECT_EQ(error_of<ValueError>([&] { hpb.send(&t); }),
            "missing element in the bank's answer: header/mutable/ReturnCode");
  // The version answer has its own code, read by the version query.
  t.answer = "<ebicsHEVResponse xmlns=\"http://www.ebics.org/H000\"/>";
  EXPECT_EQ(p::EbicsHEVRequest(*w.client).send(&t).local_name(), "ebicsHEVResponse");
  // A document type with an entity is refused as a syntax error; the entity is never expanded into
  // the text.
  t.answer = "<!DOCTYPE x [<!ENTITY e \"boom\">]><ebicsHEVResponse xmlns=\"http://www.ebics.org/H000\">&e;</ebicsHEVResponse>";
  EXPECT_THROW(p::EbicsHEVRequest(*w.client).send(&t), XMLSyntaxError);
  t.answer = "not xml";
  EXPECT_THROW(p::EbicsHEVRequest(*w.client).send(&t), XMLSyntaxError);
}

// -- reading answers ------------------------------------------------------------------------

TEST(Answer, ReadsTheAuthenticatedValues) {
  World& w = world();
  std::string key = crypto::random_bytes(16);
  std::string packed = crypto::pack("order data", key);
  // The transaction key is encrypted with the user's own E002 key, the order data with the
  // transaction key. Reading therefore takes two steps: decrypt the key, then unpack the data with
  // it.
  std::string body = "<DataTransfer><DataEncryptionInfo authenticate=\"true\"><EncryptionPubKeyDigest Version=\"E002\" "
                     "Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\">x</EncryptionPubKeyDigest><TransactionKey>" +
                     w.client->keyE().encrypt(key) + "</TransactionKey></DataEncryptionInfo><OrderData>" + packed +
                     "</OrderData></DataTransfer>" + kBodyOk;
  CannedTransport t;
  t.answer = signed_answer(kHeaderOk, body, w.bankX);
  // Unlike send, which hands back the XML element, exchange returns the parsed Answer. The
  // signature and both codes have been checked by then.
  p::Answer a = p::EbicsRequestDownloadInit(*w.client, std::string("STA")).exchange(&t);
  EXPECT_EQ(a.transaction_id(), "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(a.num_segments(), 2);
  EXPECT_EQ(a.segment_number(), 1);
  EXPECT_FALSE(a.last_segment());
  EXPECT_EQ(a.order_id(), "A001");
  EXPECT_EQ(a.header_code(), 0);
  EXPECT_EQ(a.body_code(), 0);
  EXPECT_EQ(a.report_text(), "[EBICS_OK] OK");
  std::string tk = p::decrypt_transaction_key(*w.client, a);
  EXPECT_EQ(tk, key);
  EXPECT_EQ(p::unpack_order_data(a.order_data(), tk), "order data");
  // "order data" is 10 bytes long, so a limit of 5 must stop the unpacking.
  EXPECT_EQ(error_of<ValueError>([&] { p::unpack_order_data(a.order_data(), tk, 5); }),
            "decompressed data exceeds the limit of 5 bytes");

  // A missing value is no error when the Answer is built; it is reported by the accessor that asks
  // for it.
  p::Answer bare(xml::parse("<ebicsResponse xmlns=\"urn:org:ebics:H004\"><header/><body/></ebicsResponse>"));
  EXPECT_EQ(error_of<ValueError>([&] { bare.transaction_id(); }), "missing element in the bank's answer: TransactionID");
  EXPECT_EQ(error_of<ValueError>([&] { bare.order_data(); }), "missing element in the bank's answer: OrderData");

  // A value that is present but malformed is refused by the constructor itself: no accessor is
  // called here.
  EXPECT_EQ(error_of<ValueError>([] {
              p::Answer(xml::parse("<ebicsResponse><header><mutable><SegmentNumber lastSegment=\"yes\">1"
                                   "</SegmentNumber></mutable></header></ebicsResponse>"));
            }),
            "invalid lastSegment attribute in the bank's answer: 'yes'");
  // "1" counts as true alongside the word, as in the boolean type of XML Schema.
  EXPECT_TRUE(p::Answer(xml::parse("<ebicsResponse><header><mutable><SegmentNumber lastSegment=\"1\">1"
                                   "</SegmentNumber></mutable></header></ebicsResponse>"))
                  .last_segment());

  // NumSegments: plain decimal digits, no sign, no blank, no overflow.
  auto num_segments = [](const std::string& text) {
    return p::Answer(xml::parse("<ebicsResponse><header><static><NumSegments>" + text +
                                "</NumSegments></static></header></ebicsResponse>"))
        .num_segments();
  };
  EXPECT_EQ(num_segments("0"), 0);
  EXPECT_EQ(num_segments("0003"), 3);
  // Ten digits are the most that pass; 10000000000 with its eleven is refused. The result needs 64
  // bits, and 18446744073709551616 is 2 to the power of 64, which would wrap to 0 in an unchecked
  // conversion.
  EXPECT_EQ(num_segments("9999999999"), 9999999999);
  for (const char* bad : {"-1", "+1", " 1", "1 ", "", "1.0", "18446744073709551616", "10000000000"})
    EXPECT_EQ(error_of<ValueError>([&] { num_segments(bad); }),
              std::string("invalid NumSegments in the bank's answer: '") + bad + "'")
        << bad;

  // A key encrypted for somebody else says so at once.
  p::Answer wrong(xml::parse(
      "<ebicsResponse xmlns=\"urn:org:ebics:H004\"><body><DataTransfer><DataEncryptionInfo><TransactionKey>" +
      w.other.encrypt(key) + "</TransactionKey></DataEncryptionInfo></DataTransfer></body></ebicsResponse>"));
  EXPECT_EQ(error_of<ValueError>([&] { p::decrypt_transaction_key(*w.client, wrong); }),
            "the transaction key cannot be decrypted with the user's encryption key (E002)");
}

TEST(Zlib, SizeCapRefusesAWholeBomb) {
  // 52,428,800 equal bytes shrink to a small fraction of that, and the limit below is 1,048,576
  // bytes of output.
  std::string bomb = crypto::zlib_compress(std::string(50u << 20, 'A'));
  EXPECT_THROW(crypto::zlib_decompress(bomb, 1u << 20), ValueError);
  // The limit is inclusive: three bytes pass a limit of 3, four do not.
  EXPECT_EQ(crypto::zlib_decompress(crypto::zlib_compress("abc"), 3), "abc");
  EXPECT_THROW(crypto::zlib_decompress(crypto::zlib_compress("abcd"), 3), ValueError);
}

// -- threads ---------------------------------------------------------------------------------

TEST(Send, SeveralClientsFromSeveralThreads) {
  World& w = world();
  std::vector<std::unique_ptr<EbicsClient>> clients;
  // Four clients, one for each thread, all on the one key store.
  for (int i = 0; i < 4; ++i) clients.push_back(w.with_url("http://127.0.0.1:9/ebics"));
  // Has no counter and records nothing, so concurrent calls only read the answer. It must be set
  // before the first thread starts.
  struct Echo : HttpTransport {
    std::string answer;
    std::string post(const std::string&, std::string_view) override { return answer; }
  } t;
  t.answer = signed_answer(kHeaderOk, kBodyOk, w.bankX);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (auto& c : clients)
    threads.emplace_back([&, cl = c.get()] {
      // The threads only count successes, and the check comes after the join. Four threads with
      // ten rounds each make 40.
      for (int i = 0; i < 10; ++i) {
        p::Answer a = p::EbicsRequestDownloadConfirm(*cl, std::string("T1"), std::string("0")).exchange(&t);
        if (a.order_id() == "A001") ++ok;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 40);
}

// -- HPB ----------------------------------------------------------------------------------------

namespace {
std::string hpb_answer(const EbicsClient& c, const EbicsKey& x, const EbicsKey& e, const std::string& x_version,
                       bool with_e_modulus = true) {
  // Builds the element for one key. With mod false the Modulus is left out and the rest stays
  // valid, which isolates the error for that one element.
  auto info = [](const char* name, const char* vtag, const EbicsKey& k, const std::string& v, bool mod) {
    return std::string("<") + name + "><PubKeyValue><ds:RSAKeyValue>" +
           (mod ? "<ds:Modulus>" + k.mod().base64 + "</ds:Modulus>" : std::string()) + "<ds:Exponent>" +
           k.exp().base64 + "</ds:Exponent></ds:RSAKeyValue></PubKeyValue><" + vtag + ">" + v + "</" + vtag + "></" +
           name + ">";
  };
  std::string data =
      "<HPBResponseOrderData xmlns=\"urn:org:ebics:H004\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">" +
      info("AuthenticationPubKeyInfo", "AuthenticationVersion", x, x_version, true) +
      info("EncryptionPubKeyInfo", "EncryptionVersion", e, "E002", with_e_modulus) +
      "<HostID>HOST1</HostID></HPBResponseOrderData>";
  // A new transaction key for each answer, encrypted for client c. Only that client can open the
  // answer, so it has to be sent through the same one.
  std::string key = crypto::random_bytes(16);
  return "<ebicsKeyManagementResponse xmlns=\"urn:org:ebics:H004\" Version=\"H004\" Revision=\"1\"><header "
         "authenticate=\"true\"><static/><mutable><ReturnCode>000000</ReturnCode></mutable></header><body>"
         "<DataTransfer><DataEncryptionInfo authenticate=\"true\"><TransactionKey>" +
         c.keyE().encrypt(key) + "</TransactionKey></DataEncryptionInfo><OrderData>" + crypto::pack(data, key) +
         "</OrderData></DataTransfer><ReturnCode authenticate=\"true\">000000</ReturnCode></body>"
         "</ebicsKeyManagementResponse>";
}
}  // namespace

TEST(Hpb, StoresBothKeysOrNeither) {
  World& w = world();
  // A store of its own, because this test adds bank keys and the shared one already has them.
  auto store = std::make_shared<MemoryKeyStore>();
  EbicsClient c(store, "secret", settings());
  CannedTransport t;
  auto pending = [&] {
    int n = 0;
    // rfind with position 0 is a test for the prefix. Bank keys that are received but not yet
    // activated are stored under names starting with "_HOST1.".
    for (const auto& [name, v] : store->items()) n += name.rfind("_HOST1.", 0) == 0;
    return n;
  };
  t.answer = hpb_answer(c, w.bankX, w.bankE, "X001");
  EXPECT_EQ(error_of<ValueError>([&] { p::send_hpb(c, &t); }), "Unsupported bank key version \"X001\" (X002 expected)");
  t.answer = hpb_answer(c, w.bankX, w.bankE, "X002", false);
  EXPECT_EQ(error_of<ValueError>([&] { p::send_hpb(c, &t); }),
            "missing element in the bank's key data: EncryptionPubKeyInfo/Modulus");
  // In the second answer the authentication key was complete and only the encryption key was
  // faulty. Still nothing was stored, so both must be checked before the first is written.
  EXPECT_EQ(pending(), 0);
  t.answer = hpb_answer(c, w.bankX, w.bankE, "X002");
  std::string text = p::send_hpb(c, &t);
  // The text for the user lists the authentication key first, then the encryption key.
  EXPECT_EQ(text, w.bankX.text() + "\n" + w.bankE.text());
  EXPECT_EQ(pending(), 2);
  // Stored is not active: until activate_bank_keys is called, the client behaves as if it had no
  // bank key.
  EXPECT_EQ(c.bankX(), nullptr);
  c.activate_bank_keys();
  EXPECT_EQ(c.bankX()->hash().hex, w.bankX.hash().hex);
  EXPECT_EQ(c.bankE()->hash().hex, w.bankE.hash().hex);
}
