// Stand-in Windows.Graphics.Capture: combase.dll's activation and strings,
// and d3d11.dll's Windows Runtime device, reached through LoadLibraryExW,
// GetModuleHandleW and GetProcAddress.
#pragma once

#include "platform/declared_windows.h"

namespace sim {

HMODULE loadCombase();
bool isCombase(HMODULE module);
FARPROC combaseProc(const char* name);
// d3d11.dll, loaded in every process here as the module links it.
HMODULE d3d11Module();
bool isD3d11(HMODULE module);
FARPROC d3d11Proc(const char* name);

} // namespace sim
