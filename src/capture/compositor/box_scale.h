// A picture scaled on the CPU, where the video processor does not scale:
// each output pixel is the mean of the source pixels under it (a box
// filter), so a downscaled desktop keeps thin lines and text as grey
// instead of dropping whole rows and columns. Upscaled, each output pixel
// takes the source pixel it falls in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvim {

// `from`: width x height pixels of 4 bytes, `pitch` bytes a row; `to`:
// toWidth x toHeight of them, `toPitch` bytes a row. Every byte of a pixel
// is averaged alike.
void boxScale(const uint8_t* from, size_t pitch, int32_t width, int32_t height, uint8_t* to,
              size_t toPitch, int32_t toWidth, int32_t toHeight);

} // namespace tarvim
