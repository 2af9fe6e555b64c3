// process.exit() runs no environment clean-up hooks on the main thread, so a
// channel's own hook (delivery.cc) cannot see it: the C runtime's exit then
// races a worker that is still handing over, and on Windows the worker is
// killed mid-call with its pipeline alive. The process's 'exit' event is the
// last moment JavaScript and Node-API still work on that path; one listener
// per environment stops the streams that environment started, and one
// clean-up hook does the same where an environment ends without 'exit'.
#include "addon/environment.h"

#include "amf/gpu.h"
#include "audio/control.h"
#include "capture/control.h"
#include "loopback/control.h"
#include "loopback/open_stream.h"

namespace tarvim {
namespace {

struct EnvironmentState {
  bool exited = false;
  KeptDxgiFactory dxgi; // for this environment's enumerations, until it ends
};

EnvironmentState* stateOf(napi_env env) {
  void* data = nullptr;
  return napi_get_instance_data(env, &data) == napi_ok ? static_cast<EnvironmentState*>(data)
                                                       : nullptr;
}

void letGo(napi_env env) {
  stopCaptureStreamOf(env);
  stopLoopbackStreamOf(env);
  stopLoopbackObjectsOf(env);
  stopMicrophoneStreamsOf(env);
  if (EnvironmentState* state = stateOf(env)) state->dxgi = KeptDxgiFactory();
}

Napi::Value onProcessExit(const Napi::CallbackInfo& info) {
  if (EnvironmentState* state = stateOf(info.Env())) state->exited = true;
  letGo(info.Env());
  return info.Env().Undefined();
}

// The environment's end, also when its process.exit() emits no 'exit' here (a
// worker thread ended by the main thread's exit): a stream it stopped may
// still be tearing down, and no channel hook of its own is left to wait.
// Added after the instance data, so it runs before that is freed.
void onEnvironmentCleanup(void* env) { letGo(static_cast<napi_env>(env)); }

} // namespace

// Node marks the process object while it emits 'exit' (`_exiting`); that also
// covers a first start from an 'exit' listener, before ours was ever added
// (a listener added during the emit is not called).
bool environmentExiting(Napi::Env env) {
  EnvironmentState* state = stateOf(env);
  if (state != nullptr && state->exited) return true;
  // Called first thing in a start export, with no exception pending yet.
  bool exiting = false;
  Napi::Value process = env.Global().Get("process");
  if (process.IsObject()) {
    Napi::Value flag = process.As<Napi::Object>().Get("_exiting");
    exiting = flag.IsBoolean() && flag.As<Napi::Boolean>().Value();
  }
  if (env.IsExceptionPending()) env.GetAndClearPendingException();
  return exiting;
}

void stopStreamsOnProcessExit(Napi::Env env) {
  if (stateOf(env) != nullptr) return;
  // A failed option read may have left an exception for the caller; keep it
  // aside so that it neither stops the listener nor gets lost.
  Napi::Error callerException;
  if (env.IsExceptionPending()) callerException = env.GetAndClearPendingException();

  Napi::Value process = env.Global().Get("process");
  if (process.IsObject()) {
    Napi::Value on = process.As<Napi::Object>().Get("on");
    if (on.IsFunction())
      on.As<Napi::Function>().Call(
          process, {Napi::String::New(env, "exit"), Napi::Function::New(env, onProcessExit)});
  }
  if (env.IsExceptionPending())
    env.GetAndClearPendingException(); // a process object we cannot listen to: go on without
  // Once per environment, listened to or not: the hook may be added only once.
  env.SetInstanceData(new EnvironmentState());
  napi_add_env_cleanup_hook(env, onEnvironmentCleanup, static_cast<napi_env>(env));

  if (!callerException.IsEmpty()) callerException.ThrowAsJavaScriptException();
}

KeptDxgiFactory* keptDxgiFactory(Napi::Env env) {
  stopStreamsOnProcessExit(env);
  EnvironmentState* state = stateOf(env);
  // From 'exit' on, nothing is kept: nobody would let go of it.
  return state != nullptr && !state->exited ? &state->dxgi : nullptr;
}

} // namespace tarvim
