// TIFF through libtiff (every compression it knows: G3, G4, LZW, deflate,
// JPEG, PackBits), read from memory; the first page only.
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ebics/error.hpp"
#include "internal.hpp"

namespace ebics::image::detail {

namespace {

// A read cursor over the caller's bytes, which it does not own. The same object is the handle of
// the I/O callbacks and the user data of error_handler, so decode_tiff can find the message after
// a failed call.
struct Memory {
  const char* data;
  toff_t size;
  toff_t pos;
  std::string message;
};

tmsize_t read_proc(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<Memory*>(h);
  if (n < 0) return -1;
  // A position at or past the end leaves nothing to read; testing first keeps the unsigned
  // subtraction from wrapping. With size 10 and pos 8, a request for 4 bytes copies 2 and returns
  // 2.
  toff_t left = m->pos < m->size ? m->size - m->pos : 0;
  toff_t k = std::min<toff_t>(left, toff_t(n));
  if (k) std::memcpy(buf, m->data + m->pos, size_t(k));
  m->pos += k;
  return tmsize_t(k);
}
tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }
toff_t seek_proc(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<Memory*>(h);
  toff_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->size : 0;
  // Not clamped to size: a position past the end is kept, and read_proc then returns 0.
  m->pos = base + off;
  return m->pos;
}
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<Memory*>(h)->size; }
// Zero tells libtiff that no mapping is available, so it reads through read_proc.
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

int error_handler(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* m = static_cast<Memory*>(user);
  // The first message is kept, cut to 255 characters, and later ones are dropped. The nonzero
  // return stops libtiff from calling its global handler too.
  if (m->message.empty()) {
    char buf[256];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    m->message = buf;
  }
  return 1;
}
int warning_handler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct Handle {
  TIFF* tif = nullptr;
  TIFFOpenOptions* opts = nullptr;
  ~Handle() {
    if (tif) TIFFClose(tif);
    if (opts) TIFFOpenOptionsFree(opts);
  }
};

}  // namespace

Gray decode_tiff(std::string_view data) {
  // Declared before h and so destroyed after it: TIFFClose in ~Handle may still call back into
  // mem.
  Memory mem{data.data(), toff_t(data.size()), 0, {}};
  Handle h;
  h.opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(h.opts, error_handler, &mem);
  TIFFOpenOptionsSetWarningHandlerExtR(h.opts, warning_handler, &mem);
  TIFFOpenOptionsSetMaxSingleMemAlloc(h.opts, tmsize_t(kMaxPixels) * 4 + 4096);
  h.tif = TIFFClientOpenExt("image", "rm", &mem, read_proc, write_proc, seek_proc, close_proc, size_proc, map_proc,
                            unmap_proc, h.opts);
  if (!h.tif) throw RuntimeError("damaged image: " + (mem.message.empty() ? std::string("not a TIFF file") : mem.message));
  uint32_t width = 0, height = 0;
  TIFFGetField(h.tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(h.tif, TIFFTAG_IMAGELENGTH, &height);
  // Must precede the allocation below, whose size comes from the file's own tags.
  check_size(width, height);
  std::vector<uint32_t> rgba(size_t(width) * height);
  if (!TIFFReadRGBAImageOriented(h.tif, width, height, rgba.data(), ORIENTATION_TOPLEFT, 0))
    throw RuntimeError("damaged image: " + (mem.message.empty() ? std::string("unreadable TIFF") : mem.message));
  Gray out;
  out.width = width;
  out.height = height;
  out.pixels.resize(rgba.size());
  for (size_t i = 0; i < rgba.size(); ++i) {
    uint32_t p = rgba[i];
    out.pixels[i] = over_white(luma(TIFFGetR(p), TIFFGetG(p), TIFFGetB(p)), TIFFGetA(p));
  }
  return out;
}

}  // namespace ebics::image::detail
