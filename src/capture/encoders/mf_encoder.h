// Encoder transforms found with MFTEnum2 or MFTEnumEx, hardware (asynchronous,
// driven by their events) before software (synchronous): H.264, HEVC or AV1,
// each transform one codec.
#pragma once

#include "capture/decisions.h"
#include "capture/encoders/codec.h"
#include "capture/mf_pipeline.h"
#include "capture/parts.h"

#include <string>
#include <vector>

namespace tarvim {

struct EncoderCandidate {
  ComRef<IMFActivate> activate;
  std::string name;
  GUID clsid{}; // its registration's class, where the activation object says
  bool hardware = false;
  bool hasAdapter = false; // the transform says which adapter it belongs to
  LUID adapter{};
};

// The transforms of `codec` that take its pictures (NV12 for 8 bit, P010 for
// 10 bit), hardware ones first, each kind in the order Media Foundation
// ranks them. With `adapter`, only that adapter's hardware transforms, where
// the system lists by adapter (MFTEnum2, Windows 10 1703 and later). Needs
// MFStartup.
HRESULT findEncoders(CodecChoice codec, std::vector<EncoderCandidate>& found,
                     const LUID* adapter = nullptr);

// What a start says when no transform of `codec` is found.
const char* noEncoderFound(CodecChoice codec);

struct EncoderControls {
  int32_t fps = 60;
  int64_t bitrate = 8000000;
  CodecChoice codec;
  int64_t keyframeInterval = kDefaultKeyframeInterval; // pts units; 0: none periodic
};

// The first candidate that activates and takes the stream's settings: rate
// control and bit rate through ICodecAPI (low latency, the key-frame spacing
// and no B pictures where it has them), then the output type (the codec, its
// profile for the bit depth: H.264 High, HEVC Main or Main 10, AV1 Main; the
// level left to the transform), then the input type (NV12 or P010), as the
// documentation orders them.
bool openEncoderTransform(MfPipeline& p, std::vector<EncoderCandidate>& candidates, FrameSize out,
                          const EncoderControls& controls);

// Gives the encoder one frame, as a key frame with its headers when
// `keyframe`. Busy: the transform takes no input now (an asynchronous one
// has not asked for it, a synchronous one holds output to be read first).
EncodeResult encodeSample(MfPipeline& p, IMFSample* picture, bool keyframe);

// What reading the encoder came to: a call failed (the next try may work),
// or the transform cannot serve the stream (an error event, pictures out of
// order).
enum class EncoderRead { Fine, CallFailed, Unusable };

// Everything the encoder has ready, in output order (after an asynchronous
// transform's queued events: input requests counted, outputs read).
EncoderRead readEncoded(MfPipeline& p, std::vector<EncodedSample>& out);

// False when the transform refuses it: the old one stays in force.
bool setEncoderBitrate(MfPipeline& p, int64_t bitrate);

// At a stop: what the transform still holds, asked for with
// MFT_MESSAGE_COMMAND_DRAIN and read until it says it has no more (an
// asynchronous one's METransformDrainComplete), a failed call tried again,
// within kDrainMs.
void drainEncoder(MfPipeline& p, std::vector<EncodedSample>& out);

// The encoder told the stream ended, shut down where it can be, released.
void closeEncoderTransform(MfPipeline& p);

// An asynchronous transform is driven by its events on the loop's thread;
// a synchronous one's calls run on its own thread (encoders/encoder_thread.h),
// which this hands the frames to and takes the packets from.
class MfEncoder : public Encoder {
public:
  explicit MfEncoder(MfPipeline& p) : p_(p) {}
  void prepareForInput(std::vector<EncodedSample>& ready) override { read(ready); }
  EncodeResult encode(EncoderInput& input, bool keyframe) override;
  void readOut(std::vector<EncodedSample>& ready) override { read(ready); }
  bool outputsAwaited() const override;
  bool setBitrate(int64_t bitrate) override;
  // The thread finishes the frame it holds first; the drain is the loop's.
  void finish(std::vector<EncodedSample>& ready) override;
  void describe(StreamFormat& format) const override;
  // The transform cannot serve the stream (an error event, pictures out
  // of order): it is replaced at once.
  bool failed() const { return unusable_; }
  // Its latest ProcessInput or ProcessOutput failed: a failure that goes
  // away ends nothing; one that lasts (nothing handed over for kGiveUpMs)
  // has it replaced.
  bool failing() const { return inputFailing_ || outputFailing_; }
  void reset() { unusable_ = inputFailing_ = outputFailing_ = false; }

private:
  void read(std::vector<EncodedSample>& ready);
  MfPipeline& p_;
  bool unusable_ = false;
  bool inputFailing_ = false;
  bool outputFailing_ = false;
};

} // namespace tarvim
