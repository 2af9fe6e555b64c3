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

// `code` starts as AMF_FAIL and is passed by reference, so injectFault can put another result in
// its place. `call` is the text a fault is looked up by, so the strings the callers build are part
// of the scenario's vocabulary.
AMF_RESULT scriptedFailure(const std::string& call) {
  int64_t code = AMF_FAIL;
  return sim::injectFault(call, code) ? static_cast<AMF_RESULT>(code) : AMF_OK;
}

// The type's name comes first and its fields follow, separated by spaces: a rate of 60/1 reads
// "rate 60 1". A type without a case here shows only its number, not its value.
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
  // When either step fails, `found.known` is not set, so the caller can tell an unknown adapter
  // from one without outputs.
  if (FAILED(unknown->QueryInterface(IID_IDXGIDevice, dxgi.putVoid())) || !dxgi ||
      FAILED(dxgi->GetAdapter(adapter.put())) || !adapter)
    return "unknown";
  found.known = true;
  for (UINT index = 0;; ++index) {
    ComRef<IDXGIOutput> output;
    // EnumOutputs fails for the first index past the last output, which is what ends the loop.
    if (adapter->EnumOutputs(index, output.put()) != S_OK) break;
    DXGI_OUTPUT_DESC desc{};
    // The zeroed entry is still added, so that a position in `outputs` goes on matching the DXGI
    // output index.
    if (FAILED(output->GetDesc(&desc))) desc = DXGI_OUTPUT_DESC{}; // an output it cannot capture
    const RECT& r = desc.DesktopCoordinates;
    int32_t degrees = desc.Rotation == DXGI_MODE_ROTATION_ROTATE90    ? 90
                      : desc.Rotation == DXGI_MODE_ROTATION_ROTATE180 ? 180
                      : desc.Rotation == DXGI_MODE_ROTATION_ROTATE270 ? 270
                                                                      : 0;
    // Stored as position and size, not as two corners: left 1920 and right 4480 give x 1920 and
    // width 2560.
    found.outputs.push_back({r.left, r.top, r.right - r.left, r.bottom - r.top, degrees});
  }
  std::string name;
  ComRef<IDXGIAdapter1> adapter1;
  DXGI_ADAPTER_DESC1 desc{};
  if (SUCCEEDED(adapter->QueryInterface(IID_IDXGIAdapter1, adapter1.putVoid())) && adapter1 &&
      SUCCEEDED(adapter1->GetDesc1(&desc))) {
    // The description is wide text ending in a zero; units outside ASCII become '?' so that the
    // name stays one byte a character. If the adapter gave no description the name is empty and
    // only the output count is returned.
    for (const auto* unit = desc.Description; *unit != 0; ++unit)
      name += *unit < 128 ? static_cast<char>(*unit) : '?';
  }
  return name + " (" + std::to_string(found.outputs.size()) + " outputs)";
}

std::atomic<int> contextsMade{0};

// Holds the D3D11 device and what was learnt about its outputs in `info`, which createComponent
// and allocatedSurface are given. InitDX11 has to succeed with a device before AllocSurface can.
class Context : public StandInObject<AMFContext> {
public:
  // Counted up before it is read, so the first context of the process has generation 1.
  Context() : StandInObject("context") { info.generation = ++contextsMade; }
  ~Context() override {
    // Gives back the reference that InitDX11 took.
    if (info.d3d != nullptr) info.d3d->Release();
  }

  ContextInfo info;

  AMF_RESULT AMF_STD_CALL Terminate() override {
    // Only leaves a trace and the scripted result; the device stays referenced until the context
    // is destroyed.
    sim::trace("terminate " + name());
    return scriptedFailure("Terminate context");
  }
  // The placeholder methods here and below override virtuals of AMFContext with empty bodies: a
  // call to one changes nothing and is not traced.
  void AMF_STD_CALL placeholderInitDX9() override {}
  void AMF_STD_CALL placeholderGetDX9Device() override {}
  void AMF_STD_CALL placeholderLockDX9() override {}
  void AMF_STD_CALL placeholderUnlockDX9() override {}
  // A scripted failure leaves the context as it was. A null device is accepted with AMF_OK, but no
  // device is stored, so AllocSurface goes on answering AMF_NOT_SUPPORTED unless an earlier call
  // stored one.
  AMF_RESULT AMF_STD_CALL InitDX11(void* device, AMF_DX_VERSION version) override {
    AMF_RESULT result = scriptedFailure("InitDX11");
    std::string on = "null";
    if (result == AMF_OK && device != nullptr) {
      on = "device " + describeDevice(device, info.device);
      // A second call replaces the device, so the context holds one reference at a time.
      if (info.d3d != nullptr) info.d3d->Release();
      info.d3d = static_cast<ID3D11Device*>(device); // what InitDX11 takes
      info.d3d->AddRef();
    }
    sim::trace("InitDX11 " + name() + " " + on + " " + std::to_string(version) + " -> " +
               resultText(result));
    return result;
  }
  void AMF_STD_CALL placeholderGetDX11Device() override {}
  // The device is the runtime's and the caller's: one at a time.
  AMF_RESULT AMF_STD_CALL LockDX11() override {
    // The mutex is recursive: a thread that has the lock may take it again, and has to call
    // UnlockDX11 once for each LockDX11.
    deviceLock_.lock();
    return AMF_OK;
  }
  AMF_RESULT AMF_STD_CALL UnlockDX11() override {
    deviceLock_.unlock();
    return AMF_OK;
  }
  void AMF_STD_CALL placeholderInitOpenCL() override {}
  void AMF_STD_CALL placeholderGetOpenCLContext() override {}
  void AMF_STD_CALL placeholderGetOpenCLCommandQueue() override {}
  void AMF_STD_CALL placeholderGetOpenCLDeviceID() override {}
  void AMF_STD_CALL placeholderGetOpenCLComputeFactory() override {}
  void AMF_STD_CALL placeholderInitOpenCLEx() override {}
  void AMF_STD_CALL placeholderLockOpenCL() override {}
  void AMF_STD_CALL placeholderUnlockOpenCL() override {}
  void AMF_STD_CALL placeholderInitOpenGL() override {}
  void AMF_STD_CALL placeholderGetOpenGLContext() override {}
  void AMF_STD_CALL placeholderGetOpenGLDrawable() override {}
  void AMF_STD_CALL placeholderLockOpenGL() override {}
  void AMF_STD_CALL placeholderUnlockOpenGL() override {}
  void AMF_STD_CALL placeholderInitXV() override {}
  void AMF_STD_CALL placeholderGetXVDevice() override {}
  void AMF_STD_CALL placeholderLockXV() override {}
  void AMF_STD_CALL placeholderUnlockXV() override {}
  void AMF_STD_CALL placeholderInitGralloc() override {}
  void AMF_STD_CALL placeholderGetGrallocDevice() override {}
  void AMF_STD_CALL placeholderLockGralloc() override {}
  void AMF_STD_CALL placeholderUnlockGralloc() override {}
  void AMF_STD_CALL placeholderAllocBuffer() override {}
  // A surface in a new texture on the context's device: DX11 memory only,
  // of a format with four bytes a pixel.
  AMF_RESULT AMF_STD_CALL AllocSurface(AMF_MEMORY_TYPE type, AMF_SURFACE_FORMAT format,
                                       int32_t width, int32_t height,
                                       AMFSurface** surface) override {
    if (surface == nullptr) return AMF_INVALID_POINTER;
    *surface = nullptr;
    // The scripted result is asked for before the arguments are checked, so it wins over them.
    // Each later check runs only while the result is still AMF_OK, and the first failure is the
    // one returned.
    AMF_RESULT result = scriptedFailure("AllocSurface");
    if (result == AMF_OK && (info.d3d == nullptr || type != AMF_MEMORY_DX11))
      result = AMF_NOT_SUPPORTED;
    if (result == AMF_OK && (width <= 0 || height <= 0)) result = AMF_INVALID_ARG;
    if (result == AMF_OK) {
      *surface = allocatedSurface(info, format, width, height);
      // A null surface is reported as AMF_OUT_OF_MEMORY whatever made allocatedSurface return it.
      if (*surface == nullptr) result = AMF_OUT_OF_MEMORY;
    }
    // Tested first to spare building the text when nothing is traced.
    if (sim::tracing())
      sim::trace("AllocSurface " + name() + " " + std::to_string(format) + " " +
                 std::to_string(width) + "x" + std::to_string(height) + " -> " +
                 resultText(result));
    return result;
  }

private:
  std::recursive_mutex deviceLock_;
};

class Factory : public AMFFactory {
public:
  AMF_RESULT AMF_STD_CALL CreateContext(AMFContext** context) override {
    *context = nullptr;
    AMF_RESULT result = scriptedFailure("CreateContext");
    // The pointer goes to the caller alone; the factory keeps no list of its contexts.
    if (result == AMF_OK) *context = new Context();
    sim::trace("CreateContext -> " + resultText(result));
    return result;
  }
  AMF_RESULT AMF_STD_CALL CreateComponent(AMFContext* context, const wchar_t* id,
                                          AMFComponent** component) override {
    *component = nullptr;
    // The UTF-8 name serves as the key for createComponent, for the scripted fault and for the
    // trace. A null context is refused before any fault is looked up, and a context has to come
    // from CreateContext above, because the cast to Context is not checked.
    std::string name = sim::wideToUtf8(id);
    AMF_RESULT result =
        context == nullptr ? AMF_INVALID_ARG : scriptedFailure("CreateComponent " + name);
    if (result == AMF_OK) {
      *component = createComponent(name, static_cast<Context*>(context)->info);
      // A null component has two meanings, which encoderAbsent tells apart: an encoder that the
      // simulated hardware lacks, or a component that is not supported at all.
      if (*component == nullptr)
        result = encoderAbsent(name) ? AMF_ENCODER_NOT_PRESENT : AMF_NOT_SUPPORTED;
    }
    sim::trace("CreateComponent " + name + " -> " + resultText(result));
    return result;
  }
};

// A single static object: successful AMFInit calls hand out the same pointer, and callers do not
// own it.
Factory factory;
int initCalls = 0;

} // namespace
} // namespace standin

#if defined(_WIN32)
// The C linkage keeps the name unmangled, so that a program can look up "AMFInit" in the loaded
// library.
#define STANDIN_EXPORT extern "C" __declspec(dllexport)
#else
#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

STANDIN_EXPORT amf::AMF_RESULT AMF_CDECL_CALL AMFInit(uint64_t version, amf::AMFFactory** out) {
  const sim::Scenario& s = sim::scenario();
  int call = standin::initCalls++;
  // A negative count applies the scenario's result to every call. With a count of 2, calls 0 and 1
  // get it and the third goes on to AMF_OK.
  bool scripted = s.amfInitResultTimes < 0 || call < s.amfInitResultTimes;
  amf::AMF_RESULT result = scripted ? s.amfInitResult : amf::AMF_OK;
  // A fault injected by name is consulted only when the scenario's own result lets the call
  // through.
  if (result == amf::AMF_OK) result = standin::scriptedFailure("AMFInit");
  if (out == nullptr)
    result = amf::AMF_INVALID_POINTER;
  else
    *out = result == amf::AMF_OK ? &standin::factory : nullptr;
  // Long enough: the fixed text, 16 hex digits and a result of up to 11 characters need 42 bytes
  // with the final zero.
  char line[64];
  std::snprintf(line, sizeof line, "AMFInit 0x%016" PRIX64 " -> %d", version, result);
  sim::trace(line);
  return result;
}
