// Building the capture -> converter -> H.264 encoder pipeline, step by step.
// The stream and the benchmark share the steps; each decides what the
// output size is, what the encoder is told, and how a failure is cleaned up.
#pragma once

#include "amf/amf.h"
#include "platform/com_ref.h"

#include <cstdint>

namespace tarvim {

struct Pipeline {
  ComRef<amf::AMFContext> context;
  ComRef<amf::AMFComponent> capture;
  ComRef<amf::AMFComponent> converter;
  ComRef<amf::AMFComponent> encoder;
  // The capture's report: its size (1920 x 1080 when it gives none) and format.
  int32_t width = 1920;
  int32_t height = 1080;
  int64_t format = 0;
};

// The step that failed, or Ready.
enum class PipelineStep {
  Ready,
  CreateContext,
  InitDX11,
  CreateCapture,
  InitCapture,
  CreateConverter,
  InitConverter,
  CreateEncoder,
  InitEncoder,
};

// A context for DirectX 11. When InitDX11 fails the context is released
// here, without Terminate: it never started.
PipelineStep openContext(amf::AMFFactory* factory, Pipeline& p);

// The display capture on `monitor` at `fps`, initialised; then its size and
// format are read into `p`.
PipelineStep openCapture(amf::AMFFactory* factory, Pipeline& p, int64_t monitor, uint32_t fps);

// NV12 in GPU memory at the output size, from the captured size and format.
PipelineStep openConverter(amf::AMFFactory* factory, Pipeline& p, int32_t outWidth,
                           int32_t outHeight);

// The encoder, with the properties `configure` sets (in its order), opened
// for NV12 at the output size.
template <typename Configure>
PipelineStep openEncoder(amf::AMFFactory* factory, Pipeline& p, int32_t width, int32_t height,
                         Configure configure) {
  using namespace amf;
  if (factory->CreateComponent(p.context.get(), AMFVideoEncoderVCE_AVC, p.encoder.put()) !=
          AMF_OK ||
      !p.encoder)
    return PipelineStep::CreateEncoder;
  configure(p.encoder.get());
  if (p.encoder->Init(AMF_SURFACE_NV12, width, height) != AMF_OK) return PipelineStep::InitEncoder;
  return PipelineStep::Ready;
}

// Encoder, converter, capture (those made), then the context: each
// terminated, then released.
void terminateAndRelease(Pipeline& p);

// After a failed setup where the components must not be terminated: the
// components released newest first, then the context terminated and released.
void releaseAfterFailedSetup(Pipeline& p);

} // namespace tarvim
