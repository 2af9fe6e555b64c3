// The stand-in machine's sound endpoints: the default playback device
// (`endpoint present`) and the capture devices (`capture-endpoint`), the
// device enumerator that lists them, and the notifications it sends when a
// capture device is removed.
#pragma once

#include "platform/declared_windows.h"

namespace sim {

IMMDeviceEnumerator* newDeviceEnumerator();

// The default playback device's session manager (audio.cc).
IAudioSessionManager2* newSessionManager();

} // namespace sim
