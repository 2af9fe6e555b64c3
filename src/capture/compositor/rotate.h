// Turning a picture upright: Desktop Duplication hands a rotated output's
// image in the panel's own orientation, the desktop turned against the way
// the panel is turned.
#pragma once

#include "platform/os.h"

#include <cstddef>
#include <cstdint>

namespace tarvim {

// How far an output is turned clockwise, in degrees (0, 90, 180 or 270;
// 0 where the output says none).
int32_t rotationDegrees(DXGI_MODE_ROTATION rotation);

// The size of the image a duplication hands for a `width` x `height`
// desktop turned `degrees`: the sides swapped for 90 and 270.
inline int32_t panelWidth(int32_t width, int32_t height, int32_t degrees) {
  return degrees == 90 || degrees == 270 ? height : width;
}
inline int32_t panelHeight(int32_t width, int32_t height, int32_t degrees) {
  return degrees == 90 || degrees == 270 ? width : height;
}

// Copies a panel's BGRA image (rows `fromPitch` bytes apart) upright into
// `to`, a `width` x `height` desktop picture (rows `toPitch` bytes apart).
// For an output turned 90 degrees the desktop's top left corner is the
// image's bottom left one; for 270 its top right one.
void rotateCopy(const uint8_t* from, size_t fromPitch, int32_t width, int32_t height,
                int32_t degrees, uint8_t* to, size_t toPitch);

} // namespace tarvim
