// The primary-output scan over DXGI, and the naming of adapters.
#pragma once

#include "platform/os.h"

#include <cstddef>
#include <string>
#include <vector>

namespace tarvim {

constexpr UINT kVendorAmd = 0x1002;
constexpr UINT kVendorNvidia = 0x10DE;
constexpr UINT kVendorIntel = 0x8086;

// One adapter record per output attached to the desktop at (0, 0), the
// primary display, in enumeration order (adapter index, then output index).
std::vector<DXGI_ADAPTER_DESC1> scanPrimaryOutputs();

const char* vendorName(UINT vendorId);

// The adapter description as UTF-8, at most 255 bytes, cut at a character
// boundary when it would be longer.
std::string adapterName(const DXGI_ADAPTER_DESC1& record);

// Length of the longest prefix of `text` that has at most `limit` bytes and
// does not end inside a UTF-8 sequence.
size_t utf8PrefixLength(const char* text, size_t length, size_t limit);

} // namespace tarvim
