// A window's pictures for the AMF path: the window's capture
// (sources/window_graphics_capture.h, or sources/window_gdi.h) on the AMF
// context's own device, each new picture copied into a surface the runtime
// allocated there, which the converter takes as it takes the display
// capture's. Paced by the loop: a still window's last surface is encoded
// again.
#pragma once

#include "capture/amf_pipeline.h"
#include "capture/parts.h"
#include "capture/sources/desktop_source.h"
#include "capture/stream.h"

#include <cstdint>
#include <vector>

namespace tarvim {

class AmfWindowPictures : public PictureSource {
public:
  AmfWindowPictures(Pipeline& p, int64_t counterFrequency)
      : p_(p), counterFrequency_(counterFrequency) {}
  // The window's capture on the pipeline's device; `p` then holds its
  // client area's size. False with `failure` saying why.
  bool open(const CaptureStream& s);
  void close();
  bool pacedByLoop() const override { return true; }
  Take take(Picture& picture) override;
  bool hasPicture() const override { return static_cast<bool>(last_); }
  void describe(StreamFormat& format) const override;
  void reset() {
    failure = PartFailure();
    streak_ = FailureStreak();
  }

private:
  bool copyIntoSurface(ComRef<amf::AMFData>& surface, bool gpu);
  void setPictureSize();

  Pipeline& p_;
  int64_t counterFrequency_;
  DesktopSource source_;
  std::vector<uint8_t> bytes_; // GDI's picture in memory
  ComRef<amf::AMFData> last_;
  bool owed_ = false; // a new picture not yet in a surface: tried again on the next take
  int64_t openedMs_ = 0;
  FailureStreak streak_;
};

} // namespace tarvim
