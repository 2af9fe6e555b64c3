#include "capture/compositor/pointer.h"

namespace tarvim {
namespace {

uint8_t blend(uint8_t over, uint8_t under, uint32_t alpha) {
  return static_cast<uint8_t>((over * alpha + under * (255 - alpha) + 127) / 255);
}

bool maskBit(const uint8_t* row, int32_t x) {
  return (row[x / 8] >> (7 - x % 8)) & 1;
}

} // namespace

bool pointerShapeComplete(const PointerShape& s) {
  if (s.width <= 0 || s.height <= 0 || s.pitch <= 0) return false;
  bool mono = s.kind == PointerKind::Monochrome;
  if (!mono && s.kind != PointerKind::Color && s.kind != PointerKind::MaskedColor) return false;
  int64_t rowBytes = mono ? (int64_t{s.width} + 7) / 8 : int64_t{s.width} * 4;
  int64_t rows = mono ? int64_t{s.height} * 2 : s.height;
  return s.pitch >= rowBytes &&
         static_cast<int64_t>(s.bytes.size()) >= (rows - 1) * s.pitch + rowBytes;
}

PixelRect pointerCover(const PointerShape& s, int32_t x, int32_t y, int32_t width, int32_t height) {
  int64_t left = x < 0 ? 0 : x;
  int64_t top = y < 0 ? 0 : y;
  int64_t right = int64_t{x} + s.width < width ? int64_t{x} + s.width : width;
  int64_t bottom = int64_t{y} + s.height < height ? int64_t{y} + s.height : height;
  if (right <= left || bottom <= top) return PixelRect{};
  return PixelRect{static_cast<int32_t>(left), static_cast<int32_t>(top),
                   static_cast<int32_t>(right - left), static_cast<int32_t>(bottom - top)};
}

void drawPointer(const PointerShape& s, int32_t x, int32_t y, uint8_t* picture, int32_t width,
                 int32_t height, size_t pitch) {
  if (!pointerShapeComplete(s)) return;
  PixelRect cover = pointerCover(s, x, y, width, height);
  for (int32_t py = cover.top; py < cover.top + cover.height; ++py) {
    int32_t sy = py - y;
    uint8_t* to = picture + pitch * static_cast<size_t>(py);
    const uint8_t* row = s.bytes.data() + static_cast<size_t>(s.pitch) * static_cast<size_t>(sy);
    // A monochrome shape's XOR mask follows its AND mask.
    const uint8_t* xorRow = row + static_cast<size_t>(s.pitch) * static_cast<size_t>(s.height);
    for (int32_t px = cover.left; px < cover.left + cover.width; ++px) {
      int32_t sx = px - x;
      uint8_t* p = to + 4 * static_cast<size_t>(px);
      if (s.kind == PointerKind::Monochrome) {
        uint8_t keep = maskBit(row, sx) ? 0xFF : 0x00;
        uint8_t flip = maskBit(xorRow, sx) ? 0xFF : 0x00;
        for (int c = 0; c < 3; ++c)
          p[c] = static_cast<uint8_t>((p[c] & keep) ^ flip);
        continue;
      }
      const uint8_t* q = row + 4 * static_cast<size_t>(sx);
      if (s.kind == PointerKind::Color) {
        for (int c = 0; c < 3; ++c)
          p[c] = blend(q[c], p[c], q[3]);
      } else if (q[3] == 0) {
        for (int c = 0; c < 3; ++c)
          p[c] = q[c];
      } else {
        for (int c = 0; c < 3; ++c)
          p[c] = static_cast<uint8_t>(p[c] ^ q[c]);
      }
    }
  }
}

} // namespace tarvim
