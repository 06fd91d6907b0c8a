#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ebics/barcode.hpp"
#include "ebics/code39.hpp"
#include "ebics/image.hpp"

using namespace ebics;

namespace {

image::Gray blank(uint32_t w, uint32_t h) {
  image::Gray g;
  g.width = w;
  g.height = h;
  g.pixels.assign(size_t(w) * h, 255);
  return g;
}

// Draws the symbol text (start, characters, check, stop as the writer makes
// them) with narrow elements of `m` pixels and wide ones of 3m.
void draw(image::Gray& g, const std::string& symbol, uint32_t m, uint32_t x0, uint32_t y0, uint32_t height) {
  uint32_t x = x0;
  for (size_t ci = 0; ci < symbol.size(); ++ci) {
    const char* p = code39::pattern(symbol[ci]);
    ASSERT_NE(p, nullptr);
    for (int e = 0; e < 9; ++e) {
      uint32_t w = p[e] == 'w' ? 3 * m : m;
      if (e % 2 == 0)
        for (uint32_t y = y0; y < y0 + height; ++y)
          for (uint32_t k = 0; k < w; ++k) g.pixels[size_t(y) * g.width + x + k] = 0;
      x += w;
    }
    x += m;  // the narrow gap between characters
  }
}

image::Gray page_with(const std::string& text, uint32_t m, uint32_t w = 1654, uint32_t h = 2339) {
  image::Gray g = blank(w, h);
  draw(g, code39::symbol_text(text, true), m, 140, h * 2 / 3, h / 25);
  return g;
}

}  // namespace

TEST(Barcode, DecodesBothDirectionsAtSeveralModuleWidths) {
  const char* refs[] = {"M000001", "ABC", "M1000000", "X-1.2 $/+%", "0"};
  for (const char* ref : refs) {
    for (uint32_t m : {1u, 2u, 3u, 5u}) {
      SCOPED_TRACE(std::string(ref) + " module " + std::to_string(m));
      image::Gray g = page_with(ref, m);
      auto r = barcode::scan(g);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->text, ref);
      EXPECT_FALSE(r->rotated);
      auto t = barcode::scan(image::rotate180(g));
      ASSERT_TRUE(t);
      EXPECT_EQ(t->text, ref);
      EXPECT_TRUE(t->rotated);
    }
  }
}

TEST(Barcode, NothingWithoutASoundBarcode) {
  // Blank page, a page too small to have millimetres, a wrong check character.
  EXPECT_FALSE(barcode::scan(blank(1654, 2339)));
  EXPECT_FALSE(barcode::scan(blank(200, 296)));
  EXPECT_FALSE(barcode::scan(blank(1, 2339)));
  image::Gray g = blank(1654, 2339);
  std::string sym = code39::symbol_text("M000001", true);
  sym[sym.size() - 2] = sym[sym.size() - 2] == 'A' ? 'B' : 'A';
  draw(g, sym, 3, 140, 1500, 100);
  EXPECT_FALSE(barcode::scan(g));
}

TEST(Barcode, SpeckInsideABarIsAbsorbedOnlyWithSkipping) {
  image::Gray g = page_with("M000042", 3);
  // One white pixel in the middle of the first wide bar of every row.
  for (uint32_t y = 0; y < g.height; ++y) {
    uint8_t* row = g.pixels.data() + size_t(y) * g.width;
    for (uint32_t x = 0; x + 9 < g.width; ++x)
      if (std::all_of(row + x, row + x + 9, [](uint8_t v) { return v == 0; })) {
        row[x + 4] = 255;
        break;
      }
  }
  std::vector<uint8_t> clean_row(g.width, 255);
  {
    image::Gray c = page_with("M000042", 3);
    clean_row.assign(c.pixels.begin() + long(size_t(g.height * 2 / 3 + 5) * g.width),
                     c.pixels.begin() + long(size_t(g.height * 2 / 3 + 6) * g.width));
  }
  std::vector<uint8_t> row(g.pixels.begin() + long(size_t(g.height * 2 / 3 + 5) * g.width),
                           g.pixels.begin() + long(size_t(g.height * 2 / 3 + 6) * g.width));
  auto with = barcode::runs(row.data(), row.size(), true);
  auto without = barcode::runs(row.data(), row.size(), false);
  EXPECT_EQ(with, barcode::runs(clean_row.data(), clean_row.size(), true));
  EXPECT_EQ(without.size(), with.size() + 2);
  auto r = barcode::scan(g);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "M000042");
}

TEST(Barcode, RunsAndLetters) {
  // The last pixel never counts; the first always starts a run.
  const uint8_t row[] = {0, 0, 255, 0, 0, 255, 255, 255, 0};
  EXPECT_EQ(barcode::runs(row, 9, false), (std::vector<uint32_t>{2, 1, 2, 3}));
  EXPECT_EQ(barcode::runs(row, 9, true), (std::vector<uint32_t>{5, 3}));
  EXPECT_TRUE(barcode::runs(row, 1, false).empty());
  // Fewer than seven runs leave nothing to average.
  EXPECT_EQ(barcode::letters({1, 3, 1, 3, 1, 3}), "");
  EXPECT_EQ(barcode::letters({1, 3, 1, 1, 3, 1, 1, 9, 9}).size(), 9u);
}

TEST(Barcode, LetterStringDecoding) {
  auto sym = [](std::string s) {
    std::string out;
    for (char c : s) out += std::string(code39::pattern(c)) + "n";
    return out;
  };
  struct Case {
    std::string letters;
    std::optional<std::string> text;
  } cases[] = {
      {sym("*ABC") + code39::pattern('*'), std::nullopt},       // no check character
      {sym("*AB") + sym("C").substr(0, 9) + "n" + code39::pattern('*'), std::nullopt},
      {sym("*0*"), std::string("")},                             // check "0" alone: empty text
      {sym("**"), std::nullopt},                                 // empty value never passes
      {"wwww" + sym("*M1") + sym(std::string(1, code39::check_character("M1"))) + sym("*"), std::string("M1")},
      // A wide gap after the start gives up that start; a later one reads.
      {std::string(code39::pattern('*')) + "w" + sym("*AB") + sym(std::string(1, code39::check_character("AB"))) + "nwnnwnwnn",
       std::string("AB")},
      {std::string(code39::pattern('*')), std::nullopt},        // end of string
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.letters);
    EXPECT_EQ(barcode::decode(c.letters), c.text);
  }
}

TEST(Barcode, NoiseNeverCrashes) {
  std::mt19937 rng(7);
  image::Gray g = blank(800, 600);
  for (auto& p : g.pixels) p = uint8_t(rng() & 1 ? 255 : 0);
  EXPECT_FALSE(barcode::scan(g));
}
