// A window's client area by Windows.Graphics.Capture (Windows 10 1903 and
// later): an item made for the window, a free-threaded frame pool on a
// device of the adapter the window is mostly on, and a session drawing the
// pointer or not as asked, without the yellow border where the system lets
// it go (build 20348), and at most at the stream's rate where the system
// takes a minimum interval (build 26100; elsewhere it caps itself near
// 60 Hz). Frames come only when the window changes; each one's client area
// is copied out and the frame given back at once. Covered and off-screen
// parts are captured; a minimized window sends no frames.
#pragma once

#include "capture/sources/desktop_source.h"

namespace tarvim {

// False where the system has no graphics capture, refuses this window, or
// a step fails (`failedCall`); `windowClosed` when the window is gone.
bool openWindowGraphicsCapture(DesktopSource& source);

// The latest frame's client area into `picture`, or on the GPU into
// `texture`; Same when no frame came.
DesktopFrame takeWindowGraphicsCapture(DesktopSource& source, int64_t& presentTicks,
                                       uint8_t* picture, ID3D11Texture2D* texture);

// The kept client area (the latest frame's) into `picture` through a
// staging copy, without handing anything over; false when a step fails.
bool readWindowClient(DesktopSource& source, uint8_t* picture);

// A running session made to deliver at least `fps` frames a second, where
// the system takes a minimum interval: for a stream of a higher rate than
// the one that made it.
void raiseWindowCaptureRate(DesktopSource& source, int32_t fps);

// The session, pool and item closed and released, then their device.
void closeWindowGraphicsCapture(DesktopSource& source);

} // namespace tarvim
