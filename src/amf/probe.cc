#include "amf/probe.h"

#include "amf/loader.h"
#include "platform/com_ref.h"

#include <cstdio>

namespace tarvim {
namespace {

struct ProbeCase {
  int32_t width;
  int32_t height;
  int32_t fps;
};

constexpr ProbeCase kProbeCases[] = {
    {1920, 1080, 60}, {1920, 1080, 120}, {2560, 1440, 60}, {3840, 2160, 60}, {3840, 2160, 120},
};

// AMF_FAIL stands for a case whose encoder component could not be made.
amf::AMF_RESULT tryEncoder(amf::AMFFactory* factory, amf::AMFContext* context,
                           const ProbeCase& probe) {
  ComRef<amf::AMFComponent> encoder;
  if (factory->CreateComponent(context, amf::AMFVideoEncoderVCE_AVC, encoder.put()) !=
          amf::AMF_OK ||
      !encoder)
    return amf::AMF_FAIL;
  encoder->SetProperty(L"Usage", amf::variantInt64(amf::AMF_VIDEO_ENCODER_USAGE_ULTRA_LOW_LATENCY));
  encoder->SetProperty(L"FrameSize", amf::variantSize(probe.width, probe.height));
  encoder->SetProperty(L"FrameRate", amf::variantRate(static_cast<uint32_t>(probe.fps), 1));
  encoder->SetProperty(L"TargetBitrate", amf::variantInt64(10000000));
  amf::AMF_RESULT code = encoder->Init(amf::AMF_SURFACE_NV12, probe.width, probe.height);
  encoder->Terminate();
  return code;
}

Napi::Object caseResult(Napi::Env env, const ProbeCase& probe, amf::AMF_RESULT code) {
  char res[32];
  std::snprintf(res, sizeof res, "%dx%d@%d", probe.width, probe.height, probe.fps);
  Napi::Object result = Napi::Object::New(env);
  result.Set("res", res);
  result.Set("ok", code == amf::AMF_OK);
  result.Set("code", static_cast<double>(code));
  return result;
}

} // namespace

Napi::Value probeAmf(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object result = Napi::Object::New(env);
  amf::AMFFactory* factory = amfLoaderGet();
  if (factory == nullptr) {
    result.Set("ok", false);
    result.Set("reason", "AMF nao inicializou (driver AMD?)");
    return result;
  }
  ComRef<amf::AMFContext> context;
  if (factory->CreateContext(context.put()) != amf::AMF_OK || !context) {
    result.Set("ok", false);
    result.Set("reason", "CreateContext falhou");
    return result;
  }
  bool dx11 = context->InitDX11(nullptr, amf::AMF_DX11_0) == amf::AMF_OK;
  result.Set("dx11", dx11 ? "ok" : "falhou");
  Napi::Array cases = Napi::Array::New(env);
  uint32_t index = 0;
  for (const ProbeCase& probe : kProbeCases) {
    cases.Set(index++, caseResult(env, probe, tryEncoder(factory, context.get(), probe)));
  }
  context->Terminate();
  context.reset();
  result.Set("ok", true);
  result.Set("cases", cases);
  return result;
}

} // namespace tarvim
