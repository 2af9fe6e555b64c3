// Which video codec a stream encodes, and at which bit depth.
#pragma once

#include <cstdint>
#include <string>

namespace tarvim {

enum class VideoCodec { H264, Hevc, Av1 };

struct CodecChoice {
  VideoCodec codec = VideoCodec::H264;
  int32_t bitDepth = 8; // 8, or 10 (HEVC Main 10, AV1 10 bit)
};

// As the "codec" option and onFormat spell it.
inline const char* codecName(VideoCodec codec) {
  switch (codec) {
  case VideoCodec::Hevc:
    return "hevc";
  case VideoCodec::Av1:
    return "av1";
  default:
    return "h264";
  }
}

inline bool codecFromName(const std::string& name, VideoCodec& codec) {
  if (name == "h264")
    codec = VideoCodec::H264;
  else if (name == "hevc")
    codec = VideoCodec::Hevc;
  else if (name == "av1")
    codec = VideoCodec::Av1;
  else
    return false;
  return true;
}

// As people name it in messages: "H.264", "HEVC", "AV1".
inline const char* codecTitle(VideoCodec codec) {
  switch (codec) {
  case VideoCodec::Hevc:
    return "HEVC";
  case VideoCodec::Av1:
    return "AV1";
  default:
    return "H.264";
  }
}

} // namespace tarvim
