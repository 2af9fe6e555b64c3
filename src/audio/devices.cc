// listAudioDevices: every playback and capture endpoint in every state, with
// its id, friendly name, kind, state and whether it is its flow's default
// console device.
#include "audio/control.h"
#include "audio/endpoint_text.h"

namespace tarvim {
namespace {

// The id of the flow's default console device; empty when it has none.
std::u16string defaultId(IMMDeviceEnumerator* devices, EDataFlow flow) {
  ComRef<IMMDevice> device;
  if (FAILED(devices->GetDefaultAudioEndpoint(flow, eConsole, device.put())) || !device)
    return std::u16string();
  return endpointId(device.get());
}

void listFlow(Napi::Env env, IMMDeviceEnumerator* devices, EDataFlow flow, Napi::Array& list) {
  ComRef<IMMDeviceCollection> collection;
  if (FAILED(devices->EnumAudioEndpoints(flow, DEVICE_STATEMASK_ALL, collection.put())) ||
      !collection)
    return;
  std::u16string defaultDevice = defaultId(devices, flow);
  UINT count = 0;
  if (FAILED(collection->GetCount(&count))) return;
  for (UINT i = 0; i < count; ++i) {
    ComRef<IMMDevice> device;
    if (FAILED(collection->Item(i, device.put())) || !device) continue;
    std::u16string id = endpointId(device.get());
    if (id.empty()) continue;
    DWORD state = 0;
    if (FAILED(device->GetState(&state))) continue;
    Napi::Object entry = Napi::Object::New(env);
    entry.Set("id", Napi::String::New(env, id));
    entry.Set("name", Napi::String::New(env, endpointName(device.get())));
    entry.Set("kind", flow == eCapture ? "capture" : "render");
    entry.Set("isDefault", !defaultDevice.empty() && id == defaultDevice);
    entry.Set("state", endpointStateWord(state));
    list.Set(list.Length(), entry);
  }
}

} // namespace

Napi::Value listAudioDevices(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Array list = Napi::Array::New(env);
  // On a thread of another apartment the listing runs in that one.
  bool comEntered = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  {
    ComRef<IMMDeviceEnumerator> devices;
    if (SUCCEEDED(CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                   kIidMMDeviceEnumerator, devices.putVoid())) &&
        devices) {
      listFlow(env, devices.get(), eCapture, list);
      listFlow(env, devices.get(), eRender, list);
    }
  }
  if (comEntered) CoUninitialize();
  return list;
}

} // namespace tarvim
