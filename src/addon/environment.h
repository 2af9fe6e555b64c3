// Streams an environment started must end before that environment does.
#pragma once

#include <napi.h>

namespace tarvim {

struct KeptDxgiFactory;

// Called by a start export before its stream runs: makes sure this
// environment's streams are stopped when its process emits 'exit'.
void stopStreamsOnProcessExit(Napi::Env env);

// True once this environment's process emitted 'exit' and our listener ran:
// a stream started from a later listener would never be stopped, so starts
// are refused from then on.
bool environmentExiting(Napi::Env env);

// The DXGI factory this environment's JavaScript thread enumerates with
// (amf/gpu.h), let go of when the environment ends or its process emits
// 'exit'; null from then on (a factory of the call's own is made instead).
KeptDxgiFactory* keptDxgiFactory(Napi::Env env);

} // namespace tarvim
