// probeAmf: which capture sizes and rates the H.264 encoder accepts.
#pragma once

#include <napi.h>

namespace tarvim {

Napi::Value probeAmf(const Napi::CallbackInfo& info);

} // namespace tarvim
