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
  // What the failed step's call answered (AMF_FAIL when it succeeded without
  // giving an object).
  amf::AMF_RESULT failure = amf::AMF_OK;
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

// The step's name in the words results and errors use ("Encoder Init falhou").
const char* failedStepMessage(PipelineStep step);

// A context for DirectX 11. When InitDX11 fails the context is released
// here, without Terminate: it never started.
PipelineStep openContext(amf::AMFFactory* factory, Pipeline& p);

// The display capture on `monitor` at `fps`, initialised; then its size and
// format are read into `p`.
PipelineStep openCapture(amf::AMFFactory* factory, Pipeline& p, int64_t monitor, uint32_t fps);

// NV12 in GPU memory at the output size, from the captured size and format.
PipelineStep openConverter(amf::AMFFactory* factory, Pipeline& p, int32_t outWidth,
                           int32_t outHeight);

// Records a call that succeeded without its object as a failure of `step`.
inline PipelineStep failedStep(Pipeline& p, PipelineStep step) {
  if (p.failure == amf::AMF_OK) p.failure = amf::AMF_FAIL;
  return step;
}

// The encoder, with the properties `configure` sets (in its order), opened
// for NV12 at the output size.
template <typename Configure>
PipelineStep openEncoder(amf::AMFFactory* factory, Pipeline& p, int32_t width, int32_t height,
                         Configure configure) {
  using namespace amf;
  p.failure = factory->CreateComponent(p.context.get(), AMFVideoEncoderVCE_AVC, p.encoder.put());
  if (p.failure != AMF_OK || !p.encoder) return failedStep(p, PipelineStep::CreateEncoder);
  configure(p.encoder.get());
  p.failure = p.encoder->Init(AMF_SURFACE_NV12, width, height);
  if (p.failure != AMF_OK) return PipelineStep::InitEncoder;
  return PipelineStep::Ready;
}

// Encoder, converter, capture (those made), then the context: each
// terminated, then released.
void terminateAndRelease(Pipeline& p);

// After a failed setup where the components must not be terminated: the
// components released newest first, then the context terminated and released.
void releaseAfterFailedSetup(Pipeline& p);

} // namespace tarvim
