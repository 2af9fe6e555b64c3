// The registration routines; their call order fixes the export order.
#pragma once

#include <napi.h>

namespace tarvim {

Napi::Object registerProbeGroup(Napi::Env env, Napi::Object exports);
Napi::Object registerCaptureGroup(Napi::Env env, Napi::Object exports);
Napi::Object registerLoopbackGroup(Napi::Env env, Napi::Object exports);
Napi::Object registerMonitorGroup(Napi::Env env, Napi::Object exports);
Napi::Object registerEncoderGroup(Napi::Env env, Napi::Object exports);
Napi::Object registerLoopbackStreamGroup(Napi::Env env, Napi::Object exports);
Napi::Object registerAudioDeviceGroup(Napi::Env env, Napi::Object exports);

} // namespace tarvim
