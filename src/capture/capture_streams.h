// Capture stream objects: openCaptureStream's streams, any number at once,
// each with its own record, worker and channel.
#pragma once

#include <napi.h>

namespace tarvim {

// Stops every stream object `env` opened and joins its worker; joins too
// the workers of streams stopped earlier (whichever environment opened
// them) that have finished meanwhile.
void stopCaptureStreamsOf(napi_env env);

} // namespace tarvim
