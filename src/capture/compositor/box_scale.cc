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

// `Sum` holds the sum of one column's bytes over the rows under an output
// row: 16 bits while those are at most 257 rows (and so vectorised twice as
// wide), else 32.
template <typename Sum>
void scaleRows(const uint8_t* from, size_t pitch, int32_t width, int32_t height, uint8_t* to,
               size_t toPitch, int32_t toWidth, int32_t toHeight) {
  std::vector<int32_t> startX(static_cast<size_t>(toWidth)), endX(static_cast<size_t>(toWidth));
  for (int32_t x = 0; x < toWidth; ++x) {
    startX[static_cast<size_t>(x)] = spanStart(x, width, toWidth);
    endX[static_cast<size_t>(x)] = spanEnd(x, width, toWidth);
  }
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  std::vector<Sum> sums(rowBytes);
  // The mean, rounded, by a multiplication: (sum + n / 2) x ceil(2^32 / n)
  // / 2^32, exact while n, the pixels under one, stays under 4096. By
  // column, for the rows of the output row before.
  std::vector<uint64_t> scales(static_cast<size_t>(toWidth));
  int32_t scaledRows = 0;
  for (int32_t y = 0; y < toHeight; ++y) {
    const int32_t y0 = spanStart(y, height, toHeight), y1 = spanEnd(y, height, toHeight);
    const uint8_t* row = from + pitch * static_cast<size_t>(y0);
    Sum* sum = sums.data();
    if (y1 - y0 >= 2) {
      const uint8_t* next = row + pitch;
      for (size_t i = 0; i < rowBytes; ++i)
        sum[i] = static_cast<Sum>(row[i] + next[i]);
    } else {
      for (size_t i = 0; i < rowBytes; ++i)
        sum[i] = row[i];
    }
    for (int32_t sy = y0 + 2; sy < y1; ++sy) {
      row = from + pitch * static_cast<size_t>(sy);
      for (size_t i = 0; i < rowBytes; ++i)
        sum[i] = static_cast<Sum>(sum[i] + row[i]);
    }
    if (y1 - y0 != scaledRows) {
      scaledRows = y1 - y0;
      for (size_t x = 0; x < static_cast<size_t>(toWidth); ++x) {
        uint64_t n = static_cast<uint64_t>(scaledRows) * static_cast<uint64_t>(endX[x] - startX[x]);
        scales[x] = ((uint64_t{1} << 32) + n - 1) / n;
      }
    }
    uint8_t* out = to + toPitch * static_cast<size_t>(y);
    if (width == 2 * toWidth && scaledRows == 2) { // halving, the most common: 2 x 2 pixels
      for (size_t i = 0; i < static_cast<size_t>(toWidth) * 4; ++i) {
        size_t at = (i / 4) * 8 + i % 4;
        out[i] = static_cast<uint8_t>((sum[at] + sum[at + 4] + 2) >> 2);
      }
      continue;
    }
    for (size_t x = 0; x < static_cast<size_t>(toWidth); ++x) {
      const size_t x0 = static_cast<size_t>(startX[x]), x1 = static_cast<size_t>(endX[x]);
      uint32_t acc[4] = {0, 0, 0, 0};
      for (size_t sx = x0; sx < x1; ++sx)
        for (size_t c = 0; c < 4; ++c)
          acc[c] += sum[sx * 4 + c];
      const uint64_t half = static_cast<uint64_t>(scaledRows) * (x1 - x0) / 2;
      for (size_t c = 0; c < 4; ++c)
        out[x * 4 + c] = static_cast<uint8_t>(((acc[c] + half) * scales[x]) >> 32);
    }
  }
}

} // namespace

void boxScale(const uint8_t* from, size_t pitch, int32_t width, int32_t height, uint8_t* to,
              size_t toPitch, int32_t toWidth, int32_t toHeight) {
  if (width <= 0 || height <= 0 || toWidth <= 0 || toHeight <= 0) return;
  if (spanEnd(0, height, toHeight) - spanStart(0, height, toHeight) + 1 <= 257)
    scaleRows<uint16_t>(from, pitch, width, height, to, toPitch, toWidth, toHeight);
  else
    scaleRows<uint32_t>(from, pitch, width, height, to, toPitch, toWidth, toHeight);
}

} // namespace tarvim
