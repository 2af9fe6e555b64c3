// The one road from a stream's worker thread to its JavaScript callback.
//
// A channel is a Node-API thread-safe function plus a small gate of our own.
// The gate, not the thread-safe function's blocking mode, bounds the queue:
// a blocking hand-over can only be woken by the JavaScript thread taking a
// delivery off the queue, and that thread may be the very one joining the
// worker in a stop. The gate's wait ends on room *or* on stop, so a stop
// never waits for JavaScript. Deliveries already queued still run after the
// stop, and so does everything the worker hands over after it, whatever the
// room: a worker hands over only what it made before it saw the stop, and
// what it drains (bounded by what its source held), so that a stream never
// loses a payload from its middle.
//
// The gate also guards every touch of the thread-safe function from a thread
// other than its environment's: once the channel is released, or its
// environment is going away, nobody calls into it again.
//
// How a stream ends, whatever ends it: a stop, the worker giving up (it hands
// over a failure as its last payload; its delivery ends the stream on the
// JavaScript thread, then calls onError), or the environment going away. The
// channel's `ended` function takes the stream out of its slot and stops its
// worker (joined there, or, for a capture, joined later while its worker
// finishes and releases the channel itself); onEnd follows the last
// delivery, except when the environment is ending or the start was refused.
#pragma once

#include "addon/error_kind.h"

#include <napi.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvim {

// What every hand-over may carry instead of data: the step at which the
// worker gave up, its kind, and the platform's result code where it gave
// one. It is the stream's last.
struct Delivered {
  const char* failedStep = nullptr;
  int64_t failureCode = 0;
  bool hasCode = true;
  ErrorKind failureKind = ErrorKind::Platform;
};

// The colour of the encoded pictures, in the names ffprobe gives them. Both
// capture paths make BT.709 in limited range and say so in the stream.
struct ColourDescription {
  const char* primaries = "bt709";
  const char* transfer = "bt709";
  const char* matrix = "bt709";
  bool fullRange = false;
};

// What a capture stream runs: told to onFormat before the first packet and
// again before the first packet after each change.
struct StreamFormat {
  int32_t width = 0; // of the encoded pictures
  int32_t height = 0;
  int32_t fps = 0;
  const char* usage = "";
  int64_t level = 0; // the codec's level times ten (H.264 4.2: 42, HEVC 4.1: 41, AV1 5.1: 51)
  const char* codec = "h264"; // "h264", "hevc" or "av1"
  std::string codecString;    // the WebCodecs codec string, from the stream's own headers
  int32_t bitDepth = 8;
  int32_t captureWidth = 0;
  int32_t captureHeight = 0;
  const char* captureFormat = "";
  bool hdr = false;
  const char* encoder = "amf"; // which path: "amf" or "mediafoundation"
  std::string encoderName;
  bool hardware = true;
  bool lowLatency = true;      // the encoder took low latency (AMF: its low-latency usages)
  int64_t bitrate = 0;         // the bit rate in force
  bool bitrateRefused = false; // the latest setBitrate was refused; `bitrate` is the old one
  const char* captureSource = "amf"; // "amf", "duplication" or "gdi"
  ColourDescription colour;
  bool cursor = false;               // the mouse pointer is drawn into the pictures
  int32_t rotation = 0;              // degrees the output is turned (the pictures are upright)
  bool desktopAvailable = true;      // false: a secure desktop, black pictures meanwhile
  bool border = false;               // the system draws its capture border around a window
  // The part of the desktop captured (desktop coordinates), when a region
  // is in force: regionWidth above 0.
  int32_t regionLeft = 0;
  int32_t regionTop = 0;
  int32_t regionWidth = 0;
  int32_t regionHeight = 0;
};

// One encoder output, copied once on the worker.
struct EncodedPacket : Delivered {
  std::vector<uint8_t> bytes;
  bool keyframe = false;
  int64_t timeUs = 0; // when its frame was captured, on the clock of process.hrtime()
  std::unique_ptr<StreamFormat> format; // set on the first packet of a new format
};

constexpr uint32_t kAudioSampleRate = 48000;

// Mono samples at 48 kHz, copied once on the worker: one system packet, or
// several that followed each other without a gap.
struct AudioBlock : Delivered {
  std::vector<float> samples; // interleaved when channels is 2 or more
  uint32_t channels = 1;
  size_t frames() const { return samples.size() / channels; }
  int64_t timeUs = 0; // the capture position of its first frame, on process.hrtime()'s clock
  bool discontinuity = false; // it follows a gap in the audio
  bool timeUncertain = false; // the system flagged timeUs as unreliable
  bool formatOnly = false;    // no samples: onFormat hears the stream's channels and rate
};

struct ChannelState;
// Called on the environment's JavaScript thread when the stream that uses
// the channel must end (its worker gave up, or the environment is being torn
// down): the stream is taken out of its slot and stopped.
using ChannelEnded = void (*)(ChannelState* channel);

// The caller's options beside the stream's callback: onError(error) when the
// worker gives up, onEnd() after the last delivery, onFormat(info) before a
// capture's first packet of each format, whether each delivery
// also gets its time, and the object they are called on. With
// `refusedUntilFormat`, a failure that comes before the first onFormat is a
// refused start: onError without onEnd.
struct StreamOptions {
  Napi::Function onError;
  Napi::Function onEnd;
  Napi::Function onFormat;
  bool timestamps = false;
  bool refusedUntilFormat = false;
  Napi::Object receiver;
};

struct ChannelState {
  std::mutex mutex;
  std::condition_variable changed;
  size_t capacity = 0;
  size_t pending = 0;           // handed over and not yet delivered (or freed)
  size_t deliveredThisTurn = 0; // reset when the loop turns
  std::chrono::steady_clock::time_point lastDelivery; // when the latest delivery ran
  std::weak_ptr<ChannelState> self; // for the turn's end, which may come after the channel went
  bool stopping = false;            // hand-overs no longer wait for room
  bool usable = true;               // the thread-safe function may still be called
  napi_threadsafe_function tsfn = nullptr;
  napi_env env = nullptr; // the environment that opened it; compared, never used off its thread
  ChannelEnded ended = nullptr;
  bool timestamps = false;        // deliveries get their time (and audio its two flags)
  napi_ref onError = nullptr;     // JavaScript thread only
  napi_ref onEnd = nullptr;       // JavaScript thread only
  napi_ref onFormat = nullptr;    // JavaScript thread only
  napi_ref receiver = nullptr;    // JavaScript thread only: `this` of onError and onEnd
  bool environmentEnding = false; // JavaScript thread only: no onEnd then
  bool refused = false;           // JavaScript thread only: the start answered false, no onEnd
  bool refusedUntilFormat = false; // a failure before the first onFormat refuses the start
  bool formatTold = false;         // JavaScript thread only: onFormat has been called
  bool endOfTurnAsked = false;    // JavaScript thread only: an end-of-turn callback is scheduled
};

// Shared by the stream record (worker and stop) and the thread-safe function
// (deliveries and its finalizer), whichever lets go last.
using DeliveryChannel = std::shared_ptr<ChannelState>;

// Opens a channel on `callback`; null when the thread-safe function could
// not be made (a JavaScript exception is then pending).
template <typename Payload>
DeliveryChannel openChannel(Napi::Env env, Napi::Function callback, const char* resourceName,
                            size_t capacity, ChannelEnded ended,
                            const StreamOptions& listeners = {});

// Worker side. Waits while `capacity` payloads are pending, until the stop;
// from then on queues at once. Answers false (and frees the payload) when
// the channel was released or refused it.
template <typename Payload> bool handOver(ChannelState& channel, std::unique_ptr<Payload> payload);

// Worker side, never waiting: hands `payload` over if there is room. Room is
// how many more could be handed over now (0 when stopped).
enum class HandOver { Taken, NoRoom, Closed };
template <typename Payload>
HandOver tryHandOver(ChannelState& channel, std::unique_ptr<Payload>& payload);
size_t roomNow(ChannelState& channel);

// Worker side, after its stop was seen: what it captured before the stop
// still goes, whatever the room (nothing after the channel is released).
template <typename Payload>
bool handOverAtStop(ChannelState& channel, std::unique_ptr<Payload> payload);

// Worker side: hands over the failure that ends the stream (onError hears
// it if given; the stream ends either way).
template <typename Payload>
void reportFailure(ChannelState& channel, ErrorKind kind, const char* step, int64_t code,
                   bool hasCode = true) {
  auto failure = std::make_unique<Payload>();
  failure->failureKind = kind;
  failure->failedStep = step;
  failure->failureCode = code;
  failure->hasCode = hasCode;
  handOver(channel, std::move(failure));
}

// Ends every present and future wait of the worker's hand-overs.
void stopHandOvers(ChannelState& channel);

// Gives up the worker's use of the channel, once; queued deliveries still
// run. Any thread, once the worker hands over nothing more: the worker at its
// end, or the stop after joining it.
void releaseChannel(ChannelState& channel);

// JavaScript thread: a start that opened `channel` answered false after all.
// The channel is released and no onEnd comes.
void refuseChannel(ChannelState& channel);

// JavaScript thread: onError(error), with the options as `this`, on a later
// turn of the event loop: why a start answered false.
void reportRefusal(Napi::Env env, const StreamOptions& listeners, const Refusal& refusal);

// An Error with `message`, `kind`, the option's name where one was refused,
// and where the platform gave a result, `code` as it was given and
// `platformCode` (its 32 bits, unsigned) with `call`, the call named by a
// "<call> falhou" message. Null when it could not be made.
napi_value makeError(napi_env env, const char* text, ErrorKind kind, const char* option,
                     bool hasCode, int64_t code);

extern template DeliveryChannel openChannel<EncodedPacket>(Napi::Env, Napi::Function, const char*,
                                                           size_t, ChannelEnded,
                                                           const StreamOptions&);
extern template DeliveryChannel openChannel<AudioBlock>(Napi::Env, Napi::Function, const char*,
                                                        size_t, ChannelEnded, const StreamOptions&);
extern template bool handOver<EncodedPacket>(ChannelState&, std::unique_ptr<EncodedPacket>);
extern template bool handOver<AudioBlock>(ChannelState&, std::unique_ptr<AudioBlock>);
extern template HandOver tryHandOver<AudioBlock>(ChannelState&, std::unique_ptr<AudioBlock>&);
extern template bool handOverAtStop<AudioBlock>(ChannelState&, std::unique_ptr<AudioBlock>);

} // namespace tarvim
