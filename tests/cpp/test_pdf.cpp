/*
 * Checks the PDF writer, the Code 39 encoder and the metadata line kept near the end of a PDF.
 * Layout tests draw through Recorder, which copies page-content lines before the base class stores
 * them, and compare the operators as text. File tests take the finished output, follow its
 * cross-reference table or hand it to the sepa_info readers, which locate, decode and rewrite the
 * %%SEPA line. Number formatting is measured against printf. Tests of refused input also pin the
 * error type, since callers can tell the types apart.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "ebics/code39.hpp"
#include "ebics/encoding.hpp"
#include "ebics/error.hpp"
#include "ebics/json.hpp"
#include "ebics/pdf.hpp"
#include "ebics/sepa_info.hpp"
#include "pdf/internal.hpp"

using namespace ebics;
using pdf::FPDF;

namespace {

// Records the page-content lines, which the file keeps compressed.
class Recorder : public FPDF {
 public:
  // In drawing order. Tests clear it between draws to look at the output of a single call.
  std::vector<std::string> lines;
  // Lines written outside the page state belong to the file structure and are not recorded. The
  // call must still be passed on, or the document would lose its content.
  void out(std::string_view line) override {
    if (state() == State::Page) lines.emplace_back(line);
    FPDF::out(line);
  }
  // The expression may match anywhere in a line, so callers anchor it with ^ or $ where the
  // position matters.
  std::vector<std::string> matching(const std::string& re) const {
    std::vector<std::string> r;
    std::regex rx(re);
    for (const auto& l : lines)
      if (std::regex_search(l, rx)) r.push_back(l);
    return r;
  }
};

// Splits at LF only; a final line end adds no empty last line.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Asks the shell whether the program is on the path, so checks with an outside tool can be left
// out where it is not installed.
bool have_tool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// mkstemp needs the X's at the end of its template, so the suffix is added afterwards. The
// placeholder file is removed, and nothing exists at the returned path.
std::string temp_path(const char* suffix) {
  char buf[] = "/tmp/ebics_pdf_XXXXXX";
  int fd = mkstemp(buf);
  close(fd);
  unlink(buf);
  return std::string(buf) + suffix;
}

// The cross-reference table's offsets point at their objects, and
// "startxref" at the table.
void expect_consistent(const std::string& pdf) {
  // Searching backwards from position 0 can match at the start only, which makes this a prefix
  // test. A failed ASSERT leaves this helper, not the test that called it.
  ASSERT_EQ(pdf.rfind("%PDF-1.4\n", 0), 0u);
  size_t sx = pdf.rfind("\nstartxref\n");
  ASSERT_NE(sx, std::string::npos);
  // 11 is the length of "\nstartxref\n"; the decimal offset follows directly.
  size_t xref = std::stoul(pdf.substr(sx + 11));
  ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
  EXPECT_EQ(pdf.substr(pdf.size() - 6), "%%EOF\n");
  std::istringstream in(pdf.substr(xref + 5));
  int first, count;
  in >> first >> count;
  // Skips the line end after the counts, so that the fixed-width reads below begin at the first
  // entry.
  in.ignore(1);
  // An entry takes exactly 20 bytes: ten digits of offset, a space, five digits of generation, a
  // space, the type letter and a two-byte end.
  std::string entry(20, '\0');
  in.read(entry.data(), 20);
  EXPECT_EQ(entry, "0000000000 65535 f \n");
  // Entry 0 is the head of the free list, checked above, so objects start at 1.
  for (int i = 1; i < count; ++i) {
    in.read(entry.data(), 20);
    size_t off = std::stoul(entry.substr(0, 10));
    // " 0 obj" has 6 characters; for object 12 the comparison covers the 8 characters of "12 0
    // obj".
    EXPECT_EQ(pdf.compare(off, std::to_string(i).size() + 6, std::to_string(i) + " 0 obj"), 0) << i;
  }
}

}  // namespace

TEST(PdfText, WinAnsiReplacesWhatItCannotShow) {
  // The letter e is written as \x65 because a hex escape takes in every hex digit that follows it,
  // and a plain e would become part of \x9f.
  EXPECT_EQ(pdf::to_winansi("Gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac \xc3\x84\xc3\x96\xc3\x9c"),
            "Gr\xfc\xdf\x65 \x80 \xc4\xd6\xdc");
  // A character of three bytes becomes one question mark, not three. A stray byte and a control
  // character give one each, and a tab turns into a space.
  EXPECT_EQ(pdf::to_winansi("snow \xe2\x98\x83, bad \xff, ctl \x01, tab\t."), "snow ?, bad ?, ctl ?, tab .");
  EXPECT_EQ(pdf::literal("a(b)c\\d\re\nf"), "(a\\(b\\)c\\\\d\\re\\nf)");
  // Document information: PDFDocEncoding where possible, UTF-16BE otherwise.
  EXPECT_EQ(pdf::text_string("M\xc3\xbcller"), "(M\xfcller)");
  // The byte order mark FE FF comes first, then U+2603 as the two bytes 26 03.
  EXPECT_EQ(pdf::text_string("\xe2\x98\x83"), std::string("(\xfe\xff\x26\x03)"));
  // Writes each title and reads it back. The cases include parentheses inside UTF-16 text, a
  // character beyond U+FFFF, which needs a surrogate pair, and the empty string.
  for (const char* t : {"M\xc3\xbcller \xe2\x82\xac", "\xe2\x98\x83 (x)", "\xf0\x9f\x98\x80", ""}) {
    std::string lit = pdf::text_string(t);
    std::string file = "%PDF-1.4\n<<\n/Title " + lit + "\n>>\nstartxref\n0\n%%EOF\n";
    EXPECT_EQ(sepa_info::title(file, "\n"), t);
  }
}

// Page numbers: two decimals, correctly rounded (halves to even, as the
// exact binary value decides), never "-0.00"; printf is the oracle.
TEST(PdfText, NumbersAreCorrectlyRounded) {
  // Repeats the rules around the rounding: a value that is not finite counts as 0, and the range
  // ends at 1e12 on both sides.
  auto oracle = [](double v, int decimals) {
    if (!std::isfinite(v)) v = 0;
    v = std::clamp(v, -1e12, 1e12);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    std::string s = buf;
    // Drops the sign only if nothing but zeros follows it: "-0.00" becomes "0.00", while "-0.01"
    // keeps it.
    if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
    return s;
  };
  // 0.125 is exact in binary and a true tie, so it goes to the even 0.12. 2.675 is stored slightly
  // below its decimal value and gives 2.67. 21474836.475 is 2147483647.5 hundredths, at the edge
  // of a signed 32-bit integer.
  const struct {
    double v;
    int decimals;
    const char* text;
  } cases[] = {
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {2.675, 2, "2.67"},
      {1.005, 2, "1.00"},
      {-0.004, 2, "0.00"},
      {-0.005, 2, "-0.01"},
      {-0.0, 2, "0.00"},
      {-1.5, 0, "-2"},
      {2.5, 0, "2"},
      {0.5 / 255, 3, "0.002"},
      {1e13, 2, "1000000000000.00"},
      {-1e300, 2, "-1000000000000.00"},
      {21474836.475, 2, "21474836.48"},
      {-21474836.485, 2, "-21474836.48"},
      {std::nan(""), 2, "0.00"},
      {-HUGE_VAL, 2, "0.00"},
      {841.8897637795275, 2, "841.89"},
      {5e-324, 6, "0.000000"},
  };
  for (const auto& c : cases) {
    // Compared with literal text as well as with the oracle, so a mistake in the oracle's own
    // rules would show.
    EXPECT_EQ(pdf::detail::num(c.v, c.decimals), c.text) << c.v;
    EXPECT_EQ(pdf::detail::num(c.v, c.decimals), oracle(c.v, c.decimals)) << c.v;
  }
  // Every hundredth and its neighbours, halves included, and random page
  // coordinates; the appending form writes the same text.
  uint64_t seed = 88172645463325252ULL;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  std::string joined, expect;
  // Covers -1000.00 to 1000.00. For odd i, i / 200.0 is a half hundredth, such as 0.005 for i = 1,
  // and nextafter gives the closest doubles on either side of it.
  for (int i = -100000; i <= 100000; ++i) {
    for (double v :
         {i / 100.0, (i + 0.5) / 100.0, std::nextafter(i / 200.0, 1e9), std::nextafter(i / 200.0, -1e9)})
      ASSERT_EQ(pdf::detail::num(v), oracle(v, 2)) << v;
    // Gives -1000 up to 999.999999 in steps of a millionth; the line below picks 0 to 6 decimals.
    double r = double(next() % 2000000000) / 1e6 - 1000.0;
    int d = int(next() % 7);
    ASSERT_EQ(pdf::detail::num(r, d), oracle(r, d)) << r << " " << d;
    // Adds to the end of joined without clearing it, so the single comparison after the loop
    // checks all these texts.
    pdf::detail::append_num(joined, r, 3);
    expect += oracle(r, 3);
  }
  EXPECT_EQ(joined, expect);
}

// The operators of rect and cell, byte for byte: styles and border letters
// in any case.
TEST(PdfDocument, RectStylesAndCellBorders) {
  Recorder doc;
  doc.add_page();
  doc.set_font("Helvetica", "", 12);
  // F alone fills, F with D in either order fills and strokes, and anything else strokes, "FF"
  // included.
  const char* rects[][2] = {{"F", "f"}, {"f", "f"}, {"FD", "B"}, {"df", "B"},
                            {"", "S"},  {"D", "S"}, {"FF", "S"}};
  for (auto& r : rects) {
    doc.lines.clear();
    // Millimetres from the top left become points from the bottom left: 10 * 72 / 25.4 = 28.35 and
    // (297 - 20) * 72 / 25.4 = 785.20. The height is negative because the rectangle extends
    // downwards.
    doc.rect(10, 20, 30, 40, r[0]);
    ASSERT_EQ(doc.lines.size(), 1u);
    EXPECT_EQ(doc.lines[0], std::string("28.35 785.20 85.04 -113.39 re ") + r[1]) << r[0];
  }
  // The left side runs from y = 10 mm to 16 mm, the cell's height of 6. For "tL" the left side
  // still comes first: the order of the letters does not matter.
  const std::string left = "28.35 813.54 m 28.35 796.54 l S", top = "28.35 813.54 m 170.08 813.54 l S";
  const char* borders[][2] = {
      {"0", ""}, {"1", "28.35 813.54 141.73 -17.01 re S"}, {"l", "L"}, {"tL", "LT"}, {"T", "T"}};
  for (auto& b : borders) {
    doc.lines.clear();
    // A cell moves the position on, so it is set back before each case.
    doc.set_xy(10, 10);
    doc.cell(50, 6, "", b[0]);
    std::string want = b[1];
    if (want == "L")
      want = left;
    else if (want == "T")
      want = top;
    else if (want == "LT")
      want = left + " " + top;
    // An empty cell without a border writes no line at all, not an empty one.
    if (want.empty())
      EXPECT_TRUE(doc.lines.empty()) << b[0];
    else
      EXPECT_EQ(doc.lines, std::vector<std::string>{want}) << b[0];
  }
  doc.lines.clear();
  doc.set_xy(10, 10);
  // Fill and text share one line. The text starts 1 mm inside the cell, at 11 mm or 31.18 points.
  // Its baseline is half the height plus 0.3 of the font size below the top: 10 + 3 + 1.27 = 14.27
  // mm, hence 801.44.
  doc.cell(50, 6, "(a)\\ \xc3\xa4\xe2\x98\x83", "0", 0, "", true);
  EXPECT_EQ(doc.lines, std::vector<std::string>{
                           "28.35 813.54 141.73 -17.01 re f BT 31.18 801.44 Td (\\(a\\)\\\\ \xe4?) Tj ET"});
}

TEST(PdfDocument, FileStructureAndInformation) {
  FPDF doc;
  doc.add_page();
  doc.set_font("helvetica", "", 12);
  doc.cell(0, 5, "Hello", "0", 1);
  doc.set_title("Mandat (1) \\ x");
  doc.set_subject("S");
  doc.set_author("A");
  doc.set_creator("C");
  std::string out = doc.output();
  expect_consistent(out);
  auto lines = split_lines(out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "/Title (Mandat \\(1\\) \\\\ x)"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "/Producer (libebics 2.1.2)"), lines.end());
  // 210 x 297 mm in points.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "/MediaBox [0 0 595.28 841.89]"), lines.end());
  // No record was set, so no metadata line may be written.
  EXPECT_EQ(out.find("%%SEPA"), std::string::npos);
  // Output is final and repeatable.
  EXPECT_EQ(doc.output(), out);
  // Producing the output closes the document, and a later page is refused instead of being lost.
  EXPECT_THROW(doc.add_page(), RuntimeError);
}

TEST(PdfDocument, FontsAndRefusals) {
  FPDF doc;
  // Drawing too early is a RuntimeError; an unknown font or style is a ValueError. The missing
  // page and the missing font are tested one after the other.
  EXPECT_THROW(doc.cell(10, 5, "x"), RuntimeError);  // no page
  doc.add_page();
  EXPECT_THROW(doc.cell(10, 5, "x"), RuntimeError);  // no font
  EXPECT_THROW(doc.set_font("Times", "", 12), ValueError);
  EXPECT_THROW(doc.set_font("Courier", "U", 12), ValueError);
  // The style letters work in any order and case, and Arial is written as Helvetica, as the font
  // names checked below show.
  doc.set_font("Arial", "ib", 10);
  const double k = 72 / 25.4;
  // The width is 0.556 of the font size: 5.56 points at size 10, or about 1.96 mm.
  EXPECT_NEAR(doc.string_width("a"), 0.556 * 10 / k, 1e-9);
  doc.set_font("Helvetica", "B", 10);
  EXPECT_NEAR(doc.string_width("i"), 0.278 * 10 / k, 1e-9);
  doc.set_font("Courier", "", 10);
  // The second character takes two bytes in UTF-8 but counts once, so the width is that of three
  // characters.
  EXPECT_NEAR(doc.string_width("i\xc3\xa4W"), 3 * 0.6 * 10 / k, 1e-9);
  std::string out = doc.output();
  // The line end after "Helvetica-Bold" keeps the longer "Helvetica-BoldOblique" from satisfying
  // that search.
  for (const char* f : {"/BaseFont /Helvetica-BoldOblique", "/BaseFont /Helvetica-Bold\n", "/BaseFont /Courier\n"})
    EXPECT_NE(out.find(f), std::string::npos) << f;
}

TEST(PdfDocument, AutomaticPageBreak) {
  FPDF doc;
  doc.add_page();
  doc.set_font("Courier", "", 10);
  for (int i = 0; i < 60; ++i) doc.cell(0, 5, "line " + std::to_string(i), "0", 1);
  // 10 mm top margin, break 20 mm above the bottom: 53 lines of 5 mm a page.
  EXPECT_EQ(doc.page_no(), 2);
  // 60 - 53 = 7 lines went to the second page, below its 10 mm margin, so y is 45.
  EXPECT_DOUBLE_EQ(doc.y(), 10 + 7 * 5);
}

TEST(PdfDocument, OutputFileIsAtomic) {
  std::string path = temp_path(".pdf");
  {
    // The path holds other content first, so the test also shows that an existing file is replaced
    // in full.
    std::ofstream(path) << "old";
  }
  FPDF doc;
  doc.add_page();
  doc.output_file(path);
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(data, doc.output());
  // A second opinion on the structure, skipped where the tool is not installed.
  if (have_tool("qpdf")) {
    EXPECT_EQ(std::system(("qpdf --check " + path + " >/dev/null").c_str()), 0);
  }
  unlink(path.c_str());
  FPDF other;
  // A directory that does not exist is an OSError, like an image path that cannot be read.
  EXPECT_THROW(other.output_file("/nonexistent-dir/x.pdf"), OSError);
}

TEST(PdfDocument, RefusesDamagedImages) {
  FPDF doc;
  doc.add_page();
  EXPECT_THROW(doc.image_data("x.png", "not a png"), RuntimeError);
  EXPECT_THROW(doc.image_data("x.gif", "GIF89a"), RuntimeError);
  std::string truncated = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01";
  EXPECT_THROW(doc.image_data("x.png", truncated), RuntimeError);
  EXPECT_THROW(doc.image("/nonexistent/x.png"), OSError);
}

TEST(Code39, TableIsTheStandardOne) {
  int seen = 0;
  // The start and stop character is not part of the charset, so it is added here: 43 + 1 = 44
  // symbols.
  for (char c : std::string(code39::kCharset) + "*") {
    const char* p = code39::pattern(c);
    // Has to stop the test, since building a string from a null pattern is undefined.
    ASSERT_NE(p, nullptr) << c;
    std::string s(p);
    ASSERT_EQ(s.size(), 9u);
    EXPECT_EQ(std::count(s.begin(), s.end(), 'w'), 3) << c;
    // Looks the pattern up in the other direction, so two characters with the same pattern would
    // be noticed.
    EXPECT_EQ(code39::character(s), c);
    ++seen;
  }
  EXPECT_EQ(seen, 44);
  EXPECT_STREQ(code39::pattern('*'), "nwnnwnwnn");
  // The table holds no lower-case letters; symbol_text converts the text before it looks
  // characters up.
  EXPECT_EQ(code39::pattern('a'), nullptr);
  EXPECT_EQ(code39::character("nnnnnnnnn"), std::nullopt);
}

TEST(Code39, CheckCharacterAndSymbolText) {
  // The values are added modulo 43: 10 + 11 + 12 = 33, which is X. Empty text adds up to 0.
  EXPECT_EQ(code39::check_character("ABC"), 'X');
  EXPECT_EQ(code39::check_character(""), '0');
  EXPECT_EQ(code39::check_character("Z3"), ' ');  // 35 + 3 = 38
  EXPECT_EQ(code39::symbol_text("abc", true), "*ABCX*");
  EXPECT_EQ(code39::symbol_text("", true), "*0*");
  // Stars already around the text are not doubled, and without the flag no check character is
  // added.
  EXPECT_EQ(code39::symbol_text("*abc*", false), "*ABC*");
  // A star inside the text would read as the end of the symbol.
  EXPECT_THROW(code39::symbol_text("A*B", true), ValueError);
  try {
    code39::symbol_text("a/b_c", false);
    ADD_FAILURE() << "no KeyError";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "_");  // the character itself, as a table lookup reports it
  }
  EXPECT_THROW(code39::symbol_text("\xc3\xa4", true), ValueError);
  // Python 3 would upper-case "ß" to "SS"; the symbol refuses it instead.
  EXPECT_THROW(code39::symbol_text("\xc3\x9f", true), ValueError);
}

TEST(Code39, GeometryOfTheDrawnSymbol) {
  Recorder doc;
  doc.add_page();
  // Starts from a grey fill, so that the bars come out black only if the barcode sets the colour
  // itself.
  doc.set_fill_color(200);
  doc.code39("abc", 20, 30, 1.5, 12.0, true);
  auto bars = doc.matching(" re f$");
  ASSERT_EQ(bars.size(), 30u);  // six characters of five bars
  const double k = 72 / 25.4;
  // Start values beyond any real coordinate, so that the first bar replaces both.
  double left = 1e9, right = 0;
  for (const auto& b : bars) {
    double x, y, w, h;
    ASSERT_EQ(std::sscanf(b.c_str(), "%lf %lf %lf %lf", &x, &y, &w, &h), 4);
    // The file counts y from the bottom of the page, so 30 mm from the top is 297 - 30.
    EXPECT_NEAR(y, (297 - 30) * k, 0.01);
    EXPECT_NEAR(-h, 12 * k, 0.01);
    // The given width of 1.5 mm is that of a wide bar; a narrow one is a third of it, 0.5 mm.
    EXPECT_TRUE(std::abs(w - 0.5 * k) < 0.01 || std::abs(w - 1.5 * k) < 0.01) << b;
    left = std::min(left, x);
    right = std::max(right, x + w);
  }
  EXPECT_NEAR(left, 20 * k, 0.01);
  // The 16 units per character include the gap after it. The last gap is not drawn, which leaves
  // 95 units of 0.5 mm.
  EXPECT_NEAR(right - left, 47.5 * k, 0.02);  // (16 * 6 - 1) narrow widths
  // The last line recorded is a bar: nothing is written after the symbol to bring the grey back.
  EXPECT_EQ(doc.lines.back().find(" re f"), doc.lines.back().size() - 5);
  EXPECT_EQ(doc.matching("^0\\.000 g$").size(), 1u);  // black from here on
}

TEST(Code39, RefusedTextDrawsNothing) {
  // Each mode gets a text it refuses: a star inside the text with the check character, a character
  // outside the table without it.
  for (bool iso : {true, false}) {
    Recorder doc;
    doc.add_page();
    EXPECT_ANY_THROW(doc.code39(iso ? "AB*C" : "AB_C", 20, 30, 1.5, 12.0, iso));
    // The whole text is checked before the first bar, so no partial symbol is left on the page.
    EXPECT_TRUE(doc.matching(" re ").empty());
    // The black fill is set before the text is checked, so it stays in force even after a refusal.
    EXPECT_EQ(doc.matching("^0\\.000 g$").size(), 1u);
  }
}

TEST(AppendText, HeadingsSignatureLinesAndSizes) {
  // No page is added here: append_text starts the first one itself.
  Recorder doc;
  auto lines = doc.append_text(
      "  Title\n=====\n\nText\nSig\n_____\nCaption\nAfter\nHead 2\n===\nMore\nHead 3\n======\nEnd\n\n", "Helvetica", 12,
      "");
  EXPECT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[0], "Title");
  EXPECT_EQ(lines[1], "=====");
  // The headings after the first each begin a new page: "Title" stays on page 1, "Head 2" opens
  // page 2 and "Head 3" page 3.
  EXPECT_EQ(doc.page_no(), 3);
  std::vector<std::string> fonts = doc.matching("Tf ET$");
  std::vector<std::string> expect = {
      "BT /F1 12.00 Tf ET",  // page 1
      "BT /F2 16.00 Tf ET",  // heading
      "BT /F1 12.00 Tf ET",  // the "=" line, empty
      "BT /F3 12.00 Tf ET",  // signature text in Courier italic
      "BT /F1 9.00 Tf ET",   // caption below the rule
      "BT /F1 12.00 Tf ET",  // back to normal
      "BT /F1 12.00 Tf ET",  // page 2 restores the font
      "BT /F2 16.00 Tf ET", "BT /F1 12.00 Tf ET", "BT /F1 12.00 Tf ET", "BT /F2 16.00 Tf ET",
      "BT /F1 12.00 Tf ET"};
  EXPECT_EQ(fonts, expect);
  // One rule: the caption's top border, from margin to margin.
  auto rules = doc.matching(" l S");
  ASSERT_EQ(rules.size(), 1u);
  // 56.69 and 538.58 points are 20 mm and 190 mm, the side margins of a page 210 mm wide.
  EXPECT_NE(rules[0].find("56.69 "), std::string::npos);
  EXPECT_NE(rules[0].find(" 538.58 "), std::string::npos);
  std::string out = doc.output();
  EXPECT_NE(out.find("/BaseFont /Courier-Oblique"), std::string::npos);
}

TEST(AppendText, SizeTenAndEdgeCases) {
  Recorder doc;
  // At size 10 the caption gets 8 and the heading 13, where size 12 gave 9 and 16.
  doc.append_text("Sig\n___\nCaption\nHead\n===\n", "Courier", 10, "I");
  auto fonts = doc.matching("Tf ET$");
  EXPECT_NE(std::find(fonts.begin(), fonts.end(), "BT /F1 8.00 Tf ET"), fonts.end());
  EXPECT_NE(std::find(fonts.begin(), fonts.end(), "BT /F2 13.00 Tf ET"), fonts.end());
  EXPECT_EQ(doc.page_no(), 2);

  FPDF empty;
  // Text of white space only gives no lines but still leaves one page.
  EXPECT_TRUE(empty.append_text(" \n\t ").empty());
  EXPECT_EQ(empty.page_no(), 1);

  // A "=" line with a blank in it is an ordinary line; a last "___" line is
  // not printed and no bordered line follows.
  Recorder plain;
  plain.append_text("A\n=== ===\nB\n___", "Helvetica", 12);
  EXPECT_EQ(plain.page_no(), 1);
  EXPECT_TRUE(plain.matching(" l S").empty());
  // Three lines of text are printed: "A", "=== ===" and "B".
  EXPECT_EQ(plain.matching(" Tj ET$").size(), 3u);

  // Host text: every Unicode line boundary and white space counts, for the
  // lines and for the strip of the whole text; bytes that are no UTF-8 come
  // back as U+FFFD, an overlong form as its character.
  const struct {
    const char* text;
    // The ends of the whole text are stripped, but a line inside keeps its own blanks, as in the
    // second case. CR LF counts as one boundary, so "\r\r\n\n" holds three and yields two empty
    // lines.
    std::vector<std::string> lines;
  } cases[] = {
      {"\xe3\x80\x80 "
       "Kopf\xc2\x85Zeile\xe2\x80\xa9\xc3\xa4\r\n\r\nx\x0by\x0cz\x1cq\x1d\x1e.\xc2\xa0\xe2\x80\x83",
       {"Kopf", "Zeile", "\xc3\xa4", "", "x", "y", "z", "q", "", "."}},
      {"  a\xe2\x80\x83\x62  \r\r\n\n c ", {"a\xe2\x80\x83\x62  ", "", "", " c"}},
      {"\xe2\x80\xa8", {}},
      {"\xf0\x9f\x98\x80\xe2\x80\xa8\xed\xa0\x80", {"\xf0\x9f\x98\x80", "\xed\xa0\x80"}},
      {"a\xff\nb\xe2\x80", {"a\xef\xbf\xbd", "b\xef\xbf\xbd\xef\xbf\xbd"}},
      {"a\xc0\xaf\x62\xe2\x80\xa8\x63", {"a/b", "c"}},
  };
  for (const auto& c : cases) {
    FPDF d;
    // The last argument selects host text, with Unicode line boundaries and repair of bad UTF-8.
    EXPECT_EQ(d.append_text(c.text, "Helvetica", 12, "", true), c.lines) << c.text;
  }

  // Unicode line boundaries split host text, not bytes.
  FPDF u;
  EXPECT_EQ(u.append_text("a\xe2\x80\xa8\x62\r\nc", "Helvetica", 12, "", true).size(), 3u);
  FPDF by;
  // Without the flag, U+2028 remains ordinary content and only the CR LF splits, which gives two
  // lines.
  EXPECT_EQ(by.append_text("a\xe2\x80\xa8\x62\r\nc", "Helvetica", 12, "", false).size(), 2u);
}

TEST(SepaInfo, LineBeforeStartxrefAndRoundTrip) {
  json::Value rec = json::Value::object();
  rec.set("mref", "ABC-1");
  // A null is stored as such, so the key survives the round trip instead of vanishing.
  rec.set("signed", nullptr);
  rec.set("name", "M\xc3\xbcller");
  FPDF doc;
  doc.add_page();
  doc.set_sepa_info(rec);
  std::string out = doc.output();
  expect_consistent(out);
  std::string line = sepa_info::line(rec);
  // Keys keep the order in which they were set, and characters beyond ASCII are escaped, so the
  // text is plain ASCII.
  EXPECT_EQ(json::dumps(rec), "{\"mref\": \"ABC-1\", \"signed\": null, \"name\": \"M\\u00fcller\"}");
  // The line sits between the end of the trailer dictionary and "startxref".
  EXPECT_NE(out.find(">>\n" + line + "\nstartxref\n"), std::string::npos);
  auto loc = sepa_info::locate(out);
  EXPECT_TRUE(loc.exists);
  EXPECT_EQ(loc.eol, "\n");
  EXPECT_EQ(sepa_info::decode(sepa_info::payload(out, loc)), rec);

  // A longer record moves the tail; the cross-reference table stays put.
  rec.set("signed", "2024-01-31");
  // Replaces the payload alone, so the file grows by exactly the difference between the two
  // payload lengths.
  std::string again = sepa_info::rewrite(out, sepa_info::encode(rec));
  EXPECT_EQ(again.size(), out.size() + sepa_info::encode(rec).size() - sepa_info::payload(out, loc).size());
  EXPECT_EQ(sepa_info::decode(sepa_info::payload(again, sepa_info::locate(again))), rec);
  // The offset after "startxref" stays valid although the tail moved, because the table it points
  // at lies before the record.
  EXPECT_EQ(again.substr(again.size() - 22), out.substr(out.size() - 22));
  EXPECT_EQ(again.substr(0, loc.start), out.substr(0, loc.start));
}

// The largest record that readers still find is written; one larger is
// refused before anything is written, rather than stored out of their reach.
TEST(SepaInfo, RecordSizeLimit) {
  struct Case {
    // The two quotes of the JSON string count too: 49111 + 2 = 49113 bytes make 16371 groups of
    // three, and base64 turns each into four characters, 65484 in all.
    size_t chars;
    bool fits;
  } cases[] = {{49111, true}, {49114, false}};  // payloads of 65484 and 65488 bytes
  for (const auto& c : cases) {
    json::Value rec(std::string(c.chars, 'x'));
    FPDF doc;
    doc.add_page();
    doc.set_sepa_info(rec);
    if (!c.fits) {
      EXPECT_THROW(doc.output(), ValueError);
      // A refused output leaves the document open, so the caller can still set a smaller record.
      EXPECT_FALSE(doc.closed());
      EXPECT_THROW(sepa_info::encode(rec), ValueError);
      continue;
    }
    std::string out = doc.output();
    std::string crlf;  // the same file with CR LF line ends needs the most room
    for (char ch : out.substr(out.rfind("\n%%SEPA "))) ch == '\n' ? crlf += "\r\n" : crlf += ch;
    // The padding pushes the start of the file far outside the window, so the readers have to find
    // the record from the end.
    crlf = "%PDF" + std::string(100000, ' ') + crlf;
    for (const std::string& f : {out, crlf}) {
      auto loc = sepa_info::locate(f);
      ASSERT_TRUE(loc.exists);
      EXPECT_EQ(sepa_info::decode(sepa_info::payload(f, loc)), rec);
    }
  }
}

TEST(SepaInfo, InsertWithTheFilesLineEnd) {
  // The line end is taken from the file itself, so an inserted line matches its neighbours.
  for (std::string eol : {"\n", "\r\n", "\r"}) {
    std::string f = "%PDF-1.4" + eol + "trailer" + eol + "<<>>" + eol + "startxref" + eol + "9" + eol + "%%EOF" + eol;
    auto loc = sepa_info::locate(f);
    EXPECT_FALSE(loc.exists);
    EXPECT_EQ(loc.eol, eol);
    // A file without a record yields an empty payload, which decodes to an empty object instead of
    // an error.
    EXPECT_EQ(sepa_info::decode(sepa_info::payload(f, loc)), json::Value::object());
    std::string g = sepa_info::rewrite(f, "e30=");
    EXPECT_EQ(g, "%PDF-1.4" + eol + "trailer" + eol + "<<>>" + eol + "%%SEPA e30=" + eol + "startxref" + eol + "9" +
                     eol + "%%EOF" + eol);
    EXPECT_EQ(sepa_info::decode(sepa_info::payload(g, sepa_info::locate(g))), json::Value::object());
  }
  // White space only reads as the empty record.
  EXPECT_EQ(sepa_info::decode("  \t "), json::Value::object());
}

TEST(SepaInfo, RefusesAndWindow) {
  // In turn they lack the PDF header, the end marker, "startxref", and a line end after the
  // record.
  for (std::string bad : {std::string("hello"), std::string("%PDF-1.4\nstartxref\n0\n"),
                          std::string("%PDF-1.4\ntrailer\n%%EOF\n"), std::string("%PDF\n%%SEPA abc")}) {
    try {
      sepa_info::locate(bad);
      ADD_FAILURE() << bad;
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "no valid pdf file");
    }
  }
  // A line that begins more than 64 KiB before the end is not seen.
  std::string f = "%PDF-1.4\n%%SEPA e30=\n" + std::string(70000, 'x') + "\nstartxref\n0\n%%EOF\n";
  auto loc = sepa_info::locate(f);
  EXPECT_FALSE(loc.exists);
  // The insertion point is the line end before "startxref", not the word itself.
  EXPECT_EQ(f.compare(loc.start, 11, "\nstartxref\n"), 0);
  EXPECT_THROW(sepa_info::decode("e30"), TypeError);  // bad padding
  EXPECT_THROW(sepa_info::decode("bm90IGpzb24="), ValueError);
}

// Readers touch the first four bytes and the last 64 KiB only: the pages in
// between are made unreadable, and a search that strays there crashes.
TEST(SepaInfo, NothingBeforeTheWindowIsRead) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  // The window rounded up to whole pages, plus 8 that leave room for a gap before it. With pages
  // of 4096 bytes and a 64 KiB window this is 16 + 8 = 24.
  const size_t pages = (sepa_info::kWindow + page - 1) / page + 8;
  const size_t size = pages * page;
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  char* p = static_cast<char*>(mem);
  std::memset(p, 'x', size);
  std::memcpy(p, "%PDF-1.4\n", 9);
  const std::string tail = "trailer\n<<>>\nstartxref\n0\n%%EOF\n";
  std::memcpy(p + size - tail.size(), tail.data(), tail.size());
  // In that example (98304 - 65536) / 4096 = 8, so pages 1 to 7 are locked below and page 0 with
  // the header stays readable.
  const size_t window_page = (size - sepa_info::kWindow) / page;  // first page the window reaches
  ASSERT_EQ(mprotect(p + page, (window_page - 1) * page, PROT_NONE), 0);
  std::string_view file(p, size);
  auto loc = sepa_info::locate(file);
  EXPECT_FALSE(loc.exists);
  // 12 is the length of "trailer\n<<>>", which leads to the line end before "startxref".
  EXPECT_EQ(loc.start, size - tail.size() + 12);
  // The title reader must respect the same window: it finds nothing and returns an empty title,
  // without touching the locked pages.
  EXPECT_EQ(sepa_info::title(file, "\n"), "");
  munmap(mem, size);
}

TEST(SepaInfo, TitleReader) {
  // The cases cover escaped parentheses and a backslash, balanced parentheses without escapes,
  // octal codes such as \051 for a closing parenthesis, UTF-16 text marked by \376\377, and a key
  // without a value.
  struct Case {
    std::string line, title;
  } cases[] = {
      {"/Title (Mandat \\(1\\))", "Mandat (1)"},
      {"/Title (ends with \\\\)", "ends with \\"},
      {"/Title (nested (ok) \\051)", "nested (ok) )"},
      {"/Title (\\376\\377\\000A)", "A"},
      {"/Title", ""},
  };
  for (const auto& c : cases) {
    std::string f = "%PDF-1.4\n<<\n" + c.line + "\n>>\nstartxref\n0\n%%EOF\n";
    EXPECT_EQ(sepa_info::title(f, "\n"), c.title) << c.line;
  }
  // A file with no title, and no "startxref" either, gives an empty string, where locate() would
  // refuse it.
  EXPECT_EQ(sepa_info::title("%PDF\nno title here\n", "\n"), "");
}
