#include "amf/probe.h"

#include "amf/codec_support.h"
#include "amf/loader.h"
#include "amf/trial_encoder.h"
#include "platform/com_ref.h"

#include <cstdio>

namespace tarvim {
namespace {

// Tried in this order; every case gets a fresh encoder on the same context.
constexpr EncoderTrial kProbeCases[] = {
    {1920, 1080, 60, 10000000}, {1920, 1080, 120, 10000000}, {2560, 1440, 60, 10000000},
    {3840, 2160, 60, 10000000}, {3840, 2160, 120, 10000000},
};

Napi::Object caseResult(Napi::Env env, const EncoderTrial& probe, amf::AMF_RESULT code) {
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
  for (const EncoderTrial& probe : kProbeCases) {
    cases.Set(index++, caseResult(env, probe, tryEncoder(factory, context.get(), probe)));
  }
  context->Terminate();
  context.reset();
  result.Set("ok", true);
  result.Set("cases", cases);
  describeAmfCodecs(env, result);
  return result;
}

} // namespace tarvim
