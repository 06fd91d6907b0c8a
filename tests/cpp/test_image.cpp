/*
 * Builds small image files byte by byte and checks what the decoder makes of them. The header
 * helpers produce files that claim a size but hold no usable pixel data, which shows that limits
 * are applied before memory is taken. ramp() supplies a known grey picture for the round trips,
 * and tga() and gif() supply whole files that the tests then cut or alter. Refusals are told apart
 * by type and text: ValueError for an image that is too large, RuntimeError for data that is
 * unknown or damaged.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ebics/error.hpp"
#include "ebics/image.hpp"

using namespace ebics;

namespace {

// The CRC-32 that PNG puts behind each chunk, worked out bit by bit without a table.
uint32_t crc32(const std::string& s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the constant is
    // mixed in without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// Keeps the low 16 bits, low byte first: 12545 is 0x3101 and becomes 01 31.
std::string le16(uint32_t v) { return {char(v), char(v >> 8)}; }
std::string le32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// The checksum is correct, so a decoder cannot turn the file down for that and has to judge the
// size. It covers the chunk type and the 13 data bytes but not the length in front.
std::string png_header(uint32_t w, uint32_t h) {
  std::string ihdr = "IHDR" + be32(w) + be32(h) + std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1A\n", 8) + be32(13) + ihdr + be32(crc32(ihdr));
}

std::string bmp_header(uint32_t w, uint32_t h) {
  std::string info = le32(40) + le32(w) + le32(h) + le16(1) + le16(24) + le32(0) + le32(0) + le32(2835) +
                     le32(2835) + le32(0) + le32(0);
  // 54 is the file header of 14 bytes plus the info header of 40. It serves both as file size and
  // as pixel offset, so the file ends where the pixels should start.
  return "BM" + le32(54) + le32(0) + le32(54) + info;
}

std::string tiff_header(uint32_t w, uint32_t h) {
  auto entry = [](uint16_t tag, uint16_t type, uint32_t value) {
    // Each entry takes 12 bytes. A 16-bit value (type 3) fills the first half of the four-byte
    // value field, hence the two zero bytes after it.
    return le16(tag) + le16(type) + le32(1) + (type == 3 ? le16(value) + le16(0) : le32(value));
  };
  // The leading 8 is the number of entries and must change with them; TIFF also wants the tags in
  // ascending order. The strip is said to start at 200, past the end of the file: 8 + 2 + 96 + 4 +
  // 64 = 174 bytes.
  std::string ifd = le16(8) + entry(256, 4, w) + entry(257, 4, h) + entry(258, 3, 8) + entry(259, 3, 1) +
                    entry(262, 3, 1) + entry(273, 4, 200) + entry(278, 4, h) + entry(279, 4, w * h) + le32(0);
  return std::string("II*\0", 4) + le32(8) + ifd + std::string(64, '\0');
}

std::string jpeg_header(uint32_t w, uint32_t h) {
  std::string dqt = std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01');
  // JPEG stores the height before the width, each in two bytes with the high one first, so a side
  // can be 65535 at most.
  std::string sof = std::string("\xFF\xC0\x00\x0B\x08", 5) + char(h >> 8) + char(h) + char(w >> 8) + char(w) +
                    std::string("\x01\x01\x11\x00", 4);
  std::string sos = std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
  return std::string("\xFF\xD8", 2) + dqt + sof + sos + std::string(16, '\0');
}

// Grey rises from 0 at the left edge to 255 at the right, the same in each row. The width must be
// at least 2, since w - 1 is the divisor. With a width of 37, column 1 gets 255 / 36 = 7.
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
  // 20000 x 20000 is 400 million pixels. The last case has only 400,000 but one side of 40000, so
  // it tests a limit on the side and not on the area.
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
  // The cut of the TIFF at 40 bytes ends inside its third entry: 8 + 2 + 2 * 12 = 34, and the next
  // entry would run to 46.
  for (const std::string& cut : {png.substr(0, png.size() / 2), png_header(4, 4), jpeg_header(8, 8),
                                 bmp_header(4, 4), tiff_header(4, 4).substr(0, 40)}) {
    EXPECT_THROW(image::decode(cut), Error) << image::sniff(cut);
  }
}

TEST(Image, PngRoundTripsGreyAndBilevel) {
  image::Gray g = ramp(37, 5);
  image::Gray back = image::decode(image::png_gray(g));
  EXPECT_EQ(back.width, 37u);
  EXPECT_EQ(back.height, 5u);
  EXPECT_EQ(back.pixels, g.pixels);
  image::Bilevel b = image::threshold(g);
  std::string png = image::png_1bit(b);
  // Offset 24 is the 8-byte signature, 4 bytes each for length and type, then 4 each for width and
  // height.
  EXPECT_EQ(png[24], 1);  // bit depth in IHDR
  // A Bilevel holds one byte of 0 or 255 per pixel, so it can be compared directly with the
  // decoded grey values.
  EXPECT_EQ(image::decode(png).pixels, b.pixels);
}

TEST(Image, ThresholdAndDitherKeepTheGreyLevel) {
  image::Gray g = ramp(256, 64);
  image::Bilevel t = image::threshold(g);
  // At a width of 256 the ramp's grey equals its column, so 127 is the last black column and 128
  // the first white one.
  for (uint32_t x = 0; x < 256; ++x) EXPECT_EQ(t.at(x, 10), g.at(x, 10) >= 128 ? 255 : 0);
  // Error diffusion: the share of white pixels follows the grey level, and
  // pure black and white stay as they are.
  image::Bilevel d = image::dither(g);
  // Compares strips of 32 columns, 2048 pixels each, because a single dithered pixel says nothing
  // about the grey. The first strip averages 15.5, so about 6 percent of it should be white.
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
  // Halving, strong shrinking, a change of one pixel each way, and a change of height alone. An
  // even picture must stay at exactly 77, so the weights for each output pixel have to add up to
  // one without rounding drift.
  for (auto [w, h] : {std::pair{150u, 100u}, std::pair{7u, 3u}, std::pair{301u, 199u}, std::pair{300u, 50u}}) {
    image::Gray r = image::resize(flat, w, h);
    ASSERT_EQ(r.width, w);
    ASSERT_EQ(r.height, h);
    for (uint8_t p : r.pixels) ASSERT_EQ(p, 77);
  }
  // A one-pixel line survives shrinking by three as a lighter line.
  image::Gray line = flat;
  std::fill(line.pixels.begin(), line.pixels.end(), 255);
  // Column 151 is in the middle of 150 to 152, which shrink to column 50. An even average of 255,
  // 0 and 255 is 170, well below the limit of 220.
  for (uint32_t y = 0; y < 200; ++y) line.pixels[size_t(y) * 300 + 151] = 0;
  image::Gray small = image::resize(line, 100, 200);
  uint8_t darkest = 255;
  for (uint32_t x = 0; x < 100; ++x) darkest = std::min(darkest, small.at(x, 100));
  EXPECT_LT(darkest, 220);
  EXPECT_THROW(image::resize(flat, 0, 10), ValueError);

  image::Gray r = image::rotate180(ramp(10, 3));
  // The corner now holds what was at (9, 2), the white end of the ramp.
  EXPECT_EQ(r.at(0, 0), 255);
  EXPECT_EQ(r.at(9, 2), 0);
}

TEST(Image, SixteenBitPnmStaysInsideItsBuffer) {
  // Found by fuzzing: a 16-bit PGM whose conversion overran the decoder's buffer.
  std::string data;
  {
    // EBICS_TEST_DATA has to be a string literal set by the build, as it is joined to the path at
    // compile time.
    FILE* f = std::fopen(EBICS_TEST_DATA "/image/pnm16-overrun.pgm", "rb");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    std::fclose(f);
  }
  try {
    image::Gray g = image::decode(data);
    // Decoding and refusing are both accepted for this file; if it decodes, the buffer must match
    // the stated size.
    EXPECT_EQ(g.pixels.size(), size_t(g.width) * g.height);
  } catch (const Error&) {
  }
  // A sound 16-bit grey map reads by its high bytes.
  std::string pgm = "P5\n3 1\n65535\n" + std::string("\x00\x10\x80\x00\xFF\xFF", 6);
  image::Gray g = image::decode(pgm);
  ASSERT_EQ(g.width, 3u);
  // The samples are 0x0010, 0x8000 and 0xFFFF, whose high bytes are 0, 128 and 255. The outer
  // parentheses keep the commas from splitting the macro's arguments.
  EXPECT_EQ(g.pixels, (std::vector<uint8_t>{0, 128, 255}));
}

namespace {

// A TGA of a grey image as 24-bit BGR, top row first; RLE with repeat
// packets for runs and raw packets between them.
std::string tga(const image::Gray& g, bool rle) {
  std::string out = std::string("\0\0", 2) + char(rle ? 10 : 2) + std::string(9, '\0') + le16(g.width) +
                    le16(g.height) + char(24) + char(0x20);
  // The three colour bytes are equal, so their order cannot matter and the grey comes back
  // exactly.
  auto px = [&](size_t i) { return std::string(3, char(g.pixels[i])); };
  const size_t n = g.pixels.size();
  if (!rle) {
    for (size_t i = 0; i < n; ++i) out += px(i);
    return out;
  }
  for (size_t i = 0; i < n;) {
    size_t run = 1;
    while (i + run < n && run < 128 && g.pixels[i + run] == g.pixels[i]) ++run;
    if (run > 1) {
      // The top bit marks a repeat packet and the low seven bits hold the count less one, so 128
      // pixels give 0xFF.
      out += char(0x80 | (run - 1));
      out += px(i);
    } else {
      // The raw packet ends when a pixel equals the one before it. For 1 2 3 3 3 it takes 1 2 3,
      // and the other two 3s follow as a repeat packet.
      size_t k = 1;
      while (i + k < n && k < 128 && g.pixels[i + k] != g.pixels[i + k - 1]) ++k;
      out += char(k - 1);
      for (size_t j = 0; j < k; ++j) out += px(i + j);
      run = k;
    }
    i += run;
  }
  return out;
}

// The smallest GIF of one black pixel, on a logical screen of w x h.
std::string gif(uint32_t w, uint32_t h) {
  return "GIF89a" + le16(w) + le16(h) + std::string("\x80\x00\x00\x00\x00\x00\xFF\xFF\xFF", 9) + "," +
         std::string(4, '\0') + le16(1) + le16(1) + std::string("\x00\x02\x02\x44\x01\x00;", 7);
}

// Demands the damaged-image prefix at the very start of the message: rfind with position 0 tries
// no other place. Other exception types go through to the test.
void expect_damaged(const std::string& data, const char* what) {
  try {
    image::decode(data);
    ADD_FAILURE() << what << " decoded";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("damaged image: ", 0), 0u) << what << ": " << e.what();
  }
}

}  // namespace

TEST(Image, TruncatedTgaAndGifAreDamaged) {
  // Stripes and runs, so that RLE has both kinds of packet.
  image::Gray g = ramp(97, 41);
  // Each third row is white and gives repeat packets. In the other rows neighbours differ by at
  // least 2, which gives raw ones.
  for (uint32_t y = 0; y < g.height; y += 3)
    for (uint32_t x = 0; x < g.width; ++x) g.pixels[size_t(y) * g.width + x] = 255;
  for (bool rle : {false, true}) {
    const std::string whole = tga(g, rle);
    image::Gray back = image::decode(whole);
    ASSERT_EQ(back.width, g.width);
    EXPECT_EQ(back.pixels, g.pixels);
    for (double cut : {0.05, 0.5, 0.95}) expect_damaged(whole.substr(0, size_t(whole.size() * cut)), "tga");
    expect_damaged(whole.substr(0, whole.size() - 1), "tga missing its last byte");
  }
  const std::string one = gif(1, 1);
  image::Gray px = image::decode(one);
  ASSERT_EQ(px.pixels, std::vector<uint8_t>{0});
  // The whole file has 35 bytes, so the cuts leave 14, 17 and 31 of them. All three lose the pixel
  // data.
  for (size_t n : {size_t(14), one.size() / 2, one.size() - 4}) expect_damaged(one.substr(0, n), "gif");
  // Without its trailer the frame is still all there.
  EXPECT_EQ(image::decode(one.substr(0, one.size() - 1)).pixels, std::vector<uint8_t>{0});
}

TEST(Image, HeadersClaimingMorePixelsThanTheFileHoldsAreDamaged) {
  // 120 bytes that claim 12545 x 4129 pixels (51.8 million, within the
  // pixel limit): uncompressed, run-length encoded, and a GIF screen.
  image::Gray tiny = ramp(2, 1);
  for (bool rle : {false, true}) {
    std::string data = tga(tiny, rle);
    // Width and height are at offsets 12 to 15 of the 18-byte header; the rest of the small
    // image's header stays valid.
    data.replace(12, 4, le16(12545) + le16(4129));
    // After the header 102 bytes are left. Even at 128 pixels per four bytes they could give no
    // more than 3264 pixels.
    data.resize(120, '\xFF');
    try {
      image::decode(data);
      ADD_FAILURE() << "decoded";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "damaged image: more pixels than the file holds");
    }
  }
  std::string screen = gif(12545, 4129);
  screen.resize(120, '\0');
  try {
    image::decode(screen);
    ADD_FAILURE() << "decoded";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "damaged image: more pixels than the file holds");
  }
  // An image that compresses as well as RLE allows still decodes: one
  // packet of 128 pixels per four bytes.
  image::Gray white;
  white.width = 1024;
  white.height = 64;
  white.pixels.assign(size_t(1024) * 64, 255);
  const std::string packed = tga(white, true);
  // 65536 pixels make 512 full packets of four bytes, 2066 bytes with the header. A stricter limit
  // on pixels per byte would refuse this valid file.
  EXPECT_EQ(packed.size(), 18 + 1024 * 64 / 128 * 4);
  EXPECT_EQ(image::decode(packed).pixels, white.pixels);
}
