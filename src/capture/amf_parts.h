// The AMF family of a stream's parts: the display capture (or a window's
// capture), the converter and the encoder on one context on the monitor's
// adapter.
#pragma once

#include "capture/amf_pipeline.h"
#include "capture/compositor/amf_converter.h"
#include "capture/encoders/amf_encoder.h"
#include "capture/parts.h"
#include "capture/sources/amf_display_capture.h"
#include "capture/sources/amf_window_pictures.h"
#include "capture/stream.h"
#include "platform/com_apartment.h"

#include <optional>

namespace tarvim {

class AmfParts : public CaptureParts {
public:
  AmfParts(amf::AMFFactory* factory, const CaptureStream& s, int64_t counterFrequency);
  bool open(int64_t bitrate) override;
  bool followSource(int64_t bitrate, std::vector<EncodedSample>& ready) override;
  void close() override;
  PartFailure failure() const override { return failure_; }
  void packetDelivered() override {}

private:
  std::optional<ComApartment> com_; // a window's graphics capture needs one; first in, last out
  amf::AMFFactory* factory_;
  const CaptureStream& s_;
  Pipeline p_;
  PartFailure failure_; // the converter's and the encoder's, and the set-up's
  AmfDisplayCapture capture_;
  AmfWindowPictures window_;
  AmfConverter converter_;
  AmfEncoder encoder_;
};

} // namespace tarvim
