// One AMF display capture of a monitor for every stream of it. The first
// stream of a monitor makes it (a device on the monitor's adapter, a context
// and the display capture); later ones attach to it and build their own
// converter and encoder on its context, where its surfaces are read
// without a copy. Whichever stream asks first takes the next picture; each
// stream gets every picture taken after its last one, and a stream that
// asked too late for one misses it (`missed`). The capture goes with the
// last stream that detaches; a stream stopping never disturbs the others.
#pragma once

#include "amf/amf.h"
#include "capture/amf_pipeline.h"
#include "platform/com_ref.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tarvim {

struct SharedDisplayCapture {
  std::mutex mutex; // every call of the capture, and what follows, under it
  MonitorTarget target;
  uint32_t fps = 0;              // what it was made at (by its first stream)
  Pipeline own;                  // its device, context and capture; size, format and rotation
  std::atomic<int> chains{0};    // streams attached; changed under the registry's lock
  std::atomic<bool> lost{false}; // its device is gone: streams made again get a new capture
  // Under `mutex`: pictures taken so far (the latest is number `taken`),
  // and the capture's Init after a mode change, when it failed.
  uint64_t taken = 0;
  ComRef<amf::AMFData> latest;
  int64_t latestPts = 0;
  amf::AMF_RESULT initFailure = amf::AMF_OK;
};

// Attaches `p` to the monitor's capture, made at `fps` when none runs:
// `p.device` and `p.context` borrow the capture's (until the detach), and `p`'s size, format and
// rotation its report. Ready, or the step that failed (`p.failure`).
PipelineStep attachDisplayCapture(amf::AMFFactory* factory, Pipeline& p,
                                  const MonitorTarget& target, uint32_t fps,
                                  SharedDisplayCapture*& attached);

// Lets go of the capture; the last stream's detach terminates it.
void detachDisplayCapture(SharedDisplayCapture*& attached);

} // namespace tarvim
