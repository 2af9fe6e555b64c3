#include "amf/gpu.h"

#include "platform/com_ref.h"

#include <cstring>

namespace tarvim {

std::vector<DXGI_ADAPTER_DESC1> scanPrimaryOutputs() {
  std::vector<DXGI_ADAPTER_DESC1> records;
  ComRef<IDXGIFactory1> factory;
  if (FAILED(CreateDXGIFactory1(IID_IDXGIFactory1, factory.putVoid())) || !factory) return records;
  for (UINT adapterIndex = 0;; ++adapterIndex) {
    ComRef<IDXGIAdapter1> adapter;
    if (factory->EnumAdapters1(adapterIndex, adapter.put()) != S_OK) break;
    for (UINT outputIndex = 0;; ++outputIndex) {
      ComRef<IDXGIOutput> output;
      if (adapter->EnumOutputs(outputIndex, output.put()) != S_OK) break;
      DXGI_OUTPUT_DESC outputDesc;
      std::memset(&outputDesc, 0, sizeof outputDesc);
      if (FAILED(output->GetDesc(&outputDesc)) || !outputDesc.AttachedToDesktop ||
          outputDesc.DesktopCoordinates.left != 0 || outputDesc.DesktopCoordinates.top != 0)
        continue;
      DXGI_ADAPTER_DESC1 adapterDesc;
      std::memset(&adapterDesc, 0, sizeof adapterDesc);
      if (SUCCEEDED(adapter->GetDesc1(&adapterDesc))) records.push_back(adapterDesc);
    }
  }
  return records;
}

const char* vendorName(UINT vendorId) {
  switch (vendorId) {
  case kVendorAmd:
    return "AMD";
  case kVendorNvidia:
    return "NVIDIA";
  case kVendorIntel:
    return "Intel";
  default:
    return "outro";
  }
}

size_t utf8PrefixLength(const char* text, size_t length, size_t limit) {
  if (length <= limit) return length;
  size_t cut = limit;
  // Back up over continuation bytes (10xxxxxx) to the start of the sequence
  // that would be split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  return cut;
}

std::string adapterName(const DXGI_ADAPTER_DESC1& record) {
  constexpr size_t kUnits = sizeof record.Description / sizeof record.Description[0];
  int units = 0;
  while (units < static_cast<int>(kUnits) && record.Description[units] != 0)
    ++units;
  // Three bytes per UTF-16 unit is the most UTF-8 can need, so this buffer
  // always holds the whole text; the name is then bounded to 255 bytes.
  char converted[kUnits * 3 + 1];
  std::memset(converted, 0, sizeof converted);
  int written = units == 0
                    ? 0
                    : WideCharToMultiByte(CP_UTF8, 0, record.Description, units, converted,
                                          static_cast<int>(sizeof converted), nullptr, nullptr);
  size_t length = written > 0 ? static_cast<size_t>(written) : 0;
  return std::string(converted, utf8PrefixLength(converted, length, 255));
}

} // namespace tarvim
