/*
 * Checks how the EBICS client keeps its keys and prints its initialisation letter. Key entries are
 * followed from their JSON text through a client that creates them, a second one that reloads them
 * and a passphrase change that re-encrypts them. The storage tests run once against a file in a
 * temporary directory and once against a store in memory. The letter tests build on freshly
 * generated keys, so they compare with values computed from those keys instead of fixed text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ebics/client.hpp"
#include "ebics/encoding.hpp"
#include "ebics/error.hpp"

using namespace ebics;

namespace {

// The defaults describe a valid client, so a test alters just the field it is about.
ClientSettings settings(std::string keyversion = "A006") {
  ClientSettings s;
  s.url = "https://bank.example/ebics";
  s.hostid = "BANK1";
  s.partnerid = "PARTNER";
  s.userid = "USER";
  s.keyversion = std::move(keyversion);
  return s;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// mkdtemp fills in the X characters in place. The destructor also runs when a failed ASSERT
// returns early from the test.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/ebics-client-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

}  // namespace

TEST(KeyFile, JsonLikeTheHost) {
  EXPECT_EQ(key_file_text({}), "{}");
  EXPECT_EQ(key_file_text({{"A006", "abc="}, {"_H\xc3\xa4.X002", "q\"\\\n"}}),
            "{\n  \"A006\": \"abc=\",\n  \"_H\\u00e4.X002\": \"q\\\"\\\\\\n\"\n}");
  KeyEntries back = parse_key_file("{\"b\": \"1\", \"a\": \"2\"}");
  ASSERT_EQ(back.size(), 2u);
  // Entries keep the order of the text, b before a, and are not sorted by name.
  EXPECT_EQ(back[0].first, "b");
  EXPECT_EQ(back[1].first, "a");
  EXPECT_THROW(parse_key_file("[]"), ValueError);
  EXPECT_THROW(parse_key_file("{\"a\": 1}"), ValueError);
  EXPECT_THROW(parse_key_file("{"), ValueError);
  // The version follows the last dot; cutting at the first would give "1.X002".
  EXPECT_EQ(entry_key_version("_BANK.1.X002"), "X002");
  EXPECT_EQ(entry_key_version("A006"), "A006");
}

TEST(Client, ArgumentChecksInOrder) {
  // Protocol version, key version and passphrase are all wrong here, so the message shows which
  // check comes first.
  auto s = settings("x");
  s.version = "H003";
  try {
    EbicsClient::check_arguments(s, "");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unsupported protocol version 'H003'");
  }
  EXPECT_THROW(EbicsClient::check_arguments(settings("a006"), "p"), ValueError);
  EXPECT_THROW(EbicsClient::check_arguments(settings(), ""), ValueError);
  EXPECT_NO_THROW(EbicsClient::check_arguments(settings("A004"), "p"));
}

TEST(Client, NewKeysFileAndReload) {
  TempDir dir;
  std::string path = dir.path + "/keys.json";
  EbicsClient c(path, "pass", settings());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  KeyEntries entries = read_key_file(path);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "A006");
  EXPECT_EQ(slurp(path), key_file_text(c.keys().items()));

  EbicsClient again(path, "pass", settings());
  EXPECT_EQ(again.keyA().hash().hex, c.keyA().hash().hex);
  EXPECT_EQ(again.keyE().hash().hex, c.keyE().hash().hex);
  EXPECT_EQ(again.bankE(), nullptr);

  // Bank keys: pending, activated, reloaded.
  EbicsKey bank = EbicsKey::from_components("X002", {c.keyX().mod().base64, "AQAB"});
  // The bank keys reuse the client's own moduli with exponent 65537, so their hashes can be
  // compared with keys already at hand.
  EbicsKey bankE = EbicsKey::from_components("E002", {c.keyE().mod().base64, "AQAB"});
  again.store_pending_bank_key(bank);
  again.store_pending_bank_key(bankE);
  again.save_if_keyfile();
  again.activate_bank_keys();
  ASSERT_NE(again.bankX(), nullptr);
  EXPECT_EQ(again.bankX()->hash().hex, c.keyX().hash().hex);
  // A new client knows only what the file holds, so this shows that the bank keys reached it.
  EbicsClient third(path, "pass", settings());
  ASSERT_NE(third.bankE(), nullptr);
  EXPECT_EQ(third.bankE()->hash().hex, c.keyE().hash().hex);

  third.change_passphrase("new");
  EXPECT_THROW(EbicsClient(path, "pass", settings()), ValueError);
  EbicsClient fourth(path, "new", settings());
  // Three own keys plus two bank keys: activation must leave no extra pending entries behind.
  EXPECT_EQ(fourth.keys().items().size(), 5u);
}

TEST(Client, MemoryStoreAndAllOrNothingPassphrase) {
  auto store = std::make_shared<MemoryKeyStore>();
  EbicsClient c(store, "pass", settings("A005"));
  EXPECT_FALSE(c.keyfile().has_value());
  EXPECT_EQ(store->items().size(), 3u);
  EXPECT_THROW(c.save_keys(), ValueError);
  // This entry cannot be opened with the client's passphrase, so the change has to fail without
  // having altered the other entries.
  store->set("OTHER.E002", c.keyE().export_key("not the passphrase"));
  KeyEntries before = store->items();
  EXPECT_THROW(c.change_passphrase("new"), ValueError);
  EXPECT_EQ(store->items(), before);
  EXPECT_EQ(c.passphrase(), "pass");

  // Only the signature key is present, and the error must name the first absent one.
  auto other = std::make_shared<MemoryKeyStore>(KeyEntries{{"A005", before[0].second}});
  try {
    EbicsClient missing(other, "pass", settings("A005"));
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "E002");
  }
}

#include "ebics/client_letter.hpp"

TEST(Letter, TemplateAndFields) {
  EXPECT_EQ(kIniLetterTemplate.size(), 1810u);
  EXPECT_EQ(std::count(kIniLetterTemplate.begin(), kIniLetterTemplate.end(), '\n'), 101);
  EXPECT_EQ(kIniLetterTemplate.substr(0, 35), "\nEBICS-Initialisierungsbrief (INI)\n");
  EXPECT_EQ(kIniLetterTemplate.substr(kIniLetterTemplate.size() - 2), "\n\n");

  auto store = std::make_shared<MemoryKeyStore>();
  EbicsClient c(store, "pass", settings());
  LocalTime t{2024, 3, 5, 7, 8, 9};
  std::string text = ini_letter_text(c.keyA(), c.keyE(), c.keyX(), "Bank \xc3\xa4", "USER", "PARTNER", t);
  // Day and month are padded to two digits: {2024, 3, 5} prints as 05.03.2024.
  EXPECT_NE(text.find("Datum       05.03.2024\nUhrzeit     07:08:09\nEmpf\xc3\xa4nger   Bank \xc3\xa4\n"
                      "User-ID     USER\nKunden-ID   PARTNER\n"),
            std::string::npos);
  EXPECT_NE(text.find("(A006)\n----"), std::string::npos);
  EXPECT_NE(text.find("Exponent (24 Bit):\n\n01  00  01\n\nModulus (2048 Bit):\n"), std::string::npos);
  // Each key's hash in blocks of two upper-case digits, two lines of 16.
  for (const EbicsKey* k : {&c.keyA(), &c.keyX(), &c.keyE()}) {
    std::string blocks = block_format(k->hash().hex, 2, "  ", 64, "0");
    // 64 hex digits make 32 pairs, hence two lines with one break between them and none at the
    // end.
    EXPECT_EQ(std::count(blocks.begin(), blocks.end(), '\n'), 1);
    EXPECT_NE(text.find("Hash (SHA-256):\n\n" + blocks + "\n"), std::string::npos);
  }
  // Signature key on the INI page, X002 on the first HIA page, E002 on the second.
  size_t hia1 = text.find("(HIA) - Seite 1/2"), hia2 = text.find("(HIA) - Seite 2/2");
  EXPECT_LT(text.find(block_format(c.keyA().hash().hex, 2, "  ", 64, "0")), hia1);
  size_t x = text.find(block_format(c.keyX().hash().hex, 2, "  ", 64, "0"));
  EXPECT_GT(x, hia1);
  EXPECT_LT(x, hia2);
  // A missing block would give npos and pass this comparison too, but the loop above has already
  // found all three hashes in the text.
  EXPECT_GT(text.find(block_format(c.keyE().hash().hex, 2, "  ", 64, "0")), hia2);
  // A lone ff byte is not valid UTF-8.
  EXPECT_THROW(ini_letter_text(c.keyA(), c.keyE(), c.keyX(), "\xff", "U", "P", t), ValueError);
  EXPECT_EQ(format_named("a%%b%(X)s", {{"X", "1"}}), "a%b1");
  EXPECT_THROW(format_named("%(Y)s", {{"X", "1"}}), KeyError);
}
