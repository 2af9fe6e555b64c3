// Opening an H.264 encoder once to see whether the runtime accepts a mode.
#pragma once

#include "amf/amf.h"

namespace tarvim {

struct EncoderTrial {
  int32_t width;
  int32_t height;
  int32_t fps;
  int64_t targetBitrate;
};

// Makes an encoder component on `context`, sets its ultra-low-latency
// settings for `trial`, initialises it for NV12 at the trial's size, then
// terminates and releases it. Answers Init's result, or AMF_FAIL when no
// component could be made.
amf::AMF_RESULT tryEncoder(amf::AMFFactory* factory, amf::AMFContext* context,
                           const EncoderTrial& trial);

} // namespace tarvim
