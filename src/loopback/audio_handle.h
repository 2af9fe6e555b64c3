// The handle JavaScript holds of an audio stream object ({ stop(),
// setPaused(paused) }), over the registry its stream is in. It names its
// stream by registry id: once the stream has ended it finds nothing and does
// nothing, and id 0 (never registered) is the handle of a refused start.
#pragma once

#include "addon/object_options.h"
#include "addon/stream_slot.h"
#include "loopback/registry.h"

#include <napi.h>

#include <cstdint>

namespace tarvim {

// handle.stop(): everything read before it is still delivered, then onEnd.
template <typename Stream, StreamRegistry<Stream>& streams>
Napi::Value stopAudioHandle(const Napi::CallbackInfo& info) {
  if (Stream* stream = takeStream(streams, handleId(info))) endStream(stream);
  return info.Env().Undefined();
}

// handle.setPaused(paused): nothing is handed over while paused; the worker
// still reads every packet into its own buffer (audio cannot wait).
template <typename Stream, StreamRegistry<Stream>& streams>
Napi::Value setPausedAudioHandle(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!hasArg(info, 0) || !info[0].IsBoolean()) {
    throwInvalidOption(env, {"paused", "paused invalido (true ou false)"});
    return env.Undefined();
  }
  bool paused = info[0].As<Napi::Boolean>().Value();
  withStream(streams, handleId(info), [paused](Stream& s) { s.paused.store(paused); });
  return env.Undefined();
}

template <typename Stream, StreamRegistry<Stream>& streams>
Napi::Object makeAudioHandle(Napi::Env env, uint64_t id) {
  void* data = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
  Napi::Object handle = Napi::Object::New(env);
  handle.Set("stop", Napi::Function::New(env, stopAudioHandle<Stream, streams>, "stop", data));
  handle.Set("setPaused",
             Napi::Function::New(env, setPausedAudioHandle<Stream, streams>, "setPaused", data));
  return handle;
}

} // namespace tarvim
