// openMicrophoneStream and the registry of running microphone streams: any
// number at once, each found by its handle's id only while it runs.
#include "audio/control.h"

#include "addon/calls.h"
#include "addon/environment.h"
#include "addon/export_groups.h"
#include "addon/stream_slot.h"
#include "audio/microphone_stream.h"
#include "loopback/audio_decisions.h"

#include <map>
#include <vector>

namespace tarvim {
namespace {

std::mutex microphonesMutex;
std::map<uint64_t, MicrophoneStream*> microphones; // guarded by microphonesMutex; owns them
uint64_t lastMicrophoneId = 0;                     // guarded by microphonesMutex

MicrophoneStream* takeMicrophone(uint64_t id) {
  std::lock_guard<std::mutex> lock(microphonesMutex);
  auto found = microphones.find(id);
  if (found == microphones.end()) return nullptr;
  MicrophoneStream* stream = found->second;
  microphones.erase(found);
  return stream;
}

template <typename Matches> std::vector<MicrophoneStream*> takeMicrophones(Matches matches) {
  std::vector<MicrophoneStream*> taken;
  std::lock_guard<std::mutex> lock(microphonesMutex);
  for (auto it = microphones.begin(); it != microphones.end();) {
    if (matches(*it->second)) {
      taken.push_back(it->second);
      it = microphones.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

// Every worker is told first, so that they wind down together.
void endMicrophones(const std::vector<MicrophoneStream*>& streams) {
  for (MicrophoneStream* stream : streams)
    signalStop(*stream);
  for (MicrophoneStream* stream : streams)
    endStream(stream);
}

void microphoneChannelEnded(ChannelState* channel) {
  endMicrophones(
      takeMicrophones([channel](const MicrophoneStream& s) { return s.tsfn.get() == channel; }));
}

// A TypeError for an option, with the kind and the option's name.
void throwOptionError(Napi::Env env, const char* option, const char* message) {
  Napi::Error error = Napi::TypeError::New(env, message);
  error.Set("kind", "ERR_INVALID_OPTION");
  error.Set("option", option);
  error.ThrowAsJavaScriptException();
}

// A read that threw (a getter) is raised again with the option's name.
bool readThrew(Napi::Env env, OptionReads& reads, const char* option) {
  if (reads.firstError.IsEmpty()) return false;
  Napi::Value error = reads.firstError.Value();
  if (error.IsObject()) {
    error.As<Napi::Object>().Set("kind", "ERR_INVALID_OPTION");
    error.As<Napi::Object>().Set("option", option);
  }
  if (env.IsExceptionPending()) env.GetAndClearPendingException();
  reads.firstError.ThrowAsJavaScriptException();
  return true;
}

// The options object: device (an id from listAudioDevices), bufferMs and
// channels; false (an exception pending) for a wrong one.
bool readMicrophoneOptions(Napi::Env env, const Napi::CallbackInfo& info, MicrophoneStream& s) {
  if (!hasArg(info, 0) || info[0].IsUndefined() || info[0].IsNull()) return true;
  if (!info[0].IsObject()) {
    throwOptionError(env, "options", "options nao e um objeto");
    return false;
  }
  OptionReads reads{info[0].As<Napi::Object>(), Napi::Error()};
  Napi::Value device = optionValue(reads, "device");
  if (readThrew(env, reads, "device")) return false;
  if (!device.IsEmpty() && !device.IsUndefined()) {
    if (!device.IsString() || device.As<Napi::String>().Utf16Value().empty()) {
      throwOptionError(env, "device", "device nao e o id de um dispositivo");
      return false;
    }
    s.deviceId = device.As<Napi::String>().Utf16Value();
  }
  Napi::Value bufferMs = optionValue(reads, "bufferMs");
  if (readThrew(env, reads, "bufferMs")) return false;
  if (!bufferMs.IsEmpty() && !bufferMs.IsUndefined()) {
    if (!bufferMs.IsNumber()) {
      throwOptionError(env, "bufferMs", "bufferMs nao e um numero");
      return false;
    }
    s.bufferFrames = audioBufferFrames(bufferMs.As<Napi::Number>().DoubleValue());
  }
  Napi::Value channels = optionValue(reads, "channels");
  if (readThrew(env, reads, "channels")) return false;
  if (!channels.IsEmpty() && !channels.IsUndefined()) {
    if (!channels.IsNumber() || !integerIn(channels.As<Napi::Number>().DoubleValue(), 1, 8)) {
      throwOptionError(env, "channels", "channels invalido (1 a 8)");
      return false;
    }
    s.channels = static_cast<uint32_t>(channels.As<Napi::Number>().DoubleValue());
  }
  return true;
}

// The listeners object: onData (required), onFormat, onError, onEnd.
bool readListeners(Napi::Env env, const Napi::CallbackInfo& info, Napi::Function& onData,
                   StreamOptions& listeners) {
  if (!isObjectArg(info, 1)) {
    throwOptionError(env, "listeners", "listeners nao e um objeto");
    return false;
  }
  OptionReads reads{info[1].As<Napi::Object>(), Napi::Error()};
  const char* names[] = {"onData", "onFormat", "onError", "onEnd"};
  Napi::Function* targets[] = {&onData, &listeners.onFormat, &listeners.onError, &listeners.onEnd};
  for (size_t i = 0; i < 4; ++i) {
    Napi::Value value = optionValue(reads, names[i]);
    if (readThrew(env, reads, names[i])) return false;
    bool missing = value.IsEmpty() || value.IsUndefined();
    if ((missing && i == 0) || (!missing && !value.IsFunction())) {
      throwOptionError(env, names[i], "listener nao e uma funcao");
      return false;
    }
    if (!missing) *targets[i] = value.As<Napi::Function>();
  }
  listeners.receiver = info[1].As<Napi::Object>();
  listeners.timestamps = true; // onData(samples, frames, timeUs, followsGap)
  return true;
}

// The handle: stop() and setPaused(paused); both do nothing once the stream
// has ended.
Napi::Object microphoneHandle(Napi::Env env, uint64_t id) {
  Napi::Object handle = Napi::Object::New(env);
  handle.Set("stop", Napi::Function::New(env, [id](const Napi::CallbackInfo& info) {
               if (MicrophoneStream* stream = takeMicrophone(id)) endStream(stream);
               return info.Env().Undefined();
             }));
  handle.Set("setPaused", Napi::Function::New(env, [id](const Napi::CallbackInfo& info) {
               bool paused = hasArg(info, 0) && info[0].ToBoolean().Value();
               std::lock_guard<std::mutex> lock(microphonesMutex);
               auto found = microphones.find(id);
               if (found != microphones.end()) found->second->paused.store(paused);
               return info.Env().Undefined();
             }));
  return handle;
}

Napi::Value openMicrophoneStream(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto stream = std::make_unique<MicrophoneStream>();
  Napi::Function onData;
  StreamOptions listeners;
  if (!readMicrophoneOptions(env, info, *stream) || !readListeners(env, info, onData, listeners))
    return env.Undefined();
  if (environmentExiting(env)) {
    reportRefusal(env, listeners, "Processo encerrando");
    return microphoneHandle(env, 0);
  }
  stream->stopEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  stream->tsfn =
      openChannel<AudioBlock>(env, onData, "tarvmic", 16, microphoneChannelEnded, listeners);
  if (!stream->tsfn) return env.Undefined();
  stopStreamsOnProcessExit(env);
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(microphonesMutex);
    stream->running.exchange(true);
    try {
      stream->thread = std::thread(microphoneLoop, std::ref(*stream));
    } catch (...) {
      stream->running.exchange(false);
    }
    if (stream->thread.joinable()) {
      id = ++lastMicrophoneId;
      microphones.emplace(id, stream.release());
    }
  }
  if (id == 0) {
    refuseChannel(*stream->tsfn);
    reportRefusal(env, listeners, startRefusalMessage(StartOutcome::NoThread, ""));
    return microphoneHandle(env, 0);
  }
  return microphoneHandle(env, id);
}

} // namespace

void stopMicrophoneStreamsOf(napi_env env) {
  endMicrophones(takeMicrophones([env](const MicrophoneStream& s) { return s.tsfn->env == env; }));
}

Napi::Object registerAudioDeviceGroup(Napi::Env env, Napi::Object exports) {
  exportFunction(env, exports, "listAudioDevices", listAudioDevices);
  exportFunction(env, exports, "openMicrophoneStream", openMicrophoneStream);
  return exports;
}

} // namespace tarvim
