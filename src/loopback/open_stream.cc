// openLoopbackStream: loopback captures as objects, any number at once, each
// with its own record, worker and channel, beside startLoopback's slot: of a
// process tree, of all but one, or (system: true) of the default playback
// device's whole mix.
//
// A wrong option throws at once (kind "ERR_INVALID_OPTION", `option` naming
// it). A start refused once the options were read calls onError on a later
// turn, without onEnd, and so does a worker that fails before its first
// client runs (the activation, its set-up, a target that has exited). From
// the first client on, onFormat has been told and a failure is the running
// stream's end: onError, then onEnd.
#include "loopback/open_stream.h"

#include "addon/calls.h"
#include "addon/environment.h"
#include "addon/export_groups.h"
#include "addon/object_options.h"
#include "loopback/audio_decisions.h"
#include "loopback/audio_handle.h"
#include "loopback/registry.h"
#include "loopback/stream.h"
#include "platform/os.h"

#include <string>

namespace tarvim {
namespace {

StreamRegistry<LoopbackStream> loopbackObjects;

void loopbackObjectChannelEnded(ChannelState* channel) {
  endStreams(takeStreams(loopbackObjects,
                         [channel](const LoopbackStream& s) { return s.tsfn.get() == channel; }));
}

// processId, includeTree, system, channels and bufferMs; true when all are
// right. system: true, the default playback device's whole mix, names no
// process: it is refused beside processId or includeTree.
bool readStreamOptions(Napi::Object options, LoopbackStream& s, OptionProblem& problem) {
  Napi::Value processId, includeTree, value;
  if (!readOption(options, "processId", processId, problem)) return false;
  if (processId.IsUndefined()) {
    s.targetPid = GetCurrentProcessId();
  } else if (processId.IsNumber() &&
             integerIn(processId.As<Napi::Number>().DoubleValue(), 0, UINT32_MAX)) {
    s.targetPid = static_cast<uint32_t>(processId.As<Napi::Number>().DoubleValue());
  } else {
    return refuse(problem, "processId", "um inteiro de 0 a 4294967295");
  }

  if (!readOption(options, "includeTree", includeTree, problem)) return false;
  if (includeTree.IsUndefined())
    s.includeTree = true;
  else if (includeTree.IsBoolean())
    s.includeTree = includeTree.As<Napi::Boolean>().Value();
  else
    return refuse(problem, "includeTree", "true ou false");

  if (!readOption(options, "system", value, problem)) return false;
  if (!value.IsUndefined() && !value.IsBoolean()) return refuse(problem, "system", "true ou false");
  s.system = value.IsBoolean() && value.As<Napi::Boolean>().Value();
  if (s.system && !(processId.IsUndefined() && includeTree.IsUndefined()))
    return refuse(problem, "system", "nao se combina com processId nem includeTree");
  if (s.system) s.includeTree = false; // no tree to watch

  if (!readOption(options, "channels", value, problem)) return false;
  if (!value.IsUndefined() &&
      !(value.IsNumber() && loopbackChannels(value.As<Napi::Number>().DoubleValue(), s.channels)))
    return refuse(problem, "channels", "1 ou 2");

  return readBufferMs(options, s.bufferFrames, problem);
}

Napi::Object makeHandle(Napi::Env env, uint64_t id) {
  return makeAudioHandle<LoopbackStream, loopbackObjects>(env, id);
}

// openLoopbackStream(options, listeners) -> { stop(), setPaused(paused) }
Napi::Value openLoopbackStream(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto stream = std::make_unique<LoopbackStream>();
  stream->announceFormat = true;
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
      openChannel<AudioBlock>(env, onData, "tarvloop", 16, loopbackObjectChannelEnded, listeners);
  if (!stream->tsfn) return env.Undefined(); // its exception is pending
  stopStreamsOnProcessExit(env);
  uint64_t id = 0;
  if (registerAndStart(loopbackObjects, stream, loopbackLoop, id) != StartOutcome::Started)
    reportRefusal(env, listeners, startRefusal(StartOutcome::NoThread, ""));
  return makeHandle(env, id);
}

} // namespace

void stopLoopbackObjectsOf(napi_env env) {
  endStreams(
      takeStreams(loopbackObjects, [env](const LoopbackStream& s) { return s.tsfn->env == env; }));
}

Napi::Object registerLoopbackStreamGroup(Napi::Env env, Napi::Object exports) {
  exportFunction(env, exports, "openLoopbackStream", openLoopbackStream);
  return exports;
}

} // namespace tarvim
