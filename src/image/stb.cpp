// BMP, GIF and TGA through stb_image, built here with only those
// decoders, static, without stdio, and with our size limit. The file is
// fed through stb's reading callbacks so that a truncated one is refused.
#include <algorithm>
#include <cstdlib>
#include <cstring>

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

namespace {

// The file as stb reads it through callbacks, so that reading past its end
// is seen: from memory the decoders take the missing bytes as zeros and a
// truncated file decodes without error.
struct Source {
  const char* data = nullptr;
  size_t size = 0, pos = 0;
  const stbi__context* ctx = nullptr;  // its own buffer tells a refill from a direct read
  bool overrun = false;
};

int source_read(void* user, char* out, int n) {
  auto* s = static_cast<Source*>(user);
  const size_t want = n > 0 ? size_t(n) : 0, left = s->size - s->pos;
  // A refill of stb's read-ahead buffer may come back short at the end; it
  // only asks again when it needs a byte, so an empty refill is an overrun.
  // Any other read asks for exactly what the decoder needs.
  const bool refill = out == reinterpret_cast<const char*>(s->ctx->buffer_start);
  if (refill ? left == 0 : want > left) s->overrun = true;
  const size_t got = std::min(want, left);
  std::memcpy(out, s->data + s->pos, got);
  s->pos += got;
  return int(got);
}

void source_skip(void* user, int n) {
  auto* s = static_cast<Source*>(user);
  const size_t left = s->size - s->pos, want = n > 0 ? size_t(n) : 0;
  if (want > left) s->overrun = true;
  s->pos += std::min(want, left);
}

int source_eof(void* user) {
  auto* s = static_cast<Source*>(user);
  return s->pos >= s->size;
}

unsigned le16(std::string_view d, size_t at) { return unsigned(uint8_t(d[at])) | unsigned(uint8_t(d[at + 1])) << 8; }

// The fewest bytes a TGA of this header takes as the decoder reads it:
// header, image id, colour map, and the pixels, each RLE packet at most 128
// pixels for one count byte and one pixel value.
uint64_t tga_min_size(std::string_view d) {
  if (d.size() < 18) return 18;
  const bool indexed = d[1] != 0;
  unsigned type = uint8_t(d[2]);
  const bool rle = type >= 8;
  if (rle) type -= 8;
  const unsigned pal_start = le16(d, 3), pal_len = le16(d, 5), pal_bits = uint8_t(d[7]);
  const uint64_t pixels = uint64_t(le16(d, 12)) * le16(d, 14);
  const unsigned bpp = uint8_t(d[16]);
  int rgb16 = 0;
  const int comp = indexed ? stbi__tga_get_comp(int(pal_bits), 0, &rgb16)
                           : stbi__tga_get_comp(int(bpp), type == 3, &rgb16);
  uint64_t need = 18 + uint64_t(uint8_t(d[0]));
  if (indexed) need += pal_start + uint64_t(pal_len) * uint64_t(rgb16 ? 2 : comp);
  const uint64_t elem = indexed ? (bpp == 8 ? 1 : 2) : uint64_t(rgb16 ? 2 : comp);
  need += rle ? (pixels + 127) / 128 * (1 + elem) : pixels * elem;
  return need;
}

// An LZW code of c bits (c at most 12) stands for fewer than 2^c pixels, so
// no byte of a GIF yields more than 8 * 4096 / 12 of them.
constexpr uint64_t kGifPixelsPerByte = (4096 * 8 + 11) / 12;

}  // namespace

Gray decode_other(std::string_view data) {
  if (data.size() > size_t(0x7fffffff)) throw ValueError("image too large");
  auto* p = reinterpret_cast<const stbi_uc*>(data.data());
  int len = int(data.size());
  int w = 0, h = 0, n = 0;
  const std::string_view kind = sniff(data);
  if (!stbi_info_from_memory(p, len, &w, &h, &n)) {
    // An image of a known kind with a header too broken to read is damaged;
    // anything else is not an image we know.
    if (!kind.empty()) throw RuntimeError("damaged image: unreadable header");
    throw RuntimeError("cannot identify image file");
  }
  check_size(uint64_t(std::max(w, 0)), uint64_t(std::max(h, 0)));
  const uint64_t pixels = uint64_t(w) * uint64_t(h);
  // A header that claims more pixels than the file can hold is refused
  // before the decoder allocates them and fills them with nothing.
  if ((kind.empty() && tga_min_size(data) > data.size()) ||
      (kind == "gif" && pixels > kGifPixelsPerByte * data.size()))
    throw RuntimeError("damaged image: more pixels than the file holds");
  if (kind == "bmp" && data.size() >= 54) {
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
  stbi__context ctx;
  Source src;
  src.data = data.data();
  src.size = data.size();
  src.ctx = &ctx;
  stbi_io_callbacks io{source_read, source_skip, source_eof};
  stbi__start_callbacks(&ctx, &io, &src);
  stbi_uc* px = stbi__load_and_postprocess_8bit(&ctx, &w, &h, &n, 0);
  if (!px) throw RuntimeError(std::string("damaged image: ") + stbi_failure_reason());
  if (src.overrun) {
    stbi_image_free(px);
    throw RuntimeError("damaged image: truncated file");
  }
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
