// The capture worker: display capture -> converter (NV12, scaled) -> H.264
// encoder -> host memory -> the stream's delivery channel. Surfaces stay in
// GPU memory until the encoder's output.
#include "amf/loader.h"
#include "amf/variant.h"
#include "capture/decisions.h"
#include "capture/loop_parts.h"
#include "capture/pipeline.h"
#include "capture/stream.h"
#include "platform/clock.h"
#include "platform/dpi_awareness.h"
#include "platform/os.h"
#include "platform/realtime.h"
#include "platform/short_wait.h"

namespace tarvim {
namespace {

using namespace amf;

// `bitrate`: the stream's current one (the start's, or the latest setBitrate).
EncoderSettings streamEncoderSettings(const CaptureStream& s, int64_t bitrate) {
  EncoderSettings settings;
  settings.fps = static_cast<uint32_t>(s.fps);
  settings.bitrate = bitrate;
  return settings;
}

// The stream's pipeline: its output the fixed size (the picture letterboxed
// into it), or the capture's limited by maxHeight and made even. A stop
// during the set-up is seen after each step (an encoder's Init can take
// hundreds of milliseconds), not after the whole pipeline.
PipelineStep buildStreamPipeline(AMFFactory* factory, const CaptureStream& s, Pipeline& p,
                                 int64_t bitrate) {
  PipelineStep step = openContext(factory, p, s.target);
  if (step != PipelineStep::Ready || !s.running.load()) return step;
  step = openCapture(factory, p, s.target, static_cast<uint32_t>(s.fps));
  if (step != PipelineStep::Ready || !s.running.load()) return step;
  FrameSize out = streamOutputSize(p.width, p.height, s.maxHeight, s.fixedSize);
  step = openConverter(factory, p, out, s.fixedSize.width > 0);
  if (step != PipelineStep::Ready || !s.running.load()) return step;
  return openEncoder(factory, p, out, streamEncoderSettings(s, bitrate));
}

// Bounds both the cost of a capture that keeps failing and how late a stop
// is seen while it does.
constexpr DWORD kCaptureRetryMs = 10;
// A call failing on every try for this long (a device lost for good) ends
// the stream; a failure that comes and goes does not.
constexpr int64_t kGiveUpMs = 2000;
// After a lost device the pipeline is built again after each of these pauses;
// when the last attempt fails too, or the device keeps being lost, the stream
// ends. A stream that ran this long since its last rebuild starts afresh.
constexpr DWORD kRebuildPausesMs[] = {100, 250, 500, 1000, 2000};
constexpr int64_t kStableAfterRebuildMs = 10000;
// How long the outputs of frames already submitted are waited for when the
// encoder is drained before it changes size.
constexpr int64_t kDrainMs = 500;

// One streak per call the loop makes on every frame, and the call that
// failed for good, if any.
struct LoopFailures {
  FailureStreak capture, converterSubmit, converterQuery, encoderSubmit, encoderQuery,
      outputConvert, outputBuffer;
  const char* step = nullptr;
  AMF_RESULT code = AMF_OK;
  bool deviceLost = false;
  const char* deviceLostStep = nullptr; // the call that found it lost
  int64_t deviceLostCode = 0;
};

// A failure that means the device is gone: the runtime's DirectX failure, or
// the device itself saying it was removed or reset.
bool deviceLost(Pipeline& p, AMF_RESULT result, HRESULT& reason) {
  reason = p.device ? p.device->GetDeviceRemovedReason() : S_OK;
  return FAILED(reason) || result == AMF_DIRECTX_FAILED || result == AMF_NO_DEVICE;
}

// Notes a call's result; answers whether it succeeded.
bool succeeded(Pipeline& p, LoopFailures& f, FailureStreak& streak, AMF_RESULT result, bool failed,
               const char* step) {
  HRESULT reason = S_OK;
  if (failed && !f.deviceLost && deviceLost(p, result, reason)) {
    f.deviceLost = true;
    f.deviceLostStep = step;
    f.deviceLostCode = FAILED(reason) ? reason : result;
  }
  if (persistsFor(streak, failed, monotonicMs(), kGiveUpMs) && f.step == nullptr) {
    f.step = step;
    f.code = result != AMF_OK ? result : AMF_FAIL;
  }
  return !failed;
}

// The moment a frame was captured, as a pts on the performance counter, the
// clock of process.hrtime(): the present that made it ("FlipTimesamp", a
// counter reading, where the runtime gives one), otherwise the loop's own
// reading right after the capture handed the frame over (within about 1 ms
// of it: the polling pause). The surface's own pts counts from the runtime's
// first use of its clock, which nothing here can put on the counter.
int64_t capturePts(AMFData* surface, int64_t counterFrequency) {
  if (counterFrequency <= 0) return 0;
  int64_t flip = 0;
  if (readInt64Property(surface, L"FlipTimesamp", flip) && flip > 0)
    return counterToPts(flip, counterFrequency);
  LARGE_INTEGER now;
  if (!QueryPerformanceCounter(&now)) return 0;
  return counterToPts(now.QuadPart, counterFrequency);
}

// What the loop keeps between frames.
struct LoopState {
  KeyframeSchedule k;
  LoopFailures f;
  // The first packet of a frame from `formatFromPts` on tells onFormat what
  // the stream runs now (the encoder may still hold frames from before).
  bool formatPending = true;
  int64_t formatFromPts = 0;
  int64_t counterFrequency = 0;
  int64_t bitrate = 0; // the encoder's current target and peak
  size_t rebuilds = 0; // of kRebuildPausesMs used
  int64_t lastRebuildMs = 0;
};

std::unique_ptr<StreamFormat> currentFormat(const Pipeline& p, const CaptureStream& s) {
  auto format = std::make_unique<StreamFormat>();
  format->width = p.out.width;
  format->height = p.out.height;
  format->fps = s.fps;
  format->usage = usageName(p.usage);
  format->level = p.level;
  format->captureWidth = p.width;
  format->captureHeight = p.height;
  format->captureFormat = surfaceFormatName(p.format);
  format->hdr = p.format == AMF_SURFACE_R10G10B10A2 || p.format == AMF_SURFACE_RGBA_F16;
  format->encoderName = "AMD AMF";
  return format;
}

// A frame the encoder refuses (AMF_INPUT_FULL is its ordinary back-pressure
// answer) is lost, but the key frame it was to carry is not: the first-frame
// mark and a request stay pending, and a refused frame is not counted, so a
// periodic key falls on the next frame instead.
void convertAndEncode(Pipeline& p, AMFData* surface, int64_t pts, CaptureStream& s,
                      LoopState& state) {
  LoopFailures& f = state.f;
  KeyframeSchedule& k = state.k;
  AMF_RESULT result = p.converter->SubmitInput(surface);
  if (!succeeded(p, f, f.converterSubmit, result, result != AMF_OK, "Converter SubmitInput falhou"))
    return;
  ComRef<AMFData> converted;
  result = p.converter->QueryOutput(converted.put());
  if (!succeeded(p, f, f.converterQuery, result, result != AMF_OK || !converted,
                 "Converter QueryOutput falhou"))
    return;
  converted->SetPts(pts); // the encoder carries it to the frame's outputs
  KeyReason key = keyframeDue(k, s.keyframeRequested);
  if (key != KeyReason::None) {
    converted->SetProperty(L"ForcePictureType", variantInt64(2)); // IDR
    converted->SetProperty(L"InsertSPS", variantBool(true));
    converted->SetProperty(L"InsertPPS", variantBool(true));
  }
  AMF_RESULT submitted = p.encoder->SubmitInput(converted.get());
  converted.reset();
  succeeded(p, f, f.encoderSubmit, submitted, submitted != AMF_OK && submitted != AMF_INPUT_FULL,
            "Encoder SubmitInput falhou");
  if (submitted != AMF_OK) {
    if (key == KeyReason::Requested) s.keyframeRequested.exchange(true);
    return;
  }
  if (key != KeyReason::None) k.forceKey = false;
  ++k.frameCount;
}

// Hands every output the encoder has over to JavaScript, in output order,
// until it answers AMF_REPEAT (nothing more yet) or AMF_EOF (drained), which
// it returns.
AMF_RESULT readOutEncoder(Pipeline& p, CaptureStream& s, LoopState& state) {
  LoopFailures& f = state.f;
  for (;;) {
    ComRef<AMFData> output;
    AMF_RESULT result = p.encoder->QueryOutput(output.put());
    bool failed = !(result == AMF_OK || result == AMF_REPEAT || result == AMF_EOF);
    if (!succeeded(p, f, f.encoderQuery, result, failed, "Encoder QueryOutput falhou") || !output)
      return result;
    int64_t type = AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_P; // when the output does not say
    readInt64Property(output.get(), L"OutputDataType", type);
    // In GPU memory the buffer's bytes are not the packet's: such an output is dropped.
    result = output->Convert(AMF_MEMORY_HOST);
    if (!succeeded(p, f, f.outputConvert, result, result != AMF_OK, "Output Convert falhou"))
      continue;
    ComRef<AMFBuffer> buffer;
    result = output->QueryInterface(IID_AMFBuffer, buffer.putVoid());
    if (!succeeded(p, f, f.outputBuffer, result, result != AMF_OK || !buffer,
                   "Output QueryInterface(AMFBuffer) falhou"))
      continue;
    auto packet = std::make_unique<EncodedPacket>();
    size_t size = buffer->GetSize();
    const auto* bytes = static_cast<const uint8_t*>(buffer->GetNative());
    if (size > 0 && bytes != nullptr) packet->bytes.assign(bytes, bytes + size);
    packet->keyframe = isKeyframeType(type);
    packet->timeUs = output->GetPts() / 10;
    if (state.formatPending && output->GetPts() >= state.formatFromPts) {
      packet->format = currentFormat(p, s);
      state.formatPending = false;
    }
    handOver(*s.tsfn, std::move(packet)); // a refused packet is dropped
  }
}

// The capture's size or format changed (a mode change, HDR turned on or off,
// a full-screen program at its own size): a new converter for the new input
// (with a fixed size, its new letterbox), and when the output size changes
// too, the encoder drained (its packets still go) and opened again at the
// new size. The next frame is an IDR with SPS and PPS, and the next packet
// tells onFormat.
PipelineStep followCaptureFormat(AMFFactory* factory, Pipeline& p, CaptureStream& s,
                                 LoopState& state, int32_t width, int32_t height, int64_t format) {
  p.width = width;
  p.height = height;
  p.format = format;
  FrameSize out = streamOutputSize(width, height, s.maxHeight, s.fixedSize);
  p.converter->Terminate();
  p.converter.reset();
  PipelineStep step = openConverter(factory, p, out, s.fixedSize.width > 0);
  if (step != PipelineStep::Ready) return step;
  if (out.width != p.out.width || out.height != p.out.height) {
    p.encoder->Drain();
    int64_t deadline = monotonicMs() + kDrainMs;
    UniqueHandle pause = makeShortWaitTimer();
    while (readOutEncoder(p, s, state) == AMF_REPEAT && monotonicMs() < deadline &&
           state.f.step == nullptr)
      waitAboutOneMillisecond(pause.get());
    step = reopenEncoder(p, out, streamEncoderSettings(s, state.bitrate));
    if (step != PipelineStep::Ready) return step;
  }
  state.k.forceKey = true;
  state.formatPending = true;
  return PipelineStep::Ready;
}

// Pauses up to `ms`, seeing a stop within about 10 ms; false on a stop.
bool pauseWhileRunning(const CaptureStream& s, DWORD ms) {
  for (DWORD waited = 0; waited < ms && s.running.load(); waited += kCaptureRetryMs)
    Sleep(kCaptureRetryMs);
  return s.running.load();
}

// After a lost device (a driver reset, a GPU removed): everything made on it
// goes, and the pipeline is built again on a new device, a few times with a
// growing pause. Answers whether the stream goes on; when it does not and no
// stop came, the stream has been ended, naming the call that found the
// device lost (or the rebuild step that failed last).
bool rebuildAfterDeviceLoss(AMFFactory* factory, Pipeline& p, CaptureStream& s, LoopState& state) {
  const char* why = state.f.deviceLostStep;
  int64_t code = state.f.deviceLostCode;
  if (monotonicMs() - state.lastRebuildMs > kStableAfterRebuildMs) state.rebuilds = 0;
  while (state.rebuilds < sizeof kRebuildPausesMs / sizeof kRebuildPausesMs[0]) {
    terminateAndRelease(p);
    if (!pauseWhileRunning(s, kRebuildPausesMs[state.rebuilds++])) return false;
    PipelineStep step = buildStreamPipeline(factory, s, p, state.bitrate);
    if (!s.running.load()) return false;
    state.lastRebuildMs = monotonicMs();
    if (step == PipelineStep::Ready) {
      state.f = LoopFailures();
      state.k.forceKey = true;
      state.formatPending = true;
      state.formatFromPts = 0; // nothing from before the loss comes any more
      return true;
    }
    why = failedStepMessage(p, step);
    code = p.failure;
  }
  giveUp(s, why, code);
  return false;
}

void stream(AMFFactory* factory, Pipeline& p, CaptureStream& s) {
  // The display capture answers AMF_REPEAT at once until its next frame is
  // due: polling it again right away would spin a core.
  UniqueHandle pollTimer = makeShortWaitTimer();
  LoopState state;
  state.k.interval = keyframeInterval(s.fps);
  state.bitrate = s.bitrate;
  LARGE_INTEGER frequency;
  state.counterFrequency = QueryPerformanceFrequency(&frequency) ? frequency.QuadPart : 0;
  LoopFailures& f = state.f;
  while (s.running.load()) {
    int64_t bitrate = s.pendingBitrate.exchange(0);
    if (bitrate > 0) {
      bitrate = clampBitrate(bitrate);
      state.bitrate = bitrate; // also what a new encoder is given after a change
      p.encoder->SetProperty(L"TargetBitrate", variantInt64(bitrate));
      p.encoder->SetProperty(L"PeakBitrate", variantInt64(bitrate));
    }
    ComRef<AMFData> surface;
    AMF_RESULT captured = p.capture->QueryOutput(surface.put());
    if (captured == AMF_RESOLUTION_CHANGED) {
      // The documented answer: the capture is drained, terminated and
      // initialised again, and reports its new size and format.
      p.capture->Drain();
      p.capture->Terminate();
      captured = p.capture->Init(AMF_SURFACE_UNKNOWN, 0, 0);
      if (captured != AMF_OK) {
        giveUp(s, "DisplayCapture Init falhou", captured);
        return;
      }
      continue;
    }
    bool failed = captured != AMF_REPEAT && !(captured == AMF_OK && surface);
    succeeded(p, f, f.capture, captured, failed, "DisplayCapture QueryOutput falhou");
    int32_t width = 0, height = 0;
    int64_t format = 0;
    if (captured == AMF_REPEAT) {
      waitAboutOneMillisecond(pollTimer.get()); // no new frame yet
    } else if (!failed) {
      int64_t pts = capturePts(surface.get(), state.counterFrequency);
      if (captureFormatChanged(p, width, height, format)) {
        PipelineStep step = followCaptureFormat(factory, p, s, state, width, height, format);
        if (step != PipelineStep::Ready) {
          giveUp(s, failedStepMessage(p, step), p.failure);
          return;
        }
        state.formatFromPts = pts;
      }
      convertAndEncode(p, surface.get(), pts, s, state);
    } else { // a failing capture (device lost, desktop switch) is retried, not spun on
      Sleep(kCaptureRetryMs);
    }
    surface.reset();
    if (f.step == nullptr && !f.deviceLost) readOutEncoder(p, s, state);
    if (f.deviceLost) {
      if (!rebuildAfterDeviceLoss(factory, p, s, state)) return;
      continue;
    }
    if (f.step != nullptr) {
      giveUp(s, f.step, f.code);
      return;
    }
  }
  p.encoder->Drain();
}

} // namespace

// A set-up failure ends the stream with the full teardown; onError, if given,
// hears which step failed. A stop during the set-up says nothing.
void captureLoop(CaptureStream& s) {
  if (s.api == CaptureApi::MediaFoundation) {
    mediaFoundationCaptureLoop(s);
    return;
  }
  // Frames are due at the display's pace: the worker asks to be scheduled
  // as capture is, for as long as it runs.
  MmcssScope realtime(L"Capture");
  PerMonitorDpiScope dpi; // the display in physical pixels
  AMFFactory* factory = amfLoaderGet();
  if (factory == nullptr) {
    giveUp(s, "AMF nao inicializou", AMF_FAIL);
    return;
  }
  Pipeline p;
  PipelineStep step = buildStreamPipeline(factory, s, p, s.bitrate);
  if (step == PipelineStep::Ready && s.running.load())
    stream(factory, p, s);
  else if (step != PipelineStep::Ready && s.running.load())
    giveUp(s, failedStepMessage(p, step), p.failure);
  terminateAndRelease(p);
}

} // namespace tarvim
