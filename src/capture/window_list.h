// listWindows: the top-level windows a user would pick for a capture.
#pragma once

#include <napi.h>

namespace tarvim {

Napi::Value listWindows(const Napi::CallbackInfo& info);

} // namespace tarvim
