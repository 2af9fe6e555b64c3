#include "capture/compositor/rotate.h"

#include <cstring>

namespace tarvim {

int32_t rotationDegrees(DXGI_MODE_ROTATION rotation) {
  switch (rotation) {
  case DXGI_MODE_ROTATION_ROTATE90:
    return 90;
  case DXGI_MODE_ROTATION_ROTATE180:
    return 180;
  case DXGI_MODE_ROTATION_ROTATE270:
    return 270;
  default:
    return 0;
  }
}

void rotateCopy(const uint8_t* from, size_t fromPitch, int32_t width, int32_t height,
                int32_t degrees, uint8_t* to, size_t toPitch) {
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = to + toPitch * static_cast<size_t>(y);
    for (int32_t x = 0; x < width; ++x) {
      // The image's pixel that shows the desktop's pixel (x, y).
      int32_t px = x, py = y;
      if (degrees == 90) {
        px = y;
        py = width - 1 - x;
      } else if (degrees == 180) {
        px = width - 1 - x;
        py = height - 1 - y;
      } else if (degrees == 270) {
        px = height - 1 - y;
        py = x;
      }
      std::memcpy(row + 4 * static_cast<size_t>(x),
                  from + fromPitch * static_cast<size_t>(py) + 4 * static_cast<size_t>(px), 4);
    }
  }
}

} // namespace tarvim
