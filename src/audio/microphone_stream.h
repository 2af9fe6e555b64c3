// A running microphone (or other capture device) stream: its record and its
// worker. Any number run at once, each with its own record, worker and
// channel.
#pragma once

#include "addon/delivery.h"
#include "platform/handle.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace tarvim {

struct MicrophoneStream {
  std::thread thread;
  std::atomic<bool> running{false};
  // Set by the handle's setPaused: the worker reads on into its own buffer,
  // which drops its oldest audio once full, and hands nothing over.
  std::atomic<bool> paused{false};
  DeliveryChannel tsfn;
  // Set by the stop, so that the worker's waits end at once.
  UniqueHandle stopEvent;
  // Written before the worker starts, read-only afterwards.
  std::u16string deviceId;     // empty: the default capture device, followed when it changes
  size_t bufferFrames = 96000; // the worker's own buffer towards JavaScript (option "bufferMs")
  uint32_t channels = 0;       // 0: the device's own channel count (option "channels")
};

// The worker: records the device as 48 kHz float until `running` is cleared
// or the device is lost. Borrows the record.
void microphoneLoop(MicrophoneStream& stream);

// Called by the stop before it joins the worker.
inline void wakeWorker(MicrophoneStream& stream) {
  if (stream.stopEvent) SetEvent(stream.stopEvent.get());
}

} // namespace tarvim
