// Obtaining an IAudioClient that records one process tree, or all but it.
#pragma once

#include "addon/error_kind.h"
#include "platform/com_ref.h"
#include "platform/os.h"

#include <atomic>
#include <cstdint>

namespace tarvim {

// Activates "VAD\Process_Loopback" for `targetPid` and waits for the
// platform's completion, or until `stopEvent` is set (or, without it, until
// `running` is cleared). Fills `client` on success; leaves it empty on any
// failure or when stopped first.
// Answers the failed step ("... falhou") and its result in `code`, or null
// (also when stopped first); `kind` says whether the failure is this
// Windows build's lack of process loopback.
const char* activateProcessLoopback(uint32_t targetPid, bool includeTree, HANDLE stopEvent,
                                    const std::atomic<bool>& running, ComRef<IAudioClient>& client,
                                    HRESULT& code, ErrorKind& kind);

} // namespace tarvim
