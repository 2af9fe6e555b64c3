// The AMF runtime's display capture as a picture source: a monitor's
// pictures as surfaces on the context's device, paced by the capture
// itself (it answers AMF_REPEAT at once until its next frame is due).
#pragma once

#include "capture/amf_pipeline.h"
#include "capture/parts.h"

#include <cstdint>

namespace tarvim {

// The display capture at `fps`, initialised; then its size and format are
// read into `p`.
PipelineStep openCapture(amf::AMFFactory* factory, Pipeline& p, const MonitorTarget& target,
                         uint32_t fps);

// The capture's current upright size, format and rotation, as it reports
// them; a size it does not report stays as it was (1920 x 1080 at first).
void readCaptureFormat(const Pipeline& p, int32_t& width, int32_t& height, int64_t& format,
                       int32_t& rotation);

// False when they are what the pipeline was built for; otherwise
// `width`, `height`, `format` and `rotation` hold the new ones.
bool captureFormatChanged(const Pipeline& p, int32_t& width, int32_t& height, int64_t& format,
                          int32_t& rotation);

struct SharedDisplayCapture;

// One stream's view of its monitor's shared capture
// (sources/shared_display_capture.h).
class AmfDisplayCapture : public PictureSource {
public:
  AmfDisplayCapture(Pipeline& p, int64_t counterFrequency)
      : p_(p), counterFrequency_(counterFrequency) {}
  bool pacedByLoop() const override { return false; }
  // A new size or format (a mode change, HDR turned on or off, a
  // full-screen program at its own size) is Resized with the first picture
  // in it; `p` then holds the new size and format. A stream at a lower rate
  // than the capture was made at (by another stream) takes a picture no
  // sooner than about one of its own frames after the one before.
  Take take(Picture& picture) override;
  bool hasPicture() const override { return true; }
  void describe(StreamFormat& format) const override;
  // The stream's frame rate, before the first take.
  void setRate(int32_t fps) { fps_ = fps; }
  // The pipeline was (re)built on `capture` (attachDisplayCapture): the
  // pictures taken from now on are this stream's.
  void attach(SharedDisplayCapture* capture);
  void detach();
  // Before the pipeline is built again.
  void reset() {
    failure = PartFailure();
    streak_ = FailureStreak();
  }
  SharedDisplayCapture*& shared() { return shared_; }

private:
  Pipeline& p_;
  int64_t counterFrequency_;
  FailureStreak streak_;
  SharedDisplayCapture* shared_ = nullptr;
  uint64_t seen_ = 0; // the number of the capture's latest picture this stream had
  int32_t fps_ = 0;
  int64_t minGapPts_ = 0; // 100 ns; 0: every picture
  int64_t lastPts_ = 0;
};

} // namespace tarvim
