// The capture pipeline's pure decisions.
#pragma once

#include <cstdint>

namespace tarvim {

struct FrameSize {
  int32_t width;
  int32_t height;
};

// Scales down to `maxHeight` (when positive and smaller than the capture)
// keeping the aspect ratio to within truncation, then makes both sides even.
inline FrameSize outputSize(int32_t width, int32_t height, int32_t maxHeight) {
  FrameSize out{width, height};
  if (maxHeight > 0 && height > maxHeight) {
    out.height = maxHeight;
    out.width = static_cast<int32_t>(static_cast<int64_t>(maxHeight) * width / height);
  }
  out.width &= ~1;
  out.height &= ~1;
  return out;
}

// Frames between periodic key frames: two seconds at the nominal rate. A
// rate of 0 or less gives none (0); key frames then come only from the first
// frame and from requests.
inline int64_t keyframeInterval(int32_t fps) {
  return fps > 0 ? 2 * static_cast<int64_t>(fps) : 0;
}

inline bool periodicKeyframeDue(int64_t frameCount, int64_t interval) {
  return interval > 0 && frameCount % interval == 0;
}

// IDR (0) and I (1) pictures start a decodable sequence.
inline bool isKeyframeType(int64_t outputDataType) {
  return static_cast<uint64_t>(outputDataType) <= 1;
}

// start + durationMs milliseconds in nanoseconds, held at the ends of the
// int64 range instead of wrapping round (a wrapped deadline would lie in the
// past for a very long run, or in the future for a very negative one).
inline int64_t deadlineAfter(int64_t startNs, int64_t durationMs) {
  constexpr int64_t kNsPerMs = 1000000;
  constexpr int64_t kLatest = INT64_MAX;
  constexpr int64_t kEarliest = INT64_MIN;
  int64_t span = 0;
  if (__builtin_mul_overflow(durationMs, kNsPerMs, &span))
    return durationMs > 0 ? kLatest : kEarliest;
  int64_t deadline = 0;
  if (__builtin_add_overflow(startNs, span, &deadline)) return span > 0 ? kLatest : kEarliest;
  return deadline;
}

} // namespace tarvim
