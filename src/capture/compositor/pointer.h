// The mouse pointer drawn into a BGRA picture, as Desktop Duplication
// describes its shapes. Pure: no platform call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvim {

// The shape kinds, numbered as DXGI_OUTDUPL_POINTER_SHAPE_TYPE numbers them.
enum class PointerKind : uint32_t { Monochrome = 1, Color = 2, MaskedColor = 4 };

// One pointer shape. Monochrome: `height` rows of a 1-bit AND mask, then as
// many rows of a 1-bit XOR mask (most significant bit leftmost). Colour:
// BGRA rows, alpha-blended. Masked colour: BGRA rows whose alpha byte is 0
// where the colour replaces the pixel and 0xFF where it is XORed with it.
// Rows are `pitch` bytes apart.
struct PointerShape {
  PointerKind kind = PointerKind::Color;
  int32_t width = 0;
  int32_t height = 0; // of the pointer as drawn (half a monochrome buffer's rows)
  int32_t pitch = 0;
  int32_t hotX = 0; // the hot spot, from the shape's top-left
  int32_t hotY = 0;
  std::vector<uint8_t> bytes;
};

// What the capture knows of the pointer: its shape, whether it shows on the
// monitor, and the shape's top-left in the monitor's pixels.
struct PointerState {
  PointerShape shape;
  bool hasShape = false;
  bool visible = false;
  int32_t x = 0;
  int32_t y = 0;
};

// A rectangle of picture pixels.
struct PixelRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Whether the shape's bytes hold what its size, kind and pitch promise.
bool pointerShapeComplete(const PointerShape& shape);

// The rectangle of a `width` x `height` picture the shape covers with its
// top-left at (x, y): empty (0 x 0) when none of it is on the picture.
PixelRect pointerCover(const PointerShape& shape, int32_t x, int32_t y, int32_t width,
                       int32_t height);

// Draws the shape with its top-left at (x, y) onto BGRA rows `pitch` bytes
// apart, clipped to the picture's `width` x `height`. A shape that is not
// complete draws nothing.
void drawPointer(const PointerShape& shape, int32_t x, int32_t y, uint8_t* picture, int32_t width,
                 int32_t height, size_t pitch);

} // namespace tarvim
