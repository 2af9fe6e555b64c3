// Probe group: amfAvailable, primaryGpu, probeAmf, benchCapture.
#include "addon/calls.h"
#include "addon/export_groups.h"
#include "amf/loader.h"

namespace tarvim {

Napi::Value primaryGpu(const Napi::CallbackInfo& info);
Napi::Value probeAmf(const Napi::CallbackInfo& info);

namespace {

Napi::Value amfAvailableExport(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), amfAvailable());
}

} // namespace

Napi::Object registerProbeGroup(Napi::Env env, Napi::Object exports) {
  exportFunction(env, exports, "amfAvailable", amfAvailableExport);
  exportFunction(env, exports, "primaryGpu", primaryGpu);
  exportFunction(env, exports, "probeAmf", probeAmf);
  exportFunction(env, exports, "benchCapture", undefinedResult); // not built yet
  return exports;
}

} // namespace tarvim
