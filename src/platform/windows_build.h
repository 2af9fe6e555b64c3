// The build number of the running Windows, as the kernel reports it
// (RtlGetVersion, which no compatibility manifest shims).
#pragma once

#include <cstdint>

namespace tarvim {

// 0 when it cannot be read. Read once per process.
uint32_t windowsBuildNumber();

} // namespace tarvim
