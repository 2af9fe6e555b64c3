// Stand-in DXGI: adapters and outputs as the scenario describes them.
#include "com_object.h"
#include "scenario.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {

std::string hresultText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

namespace {

class Output : public ComObject<IDXGIOutput> {
public:
  explicit Output(const ScriptedOutput& scripted) : ComObject("output"), scripted_(scripted) {}

  HRESULT GetDesc(DXGI_OUTPUT_DESC* desc) override {
    HRESULT hr = scripted_.failGetDesc ? E_FAIL : methodFault("GetDesc");
    trace("GetDesc " + name() + " -> " + hresultText(hr));
    if (FAILED(hr)) return hr;
    desc->AttachedToDesktop = scripted_.attached ? 1 : 0;
    desc->DesktopCoordinates = {scripted_.left, scripted_.top, scripted_.left + scripted_.width,
                                scripted_.top + scripted_.height};
    return S_OK;
  }

private:
  ScriptedOutput scripted_;
};

class Adapter : public ComObject<IDXGIAdapter1> {
public:
  explicit Adapter(const ScriptedAdapter& scripted) : ComObject("adapter"), scripted_(scripted) {}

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
    return S_OK;
  }

private:
  ScriptedAdapter scripted_;
};

class Factory : public ComObject<IDXGIFactory1> {
public:
  Factory() : ComObject("dxgi-factory") {}

  HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** adapter) override {
    *adapter = nullptr;
    const auto& adapters = scenario().adapters;
    HRESULT hr = index < adapters.size() ? S_OK : DXGI_ERROR_NOT_FOUND;
    if (HRESULT injected = methodFault("EnumAdapters1")) hr = injected;
    trace("EnumAdapters1 " + std::to_string(index) + " -> " + hresultText(hr));
    if (hr == S_OK) *adapter = new Adapter(adapters[index]);
    return hr;
  }
};

} // namespace
} // namespace sim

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
