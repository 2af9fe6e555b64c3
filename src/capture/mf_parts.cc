#include "capture/mf_parts.h"

#include "capture/encoders/encoder_thread.h"
#include "capture/loop_parts.h"
#include "capture/sources/shared_duplication.h"
#include "capture/sources/shared_window_capture.h"
#include "platform/media_foundation.h"

#include <algorithm>

namespace tarvim {

Take DesktopPictures::take(Picture& picture) {
  int64_t presentTicks = 0;
  DesktopFrame frame;
  if (p_.onGpu) {
    frame = takeDesktopFrame(source_, presentTicks, nullptr, p_.frameTexture.get());
  } else if (handsOverDibs(source_)) {
    frame = takeDesktopFrame(source_, presentTicks, nullptr, nullptr);
  } else {
    uint8_t* bytes = nullptr;
    size_t capacity = 0;
    if (!lockPictureBuffer(p_, bytes, capacity) || capacity < pictureBytes(source_)) {
      if (bytes != nullptr) unlockPictureBuffer(p_);
      HRESULT code = E_FAIL;
      const char* call = lastFailure(p_, &code);
      source_.failedCall = call != nullptr ? call : "IMFMediaBuffer Lock falhou";
      source_.failure = call != nullptr ? code : E_FAIL;
      frame = DesktopFrame::Failed;
    } else {
      frame = takeDesktopFrame(source_, presentTicks, bytes, nullptr);
      unlockPictureBuffer(p_);
    }
  }
  picture.pts = presentTicks > 0 ? counterToPts(presentTicks, counterFrequency_) : 0;
  bool failedNow = frame == DesktopFrame::Failed || source_.lostAgain;
  if (source_.windowClosed && !failure.forGood) { // nothing to wait for
    failure.forGood = true;
    failure.call = source_.failedCall;
    failure.code = source_.failure;
    failure.kind = source_.failedKind;
  }
  if (persistsFor(streak_, failedNow, monotonicMs(), kGiveUpMs) && !failure.forGood) {
    failure.forGood = true;
    failure.call = source_.failedCall;
    failure.code = source_.failure;
    failure.kind = source_.failedKind;
  }
  if (failedNow && !failure.deviceLost &&
      (source_.failure == DXGI_ERROR_DEVICE_REMOVED ||
       source_.failure == DXGI_ERROR_DEVICE_RESET)) {
    // Every part goes and is made again on a new device, as the loop bounds it.
    failure.deviceLost = true;
    failure.lostCall = source_.failedCall;
    failure.lostCode = source_.failure;
  }
  switch (frame) {
  case DesktopFrame::New:
    if (!source_.availabilityChanged) return Take::New;
    source_.availabilityChanged = false;
    return Take::Described;
  case DesktopFrame::Same:
    return Take::Nothing;
  case DesktopFrame::Resized:
    return Take::Resized;
  case DesktopFrame::Failed:
    break;
  }
  failure.call = source_.failedCall;
  failure.code = source_.failure;
  failure.kind = source_.failedKind;
  return Take::Failed;
}

void DesktopPictures::describe(StreamFormat& format) const {
  format.captureWidth = source_.width; // the desktop's, before any scaling
  format.captureHeight = source_.height;
  format.captureFormat = "BGRA";
  format.captureSource = desktopKindName(source_.kind);
  format.border =
      source_.kind == DesktopKind::WindowGraphicsCapture && source_.graphicsCapture.borderShown;
  format.cursor = source_.drawPointer;
  format.rotation = source_.rotation;
  format.desktopAvailable = !source_.unavailable;
}

MfParts::MfParts(const CaptureStream& s, int64_t counterFrequency)
    : s_(s), counterFrequency_(counterFrequency), pictures_(source_, p_, counterFrequency),
      processor_(p_, source_), encoder_(p_) {
  endsWhenSilent = true;
  source = &pictures_;
  compositor = &processor_;
  encoder = &encoder_;
}

namespace {

// Where the desktop goes in the encoder's frames: letterboxed into the
// fixed size, or all of a frame sized after it.
struct Placement {
  FrameSize out;
  PictureRect into;
  bool letterbox;
};

Placement placementFor(const DesktopSource& source, const CaptureStream& s) {
  FrameSize area = capturedArea(source.width, source.height, s.region);
  if (source.window != nullptr) area = FrameSize{evenSide(area.width), evenSide(area.height)};
  FrameSize out = streamOutputSize(area.width, area.height, s.maxHeight, s.fixedSize);
  bool letterbox = s.fixedSize.width > 0;
  PictureRect into = letterbox ? letterboxRect(area.width, area.height, out)
                               : PictureRect{0, 0, out.width, out.height};
  return Placement{out, into, letterbox};
}

// Whether a processor that failed to open would work with the source
// scaling (and letterboxing) the pictures itself.
bool sourceCanScaleFor(const MfPipeline& p) {
  return p.converterRefusedSize || p.converterCannotPlace || p.converterRefusedFrame;
}

} // namespace

bool MfParts::open(int64_t bitrate) {
  setupCall_ = nullptr;
  pictures_.reset();
  const MediaFoundation* mf = mediaFoundation();
  if (mf == nullptr) {
    setupCall_ = kNoMediaFoundation;
    setupCode_ = E_NOTIMPL;
    return false;
  }
  HRESULT hr = mf->MFStartup(kMfVersion, kMfStartupLite);
  if (FAILED(hr)) {
    setupCall_ = "MFStartup falhou";
    setupCode_ = hr;
    return false;
  }
  started_ = true;
  if (counterFrequency_ <= 0) {
    setupCall_ = "QueryPerformanceFrequency falhou";
    setupCode_ = E_FAIL;
    return false;
  }
  source_.drawPointer = s_.cursor;
  source_.region = s_.region;
  source_.window = s_.window;
  source_.fps = s_.fps;
  source_.running = &s_.running;
  if (!openDesktopSource(source_, s_.monitorRecord)) {
    setupCall_ = source_.failedCall;
    setupCode_ = source_.failure;
    setupKind_ = source_.failedKind;
    return false;
  }
  if (!s_.running.load()) return false;
  p_.codecChoice = s_.codec;
  hr = findEncoders(s_.codec, candidates_, &s_.monitorRecord.adapterLuid);
  if (FAILED(hr) || candidates_.empty()) {
    setupCall_ = noEncoderFound(s_.codec);
    setupCode_ = FAILED(hr) ? hr : E_FAIL;
    return false;
  }
  return openTransforms(bitrate);
}

// Where the source's pictures hold the whole desktop, the processor crops
// them to the region. Its frame is the encoder's, or the larger coded one
// the source places its pictures in (`processorFrame_`); one trial
// conversion shows whether it takes frames of that size.
bool MfParts::openVideoProcessorFor(bool processorPlaces) {
  Placement at = placementFor(source_, s_);
  bool sourceCrops = source_.cropsItself || source_.kind == DesktopKind::Gdi;
  bool crop = s_.region.width > 0 && !sourceCrops;
  FrameSize frame = processorFrame_.width > 0 ? processorFrame_ : at.out;
  return openVideoProcessor(p_, source_.device.get(), source_.pictureWidth, source_.pictureHeight,
                            frame, s_.fps, processorPlaces && at.letterbox ? &at.into : nullptr,
                            crop ? &s_.region : nullptr) &&
         tryConversion(p_, pictureBytes(source_));
}

// A processor that only converts: the source crops, scales and letterboxes
// the pictures itself, in memory, into frames of the encoder's size; where
// the processor refuses frames of that size (Wine's takes no width of 2
// modulo 4), into the top left corner of a coded frame whose sides are
// multiples of 16, black around them, which the compositor crops back to
// the encoder's size.
bool MfParts::openProcessorInMemory() {
  Placement at = placementFor(source_, s_);
  cropPictures(source_, true);
  FrameSize coded{codedSide(at.out.width), codedSide(at.out.height)};
  for (FrameSize frame : {at.out, coded}) {
    scalePictures(source_, frame, at.into);
    processorFrame_ = frame;
    if (createVideoProcessor(p_) && openVideoProcessorFor(false)) return true;
    bool refused = p_.converterRefusedFrame;
    closeVideoProcessor(p_);
    if (!refused || (coded.width == at.out.width && coded.height == at.out.height)) break;
  }
  processorFrame_ = FrameSize{0, 0};
  return false;
}

// The encoder first: whether it works on D3D11 decides where the processor
// puts its pictures. GPU frames only from a duplication of an output that
// is not rotated (its image is turned upright while copied into memory) or
// from a window's graphics capture (GDI's are in system memory), and where
// the processor works on D3D11 too.
bool MfParts::openTransformsOnce(int64_t bitrate, bool gpu) {
  processorFrame_ = FrameSize{0, 0};
  if (!createVideoProcessor(p_)) return false;
  if (gpu && p_.converterD3d11Aware) openDeviceManager(p_, source_.device.get());
  encoderDevice_ = source_.devices;
  Placement at = placementFor(source_, s_);
  return openEncoderTransform(p_, candidates_, at.out,
                              EncoderControls{s_.fps, bitrate, s_.codec, s_.keyframeInterval}) &&
         openVideoProcessorFor(true);
}

bool MfParts::openTransforms(int64_t bitrate) {
  Placement at = placementFor(source_, s_);
  cropPictures(source_, false); // the processor crops where it can
  // A window's capture made on another stream's AMF device is read in memory.
  bool windowOnGpu = windowCaptureOnDevice(source_, source_.device.get());
  bool gpu = (source_.kind == DesktopKind::Duplication || windowOnGpu) && source_.rotation == 0 &&
             !duplicationShared(source_);
  if (openTransformsOnce(bitrate, gpu)) return true;
  if (!sourceCanScaleFor(p_)) return false;
  // A video processor that converts but does not scale (Wine's), cannot
  // put its picture into a rectangle or take one of its input, or refuses
  // the frame's size: the source prepares the pictures in memory instead.
  closeTransforms();
  encoderDevice_ = source_.devices;
  return openEncoderTransform(p_, candidates_, at.out,
                              EncoderControls{s_.fps, bitrate, s_.codec, s_.keyframeInterval}) &&
         openProcessorInMemory();
}

void MfParts::closeTransforms() {
  closeEncoderTransform(p_);
  closeVideoProcessor(p_);
  closeDeviceManager(p_);
}

// A new desktop size, after what the encoder held has gone. With a fixed
// size the encoder's input is unchanged: only the video processor is made
// again (and the source's own scaling redone), so that the stream keeps
// one encoder and one size. Both are made again without a fixed size, or
// where the encoder works on a device the source has since replaced (a
// lost device) or on GPU pictures the now rotated output cannot give. A
// region the new size no longer holds ends the stream.
bool MfParts::followSource(int64_t bitrate, std::vector<EncodedSample>& ready) {
  stopEncoderThread(p_, ready);
  readEncoded(p_, ready);
  if (!regionInside(s_.region, source_.width, source_.height)) {
    setupCall_ = kRegionOutsideAfterModeChange;
    setupCode_ = E_INVALIDARG;
    setupKind_ = ErrorKind::RegionOutside;
    return false;
  }
  bool gpuGone = p_.onGpu && (source_.devices != encoderDevice_ || source_.rotation != 0 ||
                              duplicationShared(source_));
  if (s_.fixedSize.width == 0 || gpuGone) {
    closeTransforms();
    return openTransforms(bitrate);
  }
  if (!p_.async) startEncoderThread(p_); // the encoder stays
  closeVideoProcessor(p_);
  if (source_.scaled) scalePictures(source_, FrameSize{0, 0}, PictureRect{0, 0, 0, 0});
  processorFrame_ = FrameSize{0, 0};
  if (createVideoProcessor(p_) && openVideoProcessorFor(true)) return true;
  if (!sourceCanScaleFor(p_)) return false;
  if (!p_.onGpu) {
    closeVideoProcessor(p_);
    if (!openProcessorInMemory()) return false;
    clearFailure(p_); // the refusal was answered
    return true;
  }
  // The source's own pictures are in memory, which an encoder fed from the
  // GPU is not known to take: both are made again for them.
  closeTransforms();
  return openTransforms(bitrate);
}

// The candidate that failed is dropped; both transforms are made again (the
// next encoder may take GPU pictures where the last did not, or not).
bool MfParts::replaceEncoder(int64_t bitrate) {
  HRESULT failure = S_OK;
  const char* why = lastFailure(p_, &failure);
  int64_t code = failure;
  IMFActivate* failedOne = p_.activate.get();
  candidates_.erase(
      std::remove_if(candidates_.begin(), candidates_.end(),
                     [&](const EncoderCandidate& c) { return c.activate.get() == failedOne; }),
      candidates_.end());
  closeTransforms();
  encoder_.reset();
  if (!candidates_.empty() && openTransforms(bitrate)) return true;
  if (why != nullptr) { // what the stream ends with: the failure that started it
    setupCall_ = why;
    setupCode_ = code;
  }
  return false;
}

void MfParts::close() {
  closeTransforms();
  candidates_.clear();
  closeDesktopSource(source_);
  if (started_) mediaFoundation()->MFShutdown();
  started_ = false;
}

PartFailure MfParts::failure() const {
  PartFailure f;
  HRESULT code = S_OK;
  const char* call = lastFailure(p_, &code);
  f.call = setupCall_ != nullptr ? setupCall_ : call;
  f.code = setupCall_ != nullptr ? setupCode_ : code;
  f.kind = setupCall_ != nullptr ? setupKind_ : ErrorKind::Platform;
  return f;
}

} // namespace tarvim
