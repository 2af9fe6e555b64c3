// One capture of a window for every stream of it: one graphics-capture
// session (item, frame pool and session), or one GDI source where that is
// what runs. The first stream of a window makes it, on its own device where
// it brought one (the AMF path's, which belongs to its AMF context), later
// ones attach to it, and it goes with the last. Whichever stream asks first
// takes the next picture; each stream gets every picture taken after its
// last one (a stream attaching gets the latest at once: a still window
// sends no frames), cropped to even sides and scaled as it asks. Streams on
// the capture's device copy its client area on the GPU; the others read it
// through memory. The pointer and the border are the first stream's
// (onFormat says what each gets); the session delivers at the highest rate
// a stream asked for.
#pragma once

#include "capture/sources/desktop_source.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tarvim {

struct SharedWindowCapture {
  // Every take, and what follows it. Recursive: the AMF path holds it
  // around its own take (windowCaptureMutex), so that it is always taken
  // before the AMF context's device lock, never while holding it.
  std::recursive_mutex mutex;
  std::atomic<int> streams{0}; // changed under the registry's lock
  DesktopSource source;        // the window's own capture (`ownsWindowCapture`)
  bool deviceOfStream = false; // its device came from the first stream (an AMF context's)
  // Under `mutex`: pictures taken so far, the latest's size and present
  // time, and the number of the one `picture` holds in memory
  // (pictureBytes(source)); a graphics capture's latest is in its client
  // texture too.
  uint64_t taken = 0;
  uint64_t inMemory = 0;
  int32_t latestWidth = 0;
  int32_t latestHeight = 0;
  int64_t presentTicks = 0;
  std::vector<uint8_t> picture;
};

// Attaches `s` (a window's source, not opened; `s.device` the stream's
// device or none) to its window's capture, made when none lives. False when
// none can be made (`failedCall`, `failure`, `windowClosed` say why).
bool attachWindowCapture(DesktopSource& s);

// What takeDesktopFrame answers, for a source attached to a window's
// capture. `texture` (on the capture's device) or neither `picture` nor
// `texture`: on the GPU (windowCaptureOnDevice), then copyWindowClient.
DesktopFrame takeSharedWindow(DesktopSource& s, int64_t& presentTicks, uint8_t* picture,
                              ID3D11Texture2D* texture);

// Whether the window's capture is a graphics capture on `device`: its
// client area can then be copied on the GPU.
bool windowCaptureOnDevice(const DesktopSource& s, ID3D11Device* device);

// The latest client area into `into` (on the capture's device, of the
// stream's picture size); false when the sizes no longer agree.
bool copyWindowClient(DesktopSource& s, ID3D11Texture2D* into);

// The capture's lock, for a caller that takes its context's device lock
// while taking pictures; null when not attached.
std::recursive_mutex* windowCaptureMutex(DesktopSource& s);

// Lets go of the capture, if attached; the last stream's detach closes it.
void detachWindowCapture(DesktopSource& s);

} // namespace tarvim
