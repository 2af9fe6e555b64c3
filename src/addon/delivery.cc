#include "addon/delivery.h"

#include <cstring>

namespace tarvim {
namespace {

// Deliveries call Node-API directly: node-addon-api ends the process when it
// cannot throw the error of a failed call, and a delivery that meets an
// environment shutting down (a worker being terminated) must just give up.
// A callback that threw is an uncaught exception of its environment; hosts
// that keep the legacy Node-API policy for modules of version 8 would drop it
// with only a deprecation warning, so it is raised as such here.
void callFunction(napi_env env, napi_value function, size_t argc, const napi_value* argv) {
  napi_value receiver = nullptr;
  napi_value result = nullptr;
  if (napi_get_undefined(env, &receiver) != napi_ok) return;
  if (napi_call_function(env, receiver, function, argc, argv, &result) != napi_pending_exception)
    return;
  napi_value error = nullptr;
  if (napi_get_and_clear_last_exception(env, &error) == napi_ok) napi_fatal_exception(env, error);
}

// With timestamps, the time in microseconds follows as a number (and for
// audio whether the block follows a gap).
void callStreamCallback(napi_env env, napi_value callback, napi_value first, napi_value second,
                        const ChannelState& channel, int64_t timeUs, const bool* gap) {
  napi_value argv[4] = {first, second, nullptr, nullptr};
  size_t argc = 2;
  if (channel.timestamps) {
    if (napi_create_double(env, static_cast<double>(timeUs), &argv[2]) != napi_ok) return;
    argc = 3;
    if (gap != nullptr) {
      if (napi_get_boolean(env, *gap, &argv[3]) != napi_ok) return;
      argc = 4;
    }
  }
  callFunction(env, callback, argc, argv);
}

// onError(error): an Error naming the step, with the platform's result code.
void callOnError(napi_env env, ChannelState& channel, const Delivered& failure) {
  napi_value onError = nullptr, message = nullptr, error = nullptr, code = nullptr;
  if (channel.onError == nullptr ||
      napi_get_reference_value(env, channel.onError, &onError) != napi_ok || onError == nullptr ||
      napi_create_string_utf8(env, failure.failedStep, NAPI_AUTO_LENGTH, &message) != napi_ok ||
      napi_create_error(env, nullptr, message, &error) != napi_ok ||
      napi_create_double(env, static_cast<double>(failure.failureCode), &code) != napi_ok ||
      napi_set_named_property(env, error, "code", code) != napi_ok)
    return;
  callFunction(env, onError, 1, &error);
}

void callOnEnd(napi_env env, ChannelState& channel) {
  napi_value onEnd = nullptr;
  if (channel.onEnd == nullptr || channel.environmentEnding ||
      napi_get_reference_value(env, channel.onEnd, &onEnd) != napi_ok || onEnd == nullptr)
    return;
  callFunction(env, onEnd, 0, nullptr);
}

napi_ref referenceTo(Napi::Env env, const Napi::Function& function) {
  napi_ref reference = nullptr;
  if (!function.IsEmpty() && napi_create_reference(env, function, 1, &reference) != napi_ok)
    reference = nullptr;
  return reference;
}

void deleteReferences(napi_env env, ChannelState& channel) {
  for (napi_ref* reference : {&channel.onError, &channel.onEnd}) {
    if (*reference != nullptr) napi_delete_reference(env, *reference);
    *reference = nullptr;
  }
}

void callStreamCallback(napi_env env, napi_value callback, const ChannelState& channel,
                        const EncodedPacket& packet) {
  napi_value buffer = nullptr;
  napi_value keyframe = nullptr;
  void* copy = nullptr;
  if (napi_create_buffer_copy(env, packet.bytes.size(), packet.bytes.data(), &copy, &buffer) !=
          napi_ok ||
      napi_get_boolean(env, packet.keyframe, &keyframe) != napi_ok)
    return;
  callStreamCallback(env, callback, buffer, keyframe, channel, packet.timeUs, nullptr);
}

void callStreamCallback(napi_env env, napi_value callback, const ChannelState& channel,
                        const AudioBlock& block) {
  size_t count = block.samples.size();
  napi_value arrayBuffer = nullptr;
  napi_value samples = nullptr;
  napi_value sampleCount = nullptr;
  void* data = nullptr;
  if (napi_create_arraybuffer(env, count * sizeof(float), &data, &arrayBuffer) != napi_ok ||
      napi_create_typedarray(env, napi_float32_array, count, arrayBuffer, 0, &samples) != napi_ok ||
      napi_create_double(env, static_cast<double>(count), &sampleCount) != napi_ok)
    return;
  if (count > 0) std::memcpy(data, block.samples.data(), count * sizeof(float));
  callStreamCallback(env, callback, samples, sampleCount, channel, block.timeUs,
                     &block.discontinuity);
}

// Ends the turn of the event loop that `channel`'s deliveries ran in; the
// function's data is a weak reference to the channel.
napi_value endTurn(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) != napi_ok || data == nullptr)
    return nullptr;
  if (std::shared_ptr<ChannelState> channel =
          static_cast<std::weak_ptr<ChannelState>*>(data)->lock()) {
    {
      std::lock_guard<std::mutex> lock(channel->mutex);
      channel->deliveredThisTurn = 0;
    }
    channel->changed.notify_all();
  }
  return nullptr;
}

// Asks for endTurn once the loop has run its timers and I/O. Should that be
// impossible (setImmediate replaced or failing), the turn ends at once: the
// stream goes on, unfairly, rather than stalling.
void scheduleEndOfTurn(napi_env env, ChannelState* channel) {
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
  if (scheduled && napi_call_function(env, global, setImmediate, 1, &callback, &result) == napi_ok)
    return;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
  {
    std::lock_guard<std::mutex> lock(channel->mutex);
    channel->deliveredThisTurn = 0;
  }
  channel->changed.notify_all();
}

// Runs on the JavaScript thread, once per handed-over payload, in hand-over
// order. Without an environment the host is tearing the channel down: the
// channel state may already be gone, and only the payload is freed.
template <typename Payload>
void deliver(Napi::Env env, Napi::Function callback, ChannelState* channel, Payload* raw) {
  std::unique_ptr<Payload> payload(raw);
  if (static_cast<napi_env>(env) == nullptr) return;
  if (payload != nullptr && payload->failedStep != nullptr)
    callOnError(env, *channel, *payload);
  else if (payload != nullptr)
    callStreamCallback(env, callback, *channel, *payload);
  payload.reset();
  bool turnBegins = false;
  {
    std::lock_guard<std::mutex> lock(channel->mutex);
    --channel->pending;
    turnBegins = channel->deliveredThisTurn++ == 0;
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
  if (channel->orphaned != nullptr) channel->orphaned(channel);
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

} // namespace

template <typename Payload>
DeliveryChannel openChannel(Napi::Env env, Napi::Function callback, const char* resourceName,
                            size_t capacity, ChannelOrphaned orphaned,
                            const StreamOptions& listeners) {
  using Tsfn = Napi::TypedThreadSafeFunction<ChannelState, Payload, deliver<Payload>>;
  auto channel = std::make_shared<ChannelState>();
  channel->capacity = capacity;
  channel->self = channel;
  channel->env = env;
  channel->orphaned = orphaned;
  channel->onError = referenceTo(env, listeners.onError);
  channel->onEnd = referenceTo(env, listeners.onEnd);
  channel->reportsFailures = channel->onError != nullptr;
  channel->timestamps = listeners.timestamps;
  auto* holder = new DeliveryChannel(channel);
  // The gate keeps at most `capacity` payloads pending, so the function's own
  // queue of the same size never refuses a non-blocking call.
  Tsfn tsfn =
      Tsfn::New(env, callback, resourceName, capacity, 1, channel.get(), finalizeChannel, holder);
  channel->tsfn = static_cast<napi_threadsafe_function>(tsfn);
  if (channel->tsfn == nullptr) {
    deleteReferences(env, *channel);
    delete holder;
    return nullptr;
  }
  if (napi_add_env_cleanup_hook(env, onEnvironmentEnding, channel.get()) != napi_ok) {
    // Without the hook the worker could outlive the function: do not stream.
    tsfn.Abort();
    return nullptr;
  }
  return channel;
}

template <typename Payload> bool handOver(ChannelState& channel, std::unique_ptr<Payload> payload) {
  std::unique_lock<std::mutex> lock(channel.mutex);
  // Payloads pending and those already delivered in this turn of the loop
  // share the room: no turn runs more than `capacity` deliveries.
  channel.changed.wait(lock, [&] {
    return channel.stopping || channel.pending + channel.deliveredThisTurn < channel.capacity;
  });
  if (channel.stopping || !channel.usable) return false;
  if (napi_call_threadsafe_function(channel.tsfn, payload.get(), napi_tsfn_nonblocking) != napi_ok)
    return false;
  payload.release(); // the delivery owns it now
  ++channel.pending;
  return true;
}

void stopHandOvers(ChannelState& channel) {
  {
    std::lock_guard<std::mutex> lock(channel.mutex);
    channel.stopping = true;
  }
  channel.changed.notify_all();
}

void releaseChannel(ChannelState& channel) {
  std::lock_guard<std::mutex> lock(channel.mutex);
  if (!channel.usable) return;
  channel.usable = false;
  napi_release_threadsafe_function(channel.tsfn, napi_tsfn_release);
}

template DeliveryChannel openChannel<EncodedPacket>(Napi::Env, Napi::Function, const char*, size_t,
                                                    ChannelOrphaned, const StreamOptions&);
template DeliveryChannel openChannel<AudioBlock>(Napi::Env, Napi::Function, const char*, size_t,
                                                 ChannelOrphaned, const StreamOptions&);
template bool handOver<EncodedPacket>(ChannelState&, std::unique_ptr<EncodedPacket>);
template bool handOver<AudioBlock>(ChannelState&, std::unique_ptr<AudioBlock>);

} // namespace tarvim
