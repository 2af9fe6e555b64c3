// Stand-in avrt.dll, reached through LoadLibraryExW and GetProcAddress.
#pragma once

#include "platform/declared_windows.h"

namespace sim {

// The library's handle, or null on a machine without it ("avrt missing").
HMODULE loadAvrt();
bool isAvrt(HMODULE module);
FARPROC avrtProc(const char* name);

} // namespace sim
