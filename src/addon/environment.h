// Streams an environment started must end before that environment does.
#pragma once

#include <napi.h>

namespace tarvim {

// Called by a start export before its stream runs: makes sure this
// environment's streams are stopped when its process emits 'exit'.
void stopStreamsOnProcessExit(Napi::Env env);

// True once this environment's process emitted 'exit' and our listener ran:
// a stream started from a later listener would never be stopped, so starts
// are refused from then on.
bool environmentExiting(Napi::Env env);

} // namespace tarvim
