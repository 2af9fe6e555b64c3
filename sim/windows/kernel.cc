// Stand-in kernel calls: library loading over dlopen, UTF-16 to UTF-8.
#include "avrt.h"
#include "graphics_capture.h"
#include "dpi.h"
#include "faults.h"
#include "mediafoundation.h"
#include "platform/declared_windows.h"
#include "scenario.h"
#include "trace.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The stand-in system directory: the scenario's, or "sim-system32" beside
// the module, where the build puts the stand-in runtime.
std::string system32Folder() {
  const sim::Scenario& s = sim::scenario();
  // A folder named by the scenario is returned unchanged, without looking up the module's own
  // path.
  if (!s.system32.empty()) return s.system32;
  // dladdr on this function's own address gives the path of the module that contains it, whichever
  // process loaded that module.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&system32Folder), &info) == 0 || info.dli_fname == nullptr)
    return ".";
  std::string module = info.dli_fname;
  size_t slash = module.rfind('/');
  // A module at /a/b/mod.so gives /a/b/sim-system32; a path without a slash gives ./sim-system32.
  return (slash == std::string::npos ? std::string(".") : module.substr(0, slash)) +
         "/sim-system32";
}

// Counts the tries at amfrt64.dll that get as far as the failure check in LoadLibraryExW. Atomic,
// so that loads on several threads each get a number of their own.
std::atomic<int> loadAttempts{0};

// Which handles point at the runtime, so GetProcAddress can hide AMFInit.
std::atomic<void*> runtimeHandle{nullptr};

// ntdll, which every process has loaded: only its version call is modelled.
int ntdllModule = 0;
HMODULE ntdllHandle() {
  // The address of a static int is a unique non-null handle. It is only compared, never read
  // through.
  return reinterpret_cast<HMODULE>(&ntdllModule);
}

LONG standInRtlGetVersion(OSVERSIONINFOW* info) {
  // The caller has to fill in the size before the call. A larger structure passes too, and only
  // the fields of the base one are written.
  if (info == nullptr || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOW))
    return static_cast<LONG>(0xC000000D); // STATUS_INVALID_PARAMETER
  info->dwMajorVersion = 10;
  info->dwMinorVersion = 0;
  info->dwBuildNumber = sim::scenario().windowsBuild;
  info->dwPlatformId = 2; // VER_PLATFORM_WIN32_NT
  info->szCSDVersion[0] = 0;
  return 0;
}

} // namespace

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE, DWORD flags) {
  std::string name = sim::wideToUtf8(fileName);
  // These four return before the trace at the end of this function. Without the system-directory
  // flag they fall through, and as they are not the runtime they end as a failed load.
  if (name == "avrt.dll" && (flags & LOAD_LIBRARY_SEARCH_SYSTEM32) != 0) return sim::loadAvrt();
  if (name == "mfplat.dll" && (flags & LOAD_LIBRARY_SEARCH_SYSTEM32) != 0) return sim::loadMfplat();
  if (name == "shcore.dll" && (flags & LOAD_LIBRARY_SEARCH_SYSTEM32) != 0) return sim::loadShcore();
  if (name == "combase.dll" && (flags & LOAD_LIBRARY_SEARCH_SYSTEM32) != 0) return sim::loadCombase();
  const sim::Scenario& s = sim::scenario();
  void* handle = nullptr;
  bool isRuntime = name == "amfrt64.dll";
  // Only system-directory loads are modelled; anything else finds nothing.
  bool systemOnly = (flags & LOAD_LIBRARY_SEARCH_SYSTEM32) != 0 &&
                    name.find('/') == std::string::npos && name.find('\\') == std::string::npos;
  // The order of the tests matters, because fetch_add counts a try only when the earlier ones
  // hold. With loadFailures 2, the first two tries see 0 and 1 and fail, and the third sees 2 and
  // goes on to the injected fault.
  if (systemOnly && isRuntime && s.runtime != sim::RuntimeKind::Missing &&
      loadAttempts.fetch_add(1) >= s.loadFailures && !sim::injectFault("LoadLibraryExW")) {
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call, and RTLD_LOCAL
    // keeps the library's symbols out of other libraries' lookups.
    handle = dlopen((system32Folder() + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) runtimeHandle.store(handle);
  }
  sim::trace("LoadLibraryExW " + name + " " + std::to_string(flags) + " -> " +
             (handle != nullptr ? "loaded" : "failed"));
  return static_cast<HMODULE>(handle);
}

// ntdll and user32, which every process here has loaded.
HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  // A null name becomes an empty string, matches nothing below and gives a null handle.
  std::string name = moduleName != nullptr ? sim::wideToUtf8(moduleName) : std::string();
  if (name == "ntdll.dll") return ntdllHandle();
  if (name == "user32.dll") return sim::user32Module();
  if (name == "d3d11.dll") return sim::d3d11Module();
  return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  // This handle did not come from dlopen, so it has to be answered before the dlsym call further
  // down.
  if (module == ntdllHandle()) {
    bool found = std::string(name) == "RtlGetVersion" && !sim::injectFault("GetProcAddress");
    sim::trace(std::string("GetProcAddress ") + name + " -> " + (found ? "found" : "missing"));
    return found ? reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&standInRtlGetVersion))
                 : nullptr;
  }
  // These handles are also recognised by their own modules and not by dlopen, so each is sent to
  // its own lookup.
  if (sim::isAvrt(module) || sim::isMfplat(module) || sim::isUser32(module) ||
      sim::isShcore(module) || sim::isCombase(module) || sim::isD3d11(module)) {
    FARPROC found = sim::isAvrt(module)      ? sim::avrtProc(name)
                    : sim::isMfplat(module)  ? sim::mfplatProc(name)
                    : sim::isUser32(module)  ? sim::user32Proc(name)
                    : sim::isCombase(module) ? sim::combaseProc(name)
                    : sim::isD3d11(module)   ? sim::d3d11Proc(name)
                                             : sim::shcoreProc(name);
    sim::trace(std::string("GetProcAddress ") + name + " -> " + (found ? "found" : "missing"));
    return found;
  }
  void* symbol = nullptr;
  bool hidden =
      module == runtimeHandle.load() && sim::scenario().runtime == sim::RuntimeKind::WithoutInit;
  // An injected fault is asked for only when the lookup would otherwise take place, so null and
  // hidden modules do not reach injectFault.
  if (module != nullptr && !hidden && !sim::injectFault("GetProcAddress"))
    symbol = dlsym(module, name);
  sim::trace(std::string("GetProcAddress ") + name + " -> " +
             (symbol != nullptr ? "found" : "missing"));
  return reinterpret_cast<FARPROC>(symbol);
}

int WideCharToMultiByte(UINT codePage, DWORD, const WCHAR* wide, int wideCount, char* multiByte,
                        int multiByteSize, LPCSTR, BOOL*) {
  // 0 is the failure result; a successful conversion returns the number of bytes.
  if (codePage != CP_UTF8 || wide == nullptr || sim::injectFault("WideCharToMultiByte")) return 0;
  size_t count = 0;
  if (wideCount < 0) {
    while (wide[count] != 0)
      ++count;
    ++count; // the terminating zero is converted as well
  } else {
    count = static_cast<size_t>(wideCount);
  }
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    uint32_t code = wide[i];
    // The bound on i + 1 keeps the look-ahead inside the input. The pair D83D DE00 gives 0x10000 +
    // 0xF400 + 0x200 = 0x1F600, and the extra step of i skips its second half.
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < count && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD; // an unpaired surrogate, as Windows replaces it
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      // Two bytes: U+00E9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | code >> 6));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      // Three bytes: U+20AC becomes E2 82 AC. The replacement character takes this branch as well.
      out.push_back(static_cast<char>(0xE0 | code >> 12));
      out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      // Four bytes: U+1F600 becomes F0 9F 98 80.
      out.push_back(static_cast<char>(0xF0 | code >> 18));
      out.push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  // A size of 0 asks only for the length, so multiByte is not touched and may be null.
  if (multiByteSize == 0) return static_cast<int>(out.size());
  // Like Windows: a buffer too small fails (ERROR_INSUFFICIENT_BUFFER).
  if (out.size() > static_cast<size_t>(multiByteSize)) return 0;
  std::memcpy(multiByte, out.data(), out.size());
  return static_cast<int>(out.size());
}

// The performance counter is the monotonic clock, the clock of
// process.hrtime() on Linux, counted in 100 ns units.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  // Whole division drops the part below 100 ns: 1,250 ns count as 12.
  count->QuadPart = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count() /
                    100;
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  // Ticks per second, which has to agree with the division by 100 in QueryPerformanceCounter:
  // 25,000,000 ticks are 2.5 seconds.
  frequency->QuadPart = 10000000;
  return TRUE;
}

// Sleep(0) gives up the rest of the time slice, as on Windows.
void Sleep(DWORD milliseconds) {
  if (milliseconds == 0)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
