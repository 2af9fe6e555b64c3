// What an endpoint says of itself: its id, its friendly name and its state,
// as JavaScript gets them.
#pragma once

#include "platform/com_ref.h"
#include "platform/os.h"

#include <cstring>
#include <string>

namespace tarvim {

// The endpoint's id; empty when it cannot be had.
inline std::u16string endpointId(IMMDevice* device) {
  LPWSTR id = nullptr;
  if (FAILED(device->GetId(&id)) || id == nullptr) return std::u16string();
  std::u16string text(reinterpret_cast<const char16_t*>(id));
  CoTaskMemFree(id);
  return text;
}

// PKEY_Device_FriendlyName ("Microphone (USB Audio)"); empty when the device
// has none or its store cannot be read.
inline std::u16string endpointName(IMMDevice* device) {
  ComRef<IPropertyStore> properties;
  if (FAILED(device->OpenPropertyStore(STGM_READ, properties.put())) || !properties)
    return std::u16string();
  PROPVARIANT value;
  std::memset(&value, 0, sizeof value);
  std::u16string name;
  if (SUCCEEDED(properties->GetValue(kPkeyDeviceFriendlyName, &value)) && value.vt == VT_LPWSTR &&
      value.pwszVal != nullptr)
    name = reinterpret_cast<const char16_t*>(value.pwszVal);
  PropVariantClear(&value);
  return name;
}

// DEVICE_STATE_* as a word; a state the platform adds later reads "unknown".
inline const char* endpointStateWord(DWORD state) {
  switch (state) {
  case DEVICE_STATE_ACTIVE:
    return "active";
  case DEVICE_STATE_DISABLED:
    return "disabled";
  case DEVICE_STATE_NOTPRESENT:
    return "notPresent";
  case DEVICE_STATE_UNPLUGGED:
    return "unplugged";
  default:
    return "unknown";
  }
}

inline const WCHAR* wideText(const std::u16string& text) {
  return reinterpret_cast<const WCHAR*>(text.c_str());
}

} // namespace tarvim
