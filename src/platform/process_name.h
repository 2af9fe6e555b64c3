// The executable file name of a running process, as listAudioSessions and
// listWindows name it.
#pragma once

#include "platform/os.h"

#include <string>

namespace tarvim {

// The file name (no folder) of the process's image as UTF-8, or "?" when the
// process cannot be opened or its image path read.
std::string processImageName(DWORD pid);

} // namespace tarvim
