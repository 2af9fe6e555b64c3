// The AMF converter as the compositor of AMF surfaces: the captured
// picture scaled (letterboxed into a fixed size where asked) to NV12 in GPU
// memory at the encoder's size.
#pragma once

#include "capture/amf_pipeline.h"
#include "capture/compositor/amf_overlay.h"
#include "capture/parts.h"

namespace tarvim {

// NV12 in GPU memory at the output size, from the captured size and format;
// a 10-bit or floating-point (HDR) desktop is described to the converter and
// tone-mapped to BT.709. With `letterbox` the picture is scaled into the
// output with its aspect ratio kept, centred, black around it.
PipelineStep openConverter(amf::AMFFactory* factory, Pipeline& p, FrameSize out,
                           bool letterbox = false);

class AmfConverter : public Compositor {
public:
  AmfConverter(Pipeline& p, PartFailure& failure) : p_(p), failure_(failure) {}
  // The captured picture turned upright and given the pointer first.
  bool compose(Picture& picture, int64_t pts, int64_t duration, EncoderInput& input) override;
  void reset() { overlay_ = submit_ = query_ = FailureStreak(); }
  AmfOverlay overlay;

private:
  Pipeline& p_;
  PartFailure& failure_;
  FailureStreak overlay_, submit_, query_;
};

} // namespace tarvim
