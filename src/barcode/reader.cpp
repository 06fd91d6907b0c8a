/*
 * Finds a Code 39 barcode on a greyscale page by sampling pixel rows from the bottom up. Each row
 * is turned into run lengths, then into a string of narrow and wide letters, which is searched for
 * a start pattern, characters and a matching check character. The first row that decodes ends the
 * search.
 */
#include <algorithm>
#include <numeric>

#include "ebics/barcode.hpp"
#include "ebics/code39.hpp"

namespace ebics::barcode {

namespace {

constexpr std::string_view kStart = "nwnnwnwnn";  // "*"

}  // namespace

// With skip set, a colour change counts only if the following pixel also differs from the current
// run, so a one-pixel speck is absorbed: 0 0 255 0 0 gives a single run of 4, the last pixel
// serving only as look-ahead.
std::vector<uint32_t> runs(const uint8_t* row, size_t width, bool skip) {
  std::vector<uint32_t> out;
  if (width < 2) return out;
  int current = -1;  // no colour yet: the first pixel starts a run
  for (size_t i = 0; i + 1 < width; ++i) {
    int pixel = row[i];
    int next = skip ? row[i + 1] : pixel;
    if (pixel != current && next != current) {
      out.push_back(1);
      current = pixel;
    } else {
      ++out.back();
    }
  }
  return out;
}

std::string letters(const std::vector<uint32_t>& r) {
  if (r.size() < 3) return {};
  std::vector<uint32_t> sorted(r);
  std::sort(sorted.begin(), sorted.end());
  sorted.resize(sorted.size() - 2);
  const size_t crop = size_t(0.2 * double(sorted.size()));
  if (crop == 0) return {};
  // The two longest runs are already gone; this also leaves out the shortest 40% and longest 20%
  // of the rest. With 12 runs, 10 remain and indexes 4 to 7 set the threshold, at 1.2 times their
  // mean.
  const size_t lo = 2 * crop, hi = sorted.size() - crop;
  double sum = 0;
  for (size_t i = lo; i < hi; ++i) sum += sorted[i];
  const double avg = sum / (double(hi - lo) / 1.2);
  std::string out(r.size(), 'n');
  for (size_t i = 0; i < r.size(); ++i)
    if (!(double(r[i]) < avg)) out[i] = 'w';
  return out;
}

std::optional<std::string> decode(std::string_view s) {
  size_t pos = 0;
  for (;;) {
    size_t idx = s.find(kStart, pos);
    if (idx == std::string_view::npos) return std::nullopt;
    // Nine elements and one narrow gap make ten letters, so the gap sits at start - 1.
    size_t start = idx + 10;
    pos = idx + 1;
    std::string value;
    bool stop = false;
    while (start < s.size() && s[start - 1] == 'n') {
      std::optional<char> c = code39::character(s.substr(start, 9));
      if (!c) break;
      if (*c == code39::kStartStop) {
        stop = true;
        break;
      }
      value += *c;
      start += 10;
    }
    if (!stop || value.empty()) continue;
    int sum = 0;
    for (size_t i = 0; i + 1 < value.size(); ++i) sum += code39::value(value[i]);
    // The last character is the check: A and B sum to 10 + 11 = 21, which calls for L.
    if (value.back() == code39::kCharset[size_t(sum % 43)]) {
      value.pop_back();
      return value;
    }
  }
}

std::optional<Result> scan(const image::Gray& page) {
  const int64_t W = page.width, H = page.height;
  const int64_t mm = H / 297;
  if (mm <= 0 || W < 2) return std::nullopt;
  // Offsets in mm, taking the page height as 297 mm: rows 10 mm apart are tried first, then the
  // rows between them.
  static constexpr int kOffsets[10] = {0, 5, 3, 8, 1, 6, 2, 7, 4, 9};
  std::vector<uint8_t> row(static_cast<size_t>(W));
  for (int k : kOffsets) {
    for (int64_t y = H - 1 - k * mm; y > 0; y -= 10 * mm) {
      // Black and white by the plain threshold: only equality is asked.
      const uint8_t* in = page.pixels.data() + size_t(y) * size_t(W);
      for (int64_t x = 0; x < W; ++x) row[size_t(x)] = in[x] >= 128 ? 255 : 0;
      for (bool skip : {true, false}) {
        std::string fwd = letters(runs(row.data(), row.size(), skip));
        if (fwd.empty()) continue;
        if (auto v = decode(fwd)) return Result{std::move(*v), false};
        std::string rev(fwd.rbegin(), fwd.rend());
        if (auto v = decode(rev)) return Result{std::move(*v), true};
      }
    }
  }
  return std::nullopt;
}

}  // namespace ebics::barcode
