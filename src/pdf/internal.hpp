// Pieces of the PDF writer shared between its sources.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ebics::pdf::detail {

extern const uint16_t kHelveticaWidths[224];
extern const uint16_t kHelveticaBoldWidths[224];

// A PNG file decoded into what a PDF image XObject holds.
struct Raster {
  uint32_t width = 0, height = 0;
  int channels = 1;      // colour components: 1 grey or palette index, 3 RGB
  int bits = 8;          // bits per component of `pixels`
  bool indexed = false;  // pixels are palette indices into `palette` (RGB triples)
  std::string palette;
  std::string pixels;    // rows packed, no filter bytes
  std::string alpha;     // 8-bit alpha rows, empty when opaque
};
// RuntimeError for anything that is not a sound PNG within the size limits.
Raster decode_png(std::string_view data);
// RuntimeError "not a PNG image" unless data starts with the PNG signature.
void check_png_signature(std::string_view data);

// literal() appended to out.
void append_literal(std::string& out, std::string_view bytes);
// literal(to_winansi(utf8)) appended to out.
void append_winansi_literal(std::string& out, std::string_view utf8);

// zlib stream at the default level.
std::string deflate(std::string_view data);

// Number with a fixed count of decimals, independent of the locale.
std::string num(double v, int decimals = 2);
// The same appended to out, or written at p (room for kNumMax characters;
// returns the end). decimals at most 6.
void append_num(std::string& out, double v, int decimals = 2);
inline constexpr size_t kNumMax = 32;  // "-1000000000000.000000" and more
char* put_num(char* p, double v, int decimals = 2);

}  // namespace ebics::pdf::detail
