// The mouse pointer drawn into a picture that is on the GPU: the pictures's
// pixels under the pointer are copied to a small staging texture, read,
// blended on the CPU and written back.
#pragma once

#include "capture/compositor/pointer.h"
#include "capture/sources/gdi_pointer.h"
#include "platform/com_ref.h"
#include "platform/os.h"

#include <vector>

namespace tarvim {

struct PointerTexture {
  ComRef<ID3D11Texture2D> staging; // CPU-readable, at least the shape's size
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels; // the covered pixels, blended
  // For a pointer GDI draws: a memory DC and the DIB section in it, at
  // least the pointer's size.
  HDC dc = nullptr;
  HBITMAP dib = nullptr;
  HGDIOBJ replaced = nullptr;
  void* dibBits = nullptr;
  int32_t dibWidth = 0;
  int32_t dibHeight = 0;
};

// Draws the visible pointer into `target` (BGRA, `width` x `height`). False
// when a call failed: the picture is then as it was, without the pointer.
bool drawPointerOnTexture(ID3D11Device* device, ID3D11DeviceContext* context,
                          PointerTexture& texture, ID3D11Texture2D* target, int32_t width,
                          int32_t height, const PointerState& pointer);

// The same for the pointer as GDI reports it, drawn by GDI itself onto the
// pixels under it.
bool drawGdiPointerOnTexture(ID3D11Device* device, ID3D11DeviceContext* context,
                             PointerTexture& texture, ID3D11Texture2D* target, int32_t width,
                             int32_t height, const GdiPointer& pointer);

void releasePointerTexture(PointerTexture& texture);

} // namespace tarvim
