// Loopback stream control: the process-wide slot and its exports.
#pragma once

#include <napi.h>

namespace tarvim {

// Stops the registered loopback capture if `env` started it.
void stopLoopbackStreamOf(napi_env env);

Napi::Value listAudioSessions(const Napi::CallbackInfo& info);

} // namespace tarvim
