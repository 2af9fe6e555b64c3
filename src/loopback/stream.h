// A running loopback capture: its record and its worker. startLoopback's
// slot holds one; openLoopbackStream's registry holds any number.
#pragma once

#include "addon/delivery.h"
#include "platform/handle.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace tarvim {

struct LoopbackStream {
  std::thread thread;
  std::atomic<bool> running{false};
  // Set by the handle's setPaused: the worker reads on into its own buffer,
  // which drops its oldest audio once full, and hands nothing over.
  std::atomic<bool> paused{false};
  DeliveryChannel tsfn;
  // Set by the stop, so that the worker's waits end at once instead of at
  // their next timeout; may be missing, and the waits then time out.
  UniqueHandle stopEvent;
  // Written before the worker starts, read-only afterwards.
  uint32_t targetPid = 0;
  bool includeTree = false;    // true: only that process tree; false: all but it
  bool system = false;         // the default playback device's whole mix instead (no target)
  size_t bufferFrames = 96000; // the worker's own buffer towards JavaScript (option "bufferMs")
  uint32_t channels = 1;       // 1: mono blocks; 2: the stereo mix interleaved (option "channels")
  bool announceFormat = false; // once the first client runs, onFormat hears channels and rate
};

// The worker: activates a process-loopback client (or, for `system`, a
// loopback client of the default playback device) and hands every packet
// over as a mono block until `running` is cleared. Borrows the record.
void loopbackLoop(LoopbackStream& stream);

// Called by the stop before it joins the worker.
inline void wakeWorker(LoopbackStream& stream) {
  if (stream.stopEvent) SetEvent(stream.stopEvent.get());
}

} // namespace tarvim
