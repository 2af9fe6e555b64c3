// Probe group: amfAvailable, primaryGpu, probeAmf, benchCapture; and listMonitors and
// listWindows, registered after every older export so that their places stay.
#include "addon/calls.h"
#include "addon/environment.h"
#include "addon/export_groups.h"
#include "amf/gpu.h"
#include "amf/loader.h"
#include "amf/probe.h"
#include "capture/benchmark.h"
#include "capture/window_list.h"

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
  for (const DXGI_ADAPTER_DESC1& record : scanPrimaryOutputs(keptDxgiFactory(env))) {
    result.Set("name", adapterName(record));
    result.Set("vendor", vendorName(record.VendorId));
  }
  return result;
}

Napi::Value listMonitors(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<MonitorRecord> monitors = listAttachedMonitors(keptDxgiFactory(env));
  Napi::Array list = Napi::Array::New(env, monitors.size());
  for (uint32_t index = 0; index < monitors.size(); ++index) {
    const MonitorRecord& m = monitors[index];
    Napi::Object desktop =
        rectangleObject(env, m.desktop.left, m.desktop.top,
                        static_cast<double>(m.desktop.right) - m.desktop.left,
                        static_cast<double>(m.desktop.bottom) - m.desktop.top);
    Napi::Object entry = Napi::Object::New(env);
    entry.Set("index", static_cast<double>(index));
    entry.Set("deviceName", m.deviceName);
    entry.Set("adapterName", m.adapterName);
    entry.Set("vendor", vendorName(m.vendorId));
    entry.Set("desktop", desktop);
    entry.Set("primary", m.primary);
    // Whether the AMF capture can run on it (an AMD adapter).
    entry.Set("amf", m.vendorId == kVendorAmd);
    list.Set(index, entry);
  }
  return list;
}

} // namespace

Napi::Object registerMonitorGroup(Napi::Env env, Napi::Object exports) {
  exportFunction(env, exports, "listMonitors", listMonitors);
  exportFunction(env, exports, "listWindows", listWindows);
  return exports;
}

Napi::Object registerProbeGroup(Napi::Env env, Napi::Object exports) {
  exportFunction(env, exports, "amfAvailable", amfAvailableExport);
  exportFunction(env, exports, "primaryGpu", primaryGpu);
  exportFunction(env, exports, "probeAmf", probeAmf);
  exportFunction(env, exports, "benchCapture", benchCapture);
  return exports;
}

} // namespace tarvim
