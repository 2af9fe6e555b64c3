// The one road from a stream's worker thread to its JavaScript callback.
//
// A channel is a Node-API thread-safe function plus a small gate of our own.
// The gate, not the thread-safe function's blocking mode, bounds the queue:
// a blocking hand-over can only be woken by the JavaScript thread taking a
// delivery off the queue, and that thread may be the very one joining the
// worker in a stop. The gate's wait ends on room *or* on stop, so a stop
// never waits for JavaScript. Deliveries already queued still run after the
// stop; the payload a worker holds when the stop comes is dropped.
//
// The gate also guards every touch of the thread-safe function from a thread
// other than its environment's: once the channel is released, or its
// environment is going away, nobody calls into it again.
#pragma once

#include <napi.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvim {

// What every hand-over may carry instead of data: the step at which the
// worker gave up, and the platform's result code. It is the stream's last.
struct Delivered {
  const char* failedStep = nullptr;
  int64_t failureCode = 0;
};

// One encoder output, copied once on the worker.
struct EncodedPacket : Delivered {
  std::vector<uint8_t> bytes;
  bool keyframe = false;
  int64_t timeUs = 0; // when its frame was captured, on the clock of process.hrtime()
};

// Mono samples at 48 kHz, copied once on the worker.
struct AudioBlock : Delivered {
  std::vector<float> samples;
  int64_t timeUs = 0; // the capture position of its first frame, on process.hrtime()'s clock
  bool discontinuity = false; // it follows a gap in the audio
};

struct ChannelState;
// Called on the environment's JavaScript thread when that environment is
// torn down while the channel is still open: the stream that uses the
// channel must be stopped and unregistered.
using ChannelOrphaned = void (*)(ChannelState* channel);

// The caller's options beside the stream's callback: onError(error) when the
// worker gives up, onEnd() after the last delivery, and whether each delivery
// also gets its time.
struct StreamOptions {
  Napi::Function onError;
  Napi::Function onEnd;
  bool timestamps = false;
};

struct ChannelState {
  std::mutex mutex;
  std::condition_variable changed;
  size_t capacity = 0;
  size_t pending = 0;               // handed over and not yet delivered (or freed)
  size_t deliveredThisTurn = 0;     // JavaScript thread; reset when the loop turns
  std::weak_ptr<ChannelState> self; // for the turn's end, which may come after the channel went
  bool stopping = false;            // hand-overs give up instead of waiting
  bool usable = true;               // the thread-safe function may still be called
  napi_threadsafe_function tsfn = nullptr;
  napi_env env = nullptr; // the environment that opened it; compared, never used off its thread
  ChannelOrphaned orphaned = nullptr;
  bool reportsFailures = false;   // an onError was given: the worker may give up and say so
  bool timestamps = false;        // deliveries get their time (and audio its gap flag)
  napi_ref onError = nullptr;     // JavaScript thread only
  napi_ref onEnd = nullptr;       // JavaScript thread only
  bool environmentEnding = false; // JavaScript thread only: no onEnd then
};

// Shared by the stream record (worker and stop) and the thread-safe function
// (deliveries and its finalizer), whichever lets go last.
using DeliveryChannel = std::shared_ptr<ChannelState>;

// Opens a channel on `callback`; null when the thread-safe function could
// not be made (a JavaScript exception is then pending).
template <typename Payload>
DeliveryChannel openChannel(Napi::Env env, Napi::Function callback, const char* resourceName,
                            size_t capacity, ChannelOrphaned orphaned,
                            const StreamOptions& listeners = {});

// Worker side. Waits while `capacity` payloads are pending; answers false
// (and frees the payload) when the channel stopped or refused it.
template <typename Payload> bool handOver(ChannelState& channel, std::unique_ptr<Payload> payload);

// Worker side: hands over the failure that ends the stream, for onError.
template <typename Payload>
void reportFailure(ChannelState& channel, const char* step, int64_t code) {
  if (!channel.reportsFailures) return;
  auto failure = std::make_unique<Payload>();
  failure->failedStep = step;
  failure->failureCode = code;
  handOver(channel, std::move(failure));
}

// Ends every present and future wait of the worker's hand-overs.
void stopHandOvers(ChannelState& channel);

// Gives up the worker's use of the channel, once; queued deliveries still
// run. Any thread; call it after the worker has been joined.
void releaseChannel(ChannelState& channel);

extern template DeliveryChannel openChannel<EncodedPacket>(Napi::Env, Napi::Function, const char*,
                                                           size_t, ChannelOrphaned,
                                                           const StreamOptions&);
extern template DeliveryChannel openChannel<AudioBlock>(Napi::Env, Napi::Function, const char*,
                                                        size_t, ChannelOrphaned,
                                                        const StreamOptions&);
extern template bool handOver<EncodedPacket>(ChannelState&, std::unique_ptr<EncodedPacket>);
extern template bool handOver<AudioBlock>(ChannelState&, std::unique_ptr<AudioBlock>);

} // namespace tarvim
