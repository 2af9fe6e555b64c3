// Capture group: the stream is not built yet; every export answers undefined.
#include "addon/calls.h"
#include "addon/export_groups.h"

namespace tarvim {

Napi::Object registerCaptureGroup(Napi::Env env, Napi::Object exports) {
  exportFunction(env, exports, "startCapture", undefinedResult);
  exportFunction(env, exports, "stopCapture", undefinedResult);
  exportFunction(env, exports, "requestKeyframe", undefinedResult);
  exportFunction(env, exports, "setBitrate", undefinedResult);
  return exports;
}

} // namespace tarvim
