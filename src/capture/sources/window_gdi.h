// A window's client area by GDI, where Windows.Graphics.Capture is missing
// (before Windows 10 1903, a session without it, Wine): a BitBlt from the
// window's DC into a DIB section at the stream's pace, the pointer drawn
// into it as on a monitor. Parts of the window that another window covers
// come as the screen shows them there (black under Wine), and a minimized
// window gives nothing new.
#pragma once

#include "capture/sources/desktop_source.h"

namespace tarvim {

// The window's DC and a DIB of its client area's size; false when either
// fails, or the window is gone (`windowClosed`).
bool openWindowGdi(DesktopSource& source);

DesktopFrame takeWindowGdi(DesktopSource& source, int64_t& presentTicks, uint8_t* picture);

// A window step that failed: as `call`, or, where the window is gone,
// as the window closed (`windowClosed` set). Answers false.
bool windowStepFailed(DesktopSource& source, const char* call, HRESULT hr);

// The window's client area: its size, and its top left corner on the desktop.
// False when the window is gone (`windowClosed` set) or GetClientRect fails.
bool windowClientArea(DesktopSource& source, RECT& onDesktop);

} // namespace tarvim
