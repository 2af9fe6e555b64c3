// listWindows: the top-level windows a user would pick for a capture.
#pragma once

#include "amf/gpu.h"
#include "platform/os.h"

#include <vector>

#include <napi.h>

namespace tarvim {

// The place in `monitors` (listMonitors' order) of the monitor the window
// is mostly on (where it was before it was minimized); -1 when it is none.
int windowMonitor(HWND window, const std::vector<MonitorRecord>& monitors);

// Why listWindows would leave the window out, as the end of a sentence
// ("nao existe", "e filha de outra janela", ...); null when it lists it.
const char* whyNotListed(HWND window);

Napi::Value listWindows(const Napi::CallbackInfo& info);

} // namespace tarvim
