/*
 * Finds the default console playback device, opens an IAudioClient on it and later tells whether
 * the default has moved. Both steps share one SystemEndpoint: activation fills in its enumerator
 * and id, and the later question compares a fresh lookup with that id. The enumerator is created
 * once and reused by later activations. The calling thread must have entered COM first.
 */
#include "loopback/system_client.h"

namespace tarvim {
namespace {

// The endpoint's id, empty when it cannot be read.
std::basic_string<WCHAR> endpointId(IMMDevice* device) {
  LPWSTR id = nullptr;
  if (FAILED(device->GetId(&id)) || id == nullptr) return {};
  std::basic_string<WCHAR> text(id);
  // GetId hands over memory the caller frees, so the text is copied first.
  CoTaskMemFree(id);
  return text;
}

HRESULT defaultEndpoint(IMMDeviceEnumerator* devices, ComRef<IMMDevice>& device) {
  HRESULT hr = devices->GetDefaultAudioEndpoint(eRender, eConsole, device.put());
  // A success without a device becomes "not found", so callers need only test the result.
  if (SUCCEEDED(hr) && !device) hr = kErrorNotFound;
  return hr;
}

} // namespace

const char* activateSystemLoopback(SystemEndpoint& endpoint, ComRef<IAudioClient>& client,
                                   HRESULT& code, ErrorKind& kind) {
  kind = ErrorKind::Platform;
  if (!endpoint.devices) {
    code = CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL, kIidMMDeviceEnumerator,
                            endpoint.devices.putVoid());
    if (FAILED(code) || !endpoint.devices) {
      // A success code beside a null pointer would report a failed step with no error.
      if (SUCCEEDED(code)) code = E_NOINTERFACE;
      endpoint.devices.reset();
      return "CoCreateInstance(MMDeviceEnumerator) falhou";
    }
  }
  ComRef<IMMDevice> device;
  code = defaultEndpoint(endpoint.devices.get(), device);
  if (FAILED(code)) {
    if (code == kErrorNotFound) kind = ErrorKind::NoAudioDevice;
    return "GetDefaultAudioEndpoint falhou";
  }
  endpoint.id = endpointId(device.get());
  code = device->Activate(kIidAudioClient, CLSCTX_ALL, nullptr, client.putVoid());
  if (FAILED(code) || !client) {
    if (SUCCEEDED(code)) code = E_NOINTERFACE;
    // Between finding it and activating it the device went away.
    if (code == kAudclntDeviceInvalidated) kind = ErrorKind::DeviceLost;
    return "IMMDevice Activate falhou";
  }
  return nullptr;
}

bool defaultEndpointChanged(const SystemEndpoint& endpoint) {
  if (!endpoint.devices) return false;
  ComRef<IMMDevice> device;
  HRESULT hr = defaultEndpoint(endpoint.devices.get(), device);
  if (hr == kErrorNotFound) return true;
  if (FAILED(hr)) return false;
  std::basic_string<WCHAR> id = endpointId(device.get());
  // An unreadable id counts as unchanged.
  return !id.empty() && id != endpoint.id;
}

} // namespace tarvim
