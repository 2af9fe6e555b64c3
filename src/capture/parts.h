// The three seams of a capture stream: a picture source, a compositor that
// turns its pictures into what the encoder takes, and an encoder. The loop
// (capture_loop.cc) drives them and alone owns pacing, key frames, bit
// rate, timestamps, the stream's end and delivery; no part knows the channel.
#pragma once

#include "addon/delivery.h"
#include "addon/error_kind.h"
#include "amf/amf.h"
#include "platform/com_ref.h"
#include "platform/os.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tarvim {

// A call failing on every try for this long (a device lost for good) ends
// the stream; a failure that comes and goes does not.
constexpr int64_t kGiveUpMs = 2000;

// Why a part's latest call failed (`call`, `code`, and what kind of failure
// it is when the stream ends on it). `forGood`: a call has
// failed on every try for kGiveUpMs, and the stream ends naming it.
// `deviceLost`: the device is gone (found by `lostCall`) and every part is
// made again on a new one.
struct PartFailure {
  const char* call = nullptr;
  int64_t code = 0;
  ErrorKind kind = ErrorKind::Platform;
  bool forGood = false;
  bool deviceLost = false;
  const char* lostCall = nullptr;
  int64_t lostCode = 0;
};

// One picture as a source hands it over: an AMF surface, or nothing here
// when the source wrote it into the compositor's own input. `pts` is the
// present's time on the performance counter (100 ns), 0 when unknown.
struct Picture {
  ComRef<amf::AMFData> surface;
  int64_t pts = 0;
};

enum class Take {
  New,     // a new picture
  Nothing, // nothing new yet (or only the pointer moved)
  Resized, // the source's size or format changed; `picture` may hold the first new one
  Described, // a new picture, and what the source says of it changed (onFormat follows)
  Failed,  // `failure` says why
};

class PictureSource {
public:
  virtual ~PictureSource() = default;
  // True: the loop asks at the stream's frame rate and encodes the last
  // picture again when nothing is new. False: the source paces itself,
  // answering Nothing at once until its next picture is due.
  virtual bool pacedByLoop() const = 0;
  virtual Take take(Picture& picture) = 0;
  virtual bool hasPicture() const = 0;
  virtual void describe(StreamFormat& format) const = 0;
  PartFailure failure;
  // Pictures a shared source took that this stream did not get (it asked
  // again only after a newer one came); the loop counts them as dropped.
  int64_t missed = 0;
};

// What the compositor hands the encoder.
struct EncoderInput {
  ComRef<amf::AMFData> surface;
  ComRef<IMFSample> sample;
};

class Compositor {
public:
  virtual ~Compositor() = default;
  // The picture converted to the encoder's input, stamped `pts`.
  virtual bool compose(Picture& picture, int64_t pts, int64_t duration, EncoderInput& input) = 0;
};

// One encoded picture.
struct EncodedSample {
  std::vector<uint8_t> bytes;
  bool keyframe = false; // it holds an IDR picture
  int64_t pts = 0;       // 100 ns units, as the frame was given
};

enum class EncodeResult { Taken, Busy, Failed };

class Encoder {
public:
  virtual ~Encoder() = default;
  // Before each input: an encoder driven by its events reads them here
  // (it may ask for input, or have output ready).
  virtual void prepareForInput(std::vector<EncodedSample>& ready) = 0;
  // Busy: it takes no input now; the frame is lost, the key frame it was
  // to carry is not.
  virtual EncodeResult encode(EncoderInput& input, bool keyframe) = 0;
  // Everything it has ready, in output order.
  virtual void readOut(std::vector<EncodedSample>& ready) = 0;
  // Frames given whose outputs have not come: the loop reads them as they
  // come rather than at the next frame.
  virtual bool outputsAwaited() const = 0;
  // False when the encoder refuses it and keeps the old one.
  virtual bool setBitrate(int64_t bitrate) = 0;
  // At a stop, before the parts close: what it still holds goes to `ready`.
  virtual void finish(std::vector<EncodedSample>& ready) = 0;
  virtual void describe(StreamFormat& format) const = 0;
};

// The parts of one stream, as one family makes them: opened together,
// made again for a new source size, closed together.
class CaptureParts {
public:
  virtual ~CaptureParts() = default;
  // Every part, for a stream at `bitrate`; a stop during the set-up is seen
  // between its steps.
  virtual bool open(int64_t bitrate) = 0;
  // After Take::Resized: the compositor (and where the output size
  // changes, the encoder) made again for the source's new size; what the
  // encoder still held goes to `ready`.
  virtual bool followSource(int64_t bitrate, std::vector<EncodedSample>& ready) = 0;
  virtual void close() = 0;
  // The latest failure of the compositor, the encoder or the set-up.
  virtual PartFailure failure() const = 0;
  // A packet was handed over: what failed before it is over.
  virtual void packetDelivered() = 0;
  // An encoder that fails after its set-up, in a family that has others
  // to try: the failed one goes, and the next one that opens takes over on
  // the same stream. False when none does (failure() says why).
  // `encoderFailed`: it cannot go on; `encoderFailing`: its latest call
  // failed, which replaces it only once nothing was handed over for
  // kGiveUpMs.
  virtual bool encoderFailed() const { return false; }
  virtual bool encoderFailing() const { return false; }
  virtual bool replaceEncoder(int64_t) { return false; }
  // The loop ends a stream that hands over nothing for kGiveUpMs (true), or
  // one with a call that keeps failing (false: `forGood`).
  bool endsWhenSilent = false;
  PictureSource* source = nullptr;
  Compositor* compositor = nullptr;
  Encoder* encoder = nullptr;
};

} // namespace tarvim
