#include "capture/pipeline.h"

#include "amf/variant.h"

namespace tarvim {

const char* failedStepMessage(PipelineStep step) {
  switch (step) {
  case PipelineStep::CreateContext:
    return "CreateContext falhou";
  case PipelineStep::InitDX11:
    return "InitDX11 falhou";
  case PipelineStep::CreateCapture:
    return "CreateComponent(DisplayCapture) falhou";
  case PipelineStep::InitCapture:
    return "DisplayCapture Init falhou";
  case PipelineStep::CreateConverter:
    return "CreateComponent(Converter) falhou";
  case PipelineStep::InitConverter:
    return "Converter Init falhou";
  case PipelineStep::CreateEncoder:
    return "CreateComponent(Encoder) falhou";
  case PipelineStep::InitEncoder:
    return "Encoder Init falhou";
  case PipelineStep::Ready:
    break;
  }
  return nullptr;
}

PipelineStep openContext(amf::AMFFactory* factory, Pipeline& p) {
  p.failure = factory->CreateContext(p.context.put());
  if (p.failure != amf::AMF_OK || !p.context) return failedStep(p, PipelineStep::CreateContext);
  p.failure = p.context->InitDX11(nullptr, amf::AMF_DX11_0);
  if (p.failure != amf::AMF_OK) {
    p.context.reset();
    return PipelineStep::InitDX11;
  }
  return PipelineStep::Ready;
}

PipelineStep openCapture(amf::AMFFactory* factory, Pipeline& p, int64_t monitor, uint32_t fps) {
  using namespace amf;
  p.failure = factory->CreateComponent(p.context.get(), AMFDisplayCapture, p.capture.put());
  if (p.failure != AMF_OK || !p.capture) return failedStep(p, PipelineStep::CreateCapture);
  p.capture->SetProperty(L"MonitorIndex", variantInt64(monitor));
  p.capture->SetProperty(L"FrameRate", variantRate(fps, 1));
  p.capture->SetProperty(L"CaptureMode", variantInt64(0)); // keep the requested rate
  p.failure = p.capture->Init(AMF_SURFACE_UNKNOWN, 0, 0);
  if (p.failure != AMF_OK) return PipelineStep::InitCapture;

  AMFSize captured{0, 0};
  readSizeProperty(p.capture.get(), L"Resolution", captured);
  p.width = captured.width > 0 ? captured.width : 1920;
  p.height = captured.height > 0 ? captured.height : 1080;
  p.format = 0;
  readInt64Property(p.capture.get(), L"CurrentFormat", p.format);
  return PipelineStep::Ready;
}

PipelineStep openConverter(amf::AMFFactory* factory, Pipeline& p, int32_t outWidth,
                           int32_t outHeight) {
  using namespace amf;
  p.failure = factory->CreateComponent(p.context.get(), AMFVideoConverter, p.converter.put());
  if (p.failure != AMF_OK || !p.converter) return failedStep(p, PipelineStep::CreateConverter);
  p.converter->SetProperty(L"MemoryType", variantInt64(AMF_MEMORY_DX11));
  p.converter->SetProperty(L"OutputFormat", variantInt64(AMF_SURFACE_NV12));
  p.converter->SetProperty(L"OutputSize", variantSize(outWidth, outHeight));
  // The converter takes the captured size and scales to OutputSize itself.
  p.failure = p.converter->Init(static_cast<AMF_SURFACE_FORMAT>(p.format), p.width, p.height);
  if (p.failure != AMF_OK) return PipelineStep::InitConverter;
  return PipelineStep::Ready;
}

void terminateAndRelease(Pipeline& p) {
  for (ComRef<amf::AMFComponent>* component : {&p.encoder, &p.converter, &p.capture}) {
    if (!*component) continue;
    (*component)->Terminate();
    component->reset();
  }
  if (p.context) {
    p.context->Terminate();
    p.context.reset();
  }
}

void releaseAfterFailedSetup(Pipeline& p) {
  p.encoder.reset();
  p.converter.reset();
  p.capture.reset();
  if (p.context) {
    p.context->Terminate();
    p.context.reset();
  }
}

} // namespace tarvim
