#include "platform/dpi_awareness.h"

namespace tarvim {
namespace {

template <typename Call> Call lookUp(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// user32 is loaded in every process that loads this module (its GDI calls
// import it), so it is only looked up, once per process.
HMODULE user32() {
  static const HMODULE module = GetModuleHandleW(L"user32.dll");
  return module;
}

SetThreadDpiAwarenessContextCall setThreadContext() {
  static const SetThreadDpiAwarenessContextCall call =
      lookUp<SetThreadDpiAwarenessContextCall>(user32(), "SetThreadDpiAwarenessContext");
  return call;
}

// Before Windows 10 1607 awareness is the process's: set once. A process
// whose awareness is already set (its manifest, the host, an earlier call)
// keeps it; SetProcessDPIAware only where shcore's call is missing or failed
// otherwise.
void makeProcessAwareOnce() {
  static const bool done = [] {
    HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    auto setProcess = lookUp<SetProcessDpiAwarenessCall>(shcore, "SetProcessDpiAwareness");
    if (setProcess != nullptr) {
      HRESULT hr = setProcess(kProcessPerMonitorDpiAware);
      if (SUCCEEDED(hr) || hr == E_ACCESSDENIED) return true;
    }
    auto setAware = lookUp<SetProcessDpiAwareCall>(user32(), "SetProcessDPIAware");
    if (setAware != nullptr) setAware();
    return true; // the library stays loaded: the awareness is for good anyway
  }();
  (void)done;
}

} // namespace

PerMonitorDpiScope::PerMonitorDpiScope() {
  SetThreadDpiAwarenessContextCall set = setThreadContext();
  if (set == nullptr) {
    makeProcessAwareOnce();
    return;
  }
  // V2 is not a valid context before Windows 10 1703: null, the thread unchanged.
  previous_ = set(dpiContext(kDpiContextPerMonitorAwareV2));
  if (previous_ == nullptr) previous_ = set(dpiContext(kDpiContextPerMonitorAware));
}

PerMonitorDpiScope::~PerMonitorDpiScope() {
  if (previous_ != nullptr) setThreadContext()(previous_);
}

} // namespace tarvim
