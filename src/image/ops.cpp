/*
 * Resamples and rotates grey images, reduces them to black and white, and writes either sort as a
 * PNG held in a string. resize works one axis at a time: taps builds a table of fixed-point
 * weights for an axis, and each pass sums input pixels against it and finishes through clip8.
 * threshold and dither both yield pixels of 0 or 255, which png_1bit packs eight to a byte. The
 * PNG functions share encode, which owns the buffers that must outlive a longjmp out of libpng.
 */
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>

#include "ebics/error.hpp"
#include "internal.hpp"

namespace ebics::image {

namespace {

// Keys' cubic convolution with a = -0.5 (support 2).
double cubic(double x) {
  // The curve is 1 at 0 and reaches 0 at 1 and 2, dipping below zero in between. Halfway between
  // two pixels the four weights are -0.0625, 0.5625, 0.5625 and -0.0625, which sum to 1.
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

// Fixed-point weights: 22 fractional bits leave room for 255 * sum without
// overflow in 32 bits.
constexpr int kPrecision = 22;

struct Taps {
  int ksize = 0;
  std::vector<int> bounds;   // per output: first input, count
  std::vector<int32_t> k;    // per output: ksize weights
};

// The filter stretched by the scale when shrinking, so that every input
// pixel contributes (antialiasing); weights normalised to sum 1.
Taps taps(uint32_t in_size, uint32_t out_size) {
  // Shrinking 100 pixels to 50 gives scale 2, support 4 and ksize 9. Output 10 is then centred on
  // 21 and reads 8 inputs from 17. When enlarging, filterscale stays 1 and the support is 2.
  const double scale = double(in_size) / out_size;
  const double filterscale = std::max(scale, 1.0);
  const double support = 2.0 * filterscale;
  Taps t;
  t.ksize = int(std::ceil(support)) * 2 + 1;
  t.bounds.resize(size_t(out_size) * 2);
  t.k.assign(size_t(out_size) * size_t(t.ksize), 0);
  std::vector<double> kk(size_t(t.ksize));
  for (uint32_t xx = 0; xx < out_size; ++xx) {
    double center = (xx + 0.5) * scale;
    // The window is cut off at the image edges. The weights that remain are normalised by their
    // own sum, so borders do not darken.
    int xmin = std::max(0, int(center - support + 0.5));
    int xmax = std::min(int(in_size), int(center + support + 0.5)) - xmin;
    xmax = std::min(xmax, t.ksize);
    double ww = 0;
    for (int x = 0; x < xmax; ++x) {
      double w = cubic((x + xmin - center + 0.5) / filterscale);
      kk[size_t(x)] = w;
      ww += w;
    }
    for (int x = 0; x < xmax; ++x) {
      double w = ww != 0 ? kk[size_t(x)] / ww : 0;
      // The cast truncates towards zero, so half is added away from zero to round to nearest.
      t.k[size_t(xx) * size_t(t.ksize) + size_t(x)] =
          int32_t(w < 0 ? -0.5 + w * (1 << kPrecision) : 0.5 + w * (1 << kPrecision));
    }
    t.bounds[size_t(xx) * 2] = xmin;
    t.bounds[size_t(xx) * 2 + 1] = xmax;
  }
  return t;
}

// The negative weights can push a sum below 0 or above 255 next to sharp edges, hence the clamp
// after the shift.
inline uint8_t clip8(int64_t v) {
  v >>= kPrecision;
  return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

void write_fn(png_structp png, png_bytep data, size_t len) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), len);
}
void flush_fn(png_structp) {}
// libpng requires its error handler not to return; this jumps to the setjmp in write_png.
void error_fn(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Lives in the frame that setjmp returns to, so the structs are freed on success, on failure and
// after a longjmp. A null info means only the write struct was created.
struct WriteGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~WriteGuard() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// out and row come from the caller so that no jump passes over a vector or string that needs
// destroying. out may hold a partial PNG when this returns false.
bool write_png(const Gray& img, int depth, std::string* out, std::vector<unsigned char>* row) {
  WriteGuard g;
  g.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, error_fn, nullptr);
  if (!g.png) return false;
  g.info = png_create_info_struct(g.png);
  if (!g.info) return false;
  if (setjmp(png_jmpbuf(g.png))) return false;
  png_set_write_fn(g.png, out, write_fn, flush_fn);
  png_set_IHDR(g.png, g.info, img.width, img.height, depth, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(g.png, g.info);
  // One-bit rows are rounded up to whole bytes: 10 pixels take 2.
  const size_t rowbytes = depth == 1 ? (size_t(img.width) + 7) / 8 : img.width;
  row->resize(rowbytes);
  for (uint32_t y = 0; y < img.height; ++y) {
    const uint8_t* in = img.pixels.data() + size_t(y) * img.width;
    if (depth == 1) {
      std::fill(row->begin(), row->end(), 0);
      // The leftmost pixel goes into the highest bit, so x = 10 sets 0x20 in byte 1. A set bit is
      // white in a grey PNG. The row is cleared first because bits are only ever added.
      for (uint32_t x = 0; x < img.width; ++x)
        if (in[x]) (*row)[x >> 3] |= uint8_t(0x80u >> (x & 7));
    } else {
      std::memcpy(row->data(), in, rowbytes);
    }
    png_write_row(g.png, row->data());
  }
  png_write_end(g.png, g.info);
  return true;
}

std::string encode(const Gray& img, int depth) {
  if (img.width == 0 || img.height == 0) throw ValueError("empty image");
  std::string out;
  std::vector<unsigned char> row;
  if (!write_png(img, depth, &out, &row)) throw RuntimeError("PNG encoding failed");
  return out;
}

}  // namespace

Gray resize(const Gray& img, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) throw ValueError("invalid image size");
  detail::check_size(width, height);
  if (img.width == 0 || img.height == 0) throw ValueError("empty image");
  if (width == img.width && height == img.height) return img;
  // Horizontal pass over the rows the vertical pass needs, then vertical.
  Gray mid;
  if (width != img.width) {
    Taps t = taps(img.width, width);
    mid.width = width;
    mid.height = img.height;
    mid.pixels.resize(size_t(width) * img.height);
    for (uint32_t y = 0; y < img.height; ++y) {
      const uint8_t* in = img.pixels.data() + size_t(y) * img.width;
      uint8_t* out = mid.pixels.data() + size_t(y) * width;
      for (uint32_t xx = 0; xx < width; ++xx) {
        int xmin = t.bounds[size_t(xx) * 2], xmax = t.bounds[size_t(xx) * 2 + 1];
        const int32_t* k = t.k.data() + size_t(xx) * size_t(t.ksize);
        // Starting at one half in fixed point makes the shift in clip8 round to nearest; the
        // vertical pass fills acc with the same value.
        int64_t ss = int64_t(1) << (kPrecision - 1);
        for (int x = 0; x < xmax; ++x) ss += int64_t(in[xmin + x]) * k[x];
        out[xx] = clip8(ss);
      }
    }
  } else {
    mid = img;
  }
  // mid already has the final width, whether it was resampled or copied, so only the height can
  // still differ.
  if (height == img.height) return mid;
  Taps t = taps(img.height, height);
  Gray out;
  out.width = width;
  out.height = height;
  out.pixels.resize(size_t(width) * height);
  // One running sum per column lets the vertical pass read whole input rows in memory order.
  std::vector<int64_t> acc(width);
  for (uint32_t yy = 0; yy < height; ++yy) {
    int ymin = t.bounds[size_t(yy) * 2], ymax = t.bounds[size_t(yy) * 2 + 1];
    const int32_t* k = t.k.data() + size_t(yy) * size_t(t.ksize);
    std::fill(acc.begin(), acc.end(), int64_t(1) << (kPrecision - 1));
    for (int y = 0; y < ymax; ++y) {
      const uint8_t* in = mid.pixels.data() + size_t(ymin + y) * width;
      const int64_t w = k[y];
      for (uint32_t x = 0; x < width; ++x) acc[x] += in[x] * w;
    }
    uint8_t* o = out.pixels.data() + size_t(yy) * width;
    for (uint32_t x = 0; x < width; ++x) o[x] = clip8(acc[x]);
  }
  return out;
}

Gray rotate180(const Gray& img) {
  Gray out = img;
  // Pixels are stored row by row, so reversing the whole buffer flips both axes: (x, y) moves to
  // (width - 1 - x, height - 1 - y).
  std::reverse(out.pixels.begin(), out.pixels.end());
  return out;
}

Bilevel threshold(const Gray& img) {
  Bilevel out;
  out.width = img.width;
  out.height = img.height;
  out.pixels.resize(img.pixels.size());
  for (size_t i = 0; i < img.pixels.size(); ++i) out.pixels[i] = img.pixels[i] >= 128 ? 255 : 0;
  return out;
}

// Floyd-Steinberg error diffusion, left to right on every row. The rounding error e of a pixel is
// passed on as 7e right, 3e below left, 5e below and 1e below right, in sixteenths.
Bilevel dither(const Gray& img) {
  Bilevel out;
  out.width = img.width;
  out.height = img.height;
  out.pixels.resize(img.pixels.size());
  // errors[x + 1] holds what the previous row passes down to pixel x; the
  // sums are kept in sixteenths and divided (towards zero) when used.
  std::vector<int> errors(size_t(img.width) + 1, 0);
  for (uint32_t y = 0; y < img.height; ++y) {
    const uint8_t* in = img.pixels.data() + size_t(y) * img.width;
    uint8_t* o = out.pixels.data() + size_t(y) * img.width;
    int l = 0, l0 = 0, l1 = 0;
    uint32_t x = 0;
    for (; x < img.width; ++x) {
      // The first pixel at 100 becomes black with e = 100, so it passes 700 to the right and the
      // next pixel gains 700 / 16 = 43.
      l = in[x] + (l + errors[x + 1]) / 16;
      l = l < 0 ? 0 : l > 255 ? 255 : l;
      // Exactly 128 turns black here, whereas threshold makes it white.
      o[x] = l > 128 ? 255 : 0;
      l -= o[x];
      int l2 = l, d2 = l + l;
      l += d2;          // 3e: below left
      // errors[x] was already read for pixel x - 1, so one buffer serves both rows. l0 carries the
      // sum for the pixel below until its 3e share arrives from the right.
      errors[x] = l + l0;
      l += d2;          // 5e: below
      l0 = l + l1;
      l1 = l2;          // 1e: below right
      l += d2;          // 7e: right
    }
    // The last column has no right neighbour to add a share, so its sum is stored as it stands.
    errors[x] = l0;
  }
  return out;
}

std::string png_1bit(const Bilevel& img) { return encode(img, 1); }
std::string png_gray(const Gray& img) { return encode(img, 8); }

}  // namespace ebics::image
