// The loopback side's pure decisions: the mono mix, the channels option and
// executable names.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tarvim {

// One mono sample per stereo frame, the mean of its two channels in single
// precision; a silent packet (or one without data) gives zeros.
inline void mixToMono(const uint8_t* stereoFloats, uint32_t frames, bool silent,
                      std::vector<float>& out) {
  out.resize(frames);
  if (silent || stereoFloats == nullptr) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  for (uint32_t i = 0; i < frames; ++i) {
    float pair[2];
    std::memcpy(pair, stereoFloats + static_cast<size_t>(i) * sizeof pair, sizeof pair);
    out[i] = (pair[0] + pair[1]) * 0.5f;
  }
}

// The block JavaScript gets from one stereo packet: mixed to mono, or the
// interleaved pairs as they are.
inline void packetSamples(const uint8_t* stereoFloats, uint32_t frames, bool silent,
                          uint32_t channels, std::vector<float>& out) {
  if (channels != 2) return mixToMono(stereoFloats, frames, silent, out);
  out.resize(2 * static_cast<size_t>(frames));
  if (silent || stereoFloats == nullptr)
    std::fill(out.begin(), out.end(), 0.0f);
  else if (frames > 0)
    std::memcpy(out.data(), stereoFloats, out.size() * sizeof(float));
}

// The "channels" option: 1 (mono, the default) or 2; anything else is refused.
inline bool loopbackChannels(double requested, uint32_t& channels) {
  if (requested != 1 && requested != 2) return false;
  channels = static_cast<uint32_t>(requested);
  return true;
}

// The worker's own buffer towards JavaScript: 2 s of audio unless the
// "bufferMs" option says otherwise (100 ms to 60 s; what is not a positive
// number gives the default).
constexpr double kDefaultAudioBufferMs = 2000;
constexpr double kShortestAudioBufferMs = 100;
constexpr double kLongestAudioBufferMs = 60000;
constexpr int64_t kFramesPerMs = 48;
inline size_t audioBufferFrames(double ms) {
  if (!std::isfinite(ms) || ms <= 0) ms = kDefaultAudioBufferMs;
  ms = std::min(std::max(ms, kShortestAudioBufferMs), kLongestAudioBufferMs);
  return static_cast<size_t>(ms) * kFramesPerMs;
}

// The last component of a Windows or POSIX path: after its last "\" or "/".
inline std::string executableName(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

} // namespace tarvim
