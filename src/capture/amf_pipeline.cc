#include "capture/amf_pipeline.h"

#include "amf/variant.h"
#include "platform/clock.h"

#include <initializer_list>

namespace tarvim {

using namespace amf;

const char* failedStepMessage(const Pipeline& p, PipelineStep step) {
  switch (step) {
  case PipelineStep::CreateDevice:
    return "D3D11CreateDevice falhou";
  case PipelineStep::CreateContext:
    return "CreateContext falhou";
  case PipelineStep::InitDX11:
    return "InitDX11 falhou";
  case PipelineStep::CreateCapture:
    return "CreateComponent(DisplayCapture) falhou";
  case PipelineStep::SetProperty:
    return p.refusedProperty;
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

PipelineStep failedStep(Pipeline& p, PipelineStep step) {
  if (p.failure == AMF_OK) p.failure = AMF_FAIL;
  return step;
}

bool writeProperties(AMFComponent* component, std::initializer_list<PropertyWrite> writes,
                     Pipeline& p) {
  for (const PropertyWrite& write : writes) {
    AMF_RESULT result = component->SetProperty(write.name, write.value);
    if (result != AMF_OK) {
      p.failure = result;
      p.refusedProperty = write.refusal;
      return false;
    }
  }
  return true;
}

bool isHdrFormat(int64_t format) {
  return format == AMF_SURFACE_R10G10B10A2 || format == AMF_SURFACE_RGBA_F16;
}

namespace {

// A failure that means the device is gone: the runtime's DirectX failure, or
// the device itself saying it was removed or reset.
bool deviceLost(const Pipeline& p, AMF_RESULT result, HRESULT& reason) {
  reason = p.device ? p.device->GetDeviceRemovedReason() : S_OK;
  return FAILED(reason) || result == AMF_DIRECTX_FAILED || result == AMF_NO_DEVICE;
}

} // namespace

bool noteResult(const Pipeline& p, PartFailure& f, FailureStreak& streak, AMF_RESULT result,
                bool failed, const char* call) {
  HRESULT reason = S_OK;
  if (failed && !f.deviceLost && deviceLost(p, result, reason)) {
    f.deviceLost = true;
    f.lostCall = call;
    f.lostCode = FAILED(reason) ? reason : result;
  }
  if (persistsFor(streak, failed, monotonicMs(), kGiveUpMs) && !f.forGood) {
    f.forGood = true;
    f.call = call;
    f.code = result != AMF_OK ? result : AMF_FAIL;
  }
  return !failed;
}

PipelineStep openContext(AMFFactory* factory, Pipeline& p, const MonitorTarget& target) {
  if (target.onAdapter) {
    HRESULT hr = createDeviceOnAdapter(target.adapterLuid, p.device);
    if (FAILED(hr)) {
      p.failure = hr;
      return PipelineStep::CreateDevice;
    }
  }
  p.failure = factory->CreateContext(p.context.put());
  if (p.failure != AMF_OK || !p.context) return failedStep(p, PipelineStep::CreateContext);
  p.failure = p.context->InitDX11(p.device.get(), AMF_DX11_0);
  if (p.failure != AMF_OK) {
    p.context.reset();
    return PipelineStep::InitDX11;
  }
  return PipelineStep::Ready;
}



void terminateAndRelease(Pipeline& p) {
  for (ComRef<AMFComponent>* component : {&p.encoder, &p.converter, &p.capture}) {
    if (!*component) continue;
    (*component)->Terminate();
    component->reset();
  }
  if (p.context) {
    p.context->Terminate();
    p.context.reset();
  }
  p.device.reset();
}

void releaseAfterFailedSetup(Pipeline& p) {
  p.encoder.reset();
  p.converter.reset();
  p.capture.reset();
  if (p.context) {
    p.context->Terminate();
    p.context.reset();
  }
  p.device.reset();
}


const char* surfaceFormatName(int64_t format) {
  switch (format) {
  case AMF_SURFACE_NV12:
    return "NV12";
  case AMF_SURFACE_BGRA:
    return "BGRA";
  case AMF_SURFACE_ARGB:
    return "ARGB";
  case AMF_SURFACE_RGBA:
    return "RGBA";
  case AMF_SURFACE_P010:
    return "P010";
  case AMF_SURFACE_RGBA_F16:
    return "RGBA_F16";
  case AMF_SURFACE_R10G10B10A2:
    return "R10G10B10A2";
  default:
    return "unknown";
  }
}

} // namespace tarvim
