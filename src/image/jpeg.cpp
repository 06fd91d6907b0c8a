// JPEG through libjpeg-turbo. Its errors end in longjmp, so everything that
// lives across setjmp is owned by the caller's frame or is trivially
// destructible.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "ebics/error.hpp"
#include "internal.hpp"

namespace ebics::image::detail {

namespace {

// pub must stay the first member: libjpeg only knows the jpeg_error_mgr, and error_exit casts that
// pointer back to the whole ErrorMgr.
struct ErrorMgr {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  // libjpeg does not expect error_exit to return. The text is formatted first, while cinfo still
  // describes the error.
  longjmp(err->jump, 1);
}

// Warnings are ignored, except a premature end: a truncated scan is damaged,
// not a page whose lower part is grey.
void emit_message(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) error_exit(cinfo);
}

struct Work {
  Gray out;
  std::vector<JSAMPLE> row;
  bool too_large = false;
};

// False has two meanings: libjpeg failed and err->message holds the reason, or too_large is set
// and there is no message. The caller tells them apart by the flag.
bool run(jpeg_decompress_struct* cinfo, ErrorMgr* err, std::string_view data, Work* w) {
  if (setjmp(err->jump)) return false;
  jpeg_create_decompress(cinfo);
  jpeg_mem_src(cinfo, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_read_header(cinfo, TRUE);
  uint64_t width = cinfo->image_width, height = cinfo->image_height;
  // The limits are tested here without throwing, because cinfo belongs to the caller and must be
  // destroyed before an exception leaves.
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide || width * height > kMaxPixels) {
    w->too_large = true;
    return false;
  }
  bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  // libjpeg turns YCCK into CMYK but offers no conversion from either to RGB, so the last step to
  // grey is done below.
  if (cmyk) cinfo->out_color_space = JCS_CMYK;
  else if (cinfo->jpeg_color_space == JCS_GRAYSCALE) cinfo->out_color_space = JCS_GRAYSCALE;
  else cinfo->out_color_space = JCS_RGB;
  jpeg_start_decompress(cinfo);
  const unsigned comps = unsigned(cinfo->output_components);
  w->out.width = cinfo->output_width;
  w->out.height = cinfo->output_height;
  w->out.pixels.resize(size_t(w->out.width) * w->out.height);
  w->row.resize(size_t(w->out.width) * comps);
  // Adobe writes CMYK inverted (0 is full ink), as most CMYK JPEGs are.
  const bool inverted = cmyk && cinfo->saw_Adobe_marker;
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW rp = w->row.data();
    // Taken before the read, since jpeg_read_scanlines advances output_scanline.
    size_t y = cinfo->output_scanline;
    jpeg_read_scanlines(cinfo, &rp, 1);
    uint8_t* out = w->out.pixels.data() + y * w->out.width;
    const JSAMPLE* in = w->row.data();
    for (uint32_t x = 0; x < w->out.width; ++x, in += comps) {
      if (comps == 1) {
        out[x] = in[0];
      } else if (comps == 3) {
        out[x] = luma(in[0], in[1], in[2]);
      } else {
        unsigned c = in[0], m = in[1], yy = in[2], k = in[3];
        if (inverted) c = 255 - c, m = 255 - m, yy = 255 - yy, k = 255 - k;
        unsigned nk = 255 - k;
        // Removes ink v from the light nk that black leaves, rounded. With k = 55 and v = 128, nk
        // is 200 and the result is 200 - 25727 / 255 = 100.
        auto ch = [nk](unsigned v) { return nk - (v * nk + 127) / 255; };
        out[x] = luma(ch(c), ch(m), ch(yy));
      }
    }
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

}  // namespace

Gray decode_jpeg(std::string_view data) {
  jpeg_decompress_struct cinfo;
  ErrorMgr err;
  // Zeroing first lets jpeg_destroy_decompress run even if creation fails early, as it skips a
  // null memory manager.
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = error_exit;
  err.pub.emit_message = emit_message;
  err.message[0] = '\0';
  Work w;
  bool ok = run(&cinfo, &err, data, &w);
  jpeg_destroy_decompress(&cinfo);
  // Applies the same limits as run, so it throws whenever the flag is set. Destroying cinfo
  // released libjpeg's memory but left the size fields in the struct readable.
  if (w.too_large) check_size(cinfo.image_width, cinfo.image_height);
  if (!ok) throw RuntimeError(std::string("damaged image: ") + err.message);
  return std::move(w.out);
}

}  // namespace ebics::image::detail
