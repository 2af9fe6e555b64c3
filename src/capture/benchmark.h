// benchCapture: how fast capture, conversion and encoding run here.
#pragma once

#include <napi.h>

namespace tarvim {

Napi::Value benchCapture(const Napi::CallbackInfo& info);

} // namespace tarvim
