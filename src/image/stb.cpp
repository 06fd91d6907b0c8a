// BMP, GIF and TGA through stb_image, built here with only those
// decoders, static, without stdio, and with our size limit.
#include <algorithm>
#include <cstdlib>

#include "ebics/error.hpp"
#include "internal.hpp"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#define STBI_ONLY_TGA
#define STBI_MAX_DIMENSIONS 30000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wtype-limits"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace ebics::image::detail {

static_assert(STBI_MAX_DIMENSIONS == kMaxSide);

Gray decode_other(std::string_view data) {
  if (data.size() > size_t(0x7fffffff)) throw ValueError("image too large");
  auto* p = reinterpret_cast<const stbi_uc*>(data.data());
  int len = int(data.size());
  int w = 0, h = 0, n = 0;
  if (!stbi_info_from_memory(p, len, &w, &h, &n)) {
    // An image of a known kind with a header too broken to read is damaged;
    // anything else is not an image we know.
    if (!sniff(data).empty()) throw RuntimeError("damaged image: unreadable header");
    throw RuntimeError("cannot identify image file");
  }
  check_size(uint64_t(std::max(w, 0)), uint64_t(std::max(h, 0)));
  if (sniff(data) == "bmp" && data.size() >= 54) {
    // Uncompressed BMP rows must all be there: the decoder would fill a
    // truncated file with black instead of failing.
    auto le = [&](size_t at) {
      return uint32_t(uint8_t(data[at])) | uint32_t(uint8_t(data[at + 1])) << 8 |
             uint32_t(uint8_t(data[at + 2])) << 16 | uint32_t(uint8_t(data[at + 3])) << 24;
    };
    uint32_t offset = le(10), header = le(14);
    if (header >= 40) {
      uint32_t bpp = uint32_t(uint8_t(data[28])) | uint32_t(uint8_t(data[29])) << 8, compression = le(30);
      uint64_t stride = (uint64_t(w) * bpp + 31) / 32 * 4;
      if (compression == 0 && uint64_t(offset) + stride * uint64_t(h) > data.size())
        throw RuntimeError("damaged image: truncated file");
    }
  }
  // The image in its own channels; the conversion is ours.
  stbi_uc* px = stbi_load_from_memory(p, len, &w, &h, &n, 0);
  if (!px) throw RuntimeError(std::string("damaged image: ") + stbi_failure_reason());
  if (n < 1 || n > 4) {
    stbi_image_free(px);
    throw RuntimeError("damaged image: unsupported channels");
  }
  Gray out;
  out.width = uint32_t(w);
  out.height = uint32_t(h);
  out.pixels.resize(size_t(w) * size_t(h));
  const stbi_uc* in = px;
  for (size_t i = 0; i < out.pixels.size(); ++i, in += n) {
    switch (n) {
      case 1: out.pixels[i] = in[0]; break;
      case 2: out.pixels[i] = over_white(in[0], in[1]); break;
      case 3: out.pixels[i] = luma(in[0], in[1], in[2]); break;
      default: out.pixels[i] = over_white(luma(in[0], in[1], in[2]), in[3]); break;
    }
  }
  stbi_image_free(px);
  return out;
}

}  // namespace ebics::image::detail
