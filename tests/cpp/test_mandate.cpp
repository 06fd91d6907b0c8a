/*
 * Runs the mandate store against a throwaway directory: paths, creation, updates, signing, export
 * and locking. The fixture pins the clock to 2025-03-05 09:30, so dates in the stored records can
 * be compared as literal text. For signing, a page with a drawn barcode is saved as PNG and handed
 * to sign(). Refusal tests compare the stored bytes before and after the call. The lock test forks
 * a child that stops while it holds the lock of a record.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ebics/clock.hpp"
#include "ebics/code39.hpp"
#include "ebics/error.hpp"
#include "ebics/image.hpp"
#include "ebics/mandate.hpp"
#include "ebics/sepa_info.hpp"

using namespace ebics;
namespace md = ebics::mandate;

namespace {

// A file that cannot be opened reads as an empty string, without an error. Binary mode keeps the
// bytes unchanged for the exact comparisons below.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The stream closes on return, so the data is in the file before the next call opens it.
void spit(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

class MandateStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/test_mandate_XXXXXX";
    dir_ = mkdtemp(tmpl);
    set_clock(std::make_shared<FixedClock>(DateTime{2025, 3, 5, true, 9, 30, 0, 0}));
  }
  void TearDown() override {
    // Drops the fixed clock, which would otherwise stay installed for tests that run later.
    set_clock(nullptr);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Every call names the same directory, so a second Store made within one test would work on the
  // same files.
  md::Store make() {
    md::Party creditor{"DE89370400440532013000", "COBADEFFXXX", "Creditor GmbH", "DE", "Berlin", "10115",
                       "Hauptstr. 1", std::nullopt};
    return md::Store(dir_ + "/store", creditor, "DE98ZZZ09999999999");
  }
  // Leaves the signature unset, which makes the mandate an unsigned one that sign() can still
  // accept.
  md::NewMandate debtor() {
    md::NewMandate m;
    m.debtor = {"DE89370400440532013000", "COBADEFFXXX", "Juergen Mueller", "DE", "Muenchen", "80331",
                "Hauptstr. 2", std::nullopt};
    return m;
  }
  std::string dir_;
};

// A scanned page: the barcode of ref drawn at 0.5 mm modules on an A4 page
// of h pixels, optionally turned.
image::Gray scan_of(const std::string& ref, uint32_t w, uint32_t h, bool turned) {
  image::Gray g;
  g.width = w;
  g.height = h;
  // Light grey paper (240) and dark grey bars (20) instead of pure white and black. The size_t
  // cast keeps the product out of 32-bit arithmetic.
  g.pixels.assign(size_t(w) * h, 240);
  // A4 is 297 mm high, so h / 594 pixels are 0.5 mm: 1754 / 594 gives 2 pixels. The max keeps bars
  // visible on very small pages.
  uint32_t m = std::max<uint32_t>(1, h / 594), x = w / 10;
  for (char c : code39::symbol_text(ref, true)) {
    const char* p = code39::pattern(c);
    for (int e = 0; e < 9; ++e) {
      // With three wide elements out of nine, a character takes 6 + 3 * 3 = 15 modules, and 16
      // with the gap after it.
      uint32_t ew = p[e] == 'w' ? 3 * m : m;
      // Even elements are bars and odd ones spaces; a space draws nothing but still moves x on.
      if (e % 2 == 0)
        for (uint32_t y = h / 2; y < h / 2 + 24 * m; ++y)
          for (uint32_t k = 0; k < ew; ++k) g.pixels[size_t(y) * w + x + k] = 20;
      x += ew;
    }
    // One narrow gap separates the characters; without it the last bar of one would merge with the
    // first bar of the next.
    x += m;
  }
  return turned ? image::rotate180(g) : g;
}

}  // namespace

TEST(MandatePaths, WorkedExamples) {
  // The reference is upper-cased. In these examples n characters give n - 1 directories: two for
  // ABC, none for A, six for M000001.
  EXPECT_EQ(md::get_pdf_path("abc", "/s"), "/s/04/18/ABC.pdf");
  EXPECT_EQ(md::get_pdf_path("A"), "A.pdf");
  EXPECT_EQ(md::get_pdf_path("M000001", "b/"), "b/04/ea/cd/4c/cb/e9/M000001.pdf");
  for (const char* bad : {"", "a/b", "..", "a\\b"}) EXPECT_THROW(md::get_pdf_path(bad, "/s"), ValueError) << bad;
  // The explicit length is needed: taken as a C string, the literal would end at its zero byte and
  // be the valid reference "a".
  EXPECT_THROW(md::get_pdf_path(std::string_view("a\0b", 3), "/s"), ValueError);
}

TEST(MandatePaths, FittedScanSizes) {
  // Scans shrink to fit 1654 x 2339 pixels and are not enlarged, so 1240 x 1754 stays as it is.
  // The rounding is not plain nearest: 1000 * 2339 / 3000 = 779.67 gives 779, but 2480 * 2339 /
  // 3508 = 1653.57 gives 1654.
  struct Case {
    uint32_t w, h, fw, fh;
    double mw, mh;
  } cases[] = {{2480, 3508, 1654, 2339, 210.0, 296.97}, {1700, 2500, 1590, 2339, 201.89, 297.0},
               {1240, 1754, 1240, 1754, 209.97, 297.0}, {3508, 2480, 1654, 1169, 210.0, 148.42},
               {1000, 3000, 779, 2339, 98.92, 297.0}};
  for (const auto& c : cases) {
    auto [fw, fh] = md::fit_scan(c.w, c.h);
    EXPECT_EQ(fw, c.fw);
    EXPECT_EQ(fh, c.fh);
    // The page keeps the pixel ratio inside 210 x 297 mm. For 1590 x 2339 the height is the limit:
    // 297 * 1590 / 2339 = 201.89.
    auto [mw, mh] = md::page_size_mm(fw, fh);
    EXPECT_NEAR(mw, c.mw, 0.005);
    EXPECT_NEAR(mh, c.mh, 0.005);
  }
}

TEST_F(MandateStore, CreateUpdateAndExport) {
  md::Store s = make();
  // The configuration is on disk as soon as the store is constructed, before any mandate exists.
  EXPECT_EQ(slurp(s.cfg_file()), "DE98ZZZ09999999999\nM\n000000\n");
  md::NewMandate m = debtor();
  // A signature given at creation makes the record signed at once, with the clock's date;
  // "created" carries the time as well.
  m.signature = "Juergen Mueller";
  EXPECT_EQ(s.create(m), "M000001");
  EXPECT_EQ(s.create(debtor()), "M000002");
  const std::string path = md::get_pdf_path("M000001", s.path());
  json::Value rec = md::get_sepa_info(path);
  EXPECT_EQ(rec.find("signed")->as_string(), "2025-03-05");
  EXPECT_EQ(rec.find("created")->as_string(), "2025-03-05T09:30:00");

  // Exporting drops exactly the metadata line.
  std::string file = slurp(path), out = s.get_pdf("m000001");
  // The search starts at the marker, and the cut below runs through the line end, so the lines
  // around it join without a blank one.
  size_t at = file.find("%%SEPA ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(out, file.substr(0, at) + file.substr(file.find('\n', at) + 1));

  md::Executed e{md::Executed::Set, DateTime{2025, 3, 4, false, 0, 0, 0, 0}, {}};
  s.update("M000001", e, json::Value(true));
  rec = md::get_sepa_info(path);
  EXPECT_EQ(rec.find("executed")->as_string(), "2025-03-04");
  EXPECT_TRUE(rec.find("closed")->as_bool());
  // No temporary file and no lock directory stay behind.
  std::string listing;
  std::string dir = path.substr(0, path.rfind('/'));
  // The -A option lists dot files too, so a hidden leftover would show up. Both mandates share
  // this directory.
  FILE* p = popen(("ls -A '" + dir + "'").c_str(), "r");
  char buf[256];
  while (fgets(buf, sizeof buf, p)) listing += buf;
  pclose(p);
  EXPECT_EQ(listing, "M000001.pdf\nM000002.pdf\n");
}

TEST_F(MandateStore, SignsAnUpsideDownScanUpright) {
  md::Store s = make();
  std::string ref = s.create(debtor());
  const std::string path = md::get_pdf_path(ref, s.path());
  const std::string scan = dir_ + "/scan.png";
  spit(scan, image::png_gray(scan_of(ref, 1240, 1754, true)));
  // With an empty reference, sign() has to read it from the barcode, here on a page turned by 180
  // degrees. The default last argument takes the signing date from the clock.
  EXPECT_EQ(s.sign(scan, "", {}), ref);
  std::string stored = slurp(path);
  sepa_info::Location loc = sepa_info::locate(stored);
  json::Value rec = sepa_info::decode(sepa_info::payload(stored, loc));
  EXPECT_EQ(rec.find("signed")->as_string(), "2025-03-05");
  EXPECT_EQ(sepa_info::title(stored, loc.eol), "SEPA-Lastschriftmandat");
  EXPECT_THROW(s.sign(scan, "", {}), ValueError);  // already signed
}

TEST_F(MandateStore, RefusedSigningChangesNothing) {
  md::Store s = make();
  std::string ref = s.create(debtor());
  const std::string path = md::get_pdf_path(ref, s.path());
  const std::string before = slurp(path);
  const std::string blank = dir_ + "/blank.png", tomorrow_doc = dir_ + "/t.png";
  image::Gray g;
  g.width = 600;
  g.height = 900;
  g.pixels.assign(600 * 900, 255);
  spit(blank, image::png_gray(g));
  // Caught by hand instead of with EXPECT_THROW, because the message is checked as well.
  try {
    s.sign(blank, "", {});
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "missing mref, could not find barcode");
  }
  // One day after the fixed clock's date. The reference is given from here on, so the missing
  // barcode is no longer the reason for refusal.
  md::SignedArg late{md::SignedArg::Date, "", DateTime{2025, 3, 6, false, 0, 0, 0, 0}};
  EXPECT_THROW(s.sign(blank, ref, late), ValueError);
  md::SignedArg other{md::SignedArg::Other, "", {}};
  EXPECT_THROW(s.sign(blank, ref, other), TypeError);
  spit(dir_ + "/junk.bin", "no image");
  EXPECT_THROW(s.sign(dir_ + "/junk.bin", ref, {}), RuntimeError);
  // One comparison after all four refusals covers them together.
  EXPECT_EQ(slurp(path), before);
}

TEST_F(MandateStore, LockOfADeadHolderIsTakenOverALiveOneIsNot) {
  md::Store s = make();
  const std::string ref = s.create(debtor());
  const std::string path = md::get_pdf_path(ref, s.path());
  // Tells the parent when the child has reached its stopping point, so the test needs no guessed
  // delay.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    // Hold the record's lock in a metadata rewrite that never ends.
    md::Executed e;
    char c = 1;
    try {
      md::Store again(s.path(), {}, "DE98ZZZ09999999999");
      // The lock is taken inside update(); hold it by stopping in the clock.
      struct Stop : Clock {
        int fd;
        explicit Stop(int f) : fd(f) {}
        // update() calls this with the lock already taken, so the byte sent here means that the
        // lock is held.
        DateTime local_now() const override {
          char x = 1;
          (void)!write(fd, &x, 1);
          // Blocks until a signal arrives; the parent's SIGKILL then ends the process here.
          pause();
          return {};
        }
        double unix_time() const override { return 0; }
      };
      // Installed after the Store is built, so that construction cannot stop in this clock before
      // update() has the lock.
      set_clock(std::make_shared<Stop>(ready[1]));
      again.update(ref, e, std::nullopt);
    } catch (...) {
      (void)!write(ready[1], &c, 1);
    }
    // Leaves without running the destructors and the rest of the test run that the child inherited
    // from the fork.
    _exit(0);
  }
  char c;
  // Blocks until the child writes. The child's catch branch writes too, so an exception there does
  // not leave the parent waiting.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // Alive: the lock is refused after the wait.
  EXPECT_THROW(md::get_sepa_info(path), RuntimeError);
  // SIGKILL cannot be caught, so no cleanup code of the child removes the lock directory.
  kill(child, SIGKILL);
  // Until it is reaped, a killed child keeps its process id and could still pass for a live one.
  waitpid(child, nullptr, 0);
  // Dead: its lock directory is still there, and is taken over at once.
  struct stat st;
  EXPECT_EQ(stat((path + ".lock").c_str(), &st), 0);
  EXPECT_EQ(md::get_sepa_info(path).find("mref")->as_string(), ref);
  // The reader that took the lock over has also removed it when it finished.
  EXPECT_NE(stat((path + ".lock").c_str(), &st), 0);
  s.update(ref, md::Executed{md::Executed::Clear, {}, {}}, json::Value(true));
  EXPECT_TRUE(md::get_sepa_info(path).find("closed")->as_bool());
}

TEST_F(MandateStore, AGivenReferenceRefusesAPageOfAnotherMandate) {
  md::Store s = make();
  const std::string a = s.create(debtor()), b = s.create(debtor());
  const std::string pa = md::get_pdf_path(a, s.path()), pb = md::get_pdf_path(b, s.path());
  const std::string before_a = slurp(pa), before_b = slurp(pb);
  const std::string scan = dir_ + "/scan.png";
  spit(scan, image::png_gray(scan_of(a, 1240, 1754, true)));
  try {
    // The barcode names a while the caller names b; neither may win silently.
    s.sign(scan, b, {});
    ADD_FAILURE() << "signed";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "document belongs to another mandate");
  }
  EXPECT_EQ(slurp(pa), before_a);
  EXPECT_EQ(slurp(pb), before_b);
  // The same scan is accepted for its own mandate, which shows that the mismatch was the reason
  // for the refusal.
  EXPECT_EQ(s.sign(scan, a, {}), a);
  EXPECT_NE(slurp(pa), before_a);
}

TEST_F(MandateStore, APdfStoredUnderAnotherReferenceIsRefused) {
  md::Store s = make();
  md::NewMandate signed_one = debtor();
  signed_one.signature = "Juergen Mueller";
  const std::string a = s.create(debtor()), b = s.create(signed_one);
  const std::string pa = md::get_pdf_path(a, s.path()), pb = md::get_pdf_path(b, s.path());
  // Puts b's whole file, record included, at a's path, so the path and the stored reference
  // disagree.
  spit(pa, slurp(pb));
  const std::string planted = slurp(pa);
  const std::string message = "mandate '" + a + "' holds the record of mandate '" + b + "'";
  // Runs one call, expects the exact message and checks that the file was left alone, so a refusal
  // after a partial write would fail as well.
  auto expect_refused = [&](auto call) {
    try {
      call();
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), message);
    }
    EXPECT_EQ(slurp(pa), planted);
  };
  expect_refused([&] { s.get_mandate(a); });
  expect_refused([&] { s.update(a, {}, json::Value(true)); });
  // Export still works on the mismatched file. It supplies a real PDF, so the refusal that follows
  // is about the stored record and not the document's format.
  spit(dir_ + "/signed.pdf", s.get_pdf(a));
  expect_refused([&] { s.sign(dir_ + "/signed.pdf", a, {}); });
}
