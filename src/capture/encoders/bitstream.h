// What the stream's own headers say, and packets made whole: every key
// frame carries its headers (HEVC: VPS, SPS and PPS; AV1: the sequence
// header), every AV1 frame starts with a temporal delimiter and every OBU
// has its size field, whatever the encoder left out.
#pragma once

#include "capture/encoders/codec.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvim {

// What the latest headers said.
struct StreamHeaders {
  // As WebCodecs names it: "avc1.640028", "hvc1.1.6.L120.B0", "av01.0.08M.10".
  std::string codecString;
  int64_t level = 0;    // times ten: H.264 4.2 is 42, HEVC 4.1 is 41, AV1 5.1 is 51
  int32_t bitDepth = 0; // 0 where the headers do not say
};

// The headers as the stream last carried them, across its packets.
struct BitstreamState {
  VideoCodec codec = VideoCodec::H264;
  std::vector<uint8_t> headers; // HEVC: VPS, SPS, PPS (Annex-B); AV1: the sequence header OBU
  bool reducedStillPicture = false;
  StreamHeaders said;
};

// One packet in output order: its headers noted (or given to it where a key
// frame lacks them), its AV1 framing completed, and for HEVC and AV1
// `keyframe` as the bitstream says (an IDR picture; a shown key frame). H.264
// packets are only read.
void tidyPacket(BitstreamState& state, std::vector<uint8_t>& bytes, bool& keyframe);

// Where no packet has said yet (a stream whose headers cannot be read): the
// string for the profile the stream asks for at `level` (times ten).
std::string fallbackCodecString(CodecChoice choice, int64_t level);

// The headers in one packet, if it has them (empty codecString otherwise).
StreamHeaders readHeaders(VideoCodec codec, const uint8_t* bytes, size_t size);

} // namespace tarvim
