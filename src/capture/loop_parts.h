// What the capture loop and its parts share: the pts of a performance-counter
// reading, and the one way a stream ends on a failure.
#pragma once

#include "capture/decisions.h"
#include "capture/stream.h"

#include <atomic>
#include <cstdint>

namespace tarvim {

// Performance-counter ticks as a pts (100 ns units), split so that
// ticks x 10^7 never overflows.
inline int64_t counterToPts(int64_t ticks, int64_t counterFrequency) {
  int64_t seconds = ticks / counterFrequency;
  int64_t rest = ticks % counterFrequency;
  return seconds * 10000000 + rest * 10000000 / counterFrequency;
}

// Ends the stream: onError, if given, hears why, with the platform's code.
inline void giveUp(CaptureStream& s, ErrorKind kind, const char* step, int64_t code) {
  reportFailure<EncodedPacket>(*s.tsfn, kind, step != nullptr ? step : "Captura falhou", code);
}

inline void giveUp(CaptureStream& s, const PartFailure& failure) {
  giveUp(s, failure.kind, failure.call, failure.code);
}

} // namespace tarvim
