// Pieces shared by the image decoders.
#pragma once

#include <cstdint>
#include <string_view>

#include "ebics/image.hpp"

namespace ebics::image::detail {

// ITU-R 601 luma in 16-bit fixed point, rounded (the usual RGB to grey).
inline uint8_t luma(unsigned r, unsigned g, unsigned b) noexcept {
  return uint8_t((r * 19595u + g * 38470u + b * 7471u + 0x8000u) >> 16);
}
// A grey value with coverage a (0..255) composed over white.
inline uint8_t over_white(unsigned v, unsigned a) noexcept {
  return uint8_t((v * a + 255u * (255u - a) + 127u) / 255u);
}

// ValueError "image too large" beyond kMaxSide or kMaxPixels, ValueError
// for an empty image. Called with a header's size before any allocation.
void check_size(uint64_t width, uint64_t height);

Gray decode_jpeg(std::string_view data);
Gray decode_png(std::string_view data);
Gray decode_tiff(std::string_view data);
// P1 to P6, sniffed as "pnm".
Gray decode_pnm(std::string_view data);
// BMP, GIF (first frame) and TGA.
Gray decode_other(std::string_view data);

}  // namespace ebics::image::detail
