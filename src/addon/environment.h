// Streams an environment started must end before that environment does.
#pragma once

#include <napi.h>

namespace tarvim {

// Called by a start export before its stream runs: makes sure this
// environment's streams are stopped when its process emits 'exit'.
void stopStreamsOnProcessExit(Napi::Env env);

} // namespace tarvim
