// Module entry: the export table and `hello`. Registration only installs
// functions; nothing touches a thread, library or device until an export runs.
#include "addon/calls.h"
#include "addon/export_groups.h"

namespace {

Napi::Value hello(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object greeting = Napi::Object::New(env);
  greeting.Set("ok", Napi::Boolean::New(env, true));
  greeting.Set("msg", Napi::String::New(env, "tarvim native carregado", 23));
  greeting.Set("platform", Napi::String::New(env, "win32", 5));
  return greeting;
}

Napi::Object initModule(Napi::Env env, Napi::Object exports) {
  tarvim::exportFunction(env, exports, "hello", hello);
  tarvim::registerProbeGroup(env, exports);
  tarvim::registerCaptureGroup(env, exports);
  tarvim::registerLoopbackGroup(env, exports);
  tarvim::registerMonitorGroup(env, exports);
  tarvim::registerEncoderGroup(env, exports);
  tarvim::registerLoopbackStreamGroup(env, exports);
  tarvim::registerAudioDeviceGroup(env, exports);
  return exports;
}

} // namespace

NODE_API_MODULE(tarvim_native, initModule)
