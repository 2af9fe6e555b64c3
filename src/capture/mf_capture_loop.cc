// The capture worker of the Media Foundation path: the monitor's picture
// (Desktop Duplication, or GDI) at the stream's pace -> the video processor
// (NV12 at the output size) -> an H.264 encoder transform -> the stream's
// delivery channel. The frame rate is a maximum: on a still desktop the last
// picture is encoded again, so frames keep their regular spacing.
#include "capture/desktop_source.h"
#include "capture/loop_parts.h"
#include "capture/mf_pipeline.h"
#include "capture/stream.h"
#include "platform/clock.h"
#include "platform/dpi_awareness.h"
#include "platform/media_foundation.h"
#include "platform/os.h"
#include "platform/realtime.h"
#include "platform/short_wait.h"

namespace tarvim {
namespace {

// A stream that has handed over no packet for this long (a call that keeps
// failing, a transform that takes or gives nothing) ends, naming the last
// failure; a failure that comes and goes does not end it.
constexpr int64_t kGiveUpMs = 2000;

struct MfLoopState {
  KeyframeSchedule k;
  int64_t counterFrequency = 0;
  int64_t bitrate = 0;
  bool formatPending = true;
  int64_t formatFromPts = 0;
  int64_t lastPacketMs = 0; // the start, or the latest packet handed over
  bool takeFailing = false; // the source's latest take failed
  int64_t encoderDevice = 0; // the source's device (DesktopSource::devices) the encoder was opened on
  std::vector<EncoderCandidate> candidates;
  std::vector<EncodedSample> encoded;
};

int64_t counterNow() {
  LARGE_INTEGER now;
  return QueryPerformanceCounter(&now) ? now.QuadPart : 0;
}

// Sleeps until the counter reads `due`, or the stop sets its event; false
// on a stop.
bool waitUntil(HANDLE timer, const CaptureStream& s, int64_t due, int64_t frequency) {
  for (;;) {
    if (!s.running.load()) return false;
    int64_t left = due - counterNow();
    if (left <= 0) return true;
    int64_t hundredNs = left * 10000000 / frequency;
    LARGE_INTEGER relative;
    relative.QuadPart = -(hundredNs > 0 ? hundredNs : 1);
    if (timer == nullptr || !SetWaitableTimer(timer, &relative, 0, nullptr, nullptr, FALSE)) {
      waitForEventOrStop(s.stopEvent.get(), nullptr, 1); // no timer: a short pause
      continue;
    }
    if (waitForEventOrStop(timer, s.stopEvent.get(), 1000) == WAIT_FAILED) Sleep(1);
  }
}

void closeTransforms(MfPipeline& p) {
  closeEncoderTransform(p);
  closeVideoProcessor(p);
  closeDeviceManager(p);
}

// Where the desktop goes in the encoder's frames: letterboxed into the
// fixed size, or all of a frame sized after it.
struct Placement {
  FrameSize out;
  PictureRect into;
  bool letterbox;
};

Placement placementFor(const DesktopSource& source, const CaptureStream& s) {
  FrameSize out = streamOutputSize(source.width, source.height, s.maxHeight, s.fixedSize);
  bool letterbox = s.fixedSize.width > 0;
  PictureRect into = letterbox ? letterboxRect(source.width, source.height, out)
                               : PictureRect{0, 0, out.width, out.height};
  return Placement{out, into, letterbox};
}

bool openVideoProcessorFor(MfPipeline& p, DesktopSource& source, const CaptureStream& s,
                           const Placement& at, bool processorPlaces) {
  return openVideoProcessor(p, source.device.get(), source.pictureWidth, source.pictureHeight,
                            at.out, s.fps, processorPlaces && at.letterbox ? &at.into : nullptr);
}

// The encoder first: whether it works on D3D11 decides where the processor
// puts its pictures. GPU frames only from a duplication (GDI's are in
// system memory) and where the processor works on D3D11 too.
bool openTransformsOnce(MfPipeline& p, DesktopSource& source, const CaptureStream& s,
                        MfLoopState& state, const Placement& at, bool gpu, bool processorPlaces) {
  if (!createVideoProcessor(p)) return false;
  if (gpu && p.converterD3d11Aware) openDeviceManager(p, source.device.get());
  state.encoderDevice = source.devices;
  return openEncoderTransform(p, state.candidates, at.out,
                              EncoderControls{s.fps, state.bitrate}) &&
         openVideoProcessorFor(p, source, s, at, processorPlaces);
}

// Whether a processor that failed to open would work with the source
// scaling (and letterboxing) the pictures itself.
bool sourceCanScaleFor(const MfPipeline& p) {
  return p.converterRefusedSize || p.converterCannotPlace;
}

bool openTransforms(MfPipeline& p, DesktopSource& source, const CaptureStream& s,
                    MfLoopState& state) {
  Placement at = placementFor(source, s);
  if (source.scaled) scalePictures(source, FrameSize{0, 0}, PictureRect{0, 0, 0, 0});
  bool gpu = source.kind == DesktopKind::Duplication;
  if (openTransformsOnce(p, source, s, state, at, gpu, true)) return true;
  if (!sourceCanScaleFor(p)) return false;
  // A video processor that converts but does not scale (Wine's), or cannot
  // put its picture into a rectangle: the source delivers its pictures at
  // the output size, letterboxed where asked, instead, in memory.
  closeTransforms(p);
  scalePictures(source, at.out, at.into);
  return openTransformsOnce(p, source, s, state, at, false, false);
}

// A new desktop size. With a fixed size the encoder's input is unchanged:
// only the video processor is made again (and the source's own scaling
// redone), so that the stream keeps one encoder and one size. Both are made
// again without a fixed size, or where the encoder works on a device the
// source has since replaced (a lost device).
bool followDesktopSize(MfPipeline& p, DesktopSource& source, const CaptureStream& s,
                       MfLoopState& state) {
  if (s.fixedSize.width == 0 || (p.onGpu && source.devices != state.encoderDevice)) {
    closeTransforms(p);
    return openTransforms(p, source, s, state);
  }
  closeVideoProcessor(p);
  Placement at = placementFor(source, s);
  if (source.scaled) scalePictures(source, FrameSize{0, 0}, PictureRect{0, 0, 0, 0});
  if (createVideoProcessor(p) && openVideoProcessorFor(p, source, s, at, true)) return true;
  if (!sourceCanScaleFor(p)) return false;
  if (!p.onGpu) {
    closeVideoProcessor(p);
    scalePictures(source, at.out, at.into);
    if (!createVideoProcessor(p) || !openVideoProcessorFor(p, source, s, at, false)) return false;
    p.failedCall = nullptr; // the refusal was answered
    return true;
  }
  // The source's own pictures are in memory, which an encoder fed from the
  // GPU is not known to take: both are made again for them.
  closeTransforms(p);
  return openTransforms(p, source, s, state);
}

// The screen into the video processor's input: its texture on the GPU, or
// its buffer in system memory.
DesktopFrame takePicture(MfPipeline& p, DesktopSource& source, int64_t& presentTicks) {
  if (p.onGpu) return takeDesktopFrame(source, presentTicks, nullptr, p.frameTexture.get());
  uint8_t* picture = nullptr;
  size_t capacity = 0;
  if (!lockPictureBuffer(p, picture, capacity) || capacity < pictureBytes(source)) {
    if (picture != nullptr) unlockPictureBuffer(p);
    source.failedCall = p.failedCall != nullptr ? p.failedCall : "IMFMediaBuffer Lock falhou";
    source.failure = p.failedCall != nullptr ? p.failure : E_FAIL;
    return DesktopFrame::Failed;
  }
  DesktopFrame frame = takeDesktopFrame(source, presentTicks, picture, nullptr);
  unlockPictureBuffer(p);
  return frame;
}

std::unique_ptr<StreamFormat> currentFormat(const MfPipeline& p, const DesktopSource& source,
                                            const CaptureStream& s) {
  auto format = std::make_unique<StreamFormat>();
  format->width = p.out.width;
  format->height = p.out.height;
  format->fps = s.fps;
  format->usage = "lowLatency";
  format->level = p.level;
  format->captureWidth = source.width; // the desktop's, before any scaling
  format->captureHeight = source.height;
  format->captureFormat = "BGRA";
  format->encoder = "mediafoundation";
  format->encoderName = p.encoderName;
  format->hardware = p.hardware;
  format->captureSource = desktopKindName(source.kind);
  return format;
}

void deliver(MfPipeline& p, const DesktopSource& source, CaptureStream& s, MfLoopState& state) {
  for (EncodedSample& sample : state.encoded) {
    auto packet = std::make_unique<EncodedPacket>();
    packet->bytes = std::move(sample.bytes);
    packet->keyframe = sample.keyframe;
    packet->timeUs = sample.pts / 10;
    if (state.formatPending && sample.pts >= state.formatFromPts) {
      packet->format = currentFormat(p, source, s);
      state.formatPending = false;
    }
    handOver(*s.tsfn, std::move(packet)); // a refused packet is dropped
    state.lastPacketMs = monotonicMs();
    p.failedCall = nullptr; // what failed before is over
  }
  state.encoded.clear();
}

// One frame: the picture converted, given to the encoder (as an IDR when
// one is due), and what the encoder has ready handed over. A frame the
// encoder cannot take now is lost, but the key frame it was to carry is
// not. A failing call is left in `p` for the watchdog.
void encodeFrame(MfPipeline& p, DesktopSource& source, CaptureStream& s, MfLoopState& state,
                 int64_t pts, int64_t duration) {
  ComRef<IMFSample> nv12;
  bool converted = convertPicture(p, pictureBytes(source), pts, duration, nv12);
  if (!s.running.load()) return; // the stop is not kept waiting for the encoder
  readEncoded(p, state.encoded); // an asynchronous one asks for input here
  deliver(p, source, s, state);
  if (converted) {
    KeyReason key = keyframeDue(state.k, s.keyframeRequested);
    EncodeResult result = encodeSample(p, nv12.get(), key != KeyReason::None);
    if (result == EncodeResult::Taken) {
      if (key != KeyReason::None) state.k.forceKey = false;
      ++state.k.frameCount;
    } else if (key == KeyReason::Requested) {
      s.keyframeRequested.exchange(true);
    }
  }
  nv12.reset();
  readEncoded(p, state.encoded);
  deliver(p, source, s, state);
}

// Whether the stream has given nothing for too long; then it has been ended
// with the failure that explains it best.
bool silentForGood(MfPipeline& p, const DesktopSource& source, CaptureStream& s,
                   const MfLoopState& state) {
  if (monotonicMs() - state.lastPacketMs <= kGiveUpMs) return false;
  if (state.takeFailing)
    giveUp(s, source.failedCall, source.failure);
  else if (p.failedCall != nullptr)
    giveUp(s, p.failedCall, p.failure);
  else
    giveUp(s, "Encoder nao entrega pacotes", E_FAIL);
  return true;
}

void stream(MfPipeline& p, DesktopSource& source, CaptureStream& s, MfLoopState& state) {
  UniqueHandle timer = makeShortWaitTimer();
  int64_t period = state.counterFrequency / s.fps;
  int64_t duration = 10000000 / s.fps;
  int64_t due = counterNow();
  while (s.running.load()) {
    int64_t bitrate = s.pendingBitrate.exchange(0);
    if (bitrate > 0) {
      state.bitrate = clampBitrate(bitrate); // also what a new encoder is given
      setEncoderBitrate(p, state.bitrate);
    }
    // An asynchronous encoder's outputs are read as they come, about every
    // millisecond, rather than at the next frame.
    while (p.async && p.awaitingOutputs > 0 && s.running.load()) {
      int64_t soon = counterNow() + state.counterFrequency / 1000;
      if (soon >= due) break;
      waitUntil(timer.get(), s, soon, state.counterFrequency);
      readEncoded(p, state.encoded);
      deliver(p, source, s, state);
    }
    if (!waitUntil(timer.get(), s, due, state.counterFrequency)) break;
    int64_t presentTicks = 0;
    DesktopFrame frame = takePicture(p, source, presentTicks);
    if (!s.running.load()) break; // a stop during a slow copy (GDI) is not kept waiting
    state.takeFailing = frame == DesktopFrame::Failed;
    if (frame == DesktopFrame::Resized) {
      // A new size of the desktop: what the encoder holds goes first, then
      // the transforms are set up for the new size.
      readEncoded(p, state.encoded);
      deliver(p, source, s, state);
      if (!followDesktopSize(p, source, s, state)) {
        giveUp(s, p.failedCall, p.failure);
        return;
      }
      state.k.forceKey = true;
      state.formatPending = true;
      state.formatFromPts = counterToPts(counterNow(), state.counterFrequency);
      state.lastPacketMs = monotonicMs(); // new transforms get their own time
    } else if (source.hasPicture) {
      int64_t ticks = presentTicks > 0 ? presentTicks : counterNow();
      encodeFrame(p, source, s, state, counterToPts(ticks, state.counterFrequency), duration);
    }
    if (silentForGood(p, source, s, state)) return;
    // The next frame is due one period on; after a stall the schedule
    // starts again from now rather than catching up in a burst.
    due += period;
    int64_t now = counterNow();
    if (now - due > period) due = now;
  }
}

// The worker's COM apartment, left only when this worker entered it.
struct ComApartment {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ~ComApartment() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

} // namespace

void mediaFoundationCaptureLoop(CaptureStream& s) {
  PerMonitorDpiScope dpi; // GDI's screen in physical pixels, as the monitor's rectangle is
  MmcssScope realtime(L"Capture");
  ComApartment com;
  const MediaFoundation* mf = mediaFoundation();
  if (mf == nullptr) {
    giveUp(s, kNoMediaFoundation, E_NOTIMPL);
    return;
  }
  HRESULT hr = mf->MFStartup(kMfVersion, kMfStartupLite);
  if (FAILED(hr)) {
    giveUp(s, "MFStartup falhou", hr);
    return;
  }
  MfLoopState state;
  state.k.interval = keyframeInterval(s.fps);
  state.bitrate = s.bitrate;
  LARGE_INTEGER frequency;
  state.counterFrequency = QueryPerformanceFrequency(&frequency) ? frequency.QuadPart : 0;
  DesktopSource source;
  MfPipeline p;
  if (state.counterFrequency <= 0) {
    giveUp(s, "QueryPerformanceFrequency falhou", E_FAIL);
  } else if (!openDesktopSource(source, s.monitorRecord)) {
    if (s.running.load()) giveUp(s, source.failedCall, source.failure);
  } else if (s.running.load()) {
    hr = findH264Encoders(state.candidates);
    if (FAILED(hr) || state.candidates.empty())
      giveUp(s, "Nenhum codificador H.264 (Media Foundation) encontrado", FAILED(hr) ? hr : E_FAIL);
    else if (!openTransforms(p, source, s, state)) {
      if (s.running.load())
        giveUp(s, p.failedCall, p.failure); // a stop during the set-up says nothing
    } else if (s.running.load()) {
      state.lastPacketMs = monotonicMs();
      stream(p, source, s, state);
    }
  }
  closeTransforms(p);
  state.candidates.clear();
  closeDesktopSource(source);
  mf->MFShutdown();
}

} // namespace tarvim
