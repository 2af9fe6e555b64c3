#include "capture/sources/shared_window_capture.h"

#include "capture/sources/window_graphics_capture.h"

#include <memory>
#include <utility>

namespace tarvim {
namespace {

// Held while a window's capture is made or closed, so that two streams of
// one window starting at once make one. Never destroyed: no static
// destructor meets a worker still running at the process's end.
std::mutex& registryMutex() {
  static auto* kept = new std::mutex();
  return *kept;
}
std::vector<SharedWindowCapture*>& living() {
  static auto* kept = new std::vector<SharedWindowCapture*>();
  return *kept;
}

// Under the capture's lock: what the stream's format and transforms read
// of its source.
void followCapture(DesktopSource& s, const DesktopSource& own) {
  s.kind = own.kind;
  s.drawPointer = own.drawPointer;
  s.graphicsCapture.cursorByCapture = own.graphicsCapture.cursorByCapture;
  s.graphicsCapture.borderShown = own.graphicsCapture.borderShown;
  if (s.borrowsDevice) s.devices = own.devices;
}

bool failedAs(DesktopSource& s, const DesktopSource& own) {
  s.failedCall = own.failedCall;
  s.failure = own.failure;
  s.failedKind = own.failedKind;
  s.windowClosed = own.windowClosed;
  return false;
}

// Whether the stream reads the client area at the capture's size and the
// same part of it as the capture's picture holds (all that a copy out of
// that picture may read).
bool sameArea(const DesktopSource& s, const DesktopSource& own) {
  PictureRect mine = pictureArea(s), capture = pictureArea(own);
  return own.width == s.width && own.height == s.height && mine.width == capture.width &&
         mine.height == capture.height;
}

// Under the lock: the client area's size changed since the stream's last
// picture (or the stream reads another part of it).
bool resizedSince(DesktopSource& s, const DesktopSource& own) {
  if (sameArea(s, own)) return false;
  resizePicture(s, own.width, own.height);
  return true;
}

// Under the lock: the next picture from the window's capture, into memory
// or (a graphics capture) kept in its client texture, copied into
// `texture` where one is given.
DesktopFrame takeNext(SharedWindowCapture& w, bool inMemory, ID3D11Texture2D* texture) {
  DesktopSource& own = w.source;
  int64_t ticks = 0;
  if (inMemory) w.picture.resize(pictureBytes(own));
  DesktopFrame frame = takeDesktopFrame(own, ticks, inMemory ? w.picture.data() : nullptr, texture);
  if (frame != DesktopFrame::New) return frame;
  ++w.taken;
  w.inMemory = inMemory ? w.taken : 0;
  w.latestWidth = own.width;
  w.latestHeight = own.height;
  w.presentTicks = ticks;
  return frame;
}

} // namespace

bool attachWindowCapture(DesktopSource& s) {
  std::lock_guard<std::mutex> lock(registryMutex());
  SharedWindowCapture* w = nullptr;
  for (SharedWindowCapture* living : living()) {
    std::lock_guard<std::recursive_mutex> taking(living->mutex);
    if (living->source.window == s.window && !living->source.windowClosed) w = living;
  }
  if (w == nullptr) {
    auto made = std::make_unique<SharedWindowCapture>();
    DesktopSource& own = made->source;
    own.ownsWindowCapture = true;
    own.window = s.window;
    own.fps = s.fps;
    own.drawPointer = s.drawPointer;
    own.running = s.running; // only while it opens: the border's consent is waited for
    if (s.device) {
      s.device->AddRef();
      *own.device.put() = s.device.get();
      made->deviceOfStream = true;
    }
    bool opened = openDesktopSource(own, s.monitor);
    own.running = nullptr;
    if (!opened) {
      failedAs(s, own);
      s.kind = own.kind;
      closeDesktopSource(own);
      return false;
    }
    w = made.release();
    living().push_back(w);
  }
  ++w->streams;
  std::lock_guard<std::recursive_mutex> taking(w->mutex);
  DesktopSource& own = w->source;
  raiseWindowCaptureRate(own, s.fps);
  s.sharedWindow = w;
  // A stream without a device of its own works on the capture's, unless that
  // one belongs to another stream's AMF context: it then reads the pictures
  // in memory.
  if (!s.device && !w->deviceOfStream && own.device) {
    s.device.borrow(own.device.get());
    s.borrowsDevice = true;
  }
  // The latest picture is the first one of a stream that attaches to a
  // running capture.
  s.seen = w->taken > 0 ? w->taken - 1 : 0;
  // The capture's kind first: a window's picture has even sides.
  followCapture(s, own);
  resizePicture(s, own.width, own.height);
  return true;
}

bool windowCaptureOnDevice(const DesktopSource& s, ID3D11Device* device) {
  const SharedWindowCapture* w = s.sharedWindow;
  return w != nullptr && device != nullptr &&
         w->source.kind == DesktopKind::WindowGraphicsCapture && w->source.device.get() == device;
}

DesktopFrame takeSharedWindow(DesktopSource& s, int64_t& presentTicks, uint8_t* picture,
                              ID3D11Texture2D* texture) {
  presentTicks = 0;
  SharedWindowCapture& w = *s.sharedWindow;
  std::lock_guard<std::recursive_mutex> lock(w.mutex);
  DesktopSource& own = w.source;
  bool onGpu = picture == nullptr && own.kind == DesktopKind::WindowGraphicsCapture;
  // A latest picture of another size than the capture's now (it was
  // resized since) is none.
  bool latestStale = w.latestWidth != own.width || w.latestHeight != own.height;
  if (s.seen == w.taken || latestStale) {
    DesktopFrame frame = takeNext(w, !onGpu, texture);
    if (frame == DesktopFrame::Failed) return failedAs(s, own), DesktopFrame::Failed;
    if (frame == DesktopFrame::New && sameArea(s, own)) {
      s.seen = w.taken;
      presentTicks = w.presentTicks;
      if (!onGpu) copyRows(s, w.picture.data(), static_cast<size_t>(own.pictureWidth) * 4, picture);
      s.hasPicture = true;
      followCapture(s, own);
      return DesktopFrame::New;
    }
  }
  followCapture(s, own);
  if (resizedSince(s, own)) return DesktopFrame::Resized;
  if (s.seen == w.taken || w.latestWidth != own.width || w.latestHeight != own.height)
    return DesktopFrame::Same;
  // A picture another stream took: from the client texture on the GPU, or
  // from memory (read out of the client texture first where it was taken
  // on the GPU).
  if (onGpu) {
    if (texture != nullptr) own.context->CopyResource(texture, own.graphicsCapture.client.get());
  } else {
    if (w.inMemory != w.taken) {
      w.picture.resize(pictureBytes(own));
      if (!readWindowClient(own, w.picture.data())) return failedAs(s, own), DesktopFrame::Failed;
      w.inMemory = w.taken;
    }
    copyRows(s, w.picture.data(), static_cast<size_t>(own.pictureWidth) * 4, picture);
  }
  s.seen = w.taken;
  // A stream's first picture, taken before it attached, counts as taken now.
  presentTicks = s.hasPicture ? w.presentTicks : 0;
  s.hasPicture = true;
  return DesktopFrame::New;
}

bool copyWindowClient(DesktopSource& s, ID3D11Texture2D* into) {
  SharedWindowCapture* w = s.sharedWindow;
  if (w == nullptr || into == nullptr) return false;
  std::lock_guard<std::recursive_mutex> lock(w->mutex);
  DesktopSource& own = w->source;
  if (own.width != s.width || own.height != s.height || !own.graphicsCapture.client) return false;
  own.context->CopyResource(into, own.graphicsCapture.client.get());
  return true;
}

std::recursive_mutex* windowCaptureMutex(DesktopSource& s) {
  return s.sharedWindow != nullptr ? &s.sharedWindow->mutex : nullptr;
}

void detachWindowCapture(DesktopSource& s) {
  SharedWindowCapture* w = std::exchange(s.sharedWindow, nullptr);
  if (w == nullptr) return;
  if (std::exchange(s.borrowsDevice, false)) s.device.forgetBorrowed();
  std::lock_guard<std::mutex> lock(registryMutex());
  if (--w->streams > 0) return;
  std::vector<SharedWindowCapture*>& list = living();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == w) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  closeDesktopSource(w->source);
  delete w;
}

} // namespace tarvim
