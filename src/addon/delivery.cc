#include "addon/delivery.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

namespace tarvim {
namespace {

using Clock = std::chrono::steady_clock;

// A turn of the event loop ends when setImmediate's callback runs. Should it
// never run (setImmediate replaced, as fake timers do), a turn whose
// deliveries have all run is taken as over this long after the last of them.
constexpr auto kTurnGrace = std::chrono::milliseconds(2);

// Deliveries call Node-API directly: node-addon-api ends the process when it
// cannot throw the error of a failed call, and a delivery that meets an
// environment shutting down (a worker being terminated) must just give up.
// A callback that threw is an uncaught exception of its environment; hosts
// that keep the legacy Node-API policy for modules of version 8 would drop it
// with only a deprecation warning, so it is raised as such here.
void callFunction(napi_env env, napi_value receiver, napi_value function, size_t argc,
                  const napi_value* argv) {
  napi_value result = nullptr;
  if (receiver == nullptr && napi_get_undefined(env, &receiver) != napi_ok) return;
  if (napi_call_function(env, receiver, function, argc, argv, &result) != napi_pending_exception)
    return;
  napi_value error = nullptr;
  if (napi_get_and_clear_last_exception(env, &error) == napi_ok) napi_fatal_exception(env, error);
}

napi_value valueOf(napi_env env, napi_ref reference) {
  napi_value value = nullptr;
  if (reference == nullptr || napi_get_reference_value(env, reference, &value) != napi_ok)
    return nullptr;
  return value;
}

// With timestamps, the time in microseconds follows as a number, then the
// payload's flags as booleans (for audio: whether the block follows a gap,
// whether its time is uncertain). Without, only the two: callbacks written
// for two arguments stay as they are.
template <size_t Flags>
void callStreamCallback(napi_env env, napi_value callback, napi_value first, napi_value second,
                        const ChannelState& channel, int64_t timeUs,
                        const std::array<bool, Flags>& flags) {
  napi_value argv[3 + Flags] = {first, second};
  size_t argc = 2;
  if (channel.timestamps) {
    if (napi_create_double(env, static_cast<double>(timeUs), &argv[argc++]) != napi_ok) return;
    for (bool flag : flags)
      if (napi_get_boolean(env, flag, &argv[argc++]) != napi_ok) return;
  }
  callFunction(env, nullptr, callback, argc, argv);
}

void callOnError(napi_env env, ChannelState& channel, const Delivered& failure) {
  napi_value onError = valueOf(env, channel.onError);
  if (onError == nullptr) return;
  napi_value error = makeError(env, failure.failedStep, failure.failureKind, nullptr,
                               failure.hasCode, failure.failureCode);
  if (error != nullptr) callFunction(env, valueOf(env, channel.receiver), onError, 1, &error);
}

void callOnEnd(napi_env env, ChannelState& channel) {
  if (channel.environmentEnding || channel.refused) return;
  napi_value onEnd = valueOf(env, channel.onEnd);
  if (onEnd != nullptr) callFunction(env, valueOf(env, channel.receiver), onEnd, 0, nullptr);
}

napi_ref referenceTo(napi_env env, napi_value value) {
  napi_ref reference = nullptr;
  if (value != nullptr && napi_create_reference(env, value, 1, &reference) != napi_ok)
    reference = nullptr;
  return reference;
}

void deleteReferences(napi_env env, ChannelState& channel) {
  for (napi_ref* reference :
       {&channel.onError, &channel.onEnd, &channel.onFormat, &channel.receiver}) {
    if (*reference != nullptr) napi_delete_reference(env, *reference);
    *reference = nullptr;
  }
}

bool setNumber(napi_env env, napi_value object, const char* key, double value) {
  napi_value number = nullptr;
  return napi_create_double(env, value, &number) == napi_ok &&
         napi_set_named_property(env, object, key, number) == napi_ok;
}

bool setText(napi_env env, napi_value object, const char* key, const char* value) {
  napi_value text = nullptr;
  return napi_create_string_utf8(env, value, NAPI_AUTO_LENGTH, &text) == napi_ok &&
         napi_set_named_property(env, object, key, text) == napi_ok;
}

} // namespace

napi_value makeError(napi_env env, const char* text, ErrorKind kind, const char* option,
                     bool hasCode, int64_t code) {
  napi_value message = nullptr, error = nullptr;
  if (napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &message) != napi_ok ||
      napi_create_error(env, nullptr, message, &error) != napi_ok)
    return nullptr;
  if (!setText(env, error, "kind", errorKindName(kind))) return nullptr;
  if (option != nullptr && !setText(env, error, "option", option)) return nullptr;
  if (!hasCode) return error;
  // `code` stays as each stream has always given it (an AMF_RESULT, or an
  // HRESULT either signed or already made unsigned); `platformCode` is the
  // same 32 bits, always unsigned.
  if (!setNumber(env, error, "code", static_cast<double>(code)) ||
      !setNumber(env, error, "platformCode", static_cast<uint32_t>(code)))
    return nullptr;
  const char* failed = std::strstr(text, " falhou");
  if (failed != nullptr && failed > text) {
    napi_value call = nullptr;
    if (napi_create_string_utf8(env, text, static_cast<size_t>(failed - text), &call) != napi_ok ||
        napi_set_named_property(env, error, "call", call) != napi_ok)
      return nullptr;
  }
  return error;
}

namespace {

bool setColour(napi_env env, napi_value object, const ColourDescription& colour) {
  napi_value info = nullptr, fullRange = nullptr;
  return napi_create_object(env, &info) == napi_ok &&
         setText(env, info, "primaries", colour.primaries) &&
         setText(env, info, "transfer", colour.transfer) &&
         setText(env, info, "matrix", colour.matrix) &&
         napi_get_boolean(env, colour.fullRange, &fullRange) == napi_ok &&
         napi_set_named_property(env, info, "fullRange", fullRange) == napi_ok &&
         napi_set_named_property(env, object, "colorSpace", info) == napi_ok;
}

bool setFlag(napi_env env, napi_value object, const char* key, bool value) {
  napi_value flag = nullptr;
  return napi_get_boolean(env, value, &flag) == napi_ok &&
         napi_set_named_property(env, object, key, flag) == napi_ok;
}

// What the encoder accepted: low latency, and the bit rate in force.
bool setEncoderChoices(napi_env env, napi_value object, const StreamFormat& format) {
  return setFlag(env, object, "lowLatency", format.lowLatency) &&
         setNumber(env, object, "bitrate", static_cast<double>(format.bitrate)) &&
         setFlag(env, object, "bitrateRefused", format.bitrateRefused);
}

// The "region" onFormat tells, where one is in force.
bool setRegion(napi_env env, napi_value object, const StreamFormat& format) {
  if (format.regionWidth <= 0) return true;
  napi_value region = nullptr;
  return napi_create_object(env, &region) == napi_ok &&
         setNumber(env, region, "left", format.regionLeft) &&
         setNumber(env, region, "top", format.regionTop) &&
         setNumber(env, region, "width", format.regionWidth) &&
         setNumber(env, region, "height", format.regionHeight) &&
         napi_set_named_property(env, object, "region", region) == napi_ok;
}

void callOnFormat(napi_env env, ChannelState& channel, const StreamFormat& format) {
  channel.formatTold = true;
  napi_value onFormat = valueOf(env, channel.onFormat);
  napi_value info = nullptr, hdr = nullptr, hardware = nullptr, cursor = nullptr;
  napi_value available = nullptr;
  napi_value border = nullptr;
  if (onFormat == nullptr || napi_create_object(env, &info) != napi_ok ||
      napi_get_boolean(env, format.hdr, &hdr) != napi_ok ||
      napi_get_boolean(env, format.hardware, &hardware) != napi_ok ||
      napi_get_boolean(env, format.cursor, &cursor) != napi_ok ||
      napi_get_boolean(env, format.desktopAvailable, &available) != napi_ok ||
      napi_get_boolean(env, format.border, &border) != napi_ok)
    return;
  // A level not known (0) is told as "".
  char level[8] = "";
  if (format.level > 0)
    std::snprintf(level, sizeof level, "%d.%d", static_cast<int>(format.level / 10),
                  static_cast<int>(format.level % 10));
  if (!setEncoderChoices(env, info, format)) return;
  if (!setNumber(env, info, "width", format.width) ||
      !setNumber(env, info, "height", format.height) || !setNumber(env, info, "fps", format.fps) ||
      !setText(env, info, "usage", format.usage) || !setText(env, info, "level", level) ||
      !setText(env, info, "codec", format.codec) ||
      !setText(env, info, "codecString", format.codecString.c_str()) ||
      !setNumber(env, info, "bitDepth", format.bitDepth) ||
      !setNumber(env, info, "captureWidth", format.captureWidth) ||
      !setNumber(env, info, "captureHeight", format.captureHeight) ||
      !setText(env, info, "captureFormat", format.captureFormat) ||
      napi_set_named_property(env, info, "hdr", hdr) != napi_ok ||
      !setText(env, info, "encoder", format.encoder) ||
      !setText(env, info, "encoderName", format.encoderName.c_str()) ||
      napi_set_named_property(env, info, "hardware", hardware) != napi_ok ||
      !setText(env, info, "captureSource", format.captureSource) ||
      !setColour(env, info, format.colour) ||
      napi_set_named_property(env, info, "cursor", cursor) != napi_ok ||
      !setNumber(env, info, "rotation", format.rotation) ||
      napi_set_named_property(env, info, "desktopAvailable", available) != napi_ok ||
      napi_set_named_property(env, info, "border", border) != napi_ok ||
      !setRegion(env, info, format))
    return;
  callFunction(env, valueOf(env, channel.receiver), onFormat, 1, &info);
}

void freePacketBytes(napi_env, void*, void* bytes) {
  delete static_cast<std::vector<uint8_t>*>(bytes);
}

// The packet's bytes become the Buffer's own memory, freed when the Buffer
// is collected; copied only where the host allows no external memory in
// its buffers (a V8 sandbox) or there are none.
napi_value packetBuffer(napi_env env, EncodedPacket& packet) {
  napi_value buffer = nullptr;
  if (!packet.bytes.empty()) {
    auto* bytes = new std::vector<uint8_t>(std::move(packet.bytes));
    napi_status status = napi_create_external_buffer(env, bytes->size(), bytes->data(),
                                                     freePacketBytes, bytes, &buffer);
    if (status == napi_ok) return buffer;
    packet.bytes = std::move(*bytes);
    delete bytes;
    if (status != napi_no_external_buffers_allowed) return nullptr;
  }
  void* copy = nullptr;
  if (napi_create_buffer_copy(env, packet.bytes.size(), packet.bytes.data(), &copy, &buffer) !=
      napi_ok)
    return nullptr;
  return buffer;
}

void callStreamCallback(napi_env env, napi_value callback, ChannelState& channel,
                        EncodedPacket& packet) {
  if (packet.format) callOnFormat(env, channel, *packet.format);
  napi_value buffer = packetBuffer(env, packet);
  napi_value keyframe = nullptr;
  if (buffer == nullptr || napi_get_boolean(env, packet.keyframe, &keyframe) != napi_ok) return;
  callStreamCallback(env, callback, buffer, keyframe, channel, packet.timeUs,
                     std::array<bool, 0>{});
}

// onFormat({ channels, sampleRate }) of an audio stream.
void callOnAudioFormat(napi_env env, ChannelState& channel, const AudioBlock& block) {
  channel.formatTold = true;
  napi_value onFormat = valueOf(env, channel.onFormat);
  napi_value info = nullptr;
  if (onFormat == nullptr || napi_create_object(env, &info) != napi_ok ||
      !setNumber(env, info, "channels", block.channels) ||
      !setNumber(env, info, "sampleRate", kAudioSampleRate))
    return;
  callFunction(env, valueOf(env, channel.receiver), onFormat, 1, &info);
}

void callStreamCallback(napi_env env, napi_value callback, ChannelState& channel,
                        const AudioBlock& block) {
  if (block.formatOnly) return callOnAudioFormat(env, channel, block);
  size_t count = block.samples.size();
  napi_value arrayBuffer = nullptr;
  napi_value samples = nullptr;
  napi_value sampleCount = nullptr;
  void* data = nullptr;
  if (napi_create_arraybuffer(env, count * sizeof(float), &data, &arrayBuffer) != napi_ok ||
      napi_create_typedarray(env, napi_float32_array, count, arrayBuffer, 0, &samples) != napi_ok ||
      napi_create_double(env, static_cast<double>(block.frames()), &sampleCount) != napi_ok)
    return;
  if (count > 0) std::memcpy(data, block.samples.data(), count * sizeof(float));
  callStreamCallback(env, callback, samples, sampleCount, channel, block.timeUs,
                     std::array<bool, 2>{block.discontinuity, block.timeUncertain});
}

void endTurnNow(ChannelState& channel) {
  {
    std::lock_guard<std::mutex> lock(channel.mutex);
    channel.deliveredThisTurn = 0;
  }
  channel.changed.notify_all();
}

// Ends the turn of the event loop that `channel`'s deliveries ran in; the
// function's data is a weak reference to the channel.
napi_value endTurn(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) != napi_ok || data == nullptr)
    return nullptr;
  if (std::shared_ptr<ChannelState> channel =
          static_cast<std::weak_ptr<ChannelState>*>(data)->lock()) {
    channel->endOfTurnAsked = false;
    endTurnNow(*channel);
  }
  return nullptr;
}

// Asks for endTurn once the loop has run its timers and I/O; one request at
// a time, so that a setImmediate that never runs its callbacks holds one of
// ours, not one per turn. Should asking be impossible (setImmediate missing
// or throwing), the turn ends at once.
void scheduleEndOfTurn(napi_env env, ChannelState* channel) {
  if (channel->endOfTurnAsked) return;
  auto* weak = new std::weak_ptr<ChannelState>(channel->self);
  napi_value global = nullptr, setImmediate = nullptr, callback = nullptr, result = nullptr;
  bool scheduled = napi_get_global(env, &global) == napi_ok &&
                   napi_get_named_property(env, global, "setImmediate", &setImmediate) == napi_ok &&
                   napi_create_function(env, "", 0, endTurn, weak, &callback) == napi_ok &&
                   napi_add_finalizer(
                       env, callback, weak,
                       [](napi_env, void* data, void*) {
                         delete static_cast<std::weak_ptr<ChannelState>*>(data);
                       },
                       nullptr, nullptr) == napi_ok;
  if (!scheduled) delete weak;
  if (scheduled &&
      napi_call_function(env, global, setImmediate, 1, &callback, &result) == napi_ok) {
    channel->endOfTurnAsked = true;
    return;
  }
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
  endTurnNow(*channel);
}

// Runs on the JavaScript thread, once per handed-over payload, in hand-over
// order. Without an environment the host is tearing the channel down: the
// channel state may already be gone, and only the payload is freed. A
// failure is the worker's last payload: the stream ends before onError runs,
// so that onError may start a new one.
template <typename Payload>
void deliver(Napi::Env env, Napi::Function callback, ChannelState* channel, Payload* raw) {
  std::unique_ptr<Payload> payload(raw);
  if (static_cast<napi_env>(env) == nullptr) return;
  if (payload != nullptr && payload->failedStep != nullptr) {
    if (channel->refusedUntilFormat && !channel->formatTold) channel->refused = true;
    if (channel->ended != nullptr) channel->ended(channel);
    callOnError(env, *channel, *payload);
  } else if (payload != nullptr) {
    callStreamCallback(env, callback, *channel, *payload);
  }
  payload.reset();
  bool turnBegins = false;
  {
    std::lock_guard<std::mutex> lock(channel->mutex);
    --channel->pending;
    turnBegins = channel->deliveredThisTurn++ == 0;
    channel->lastDelivery = Clock::now();
  }
  channel->changed.notify_all();
  if (turnBegins) scheduleEndOfTurn(env, channel);
}

// Registered when the channel opens and removed when it is finalized, both on
// the environment's own thread. Registered after the thread-safe function, so
// it runs before the host frees that function at teardown.
void onEnvironmentEnding(void* arg) {
  auto* channel = static_cast<ChannelState*>(arg);
  {
    std::lock_guard<std::mutex> lock(channel->mutex);
    channel->stopping = true;
    channel->usable = false;
  }
  channel->environmentEnding = true;
  channel->changed.notify_all();
  if (channel->ended != nullptr) channel->ended(channel);
}

// The last delivery has run (or the environment is ending): onEnd, then the
// channel's own references go.
void finalizeChannel(Napi::Env env, DeliveryChannel* holder, ChannelState* channel) {
  napi_remove_env_cleanup_hook(env, onEnvironmentEnding, channel);
  {
    std::lock_guard<std::mutex> lock(channel->mutex);
    channel->usable = false;
  }
  callOnEnd(env, *channel);
  deleteReferences(env, *channel);
  delete holder;
}

// With the channel's lock held: a turn whose deliveries have all run is over
// once the loop has had time to turn, even if it never said so.
void endIdleTurn(ChannelState& channel, Clock::time_point now) {
  if (channel.pending == 0 && channel.deliveredThisTurn > 0 &&
      now - channel.lastDelivery >= kTurnGrace)
    channel.deliveredThisTurn = 0;
}

size_t roomLocked(ChannelState& channel) {
  if (channel.stopping || !channel.usable || channel.paused) return 0;
  endIdleTurn(channel, Clock::now());
  size_t used = channel.pending + channel.deliveredThisTurn;
  return used < channel.capacity ? channel.capacity - used : 0;
}

// With the lock held and the channel usable.
template <typename Payload> bool queue(ChannelState& channel, std::unique_ptr<Payload>& payload) {
  if (napi_call_threadsafe_function(channel.tsfn, payload.get(), napi_tsfn_nonblocking) != napi_ok)
    return false;
  payload.release(); // the delivery owns it now
  ++channel.pending;
  return true;
}

// A later turn's onError for a refused start.
struct RefusalCall {
  std::string why;
  ErrorKind kind;
  const char* option;
  napi_ref receiver = nullptr;
};

void callRefusal(napi_env env, napi_value onError, void* context, void*) {
  if (env == nullptr || onError == nullptr) return;
  auto* refusal = static_cast<RefusalCall*>(context);
  napi_value error = makeError(env, refusal->why.c_str(), refusal->kind, refusal->option, false, 0);
  if (error != nullptr) callFunction(env, valueOf(env, refusal->receiver), onError, 1, &error);
}

void freeRefusal(napi_env env, void* data, void*) {
  auto* refusal = static_cast<RefusalCall*>(data);
  if (env != nullptr && refusal->receiver != nullptr) napi_delete_reference(env, refusal->receiver);
  delete refusal;
}

} // namespace

template <typename Payload>
DeliveryChannel openChannel(Napi::Env env, Napi::Function callback, const char* resourceName,
                            size_t capacity, ChannelEnded ended, const StreamOptions& listeners) {
  using Tsfn = Napi::TypedThreadSafeFunction<ChannelState, Payload, deliver<Payload>>;
  auto channel = std::make_shared<ChannelState>();
  channel->capacity = capacity;
  channel->self = channel;
  channel->env = env;
  channel->ended = ended;
  channel->onError = referenceTo(env, listeners.onError);
  channel->onEnd = referenceTo(env, listeners.onEnd);
  channel->onFormat = referenceTo(env, listeners.onFormat);
  channel->receiver = referenceTo(env, listeners.receiver);
  channel->timestamps = listeners.timestamps;
  channel->refusedUntilFormat = listeners.refusedUntilFormat;
  auto* holder = new DeliveryChannel(channel);
  // The gate keeps at most `capacity` payloads pending (the last ones of a
  // stopped audio stream aside), so the function's own queue is unbounded
  // and a non-blocking call never finds it full.
  Tsfn tsfn = Tsfn::New(env, callback, resourceName, 0, 1, channel.get(), finalizeChannel, holder);
  channel->tsfn = static_cast<napi_threadsafe_function>(tsfn);
  if (channel->tsfn == nullptr) {
    deleteReferences(env, *channel);
    delete holder;
    return nullptr;
  }
  if (napi_add_env_cleanup_hook(env, onEnvironmentEnding, channel.get()) != napi_ok) {
    // Without the hook the worker could outlive the function: do not stream.
    channel->refused = true;
    tsfn.Abort();
    return nullptr;
  }
  return channel;
}

template <typename Payload> bool handOver(ChannelState& channel, std::unique_ptr<Payload> payload) {
  std::unique_lock<std::mutex> lock(channel.mutex);
  // Payloads pending and those already delivered in this turn of the loop
  // share the room: no turn runs more than `capacity` deliveries.
  while (roomLocked(channel) == 0) {
    // From the stop on nothing waits, and nothing is left out: what the
    // worker still hands over (an encoder's outputs, held and drained ones
    // too) is bounded by what it holds, and a payload dropped here would be
    // one that later ones follow on from.
    if (channel.stopping) return channel.usable && queue(channel, payload);
    if (!channel.usable) return false;
    if (channel.pending == 0 && !channel.paused)
      channel.changed.wait_until(lock, channel.lastDelivery + kTurnGrace);
    else
      channel.changed.wait(lock);
  }
  return queue(channel, payload);
}

template <typename Payload>
HandOver tryHandOver(ChannelState& channel, std::unique_ptr<Payload>& payload) {
  std::lock_guard<std::mutex> lock(channel.mutex);
  if (channel.stopping || !channel.usable) return HandOver::Closed;
  if (roomLocked(channel) == 0) return HandOver::NoRoom;
  return queue(channel, payload) ? HandOver::Taken : HandOver::Closed;
}

size_t roomNow(ChannelState& channel) {
  std::lock_guard<std::mutex> lock(channel.mutex);
  return roomLocked(channel);
}

template <typename Payload>
bool handOverAtStop(ChannelState& channel, std::unique_ptr<Payload> payload) {
  std::lock_guard<std::mutex> lock(channel.mutex);
  return channel.usable && queue(channel, payload);
}

void stopHandOvers(ChannelState& channel) {
  {
    std::lock_guard<std::mutex> lock(channel.mutex);
    channel.stopping = true;
  }
  channel.changed.notify_all();
}

void pauseHandOvers(ChannelState& channel, bool paused) {
  {
    std::lock_guard<std::mutex> lock(channel.mutex);
    channel.paused = paused;
  }
  channel.changed.notify_all();
}

void releaseChannel(ChannelState& channel) {
  std::lock_guard<std::mutex> lock(channel.mutex);
  if (!channel.usable) return;
  channel.usable = false;
  napi_release_threadsafe_function(channel.tsfn, napi_tsfn_release);
}

void refuseChannel(ChannelState& channel) {
  channel.refused = true;
  releaseChannel(channel);
}

// A one-call thread-safe function on onError itself: its call runs on a later
// turn, and it keeps the loop alive until then.
void reportRefusal(Napi::Env env, const StreamOptions& listeners, const Refusal& why) {
  if (listeners.onError.IsEmpty()) return;
  auto* refusal =
      new RefusalCall{why.why, why.kind, why.option, referenceTo(env, listeners.receiver)};
  napi_value name = nullptr;
  napi_threadsafe_function tsfn = nullptr;
  if (napi_create_string_utf8(env, "tarvim-recusa", NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_create_threadsafe_function(env, listeners.onError, nullptr, name, 0, 1, refusal,
                                      freeRefusal, refusal, callRefusal, &tsfn) != napi_ok) {
    freeRefusal(env, refusal, nullptr);
    return;
  }
  napi_call_threadsafe_function(tsfn, nullptr, napi_tsfn_nonblocking);
  napi_release_threadsafe_function(tsfn, napi_tsfn_release);
}

template DeliveryChannel openChannel<EncodedPacket>(Napi::Env, Napi::Function, const char*, size_t,
                                                    ChannelEnded, const StreamOptions&);
template DeliveryChannel openChannel<AudioBlock>(Napi::Env, Napi::Function, const char*, size_t,
                                                 ChannelEnded, const StreamOptions&);
template bool handOver<EncodedPacket>(ChannelState&, std::unique_ptr<EncodedPacket>);
template bool handOver<AudioBlock>(ChannelState&, std::unique_ptr<AudioBlock>);
template HandOver tryHandOver<AudioBlock>(ChannelState&, std::unique_ptr<AudioBlock>&);
template bool handOverAtStop<AudioBlock>(ChannelState&, std::unique_ptr<AudioBlock>);

} // namespace tarvim
