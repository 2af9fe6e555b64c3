// The one seam to the operating system. On Windows this is the SDK; elsewhere
// the same names are declared here (only what the module calls) and defined by
// the stand-in machine, so product code spells every call as Windows does.
#pragma once

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <audioclient.h>
#include <audiopolicy.h>
#include <d3d11.h>
#include <dxgi.h>
#include <mmdeviceapi.h>
#include <objbase.h>

#else

#include "platform/declared_windows.h"

#endif

#include "platform/audio_ids.h"
