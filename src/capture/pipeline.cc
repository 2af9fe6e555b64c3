#include "capture/pipeline.h"

#include "amf/variant.h"

namespace tarvim {

PipelineStep openContext(amf::AMFFactory* factory, Pipeline& p) {
  if (factory->CreateContext(p.context.put()) != amf::AMF_OK || !p.context)
    return PipelineStep::CreateContext;
  if (p.context->InitDX11(nullptr, amf::AMF_DX11_0) != amf::AMF_OK) {
    p.context.reset();
    return PipelineStep::InitDX11;
  }
  return PipelineStep::Ready;
}

PipelineStep openCapture(amf::AMFFactory* factory, Pipeline& p, int64_t monitor, uint32_t fps) {
  using namespace amf;
  if (factory->CreateComponent(p.context.get(), AMFDisplayCapture, p.capture.put()) != AMF_OK ||
      !p.capture)
    return PipelineStep::CreateCapture;
  p.capture->SetProperty(L"MonitorIndex", variantInt64(monitor));
  p.capture->SetProperty(L"FrameRate", variantRate(fps, 1));
  p.capture->SetProperty(L"CaptureMode", variantInt64(0)); // keep the requested rate
  if (p.capture->Init(AMF_SURFACE_UNKNOWN, 0, 0) != AMF_OK) return PipelineStep::InitCapture;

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
  if (factory->CreateComponent(p.context.get(), AMFVideoConverter, p.converter.put()) != AMF_OK ||
      !p.converter)
    return PipelineStep::CreateConverter;
  p.converter->SetProperty(L"MemoryType", variantInt64(AMF_MEMORY_DX11));
  p.converter->SetProperty(L"OutputFormat", variantInt64(AMF_SURFACE_NV12));
  p.converter->SetProperty(L"OutputSize", variantSize(outWidth, outHeight));
  // The converter takes the captured size and scales to OutputSize itself.
  if (p.converter->Init(static_cast<AMF_SURFACE_FORMAT>(p.format), p.width, p.height) != AMF_OK)
    return PipelineStep::InitConverter;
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
