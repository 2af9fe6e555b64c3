// Probe group: amfAvailable, primaryGpu, probeAmf, benchCapture.
#include "addon/calls.h"
#include "addon/export_groups.h"
#include "amf/gpu.h"
#include "amf/loader.h"
#include "amf/probe.h"
#include "capture/benchmark.h"

namespace tarvim {
namespace {

Napi::Value amfAvailableExport(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), amfAvailable());
}

Napi::Value primaryGpu(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object result = Napi::Object::New(env);
  result.Set("name", "?");
  result.Set("vendor", "?");
  // When several outputs qualify, the last one enumerated stands; setting a
  // key again keeps its place, so the order stays "name", "vendor".
  for (const DXGI_ADAPTER_DESC1& record : scanPrimaryOutputs()) {
    result.Set("name", adapterName(record));
    result.Set("vendor", vendorName(record.VendorId));
  }
  return result;
}

} // namespace

Napi::Object registerProbeGroup(Napi::Env env, Napi::Object exports) {
  exportFunction(env, exports, "amfAvailable", amfAvailableExport);
  exportFunction(env, exports, "primaryGpu", primaryGpu);
  exportFunction(env, exports, "probeAmf", probeAmf);
  exportFunction(env, exports, "benchCapture", benchCapture);
  return exports;
}

} // namespace tarvim
