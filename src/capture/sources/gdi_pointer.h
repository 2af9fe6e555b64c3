// The mouse pointer drawn by GDI into a capture's memory DC.
#pragma once

#include "platform/os.h"

namespace tarvim {

// Draws the pointer, when it shows, into `dc` (which holds the picture of
// the monitor at `monitor` on the desktop), its hot spot where the pointer
// is. Where any call fails (the pointer of another process may not be
// readable) nothing is drawn: the picture stays as it is.
void drawGdiPointer(HDC dc, const RECT& monitor);

} // namespace tarvim
