// The display capture's surface made ready for the converter on the GPU: a
// turned monitor's picture turned upright, and the mouse pointer drawn, in a
// surface of our own (the capture may hand its own surface again, and it is
// not ours to draw on). With neither to do, the capture's surface goes on
// as it is.
#pragma once

#include "capture/amf_pipeline.h"
#include "capture/compositor/pointer_texture.h"
#include "platform/com_ref.h"
#include "platform/os.h"

#include <cstdint>
#include <vector>

namespace tarvim {

// Formats of four bytes a pixel, which are turned upright.
bool turnableFormat(int64_t format);
// 8-bit BGRA, which the pointer is drawn on.
bool pointerDrawable(int64_t format);

struct AmfOverlay {
  RECT monitor{}; // the monitor's place on the desktop, for the pointer
  ComRef<ID3D11DeviceContext> context;
  ComRef<ID3D11Texture2D> panel; // a CPU-readable copy of a turned monitor's picture
  int32_t panelWidth = 0;
  int32_t panelHeight = 0;
  std::vector<uint8_t> upright;
  PointerTexture pointerTexture;
};

// Replaces `surface` with the upright picture with the pointer on it, when
// there is anything to do. False when a call failed (`failedCall`, `code`):
// the surface is then as the capture gave it. A pointer that cannot be
// drawn is left out.
bool overlayCapture(Pipeline& p, AmfOverlay& overlay, ComRef<amf::AMFData>& surface,
                    const char*& failedCall, amf::AMF_RESULT& code);

// Before the device goes.
void releaseOverlay(AmfOverlay& overlay);

} // namespace tarvim
