#include "capture/pipeline.h"

#include "amf/variant.h"
#include "capture/colour.h"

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

namespace {

// Records a call that succeeded without its object as a failure of `step`.
PipelineStep failedStep(Pipeline& p, PipelineStep step) {
  if (p.failure == AMF_OK) p.failure = AMF_FAIL;
  return step;
}

// A set-up property and the error that names it when it is refused.
struct PropertyWrite {
  const wchar_t* name;
  AMFVariantStruct value;
  const char* refusal;
};

// Writes in order; the first refused write stops the rest (the runtime keeps
// the old value of a value outside the property's range).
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

} // namespace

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

PipelineStep openCapture(AMFFactory* factory, Pipeline& p, const MonitorTarget& target,
                         uint32_t fps) {
  p.failure = factory->CreateComponent(p.context.get(), AMFDisplayCapture, p.capture.put());
  if (p.failure != AMF_OK || !p.capture) return failedStep(p, PipelineStep::CreateCapture);
  if (!writeProperties(
          p.capture.get(),
          {{L"MonitorIndex", variantInt64(target.monitorIndex),
            "DisplayCapture SetProperty(MonitorIndex) falhou"},
           {L"FrameRate", variantRate(fps, 1), "DisplayCapture SetProperty(FrameRate) falhou"},
           // keep the requested rate
           {L"CaptureMode", variantInt64(0), "DisplayCapture SetProperty(CaptureMode) falhou"}},
          p))
    return PipelineStep::SetProperty;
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

bool captureFormatChanged(const Pipeline& p, int32_t& width, int32_t& height, int64_t& format) {
  AMFSize captured{p.width, p.height};
  format = p.format;
  readSizeProperty(p.capture.get(), L"Resolution", captured);
  readInt64Property(p.capture.get(), L"CurrentFormat", format);
  width = captured.width > 0 ? captured.width : p.width;
  height = captured.height > 0 ? captured.height : p.height;
  return width != p.width || height != p.height || format != p.format;
}

PipelineStep openConverter(AMFFactory* factory, Pipeline& p, FrameSize out, bool letterbox) {
  p.failure = factory->CreateComponent(p.context.get(), AMFVideoConverter, p.converter.put());
  if (p.failure != AMF_OK || !p.converter) return failedStep(p, PipelineStep::CreateConverter);
  if (!writeProperties(p.converter.get(),
                       {{L"MemoryType", variantInt64(AMF_MEMORY_DX11),
                         "Converter SetProperty(MemoryType) falhou"},
                        {L"OutputFormat", variantInt64(AMF_SURFACE_NV12),
                         "Converter SetProperty(OutputFormat) falhou"},
                        {L"OutputSize", variantSize(out.width, out.height),
                         "Converter SetProperty(OutputSize) falhou"},
                        {L"ColorProfile", variantInt64(AMF_VIDEO_CONVERTER_COLOR_PROFILE_709),
                         "Converter SetProperty(ColorProfile) falhou"}},
                       p))
    return PipelineStep::SetProperty;
  if (letterbox) {
    PictureRect into = letterboxRect(p.width, p.height, out);
    if (!writeProperties(p.converter.get(),
                         {{L"OutputRect",
                           variantRect(into.left, into.top, into.left + into.width,
                                       into.top + into.height),
                           "Converter SetProperty(OutputRect) falhou"},
                          {L"Fill", variantBool(true), "Converter SetProperty(Fill) falhou"},
                          {L"FillColor", variantColor(0, 0, 0, 255),
                           "Converter SetProperty(FillColor) falhou"}},
                         p))
      return PipelineStep::SetProperty;
  }
  if (isHdrFormat(p.format)) {
    // A 10-bit desktop in HDR mode is PQ-coded BT.2020; a floating-point one
    // is linear scRGB (BT.709 primaries). Both are full range, and the output
    // is ordinary BT.709 video.
    bool pq = p.format == AMF_SURFACE_R10G10B10A2;
    if (!writeProperties(
            p.converter.get(),
            {{L"InputTransferChar",
              variantInt64(pq ? AMF_COLOR_TRANSFER_CHARACTERISTIC_SMPTE2084
                              : AMF_COLOR_TRANSFER_CHARACTERISTIC_LINEAR),
              "Converter SetProperty(InputTransferChar) falhou"},
             {L"InputColorPrimaries",
              variantInt64(pq ? AMF_COLOR_PRIMARIES_BT2020 : AMF_COLOR_PRIMARIES_BT709),
              "Converter SetProperty(InputColorPrimaries) falhou"},
             {L"InputColorRange", variantInt64(AMF_COLOR_RANGE_FULL),
              "Converter SetProperty(InputColorRange) falhou"},
             {L"InputTonemapping", variantInt64(AMF_VIDEO_CONVERTER_TONEMAPPING_AMD),
              "Converter SetProperty(InputTonemapping) falhou"},
             {L"OutputTransferChar", variantInt64(AMF_COLOR_TRANSFER_CHARACTERISTIC_BT709),
              "Converter SetProperty(OutputTransferChar) falhou"},
             {L"OutputColorPrimaries", variantInt64(AMF_COLOR_PRIMARIES_BT709),
              "Converter SetProperty(OutputColorPrimaries) falhou"},
             {L"OutputColorRange", variantInt64(AMF_COLOR_RANGE_STUDIO),
              "Converter SetProperty(OutputColorRange) falhou"}},
            p))
      return PipelineStep::SetProperty;
  }
  // The converter takes the captured size and scales to OutputSize itself.
  p.failure = p.converter->Init(static_cast<AMF_SURFACE_FORMAT>(p.format), p.width, p.height);
  if (p.failure != AMF_OK) return PipelineStep::InitConverter;
  return PipelineStep::Ready;
}

namespace {

// Everything after "Usage", which must come first: it sets the defaults of
// the others.
bool writeEncoderSettings(Pipeline& p, FrameSize out, const EncoderSettings& settings) {
  AMFComponent* encoder = p.encoder.get();
  if (!writeProperties(
          encoder,
          {{L"FrameSize", variantSize(out.width, out.height),
            "Encoder SetProperty(FrameSize) falhou"},
           {L"FrameRate", variantRate(settings.fps, 1), "Encoder SetProperty(FrameRate) falhou"}},
          p))
    return false;
  if (!settings.streamControls)
    return writeProperties(encoder,
                           {{L"TargetBitrate", variantInt64(settings.bitrate),
                             "Encoder SetProperty(TargetBitrate) falhou"}},
                           p);
  p.level = h264Level(out.width, out.height, static_cast<int32_t>(settings.fps), settings.bitrate);
  bool written = writeProperties(
      encoder,
      {{L"RateControlMethod", variantInt64(1), // constant bit rate
        "Encoder SetProperty(RateControlMethod) falhou"},
       {L"TargetBitrate", variantInt64(settings.bitrate),
        "Encoder SetProperty(TargetBitrate) falhou"},
       {L"PeakBitrate", variantInt64(settings.bitrate), "Encoder SetProperty(PeakBitrate) falhou"},
       {L"Profile", variantInt64(100), "Encoder SetProperty(Profile) falhou"}, // High
       {L"ProfileLevel", variantInt64(p.level), "Encoder SetProperty(ProfileLevel) falhou"},
       // The encoder's own IDR pictures off: forced pictures are only
       // honoured then, and key frames come where the loop forces them.
       {L"IDRPeriod", variantInt64(0), "Encoder SetProperty(IDRPeriod) falhou"}},
      p);
  if (written) describeBt709Output(encoder);
  return written;
}

} // namespace

PipelineStep openEncoder(AMFFactory* factory, Pipeline& p, FrameSize out,
                         const EncoderSettings& settings) {
  for (int64_t usage :
       {AMF_VIDEO_ENCODER_USAGE_ULTRA_LOW_LATENCY, AMF_VIDEO_ENCODER_USAGE_LOW_LATENCY}) {
    bool lastTry = usage == AMF_VIDEO_ENCODER_USAGE_LOW_LATENCY;
    p.encoder.reset();
    p.failure = factory->CreateComponent(p.context.get(), AMFVideoEncoderVCE_AVC, p.encoder.put());
    if (p.failure != AMF_OK || !p.encoder) return failedStep(p, PipelineStep::CreateEncoder);
    if (!writeProperties(p.encoder.get(),
                         {{L"Usage", variantInt64(usage), "Encoder SetProperty(Usage) falhou"}},
                         p)) {
      if (lastTry) return PipelineStep::SetProperty;
      continue;
    }
    if (!writeEncoderSettings(p, out, settings)) return PipelineStep::SetProperty;
    p.failure = p.encoder->Init(AMF_SURFACE_NV12, out.width, out.height);
    if (p.failure == AMF_OK) {
      p.usage = usage;
      p.out = out;
      return PipelineStep::Ready;
    }
    if (lastTry) return PipelineStep::InitEncoder;
  }
  return PipelineStep::InitEncoder;
}

PipelineStep reopenEncoder(Pipeline& p, FrameSize out, const EncoderSettings& settings) {
  p.encoder->Terminate();
  if (!writeEncoderSettings(p, out, settings)) return PipelineStep::SetProperty;
  p.failure = p.encoder->Init(AMF_SURFACE_NV12, out.width, out.height);
  if (p.failure != AMF_OK) return PipelineStep::InitEncoder;
  p.out = out;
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

const char* usageName(int64_t usage) {
  switch (usage) {
  case AMF_VIDEO_ENCODER_USAGE_ULTRA_LOW_LATENCY:
    return "ultraLowLatency";
  case AMF_VIDEO_ENCODER_USAGE_LOW_LATENCY:
    return "lowLatency";
  default:
    return "transcoding";
  }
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
