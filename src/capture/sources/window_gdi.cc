#include "capture/sources/window_gdi.h"

#include "capture/sources/gdi_pointer.h"

namespace tarvim {

bool windowStepFailed(DesktopSource& s, const char* call, HRESULT hr) {
  if (!IsWindow(s.window)) {
    s.windowClosed = true;
    return failedWith(s, kWindowClosed, kInvalidWindowHandle, ErrorKind::WindowClosed);
  }
  return failedWith(s, call, hr);
}

bool windowClientArea(DesktopSource& s, RECT& onDesktop) {
  RECT client{};
  POINT origin{0, 0};
  if (!GetClientRect(s.window, &client) || !ClientToScreen(s.window, &origin))
    return windowStepFailed(s, "GetClientRect falhou", E_FAIL);
  onDesktop = RECT{origin.x, origin.y, origin.x + client.right - client.left,
                   origin.y + client.bottom - client.top};
  return true;
}

bool openWindowGdi(DesktopSource& s) {
  s.kind = DesktopKind::WindowGdi;
  s.rotation = 0;
  RECT client{};
  if (!windowClientArea(s, client)) return false;
  resizePicture(s, client.right - client.left, client.bottom - client.top);
  s.screenDc = GetDC(s.window);
  if (s.screenDc == nullptr) return windowStepFailed(s, "GetDC falhou", E_FAIL);
  s.memoryDc = CreateCompatibleDC(s.screenDc);
  if (s.memoryDc == nullptr) return failedWith(s, "CreateCompatibleDC falhou", E_FAIL);
  // A minimized window has no client area: its DIB waits for its size.
  return s.width <= 0 || s.height <= 0 || makeDib(s);
}

// A window that shrank to nothing (minimized) keeps its last picture; one
// that took another size gets a DIB of it, and the stream follows.
DesktopFrame takeWindowGdi(DesktopSource& s, int64_t& presentTicks, uint8_t* picture) {
  presentTicks = 0;
  RECT client{};
  if (!windowClientArea(s, client)) return DesktopFrame::Failed;
  int32_t width = client.right - client.left;
  int32_t height = client.bottom - client.top;
  if (IsIconic(s.window) || width <= 0 || height <= 0)
    return s.width > 0 ? blackUntilFirst(s, picture, nullptr) : DesktopFrame::Same;
  if (width != s.width || height != s.height || s.dib == nullptr) {
    closeDib(s);
    s.memoryDc = CreateCompatibleDC(s.screenDc);
    if (s.memoryDc == nullptr) {
      failedWith(s, "CreateCompatibleDC falhou", E_FAIL);
      return DesktopFrame::Failed;
    }
    resizePicture(s, width, height);
    if (!makeDib(s)) return DesktopFrame::Failed;
    return DesktopFrame::Resized;
  }
  PictureRect area = pictureArea(s); // the DIB's: even sides
  if (!BitBlt(s.memoryDc, 0, 0, area.width, area.height, s.screenDc, 0, 0, SRCCOPY)) {
    windowStepFailed(s, "BitBlt falhou", E_FAIL);
    return DesktopFrame::Failed;
  }
  if (s.drawPointer) drawGdiPointer(s.memoryDc, client);
  GdiFlush(); // the DIB's bits are complete only after GDI's batch ends
  copyRows(s, static_cast<const uint8_t*>(s.dibBits), static_cast<size_t>(area.width) * 4, picture);
  s.hasPicture = true;
  return DesktopFrame::New;
}

} // namespace tarvim
