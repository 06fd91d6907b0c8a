// PNG through libpng: every colour type and depth to grey, transparency
// composed over white (a transparent background is paper, not black ink).
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "ebics/error.hpp"
#include "internal.hpp"
#include "utils/png_memory.hpp"

namespace ebics::image::detail {

namespace {

using png_memory::Guard;
using png_memory::error_fn;
using png_memory::read_fn;
using png_memory::warning_fn;

// fail receives libpng's error text. width and height are filled in only when too_large is set.
struct Source {
  png_memory::Source in;
  png_memory::Failure fail;
  bool too_large;
  png_uint_32 width, height;
};

// Owned by decode_png, so a longjmp back into run does not skip the destructors of these vectors.
struct Work {
  Gray out;
  std::vector<unsigned char> rows;
  std::vector<png_bytep> ptrs;
};

// Returns false either with too_large set, or after a libpng failure described by src->fail.
// Everything after the setjmp may jump back to it.
bool run(Source* src, Work* w) {
  Guard g;
  g.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src->fail, error_fn, warning_fn);
  if (!g.png) return false;
  g.info = png_create_info_struct(g.png);
  if (!g.info) return false;
  if (setjmp(png_jmpbuf(g.png))) return false;
  png_set_read_fn(g.png, &src->in, read_fn);
  png_set_user_limits(g.png, kMaxSide, kMaxSide);
  // Caps what libpng allocates for a single chunk at 16 MiB, since a small compressed chunk can
  // expand enormously.
  png_set_chunk_malloc_max(g.png, 16u << 20);
  png_read_info(g.png, g.info);
  png_uint_32 width = png_get_image_width(g.png, g.info), height = png_get_image_height(g.png, g.info);
  // The user limits bound each side separately, so the pixel count needs its own test.
  if (uint64_t(width) * height > kMaxPixels) {
    src->too_large = true;
    src->width = width;
    src->height = height;
    return false;
  }
  int color = png_get_color_type(g.png, g.info);
  int depth = png_get_bit_depth(g.png, g.info);
  // These requests bring every colour type to 8-bit samples in one to four channels. They must
  // precede png_read_update_info, and the channel count and row size are only valid for the
  // converted layout after it.
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(g.png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(g.png);
  if (png_get_valid(g.png, g.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(g.png);
  if (depth == 16) png_set_strip_16(g.png);
  png_set_interlace_handling(g.png);
  png_read_update_info(g.png, g.info);
  const unsigned channels = png_get_channels(g.png, g.info);
  const size_t rowbytes = png_get_rowbytes(g.png, g.info);
  // All rows are held at once, because an interlaced image fills them in over several passes.
  w->rows.resize(rowbytes * height);
  w->ptrs.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) w->ptrs[y] = w->rows.data() + size_t(y) * rowbytes;
  png_read_image(g.png, w->ptrs.data());
  // Reads on to the end of the file, so a fatal error after the pixel data still rejects the
  // image.
  png_read_end(g.png, nullptr);

  w->out.width = width;
  w->out.height = height;
  w->out.pixels.resize(size_t(width) * height);
  uint8_t* out = w->out.pixels.data();
  for (png_uint_32 y = 0; y < height; ++y) {
    const unsigned char* in = w->ptrs[y];
    for (png_uint_32 x = 0; x < width; ++x, in += channels) {
      switch (channels) {
        case 1: *out++ = in[0]; break;
        // Black at coverage 128 gives (255 * 127 + 127) / 255 = 127. With colour, luma is taken
        // first and the grey result is composed over white.
        case 2: *out++ = over_white(in[0], in[1]); break;
        case 3: *out++ = luma(in[0], in[1], in[2]); break;
        default: *out++ = over_white(luma(in[0], in[1], in[2]), in[3]); break;
      }
    }
  }
  return true;
}

}  // namespace

Gray decode_png(std::string_view data) {
  // The size from IHDR, before libpng reads (and allocates for) any chunk.
  if (data.size() >= 24 && data.substr(12, 4) == "IHDR") {
    auto be = [&](size_t at) {
      return uint32_t(uint8_t(data[at])) << 24 | uint32_t(uint8_t(data[at + 1])) << 16 |
             uint32_t(uint8_t(data[at + 2])) << 8 | uint32_t(uint8_t(data[at + 3]));
    };
    // IHDR data follows the 8-byte signature, a 4-byte length and the 4-byte type, putting the
    // width at 16 and the height at 20. A file without IHDR there is left for libpng to reject.
    check_size(be(16), be(20));
  }
  Source src{{reinterpret_cast<const unsigned char*>(data.data()), data.size(), 0}, {}, false, 0, 0};
  Work w;
  if (!run(&src, &w)) {
    if (src.too_large) check_size(src.width, src.height);
    // libpng reports its own limits only as text, so the wording is matched to give the same
    // ValueError as check_size.
    if (std::strstr(src.fail.message, "exceeds user limit") || std::strstr(src.fail.message, "too large"))
      throw ValueError("image too large");
    // No text is recorded when a create call merely returns null, which is reported as lack of
    // memory.
    throw RuntimeError(std::string("damaged image: ") + (src.fail.message[0] ? src.fail.message : "out of memory"));
  }
  return std::move(w.out);
}

}  // namespace ebics::image::detail
