// Loopback stream control: startLoopback, stopLoopback, and the slot they
// share; the same shape as the capture stream's (capture/control.cc).
#include "loopback/control.h"

#include "addon/calls.h"
#include "addon/environment.h"
#include "addon/export_groups.h"
#include "addon/stream_slot.h"
#include "loopback/stream.h"
#include "platform/os.h"

namespace tarvim {
namespace {

std::mutex loopbackMutex;
LoopbackStream* currentLoopback = nullptr; // guarded by loopbackMutex

void loopbackChannelOrphaned(ChannelState* channel) {
  if (LoopbackStream* stream =
          takeStream(loopbackMutex, currentLoopback,
                     [channel](const LoopbackStream& s) { return s.tsfn.get() == channel; }))
    endStream(stream);
}

Napi::Value startLoopback(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Boolean refused = Napi::Boolean::New(env, false);
  if (streamRegistered(loopbackMutex, currentLoopback) || environmentExiting(env)) return refused;
  if (!isFunctionArg(info, 0)) return refused;

  auto stream = std::make_unique<LoopbackStream>();
  // The low 32 bits of the number, or this process (a string is not a pid).
  stream->targetPid = static_cast<uint32_t>(optionalInt64(info, 1, GetCurrentProcessId()));
  stream->includeTree = optionalBool(info, 2, false); // 1 is not true
  stream->stopEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  StreamOptions listeners;
  if (isObjectArg(info, 3)) {
    Napi::Object options = info[3].As<Napi::Object>();
    listeners = {optionFunction(options, "onError"), optionFunction(options, "onEnd"),
                 optionTrue(options, "timestamps")};
  }
  // Opening the channel may run async hooks, which are JavaScript: not under the lock.
  stream->tsfn = openChannel<AudioBlock>(env, info[0].As<Napi::Function>(), "tarvloop", 16,
                                         loopbackChannelOrphaned, listeners);
  if (!stream->tsfn) return refused;
  stopStreamsOnProcessExit(env);
  return Napi::Boolean::New(env,
                            registerAndStart(loopbackMutex, currentLoopback, stream, loopbackLoop));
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
