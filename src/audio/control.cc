// openMicrophoneStream: capture devices recorded as objects, any number at
// once, each with its own record, worker and channel, in a registry as the
// loopback objects are (loopback/open_stream.cc).
//
// A wrong option throws at once (kind "ERR_INVALID_OPTION", `option` naming
// it). A start refused once the options were read calls onError on a later
// turn, without onEnd, and so does a worker that fails before its first
// client is set up (no such device, no default one). From then on onFormat
// has been told and a failure is the running stream's end: onError, then
// onEnd.
#include "audio/control.h"

#include "addon/calls.h"
#include "addon/environment.h"
#include "addon/export_groups.h"
#include "addon/object_options.h"
#include "audio/microphone_stream.h"
#include "loopback/audio_decisions.h"
#include "loopback/audio_handle.h"
#include "loopback/registry.h"

#include <string>

namespace tarvim {
namespace {

StreamRegistry<MicrophoneStream> microphones;

void microphoneChannelEnded(ChannelState* channel) {
  endStreams(takeStreams(microphones,
                         [channel](const MicrophoneStream& s) { return s.tsfn.get() == channel; }));
}

// device, channels and bufferMs; true when all are right.
bool readStreamOptions(Napi::Object options, MicrophoneStream& s, OptionProblem& problem) {
  Napi::Value value;
  if (!readOption(options, "device", value, problem)) return false;
  if (!value.IsUndefined()) {
    if (!value.IsString() || value.As<Napi::String>().Utf16Value().empty())
      return refuse(problem, "device", "o id de um dispositivo de listAudioDevices");
    s.deviceId = value.As<Napi::String>().Utf16Value();
  }

  if (!readOption(options, "channels", value, problem)) return false;
  if (!value.IsUndefined()) {
    if (!value.IsNumber() || !integerIn(value.As<Napi::Number>().DoubleValue(), 1, 8))
      return refuse(problem, "channels", "um inteiro de 1 a 8");
    s.channels = static_cast<uint32_t>(value.As<Napi::Number>().DoubleValue());
  }

  return readBufferMs(options, s.bufferFrames, problem);
}

Napi::Object makeHandle(Napi::Env env, uint64_t id) {
  return makeAudioHandle<MicrophoneStream, microphones>(env, id);
}

// openMicrophoneStream(options, listeners) -> { stop(), setPaused(paused) }
Napi::Value openMicrophoneStream(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto stream = std::make_unique<MicrophoneStream>();
  StreamOptions listeners;
  Napi::Function onData;
  OptionProblem problem;
  if (!readOpenArguments(info, *stream, readStreamOptions, listeners, onData, problem)) {
    throwInvalidOption(env, problem);
    return env.Undefined();
  }

  if (environmentExiting(env)) {
    reportRefusal(env, listeners, {"Processo encerrando", ErrorKind::ShuttingDown});
    return makeHandle(env, 0);
  }
  stream->stopEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Opening the channel may run async hooks, which are JavaScript: no lock is held.
  stream->tsfn =
      openChannel<AudioBlock>(env, onData, "tarvmic", 16, microphoneChannelEnded, listeners);
  if (!stream->tsfn) return env.Undefined(); // its exception is pending
  stopStreamsOnProcessExit(env);
  uint64_t id = 0;
  if (registerAndStart(microphones, stream, microphoneLoop, id) != StartOutcome::Started)
    reportRefusal(env, listeners, startRefusal(StartOutcome::NoThread, ""));
  return makeHandle(env, id);
}

} // namespace

void stopMicrophoneStreamsOf(napi_env env) {
  endStreams(
      takeStreams(microphones, [env](const MicrophoneStream& s) { return s.tsfn->env == env; }));
}

Napi::Object registerAudioDeviceGroup(Napi::Env env, Napi::Object exports) {
  exportFunction(env, exports, "listAudioDevices", listAudioDevices);
  exportFunction(env, exports, "openMicrophoneStream", openMicrophoneStream);
  return exports;
}

} // namespace tarvim
