// Stand-in DXGI: adapters and outputs as the scenario describes them.
#include "com_object.h"
#include "desktop.h"
#include "dpi.h"
#include "scenario.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace sim {

std::string hresultText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

namespace {

// An output's desktop rectangle, divided by the display's scale for a thread
// that is not DPI aware.
RECT desktopAsThreadSees(const ScriptedOutput& output) {
  return asThreadSees({output.left, output.top, output.left + output.width,
                       output.top + output.height});
}

const IID kIidOutput1 = {
    0x00cddea8, 0x939b, 0x4b83, {0xa3, 0x40, 0xa6, 0x85, 0x22, 0x66, 0x66, 0xcc}};

class Output : public ComObject<IDXGIOutput1> {
public:
  explicit Output(const ScriptedOutput& scripted) : ComObject("dxgi-output"), scripted_(scripted) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (HRESULT hr = methodFault("QueryInterface")) return hr;
    if (!(riid == kIidOutput1)) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IDXGIOutput1*>(this);
    return S_OK;
  }

  HRESULT DuplicateOutput(IUnknown* device, IDXGIOutputDuplication** duplication) override {
    return duplicateOutput(scripted_, device, duplication);
  }

  HRESULT GetDesc(DXGI_OUTPUT_DESC* desc) override {
    HRESULT hr = scripted_.failGetDesc ? E_FAIL : methodFault("GetDesc");
    trace("GetDesc " + name() + " -> " + hresultText(hr));
    if (FAILED(hr)) return hr;
    std::memset(desc, 0, sizeof *desc);
    size_t units = std::min<size_t>(scripted_.deviceName.size(), 31);
    std::memcpy(desc->DeviceName, scripted_.deviceName.data(), units * sizeof(WCHAR));
    desc->AttachedToDesktop = scripted_.attached ? 1 : 0;
    desc->Rotation = rotationOf(scripted_.rotation);
    desc->DesktopCoordinates = desktopAsThreadSees(scripted_);
    return S_OK;
  }

private:
  ScriptedOutput scripted_;
};

class Adapter : public ComObject<IDXGIAdapter1> {
public:
  Adapter(const ScriptedAdapter& scripted, UINT index)
      : ComObject("adapter"), scripted_(scripted), index_(index) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (HRESULT hr = methodFault("QueryInterface")) return hr;
    if (!(riid == IID_IDXGIAdapter1)) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IDXGIAdapter1*>(this);
    return S_OK;
  }

  HRESULT EnumOutputs(UINT index, IDXGIOutput** output) override {
    *output = nullptr;
    HRESULT hr = scripted_.failEnumOutputs          ? E_FAIL
                 : index < scripted_.outputs.size() ? S_OK
                                                    : DXGI_ERROR_NOT_FOUND;
    if (HRESULT injected = methodFault("EnumOutputs")) hr = injected;
    trace("EnumOutputs " + name() + " " + std::to_string(index) + " -> " + hresultText(hr));
    if (hr == S_OK) *output = new Output(scripted_.outputs[index]);
    return hr;
  }

  HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) override {
    HRESULT hr = scripted_.failGetDesc1 ? E_FAIL : methodFault("GetDesc1");
    trace("GetDesc1 " + name() + " -> " + hresultText(hr));
    if (FAILED(hr)) return hr;
    // Like DXGI: at most 127 units of text and always a terminating zero.
    size_t units = std::min<size_t>(scripted_.description.size(), 127);
    std::memcpy(desc->Description, scripted_.description.data(), units * sizeof(WCHAR));
    desc->Description[units] = 0;
    desc->VendorId = scripted_.vendorId;
    // Each adapter its own LUID, as on Windows: here one more than its index.
    desc->AdapterLuid = {index_ + 1, 0};
    return S_OK;
  }

private:
  ScriptedAdapter scripted_;
  UINT index_;
};

// The device's DXGI side: which adapter it runs on.
class DxgiDevice : public ComObject<IDXGIDevice> {
public:
  explicit DxgiDevice(IDXGIAdapter* adapter) : ComObject("dxgi-device"), adapter_(adapter) {
    adapter_->AddRef();
  }
  ~DxgiDevice() override { adapter_->Release(); }

  HRESULT GetAdapter(IDXGIAdapter** adapter) override {
    *adapter = nullptr;
    if (HRESULT hr = methodFault("GetAdapter")) return hr;
    adapter_->AddRef();
    *adapter = adapter_;
    return S_OK;
  }

private:
  IDXGIAdapter* adapter_;
};

// A Direct3D 11 device on one adapter. It is never lost by itself; the fault
// switch over GetDeviceRemovedReason makes it report a removal.
class Device : public ComObject<ID3D11Device> {
public:
  explicit Device(IDXGIAdapter* adapter) : ComObject("d3d11-device"), adapter_(adapter) {
    adapter_->AddRef();
  }
  ~Device() override { adapter_->Release(); }

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (HRESULT hr = methodFault("QueryInterface")) return hr;
    if (!(riid == IID_IDXGIDevice)) return E_NOINTERFACE;
    *object = static_cast<IDXGIDevice*>(new DxgiDevice(adapter_));
    return S_OK;
  }
  HRESULT GetDeviceRemovedReason() override { return methodFault("GetDeviceRemovedReason"); }
  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                          ID3D11Texture2D** texture) override {
    return createTexture(*desc, initial, texture);
  }
  void GetImmediateContext(ID3D11DeviceContext** context) override {
    *context = createImmediateContext();
  }

private:
  IDXGIAdapter* adapter_;
};

std::atomic<int64_t> monitorListings{0}; // EnumDisplayMonitors calls so far

// The scenario's adapters as the desktop has them now: an output unplugged
// by now is no longer attached to it.
std::vector<ScriptedAdapter> adaptersNow() {
  std::vector<ScriptedAdapter> adapters = scenario().adapters;
  int64_t listings = monitorListings.load();
  for (ScriptedAdapter& adapter : adapters)
    for (ScriptedOutput& output : adapter.outputs)
      if (output.unpluggedAt > 0 && listings >= output.unpluggedAt) output.attached = false;
  return adapters;
}

// A factory's adapters, and their outputs, are as they were when it was made:
// a monitor unplugged later still shows, until the factory is made again.
class Factory : public ComObject<IDXGIFactory1> {
public:
  Factory() : ComObject("dxgi-factory"), adapters_(adaptersNow()) {}

  HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** adapter) override {
    *adapter = nullptr;
    HRESULT hr = index < adapters_.size() ? S_OK : DXGI_ERROR_NOT_FOUND;
    if (HRESULT injected = methodFault("EnumAdapters1")) hr = injected;
    trace("EnumAdapters1 " + std::to_string(index) + " -> " + hresultText(hr));
    if (hr == S_OK) *adapter = new Adapter(adapters_[index], index);
    return hr;
  }
  BOOL IsCurrent() override {
    static std::atomic<int64_t> checks{0};
    const std::vector<int64_t>& stale = scenario().staleFactoryChecks;
    bool current = std::find(stale.begin(), stale.end(), ++checks) == stale.end();
    trace(std::string("IsCurrent ") + name() + " -> " + (current ? "TRUE" : "FALSE"));
    return current ? TRUE : FALSE;
  }

private:
  std::vector<ScriptedAdapter> adapters_;
};

// The n-th output of the scenario (over every adapter) that is attached now.
const ScriptedOutput* outputNow(const std::vector<ScriptedAdapter>& adapters, size_t index) {
  for (const ScriptedAdapter& adapter : adapters) {
    if (index < adapter.outputs.size())
      return adapter.outputs[index].attached ? &adapter.outputs[index] : nullptr;
    index -= adapter.outputs.size();
  }
  return nullptr;
}

} // namespace

HMONITOR monitorForRect(const RECT& physical, DWORD flags) {
  std::vector<ScriptedAdapter> adapters = adaptersNow();
  size_t total = 0;
  for (const ScriptedAdapter& adapter : adapters)
    total += adapter.outputs.size();
  int64_t bestArea = 0, bestDistance = -1;
  size_t most = 0, nearest = 0, primary = 0;
  for (size_t index = 0; index < total; ++index) {
    const ScriptedOutput* output = outputNow(adapters, index);
    if (output == nullptr) continue;
    int64_t right = int64_t{output->left} + output->width;
    int64_t bottom = int64_t{output->top} + output->height;
    int64_t w =
        std::min<int64_t>(physical.right, right) - std::max<int64_t>(physical.left, output->left);
    int64_t h =
        std::min<int64_t>(physical.bottom, bottom) - std::max<int64_t>(physical.top, output->top);
    if (w > 0 && h > 0 && w * h > bestArea) {
      bestArea = w * h;
      most = index + 1;
    }
    // Apart along each axis (0 where they overlap on it); squared distance.
    int64_t dx = std::max<int64_t>(
        {int64_t{output->left} - physical.right, int64_t{physical.left} - right, 0});
    int64_t dy = std::max<int64_t>(
        {int64_t{output->top} - physical.bottom, int64_t{physical.top} - bottom, 0});
    if (bestDistance < 0 || dx * dx + dy * dy < bestDistance) {
      bestDistance = dx * dx + dy * dy;
      nearest = index + 1;
    }
    if (output->left == 0 && output->top == 0) primary = index + 1;
  }
  size_t chosen = most != 0                           ? most
                  : flags == MONITOR_DEFAULTTONEAREST ? nearest
                  : flags == MONITOR_DEFAULTTOPRIMARY ? primary
                                                      : 0;
  return reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(chosen));
}

} // namespace sim

// user32's monitors: the attached outputs, in the scenario's order; a
// monitor's handle is its output's place in that order, from 1.
BOOL EnumDisplayMonitors(HDC, const RECT*, MONITORENUMPROC callback, LPARAM data) {
  int64_t call = ++sim::monitorListings;
  std::vector<sim::ScriptedAdapter> adapters = sim::adaptersNow();
  size_t total = 0, listed = 0;
  for (const sim::ScriptedAdapter& adapter : adapters)
    total += adapter.outputs.size();
  for (size_t index = 0; index < total; ++index) {
    const sim::ScriptedOutput* output = sim::outputNow(adapters, index);
    if (output == nullptr) continue;
    ++listed;
    RECT rect = sim::desktopAsThreadSees(*output);
    if (!callback(reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(index + 1)), nullptr, &rect,
                  data))
      break;
  }
  sim::trace("EnumDisplayMonitors #" + std::to_string(call) + " -> " + std::to_string(listed));
  return TRUE;
}

BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info) {
  std::vector<sim::ScriptedAdapter> adapters = sim::adaptersNow();
  const sim::ScriptedOutput* output =
      sim::outputNow(adapters, reinterpret_cast<uintptr_t>(monitor) - 1);
  // Windows takes a MONITORINFO or a MONITORINFOEXW, nothing else.
  if (output == nullptr || info == nullptr ||
      (info->cbSize != sizeof(MONITORINFO) && info->cbSize != sizeof(MONITORINFOEXW)) ||
      sim::injectFault("GetMonitorInfoW"))
    return FALSE;
  info->rcMonitor = sim::desktopAsThreadSees(*output);
  info->rcWork = info->rcMonitor;
  info->dwFlags = output->left == 0 && output->top == 0 ? 1 : 0; // MONITORINFOF_PRIMARY
  if (info->cbSize == sizeof(MONITORINFOEXW)) {
    auto* named = static_cast<MONITORINFOEXW*>(info);
    std::memset(named->szDevice, 0, sizeof named->szDevice);
    size_t units = std::min<size_t>(output->deviceName.size(), 31);
    std::memcpy(named->szDevice, output->deviceName.data(), units * sizeof(WCHAR));
  }
  return TRUE;
}

HRESULT CreateDXGIFactory1(REFIID riid, void** factory) {
  *factory = nullptr;
  HRESULT hr = S_OK;
  if (!(riid == IID_IDXGIFactory1)) hr = E_NOINTERFACE;
  // Without a scenario the machine has no display, as Windows without one.
  else if (sim::scenario().dxgiFactoryFails)
    hr = DXGI_ERROR_UNSUPPORTED;
  else
    hr = sim::fault("CreateDXGIFactory1");
  sim::trace("CreateDXGIFactory1 -> " + sim::hresultText(hr));
  if (hr == S_OK) *factory = static_cast<IDXGIFactory1*>(new sim::Factory());
  return hr;
}

HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driverType, HMODULE software, UINT,
                          const D3D_FEATURE_LEVEL* featureLevels, UINT levelCount, UINT,
                          ID3D11Device** device, D3D_FEATURE_LEVEL* level,
                          ID3D11DeviceContext** immediateContext) {
  if (device != nullptr) *device = nullptr;
  if (immediateContext != nullptr) *immediateContext = nullptr;
  HRESULT hr = S_OK;
  // As documented: with an adapter the driver type must be "unknown"; a
  // software module only with the software type, never here.
  if (adapter == nullptr || driverType != D3D_DRIVER_TYPE_UNKNOWN || software != nullptr ||
      (featureLevels == nullptr) != (levelCount == 0))
    hr = E_INVALIDARG;
  else
    hr = sim::fault("D3D11CreateDevice");
  sim::trace("D3D11CreateDevice -> " + sim::hresultText(hr));
  if (FAILED(hr)) return hr;
  if (level != nullptr)
    *level = featureLevels != nullptr ? featureLevels[0] : D3D_FEATURE_LEVEL_11_0;
  if (device != nullptr) *device = new sim::Device(adapter);
  return S_OK;
}
