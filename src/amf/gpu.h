// The primary-output scan over DXGI, and the naming of adapters.
#pragma once

#include "platform/com_ref.h"
#include "platform/os.h"

#include <cstddef>
#include <string>
#include <vector>

namespace tarvim {

constexpr UINT kVendorAmd = 0x1002;
constexpr UINT kVendorNvidia = 0x10DE;
constexpr UINT kVendorIntel = 0x8086;

// One monitor as user32 lays it out.
struct MonitorShape {
  std::basic_string<WCHAR> device;
  RECT rect{};
  DWORD flags = 0;
};
bool operator==(const MonitorShape& a, const MonitorShape& b);

// A DXGI factory kept for the enumerations of one JavaScript thread. Making
// one is where a driver (or Wine, 300 ms a time) sets its adapters up, and a
// factory's adapters stay as they were when it was made. So it is kept while
// it says its adapters are current (IsCurrent) and user32 lays the monitors
// out as it did when it was made, and made again otherwise. The walk over
// its adapters and outputs is done anew on every call.
struct KeptDxgiFactory {
  ComRef<IDXGIFactory1> factory;
  std::vector<MonitorShape> layout;
};

// One adapter record per output attached to the desktop at (0, 0), the
// primary display, in enumeration order (adapter index, then output index).
// Through `kept` where given, otherwise through a factory of its own.
std::vector<DXGI_ADAPTER_DESC1> scanPrimaryOutputs(KeptDxgiFactory* kept = nullptr);

// One monitor attached to the desktop, in the order listMonitors and the
// capture's "monitor" option count them: adapter by adapter, each adapter's
// outputs in its own order. Outputs of an adapter whose description cannot
// be read are left out: no device can be made on it by name.
struct MonitorRecord {
  std::string deviceName; // as Windows names the display, for example \\.\DISPLAY1
  std::string adapterName;
  UINT vendorId = 0;
  LUID adapterLuid{};
  UINT outputIndex = 0; // among its adapter's outputs: the display capture's "MonitorIndex"
  RECT desktop{};
  int32_t rotation = 0; // degrees the output is turned (DXGI_OUTPUT_DESC.Rotation)
  bool primary = false; // at the desktop's origin
};
std::vector<MonitorRecord> listAttachedMonitors(KeptDxgiFactory* kept = nullptr);

const char* vendorName(UINT vendorId);

// The adapter with this LUID, if it is there.
bool findAdapter(const LUID& luid, ComRef<IDXGIAdapter1>& adapter);

// A Direct3D 11 device (BGRA and video support, feature level 11.1 or 11.0)
// on the adapter with this LUID.
HRESULT createDeviceOnAdapter(const LUID& luid, ComRef<ID3D11Device>& device);

// The adapter description as UTF-8, at most 255 bytes, cut at a character
// boundary when it would be longer.
std::string adapterName(const DXGI_ADAPTER_DESC1& record);

// UTF-16 text of at most `maxUnits` units (ending at a zero unit, if any) as
// UTF-8 of at most `limit` bytes, cut at a character boundary.
std::string utf16ToUtf8(const WCHAR* text, size_t maxUnits, size_t limit);

// Length of the longest prefix of `text` that has at most `limit` bytes and
// does not end inside a UTF-8 sequence.
size_t utf8PrefixLength(const char* text, size_t length, size_t limit);

} // namespace tarvim
