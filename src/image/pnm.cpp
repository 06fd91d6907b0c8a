// Netpbm images (P1 to P6) of any maximum value, samples scaled to 0..255.
// Ours rather than stb_image's, which reads 16-bit samples in the wrong byte
// order and overruns its buffer when converting them.
#include <cctype>
#include <vector>

#include "ebics/error.hpp"
#include "internal.hpp"

namespace ebics::image::detail {

namespace {

[[noreturn]] void damaged(const char* what) { throw RuntimeError(std::string("damaged image: ") + what); }

// A cursor over the text parts of the file. It starts at 2, just after the P and the kind digit.
struct Reader {
  std::string_view d;
  size_t pos = 2;

  // Comments count as space. One stops at its line end, which the next turn of the loop then
  // skips.
  void skip_space() {
    while (pos < d.size()) {
      if (d[pos] == '#') {
        while (pos < d.size() && d[pos] != '\n' && d[pos] != '\r') ++pos;
      } else if (std::isspace(static_cast<unsigned char>(d[pos]))) {
        ++pos;
      } else {
        break;
      }
    }
  }
  // Requires at least one digit and stops on the first character after the number, which the
  // raster check relies on. Testing the limit after each digit keeps v far from 64-bit overflow.
  uint64_t number() {
    skip_space();
    if (pos >= d.size() || !std::isdigit(static_cast<unsigned char>(d[pos]))) damaged("bad header");
    uint64_t v = 0;
    while (pos < d.size() && std::isdigit(static_cast<unsigned char>(d[pos]))) {
      v = v * 10 + uint64_t(d[pos++] - '0');
      if (v > 0xFFFFFFFFu) damaged("bad header");
    }
    return v;
  }
};

}  // namespace

Gray decode_pnm(std::string_view data) {
  // Relies on sniff having matched: there are at least three bytes and the kind is 1 to 6.
  const char kind = data[1];
  Reader r{data};
  const uint64_t w = r.number(), h = r.number();
  check_size(w, h);
  const bool bitmap = kind == '1' || kind == '4';
  // Bitmap headers have no maximum value, so reading one would consume pixel data.
  const uint64_t maxval = bitmap ? 1 : r.number();
  if (maxval == 0 || maxval > 65535) damaged("bad maximum value");
  const unsigned channels = (kind == '3' || kind == '6') ? 3 : 1;
  Gray out;
  out.width = uint32_t(w);
  out.height = uint32_t(h);
  out.pixels.resize(size_t(w) * h);
  // Every sample value to 0..255 once, not a division per sample.
  std::vector<uint8_t> table(size_t(maxval) + 1);
  // Half of maxval is added to round to nearest: with maxval 15, sample 7 becomes (1785 + 7) / 15
  // = 119 and 15 becomes 255.
  for (uint64_t v = 0; v <= maxval; ++v) table[size_t(v)] = uint8_t((v * 255 + maxval / 2) / maxval);
  // Samples above maxval are clamped, which also keeps the index inside the table.
  auto scale = [&table, maxval](uint64_t v) { return table[size_t(v > maxval ? maxval : v)]; };
  if (kind >= '4') {
    // One white-space byte, then the raster.
    if (r.pos >= data.size() || !std::isspace(static_cast<unsigned char>(data[r.pos]))) damaged("bad header");
    // Only one byte is skipped, as the first samples may themselves look like white space. The
    // check above guarantees p <= data.size(), so the subtractions below cannot wrap.
    size_t p = r.pos + 1;
    if (kind == '4') {
      const size_t stride = (size_t(w) + 7) / 8;
      if (data.size() - p < stride * h) damaged("truncated file");
      for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
          // Rows start on a byte boundary with the leftmost pixel in the highest bit, and a set
          // bit is black. Pixel 10 is bit 5 of the row's second byte.
          const bool black = (uint8_t(data[p + y * stride + x / 8]) >> (7 - x % 8)) & 1;
          out.pixels[y * w + x] = black ? 0 : 255;
        }
      return out;
    }
    const size_t bytes = maxval > 255 ? 2 : 1;
    // Counts the whole pixels left in the file, so the loop below needs no bounds checks: 600
    // bytes of 16-bit RGB are 100 pixels.
    if ((data.size() - p) / bytes / channels < size_t(w) * h) damaged("truncated file");
    // With maxval 255 the table maps each value to itself, so the bytes are copied directly.
    if (bytes == 1 && channels == 1 && maxval == 255) {
      out.pixels.assign(data.begin() + long(p), data.begin() + long(p + out.pixels.size()));
      return out;
    }
    for (size_t i = 0; i < out.pixels.size(); ++i) {
      uint64_t c[3];
      for (unsigned k = 0; k < channels; ++k) {
        // Two-byte samples have the high byte first: 1 then 2 is 258.
        c[k] = bytes == 2 ? uint64_t(uint8_t(data[p]) << 8 | uint8_t(data[p + 1])) : uint8_t(data[p]);
        p += bytes;
      }
      out.pixels[i] = channels == 1 ? scale(c[0]) : luma(scale(c[0]), scale(c[1]), scale(c[2]));
    }
    return out;
  }
  for (size_t i = 0; i < out.pixels.size(); ++i) {
    if (kind == '1') {
      // P1 digits need no space between them, so each is taken singly; number() would read 1011 as
      // one value.
      r.skip_space();
      if (r.pos >= data.size() || (data[r.pos] != '0' && data[r.pos] != '1')) damaged("truncated file");
      out.pixels[i] = data[r.pos++] == '1' ? 0 : 255;
      continue;
    }
    uint64_t c[3];
    // Text that ends too soon fails inside number(), so no count is checked beforehand.
    for (unsigned k = 0; k < channels; ++k) c[k] = r.number();
    out.pixels[i] = channels == 1 ? scale(c[0]) : luma(scale(c[0]), scale(c[1]), scale(c[2]));
  }
  return out;
}

}  // namespace ebics::image::detail
