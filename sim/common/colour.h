// Colour for the stand-ins: RGB to Y'CbCr as a converter makes it (BT.601 or
// BT.709, limited or full range), and the VUI colour description an encoder
// writes for what a Media Foundation type says of its colour.
#pragma once

#include "pcm_h264.h"

#include <cstdint>
#include <initializer_list>
#include <utility>

namespace sim {

// Weights times 256: Y = yOffset + (yr R + yg G + yb B + 128) >> 8, and Cb, Cr
// around 128 the same way. Each row is rounded so that grey stays neutral
// and white reaches the top of the range.
struct YuvWeights {
  int yr, yg, yb, ur, ug, ub, vr, vg, vb, yOffset;
};

constexpr int roundedWeight(double x) {
  return static_cast<int>(x >= 0 ? x + 0.5 : x - 0.5);
}

constexpr YuvWeights yuvWeights(bool bt709, bool fullRange) {
  const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114;
  const double luma = (fullRange ? 255.0 : 219.0) / 255.0 * 256.0;
  const double chroma = (fullRange ? 255.0 : 224.0) / 255.0 * 256.0;
  const int yr = roundedWeight(kr * luma), yb = roundedWeight(kb * luma);
  const int ur = roundedWeight(-kr / (1 - kb) / 2 * chroma), ub = roundedWeight(chroma / 2);
  const int vb = roundedWeight(-kb / (1 - kr) / 2 * chroma), vr = ub;
  return {yr,       roundedWeight(luma) - yr - yb,
          yb,       ur,
          -ub - ur, ub,
          vr,       -vr - vb,
          vb,       fullRange ? 0 : 16};
}

// Full-range chroma rounds up to 256 for a pure primary: held to a byte.
inline uint8_t toByte(int value) {
  return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}
inline uint8_t lumaOf(const YuvWeights& w, int r, int g, int b) {
  return toByte(w.yOffset + ((w.yr * r + w.yg * g + w.yb * b + 128) >> 8));
}
inline uint8_t cbOf(const YuvWeights& w, int r, int g, int b) {
  return toByte(128 + ((w.ur * r + w.ug * g + w.ub * b + 128) >> 8));
}
inline uint8_t crOf(const YuvWeights& w, int r, int g, int b) {
  return toByte(128 + ((w.vr * r + w.vg * g + w.vb * b + 128) >> 8));
}

// What a media type says of its colour: MF_MT_VIDEO_PRIMARIES,
// MF_MT_TRANSFER_FUNCTION, MF_MT_YUV_MATRIX and MF_MT_VIDEO_NOMINAL_RANGE,
// 0 where the attribute is absent (each enumeration's "unknown").
struct MfColour {
  uint32_t primaries = 0, transfer = 0, matrix = 0, range = 0;
};

// The documented values of each attribute run from 0 to one below these.
constexpr uint32_t kMfPrimariesEnd = 14, kMfTransferEnd = 20, kMfMatrixEnd = 13, kMfRangeEnd = 5;

inline bool validMfColour(const MfColour& c) {
  return c.primaries < kMfPrimariesEnd && c.transfer < kMfTransferEnd && c.matrix < kMfMatrixEnd &&
         c.range < kMfRangeEnd;
}

// The VUI an H.264 encoder writes for that description: nothing where the
// type says nothing, H.264's "unspecified" (2) for what it leaves out or
// has no code point for.
inline VuiColour vuiOf(const MfColour& c) {
  auto pick = [](uint32_t value, std::initializer_list<std::pair<uint32_t, uint8_t>> table) {
    for (const auto& entry : table)
      if (entry.first == value) return entry.second;
    return uint8_t{2};
  };
  VuiColour v;
  v.described = c.primaries != 0 || c.transfer != 0 || c.matrix != 0;
  v.signalled = v.described || c.range != 0;
  v.fullRange = c.range == 1; // MFNominalRange_0_255
  v.primaries = pick(c.primaries, {{2, 1},
                                   {3, 4},
                                   {4, 5},
                                   {5, 6},
                                   {6, 7},
                                   {7, 22},
                                   {8, 6},
                                   {9, 9},
                                   {10, 10},
                                   {11, 11},
                                   {13, 12}});
  v.transfer = pick(c.transfer, {{1, 8},
                                 {4, 4},
                                 {5, 1},
                                 {6, 7},
                                 {7, 13},
                                 {8, 5},
                                 {9, 9},
                                 {10, 10},
                                 {13, 14},
                                 {15, 16},
                                 {16, 18},
                                 {19, 17}});
  v.matrix = pick(c.matrix, {{1, 1},
                             {2, 6},
                             {3, 7},
                             {4, 9},
                             {5, 10},
                             {6, 0},
                             {7, 4},
                             {8, 8},
                             {9, 11},
                             {10, 12},
                             {11, 13},
                             {12, 14}});
  return v;
}

} // namespace sim
