/*
 * Feeds the image code with headers built byte by byte and with generated grey ramps, whose pixel
 * values are known in advance. The builders make files that announce a size without carrying the
 * pixels, so a test can tell a refusal by size from one by missing data. The remaining tests run
 * ramps, flat areas and a single line through encoding, thresholding, dithering, resizing and
 * rotation, and compare the pixels.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ebics/error.hpp"
#include "ebics/image.hpp"

using namespace ebics;

namespace {

uint32_t crc32(const std::string& s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
    // is applied only when the bit shifted out was 1.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string le16(uint32_t v) { return {char(v), char(v >> 8)}; }
std::string le32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

std::string png_header(uint32_t w, uint32_t h) {
  std::string ihdr = "IHDR" + be32(w) + be32(h) + std::string("\x08\x00\x00\x00\x00", 5);
  // The length 13 is two four-byte sizes plus five single bytes. The checksum covers the chunk
  // type and its data but not this length.
  return std::string("\x89PNG\r\n\x1A\n", 8) + be32(13) + ihdr + be32(crc32(ihdr));
}

std::string bmp_header(uint32_t w, uint32_t h) {
  std::string info = le32(40) + le32(w) + le32(h) + le16(1) + le16(24) + le32(0) + le32(0) + le32(2835) +
                     le32(2835) + le32(0) + le32(0);
  // 54 is where pixels would start: 14 bytes of file header plus the 40 of the info header.
  return "BM" + le32(54) + le32(0) + le32(54) + info;
}

std::string tiff_header(uint32_t w, uint32_t h) {
  // Every entry must be 12 bytes. A type 3 value takes two bytes and is filled up with two zero
  // bytes behind it.
  auto entry = [](uint16_t tag, uint16_t type, uint32_t value) {
    return le16(tag) + le16(type) + le32(1) + (type == 3 ? le16(value) + le16(0) : le32(value));
  };
  // The leading 8 must equal the number of entries that follow, and these stay in ascending tag
  // order. For 20000 by 20000, w * h is 400000000 and still fits 32 bits.
  std::string ifd = le16(8) + entry(256, 4, w) + entry(257, 4, h) + entry(258, 3, 8) + entry(259, 3, 1) +
                    entry(262, 3, 1) + entry(273, 4, 200) + entry(278, 4, h) + entry(279, 4, w * h) + le32(0);
  return std::string("II*\0", 4) + le32(8) + ifd + std::string(64, '\0');
}

std::string jpeg_header(uint32_t w, uint32_t h) {
  std::string dqt = std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01');
  // The segment stores height before width, high byte first: 20000 is 0x4E20 and becomes 4E 20.
  std::string sof = std::string("\xFF\xC0\x00\x0B\x08", 5) + char(h >> 8) + char(h) + char(w >> 8) + char(w) +
                    std::string("\x01\x01\x11\x00", 4);
  std::string sos = std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
  return std::string("\xFF\xD8", 2) + dqt + sof + sos + std::string(16, '\0');
}

// Runs from 0 in the first column to 255 in the last, the same in each row. The width must be at
// least 2, since w - 1 is the divisor.
image::Gray ramp(uint32_t w, uint32_t h) {
  image::Gray g;
  g.width = w;
  g.height = h;
  g.pixels.resize(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) g.pixels[size_t(y) * w + x] = uint8_t((x * 255) / (w - 1));
  return g;
}

}  // namespace

TEST(Image, CraftedHeadersAreRefusedBeforeAllocating) {
  struct Case {
    const char* kind;
    std::string data;
  } cases[] = {
      {"png", png_header(20000, 20000)},
      {"bmp", bmp_header(20000, 20000)},
      {"tiff", tiff_header(20000, 20000)},
      {"jpeg", jpeg_header(20000, 20000)},
      {"png-side", png_header(40000, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    try {
      image::decode(c.data);
      ADD_FAILURE() << "decoded";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "image too large");
    }
  }
}

TEST(Image, UnknownAndDamagedInput) {
  EXPECT_THROW(image::decode("hello, this is no image at all"), RuntimeError);
  EXPECT_THROW(image::decode(""), RuntimeError);
  // Valid headers without their pixel data.
  std::string png = image::png_gray(ramp(64, 8));
  for (const std::string& cut : {png.substr(0, png.size() / 2), png_header(4, 4), jpeg_header(8, 8),
                                 bmp_header(4, 4), tiff_header(4, 4).substr(0, 40)}) {
    // Asks only for the common base class, because the error for damaged data may differ by
    // format.
    EXPECT_THROW(image::decode(cut), Error) << image::sniff(cut);
  }
}

TEST(Image, PngRoundTripsGreyAndBilevel) {
  // A width of 37 is no multiple of 8, so a one-bit row takes five bytes with three bits unused. A
  // mistake in that padding would shift the pixels read back.
  image::Gray g = ramp(37, 5);
  image::Gray back = image::decode(image::png_gray(g));
  EXPECT_EQ(back.width, 37u);
  EXPECT_EQ(back.height, 5u);
  EXPECT_EQ(back.pixels, g.pixels);
  image::Bilevel b = image::threshold(g);
  std::string png = image::png_1bit(b);
  // Offset 24 follows 8 bytes of signature, 4 of length, 4 of chunk type and 8 for the two sizes.
  EXPECT_EQ(png[24], 1);  // bit depth in IHDR
  EXPECT_EQ(image::decode(png).pixels, b.pixels);
}

TEST(Image, ThresholdAndDitherKeepTheGreyLevel) {
  image::Gray g = ramp(256, 64);
  image::Bilevel t = image::threshold(g);
  // At width 256 the grey value equals x, so column 127 turns black and column 128 white.
  for (uint32_t x = 0; x < 256; ++x) EXPECT_EQ(t.at(x, 10), g.at(x, 10) >= 128 ? 255 : 0);
  // Error diffusion: the share of white pixels follows the grey level, and
  // pure black and white stay as they are.
  image::Bilevel d = image::dither(g);
  // Compares blocks of 32 columns by 64 rows, because a single dithered pixel says nothing about
  // the grey level. The tolerance of 0.03 is about 61 of the 2048 pixels.
  for (uint32_t x0 = 0; x0 < 256; x0 += 32) {
    double white = 0, grey = 0;
    for (uint32_t y = 0; y < 64; ++y)
      for (uint32_t x = x0; x < x0 + 32; ++x) {
        white += d.at(x, y) ? 1 : 0;
        grey += g.at(x, y);
      }
    EXPECT_NEAR(white / (32 * 64), grey / (32 * 64 * 255.0), 0.03) << x0;
  }
  EXPECT_EQ(d.at(0, 5), 0);
  EXPECT_EQ(d.at(255, 5), 255);
}

TEST(Image, ResizeAndRotate) {
  image::Gray flat;
  flat.width = 300;
  flat.height = 200;
  flat.pixels.assign(300 * 200, 77);
  // Shrinking, enlarging and changing one side only must all leave a flat area at exactly 77,
  // which fails if the filter weights do not add up to one, at the borders too.
  for (auto [w, h] : {std::pair{150u, 100u}, std::pair{7u, 3u}, std::pair{301u, 199u}, std::pair{300u, 50u}}) {
    image::Gray r = image::resize(flat, w, h);
    ASSERT_EQ(r.width, w);
    ASSERT_EQ(r.height, h);
    for (uint8_t p : r.pixels) ASSERT_EQ(p, 77);
  }
  // A one-pixel line survives shrinking by three as a lighter line.
  image::Gray line = flat;
  std::fill(line.pixels.begin(), line.pixels.end(), 255);
  // Column 151 falls into output column 50. A plain average of 255, 0 and 255 would be 170, well
  // under the limit of 220, while skipping columns could lose the line.
  for (uint32_t y = 0; y < 200; ++y) line.pixels[size_t(y) * 300 + 151] = 0;
  image::Gray small = image::resize(line, 100, 200);
  uint8_t darkest = 255;
  for (uint32_t x = 0; x < 100; ++x) darkest = std::min(darkest, small.at(x, 100));
  EXPECT_LT(darkest, 220);
  EXPECT_THROW(image::resize(flat, 0, 10), ValueError);

  image::Gray r = image::rotate180(ramp(10, 3));
  // The corner at the top left now holds what was at the bottom right, the bright end of the ramp.
  EXPECT_EQ(r.at(0, 0), 255);
  EXPECT_EQ(r.at(9, 2), 0);
}

TEST(Image, SixteenBitPnmStaysInsideItsBuffer) {
  // Found by fuzzing: a 16-bit PGM whose conversion overran the decoder's buffer.
  std::string data;
  {
    FILE* f = std::fopen(EBICS_TEST_DATA "/image/pnm16-overrun.pgm", "rb");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    std::fclose(f);
  }
  // Either outcome is accepted: a library error, or an image whose pixel count fits its size.
  try {
    image::Gray g = image::decode(data);
    EXPECT_EQ(g.pixels.size(), size_t(g.width) * g.height);
  } catch (const Error&) {
  }
  // A sound 16-bit grey map reads by its high bytes.
  std::string pgm = "P5\n3 1\n65535\n" + std::string("\x00\x10\x80\x00\xFF\xFF", 6);
  // Samples are stored high byte first: 0x0010 reads as 0, 0x8000 as 128 and 0xFFFF as 255.
  image::Gray g = image::decode(pgm);
  ASSERT_EQ(g.width, 3u);
  EXPECT_EQ(g.pixels, (std::vector<uint8_t>{0, 128, 255}));
}
