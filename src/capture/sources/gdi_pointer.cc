#include "capture/sources/gdi_pointer.h"

namespace tarvim {

bool readGdiPointer(const RECT& monitor, GdiPointer& pointer) {
  pointer = GdiPointer();
  CURSORINFO cursor{};
  cursor.cbSize = sizeof cursor;
  if (!GetCursorInfo(&cursor) || !(cursor.flags & CURSOR_SHOWING) || cursor.hCursor == nullptr)
    return false;
  ICONINFO icon{};
  if (!GetIconInfo(cursor.hCursor, &icon)) return false;
  // The size is the mask's; a monochrome cursor (no colour bitmap) has its
  // AND and XOR masks one above the other. GetIconInfo hands over bitmaps
  // of its own.
  BITMAP mask{};
  bool sized = icon.hbmMask != nullptr && GetObjectW(icon.hbmMask, sizeof mask, &mask) != 0;
  bool monochrome = icon.hbmColor == nullptr;
  if (icon.hbmMask != nullptr) DeleteObject(icon.hbmMask);
  if (icon.hbmColor != nullptr) DeleteObject(icon.hbmColor);
  if (!sized || mask.bmWidth <= 0 || mask.bmHeight <= 0) return false;
  pointer.cursor = cursor.hCursor;
  pointer.width = static_cast<int32_t>(mask.bmWidth);
  pointer.height = static_cast<int32_t>(monochrome ? mask.bmHeight / 2 : mask.bmHeight);
  pointer.left = cursor.ptScreenPos.x - static_cast<int32_t>(icon.xHotspot) - monitor.left;
  pointer.top = cursor.ptScreenPos.y - static_cast<int32_t>(icon.yHotspot) - monitor.top;
  return pointer.height > 0;
}

void drawGdiPointer(HDC dc, const RECT& monitor) {
  GdiPointer pointer;
  if (!readGdiPointer(monitor, pointer)) return;
  DrawIconEx(dc, pointer.left, pointer.top, pointer.cursor, 0, 0, 0, nullptr, DI_NORMAL);
}

} // namespace tarvim
