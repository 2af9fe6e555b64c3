// Loopback stream control: startLoopback, stopLoopback, and the slot they
// share; the same shape as the capture stream's (capture/control.cc).
#include "loopback/control.h"

#include "addon/calls.h"
#include "addon/environment.h"
#include "addon/export_groups.h"
#include "addon/stream_slot.h"
#include "loopback/audio_decisions.h"
#include "loopback/stream.h"
#include "platform/os.h"

namespace tarvim {
namespace {

std::mutex loopbackMutex;
LoopbackStream* currentLoopback = nullptr; // guarded by loopbackMutex

void loopbackChannelEnded(ChannelState* channel) {
  if (LoopbackStream* stream =
          takeStream(loopbackMutex, currentLoopback,
                     [channel](const LoopbackStream& s) { return s.tsfn.get() == channel; }))
    endStream(stream);
}

constexpr const char* kAlreadyRunning = "Loopback ja esta rodando";

// The fourth argument's options, every one read even after one failed; why
// they refuse the start, or null.
Refusal readLoopbackOptions(OptionReads& reads, LoopbackStream& s, StreamOptions& listeners) {
  listeners.onError = optionFunction(reads, "onError");
  listeners.onEnd = optionFunction(reads, "onEnd");
  listeners.timestamps = optionTrue(reads, "timestamps");
  listeners.receiver = reads.options;
  s.bufferFrames = audioBufferFrames(optionNumber(reads, "bufferMs", kDefaultAudioBufferMs));
  double channels = optionNumber(reads, "channels", 1);
  if (!loopbackChannels(channels, s.channels))
    return {"channels invalido (1 ou 2)", ErrorKind::InvalidOption, "channels"};
  return {};
}

Napi::Value startLoopback(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Boolean refused = Napi::Boolean::New(env, false);
  auto stream = std::make_unique<LoopbackStream>();
  StreamOptions listeners;
  OptionReads reads{Napi::Object(), Napi::Error()};
  Refusal badOption;
  if (isObjectArg(info, 3)) {
    reads.options = info[3].As<Napi::Object>();
    badOption = readLoopbackOptions(reads, *stream, listeners);
  }
  Refusal why;
  if (!isFunctionArg(info, 0))
    why = {"callback nao e uma funcao", ErrorKind::InvalidOption, "callback"};
  else if (environmentExiting(env))
    why = {"Processo encerrando", ErrorKind::ShuttingDown};
  else if (streamRegistered(loopbackMutex, currentLoopback))
    why = {kAlreadyRunning, ErrorKind::AlreadyRunning};
  else
    why = badOption;
  if (why) {
    reportRefusal(env, listeners, why);
    raiseSetAside(reads);
    return refused;
  }

  // The low 32 bits of the number, or this process (a string is not a pid).
  stream->targetPid = static_cast<uint32_t>(optionalInt64(info, 1, GetCurrentProcessId()));
  stream->includeTree = optionalBool(info, 2, false); // 1 is not true
  stream->stopEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Opening the channel may run async hooks, which are JavaScript: not under the lock.
  stream->tsfn = openChannel<AudioBlock>(env, info[0].As<Napi::Function>(), "tarvloop", 16,
                                         loopbackChannelEnded, listeners);
  if (!stream->tsfn) return refusedWithFirstError(reads, refused);
  stopStreamsOnProcessExit(env);
  StartOutcome outcome = registerAndStart(loopbackMutex, currentLoopback, stream, loopbackLoop);
  if (outcome != StartOutcome::Started)
    reportRefusal(env, listeners, startRefusal(outcome, kAlreadyRunning));
  raiseSetAside(reads);
  return Napi::Boolean::New(env, outcome == StartOutcome::Started);
}

Napi::Value stopLoopback(const Napi::CallbackInfo& info) {
  if (LoopbackStream* stream =
          takeStream(loopbackMutex, currentLoopback, [](const LoopbackStream&) { return true; }))
    endStream(stream);
  return info.Env().Undefined();
}

} // namespace

void stopLoopbackStreamOf(napi_env env) {
  if (LoopbackStream* stream =
          takeStream(loopbackMutex, currentLoopback,
                     [env](const LoopbackStream& s) { return s.tsfn->env == env; }))
    endStream(stream);
}

Napi::Object registerLoopbackGroup(Napi::Env env, Napi::Object exports) {
  exportFunction(env, exports, "startLoopback", startLoopback);
  exportFunction(env, exports, "stopLoopback", stopLoopback);
  exportFunction(env, exports, "listAudioSessions", listAudioSessions);
  return exports;
}

} // namespace tarvim
