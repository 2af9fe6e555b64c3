// The one running screen-capture stream: its record and its worker.
#pragma once

#include "addon/delivery.h"
#include "amf/gpu.h"
#include "capture/amf_pipeline.h"
#include "capture/decisions.h"
#include "capture/encoders/codec.h"
#include "platform/handle.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace tarvim {

// Which pipeline a stream runs: the AMF runtime's, or Desktop Duplication
// (GDI where it is missing) with Media Foundation's transforms.
enum class CaptureApi { Amf, MediaFoundation };

// What a stream's loop counts, read by its handle's stats() at any time.
struct CaptureCounts {
  std::atomic<int64_t> taken{0}; // new pictures the source gave
  std::atomic<int64_t> encoded{
      0}; // frames the encoder took (a paced source's last picture again too)
  std::atomic<int64_t> delivered{0}; // packets handed over towards JavaScript
  std::atomic<int64_t> dropped{0}; // pictures not encoded: refused, or missed from a shared source
};

struct CaptureStream {
  std::thread thread;
  // The stream stopped before this one started, whose worker may still be
  // tearing down: owned here, joined and freed by this one's worker first.
  CaptureStream* previous = nullptr;
  std::atomic<bool> running{false};
  std::atomic<bool> keyframeRequested{false};
  std::atomic<int64_t> pendingBitrate{0}; // 0: nothing posted
  DeliveryChannel tsfn;
  UniqueHandle stopEvent; // set by the stop (Media Foundation streams)
  std::shared_ptr<CaptureCounts> counts =
      std::make_shared<CaptureCounts>(); // outlives the record for its handle
  // Set by the worker as its last act: joining it now cannot wait.
  std::atomic<bool> finished{false};
  // Written before the worker starts, read-only afterwards.
  int32_t monitor = 0;
  CaptureApi api = CaptureApi::Amf;
  MonitorRecord monitorRecord; // the monitor as listMonitors gives it
  MonitorTarget target;        // the monitor's adapter and its index there
  int32_t fps = 60;
  int32_t maxHeight = 0; // 0 or less: no limit
  // The "size" option: every display mode is letterboxed into it; 0 x 0
  // when not given, and the output follows the display (and maxHeight).
  FrameSize fixedSize{0, 0};
  // The "region" option: the part of the monitor captured, measured from
  // the monitor's top left corner (`region`) and in desktop coordinates
  // (`regionOnDesktop`, as onFormat tells it); width 0: the whole monitor.
  // `region` is what is encoded: an odd side cropped to the even one below.
  PictureRect region{0, 0, 0, 0};
  PictureRect regionOnDesktop{0, 0, 0, 0};
  // The "window" option: that window's client area is captured instead of
  // the monitor (then the one it is mostly on); null: the monitor.
  HWND window = nullptr;
  int64_t bitrate = 8000000;
  // The "keyframeInterval" option, in pts units (100 ns); 0: no periodic key frames.
  int64_t keyframeInterval = kDefaultKeyframeInterval;
  CodecChoice codec;  // the "codec" and "bitDepth" options
  bool cursor = true; // the mouse pointer drawn into the pictures (Media Foundation path)
};

// The worker: builds the pipeline, streams until `running` is cleared, tears
// the pipeline down. Borrows the record; never frees it nor releases `tsfn`.
void captureLoop(CaptureStream& stream);

// Called by the stop: a self-paced source's loop
// sees `running` within one turn (or one set-up step); a loop pacing its
// source waits for the next frame on `stopEvent` too.
inline void wakeWorker(CaptureStream& stream) {
  if (stream.stopEvent) SetEvent(stream.stopEvent.get());
}

} // namespace tarvim
