// The Code 39 reader for scanned mandate pages: single pixel rows of the
// page, thresholded to black and white, are turned into run lengths, each
// run classified narrow or wide against a threshold taken from its row, and
// the letter string searched for start, characters, stop and the mod 43
// check character, reading left to right and then right to left.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ebics/image.hpp"

namespace ebics::barcode {

struct Result {
  std::string text;      // between start and stop, without the check character
  bool rotated = false;  // read right to left: the page lies upside down
};

// The first barcode found, in this order: ten passes over rows 10 mm apart
// (offsets 0, 5, 3, 8, 1, 6, 2, 7, 4, 9 mm from the bottom row, the page
// taken as 297 mm high), each row coded with one-pixel specks absorbed and
// then without, each coding read forward and then reversed. Row 0 and the
// last pixel of a row are never read. Nothing for a page less than 297
// pixels high (no millimetre to step by) or without a barcode that passes
// its check character.
std::optional<Result> scan(const image::Gray& page);

// The run lengths of one row (values compared for equality only). skip:
// a pixel of another colour followed by one of the current colour does not
// start a run.
std::vector<uint32_t> runs(const uint8_t* row, size_t width, bool skip);
// "n"/"w" per run against 1.2 times the mean of the middle runs (the two
// longest dropped, then the shortest two fifths and longest fifth of the
// rest), or "" when fewer than seven runs leave nothing to average.
std::string letters(const std::vector<uint32_t>& runs);
// The checked text of the first start position in a letter string that
// reads as start, characters, check character and stop.
std::optional<std::string> decode(std::string_view letters);

}  // namespace ebics::barcode
