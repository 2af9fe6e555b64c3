// Capture stream control: the process-wide slot and its exports.
#pragma once

#include <napi.h>

namespace tarvim {

// Stops the registered capture stream if `env` started it, and waits for the
// teardown of the stream stopped last (whichever environment started it).
void stopCaptureStreamOf(napi_env env);

} // namespace tarvim
