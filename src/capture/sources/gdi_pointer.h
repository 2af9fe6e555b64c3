// The mouse pointer as GDI reports it: drawn into a capture's memory DC, or
// placed on a monitor's picture for drawing elsewhere.
#pragma once

#include "platform/os.h"

#include <cstdint>

namespace tarvim {

// The pointer that shows, placed on the picture of the monitor at `monitor`
// on the desktop: its image's top-left and size in the monitor's pixels.
struct GdiPointer {
  HCURSOR cursor = nullptr;
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// False when no pointer shows, or it cannot be read (the pointer of another
// process may not be readable).
bool readGdiPointer(const RECT& monitor, GdiPointer& pointer);

// Draws the pointer, when it shows, into `dc` (which holds the picture of
// the monitor at `monitor` on the desktop), its hot spot where the pointer
// is. Where any call fails nothing is drawn: the picture stays as it is.
void drawGdiPointer(HDC dc, const RECT& monitor);

} // namespace tarvim
