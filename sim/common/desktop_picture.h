// The scenario's desktop picture, as every stand-in screen source shows it:
// the duplication, GDI's screen DC and the AMF display capture.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// Paints the desktop's area at (left, top) into BGRA rows of `pitch` bytes.
void paintDesktop(uint8_t* bgra, int32_t left, int32_t top, int32_t width, int32_t height,
                  size_t pitch);

// The `width` x `height` desktop area at (left, top) as a panel turned
// `degrees` clockwise scans it out: turned against the panel's turn, its
// rows (`pitch` bytes apart) `height` long for 90 and 270. A panel turned 90
// degrees has its first row down the desktop's right side, its first column
// along the desktop's top.
void paintPanel(uint8_t* bgra, int32_t left, int32_t top, int32_t width, int32_t height,
                int32_t degrees, size_t pitch);

} // namespace sim
