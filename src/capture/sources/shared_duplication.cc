#include "capture/sources/shared_duplication.h"

#include <memory>
#include <utility>

namespace tarvim {
namespace {

// Held while a duplication is made or closed, so that two streams of one
// monitor starting at once make one. Never destroyed: no static destructor
// meets a worker still running at the process's end.
std::mutex& registryMutex() {
  static auto* kept = new std::mutex();
  return *kept;
}
std::vector<SharedDuplication*>& living() {
  static auto* kept = new std::vector<SharedDuplication*>();
  return *kept;
}

bool sameOutput(const MonitorRecord& a, const MonitorRecord& b) {
  return a.adapterLuid.LowPart == b.adapterLuid.LowPart &&
         a.adapterLuid.HighPart == b.adapterLuid.HighPart && a.outputIndex == b.outputIndex;
}

// Under the duplication's lock: the stream's device is the duplication's now.
void followDevice(DesktopSource& s, const DesktopSource& own) {
  s.device.borrow(own.device.get());
  s.devices = own.devices;
}

// Under the lock: the desktop's size or rotation changed since the stream's
// last picture.
bool resizedSince(DesktopSource& s, const DesktopSource& own) {
  if (own.width == s.width && own.height == s.height && own.rotation == s.rotation) return false;
  s.rotation = own.rotation;
  resizePicture(s, own.width, own.height);
  return true;
}

// What the duplication's latest take found lost (it was made again), as
// the stream's own take would have: every take finding it lost is failing.
void noteLoss(DesktopSource& s, const DesktopSource& own, bool tookNow) {
  s.lostAgain = tookNow && own.lostAgain;
  if (!s.lostAgain) return;
  s.failedCall = own.failedCall;
  s.failure = own.failure;
}

DesktopFrame failedAs(DesktopSource& s, const DesktopSource& own) {
  s.failedCall = own.failedCall;
  s.failure = own.failure;
  s.lostAgain = own.lostAgain;
  return DesktopFrame::Failed;
}

// Alone on the duplication: its frame copied on the GPU into the stream's
// texture, the pointer drawn there as the stream asks.
DesktopFrame takeIntoTexture(DesktopSource& s, SharedDuplication& d, int64_t& presentTicks,
                             ID3D11Texture2D* texture) {
  DesktopSource& own = d.source;
  own.drawPointer = s.drawPointer;
  DesktopFrame frame = takeDesktopFrame(own, presentTicks, nullptr, texture);
  own.drawPointer = false;
  followDevice(s, own);
  if (frame == DesktopFrame::Failed) return failedAs(s, own);
  noteLoss(s, own, true);
  if (resizedSince(s, own) || frame == DesktopFrame::Resized) return DesktopFrame::Resized;
  if (frame != DesktopFrame::New) return frame;
  if (own.pointerOnly && !s.drawPointer) return DesktopFrame::Same;
  ++d.taken;
  s.seen = d.taken;
  if (own.availabilityChanged) s.availabilityChanged = true;
  own.availabilityChanged = false;
  s.unavailable = own.unavailable;
  s.hasPicture = true;
  return DesktopFrame::New;
}

} // namespace

bool attachDuplication(DesktopSource& s, bool& failedForGood) {
  failedForGood = false;
  std::lock_guard<std::mutex> lock(registryMutex());
  SharedDuplication* d = nullptr;
  for (SharedDuplication* living : living())
    if (sameOutput(living->source.monitor, s.monitor)) d = living;
  if (d == nullptr) {
    auto made = std::make_unique<SharedDuplication>();
    made->source.ownsDuplication = true;
    made->source.fps = s.fps;
    if (!openDesktopSource(made->source, s.monitor)) {
      // Made GDI's: duplication is not available here.
      failedForGood = made->source.kind != DesktopKind::Gdi;
      s.failedCall = made->source.failedCall;
      s.failure = made->source.failure;
      closeDesktopSource(made->source);
      return false;
    }
    d = made.release();
    living().push_back(d);
  }
  ++d->streams;
  if (s.drawPointer) ++d->drawing;
  std::lock_guard<std::mutex> taking(d->mutex);
  s.shared = d;
  s.seen = d->taken;
  s.rotation = d->source.rotation;
  s.unavailable = d->source.unavailable;
  resizePicture(s, d->source.width, d->source.height);
  followDevice(s, d->source);
  return true;
}

bool duplicationShared(const DesktopSource& s) {
  return s.shared != nullptr && s.shared->streams.load() > 1;
}

DesktopFrame takeSharedDuplication(DesktopSource& s, int64_t& presentTicks, uint8_t* picture,
                                   ID3D11Texture2D* texture) {
  presentTicks = 0;
  SharedDuplication& d = *s.shared;
  std::lock_guard<std::mutex> lock(d.mutex);
  DesktopSource& own = d.source;
  own.followsPointer = d.drawing.load() > 0;
  if (texture != nullptr) {
    if (d.streams.load() == 1) return takeIntoTexture(s, d, presentTicks, texture);
    // Others take from it now, in memory: the stream's transforms are made
    // again for pictures there (MfParts::followSource).
    resizePicture(s, s.width, s.height);
    return DesktopFrame::Resized;
  }
  bool tookNow = s.seen == d.taken;
  if (tookNow) {
    d.picture.resize(pictureBytes(own));
    int64_t ticks = 0;
    DesktopFrame frame = takeDesktopFrame(own, ticks, d.picture.data(), nullptr);
    if (frame == DesktopFrame::Failed) {
      followDevice(s, own);
      return failedAs(s, own);
    }
    if (frame == DesktopFrame::New) {
      ++d.taken;
      if (!own.pointerOnly) d.desktopChanged = d.taken;
      d.presentTicks = ticks;
    }
  }
  followDevice(s, own);
  noteLoss(s, own, tookNow);
  if (resizedSince(s, own)) return DesktopFrame::Resized;
  if (s.seen == d.taken) return DesktopFrame::Same;
  // Where the pointer is not drawn, a picture that only moved it is none.
  bool desktopNew = d.desktopChanged > s.seen;
  s.seen = d.taken;
  if (!desktopNew && !s.drawPointer && s.hasPicture) return DesktopFrame::Same;
  if (!regionInside(s.region, s.width, s.height)) {
    failedWith(s, kRegionOutsideAfterModeChange, E_INVALIDARG);
    return DesktopFrame::Failed;
  }
  if (s.unavailable != own.unavailable) s.availabilityChanged = true;
  s.unavailable = own.unavailable;
  // The duplication's picture is the whole desktop, upright: the stream's
  // area of it, cropped and scaled as the stream asks, and its pointer.
  PictureRect area = pictureArea(s);
  size_t pitch = static_cast<size_t>(own.pictureWidth) * 4;
  copyRows(s,
           d.picture.data() + pitch * static_cast<size_t>(area.top) +
               4 * static_cast<size_t>(area.left),
           pitch, picture);
  s.pointer = own.pointer;
  drawPointerInPicture(s, picture);
  presentTicks = d.presentTicks;
  s.hasPicture = true;
  return DesktopFrame::New;
}

void detachDuplication(DesktopSource& s) {
  SharedDuplication* d = std::exchange(s.shared, nullptr);
  if (d == nullptr) return;
  s.device.forgetBorrowed();
  std::lock_guard<std::mutex> lock(registryMutex());
  if (s.drawPointer) --d->drawing;
  if (--d->streams > 0) return;
  std::vector<SharedDuplication*>& list = living();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == d) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  closeDesktopSource(d->source);
  delete d;
}

} // namespace tarvim
