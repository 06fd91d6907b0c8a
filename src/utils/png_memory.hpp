// libpng reading from memory, shared by the PDF writer's images and the scan
// decoders: input bounds, the error text kept for the caller's exception,
// warnings dropped, and the read structures freed on every way out.
// Header-only so that only the floors that decode PNG link libpng.
#pragma once

#include <png.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace ebics::png_memory {

struct Source {
  const unsigned char* data;
  size_t size;
  size_t pos;
};

struct Failure {
  char message[256];
};

inline void read_fn(png_structp png, png_bytep out, size_t len) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  if (src->size - src->pos < len) png_error(png, "truncated file");
  std::memcpy(out, src->data + src->pos, len);
  src->pos += len;
}

// The error pointer is a Failure; libpng's default would print and abort.
inline void error_fn(png_structp png, png_const_charp msg) {
  auto* f = static_cast<Failure*>(png_get_error_ptr(png));
  std::snprintf(f->message, sizeof f->message, "%s", msg);
  png_longjmp(png, 1);
}

inline void warning_fn(png_structp, png_const_charp) {}

struct Guard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~Guard() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

}  // namespace ebics::png_memory
