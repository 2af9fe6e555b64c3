#include "desktop_picture.h"

#include "scenario.h"

#include <cstring>
#include <vector>

namespace sim {

void paintDesktop(uint8_t* bgra, int32_t left, int32_t top, int32_t width, int32_t height,
                  size_t pitch) {
  const DesktopScript& d = scenario().desktop;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      uint32_t rgb = d.background;
      for (const ScriptedRect& r : d.rects)
        if (left + x >= r.left && left + x < r.left + r.width && top + y >= r.top &&
            top + y < r.top + r.height)
          rgb = r.rgb;
      uint8_t* p = bgra + pitch * static_cast<size_t>(y) + 4 * static_cast<size_t>(x);
      p[0] = static_cast<uint8_t>(rgb);
      p[1] = static_cast<uint8_t>(rgb >> 8);
      p[2] = static_cast<uint8_t>(rgb >> 16);
      p[3] = 255;
    }
}

void paintPanel(uint8_t* bgra, int32_t left, int32_t top, int32_t width, int32_t height,
                int32_t degrees, size_t pitch) {
  const int32_t w = width, h = height;
  if (degrees == 0) {
    paintDesktop(bgra, left, top, w, h, pitch);
    return;
  }
  std::vector<uint8_t> desktop(static_cast<size_t>(w) * h * 4);
  paintDesktop(desktop.data(), left, top, w, h, static_cast<size_t>(w) * 4);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      int32_t column = x, row = y; // of the panel, showing desktop pixel (x, y)
      if (degrees == 90) {
        column = y;
        row = w - 1 - x;
      } else if (degrees == 180) {
        column = w - 1 - x;
        row = h - 1 - y;
      } else {
        column = h - 1 - y;
        row = x;
      }
      std::memcpy(bgra + pitch * static_cast<size_t>(row) + 4 * static_cast<size_t>(column),
                  desktop.data() + (static_cast<size_t>(w) * y + x) * 4, 4);
    }
}

} // namespace sim
