#include "addon/delivery.h"

#include <cstring>

namespace tarvim {
namespace {

void callStreamCallback(Napi::Env env, Napi::Function callback, const EncodedPacket& packet) {
  Napi::Buffer<uint8_t> buffer =
      Napi::Buffer<uint8_t>::Copy(env, packet.bytes.data(), packet.bytes.size());
  if (buffer.IsEmpty()) return;
  callback.Call(env.Undefined(), {buffer, Napi::Boolean::New(env, packet.keyframe)});
}

void callStreamCallback(Napi::Env env, Napi::Function callback, const AudioBlock& block) {
  size_t count = block.samples.size();
  Napi::Float32Array samples = Napi::Float32Array::New(env, count);
  if (samples.IsEmpty()) return;
  if (count > 0) std::memcpy(samples.Data(), block.samples.data(), count * sizeof(float));
  callback.Call(env.Undefined(), {samples, Napi::Number::New(env, static_cast<double>(count))});
}

// Runs on the JavaScript thread, once per handed-over payload, in hand-over
// order. Without an environment the host is tearing the channel down: the
// channel state may already be gone, and only the payload is freed.
template <typename Payload>
void deliver(Napi::Env env, Napi::Function callback, ChannelState* channel, Payload* raw) {
  std::unique_ptr<Payload> payload(raw);
  if (static_cast<napi_env>(env) == nullptr) return;
  if (payload != nullptr) callStreamCallback(env, callback, *payload);
  payload.reset();
  {
    std::lock_guard<std::mutex> lock(channel->mutex);
    --channel->pending;
  }
  channel->changed.notify_all();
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
  channel->changed.notify_all();
  if (channel->orphaned != nullptr) channel->orphaned(channel);
}

void finalizeChannel(Napi::Env env, DeliveryChannel* holder, ChannelState* channel) {
  napi_remove_env_cleanup_hook(env, onEnvironmentEnding, channel);
  {
    std::lock_guard<std::mutex> lock(channel->mutex);
    channel->usable = false;
  }
  delete holder;
}

} // namespace

template <typename Payload>
DeliveryChannel openChannel(Napi::Env env, Napi::Function callback, const char* resourceName,
                            size_t capacity, ChannelOrphaned orphaned) {
  using Tsfn = Napi::TypedThreadSafeFunction<ChannelState, Payload, deliver<Payload>>;
  auto channel = std::make_shared<ChannelState>();
  channel->capacity = capacity;
  channel->env = env;
  channel->orphaned = orphaned;
  auto* holder = new DeliveryChannel(channel);
  // The gate keeps at most `capacity` payloads pending, so the function's own
  // queue of the same size never refuses a non-blocking call.
  Tsfn tsfn = Tsfn::New(env, callback, resourceName, capacity, 1, channel.get(), finalizeChannel,
                        holder);
  channel->tsfn = static_cast<napi_threadsafe_function>(tsfn);
  if (channel->tsfn == nullptr) {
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
  channel.changed.wait(lock, [&] { return channel.stopping || channel.pending < channel.capacity; });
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
                                                    ChannelOrphaned);
template DeliveryChannel openChannel<AudioBlock>(Napi::Env, Napi::Function, const char*, size_t,
                                                 ChannelOrphaned);
template bool handOver<EncodedPacket>(ChannelState&, std::unique_ptr<EncodedPacket>);
template bool handOver<AudioBlock>(ChannelState&, std::unique_ptr<AudioBlock>);

} // namespace tarvim
