#include "capture/sources/duplication_pointer.h"

namespace tarvim {
namespace {

bool readShape(IDXGIOutputDuplication* duplication, UINT size, PointerShape& shape) {
  shape.bytes.resize(size);
  UINT required = 0;
  DXGI_OUTDUPL_POINTER_SHAPE_INFO info{};
  HRESULT hr = duplication->GetFramePointerShape(size, shape.bytes.data(), &required, &info);
  if (hr == kDxgiMoreData && required > size) { // the shape grew since the frame said its size
    shape.bytes.resize(required);
    hr = duplication->GetFramePointerShape(required, shape.bytes.data(), &required, &info);
  }
  if (FAILED(hr)) return false;
  shape.kind = static_cast<PointerKind>(info.Type);
  shape.width = static_cast<int32_t>(info.Width);
  // A monochrome shape's height counts both of its masks.
  shape.height = static_cast<int32_t>(
      info.Type == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME ? info.Height / 2 : info.Height);
  shape.pitch = static_cast<int32_t>(info.Pitch);
  shape.hotX = info.HotSpot.x;
  shape.hotY = info.HotSpot.y;
  return pointerShapeComplete(shape);
}

} // namespace

bool takePointerUpdate(IDXGIOutputDuplication* duplication, const DXGI_OUTDUPL_FRAME_INFO& info,
                       PointerState& pointer) {
  bool wasShown = pointer.visible && pointer.hasShape;
  bool changed = false;
  if (info.PointerShapeBufferSize > 0) {
    pointer.hasShape = readShape(duplication, info.PointerShapeBufferSize, pointer.shape);
    changed = true;
  }
  if (info.LastMouseUpdateTime.QuadPart != 0) {
    const DXGI_OUTDUPL_POINTER_POSITION& at = info.PointerPosition;
    changed = changed || pointer.visible != (at.Visible != FALSE) ||
              (at.Visible && (pointer.x != at.Position.x || pointer.y != at.Position.y));
    pointer.visible = at.Visible != FALSE;
    if (pointer.visible) {
      pointer.x = at.Position.x;
      pointer.y = at.Position.y;
    }
  }
  return changed && (wasShown || (pointer.visible && pointer.hasShape));
}

} // namespace tarvim
