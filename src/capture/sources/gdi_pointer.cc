#include "capture/sources/gdi_pointer.h"

namespace tarvim {

void drawGdiPointer(HDC dc, const RECT& monitor) {
  CURSORINFO cursor{};
  cursor.cbSize = sizeof cursor;
  if (!GetCursorInfo(&cursor) || !(cursor.flags & CURSOR_SHOWING) || cursor.hCursor == nullptr)
    return;
  ICONINFO icon{};
  if (!GetIconInfo(cursor.hCursor, &icon)) return;
  // GetIconInfo hands over bitmaps of its own; only the hot spot is used.
  if (icon.hbmMask != nullptr) DeleteObject(icon.hbmMask);
  if (icon.hbmColor != nullptr) DeleteObject(icon.hbmColor);
  int left = cursor.ptScreenPos.x - static_cast<int>(icon.xHotspot) - monitor.left;
  int top = cursor.ptScreenPos.y - static_cast<int>(icon.yHotspot) - monitor.top;
  DrawIconEx(dc, left, top, cursor.hCursor, 0, 0, 0, nullptr, DI_NORMAL);
}

} // namespace tarvim
