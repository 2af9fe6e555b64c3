// Loopback group: the stream and the session list are not built yet; every
// export answers undefined.
#include "addon/calls.h"
#include "addon/export_groups.h"

namespace tarvim {

Napi::Object registerLoopbackGroup(Napi::Env env, Napi::Object exports) {
  exportFunction(env, exports, "startLoopback", undefinedResult);
  exportFunction(env, exports, "stopLoopback", undefinedResult);
  exportFunction(env, exports, "listAudioSessions", undefinedResult);
  return exports;
}

} // namespace tarvim
