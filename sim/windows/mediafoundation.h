// Stand-in mfplat.dll, reached through LoadLibraryExW and GetProcAddress.
#pragma once

#include "platform/declared_windows.h"

namespace sim {

// The library's handle, or null on a machine without it ("mfplat missing").
HMODULE loadMfplat();
bool isMfplat(HMODULE module);
FARPROC mfplatProc(const char* name);

// Whether a transform still holds a buffer over these bytes (an input it
// keeps after ProcessInput or ProcessOutput): nothing may write into them.
bool memoryHeldByTransform(const void* bytes);

} // namespace sim
