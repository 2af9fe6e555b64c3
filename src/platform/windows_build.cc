/*
 * Asks ntdll's RtlGetVersion for the build number on the first call and keeps the answer, a 0 for
 * failure included, for later calls.
 */
#include "platform/windows_build.h"

#include "platform/os.h"

namespace tarvim {

uint32_t windowsBuildNumber() {
  static const uint32_t build = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return 0u;
    using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    auto getVersion = reinterpret_cast<RtlGetVersion>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    OSVERSIONINFOW info{};
    // RtlGetVersion expects the structure's size to be filled in beforehand.
    info.dwOSVersionInfoSize = sizeof info;
    if (getVersion == nullptr || getVersion(&info) != 0) return 0u; // STATUS_SUCCESS
    return static_cast<uint32_t>(info.dwBuildNumber);
  }();
  return build;
}

} // namespace tarvim
