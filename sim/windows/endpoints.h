// The stand-in machine's sound endpoints: the default playback device
// (`endpoint present`) and the capture devices (`capture-endpoint`), the
// device enumerator that lists them, and the notifications it sends when a
// capture device is removed.
#pragma once

#include "platform/declared_windows.h"

#include <string>

namespace sim {

IMMDeviceEnumerator* newDeviceEnumerator();

// The default playback device's session manager (audio.cc).
IAudioSessionManager2* newSessionManager();

// The playback devices' side, in audio.cc: a device is 0, or 1 once a
// scripted change of the default has come. A client of `device` (a loopback
// client once initialized so) hears every session while it is the default.
IAudioClient* newPlaybackClient(int device);
// The default playback device now; -1 once a scripted change removed it.
int defaultPlaybackDeviceNow();
bool playbackDeviceRemovedNow(int device);
std::u16string playbackDeviceIdOf(int device);

} // namespace sim
