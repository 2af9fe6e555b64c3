// A pause of about one millisecond that really ends after about one
// millisecond: Sleep(1) lasts a scheduler tick (often 15.6 ms) on Windows, and
// Sleep(0) only yields, which spins a core when there is nothing else to run.
// A high-resolution waitable timer (Windows 10 1803 and later) wakes on time;
// older systems get a plain waitable timer, which may last a tick.
#pragma once

#include "platform/handle.h"
#include "platform/os.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

inline UniqueHandle makeShortWaitTimer() {
  HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                        TIMER_ALL_ACCESS);
  if (timer == nullptr) timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
  return UniqueHandle(timer);
}

inline void waitAboutOneMillisecond(HANDLE timer) {
  LARGE_INTEGER due;
  due.QuadPart = -10000; // relative, in 100 ns units
  if (timer != nullptr && SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) &&
      WaitForSingleObject(timer, 100) == WAIT_OBJECT_0)
    return;
  Sleep(1); // without a timer: longer, but never a spin
}
