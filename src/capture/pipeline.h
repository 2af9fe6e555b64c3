// Building the capture -> converter -> H.264 encoder pipeline, step by step.
// The stream and the benchmark share the steps; each decides what the
// output size is, what the encoder is told, and how a failure is cleaned up.
#pragma once

#include "amf/amf.h"
#include "amf/gpu.h"
#include "capture/decisions.h"
#include "platform/com_ref.h"
#include "platform/os.h"

#include <cstdint>

namespace tarvim {

// Where the pictures come from: a monitor on its adapter (the D3D11 device is
// made there and "MonitorIndex" counts that adapter's outputs), or, where no
// adapter was found for it, the runtime's default device and the index as given.
struct MonitorTarget {
  bool onAdapter = false;
  LUID adapterLuid{};
  int64_t monitorIndex = 0;
};

// The target of a listed monitor: its adapter and its index there.
inline MonitorTarget targetOf(const MonitorRecord& monitor) {
  return MonitorTarget{true, monitor.adapterLuid, monitor.outputIndex};
}

struct Pipeline {
  ComRef<ID3D11Device> device;
  ComRef<amf::AMFContext> context;
  ComRef<amf::AMFComponent> capture;
  ComRef<amf::AMFComponent> converter;
  ComRef<amf::AMFComponent> encoder;
  // The capture's report: its size (1920 x 1080 when it gives none) and format.
  int32_t width = 1920;
  int32_t height = 1080;
  int64_t format = 0;
  // What the encoder was opened with.
  FrameSize out{0, 0};
  int64_t usage = amf::AMF_VIDEO_ENCODER_USAGE_ULTRA_LOW_LATENCY;
  int64_t level = 0;
  // What the failed step's call answered (AMF_FAIL when it succeeded without
  // giving an object), and for a refused property write, which one.
  amf::AMF_RESULT failure = amf::AMF_OK;
  const char* refusedProperty = nullptr;
};

// The step that failed, or Ready.
enum class PipelineStep {
  Ready,
  CreateDevice,
  CreateContext,
  InitDX11,
  CreateCapture,
  SetProperty, // a set-up property the component refused (Pipeline::refusedProperty)
  InitCapture,
  CreateConverter,
  InitConverter,
  CreateEncoder,
  InitEncoder,
};

// The step's name in the words results and errors use ("Encoder Init falhou").
const char* failedStepMessage(const Pipeline& p, PipelineStep step);

// The D3D11 device on the monitor's adapter (where it has one), and a
// context for DirectX 11 on it. When InitDX11 fails the context is released
// here, without Terminate: it never started.
PipelineStep openContext(amf::AMFFactory* factory, Pipeline& p, const MonitorTarget& target);

// The display capture at `fps`, initialised; then its size and format are
// read into `p`.
PipelineStep openCapture(amf::AMFFactory* factory, Pipeline& p, const MonitorTarget& target,
                         uint32_t fps);

// Reads the capture's current size and format; false when either differs
// from what the pipeline was built for (`width`, `height`, `format` then
// hold the new ones).
bool captureFormatChanged(const Pipeline& p, int32_t& width, int32_t& height, int64_t& format);

// NV12 in GPU memory at the output size, from the captured size and format;
// a 10-bit or floating-point (HDR) desktop is described to the converter and
// tone-mapped to BT.709. With `letterbox` the picture is scaled into the
// output with its aspect ratio kept, centred, black around it.
PipelineStep openConverter(amf::AMFFactory* factory, Pipeline& p, FrameSize out,
                           bool letterbox = false);

// What the encoder is told beyond its size: the stream's controls (constant
// bit rate with the same peak, High profile, the level for size and rate,
// key frames only where forced), or the benchmark's four properties.
struct EncoderSettings {
  uint32_t fps = 60;
  int64_t bitrate = 0;
  bool streamControls = true;
};

// The encoder for NV12 at `out`. The ultra-low-latency usage is asked for
// first; where the encoder refuses it (at SetProperty or at Init), a new
// encoder is set up once more with the low-latency usage. `p.usage` says
// which one runs.
PipelineStep openEncoder(amf::AMFFactory* factory, Pipeline& p, FrameSize out,
                         const EncoderSettings& settings);

// The running encoder opened again at another size: terminated, told the new
// size and level, initialised.
PipelineStep reopenEncoder(Pipeline& p, FrameSize out, const EncoderSettings& settings);

// Encoder, converter, capture (those made), then the context: each
// terminated, then released; then the device.
void terminateAndRelease(Pipeline& p);

// After a failed setup where the components must not be terminated: the
// components released newest first, then the context terminated and released.
void releaseAfterFailedSetup(Pipeline& p);

// The usage's name as the stream reports it.
const char* usageName(int64_t usage);

// The surface format's name as the stream reports it ("BGRA", "R10G10B10A2").
const char* surfaceFormatName(int64_t format);

} // namespace tarvim
