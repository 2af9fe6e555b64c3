// Reading AMF properties as the type we want. A value of another type is
// converted where the conversion is lossless in meaning; anything else is a
// failed read and leaves the caller's default.
#pragma once

#include "amf/amf.h"

namespace tarvim {

// Gives up what a read value owns: an interface is released. (The runtime
// hands back string values for none of the properties we read.)
inline void clearVariant(amf::AMFVariantStruct& value) {
  if (value.type == amf::AMF_VARIANT_INTERFACE && value.pInterface != nullptr)
    value.pInterface->Release();
  value.type = amf::AMF_VARIANT_EMPTY;
}

inline bool readInt64Property(const amf::AMFPropertyStorage* object, const wchar_t* name,
                              int64_t& out) {
  amf::AMFVariantStruct value{};
  if (object->GetProperty(name, &value) != amf::AMF_OK) return false;
  bool converted = true;
  switch (value.type) {
  case amf::AMF_VARIANT_INT64:
    out = value.int64Value;
    break;
  case amf::AMF_VARIANT_BOOL:
    out = value.boolValue ? 1 : 0;
    break;
  default:
    converted = false;
  }
  clearVariant(value);
  return converted;
}

inline bool readSizeProperty(const amf::AMFPropertyStorage* object, const wchar_t* name,
                             amf::AMFSize& out) {
  amf::AMFVariantStruct value{};
  if (object->GetProperty(name, &value) != amf::AMF_OK) return false;
  bool converted = value.type == amf::AMF_VARIANT_SIZE;
  if (converted) out = value.sizeValue;
  clearVariant(value);
  return converted;
}

} // namespace tarvim
