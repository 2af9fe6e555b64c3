// Capture stream control: startCapture, stopCapture, requestKeyframe,
// setBitrate, and the one process-wide stream slot they share.
//
// Property getters of the options object, and the async hooks that see a new
// channel, are JavaScript that may call back into these exports. So nothing
// that can run JavaScript happens while `captureMutex` is held: the options
// are read and the channel is opened first, and the slot is checked again
// under the lock before the stream is registered.
#include "capture/control.h"
#include "addon/calls.h"
#include "addon/environment.h"
#include "addon/export_groups.h"
#include "addon/stream_slot.h"
#include "amf/loader.h"
#include "capture/stream.h"

namespace tarvim {
namespace {

std::mutex captureMutex;
CaptureStream* currentCapture = nullptr; // guarded by captureMutex

void captureChannelOrphaned(ChannelState* channel) {
  if (CaptureStream* stream =
          takeStream(captureMutex, currentCapture,
                     [channel](const CaptureStream& s) { return s.tsfn.get() == channel; }))
    endStream(stream);
}

Napi::Value startCapture(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Boolean refused = Napi::Boolean::New(env, false);
  if (streamRegistered(captureMutex, currentCapture) || environmentExiting(env)) return refused;
  if (!isObjectArg(info, 0) || !isFunctionArg(info, 1)) return refused;
  if (amfLoaderGet() == nullptr) return refused;

  auto stream = std::make_unique<CaptureStream>();
  Napi::Object options = info[0].As<Napi::Object>();
  stream->monitor = untypedOptionInt32(options, "monitor", stream->monitor);
  stream->fps = untypedOptionInt32(options, "fps", stream->fps);
  stream->maxHeight = untypedOptionInt32(options, "maxHeight", stream->maxHeight);
  stream->bitrate = untypedOptionInt64(options, "bitrate", stream->bitrate);
  StreamOptions listeners{optionFunction(options, "onError"), optionFunction(options, "onEnd"),
                          optionTrue(options, "timestamps")};

  stream->tsfn = openChannel<EncodedPacket>(env, info[1].As<Napi::Function>(), "tarvcap", 8,
                                            captureChannelOrphaned, listeners);
  if (!stream->tsfn) return refused;
  stopStreamsOnProcessExit(env);

  return Napi::Boolean::New(env,
                            registerAndStart(captureMutex, currentCapture, stream, captureLoop));
}

Napi::Value stopCapture(const Napi::CallbackInfo& info) {
  if (CaptureStream* stream =
          takeStream(captureMutex, currentCapture, [](const CaptureStream&) { return true; }))
    endStream(stream);
  return info.Env().Undefined();
}

Napi::Value requestKeyframe(const Napi::CallbackInfo& info) {
  std::lock_guard<std::mutex> lock(captureMutex);
  if (currentCapture != nullptr) currentCapture->keyframeRequested.exchange(true);
  return info.Env().Undefined();
}

// Reading a number runs no JavaScript, so it may happen under the lock.
Napi::Value setBitrate(const Napi::CallbackInfo& info) {
  std::lock_guard<std::mutex> lock(captureMutex);
  if (currentCapture != nullptr && hasArg(info, 0))
    currentCapture->pendingBitrate.exchange(untypedInt64(info, 0, 0));
  return info.Env().Undefined();
}

} // namespace

void stopCaptureStreamOf(napi_env env) {
  if (CaptureStream* stream =
          takeStream(captureMutex, currentCapture,
                     [env](const CaptureStream& s) { return s.tsfn->env == env; }))
    endStream(stream);
}

Napi::Object registerCaptureGroup(Napi::Env env, Napi::Object exports) {
  exportFunction(env, exports, "startCapture", startCapture);
  exportFunction(env, exports, "stopCapture", stopCapture);
  exportFunction(env, exports, "requestKeyframe", requestKeyframe);
  exportFunction(env, exports, "setBitrate", setBitrate);
  return exports;
}

} // namespace tarvim
