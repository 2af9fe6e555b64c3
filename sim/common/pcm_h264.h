// A tiny lossless H.264 writer for the stand-in encoders: every macroblock
// is I_PCM (its samples as they are), Baseline profile, CAVLC. Any decoder
// reads it and gives back the NV12 picture it was given.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

// The colour description an SPS's VUI carries (H.264 Annex E code points);
// nothing at all is written unless `signalled`, and no colour description
// (only the range) unless `described`.
struct VuiColour {
  bool signalled = false;
  bool fullRange = false;
  bool described = false;
  uint8_t primaries = 2; // 2: unspecified
  uint8_t transfer = 2;
  uint8_t matrix = 2;
};

struct PcmH264Writer {
  int width = 0;
  int height = 0;
  VuiColour colour;
  int level = 40;    // level_idc of the SPS (H.264 level times ten)
  int frameNum = 0; // since the last IDR, modulo 16
  int idrCount = 0;
};

// Annex-B bytes of one picture from NV12 (`stride` bytes a row in both
// planes, the chroma plane right after `height` rows of luma): SPS and PPS
// first when `headers`, then an IDR slice when `idr`, else a non-IDR I slice.
std::vector<uint8_t> writePcmPicture(PcmH264Writer& writer, const uint8_t* nv12, int stride,
                                     bool idr, bool headers);

// SPS and PPS alone, as a transform keeps them in its output type.
std::vector<uint8_t> writePcmHeaders(const PcmH264Writer& writer);

} // namespace sim
