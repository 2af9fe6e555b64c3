#include "capture/compositor/box_scale.h"

#include <vector>

namespace tarvim {
namespace {

// The first source pixel under output pixel `i` of `count`, of `length` in all.
int32_t spanStart(int32_t i, int32_t length, int32_t count) {
  return static_cast<int32_t>(int64_t{i} * length / count);
}

// At least the one pixel it falls in.
int32_t spanEnd(int32_t i, int32_t length, int32_t count) {
  int32_t end = spanStart(i + 1, length, count);
  int32_t start = spanStart(i, length, count);
  return end > start ? end : start + 1;
}

} // namespace

void boxScale(const uint8_t* from, size_t pitch, int32_t width, int32_t height, uint8_t* to,
              size_t toPitch, int32_t toWidth, int32_t toHeight) {
  if (width <= 0 || height <= 0 || toWidth <= 0 || toHeight <= 0) return;
  std::vector<int32_t> startX(static_cast<size_t>(toWidth)), endX(static_cast<size_t>(toWidth));
  for (int32_t x = 0; x < toWidth; ++x) {
    startX[static_cast<size_t>(x)] = spanStart(x, width, toWidth);
    endX[static_cast<size_t>(x)] = spanEnd(x, width, toWidth);
  }
  // The columns' sums over the rows of one output row, then across.
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  std::vector<uint32_t> sums(rowBytes);
  for (int32_t y = 0; y < toHeight; ++y) {
    int32_t y0 = spanStart(y, height, toHeight), y1 = spanEnd(y, height, toHeight);
    const uint8_t* row = from + pitch * static_cast<size_t>(y0);
    for (size_t i = 0; i < rowBytes; ++i)
      sums[i] = row[i];
    for (int32_t sy = y0 + 1; sy < y1; ++sy) {
      row = from + pitch * static_cast<size_t>(sy);
      for (size_t i = 0; i < rowBytes; ++i)
        sums[i] += row[i];
    }
    uint8_t* out = to + toPitch * static_cast<size_t>(y);
    const uint32_t rows = static_cast<uint32_t>(y1 - y0);
    for (int32_t x = 0; x < toWidth; ++x) {
      const size_t x0 = static_cast<size_t>(startX[static_cast<size_t>(x)]);
      const size_t x1 = static_cast<size_t>(endX[static_cast<size_t>(x)]);
      uint32_t acc[4] = {0, 0, 0, 0};
      for (size_t sx = x0; sx < x1; ++sx)
        for (size_t c = 0; c < 4; ++c)
          acc[c] += sums[sx * 4 + c];
      const uint32_t n = rows * static_cast<uint32_t>(x1 - x0);
      for (size_t c = 0; c < 4; ++c)
        out[static_cast<size_t>(x) * 4 + c] = static_cast<uint8_t>((acc[c] + n / 2) / n);
    }
  }
}

} // namespace tarvim
