#include "platform/graphics_capture.h"

#include <cwchar>

namespace tarvim {
namespace wgc {
namespace {

template <typename Function> bool find(HMODULE module, const char* name, Function& function) {
  function =
      module == nullptr
          ? nullptr
          : reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return function != nullptr;
}

} // namespace

const Functions* functions() {
  static const Functions* const loaded = []() -> const Functions* {
    static Functions f;
    HMODULE combase = LoadLibraryExW(L"combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // d3d11.dll is loaded already: the module links it.
    HMODULE d3d11 = GetModuleHandleW(L"d3d11.dll");
    bool all =
        find(combase, "RoGetActivationFactory", f.RoGetActivationFactory) &&
        find(combase, "WindowsCreateString", f.WindowsCreateString) &&
        find(combase, "WindowsDeleteString", f.WindowsDeleteString) &&
        find(d3d11, "CreateDirect3D11DeviceFromDXGIDevice", f.CreateDirect3D11DeviceFromDXGIDevice);
    return all ? &f : nullptr; // the library stays loaded
  }();
  return loaded;
}

HRESULT activationFactory(LPCWSTR className, REFIID iid, void** factory) {
  *factory = nullptr;
  const Functions* f = functions();
  if (f == nullptr) return E_NOTIMPL;
  HString name = nullptr;
  HRESULT hr =
      f->WindowsCreateString(className, static_cast<UINT32>(std::wcslen(className)), &name);
  if (FAILED(hr)) return hr;
  hr = f->RoGetActivationFactory(name, iid, factory);
  f->WindowsDeleteString(name);
  if (SUCCEEDED(hr) && *factory == nullptr) hr = E_NOINTERFACE;
  return hr;
}

} // namespace wgc
} // namespace tarvim
