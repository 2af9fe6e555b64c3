// Loopback captures as objects (openLoopbackStream), any number at once.
#pragma once

#include <napi.h>

namespace tarvim {

// Stops and joins every loopback object `env` started.
void stopLoopbackObjectsOf(napi_env env);

} // namespace tarvim
