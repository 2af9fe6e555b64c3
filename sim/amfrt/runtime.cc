// Stand-in AMF runtime entry: AMFInit, the factory and the context.
#include "objects.h"

#include "faults.h"

#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>

namespace standin {

std::string resultText(AMF_RESULT result) {
  return std::to_string(result);
}

AMF_RESULT scriptedFailure(const std::string& call) {
  int64_t code = AMF_FAIL;
  return sim::injectFault(call, code) ? static_cast<AMF_RESULT>(code) : AMF_OK;
}

std::string describeVariant(const AMFVariantStruct& value) {
  switch (value.type) {
  case AMF_VARIANT_BOOL:
    return std::string("bool ") + (value.boolValue ? "1" : "0");
  case AMF_VARIANT_INT64:
    return "int64 " + std::to_string(value.int64Value);
  case AMF_VARIANT_SIZE:
    return "size " + std::to_string(value.sizeValue.width) + " " +
           std::to_string(value.sizeValue.height);
  case AMF_VARIANT_RATE:
    return "rate " + std::to_string(value.rateValue.num) + " " +
           std::to_string(value.rateValue.den);
  default:
    return "type" + std::to_string(value.type);
  }
}

namespace {

class Context : public StandInObject<AMFContext> {
public:
  Context() : StandInObject("context") {}

  AMF_RESULT AMF_STD_CALL Terminate() override {
    sim::trace("terminate " + name());
    return scriptedFailure("Terminate context");
  }
  void AMF_STD_CALL placeholderInitDX9() override {}
  void AMF_STD_CALL placeholderGetDX9Device() override {}
  void AMF_STD_CALL placeholderLockDX9() override {}
  void AMF_STD_CALL placeholderUnlockDX9() override {}
  AMF_RESULT AMF_STD_CALL InitDX11(void* device, AMF_DX_VERSION version) override {
    AMF_RESULT result = scriptedFailure("InitDX11");
    sim::trace("InitDX11 " + name() + " " + (device == nullptr ? "null" : "device") + " " +
               std::to_string(version) + " -> " + resultText(result));
    return result;
  }
};

class Factory : public AMFFactory {
public:
  AMF_RESULT AMF_STD_CALL CreateContext(AMFContext** context) override {
    *context = nullptr;
    AMF_RESULT result = scriptedFailure("CreateContext");
    if (result == AMF_OK) *context = new Context();
    sim::trace("CreateContext -> " + resultText(result));
    return result;
  }
  AMF_RESULT AMF_STD_CALL CreateComponent(AMFContext* context, const wchar_t* id,
                                          AMFComponent** component) override {
    *component = nullptr;
    std::string name = sim::wideToUtf8(id);
    AMF_RESULT result =
        context == nullptr ? AMF_INVALID_ARG : scriptedFailure("CreateComponent " + name);
    if (result == AMF_OK) {
      *component = createComponent(name);
      if (*component == nullptr) result = AMF_NOT_SUPPORTED;
    }
    sim::trace("CreateComponent " + name + " -> " + resultText(result));
    return result;
  }
};

Factory factory;
int initCalls = 0;

} // namespace
} // namespace standin

#if defined(_WIN32)
#define STANDIN_EXPORT extern "C" __declspec(dllexport)
#else
#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

STANDIN_EXPORT amf::AMF_RESULT AMF_CDECL_CALL AMFInit(uint64_t version, amf::AMFFactory** out) {
  const sim::Scenario& s = sim::scenario();
  int call = standin::initCalls++;
  bool scripted = s.amfInitResultTimes < 0 || call < s.amfInitResultTimes;
  amf::AMF_RESULT result = scripted ? s.amfInitResult : amf::AMF_OK;
  if (result == amf::AMF_OK) result = standin::scriptedFailure("AMFInit");
  if (out == nullptr)
    result = amf::AMF_INVALID_POINTER;
  else
    *out = result == amf::AMF_OK ? &standin::factory : nullptr;
  char line[64];
  std::snprintf(line, sizeof line, "AMFInit 0x%016" PRIX64 " -> %d", version, result);
  sim::trace(line);
  return result;
}
