#include "capture/sources/amf_window_pictures.h"

#include "capture/loop_parts.h"
#include "capture/sources/shared_window_capture.h"
#include "platform/clock.h"

#include <mutex>

namespace tarvim {

using namespace amf;

namespace {

ID3D11Texture2D* textureOf(AMFSurface* surface) {
  AMFPlane* plane = surface->GetPlaneAt(0);
  return plane == nullptr ? nullptr : static_cast<ID3D11Texture2D*>(plane->GetNative());
}

} // namespace

bool AmfWindowPictures::open(const CaptureStream& s) {
  last_.reset();
  owed_ = false;
  openedMs_ = monotonicMs();
  source_ = DesktopSource();
  source_.window = s.window;
  source_.fps = s.fps;
  source_.running = &s.running;
  source_.drawPointer = s.cursor;
  // The runtime's device: the capture's frames are copied on it.
  if (p_.device) {
    p_.device->AddRef();
    *source_.device.put() = p_.device.get();
  }
  if (!openDesktopSource(source_, s.monitorRecord)) {
    failure.call = source_.failedCall;
    failure.code = source_.failure;
    failure.kind = source_.failedKind;
    return false;
  }
  if (!source_.context && source_.device)
    source_.device->GetImmediateContext(source_.context.put());
  setPictureSize();
  p_.format = AMF_SURFACE_BGRA;
  p_.rotation = 0;
  return true;
}

// The surfaces, and what the converter takes, are of the source's pictures:
// the client area cropped to even sides.
void AmfWindowPictures::setPictureSize() {
  PictureRect area = pictureArea(source_);
  p_.width = area.width;
  p_.height = area.height;
}

void AmfWindowPictures::close() {
  last_.reset();
  closeDesktopSource(source_);
}

// The new picture, kept by the source (a graphics capture's client area
// texture, or GDI's bytes), into a surface of its own: the encoder may
// still hold the one before.
bool AmfWindowPictures::copyIntoSurface(ComRef<AMFData>& surface, bool gpu) {
  ComRef<AMFSurface> made;
  AMF_RESULT result =
      p_.context->AllocSurface(AMF_MEMORY_DX11, AMF_SURFACE_BGRA, p_.width, p_.height, made.put());
  if (result != AMF_OK || !made) {
    failure.call = "AllocSurface falhou";
    failure.code = result == AMF_OK ? AMF_FAIL : result;
    failure.kind = ErrorKind::Platform;
    return false;
  }
  ID3D11Texture2D* texture = textureOf(made.get());
  if (texture == nullptr || !source_.context) {
    failure.call = "AllocSurface GetNative falhou";
    failure.code = AMF_FAIL;
    failure.kind = ErrorKind::Platform;
    return false;
  }
  p_.context->LockDX11();
  bool copied = true;
  if (gpu)
    copied = copyWindowClient(source_, texture);
  else
    source_.context->UpdateSubresource(texture, 0, nullptr, bytes_.data(),
                                       static_cast<UINT>(source_.pictureWidth) * 4, 0);
  p_.context->UnlockDX11();
  if (!copied) { // resized meanwhile by another stream's take: the next take follows
    failure.call = "CopyResource falhou";
    failure.code = AMF_FAIL;
    failure.kind = ErrorKind::Platform;
    return false;
  }
  made->Acquire();
  *surface.put() = made.get();
  return true;
}

Take AmfWindowPictures::take(Picture& picture) {
  // Other streams of the window take its pictures on this device too (under
  // the capture's lock, the device's multithread protection serializing
  // their calls): the capture's lock first, then the context's device lock.
  std::unique_lock<std::recursive_mutex> capture;
  if (std::recursive_mutex* shared = windowCaptureMutex(source_))
    capture = std::unique_lock<std::recursive_mutex>(*shared);
  int64_t presentTicks = 0;
  DesktopFrame frame;
  // The window's capture shares its client area on the GPU with the stream
  // whose device it was made on (this context's); a stream whose context is
  // on another device (another stream made the capture) gets it through
  // system memory, uploaded onto its own device.
  bool gpu = windowCaptureOnDevice(source_, p_.device.get());
  if (!gpu) bytes_.resize(pictureBytes(source_));
  // The runtime's own work on the device is kept apart from the capture's copies.
  if (gpu) p_.context->LockDX11();
  frame = takeDesktopFrame(source_, presentTicks, gpu ? nullptr : bytes_.data(), nullptr);
  if (gpu) p_.context->UnlockDX11();
  bool failedNow = frame == DesktopFrame::Failed;
  // A graphics capture's picture stays in its client texture: one that could
  // not be copied into a surface is copied on the next take.
  if (frame == DesktopFrame::New || (frame == DesktopFrame::Same && owed_ && gpu)) {
    ComRef<AMFData> made;
    owed_ = !copyIntoSurface(made, gpu);
    if (!owed_) last_ = std::move(made);
    failedNow = owed_;
    if (!owed_ && frame == DesktopFrame::Same) frame = DesktopFrame::New;
  } else if (failedNow) {
    failure.call = source_.failedCall;
    failure.code = source_.failure;
    failure.kind = source_.failedKind;
  }
  int64_t now = monotonicMs();
  bool neverPictured = !last_ && now - openedMs_ > kGiveUpMs;
  if (neverPictured && !failedNow) {
    failure.call = "Janela nao entrega imagens";
    failure.code = E_FAIL;
    failure.kind = ErrorKind::Stalled;
  }
  if ((persistsFor(streak_, failedNow, now, kGiveUpMs) || source_.windowClosed || neverPictured) &&
      !failure.forGood) {
    failure.forGood = true;
  }
  if (frame == DesktopFrame::Resized) {
    last_.reset();
    owed_ = false;
    openedMs_ = now; // the first picture of the new size is waited for afresh
    setPictureSize();
    return Take::Resized;
  }
  // The loop encodes the last picture again whenever there is one, after a
  // failed take too.
  if (last_) {
    last_->Acquire();
    *picture.surface.put() = last_.get();
  }
  if (failedNow) return Take::Failed;
  picture.pts = frame == DesktopFrame::New && presentTicks > 0
                    ? counterToPts(presentTicks, counterFrequency_)
                    : 0;
  return frame == DesktopFrame::New ? Take::New : Take::Nothing;
}

void AmfWindowPictures::describe(StreamFormat& format) const {
  format.captureWidth = source_.width;
  format.captureHeight = source_.height;
  format.captureFormat = "BGRA";
  format.captureSource = desktopKindName(source_.kind);
  format.border =
      source_.kind == DesktopKind::WindowGraphicsCapture && source_.graphicsCapture.borderShown;
  format.cursor = source_.drawPointer;
  format.rotation = 0;
  format.desktopAvailable = true;
}

} // namespace tarvim
