// Milliseconds on the performance counter, and how long a call has been
// failing: the workers end a stream on a failure that persists, never on one
// that comes and goes.
#pragma once

#include "platform/os.h"

#include <cstdint>

inline int64_t monotonicMs() {
  LARGE_INTEGER now, frequency;
  if (!QueryPerformanceCounter(&now) || !QueryPerformanceFrequency(&frequency) ||
      frequency.QuadPart <= 0)
    return 0;
  return now.QuadPart / frequency.QuadPart * 1000 +
         now.QuadPart % frequency.QuadPart * 1000 / frequency.QuadPart;
}

struct FailureStreak {
  int64_t sinceMs = -1; // when the current run of failures began; -1: none
};

// Notes one result of a call: true once it has failed on every call for
// `limitMs` or longer. A success ends the streak.
inline bool persistsFor(FailureStreak& streak, bool failed, int64_t nowMs, int64_t limitMs) {
  if (!failed) {
    streak.sinceMs = -1;
    return false;
  }
  if (streak.sinceMs < 0) streak.sinceMs = nowMs;
  return nowMs - streak.sinceMs >= limitMs;
}
