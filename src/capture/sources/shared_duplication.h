// One Desktop Duplication of a monitor for every Media Foundation stream of
// it: a process duplicates an output once at a time (a second DuplicateOutput
// answers E_INVALIDARG). The first stream of a monitor makes it, later ones
// attach to it, and it goes with the last. Whichever stream asks first takes
// the next frame; each stream gets every picture taken after its last one,
// as it crops, scales and draws the pointer for itself. A stream alone on
// it may copy its frames on the GPU into its own texture; with others it
// reads them from the duplication's picture in memory (the first take that
// finds others there answers Resized, so that its transforms are made again
// for pictures in memory).
#pragma once

#include "capture/sources/desktop_source.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tarvim {

struct SharedDuplication {
  std::mutex mutex;             // every take, and what follows it
  std::atomic<int> streams{0};  // changed under the registry's lock
  std::atomic<int> drawing{0};  // of them, those that draw the pointer
  DesktopSource source;         // the whole desktop, upright, the pointer not drawn
  std::vector<uint8_t> picture; // the latest, pictureBytes(source)
  uint64_t taken = 0;           // pictures taken into `picture` so far
  uint64_t desktopChanged = 0;  // the latest of them where more than the pointer changed
  int64_t presentTicks = 0;
};

// Attaches `s` (a monitor's source, not opened) to its monitor's
// duplication, made when none lives. False when none can be made: with
// `failedForGood` the stream cannot start (`s.failedCall`, `s.failure`
// say why); without, duplication is not available here and GDI is the way.
bool attachDuplication(DesktopSource& s, bool& failedForGood);

// What takeDesktopFrame answers, for a source attached to a duplication.
DesktopFrame takeSharedDuplication(DesktopSource& s, int64_t& presentTicks, uint8_t* picture,
                                   ID3D11Texture2D* texture);

// Whether other streams take from the source's duplication now: its
// pictures are then in memory only.
bool duplicationShared(const DesktopSource& s);

// Lets go of the duplication, if attached; the last stream's detach closes it.
void detachDuplication(DesktopSource& s);

} // namespace tarvim
