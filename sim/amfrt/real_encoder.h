// A real H.264 encoder behind the stand-in encoder (the "encoder real"
// scenario line, on in the embedded default): each submitted frame becomes a
// moving test pattern with its number drawn on it, encoded by openh264 at the
// encoder's size, frame rate and current target bit rate, so that what the
// module streams is a file any player opens. Where openh264 cannot be loaded
// (a machine without it, the Windows build) the pictures are written
// losslessly as I_PCM, which decodes as well at any bit rate.
#pragma once

#include "coded_video.h"
#include "pcm_h264.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace standin {

struct RealEncoder;
struct RealEncoderDeleter {
  void operator()(RealEncoder* encoder) const;
};
using RealEncoderPtr = std::unique_ptr<RealEncoder, RealEncoderDeleter>;

// Null for a size it cannot encode (odd, or under 16 pixels). Its SPS carries
// `colour` in its VUI. HEVC and AV1 at `bitDepth` 8 or 10 come from
// coded_video.h, the same pictures in NV12 or P010.
RealEncoderPtr openRealEncoder(int32_t width, int32_t height, double fps, int64_t bitrate,
                               const sim::VuiColour& colour = sim::VuiColour(),
                               sim::VideoCodec codec = sim::VideoCodec::H264, int bitDepth = 8);

// Frame `frame` of the pattern as Annex-B bytes and the picture type the
// encoder made of it ("OutputDataType": 0 IDR, 1 I, 2 P); an IDR with SPS and
// PPS when `idr`. A new `bitrate` applies from this frame on; `flash` makes
// the picture white. No bytes when the encoder skipped the frame.
// Where the converter put the picture in the frame (right and bottom one
// past it; all zero: the whole frame) and, with `fill`, the RGB colour it
// filled the rest with, in the converter's "ColorProfile" (-1: none).
struct Placement {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool fill = false;
  uint8_t r = 0, g = 0, b = 0;
  int64_t colorProfile = -1;
};
struct RealFrame {
  std::vector<uint8_t> bytes;
  int64_t type = 2;
};
// `bgra`: the converter's picture (the encoder's size, rows width x 4
// bytes), encoded in place of the pattern; its colour converted as the
// placement's colour profile says.
RealFrame encodeRealFrame(RealEncoder& encoder, int64_t frame, bool idr, int64_t bitrate,
                          bool flash = false, const Placement& placed = Placement(),
                          const uint8_t* bgra = nullptr);

} // namespace standin
