/*
 * Picks a decoder from the leading bytes of the data and returns its result as a grey image. load
 * reads a file and passes it to decode, which asks sniff for a kind and hands the whole buffer on.
 * An unrecognised signature is not an error here, because decode_other makes the final judgement.
 */
#include <cstring>

#include "ebics/error.hpp"
#include "ebics/fileio.hpp"
#include "internal.hpp"

namespace ebics::image {

namespace detail {

void check_size(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) throw ValueError("empty image");
  // Both sides are bounded before the multiplication is evaluated, so the 64-bit product cannot
  // wrap.
  if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels) throw ValueError("image too large");
}

}  // namespace detail

std::string_view sniff(std::string_view d) noexcept {
  auto starts = [&](std::string_view p) { return d.size() >= p.size() && d.substr(0, p.size()) == p; };
  if (starts("\xFF\xD8\xFF")) return "jpeg";
  if (starts("\x89PNG\r\n\x1A\n")) return "png";
  // The explicit length keeps the NUL byte, which would otherwise end the literal early.
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return "tiff";
  if (starts("BM")) return "bmp";
  if (starts("GIF87a") || starts("GIF89a")) return "gif";
  if (d.size() >= 3 && d[0] == 'P' && d[1] >= '1' && d[1] <= '6' &&
      (d[2] == ' ' || d[2] == '\n' || d[2] == '\r' || d[2] == '\t'))
    return "pnm";
  return "";
}

Gray decode(std::string_view data) {
  std::string_view kind = sniff(data);
  if (kind == "jpeg") return detail::decode_jpeg(data);
  if (kind == "png") return detail::decode_png(data);
  if (kind == "tiff") return detail::decode_tiff(data);
  if (kind == "pnm") return detail::decode_pnm(data);
  // BMP, GIF, and TGA, which has no signature and is tried last.
  return detail::decode_other(data);
}

Gray load(const std::string& path) { return decode(fileio::read_file(path)); }

}  // namespace ebics::image
