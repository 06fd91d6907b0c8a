// Scanned pages from outside: every decoder (JPEG, PNG, TIFF, BMP, GIF, PNM,
// TGA) on arbitrary bytes, and the conversions signing applies to what they
// return.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ebics/error.hpp"
#include "ebics/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ebics::image::Gray g;
  try {
    g = ebics::image::decode(in);
  } catch (const ebics::Error&) {
    return 0;
  }
  if (g.pixels.size() != size_t(g.width) * g.height) __builtin_trap();
  if (g.pixels.size() <= 1 << 20) {
    auto small = ebics::image::resize(g, g.width / 2 + 1, g.height / 3 + 1);
    auto bits = ebics::image::dither(small);
    auto png = ebics::image::png_1bit(bits);
    if (ebics::image::decode(png).pixels != bits.pixels) __builtin_trap();
  }
  return 0;
}
