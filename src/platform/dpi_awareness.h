// Per-monitor DPI awareness for the threads that enumerate and capture the
// desktop. node.exe declares no DPI awareness, so on a scaled display (say
// 150 %) Windows virtualizes what its threads see: IDXGIOutput::GetDesc gives
// desktop coordinates divided by the scale (1280 x 720 for a 1920 x 1080
// panel), and a BitBlt of the screen at those coordinates reads only the top
// left part of it. A thread that is per-monitor aware sees physical pixels.
//
// The calls are looked up at run time: SetThreadDpiAwarenessContext (user32,
// Windows 10 1607), per-monitor v2 from 1703 on; before that, the process-wide
// SetProcessDpiAwareness (shcore, Windows 8.1) or SetProcessDPIAware (Vista).
#pragma once

#include "platform/os.h"

#include <cstdint>

namespace tarvim {

// Declared by us, as mingw's headers and the stand-ins' differ: user32's
// DPI_AWARENESS_CONTEXT, its predefined pseudo-handles, shcore's
// PROCESS_PER_MONITOR_DPI_AWARE, and the three functions' types.
using DpiAwarenessContext = HANDLE;
constexpr intptr_t kDpiContextUnaware = -1;
constexpr intptr_t kDpiContextSystemAware = -2;
constexpr intptr_t kDpiContextPerMonitorAware = -3;
constexpr intptr_t kDpiContextPerMonitorAwareV2 = -4;
inline DpiAwarenessContext dpiContext(intptr_t predefined) {
  return reinterpret_cast<DpiAwarenessContext>(predefined);
}
constexpr int kProcessPerMonitorDpiAware = 2;
using SetThreadDpiAwarenessContextCall = DpiAwarenessContext(WINAPI*)(DpiAwarenessContext);
using SetProcessDpiAwarenessCall = HRESULT(WINAPI*)(int awareness);
using SetProcessDpiAwareCall = BOOL(WINAPI*)();

// Makes the calling thread per-monitor DPI aware (v2, else v1) for the
// scope, and gives it back the context it had at the end, so the caller's
// thread (the JavaScript thread) is left as it was. Where Windows has no
// per-thread awareness, the process is made per-monitor (else system) aware
// once, for good: the only way there, and nothing to give back.
class PerMonitorDpiScope {
public:
  PerMonitorDpiScope();
  ~PerMonitorDpiScope();
  PerMonitorDpiScope(const PerMonitorDpiScope&) = delete;
  PerMonitorDpiScope& operator=(const PerMonitorDpiScope&) = delete;

private:
  DpiAwarenessContext previous_ = nullptr; // null: nothing to give back
};

} // namespace tarvim
