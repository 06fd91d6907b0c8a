// PNG decoding for the PDF writer. The image is decoded in full (which checks
// every chunk's CRC and the zlib stream) and recompressed, so that a damaged
// file is refused instead of being copied into a PDF that no viewer shows.
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ebics/error.hpp"
#include "internal.hpp"
#include "utils/png_memory.hpp"

namespace ebics::pdf::detail {

namespace {

constexpr uint32_t kMaxSide = 30000;
constexpr uint64_t kMaxPixels = 120'000'000;  // an A4 page at 1200 dpi is 140M: scans stay well below

using png_memory::Failure;
using png_memory::Guard;
using png_memory::Source;
using png_memory::error_fn;
using png_memory::read_fn;
using png_memory::warning_fn;

struct Work {
  Raster out;
  std::vector<unsigned char> rows;
  std::vector<png_bytep> row_ptrs;
  bool alpha = false;
  int out_channels = 0;  // channels per pixel in `rows`, alpha included
  size_t rowbytes = 0;
};

// Only trivially destructible locals live across setjmp; the buffers belong
// to the caller's Work and the libpng structures to the Guard made first.
bool decode(Source* src, Failure* fail, Work* w) {
  Guard g;
  g.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, fail, error_fn, warning_fn);
  if (!g.png) {
    std::snprintf(fail->message, sizeof fail->message, "out of memory");
    return false;
  }
  g.info = png_create_info_struct(g.png);
  if (!g.info) {
    std::snprintf(fail->message, sizeof fail->message, "out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(g.png))) return false;

  png_set_read_fn(g.png, src, read_fn);
  png_set_user_limits(g.png, kMaxSide, kMaxSide);
  png_read_info(g.png, g.info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(g.png, g.info, &width, &height, &depth, &color, &interlace, nullptr, nullptr);
  if (uint64_t(width) * height > kMaxPixels) png_error(g.png, "image too large");

  bool trns = png_get_valid(g.png, g.info, PNG_INFO_tRNS) != 0;
  w->alpha = (color & PNG_COLOR_MASK_ALPHA) != 0 || trns;
  Raster& r = w->out;
  r.width = width;
  r.height = height;
  if (depth == 16) png_set_strip_16(g.png);
  if (w->alpha) {
    // Transparency needs a separate 8-bit mask: expand everything to 8 bits.
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(g.png);
    if ((color == PNG_COLOR_TYPE_GRAY) && depth < 8) png_set_expand_gray_1_2_4_to_8(g.png);
    if (trns) png_set_tRNS_to_alpha(g.png);
    r.channels = (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) ? 1 : 3;
    r.bits = 8;
    w->out_channels = r.channels + 1;
  } else {
    // Opaque images keep their packing (a 1-bit scan stays 1 bit).
    r.channels = color == PNG_COLOR_TYPE_RGB ? 3 : 1;
    r.bits = depth == 16 ? 8 : depth;
    w->out_channels = r.channels;
    if (color == PNG_COLOR_TYPE_PALETTE) {
      png_colorp plte = nullptr;
      int count = 0;
      if (!png_get_PLTE(g.png, g.info, &plte, &count) || count < 1) png_error(g.png, "missing palette");
      r.indexed = true;
      r.palette.resize(size_t(count) * 3);
      for (int i = 0; i < count; ++i) {
        r.palette[size_t(i) * 3] = char(plte[i].red);
        r.palette[size_t(i) * 3 + 1] = char(plte[i].green);
        r.palette[size_t(i) * 3 + 2] = char(plte[i].blue);
      }
    }
  }
  if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(g.png);
  png_read_update_info(g.png, g.info);
  w->rowbytes = png_get_rowbytes(g.png, g.info);
  w->rows.resize(w->rowbytes * height);
  w->row_ptrs.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) w->row_ptrs[y] = w->rows.data() + size_t(y) * w->rowbytes;
  png_read_image(g.png, w->row_ptrs.data());
  png_read_end(g.png, nullptr);
  return true;
}

}  // namespace

void check_png_signature(std::string_view data) {
  static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (data.size() < 8 || std::memcmp(data.data(), sig, 8) != 0) throw RuntimeError("not a PNG image");
}

Raster decode_png(std::string_view data) {
  check_png_signature(data);
  Source src{reinterpret_cast<const unsigned char*>(data.data()), data.size(), 0};
  Failure fail{};
  Work w;
  if (!decode(&src, &fail, &w)) throw RuntimeError(std::string("damaged PNG image: ") + fail.message);
  Raster& r = w.out;
  if (!w.alpha) {
    r.pixels.assign(reinterpret_cast<const char*>(w.rows.data()), w.rows.size());
    return std::move(r);
  }
  size_t n = size_t(r.width) * r.height;
  r.pixels.resize(n * size_t(r.channels));
  r.alpha.resize(n);
  const unsigned char* p = w.rows.data();
  char* c = r.pixels.data();
  char* a = r.alpha.data();
  for (uint32_t y = 0; y < r.height; ++y) {
    const unsigned char* row = p + size_t(y) * w.rowbytes;
    for (uint32_t x = 0; x < r.width; ++x) {
      for (int k = 0; k < r.channels; ++k) *c++ = char(*row++);
      *a++ = char(*row++);
    }
  }
  return std::move(r);
}

namespace {

// One compressor per thread, reset between streams: a fresh one costs a
// quarter megabyte of fresh pages each time, more than compressing a page.
struct Deflater {
  z_stream z{};
  bool ok = false;
  Deflater() { ok = deflateInit(&z, Z_DEFAULT_COMPRESSION) == Z_OK; }
  ~Deflater() {
    if (ok) deflateEnd(&z);
  }
};

}  // namespace

std::string deflate(std::string_view data) {
  thread_local Deflater d;
  if (!d.ok) throw RuntimeError("compression failed");
  deflateReset(&d.z);
  std::string out(deflateBound(&d.z, uLong(data.size())), '\0');
  d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  d.z.avail_in = uInt(data.size());
  d.z.next_out = reinterpret_cast<Bytef*>(out.data());
  d.z.avail_out = uInt(out.size());
  if (::deflate(&d.z, Z_FINISH) != Z_STREAM_END) throw RuntimeError("compression failed");
  out.resize(d.z.total_out);
  return out;
}

}  // namespace ebics::pdf::detail
