// The Media Foundation family of a stream's parts: the monitor's picture
// (Desktop Duplication, or GDI), the video processor and an H.264 encoder
// transform.
#pragma once

#include "capture/compositor/video_processor.h"
#include "capture/encoders/mf_encoder.h"
#include "capture/mf_pipeline.h"
#include "capture/parts.h"
#include "capture/sources/desktop_source.h"
#include "capture/stream.h"
#include "platform/com_apartment.h"

#include <vector>

namespace tarvim {

// The desktop source's pictures, taken into the video processor's input
// (its texture on the GPU, or its buffer in system memory).
class DesktopPictures : public PictureSource {
public:
  DesktopPictures(DesktopSource& source, MfPipeline& p, int64_t counterFrequency)
      : source_(source), p_(p), counterFrequency_(counterFrequency) {}
  bool pacedByLoop() const override { return true; }
  Take take(Picture& picture) override;
  bool hasPicture() const override { return source_.hasPicture; }
  void describe(StreamFormat& format) const override;
  // For a new source.
  void reset() {
    failure = PartFailure();
    streak_ = FailureStreak();
  }

private:
  DesktopSource& source_;
  MfPipeline& p_;
  int64_t counterFrequency_;
  FailureStreak streak_; // every take failing: the source failed for good
};

class MfParts : public CaptureParts {
public:
  MfParts(const CaptureStream& s, int64_t counterFrequency);
  bool open(int64_t bitrate) override;
  bool followSource(int64_t bitrate, std::vector<EncodedSample>& ready) override;
  void close() override;
  PartFailure failure() const override;
  // A packet clears an earlier passing failure, not the one that just
  // broke the encoder (its packets read before it still go out first).
  void packetDelivered() override {
    if (!encoder_.failed()) clearFailure(p_);
  }
  bool encoderFailed() const override { return encoder_.failed(); }
  bool encoderFailing() const override { return encoder_.failing(); }
  bool replaceEncoder(int64_t bitrate) override;

private:
  bool openTransforms(int64_t bitrate);
  bool openTransformsOnce(int64_t bitrate, bool gpu);
  bool openVideoProcessorFor(bool processorPlaces);
  bool openProcessorInMemory();
  void closeTransforms();

  ComApartment com_; // first in, last out
  const CaptureStream& s_;
  int64_t counterFrequency_;
  bool started_ = false;            // MFStartup succeeded
  const char* setupCall_ = nullptr; // a set-up failure outside the transforms
  int64_t setupCode_ = 0;
  ErrorKind setupKind_ = ErrorKind::Platform;
  DesktopSource source_;
  MfPipeline p_;
  FrameSize processorFrame_{0, 0}; // the processor's frame where it is not the encoder's
  std::vector<EncoderCandidate> candidates_;
  int64_t encoderDevice_ =
      0; // the source's device (DesktopSource::devices) the encoder was opened on
  DesktopPictures pictures_;
  VideoProcessor processor_;
  MfEncoder encoder_;
};

} // namespace tarvim
