// What a window capture reads of the stand-in top-level windows
// (windows.cc): where a window is now, its client area, and its pixels as
// GDI and as the compositor have them.
#pragma once

#include "platform/declared_windows.h"

#include <cstddef>
#include <cstdint>

namespace sim {

// The colour of a window's caption, above its client area.
constexpr uint32_t kCaptionColour = 0x2B2B2B;

// A window as it is now, in physical pixels.
struct WindowView {
  RECT frame;  // its visible frame
  RECT client; // its client area, on the desktop
  bool minimized;
  bool messageOnly; // never shown: its DC has no pixels to give
  uint32_t rgb;     // the client area's colour
  bool checker;     // or a checker of two greys (clientColour)
};

// The colour of the client area's pixel (x, y), from its top left corner.
uint32_t clientColour(const WindowView& view, int32_t x, int32_t y);

// The desktop window (GetDesktopWindow): its DC is the screen's.
bool isDesktopWindow(HWND window);

// False for a handle that is no window, or a window that was closed.
bool viewOfWindow(HWND window, WindowView& view);

// The client area's `width` x `height` pixels at (x, y) of it as a BitBlt
// from the window's DC reads them: its colour where no window above it in
// the Z order covers it, black where one does (as Wine shows), black for a
// minimized window. BGRA rows `pitch` bytes apart.
void paintClientAsGdiReads(HWND window, const WindowView& view, int32_t x, int32_t y, int32_t width,
                           int32_t height, uint8_t* bgra, size_t pitch);

// The whole visible frame as the compositor holds it, which a graphics
// capture hands over: the caption above the client area's colour, covered
// parts included.
void paintFrameAsComposed(const WindowView& view, uint8_t* bgra, size_t pitch);

} // namespace sim
