// Stand-in top-level windows (user32 and dwmapi), from the scenario's
// "window" lines in Z order, top first. The n-th line's window (from 0) has
// the handle 0x10010 + 16 * n. Like Windows:
// - EnumWindows lists every top-level window, hidden, cloaked and tool
//   windows too, and stops when its callback answers FALSE (then answering
//   FALSE itself);
// - GetWindowRect includes the invisible resize borders (kResizeBorder on the
//   left, right and bottom) and is virtualized for a thread that is not DPI
//   aware; DWMWA_EXTENDED_FRAME_BOUNDS is the visible frame and is never
//   virtualized; a minimized window sits at (-32000, -32000), 160 x 28, while
//   MonitorFromWindow goes by where it was before it was minimized;
// - GetWindowTextW copies another process's caption without a message; for
//   a window of this process it sends WM_GETTEXT, which a hung window never
//   answers (traced as "hang", since the real call would not come back);
//   SendMessageTimeoutW with SMTO_ABORTIFHUNG gives up on one at once;
// - a window closed ("closes-after") is gone: EnumWindows no longer lists it,
//   IsWindow answers FALSE and every other call fails as for a bad handle;
// - EnumWindows lists no child window and no message-only window. A child's
//   parent (GetAncestor GA_PARENT) is its window; a message-only window's is
//   the message-only parent, a window of its own; a top-level window's is
//   the desktop window (GetDesktopWindow), which has none. The desktop
//   window is a window (visible, untitled, the primary monitor's size, its DC
//   the screen's); a message-only window is never visible and its DC has no
//   pixels (BitBlt fails); a child is visible when it and its parent are.
// A window changes as its line scripts it (moved, resized, minimized,
// restored); its client area is the frame below a caption, and a window
// capture reads its pixels through top_windows.h.
#include "desktop.h"
#include "dpi.h"
#include "top_windows.h"

#include "com_object.h"
#include "scenario.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace sim {
namespace {

constexpr uintptr_t kDesktopHandle = 0x10000;
constexpr uintptr_t kMessageParentHandle = 0x10008;
constexpr uintptr_t kFirstHandle = 0x10010;
constexpr uintptr_t kHandleStep = 16;
constexpr int32_t kResizeBorder = 7;
constexpr int32_t kMinimizedAt = -32000;
constexpr int32_t kMinimizedWidth = 160;
constexpr int32_t kMinimizedHeight = 28;
constexpr DWORD kCloakedByShell = 2;                                 // DWM_CLOAKED_SHELL
constexpr HRESULT kInvalidHandle = static_cast<HRESULT>(0x80070578); // ERROR_INVALID_WINDOW_HANDLE
constexpr LONG_PTR kWindowEdge = 0x100;                              // WS_EX_WINDOWEDGE

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Closing times count from the process's first window call.
int64_t msSinceFirstCall() {
  static std::atomic<int64_t> origin{-1};
  int64_t now = nowMs();
  int64_t expected = -1;
  origin.compare_exchange_strong(expected, now);
  return now - origin.load();
}

// The caption's height: the client area is the frame below it (physical pixels).
constexpr int32_t kCaptionHeight = 31;

bool isOpen(const ScriptedWindow& w) {
  return w.closesAfterMs < 0 || msSinceFirstCall() < w.closesAfterMs;
}

HWND handleOf(size_t index) {
  return reinterpret_cast<HWND>(kFirstHandle + kHandleStep * index);
}

// The window behind a handle while it is open, else null.
const ScriptedWindow* windowOf(HWND handle) {
  uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  const std::vector<ScriptedWindow>& windows = scenario().windows;
  if (value < kFirstHandle || (value - kFirstHandle) % kHandleStep != 0) return nullptr;
  size_t index = (value - kFirstHandle) / kHandleStep;
  if (index >= windows.size() || !isOpen(windows[index])) return nullptr;
  return &windows[index];
}

std::string handleText(HWND handle) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle)));
  return text;
}

bool isDesktop(HWND handle) {
  return reinterpret_cast<uintptr_t>(handle) == kDesktopHandle;
}

bool isMessageParent(HWND handle) {
  return reinterpret_cast<uintptr_t>(handle) == kMessageParentHandle;
}

// The primary monitor's rectangle: the desktop window's client area.
RECT primaryRect() {
  HMONITOR primary = monitorForRect({0, 0, 1, 1}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (primary == nullptr || !GetMonitorInfoW(primary, &info)) return {0, 0, 0, 0};
  return info.rcMonitor;
}

DWORD processOf(const ScriptedWindow& w) {
  return w.ownProcess ? static_cast<DWORD>(getpid()) : w.pid;
}

// Where the window is now: its scripted place with the changes due by now.
struct WindowPlace {
  int32_t left, top, width, height;
  bool minimized;
};
WindowPlace placeOf(const ScriptedWindow& w) {
  WindowPlace now{w.left, w.top, w.width, w.height, w.minimized};
  int64_t elapsed = msSinceFirstCall();
  for (const ScriptedWindowChange& change : w.changes) {
    if (change.atMs > elapsed) break;
    switch (change.kind) {
    case ScriptedWindowChange::Move:
      now.left = change.a;
      now.top = change.b;
      break;
    case ScriptedWindowChange::Resize:
      now.width = change.a;
      now.height = change.b;
      break;
    case ScriptedWindowChange::Minimize:
      now.minimized = true;
      break;
    case ScriptedWindowChange::Restore:
      now.minimized = false;
      break;
    }
  }
  return now;
}

// The visible frame in physical pixels, where it is now.
RECT frameOf(const ScriptedWindow& w) {
  WindowPlace at = placeOf(w);
  if (at.minimized)
    return {kMinimizedAt, kMinimizedAt, kMinimizedAt + kMinimizedWidth,
            kMinimizedAt + kMinimizedHeight};
  return {at.left, at.top, at.left + at.width, at.top + at.height};
}

// The frame where it is (or, minimized, where it was before).
RECT restoredFrameOf(const ScriptedWindow& w) {
  WindowPlace at = placeOf(w);
  return {at.left, at.top, at.left + at.width, at.top + at.height};
}

int copyTitle(const ScriptedWindow& w, LPWSTR text, int maxCount) {
  if (text == nullptr || maxCount <= 0) return 0;
  std::u16string title = utf8ToUtf16(w.title);
  size_t units = std::min(title.size(), static_cast<size_t>(maxCount - 1));
  std::copy(title.begin(), title.begin() + static_cast<std::ptrdiff_t>(units), text);
  text[units] = 0;
  return static_cast<int>(units);
}

// The client area on the desktop: the frame below its caption.
RECT clientOf(const ScriptedWindow& w) {
  RECT frame = restoredFrameOf(w);
  return {frame.left, std::min(frame.top + kCaptionHeight, frame.bottom), frame.right,
          frame.bottom};
}

void fill(uint8_t* px, uint32_t rgb) {
  px[0] = static_cast<uint8_t>(rgb);
  px[1] = static_cast<uint8_t>(rgb >> 8);
  px[2] = static_cast<uint8_t>(rgb >> 16);
  px[3] = 0xFF;
}

} // namespace

bool isDesktopWindow(HWND window) {
  return isDesktop(window);
}

bool viewOfWindow(HWND window, WindowView& view) {
  const ScriptedWindow* w = windowOf(window);
  if (w == nullptr) return false;
  view.frame = restoredFrameOf(*w);
  view.client = clientOf(*w);
  view.minimized = placeOf(*w).minimized;
  view.messageOnly = w->messageOnly;
  view.rgb = w->rgb;
  view.checker = w->checker;
  return true;
}

uint32_t clientColour(const WindowView& view, int32_t x, int32_t y) {
  if (!view.checker) return view.rgb;
  return ((x >> 2) + (y >> 2)) & 1 ? 0xC0C0C0 : 0x404040;
}

void paintClientAsGdiReads(HWND window, const WindowView& view, int32_t x, int32_t y, int32_t width,
                           int32_t height, uint8_t* bgra, size_t pitch) {
  // The windows above it that show: open, visible, not minimized or cloaked.
  std::vector<RECT> above;
  const std::vector<ScriptedWindow>& windows = scenario().windows;
  for (size_t index = 0; index < windows.size() && handleOf(index) != window; ++index) {
    const ScriptedWindow& other = windows[index];
    if (isOpen(other) && !other.hidden && !other.cloaked && !placeOf(other).minimized)
      above.push_back(frameOf(other));
  }
  // Row by row: the colour where the client area is, then black where a
  // window above covers it.
  std::vector<uint8_t> colour(static_cast<size_t>(width) * 4);
  auto blacken = [&](uint8_t* to, int32_t from, int32_t end) {
    from = std::max(from, 0);
    end = std::min(end, width);
    for (int32_t column = from; column < end; ++column)
      fill(to + 4 * column, 0);
  };
  for (int32_t row = 0; row < height; ++row) {
    uint8_t* to = bgra + pitch * static_cast<size_t>(row);
    int32_t screenY = view.client.top + y + row;
    int32_t originX = view.client.left + x;
    if (view.minimized || screenY < view.client.top || screenY >= view.client.bottom) {
      blacken(to, 0, width);
      continue;
    }
    for (int32_t column = 0; column < width; ++column)
      fill(colour.data() + 4 * column, clientColour(view, x + column, y + row));
    std::memcpy(to, colour.data(), colour.size());
    blacken(to, 0, view.client.left - originX);
    blacken(to, view.client.right - originX, width);
    for (const RECT& r : above)
      if (screenY >= r.top && screenY < r.bottom) blacken(to, r.left - originX, r.right - originX);
  }
}

void paintFrameAsComposed(const WindowView& view, uint8_t* bgra, size_t pitch) {
  int32_t width = view.frame.right - view.frame.left;
  int32_t height = view.frame.bottom - view.frame.top;
  int32_t caption = view.client.top - view.frame.top;
  for (int32_t row = 0; row < height; ++row)
    for (int32_t column = 0; column < width; ++column)
      fill(bgra + pitch * static_cast<size_t>(row) + 4 * static_cast<size_t>(column),
           row < caption
               ? kCaptionColour
               : clientColour(view, column - (view.client.left - view.frame.left), row - caption));
}

} // namespace sim

BOOL EnumWindows(WNDENUMPROC callback, LPARAM data) {
  if (callback == nullptr || sim::injectFault("EnumWindows")) return FALSE;
  const std::vector<sim::ScriptedWindow>& windows = sim::scenario().windows;
  size_t listed = 0;
  BOOL result = TRUE;
  for (size_t index = 0; index < windows.size(); ++index) {
    if (!sim::isOpen(windows[index]) || windows[index].child || windows[index].messageOnly)
      continue;
    ++listed;
    if (!callback(sim::handleOf(index), data)) {
      result = FALSE;
      break;
    }
  }
  sim::trace("EnumWindows -> " + std::to_string(listed));
  return result;
}

BOOL IsWindow(HWND window) {
  return sim::windowOf(window) != nullptr || sim::isDesktop(window) || sim::isMessageParent(window)
             ? TRUE
             : FALSE;
}

BOOL IsWindowVisible(HWND window) {
  if (sim::injectFault("IsWindowVisible")) return FALSE;
  if (sim::isDesktop(window)) return TRUE;
  const sim::ScriptedWindow* w = sim::windowOf(window);
  if (w == nullptr || w->hidden || w->messageOnly) return FALSE;
  return w->child ? IsWindowVisible(sim::handleOf(static_cast<size_t>(w->parent))) : TRUE;
}

HWND GetDesktopWindow() {
  return reinterpret_cast<HWND>(sim::kDesktopHandle);
}

HWND GetAncestor(HWND window, UINT flags) {
  const sim::ScriptedWindow* w = sim::windowOf(window);
  if (w == nullptr || sim::injectFault("GetAncestor")) return nullptr;
  HWND parent = w->child         ? sim::handleOf(static_cast<size_t>(w->parent))
                : w->messageOnly ? reinterpret_cast<HWND>(sim::kMessageParentHandle)
                                 : GetDesktopWindow();
  return flags == GA_PARENT ? parent : nullptr; // the only one modelled
}

BOOL IsIconic(HWND window) {
  const sim::ScriptedWindow* w = sim::windowOf(window);
  return w != nullptr && !sim::injectFault("IsIconic") && sim::placeOf(*w).minimized ? TRUE : FALSE;
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
  const sim::ScriptedWindow* w = sim::windowOf(window);
  if (w == nullptr || index != GWL_EXSTYLE || sim::injectFault("GetWindowLongPtrW")) return 0;
  return sim::kWindowEdge | (w->tool ? WS_EX_TOOLWINDOW : 0);
}

int GetWindowTextW(HWND window, LPWSTR text, int maxCount) {
  const sim::ScriptedWindow* w = sim::windowOf(window);
  if (w == nullptr || sim::injectFault("GetWindowTextW")) {
    if (text != nullptr && maxCount > 0) text[0] = 0;
    return 0;
  }
  if (w->ownProcess && w->hung) sim::trace("hang GetWindowTextW " + sim::handleText(window));
  return sim::copyTitle(*w, text, maxCount);
}

int GetWindowTextLengthW(HWND window) {
  const sim::ScriptedWindow* w = sim::windowOf(window);
  if (w == nullptr || sim::injectFault("GetWindowTextLengthW")) return 0;
  if (w->ownProcess && w->hung) sim::trace("hang GetWindowTextLengthW " + sim::handleText(window));
  return static_cast<int>(sim::utf8ToUtf16(w->title).size());
}

LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                            UINT timeout, PDWORD_PTR result) {
  if (result != nullptr) *result = 0;
  const sim::ScriptedWindow* w = sim::windowOf(window);
  // Only WM_GETTEXT is modelled.
  bool answered = w != nullptr && message == WM_GETTEXT && !sim::injectFault("SendMessageTimeoutW");
  std::string to = w == nullptr || w->ownProcess ? "" : " to another process";
  if (answered && w->hung) {
    if ((flags & SMTO_ABORTIFHUNG) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
    answered = false;
  }
  sim::trace("SendMessageTimeoutW " + sim::handleText(window) + to + " -> " +
             (answered ? "answered" : "timed out"));
  if (!answered) return 0;
  int copied = sim::copyTitle(*w, reinterpret_cast<LPWSTR>(lParam),
                              static_cast<int>(std::min<WPARAM>(wParam, 0x7fffffff)));
  if (result != nullptr) *result = static_cast<DWORD_PTR>(copied);
  return 1;
}

DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId) {
  const sim::ScriptedWindow* w = sim::windowOf(window);
  bool found = w != nullptr && !sim::injectFault("GetWindowThreadProcessId");
  if (processId != nullptr) *processId = found ? sim::processOf(*w) : 0;
  // Each window's thread a number of its own.
  return found ? static_cast<DWORD>(0x1000 + reinterpret_cast<uintptr_t>(window) / 16) : 0;
}

BOOL GetWindowRect(HWND window, RECT* rect) {
  const sim::ScriptedWindow* w = sim::windowOf(window);
  if (w == nullptr || rect == nullptr || sim::injectFault("GetWindowRect")) return FALSE;
  RECT frame = sim::frameOf(*w);
  if (sim::placeOf(*w).minimized) {
    *rect = frame; // parked off the desktop, whatever the thread's awareness
    return TRUE;
  }
  *rect = sim::asThreadSees({frame.left - sim::kResizeBorder, frame.top,
                             frame.right + sim::kResizeBorder, frame.bottom + sim::kResizeBorder});
  return TRUE;
}

// The client rectangle and its origin are scaled for a thread that is not
// DPI aware, as GetWindowRect is.
BOOL GetClientRect(HWND window, RECT* rect) {
  if (sim::isDesktop(window) && rect != nullptr) {
    RECT seen = sim::asThreadSees(sim::primaryRect());
    *rect = {0, 0, seen.right - seen.left, seen.bottom - seen.top};
    return TRUE;
  }
  const sim::ScriptedWindow* w = sim::windowOf(window);
  if (w == nullptr || rect == nullptr || sim::injectFault("GetClientRect")) return FALSE;
  if (sim::placeOf(*w).minimized) {
    *rect = {0, 0, 0, 0};
    return TRUE;
  }
  RECT seen = sim::asThreadSees(sim::clientOf(*w));
  *rect = {0, 0, seen.right - seen.left, seen.bottom - seen.top};
  return TRUE;
}

BOOL ClientToScreen(HWND window, POINT* point) {
  if (sim::isDesktop(window) && point != nullptr) return TRUE;
  const sim::ScriptedWindow* w = sim::windowOf(window);
  if (w == nullptr || point == nullptr || sim::injectFault("ClientToScreen")) return FALSE;
  RECT client = sim::placeOf(*w).minimized ? sim::frameOf(*w) : sim::clientOf(*w);
  RECT seen = sim::placeOf(*w).minimized ? client : sim::asThreadSees(client);
  point->x += seen.left;
  point->y += seen.top;
  return TRUE;
}

HMONITOR MonitorFromWindow(HWND window, DWORD flags) {
  if (sim::isDesktop(window)) return sim::monitorForRect(sim::primaryRect(), flags);
  const sim::ScriptedWindow* w = sim::windowOf(window);
  if (w == nullptr || sim::injectFault("MonitorFromWindow")) return nullptr;
  // A minimized window counts where it was before.
  return sim::monitorForRect(sim::restoredFrameOf(*w), flags);
}

HRESULT DwmGetWindowAttribute(HWND window, DWORD attribute, void* value, DWORD size) {
  if (HRESULT hr = sim::fault("DwmGetWindowAttribute")) return hr;
  const sim::ScriptedWindow* w = sim::windowOf(window);
  if (w == nullptr) return sim::kInvalidHandle;
  if (value == nullptr) return E_POINTER;
  if (attribute == DWMWA_CLOAKED && size == sizeof(DWORD)) {
    DWORD cloaked = w->cloaked ? sim::kCloakedByShell : 0;
    std::memcpy(value, &cloaked, sizeof cloaked);
    return S_OK;
  }
  if (attribute == DWMWA_EXTENDED_FRAME_BOUNDS && size == sizeof(RECT)) {
    RECT frame = sim::frameOf(*w);
    std::memcpy(value, &frame, sizeof frame);
    return S_OK;
  }
  return E_INVALIDARG;
}
