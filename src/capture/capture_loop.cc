// The capture worker: display capture -> converter (NV12, scaled) -> H.264
// encoder -> host memory -> the stream's delivery channel. Surfaces stay in
// GPU memory until the encoder's output.
#include "amf/loader.h"
#include "amf/variant.h"
#include "capture/decisions.h"
#include "capture/pipeline.h"
#include "capture/stream.h"
#include "platform/clock.h"
#include "platform/os.h"
#include "platform/short_wait.h"

namespace tarvim {
namespace {

// The stream's encoder: constant bit rate at the caller's rate, High profile,
// and key frames only where the loop forces them.
void configureStreamEncoder(amf::AMFComponent* encoder, const CaptureStream& s, FrameSize out) {
  using namespace amf;
  encoder->SetProperty(L"Usage", variantInt64(AMF_VIDEO_ENCODER_USAGE_ULTRA_LOW_LATENCY));
  encoder->SetProperty(L"FrameSize", variantSize(out.width, out.height));
  encoder->SetProperty(L"FrameRate", variantRate(static_cast<uint32_t>(s.fps), 1));
  encoder->SetProperty(L"RateControlMethod", variantInt64(1)); // constant bit rate
  encoder->SetProperty(L"TargetBitrate", variantInt64(s.bitrate));
  encoder->SetProperty(L"PeakBitrate", variantInt64(s.bitrate));
  encoder->SetProperty(L"Profile", variantInt64(100)); // High
  encoder->SetProperty(L"IDRPeriod", variantInt64(1000000));
}

// The stream's pipeline: its output limited by maxHeight and made even. A
// stop during the set-up is seen after each step (an encoder's Init can take
// hundreds of milliseconds), not after the whole pipeline.
PipelineStep buildStreamPipeline(amf::AMFFactory* factory, const CaptureStream& s, Pipeline& p) {
  PipelineStep step = openCapture(factory, p, s.monitor, static_cast<uint32_t>(s.fps));
  if (step != PipelineStep::Ready || !s.running.load()) return step;
  FrameSize out = outputSize(p.width, p.height, s.maxHeight);
  step = openConverter(factory, p, out.width, out.height);
  if (step != PipelineStep::Ready || !s.running.load()) return step;
  return openEncoder(factory, p, out.width, out.height,
                     [&](amf::AMFComponent* encoder) { configureStreamEncoder(encoder, s, out); });
}

// Bounds both the cost of a capture that keeps failing and how late a stop
// is seen while it does.
constexpr DWORD kCaptureRetryMs = 10;
// A call failing on every try for this long (a device lost for good) ends
// the stream; a failure that comes and goes does not.
constexpr int64_t kGiveUpMs = 2000;

// One streak per call the loop makes on every frame, and the call that
// failed for good, if any.
struct LoopFailures {
  FailureStreak capture, converterSubmit, converterQuery, encoderSubmit, encoderQuery,
      outputConvert, outputBuffer;
  const char* step = nullptr;
  amf::AMF_RESULT code = amf::AMF_OK;
};

// Notes a call's result; answers whether it succeeded.
bool succeeded(LoopFailures& f, FailureStreak& streak, amf::AMF_RESULT result, bool failed,
               const char* step) {
  if (persistsFor(streak, failed, monotonicMs(), kGiveUpMs) && f.step == nullptr) {
    f.step = step;
    f.code = result != amf::AMF_OK ? result : amf::AMF_FAIL;
  }
  return !failed;
}

struct KeyframeSchedule {
  bool forceKey = true; // until the first key frame has been accepted by the encoder
  int64_t frameCount = 0;
  int64_t interval = 0;
};

// Order matters: while the first frame is pending a request is left standing,
// so it also marks the frame after the first.
enum class KeyReason { None, First, Requested, Periodic };
KeyReason keyframeDue(KeyframeSchedule& k, std::atomic<bool>& requested) {
  if (k.forceKey) return KeyReason::First;
  if (requested.exchange(false)) return KeyReason::Requested;
  if (periodicKeyframeDue(k.frameCount, k.interval)) return KeyReason::Periodic;
  return KeyReason::None;
}

// The moment a frame is captured, as a pts (100 ns units) on the performance
// counter, the clock of process.hrtime(). The loop's own reading right after
// the capture handed the frame over, within about 1 ms of it (the polling
// pause): the surface's own pts counts from the runtime's first use of its
// clock, which nothing here can put on the performance counter.
int64_t capturePts(int64_t counterFrequency) {
  LARGE_INTEGER now;
  if (counterFrequency <= 0 || !QueryPerformanceCounter(&now)) return 0;
  // Split so that ticks x 10^7 never overflows.
  int64_t seconds = now.QuadPart / counterFrequency;
  int64_t rest = now.QuadPart % counterFrequency;
  return seconds * 10000000 + rest * 10000000 / counterFrequency;
}

// A frame the encoder refuses (AMF_INPUT_FULL is its ordinary back-pressure
// answer) is lost, but the key frame it was to carry is not: the first-frame
// mark and a request stay pending, and a refused frame is not counted, so a
// periodic key falls on the next frame instead.
void convertAndEncode(Pipeline& p, amf::AMFData* surface, int64_t pts, CaptureStream& s,
                      KeyframeSchedule& k, LoopFailures& f) {
  using namespace amf;
  AMF_RESULT result = p.converter->SubmitInput(surface);
  if (!succeeded(f, f.converterSubmit, result, result != AMF_OK, "Converter SubmitInput falhou"))
    return;
  ComRef<AMFData> converted;
  result = p.converter->QueryOutput(converted.put());
  if (!succeeded(f, f.converterQuery, result, result != AMF_OK || !converted,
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
  succeeded(f, f.encoderSubmit, submitted, submitted != AMF_OK && submitted != AMF_INPUT_FULL,
            "Encoder SubmitInput falhou");
  if (submitted != AMF_OK) {
    if (key == KeyReason::Requested) s.keyframeRequested.exchange(true);
    return;
  }
  if (key != KeyReason::None) k.forceKey = false;
  ++k.frameCount;
}

// Hands every output the encoder has over to JavaScript, in output order.
// AMF_REPEAT: nothing more yet.
void readOutEncoder(Pipeline& p, CaptureStream& s, LoopFailures& f) {
  using namespace amf;
  for (;;) {
    ComRef<AMFData> output;
    AMF_RESULT result = p.encoder->QueryOutput(output.put());
    bool failed = !(result == AMF_OK || result == AMF_REPEAT || result == AMF_EOF);
    if (!succeeded(f, f.encoderQuery, result, failed, "Encoder QueryOutput falhou") || !output)
      return;
    int64_t type = 2; // P, when the output does not say
    readInt64Property(output.get(), L"OutputDataType", type);
    // In GPU memory the buffer's bytes are not the packet's: such an output is dropped.
    result = output->Convert(AMF_MEMORY_HOST);
    if (!succeeded(f, f.outputConvert, result, result != AMF_OK, "Output Convert falhou")) continue;
    ComRef<AMFBuffer> buffer;
    result = output->QueryInterface(IID_AMFBuffer, buffer.putVoid());
    if (!succeeded(f, f.outputBuffer, result, result != AMF_OK || !buffer,
                   "Output QueryInterface(AMFBuffer) falhou"))
      continue;
    auto packet = std::make_unique<EncodedPacket>();
    size_t size = buffer->GetSize();
    const auto* bytes = static_cast<const uint8_t*>(buffer->GetNative());
    if (size > 0 && bytes != nullptr) packet->bytes.assign(bytes, bytes + size);
    packet->keyframe = isKeyframeType(type);
    packet->timeUs = output->GetPts() / 10;
    handOver(*s.tsfn, std::move(packet)); // a refused packet is dropped
  }
}

// Ends the stream: onError, if given, hears why, with the platform's code.
void giveUp(CaptureStream& s, const char* step, amf::AMF_RESULT code) {
  reportFailure<EncodedPacket>(*s.tsfn, step, code);
}

void stream(Pipeline& p, CaptureStream& s) {
  // The display capture answers AMF_REPEAT at once until its next frame is
  // due: polling it again right away would spin a core.
  UniqueHandle pollTimer = makeShortWaitTimer();
  KeyframeSchedule k;
  k.interval = keyframeInterval(s.fps);
  LoopFailures f;
  LARGE_INTEGER frequency;
  int64_t counterFrequency = QueryPerformanceFrequency(&frequency) ? frequency.QuadPart : 0;
  while (s.running.load()) {
    int64_t bitrate = s.pendingBitrate.exchange(0);
    if (bitrate > 0) {
      bitrate = clampBitrate(bitrate);
      p.encoder->SetProperty(L"TargetBitrate", amf::variantInt64(bitrate));
      p.encoder->SetProperty(L"PeakBitrate", amf::variantInt64(bitrate));
    }
    ComRef<amf::AMFData> surface;
    amf::AMF_RESULT captured = p.capture->QueryOutput(surface.put());
    bool failed = captured != amf::AMF_REPEAT && !(captured == amf::AMF_OK && surface);
    succeeded(f, f.capture, captured, failed, "DisplayCapture QueryOutput falhou");
    if (captured == amf::AMF_REPEAT)
      waitAboutOneMillisecond(pollTimer.get()); // no new frame yet
    else if (!failed)
      convertAndEncode(p, surface.get(), capturePts(counterFrequency), s, k, f);
    else // a failing capture (device lost, desktop switch) is retried, not spun on
      Sleep(kCaptureRetryMs);
    surface.reset();
    if (f.step == nullptr) readOutEncoder(p, s, f);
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
  amf::AMFFactory* factory = amfLoaderGet();
  if (factory == nullptr) {
    giveUp(s, "AMF nao inicializou", amf::AMF_FAIL);
    return;
  }
  Pipeline p;
  PipelineStep step = openContext(factory, p);
  if (step == PipelineStep::Ready && s.running.load()) step = buildStreamPipeline(factory, s, p);
  if (step == PipelineStep::Ready && s.running.load())
    stream(p, s);
  else if (step != PipelineStep::Ready && s.running.load())
    giveUp(s, failedStepMessage(step), p.failure);
  terminateAndRelease(p);
}

} // namespace tarvim
