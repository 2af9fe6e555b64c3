// What the capture loop and its parts share: the key-frame schedule, the pts of a
// performance-counter reading, and the one way a stream ends on a failure.
#pragma once

#include "capture/decisions.h"
#include "capture/stream.h"

#include <atomic>
#include <cstdint>

namespace tarvim {

// Every key frame the encoder takes, forced, requested or periodic, starts
// the interval again.
struct KeyframeSchedule {
  bool forceKey = true;      // until a key frame the stream needs has been taken by the encoder
  int64_t interval = 0;      // pts units; 0: no periodic key frames
  int64_t frameDuration = 0; // at the nominal rate, pts units
  int64_t lastKeyPts = 0;
  int64_t framesSinceKey = 0; // taken since the latest key frame, that one counted
};

// Order matters: while the first frame is pending a request is left standing,
// so it also marks the frame after the first.
enum class KeyReason { None, First, Requested, Periodic };
inline KeyReason keyframeDue(KeyframeSchedule& k, std::atomic<bool>& requested, int64_t pts) {
  if (k.forceKey) return KeyReason::First;
  if (requested.exchange(false)) return KeyReason::Requested;
  if (periodicKeyframeDue(pts - k.lastKeyPts, k.framesSinceKey, k.interval, k.frameDuration))
    return KeyReason::Periodic;
  return KeyReason::None;
}

// The encoder took the frame at `pts`, a key frame or not.
inline void frameTaken(KeyframeSchedule& k, KeyReason key, int64_t pts) {
  if (key != KeyReason::None) {
    k.forceKey = false;
    k.lastKeyPts = pts;
    k.framesSinceKey = 0;
  }
  ++k.framesSinceKey;
}

// Performance-counter ticks as a pts (100 ns units), split so that
// ticks x 10^7 never overflows.
inline int64_t counterToPts(int64_t ticks, int64_t counterFrequency) {
  int64_t seconds = ticks / counterFrequency;
  int64_t rest = ticks % counterFrequency;
  return seconds * 10000000 + rest * 10000000 / counterFrequency;
}

// Ends the stream: onError, if given, hears why, with the platform's code.
inline void giveUp(CaptureStream& s, const char* step, int64_t code) {
  reportFailure<EncodedPacket>(*s.tsfn, step != nullptr ? step : "Captura falhou", code);
}

} // namespace tarvim
