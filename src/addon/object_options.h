// Reading the options and listeners of the stream-object exports
// (openLoopbackStream, openMicrophoneStream): every read may run a getter,
// and the first option found wrong is thrown as one error naming it.
#pragma once

#include "addon/calls.h"
#include "addon/delivery.h"
#include "loopback/audio_decisions.h"

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvim {

// The first option found wrong, and why.
struct OptionProblem {
  const char* option = nullptr;
  std::string why;
};

inline void throwInvalidOption(Napi::Env env, const OptionProblem& problem) {
  Napi::Error error = Napi::Error::New(env, problem.why);
  error.Set("kind", Napi::String::New(env, "ERR_INVALID_OPTION"));
  error.Set("option", Napi::String::New(env, problem.option));
  error.ThrowAsJavaScriptException();
}

// `key` of `object` (undefined when missing); false, with the problem, when
// reading it threw (a getter, a Proxy).
inline bool readOption(Napi::Object object, const char* key, Napi::Value& value,
                       OptionProblem& problem) {
  Napi::Env env = object.Env();
  value = object.Get(key);
  if (!env.IsExceptionPending()) return true;
  std::string message = env.GetAndClearPendingException().Message();
  if (env.IsExceptionPending()) env.GetAndClearPendingException(); // its message threw too
  problem = {key, std::string(key) + ": a leitura falhou: " + message};
  return false;
}

inline bool refuse(OptionProblem& problem, const char* option, const char* why) {
  problem = {option, std::string(option) + " invalido (" + why + ")"};
  return false;
}

// The "bufferMs" option into `frames` (left as it is when not given).
inline bool readBufferMs(Napi::Object options, size_t& frames, OptionProblem& problem) {
  Napi::Value value;
  if (!readOption(options, "bufferMs", value, problem)) return false;
  if (value.IsUndefined()) return true;
  double ms = value.IsNumber() ? value.As<Napi::Number>().DoubleValue() : 0;
  if (!(ms >= kShortestAudioBufferMs && ms <= kLongestAudioBufferMs))
    return refuse(problem, "bufferMs", "de 100 a 60000");
  frames = audioBufferFrames(ms);
  return true;
}

// A listener: a function, or (unless required) missing.
inline bool readListener(Napi::Object listeners, const char* key, bool required,
                         Napi::Function& listener, OptionProblem& problem) {
  Napi::Value value;
  if (!readOption(listeners, key, value, problem)) return false;
  if (value.IsFunction()) {
    listener = value.As<Napi::Function>();
    return true;
  }
  if (value.IsUndefined() && !required) return true;
  return refuse(problem, key, "uma funcao");
}

// onData(samples, frames, timeUs, followsGap), onFormat, onError and onEnd of
// an audio stream object, refused until its first format.
inline bool readAudioListeners(Napi::Object listeners, StreamOptions& out, Napi::Function& onData,
                               OptionProblem& problem) {
  out.receiver = listeners;
  out.timestamps = true;
  out.refusedUntilFormat = true;
  return readListener(listeners, "onData", true, onData, problem) &&
         readListener(listeners, "onFormat", false, out.onFormat, problem) &&
         readListener(listeners, "onError", false, out.onError, problem) &&
         readListener(listeners, "onEnd", false, out.onEnd, problem);
}

// The (options, listeners) an audio stream object is opened with; false,
// with the problem, when one is wrong. `readOptions(options, stream,
// problem)` reads the stream's own options.
template <typename Stream, typename ReadOptions>
bool readOpenArguments(const Napi::CallbackInfo& info, Stream& stream, ReadOptions readOptions,
                       StreamOptions& listeners, Napi::Function& onData, OptionProblem& problem) {
  if (hasArg(info, 0) && !info[0].IsUndefined() && !isObjectArg(info, 0))
    return refuse(problem, "options", "um objeto");
  if (!isObjectArg(info, 1)) return refuse(problem, "listeners", "um objeto com onData");
  Napi::Object options =
      isObjectArg(info, 0) ? info[0].As<Napi::Object>() : Napi::Object::New(info.Env());
  return readOptions(options, stream, problem) &&
         readAudioListeners(info[1].As<Napi::Object>(), listeners, onData, problem);
}

// The registry id a handle's functions were made with.
inline uint64_t handleId(const Napi::CallbackInfo& info) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(info.Data()));
}

} // namespace tarvim
