// The capture benchmark: the stream's pipeline run synchronously for a fixed
// time on the calling thread, counting frames, packets and bytes. Where it
// differs from the stream (capture_loop.cc), the difference is written out
// here: the monitor in all 64 bits, the captured size used as it is, four
// encoder properties at 20 Mbit/s, no key frames forced, outputs counted and
// sized but not copied, a frame the encoder refuses as full submitted again,
// a drain read out to its end, a reason for every setup failure, and
// components only released after one.
#include "capture/benchmark.h"

#include "addon/calls.h"
#include "amf/gpu.h"
#include "amf/loader.h"
#include "capture/decisions.h"
#include "capture/compositor/amf_converter.h"
#include "capture/compositor/rotate.h"
#include "capture/encoders/amf_encoder.h"
#include "capture/sources/amf_display_capture.h"
#include "platform/dpi_awareness.h"
#include "platform/os.h"

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace tarvim {
namespace {

struct BenchFigures {
  int64_t captured = 0;
  int64_t encoded = 0;
  int64_t bytes = 0; // of the outputs that are byte buffers
  double seconds = 0;
};

int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The captured size as it is: not limited, not made even.
PipelineStep buildBenchPipeline(amf::AMFFactory* factory, Pipeline& p, const MonitorTarget& target,
                                uint32_t fps) {
  PipelineStep step = openContext(factory, p, target);
  if (step == PipelineStep::Ready) step = openCapture(factory, p, target, fps);
  if (step == PipelineStep::Ready && p.rotation != 0) {
    // Measured on the surfaces as the capture hands them: a turned
    // monitor's in the panel's orientation, not turned upright.
    int32_t width = panelWidth(p.width, p.height, p.rotation);
    p.height = panelHeight(p.width, p.height, p.rotation);
    p.width = width;
    p.rotation = 0;
  }
  if (step == PipelineStep::Ready) step = openConverter(factory, p, FrameSize{p.width, p.height});
  if (step == PipelineStep::Ready) {
    EncoderSettings settings;
    settings.fps = fps;
    settings.bitrate = 20000000;
    settings.streamControls = false;
    step = openEncoder(factory, p, FrameSize{p.width, p.height}, settings);
  }
  return step;
}

// Counts every output the encoder has; sizes those that are buffers. Returns
// what ended the read-out: AMF_REPEAT (nothing more yet), AMF_EOF (drained)
// or a failure.
amf::AMF_RESULT countEncoderOutputs(Pipeline& p, BenchFigures& f) {
  for (;;) {
    ComRef<amf::AMFData> output;
    amf::AMF_RESULT result = p.encoder->QueryOutput(output.put());
    if (result != amf::AMF_OK || !output) return result;
    ++f.encoded;
    ComRef<amf::AMFBuffer> buffer;
    if (output->QueryInterface(amf::IID_AMFBuffer, buffer.putVoid()) == amf::AMF_OK && buffer)
      f.bytes += static_cast<int64_t>(buffer->GetSize());
  }
}

// A frame the encoder answers AMF_INPUT_FULL to is submitted again once its
// outputs have been read, until the deadline.
void captureOnce(Pipeline& p, BenchFigures& f, int64_t deadline) {
  ComRef<amf::AMFData> surface;
  amf::AMF_RESULT result = p.capture->QueryOutput(surface.put());
  if (result == amf::AMF_REPEAT) {
    Sleep(0);
    return;
  }
  if (result != amf::AMF_OK || !surface) return;
  ++f.captured;
  if (p.converter->SubmitInput(surface.get()) != amf::AMF_OK) return;
  ComRef<amf::AMFData> converted;
  if (p.converter->QueryOutput(converted.put()) != amf::AMF_OK || !converted) return;
  while (p.encoder->SubmitInput(converted.get()) == amf::AMF_INPUT_FULL &&
         monotonicNs() < deadline) {
    countEncoderOutputs(p, f);
    Sleep(0);
  }
}

// After Drain the encoder gives what it still holds, then AMF_EOF; waited
// for at most this long.
constexpr int64_t kDrainMs = 1000;

void drainEncoder(Pipeline& p, BenchFigures& f) {
  p.encoder->Drain();
  int64_t deadline = deadlineAfter(monotonicNs(), kDrainMs);
  while (countEncoderOutputs(p, f) == amf::AMF_REPEAT && monotonicNs() < deadline)
    Sleep(1);
}

// The monitor's adapter where it is an AMD one; otherwise the runtime's
// default device, given the index as it is.
MonitorTarget benchTarget(int64_t monitor) {
  std::vector<MonitorRecord> monitors = listAttachedMonitors();
  if (monitor >= 0 && static_cast<uint64_t>(monitor) < monitors.size() &&
      monitors[static_cast<size_t>(monitor)].vendorId == kVendorAmd)
    return targetOf(monitors[static_cast<size_t>(monitor)]);
  MonitorTarget target;
  target.monitorIndex = monitor;
  return target;
}

// Null on success; otherwise the reason, with the pipeline cleaned up.
const char* runBenchmark(int64_t monitor, int64_t fps, int64_t durationMs, Pipeline& p,
                         BenchFigures& f) {
  amf::AMFFactory* factory = amfLoaderGet();
  if (factory == nullptr) return "AMF nao inicializou";
  PipelineStep step =
      buildBenchPipeline(factory, p, benchTarget(monitor), static_cast<uint32_t>(fps));
  if (step != PipelineStep::Ready) {
    releaseAfterFailedSetup(p);
    return failedStepMessage(p, step);
  }
  int64_t start = monotonicNs();
  int64_t deadline = deadlineAfter(start, durationMs);
  while (monotonicNs() < deadline) {
    captureOnce(p, f, deadline);
    countEncoderOutputs(p, f);
  }
  drainEncoder(p, f);
  f.seconds = static_cast<double>(monotonicNs() - start) / 1e9;
  terminateAndRelease(p);
  return nullptr;
}

} // namespace

Napi::Value benchCapture(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object result = Napi::Object::New(env);
  int64_t monitor = untypedInt64(info, 0, 0);
  markPendingOptionError(env, "monitor");
  int64_t fps = untypedInt64(info, 1, 120);
  markPendingOptionError(env, "fps");
  int64_t durationMs = untypedInt64(info, 2, 3000);
  markPendingOptionError(env, "durationMs");

  Pipeline p;
  BenchFigures f;
  const char* reason = nullptr;
  {
    // It captures on this thread: in physical pixels, and the caller's
    // awareness back afterwards.
    PerMonitorDpiScope dpi;
    reason = runBenchmark(monitor, fps, durationMs, p, f);
  }
  if (reason != nullptr) {
    result.Set("ok", false);
    result.Set("reason", reason);
    return result;
  }
  char resolution[32];
  std::snprintf(resolution, sizeof resolution, "%dx%d", p.width, p.height);
  double bytes = static_cast<double>(f.bytes);
  double encoded = static_cast<double>(f.encoded);
  result.Set("ok", true);
  result.Set("resolution", resolution);
  result.Set("targetFps", static_cast<double>(fps));
  result.Set("captured", static_cast<double>(f.captured));
  result.Set("encoded", encoded);
  result.Set("seconds", f.seconds);
  result.Set("realFps", encoded / (f.seconds > 0 ? f.seconds : 1.0));
  result.Set("avgKB", f.encoded != 0 ? bytes / encoded * (1.0 / 1024.0) : 0.0);
  result.Set("mbps", f.seconds > 0 ? bytes * 8.0 / 1000000.0 / f.seconds : 0.0);
  return result;
}

} // namespace tarvim
