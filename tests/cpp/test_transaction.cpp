/*
 * Checks the path order data takes on its way to and from the bank: compress, optionally encrypt,
 * base64-encode, cut into segments, and the way back, whole or piece by piece. The pack test
 * compares the streamed result with reference_pack, which runs the same steps one at a time; the
 * unpack tests damage, split or extend packed text and pin the reading or the error type that
 * results. The remaining tests cover digest signatures, order parameters, pending order lookup,
 * payment text checks and zip archives loaded from the test data directory. The tests share only
 * constants and the small helpers at the top, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "ebics/client_key.hpp"
#include "ebics/crypto.hpp"
#include "ebics/encoding.hpp"
#include "ebics/error.hpp"
#include "ebics/transaction.hpp"

using namespace ebics;
namespace c = ebics::crypto;
namespace p = ebics::protocol;

namespace {

// Binary mode keeps archive bytes unchanged on platforms that translate line ends. A file that
// cannot be opened gives an empty string rather than an error, so a wrong data directory shows up
// later, as a failed archive read.
std::string slurp(const std::string& name) {
  std::ifstream f(std::string(EBICS_TEST_DATA) + "/zip/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The C++ standard fixes the output sequence of mt19937, so a seed gives the same numbers on every
// platform and a failing case can be repeated. The conversion to char keeps the low byte of each
// number; zero bytes can occur, so the result must be handled by length.
std::string random_text(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& ch : s) ch = char(rng());
  return s;
}

// What the pipeline must equal: the one-piece steps of the key file code.
std::string reference_pack(const std::string& data, const std::string& key) {
  std::string z = c::zlib_compress(data);
  // Compression has to come before encryption, because cipher text no longer shrinks. An empty key
  // leaves the encryption step out altogether, which is how pack is called for unencrypted data
  // below.
  if (!key.empty()) z = c::aes_encrypt(z, key);
  return base64_encode(z);
}

TEST(Segments, CutThePackedTextIntoFullBlocksAndTheRest) {
  // Each expected segment is an offset and a length. A text of exactly B characters must give one
  // segment with no empty one after it, and an empty text gives none; B * 5 / 2 gives two full
  // blocks and a rest of B / 2 starting at 2 * B.
  const size_t B = p::kSegmentChars;
  struct Case {
    size_t length;
    std::vector<p::Segment> want;
  } cases[] = {
      {0, {}},
      {24, {{0, 24}}},
      {B, {{0, B}}},
      {B + 4, {{0, B}, {B, 4}}},
      {B * 5 / 2, {{0, B}, {B, B}, {2 * B, B / 2}}},
  };
  for (const Case& k : cases) EXPECT_EQ(p::segment_text(k.length), k.want) << k.length;
}

TEST(Pack, StreamedPipelineGivesTheBytesOfTheOnePieceSteps) {
  // Sizes around the pipeline's buffers (192 KiB) and the AES block.
  const std::string key = "0123456789abcdef";
  for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(196607), size_t(196608),
                   size_t(196609), size_t(3 * 196608 + 5)}) {
    for (unsigned compressible = 0; compressible < 2; ++compressible) {
      // Random bytes hardly shrink, so about n bytes reach the later steps, while a run of one
      // letter collapses to a short stream. Seeding with n gives each size its own repeatable
      // data.
      std::string data = compressible ? std::string(n, 'x') : random_text(n, unsigned(n));
      for (const std::string& k : {std::string(), key}) {
        std::string packed = c::pack(data, k);
        ASSERT_EQ(packed, reference_pack(data, k)) << n << " " << compressible << " " << k.size();
        ASSERT_EQ(c::unpack(packed, k), data) << n;
      }
    }
  }
}

TEST(Unpack, PaddingIsTheLastByteWhateverItSays) {
  const std::string key(16, 'k');
  std::string z = c::zlib_compress("payload");
  // At least 40 bytes of filler after the stream; the last byte removes
  // exactly them, more than a block's worth.
  size_t total = (z.size() + 40 + 15) / 16 * 16, fill = total - z.size();
  // Rounding z.size() + 55 down to a multiple of 16 yields a fill of 40 to 55. With a z of 15
  // bytes, total is 70 / 16 * 16 = 64 and fill is 49. The count includes the last byte itself,
  // hence fill - 1 filler characters before it.
  std::string plain = z + std::string(fill - 1, 'J') + char(fill);
  // The text already has its padding and fills whole blocks, so it goes through the bare CBC call.
  // The initial vector must match the one used for unpacking, or the first block, where the
  // compressed stream begins, would come out garbled.
  std::string text = base64_encode(c::aes_cbc_encrypt(key, std::string(16, '\0'), plain));
  EXPECT_EQ(c::unpack(text, key), "payload");
  // A count of zero or beyond the data leaves nothing to inflate.
  std::string zero = z + std::string(16 - z.size() % 16, '\0');
  EXPECT_THROW(c::unpack(base64_encode(c::aes_cbc_encrypt(key, std::string(16, '\0'), zero)), key), c::ZlibError);
}

TEST(Unpack, StrayCharactersTakeTheLenientReading) {
  const std::string key(16, 'k');
  std::string data = random_text(600000, 7);
  std::string packed = c::pack(data, key);
  // Offset 400000 is a multiple of four, so the three stray characters fall between two base64
  // groups. A decoder that counted them would read every later group shifted.
  std::string broken = packed.substr(0, 400000) + "\r\n*" + packed.substr(400000);
  EXPECT_EQ(c::unpack(broken, key), data);
}

TEST(Unpack, PiecesSplitAnywhereGiveTheWholeTextsResult) {
  // Download segments cut the text at any character, also inside a base64
  // group, in the padding or among stray characters.
  const std::string key = "0123456789abcdef";
  std::string data = random_text(300000, 3) + std::string(300000, 'z');
  std::string packed = c::pack(data, key);
  // 1001 leaves a remainder of 1 when divided by four, so here the stray characters sit inside a
  // group, after its first character.
  std::string messy = packed.substr(0, 1001) + "\n \n" + packed.substr(1001);
  for (const std::string& text : {packed, messy}) {
    for (size_t piece : {size_t(1), size_t(3), size_t(1000), size_t(262147)}) {
      c::ByteBuffer out;
      // The unpacker writes into out, which is declared first and therefore destroyed after it.
      // The content is compared only after finish, once the held-back end of the data has been
      // dealt with.
      c::Unpacker u(key, out);
      for (size_t i = 0; i < text.size(); i += piece) {
        // This runs before every feed, the last one included: with pieces of one character, the
        // unpacker may not report the end while even a single character is still to come.
        EXPECT_FALSE(u.complete()) << "order data ended before its text did";
        u.feed(std::string_view(text).substr(i, piece));
      }
      u.finish();
      ASSERT_EQ(out.view(), data) << piece;
    }
  }
}

TEST(Unpack, KnowsWhenTheOrderDataHasEnded) {
  // What a bank sends after that is no order data (a download that goes on).
  for (const std::string& data : {std::string("ab"), std::string("abc"), random_text(5000, 1)}) {
    std::string packed = c::pack(data, "0123456789abcdef");
    c::ByteBuffer out;
    c::Unpacker u("0123456789abcdef", out);
    u.feed(packed);
    u.feed(packed);  // the last segment again
    EXPECT_TRUE(u.complete()) << data.size();
  }
}

TEST(Unpack, ReportsTheTextsErrorsBeforeTheDecompressionsOwn) {
  const std::string key = "0123456789abcdef";
  // 5000 bytes padded to the next block are 5008, which is 6680 base64 characters. Dropping five
  // leaves a last group of three characters; dropping four decodes to 5007 bytes, 15 past a block
  // boundary. Both faults must win over the ZlibError that the content itself would cause.
  std::string garbage = base64_encode(c::aes_encrypt(random_text(5000, 9), key));
  EXPECT_THROW(c::unpack(garbage, key), c::ZlibError);
  EXPECT_THROW(c::unpack(garbage.substr(0, garbage.size() - 5), key), TypeError);  // broken padding
  EXPECT_THROW(c::unpack(garbage.substr(0, garbage.size() - 4), key), ValueError);  // not whole blocks
  EXPECT_THROW(c::unpack(garbage, "short"), ValueError);
  EXPECT_THROW(c::unpack("", key), ValueError);
  EXPECT_THROW(c::unpack("", ""), c::ZlibError);
  // Padding that completes a quantum ends the text, whatever follows.
  std::string plain = c::pack("abc");
  EXPECT_EQ(c::unpack(plain + "=AAAA"), "abc");
}

TEST(Unpack, RefusesDataBeyondTheLimitBeforeHoldingIt) {
  std::string data(1000000, 'a');
  std::string packed = c::pack(data, "0123456789abcdef");
  c::ByteBuffer out;
  EXPECT_THROW(c::unpack_into(packed, "0123456789abcdef", out, 999999), ValueError);
  EXPECT_LE(out.capacity(), size_t(1000000));  // the limit and one byte
  c::ByteBuffer exact;
  // The limit is inclusive: 1000000 bytes pass a limit of 1000000, while 999999 is refused above.
  c::unpack_into(packed, "0123456789abcdef", exact, 1000000);
  EXPECT_EQ(exact.view(), data);
}

TEST(DataDigest, SignatureIsTheOneOverTheOriginalOrderData) {
  // The bank checks an HVE signature as the electronic signature over the
  // pending order's data, of which it lists only the digest.
  const EbicsKey a006 = EbicsKey::generate("A006");
  // Both objects hold the same RSA key and differ only in the signature version, so one digest can
  // be signed under either scheme.
  const EbicsKey a005 = EbicsKey::from_der("A005", a006.der());
  std::string order = "<Document>\r\npayment</Document>\n";
  std::string clean = "<Document>payment</Document>";
  std::string digest = c::sha256(clean);

  std::string s5 = base64_decode(p::sign_data_digest(a005, digest));
  EXPECT_TRUE(a005.verify_raw(clean, s5));
  EXPECT_EQ(s5, a005.sign_raw(clean));  // PKCS#1 v1.5 is deterministic
  // PSS signatures contain a random salt, so two runs differ and the signature can only be
  // verified, not compared with another one as for A005.
  std::string s6 = base64_decode(p::sign_data_digest(a006, digest));
  EXPECT_TRUE(a006.verify_raw(digest, s6));  // the PSS message is the digest

  // Signing the digest bytes like order data signs something else.
  EXPECT_FALSE(a005.verify_raw(clean, a005.sign_raw(digest)));
  EXPECT_THROW(p::sign_data_digest(a005, digest.substr(1)), ValueError);
}

TEST(OrderParams, DatesAndTypes) {
  // Follows the keys through nested maps and returns the text at the end. A missing key gives a
  // marker string, so the assertion prints a readable mismatch instead of following a null
  // pointer.
  auto text = [](const xml::Value& v, std::initializer_list<const char*> path) {
    const xml::Value* cur = &v;
    for (const char* step : path) {
      const xml::Value* next = nullptr;
      for (const auto& [k, val] : cur->map())
        if (k == step) next = &val;
      if (!next) return std::string("<missing>");
      cur = next;
    }
    return cur->text();
  };
  EXPECT_TRUE(p::date_range_params(std::nullopt, std::nullopt).map().empty());
  xml::Value only_end = p::date_range_params(std::nullopt, DateTime{2000, 6, 30});
  EXPECT_EQ(text(only_end, {"DateRange", "Start"}), "2000-01-01");
  EXPECT_EQ(text(only_end, {"DateRange", "End"}), "2000-06-30");
  DateTime with_time{2014, 1, 2, true, 23, 59, 59, 0};
  // Only the date part of the start is used; the time 23:59:59 neither appears in the text nor
  // moves the day.
  xml::Value only_start = p::date_range_params(with_time, std::nullopt);
  EXPECT_EQ(text(only_start, {"DateRange", "Start"}), "2014-01-02");
  EXPECT_EQ(text(only_start, {"DateRange", "End"}), p::format_date(p::today()));

  EXPECT_EQ(text(p::order_types_params(std::vector<std::string>{"CCT", "CDD"}), {"OrderTypes"}), "CCT CDD");
  EXPECT_EQ(p::normalise_order_type(" cct\t\n"), "CCT");
  EXPECT_EQ(p::normalise_order_type("stra\xc3\x9f"), "STRA\xc3\x9f");  // ASCII letters only
}

TEST(PendingOrders, LookUpByOrderIdAndPartnerExactly) {
  const std::string listing =
      "<HVZResponseOrderData xmlns='urn:org:ebics:H004'>"
      "<OrderDetails><OrderID>A001</OrderID><OrderType>CCT</OrderType><DataDigest Algorithm='x'>Zm9v</DataDigest>"
      "<OriginatorInfo><PartnerID>OTHER</PartnerID></OriginatorInfo></OrderDetails>"
      "<OrderDetails><OrderID>A001</OrderID><OrderType>CDD</OrderType><DataDigest>YmFy</DataDigest>"
      "<OriginatorInfo><PartnerID>PARTNER</PartnerID></OriginatorInfo></OrderDetails>"
      "<OrderDetails><OrderID>A001</OrderID><OrderType>CD1</OrderType><DataDigest>YmF6</DataDigest>"
      "<OriginatorInfo><PartnerID>PARTNER</PartnerID></OriginatorInfo></OrderDetails>"
      "</HVZResponseOrderData>";
  // Three entries have the id A001. The first belongs to another partner and the other two both
  // match, so the result CDD also fixes that the first match in listing order wins.
  auto found = p::find_pending_order(listing, "A001", "PARTNER", true);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->order_type, "CDD");
  EXPECT_EQ(found->data_digest, "YmFy");
  EXPECT_EQ(p::find_pending_order(listing, "A001", "OTHER", false)->order_type, "CCT");
  for (const char* id : {"a001", " A001", "A002"}) EXPECT_FALSE(p::find_pending_order(listing, id, "PARTNER", true));

  // Children read in the namespace of their parent: a matching entry that
  // lacks one is an error, not a miss.
  const std::string broken =
      "<HVUResponseOrderData xmlns='urn:org:ebics:H004'><OrderDetails><OrderID>A001</OrderID>"
      "<OriginatorInfo><PartnerID xmlns='urn:other'>PARTNER</PartnerID></OriginatorInfo>"
      "</OrderDetails></HVUResponseOrderData>";
  EXPECT_THROW(p::find_pending_order(broken, "A001", "PARTNER", false), AttributeError);
  EXPECT_THROW(p::find_pending_order("<HVUResponseOrderData/>", "A001", "P", false), AttributeError);
}

TEST(SepaText, PlainTextChecksOfThePaymentFiles) {
  const std::string trf = "<PmtMtd>TRF</PmtMtd>", dd = "<PmtMtd>DD</PmtMtd>";
  struct Case {
    const char* order_type;
    std::string text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"CCT", "<x>" + trf + "</x>", nullptr},
      {"CCT", dd + "<Cd>CORE</Cd>", "expected SEPA TRF document"},
      {"CDD", dd + "<Cd>CORE</Cd>", nullptr},
      {"CDD", "<Cd>CORE</Cd>", "expected SEPA DD CORE document"},
      {"CDD", dd + "<Cd>COR1</Cd>", "expected SEPA DD CORE document"},
      {"CD1", dd + "<Cd>CORE</Cd><Cd>COR1</Cd>", nullptr},
      {"CDB", dd + "<Cd> B2B</Cd>", "expected SEPA DD B2B document"},
      {"CDB", "", "expected SEPA DD B2B document"},
  };
  // The checks look for literal text, not XML structure: a blank before B2B is enough to fail, and
  // CORE beside COR1 does not disturb CD1. ADD_FAILURE does not end the loop, so the remaining
  // cases still run after a wrong acceptance.
  for (const Case& k : cases) {
    if (!k.error) {
      EXPECT_TRUE(p::check_sepa_text(k.order_type, k.text)) << k.order_type << k.text;
      continue;
    }
    try {
      p::check_sepa_text(k.order_type, k.text);
      ADD_FAILURE() << k.order_type << " accepted " << k.text;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), k.error);
    }
  }
}

TEST(Zip, MembersInDirectoryOrderWithTheHostsNames) {
  p::ArchiveMembers m = p::read_zip(slurp("names.zip"));
  std::vector<std::string> names;
  for (const auto& [n, d] : m) names.push_back(n);
  // The literal is split after \x9f because a hex escape takes in every hex digit that follows,
  // and the e of e.xml is one.
  EXPECT_EQ(names, (std::vector<std::string>{"a.xml", "b.xml", "dir/", "Stra\xc3\x9f"
                                             "e.xml",
                                             "\xc3\xbc"}));
  EXPECT_EQ(m[0].second, "<a>" + std::string(3000, 'x') + "</a>");  // deflated
  EXPECT_EQ(m[1].second, "<b/>");                                     // stored
  EXPECT_EQ(m[2].second, "");
  EXPECT_TRUE(p::read_zip(slurp("empty.zip")).empty());
}

// members.zip is names.zip with a second a.xml at its end: handed out by
// name, one of the two would be lost.
TEST(Zip, TwoMembersOfOneNameAreRefused) {
  try {
    p::read_zip(slurp("members.zip"));
    ADD_FAILURE() << "an archive with two members named a.xml was read";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "the archive holds two members named a.xml");
  }
}

TEST(Zip, LimitsAndBrokenArchives) {
  std::string members = slurp("names.zip");
  // Only ValueError counts as a refusal; an exception of an unrelated type leaves the lambda and
  // fails the test.
  auto refuses = [](const std::string& data, const p::ArchiveLimits& lim) {
    try {
      p::read_zip(data, lim);
    } catch (const ValueError&) {
      return true;
    }
    return false;
  };
  EXPECT_TRUE(refuses(members, {4, 1 << 20, 1 << 20}));  // five members
  EXPECT_TRUE(refuses(members, {10, 3000, 1 << 20}));    // a.xml holds 3007 bytes
  EXPECT_TRUE(refuses(members, {10, 1 << 20, 3018}));    // all of them together
  // The limits are member count, bytes per member and bytes in total, all inclusive. a.xml has 3 +
  // 3000 + 4 = 3007 bytes and b.xml 4; with 8 more in the last two members the total is 3019, so
  // 3018 is refused above.
  EXPECT_FALSE(refuses(members, {5, 3007, 3019}));

  // A directory that understates a member's size: reading stops at it.
  EXPECT_THROW(p::read_zip(slurp("lying.zip")), p::BadZipFile);
  EXPECT_THROW(p::read_zip("not a zip file"), p::BadZipFile);
  EXPECT_THROW(p::read_zip(""), p::BadZipFile);
  // A zip archive ends with a record of 22 bytes when it has no comment, so cutting 30 bytes
  // removes it and the end of the directory before it.
  std::string truncated = members.substr(0, members.size() - 30);
  EXPECT_THROW(p::read_zip(truncated), p::BadZipFile);
}

}  // namespace
