// The AMF components of a stream (display capture, converter, H.264
// encoder) on one context, and the set-up steps they share. The stream and
// the benchmark build them step by step (sources/amf_display_capture.h,
// compositor/amf_converter.h, encoders/amf_encoder.h); each decides what the
// output size is, what the encoder is told, and how a failure is cleaned up.
#pragma once

#include "capture/encoders/codec.h"

#include "amf/amf.h"
#include "amf/gpu.h"
#include "capture/decisions.h"
#include "capture/parts.h"
#include "platform/clock.h"
#include "platform/com_ref.h"
#include "platform/os.h"

#include <cstdint>
#include <initializer_list>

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
  // The capture's report: its size (1920 x 1080 when it gives none) and
  // format, and how far the monitor is turned. The size is the upright
  // picture's: the capture of a turned monitor (its surfaces in the panel's
  // orientation) is turned upright before the converter.
  int32_t width = 1920;
  int32_t height = 1080;
  int64_t format = 0;
  int32_t rotation = 0;
  // The mouse pointer is drawn onto the pictures (set before opening).
  bool drawPointer = false;
  // The part of the (upright) picture the stream captures, set before
  // opening; width 0: all of it. Each surface is cropped to it
  // (AMFSurface::SetCrop) before the converter, which is opened at its size.
  PictureRect region{0, 0, 0, 0};
  // The capture's latest surface goes to other streams too (its display
  // capture is shared by several now): it is read, never cropped in place.
  bool surfacesShared = false;
  // What the stream encodes (set before opening). `hdrKept`: a 10-bit
  // stream of an HDR desktop keeps it in BT.2020 with PQ, not tone-mapped.
  CodecChoice codec;
  bool hdrKept = false;
  // What the encoder was opened with.
  FrameSize out{0, 0};
  int64_t usage = amf::AMF_VIDEO_ENCODER_USAGE_ULTRA_LOW_LATENCY;
  int64_t level = 0;
  int64_t bitrate = 0;         // in force
  bool bitrateRefused = false; // the latest change was refused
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





// Records a call that succeeded without its object as a failure of `step`.
PipelineStep failedStep(Pipeline& p, PipelineStep step);

// A set-up property and the error that names it when it is refused.
struct PropertyWrite {
  const wchar_t* name;
  amf::AMFVariantStruct value;
  const char* refusal;
};

// Writes in order; the first refused write stops the rest (the runtime keeps
// the old value of a value outside the property's range).
bool writeProperties(amf::AMFComponent* component, std::initializer_list<PropertyWrite> writes,
                     Pipeline& p);

// A 10-bit or floating-point (HDR) desktop.
bool isHdrFormat(int64_t format);

// What the converter writes and the encoder takes: P010 for a 10-bit
// stream, NV12 otherwise.
inline amf::AMF_SURFACE_FORMAT encodedSurfaceFormat(const Pipeline& p) {
  return p.codec.bitDepth == 10 ? amf::AMF_SURFACE_P010 : amf::AMF_SURFACE_NV12;
}

// Notes the result of a call a running stream makes on every frame into
// `f`: a lost device (the first one found), and a call that has failed on
// every try for kGiveUpMs. Answers whether it succeeded.
bool noteResult(const Pipeline& p, PartFailure& f, FailureStreak& streak, amf::AMF_RESULT result,
                bool failed, const char* call);

// Encoder, converter, capture (those made), then the context: each
// terminated, then released; then the device.
void terminateAndRelease(Pipeline& p);

// After a failed setup where the components must not be terminated: the
// components released newest first, then the context terminated and released.
void releaseAfterFailedSetup(Pipeline& p);


// The surface format's name as the stream reports it ("BGRA", "R10G10B10A2").
const char* surfaceFormatName(int64_t format);

} // namespace tarvim
