// The default playback device's own audio client, for a loopback of
// everything it plays.
#pragma once

#include "addon/error_kind.h"
#include "platform/com_ref.h"
#include "platform/os.h"

#include <string>

namespace tarvim {

// The endpoint a system loopback records and how to tell when it is no
// longer the default: the enumerator is kept for the asking.
struct SystemEndpoint {
  ComRef<IMMDeviceEnumerator> devices;
  std::basic_string<WCHAR> id; // the endpoint's id when its client was made
};

// Finds the default console playback endpoint and activates an IAudioClient
// on it. Answers the failed step ("... falhou") with its result in `code`,
// or null; `kind` is NoAudioDevice when there is no default playback device
// at all.
const char* activateSystemLoopback(SystemEndpoint& endpoint, ComRef<IAudioClient>& client,
                                   HRESULT& code, ErrorKind& kind);

// Whether the default console playback endpoint is now another one than
// `endpoint.id` (or none). A failed question answers false: the client in
// use says itself when its device is gone.
bool defaultEndpointChanged(const SystemEndpoint& endpoint);

} // namespace tarvim
