// The AMF H.264 encoder: NV12 surfaces in, Annex-B packets out.
#pragma once

#include "capture/amf_pipeline.h"
#include "capture/parts.h"

namespace tarvim {

// What the encoder is told beyond its size: the stream's controls (constant
// bit rate with the same peak, High profile, the level for size and rate,
// key frames only where forced), or the benchmark's four properties.
struct EncoderSettings {
  uint32_t fps = 60;
  int64_t bitrate = 0;
  bool streamControls = true;
};

// The encoder for NV12 at `out`. The ultra-low-latency usage is asked for
// first; where the encoder refuses it (at SetProperty or at Init), a new
// encoder is set up once more with the low-latency usage. `p.usage` says
// which one runs.
PipelineStep openEncoder(amf::AMFFactory* factory, Pipeline& p, FrameSize out,
                         const EncoderSettings& settings);

// The encoder component's id for the codec.
const wchar_t* encoderComponentOf(VideoCodec codec);

// The usage's name as the stream reports it.
const char* usageName(int64_t usage);

// The running encoder opened again at another size: terminated, told the new
// size and level, initialised.
PipelineStep reopenEncoder(Pipeline& p, FrameSize out, const EncoderSettings& settings);

class AmfEncoder : public Encoder {
public:
  AmfEncoder(Pipeline& p, PartFailure& failure) : p_(p), failure_(failure) {}
  void prepareForInput(std::vector<EncodedSample>&) override {}
  EncodeResult encode(EncoderInput& input, bool keyframe) override;
  void readOut(std::vector<EncodedSample>& ready) override { readAll(ready); }
  bool outputsAwaited() const override { return false; }
  bool setBitrate(int64_t bitrate) override;
  void finish(std::vector<EncodedSample>& ready) override { drain(ready); }
  void describe(StreamFormat& format) const override;
  // Reads every output until the encoder answers AMF_REPEAT (nothing more
  // yet) or AMF_EOF (drained), which it returns.
  amf::AMF_RESULT readAll(std::vector<EncodedSample>& ready);
  // Drain: every output it still holds, read until AMF_EOF.
  void drain(std::vector<EncodedSample>& ready);
  void reset() { submit_ = query_ = convert_ = buffer_ = FailureStreak(); }

private:
  Pipeline& p_;
  PartFailure& failure_;
  FailureStreak submit_, query_, convert_, buffer_;
};

} // namespace tarvim
