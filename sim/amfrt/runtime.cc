// Stand-in AMF runtime entry: AMFInit, the factory and the context.
#include "objects.h"

#include "faults.h"
#include "platform/com_ref.h"
#include "platform/os.h"

#include <atomic>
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
  case AMF_VARIANT_RECT:
    return "rect " + std::to_string(value.rectValue.left) + " " +
           std::to_string(value.rectValue.top) + " " + std::to_string(value.rectValue.right) +
           " " + std::to_string(value.rectValue.bottom);
  case AMF_VARIANT_COLOR:
    return "color " + std::to_string(value.colorValue.r) + " " +
           std::to_string(value.colorValue.g) + " " + std::to_string(value.colorValue.b) + " " +
           std::to_string(value.colorValue.a);
  default:
    return "type" + std::to_string(value.type);
  }
}

namespace {

// The adapter behind a D3D11 device: its name and its outputs' sizes. This
// is the device's own DXGI, real under Windows, the stand-in elsewhere.
std::string describeDevice(void* device, DeviceOutputs& found) {
  auto* unknown = static_cast<IUnknown*>(device);
  ComRef<IDXGIDevice> dxgi;
  ComRef<IDXGIAdapter> adapter;
  if (FAILED(unknown->QueryInterface(IID_IDXGIDevice, dxgi.putVoid())) || !dxgi ||
      FAILED(dxgi->GetAdapter(adapter.put())) || !adapter)
    return "unknown";
  found.known = true;
  for (UINT index = 0;; ++index) {
    ComRef<IDXGIOutput> output;
    if (adapter->EnumOutputs(index, output.put()) != S_OK) break;
    DXGI_OUTPUT_DESC desc{};
    if (FAILED(output->GetDesc(&desc))) desc = DXGI_OUTPUT_DESC{}; // an output it cannot capture
    const RECT& r = desc.DesktopCoordinates;
    found.outputs.push_back({r.right - r.left, r.bottom - r.top});
  }
  std::string name;
  ComRef<IDXGIAdapter1> adapter1;
  DXGI_ADAPTER_DESC1 desc{};
  if (SUCCEEDED(adapter->QueryInterface(IID_IDXGIAdapter1, adapter1.putVoid())) && adapter1 &&
      SUCCEEDED(adapter1->GetDesc1(&desc))) {
    for (const auto* unit = desc.Description; *unit != 0; ++unit)
      name += *unit < 128 ? static_cast<char>(*unit) : '?';
  }
  return name + " (" + std::to_string(found.outputs.size()) + " outputs)";
}

std::atomic<int> contextsMade{0};

class Context : public StandInObject<AMFContext> {
public:
  Context() : StandInObject("context") { info.generation = ++contextsMade; }

  ContextInfo info;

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
    std::string on = "null";
    if (result == AMF_OK && device != nullptr) on = "device " + describeDevice(device, info.device);
    sim::trace("InitDX11 " + name() + " " + on + " " + std::to_string(version) + " -> " +
               resultText(result));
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
      *component = createComponent(name, static_cast<Context*>(context)->info);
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
