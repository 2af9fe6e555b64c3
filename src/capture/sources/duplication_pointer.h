// What an acquired Desktop Duplication frame says of the mouse pointer.
#pragma once

#include "capture/compositor/pointer.h"
#include "platform/os.h"

namespace tarvim {

// Takes the frame's news of the pointer into `pointer`: a new shape when
// the frame carries one (PointerShapeBufferSize), its place and whether it
// shows when the mouse was updated (LastMouseUpdateTime). The position is
// the shape's top-left on the duplicated output. True when the pointer as
// drawn may look different now. A shape that cannot be read leaves no
// pointer to draw rather than failing the frame.
bool takePointerUpdate(IDXGIOutputDuplication* duplication, const DXGI_OUTDUPL_FRAME_INFO& info,
                       PointerState& pointer);

} // namespace tarvim
