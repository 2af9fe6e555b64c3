// HEVC and AV1 behind the stand-in encoders (the AMF runtime's HEVC and AV1
// components, the Media Foundation HEVC and AV1 transforms). On Linux the
// pictures are encoded by libx265 and an AV1 library loaded at run time, so
// that any decoder reads the stream; where a library cannot be loaded (a
// machine without it, the Windows build) a small writer of our own makes
// the stream instead (see fallbackWriter()).
//
// Both write what a low-latency hardware encoder writes: one output per
// input, no reordering, key frames only where asked (and the first).
//   HEVC: Annex-B; VPS, SPS and PPS before every IDR picture; IDR_W_RADL for
//         key frames, TRAIL_R pictures otherwise.
//   AV1:  a low-overhead bitstream (every OBU with its size field); a
//         temporal delimiter first in every frame, the sequence header after
//         it in every key frame.
#pragma once

#include "pcm_h264.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

enum class VideoCodec { H264, Hevc, Av1 };

struct CodecSettings {
  VideoCodec codec = VideoCodec::Hevc;
  int width = 0; // even
  int height = 0;
  double fps = 30.0;
  int64_t bitrate = 4000000; // bits per second
  int bitDepth = 8;          // 8 (Main) or 10 (Main 10 / AV1 10 bit)
  VuiColour colour;          // written into the VUI / the colour config as given
};

// One 4:2:0 picture as the encoder's input surface holds it: NV12 for 8 bit,
// P010 for 10 bit (16-bit little-endian samples, the value in the top ten
// bits). `stride`: bytes a row in both planes; the chroma plane follows
// `height` rows of luma.
struct InputPicture {
  const uint8_t* data = nullptr;
  int stride = 0;
};

struct CodedFrame {
  std::vector<uint8_t> bytes;
  bool key = false; // an IDR picture / a key frame
};

class CodecEncoder {
public:
  virtual ~CodecEncoder() = default;
  // The next picture: a key frame when `key` (the first one always is). A
  // new `bitrate` applies from this picture on.
  virtual CodedFrame encode(const InputPicture& picture, bool key, int64_t bitrate) = 0;
  // What makes the bits: "x265", "libaom", "svt-av1" or "own writer".
  virtual const char* maker() const = 0;
};

// Null when the size cannot be encoded (odd, or under 16 pixels); `why`
// says so.
std::unique_ptr<CodecEncoder> openCodecEncoder(const CodecSettings& settings, std::string& why);

} // namespace sim
