// Stand-in display scaling and DPI awareness, as Windows documents them.
//
// Every monitor has the scenario's scale ("dpi <percent>", default 100). A
// thread's awareness is its own context once SetThreadDpiAwarenessContext
// gave it one, else the process default: unaware until SetProcessDpiAwareness
// or SetProcessDPIAware set it (node.exe's manifest declares none), so a new
// thread starts unaware, whatever the thread that made it was. A thread that
// is unaware (or unaware with GDI scaling) is given desktop coordinates
// divided by the scale; a system-aware one sees physical pixels too, the
// system's scale being every monitor's here.
#include "dpi.h"

#include "platform/dpi_awareness.h"
#include "scenario.h"
#include "trace.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

namespace sim {
namespace {

using tarvim::DpiAwarenessContext;

enum Awareness { Unaware, SystemAware, PerMonitor, PerMonitorV2, UnawareGdiScaled, kAwarenesses };
const char* const kNames[] = {"unaware", "system", "per-monitor", "per-monitor-v2", "gdi-scaled"};

// The contexts Windows hands out are handles of its own, not the predefined
// pseudo-handles (-1 to -5) a caller passes: a caller can only give them back.
char contextTokens[kAwarenesses];
DpiAwarenessContext handleOf(int awareness) {
  return &contextTokens[awareness];
}

// -1 until the process default is set; then a PROCESS_DPI_AWARENESS value.
std::atomic<int> processAwareness{-1};

// A number of each thread's own, 0 on a thread that has not set it. Not a
// thread_local, for the reason audio.cc's apartment entries are not: the
// dynamic TLS of this module (loaded with dlopen) goes through
// __tls_get_addr, where ThreadSanitizer guesses a new block's extent from
// the bytes before it and, on a wrong guess, resets the shadow of a garbage
// range and dies mapping it. POSIX thread-specific data starts at 0 on
// every new thread, as a thread_local starts at its initialiser.
class ThreadInt {
public:
  ThreadInt() { pthread_key_create(&key_, nullptr); }
  int get() const { return static_cast<int>(reinterpret_cast<intptr_t>(pthread_getspecific(key_))); }
  void set(int value) { pthread_setspecific(key_, reinterpret_cast<void*>(static_cast<intptr_t>(value))); }

private:
  pthread_key_t key_;
};

ThreadInt threadAwarenessPlusOne; // 0: the process default

// Threads numbered in the order they first touch their awareness, for the trace.
std::atomic<int> threadsSeen{0};
ThreadInt threadNumber;
std::string thisThread() {
  if (threadNumber.get() == 0) threadNumber.set(++threadsSeen);
  return "thread " + std::to_string(threadNumber.get());
}

int processDefault() {
  switch (processAwareness.load()) {
  case 1:
    return SystemAware;
  case 2:
    return PerMonitor;
  default:
    return Unaware;
  }
}

int currentAwareness() {
  int own = threadAwarenessPlusOne.get() - 1;
  return own >= 0 ? own : processDefault();
}

bool seesPhysicalPixels() {
  int a = currentAwareness();
  return a == SystemAware || a == PerMonitor || a == PerMonitorV2;
}

// The awareness a context stands for, or -1 when this Windows has no such
// context: per-monitor v2 came with 1703 (15063), GDI scaling with 1809 (17763).
int awarenessOf(DpiAwarenessContext context) {
  for (int a = 0; a < kAwarenesses; ++a)
    if (context == handleOf(a)) return a;
  intptr_t predefined = reinterpret_cast<intptr_t>(context);
  uint32_t build = scenario().windowsBuild;
  switch (predefined) {
  case tarvim::kDpiContextUnaware:
    return Unaware;
  case tarvim::kDpiContextSystemAware:
    return SystemAware;
  case tarvim::kDpiContextPerMonitorAware:
    return PerMonitor;
  case tarvim::kDpiContextPerMonitorAwareV2:
    return build >= 15063 ? PerMonitorV2 : -1;
  case -5: // DPI_AWARENESS_CONTEXT_UNAWARE_GDISCALED
    return build >= 17763 ? UnawareGdiScaled : -1;
  default:
    return -1;
  }
}

// The old context, or null (the thread unchanged) for one that is not valid.
DpiAwarenessContext WINAPI setThreadDpiAwarenessContext(DpiAwarenessContext context) {
  int awareness = awarenessOf(context);
  int old = currentAwareness();
  if (awareness < 0) {
    trace("SetThreadDpiAwarenessContext " + thisThread() + " invalid -> null");
    return nullptr;
  }
  threadAwarenessPlusOne.set(awareness + 1);
  trace("SetThreadDpiAwarenessContext " + thisThread() + " " + kNames[awareness] + " -> " +
        kNames[old]);
  return handleOf(old);
}

DpiAwarenessContext WINAPI getThreadDpiAwarenessContext() {
  return handleOf(currentAwareness());
}

// PROCESS_DPI_UNAWARE, _SYSTEM_DPI_AWARE or _PER_MONITOR_DPI_AWARE, once:
// E_ACCESSDENIED when the default is already set (by a call before, or a
// manifest), E_INVALIDARG for another value.
HRESULT WINAPI setProcessDpiAwareness(int awareness) {
  HRESULT hr = S_OK;
  int unset = -1;
  if (awareness < 0 || awareness > 2)
    hr = E_INVALIDARG;
  else if (!processAwareness.compare_exchange_strong(unset, awareness))
    hr = E_ACCESSDENIED;
  trace("SetProcessDpiAwareness " + std::to_string(awareness) + " -> " +
        (hr == S_OK             ? "0x00000000"
         : hr == E_ACCESSDENIED ? "E_ACCESSDENIED"
                                : "E_INVALIDARG"));
  return hr;
}

// System awareness as the process default; FALSE (nothing changed) when
// the default is already set, read as SetProcessDpiAwareness's refusal.
BOOL WINAPI setProcessDpiAware() {
  int unset = -1;
  bool set = processAwareness.compare_exchange_strong(unset, 1);
  trace(std::string("SetProcessDPIAware -> ") + (set ? "TRUE" : "FALSE"));
  return set ? TRUE : FALSE;
}

char user32Token;
char shcoreToken;

int32_t virtualized(int32_t physical, int32_t percent) {
  // MulDiv(physical, 100, percent): rounded half away from zero.
  int64_t scaled = int64_t{physical} * 100;
  int64_t half = percent / 2;
  return static_cast<int32_t>(scaled >= 0 ? (scaled + half) / percent : (scaled - half) / percent);
}

template <typename Function> FARPROC procOf(Function* function) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(function));
}

} // namespace

HMODULE user32Module() {
  return reinterpret_cast<HMODULE>(&user32Token);
}

bool isUser32(HMODULE module) {
  return module == user32Module();
}

// The per-thread calls came with Windows 10 1607 (build 14393).
FARPROC user32Proc(const char* name) {
  bool perThread = scenario().windowsBuild >= 14393;
  if (perThread && std::strcmp(name, "SetThreadDpiAwarenessContext") == 0)
    return procOf(&setThreadDpiAwarenessContext);
  if (perThread && std::strcmp(name, "GetThreadDpiAwarenessContext") == 0)
    return procOf(&getThreadDpiAwarenessContext);
  if (std::strcmp(name, "SetProcessDPIAware") == 0) return procOf(&setProcessDpiAware);
  return nullptr;
}

HMODULE loadShcore() {
  bool present = scenario().windowsBuild >= 9600;
  trace(std::string("LoadLibraryExW shcore.dll -> ") + (present ? "loaded" : "failed"));
  return present ? reinterpret_cast<HMODULE>(&shcoreToken) : nullptr;
}

bool isShcore(HMODULE module) {
  return module == reinterpret_cast<HMODULE>(&shcoreToken);
}

FARPROC shcoreProc(const char* name) {
  return std::strcmp(name, "SetProcessDpiAwareness") == 0 ? procOf(&setProcessDpiAwareness)
                                                          : nullptr;
}

RECT asThreadSees(const RECT& physical) {
  int32_t percent = scenario().dpiPercent;
  if (percent == 100 || seesPhysicalPixels()) return physical;
  return RECT{virtualized(physical.left, percent), virtualized(physical.top, percent),
              virtualized(physical.right, percent), virtualized(physical.bottom, percent)};
}

RECT screenDcArea() {
  bool any = false;
  RECT bounds{0, 0, 0, 0};
  for (const ScriptedAdapter& adapter : scenario().adapters)
    for (const ScriptedOutput& output : adapter.outputs) {
      if (!output.attached) continue;
      RECT r{output.left, output.top, output.left + output.width, output.top + output.height};
      bounds = any ? RECT{std::min(bounds.left, r.left), std::min(bounds.top, r.top),
                          std::max(bounds.right, r.right), std::max(bounds.bottom, r.bottom)}
                   : r;
      any = true;
    }
  return asThreadSees(bounds);
}

} // namespace sim
