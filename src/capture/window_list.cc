// listWindows: the top-level windows a user would pick, in Z order (top
// first), as EnumWindows gives them: visible, not cloaked (a window on
// another virtual desktop, a suspended store app), not a tool window, and
// with a title. A capture takes only such a window. One pass over the windows; a process's
// executable is looked up once per call; no message is sent to another process's window.
#include "capture/window_list.h"

#include "addon/calls.h"
#include "addon/environment.h"
#include "amf/gpu.h"
#include "platform/dpi_awareness.h"
#include "platform/os.h"
#include "platform/process_name.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarvim {
namespace {

// Titles longer than this are cut: a picker shows far less.
constexpr int kTitleUnits = 512;
// How long one of this process's own windows may take to give its title
// before it is taken as hung (its thread is not pumping messages).
constexpr UINT kOwnTitleTimeoutMs = 50;

struct WindowRecord {
  HWND handle = nullptr;
  std::string title;
  DWORD processId = 0;
  std::string executable;
  RECT bounds{};
  bool minimized = false;
  int monitor = -1;
};

BOOL CALLBACK collectWindow(HWND window, LPARAM data) {
  reinterpret_cast<std::vector<HWND>*>(data)->push_back(window);
  return TRUE;
}

// A failing DWM call (DWM off, a window gone meanwhile) counts as not cloaked.
bool isCloaked(HWND window) {
  DWORD cloaked = 0;
  return SUCCEEDED(DwmGetWindowAttribute(window, DWMWA_CLOAKED, &cloaked, sizeof cloaked)) &&
         cloaked != 0;
}

// Why a top-level window is not one a user would pick, its title aside;
// null when it is.
const char* whyNotPickable(HWND window) {
  if (!IsWindowVisible(window)) return "esta invisivel";
  if (isCloaked(window)) return "esta oculta pelo sistema";
  if ((GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0)
    return "e uma janela de ferramentas";
  return nullptr;
}

// GetWindowTextW reads another process's caption without sending it a
// message, so a hung application cannot stall the call. For a window of this
// process it sends WM_GETTEXT and waits for the window's thread, which may be
// hung: there the message is sent with a timeout that gives up on a hung one.
std::string windowTitle(HWND window, DWORD processId) {
  WCHAR text[kTitleUnits] = {};
  int units = 0;
  if (processId == GetCurrentProcessId()) {
    DWORD_PTR copied = 0;
    if (SendMessageTimeoutW(window, WM_GETTEXT, kTitleUnits, reinterpret_cast<LPARAM>(text),
                            SMTO_ABORTIFHUNG, kOwnTitleTimeoutMs, &copied) != 0)
      units = static_cast<int>(copied < kTitleUnits ? copied : kTitleUnits - 1);
  } else {
    units = GetWindowTextW(window, text, kTitleUnits);
  }
  if (units <= 0) return std::string();
  return utf16ToUtf8(text, static_cast<size_t>(units), static_cast<size_t>(units) * 3);
}

// The visible frame in physical pixels, without the invisible resize borders
// that GetWindowRect includes; GetWindowRect where DWM cannot say. False when
// neither can (the window is gone).
bool windowBounds(HWND window, RECT& bounds) {
  if (SUCCEEDED(DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, &bounds, sizeof bounds)))
    return true;
  return GetWindowRect(window, &bounds) != 0;
}

// The place in `monitors` of the monitor the window is mostly on (or, as
// `flags` says, the nearest one where it is on none), -1 when it is none of
// them; monitor handles already named are kept in `known`.
int monitorIndex(HWND window, DWORD flags, const std::vector<MonitorRecord>& monitors,
                 std::map<HMONITOR, int>& known) {
  HMONITOR monitor = MonitorFromWindow(window, flags);
  if (monitor == nullptr) return -1;
  auto found = known.find(monitor);
  if (found != known.end()) return found->second;
  int index = -1;
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (GetMonitorInfoW(monitor, &info)) {
    std::string device = utf16ToUtf8(info.szDevice, sizeof info.szDevice / sizeof(WCHAR), 255);
    for (size_t i = 0; i < monitors.size() && index < 0; ++i)
      if (monitors[i].deviceName == device) index = static_cast<int>(i);
  }
  known[monitor] = index;
  return index;
}

std::vector<WindowRecord> pickableWindows(const std::vector<MonitorRecord>& monitors) {
  std::vector<HWND> handles;
  handles.reserve(512);
  EnumWindows(collectWindow, reinterpret_cast<LPARAM>(&handles));
  std::map<DWORD, std::string> executables;
  std::map<HMONITOR, int> knownMonitors;
  std::vector<WindowRecord> windows;
  for (HWND handle : handles) {
    if (whyNotPickable(handle) != nullptr) continue;
    WindowRecord record;
    record.handle = handle;
    GetWindowThreadProcessId(handle, &record.processId);
    record.title = windowTitle(handle, record.processId);
    if (record.title.empty() || !windowBounds(handle, record.bounds)) continue;
    auto known = executables.find(record.processId);
    if (known == executables.end())
      known = executables.emplace(record.processId, processImageName(record.processId)).first;
    record.executable = known->second;
    record.minimized = IsIconic(handle) != 0;
    record.monitor = monitorIndex(handle, MONITOR_DEFAULTTONULL, monitors, knownMonitors);
    windows.push_back(std::move(record));
  }
  return windows;
}

Napi::Object windowEntry(Napi::Env env, const WindowRecord& w) {
  Napi::Object bounds = rectangleObject(env, w.bounds.left, w.bounds.top,
                                        static_cast<double>(w.bounds.right) - w.bounds.left,
                                        static_cast<double>(w.bounds.bottom) - w.bounds.top);
  Napi::Object entry = Napi::Object::New(env);
  // Window handles are 32-bit values on 64-bit Windows too, so a number holds one exactly.
  entry.Set("handle", static_cast<double>(reinterpret_cast<uintptr_t>(w.handle)));
  entry.Set("title", w.title);
  entry.Set("processId", static_cast<double>(w.processId));
  entry.Set("executable", w.executable);
  entry.Set("bounds", bounds);
  entry.Set("minimized", w.minimized);
  entry.Set("monitor", static_cast<double>(w.monitor));
  return entry;
}

} // namespace

int windowMonitor(HWND window, const std::vector<MonitorRecord>& monitors) {
  std::map<HMONITOR, int> known;
  return monitorIndex(window, MONITOR_DEFAULTTONEAREST, monitors, known);
}

const char* whyNotListed(HWND window) {
  if (!IsWindow(window)) return "nao existe";
  if (window == GetDesktopWindow()) return "e a area de trabalho (use monitor)";
  // A top-level window's parent is the desktop window; a child's is its
  // window, a message-only window's the message-only parent.
  if (GetAncestor(window, GA_PARENT) != GetDesktopWindow())
    return "nao e de nivel superior (filha ou so de mensagens)";
  if (const char* why = whyNotPickable(window)) return why;
  DWORD processId = 0;
  GetWindowThreadProcessId(window, &processId);
  if (windowTitle(window, processId).empty()) return "nao tem titulo";
  return nullptr;
}

Napi::Value listWindows(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<WindowRecord> windows;
  {
    // Physical pixels, as listMonitors gives them; the caller's awareness back after.
    PerMonitorDpiScope dpi;
    windows = pickableWindows(listAttachedMonitors(keptDxgiFactory(env)));
  }
  Napi::Array list = Napi::Array::New(env, windows.size());
  for (uint32_t index = 0; index < windows.size(); ++index)
    list.Set(index, windowEntry(env, windows[index]));
  return list;
}

} // namespace tarvim
