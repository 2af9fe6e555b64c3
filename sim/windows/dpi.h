// Stand-in display scaling ("dpi <percent>") and DPI awareness: user32's
// per-thread contexts, shcore's and user32's process-wide calls, and what a
// thread that is not DPI aware is shown of the desktop.
#pragma once

#include "platform/declared_windows.h"

#include <cstdint>

namespace sim {

// user32.dll, in every process; shcore.dll from Windows 8.1 (build 9600) on.
HMODULE user32Module();
bool isUser32(HMODULE module);
FARPROC user32Proc(const char* name);
HMODULE loadShcore();
bool isShcore(HMODULE module);
FARPROC shcoreProc(const char* name);

// A desktop rectangle in physical pixels as the calling thread is given it:
// as it is for a DPI-aware thread, divided by the scale (rounded as MulDiv)
// for one that is not.
RECT asThreadSees(const RECT& physical);

// The part of the desktop the screen DC covers for the calling thread, in
// the coordinates BitBlt takes: the attached outputs' bounds as it sees
// them (asThreadSees). Empty without outputs.
RECT screenDcArea();

} // namespace sim
