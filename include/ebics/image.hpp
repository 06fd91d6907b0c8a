// Raster images of scanned pages: decoding (JPEG, PNG, TIFF, BMP, GIF, PNM,
// TGA) into 8-bit grey, resizing, turning by 180 degrees, conversion to one
// bit per pixel and PNG output. The conversions follow the common imaging
// conventions (ITU-R 601 luma, bicubic resampling with antialiasing, the
// threshold at 128, Floyd-Steinberg error diffusion), so results agree with
// other imaging libraries to within rounding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ebics::image {

// Decoders refuse larger images before they allocate the pixels: an A4 page
// at 600 dpi is 35 million pixels, a crafted header asks for billions.
inline constexpr uint32_t kMaxSide = 30000;
inline constexpr uint64_t kMaxPixels = 60'000'000;

// 8-bit grey, rows top to bottom, 0 black, 255 white.
struct Gray {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;  // width * height
  uint8_t at(uint32_t x, uint32_t y) const noexcept { return pixels[size_t(y) * width + x]; }
};

// One bit per pixel, kept one byte per pixel (0 black or 255 white) so that
// readers index it like a grey image.
using Bilevel = Gray;

// The format by its first bytes: "jpeg", "png", "tiff", "bmp", "gif",
// "pnm", or "" when none of these (TGA has no signature).
std::string_view sniff(std::string_view data) noexcept;

// Any supported image as grey: colour by luma (R 0.299, G 0.587, B 0.114),
// transparency composed over white, 16-bit samples by their high byte
// (Netpbm samples scaled from their maximum value).
// RuntimeError "cannot identify image file" for an unknown format,
// RuntimeError "damaged image: ..." for a broken file, ValueError "image too
// large" beyond the limits above.
Gray decode(std::string_view data);
// decode() of a file's bytes (read, never mapped); OSError for the file.
Gray load(const std::string& path);

// Bicubic resampling to width x height (both at least 1), with the filter
// widened by the scale when shrinking so that thin lines are not lost.
Gray resize(const Gray& img, uint32_t width, uint32_t height);
Gray rotate180(const Gray& img);

// Black below 128, white from 128 on.
Bilevel threshold(const Gray& img);
// Floyd-Steinberg error diffusion (7/16, 3/16, 5/16, 1/16), white above 128.
Bilevel dither(const Gray& img);

// A PNG of a bilevel image at 1 bit per pixel (grey, 0 black).
std::string png_1bit(const Bilevel& img);
// A PNG of a grey image at 8 bits per pixel (tests and debugging).
std::string png_gray(const Gray& img);

}  // namespace ebics::image
