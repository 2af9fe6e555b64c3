// Capture devices: listAudioDevices and the microphone streams.
#pragma once

#include <napi.h>

namespace tarvim {

// Stops every microphone stream `env` started.
void stopMicrophoneStreamsOf(napi_env env);

Napi::Value listAudioDevices(const Napi::CallbackInfo& info);

} // namespace tarvim
