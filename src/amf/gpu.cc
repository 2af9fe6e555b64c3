#include "amf/gpu.h"

#include "capture/compositor/rotate.h"
#include "platform/com_ref.h"
#include "platform/dpi_awareness.h"

#include <cstring>

namespace tarvim {

namespace {

ComRef<IDXGIFactory1> newFactory() {
  ComRef<IDXGIFactory1> factory;
  if (FAILED(CreateDXGIFactory1(IID_IDXGIFactory1, factory.putVoid()))) factory.reset();
  return factory;
}

BOOL CALLBACK addMonitorShape(HMONITOR monitor, HDC, RECT*, LPARAM data) {
  MONITORINFOEXW info;
  std::memset(&info, 0, sizeof info);
  info.cbSize = sizeof info;
  if (GetMonitorInfoW(monitor, &info)) {
    MonitorShape shape;
    size_t units = 0;
    while (units < sizeof info.szDevice / sizeof info.szDevice[0] && info.szDevice[units] != 0)
      ++units;
    shape.device.assign(info.szDevice, units);
    shape.rect = info.rcMonitor;
    shape.flags = info.dwFlags;
    reinterpret_cast<std::vector<MonitorShape>*>(data)->push_back(shape);
  }
  return TRUE;
}

// As the calling thread sees it: a thread of another DPI awareness sees other
// rectangles, and so makes a factory of its own (slower, never stale).
std::vector<MonitorShape> monitorLayout() {
  std::vector<MonitorShape> layout;
  EnumDisplayMonitors(nullptr, nullptr, addMonitorShape, reinterpret_cast<LPARAM>(&layout));
  return layout;
}

// The factory to walk: `kept`'s while it is still good, a new one (kept in
// its place) when not; a factory of its own without `kept`. The layout is
// read first, so a change while a factory is made shows at the next call.
IDXGIFactory1* factoryToWalk(KeptDxgiFactory* kept, ComRef<IDXGIFactory1>& own) {
  if (kept == nullptr) {
    own = newFactory();
    return own.get();
  }
  std::vector<MonitorShape> layout = monitorLayout();
  if (!kept->factory || !kept->factory->IsCurrent() || !(layout == kept->layout)) {
    kept->factory.reset();
    kept->factory = newFactory();
    kept->layout = std::move(layout);
  }
  return kept->factory.get();
}

// Calls `visit(adapter, outputIndex, outputDesc)` for every output attached
// to the desktop, in enumeration order (adapter index, then output index).
template <typename Visit> void forEachAttachedOutput(KeptDxgiFactory* kept, Visit visit) {
  ComRef<IDXGIFactory1> own;
  IDXGIFactory1* factory = factoryToWalk(kept, own);
  if (factory == nullptr) return;
  for (UINT adapterIndex = 0;; ++adapterIndex) {
    ComRef<IDXGIAdapter1> adapter;
    if (factory->EnumAdapters1(adapterIndex, adapter.put()) != S_OK) break;
    for (UINT outputIndex = 0;; ++outputIndex) {
      ComRef<IDXGIOutput> output;
      if (adapter->EnumOutputs(outputIndex, output.put()) != S_OK) break;
      DXGI_OUTPUT_DESC outputDesc;
      std::memset(&outputDesc, 0, sizeof outputDesc);
      if (FAILED(output->GetDesc(&outputDesc)) || !outputDesc.AttachedToDesktop) continue;
      visit(adapter.get(), outputIndex, outputDesc);
    }
  }
}

bool isPrimary(const DXGI_OUTPUT_DESC& desc) {
  return desc.DesktopCoordinates.left == 0 && desc.DesktopCoordinates.top == 0;
}

} // namespace

bool operator==(const MonitorShape& a, const MonitorShape& b) {
  return a.device == b.device && a.rect.left == b.rect.left && a.rect.top == b.rect.top &&
         a.rect.right == b.rect.right && a.rect.bottom == b.rect.bottom && a.flags == b.flags;
}

std::vector<DXGI_ADAPTER_DESC1> scanPrimaryOutputs(KeptDxgiFactory* kept) {
  std::vector<DXGI_ADAPTER_DESC1> records;
  forEachAttachedOutput(kept, [&](IDXGIAdapter1* adapter, UINT, const DXGI_OUTPUT_DESC& outputDesc) {
    if (!isPrimary(outputDesc)) return;
    DXGI_ADAPTER_DESC1 adapterDesc;
    std::memset(&adapterDesc, 0, sizeof adapterDesc);
    if (SUCCEEDED(adapter->GetDesc1(&adapterDesc))) records.push_back(adapterDesc);
  });
  return records;
}

std::vector<MonitorRecord> listAttachedMonitors(KeptDxgiFactory* kept) {
  // Physical pixels, whatever the caller's thread is; its own awareness back after.
  PerMonitorDpiScope dpi;
  std::vector<MonitorRecord> monitors;
  forEachAttachedOutput(kept, 
      [&](IDXGIAdapter1* adapter, UINT outputIndex, const DXGI_OUTPUT_DESC& outputDesc) {
        DXGI_ADAPTER_DESC1 adapterDesc;
        std::memset(&adapterDesc, 0, sizeof adapterDesc);
        if (FAILED(adapter->GetDesc1(&adapterDesc))) return; // an adapter it cannot be made on
        MonitorRecord record;
        record.deviceName =
            utf16ToUtf8(outputDesc.DeviceName, sizeof outputDesc.DeviceName / sizeof(WCHAR), 255);
        record.adapterName = adapterName(adapterDesc);
        record.vendorId = adapterDesc.VendorId;
        record.adapterLuid = adapterDesc.AdapterLuid;
        record.outputIndex = outputIndex;
        record.desktop = outputDesc.DesktopCoordinates;
        record.rotation = rotationDegrees(outputDesc.Rotation);
        record.primary = isPrimary(outputDesc);
        monitors.push_back(record);
      });
  return monitors;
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

std::string utf16ToUtf8(const WCHAR* text, size_t maxUnits, size_t limit) {
  int units = 0;
  while (units < static_cast<int>(maxUnits) && text[units] != 0)
    ++units;
  // Three bytes per UTF-16 unit is the most UTF-8 can need, so this buffer
  // always holds the whole text; the result is then bounded to `limit` bytes.
  std::vector<char> converted(maxUnits * 3 + 1, 0);
  int written = units == 0
                    ? 0
                    : WideCharToMultiByte(CP_UTF8, 0, text, units, converted.data(),
                                          static_cast<int>(converted.size()), nullptr, nullptr);
  size_t length = written > 0 ? static_cast<size_t>(written) : 0;
  return std::string(converted.data(), utf8PrefixLength(converted.data(), length, limit));
}

std::string adapterName(const DXGI_ADAPTER_DESC1& record) {
  return utf16ToUtf8(record.Description, sizeof record.Description / sizeof record.Description[0],
                     255);
}

bool findAdapter(const LUID& luid, ComRef<IDXGIAdapter1>& adapter) {
  ComRef<IDXGIFactory1> factory;
  if (FAILED(CreateDXGIFactory1(IID_IDXGIFactory1, factory.putVoid())) || !factory) return false;
  for (UINT index = 0; factory->EnumAdapters1(index, adapter.put()) == S_OK; ++index) {
    DXGI_ADAPTER_DESC1 desc{};
    if (SUCCEEDED(adapter->GetDesc1(&desc)) && desc.AdapterLuid.LowPart == luid.LowPart &&
        desc.AdapterLuid.HighPart == luid.HighPart)
      return true;
  }
  adapter.reset();
  return false;
}

HRESULT createDeviceOnAdapter(const LUID& luid, ComRef<ID3D11Device>& device) {
  ComRef<IDXGIAdapter1> adapter;
  if (!findAdapter(luid, adapter)) return DXGI_ERROR_NOT_FOUND;
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
  // With an adapter given, the driver type must be "unknown".
  HRESULT hr =
      D3D11CreateDevice(adapter.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                        D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT,
                        levels, 2, D3D11_SDK_VERSION, device.put(), nullptr, nullptr);
  if (SUCCEEDED(hr) && !device) hr = E_FAIL;
  return hr;
}

} // namespace tarvim
