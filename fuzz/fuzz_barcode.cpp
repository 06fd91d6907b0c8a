// The Code 39 reader on arbitrary pages: the first bytes give the page size,
// the rest its pixels (repeated to fill it). It must end and never read
// outside the page; a result passes its own check character.
#include <cstddef>
#include <cstdint>

#include "ebics/barcode.hpp"
#include "ebics/code39.hpp"
#include "ebics/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  ebics::image::Gray g;
  g.width = 1 + (uint32_t(data[0]) << 8 | data[1]) % 1200;
  g.height = 1 + (uint32_t(data[2]) << 8 | data[3]) % 1800;
  g.pixels.resize(size_t(g.width) * g.height);
  const uint8_t* px = data + 4;
  size_t n = size - 4;
  for (size_t i = 0; i < g.pixels.size(); ++i) g.pixels[i] = px[i % n];
  if (auto r = ebics::barcode::scan(g)) {
    for (char c : r->text)
      if (ebics::code39::value(c) < 0) __builtin_trap();
  }
  // The letter-string decoder on its own.
  std::string letters;
  for (size_t i = 4; i < size; ++i) letters += (data[i] & 1) ? 'w' : 'n';
  if (auto t = ebics::barcode::decode(letters)) {
    for (char c : *t)
      if (ebics::code39::value(c) < 0) __builtin_trap();
  }
  return 0;
}
