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

// Media Foundation's headers first: audioclient.h brings a part of strmif.h
// that they would otherwise declare a second time.
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h> // ICodecAPI

#include <audioclient.h>
#include <audiopolicy.h>
#include <d3d10.h> // ID3D10Multithread, which guards a device shared with Media Foundation
#include <d3d11.h>
#include <dwmapi.h> // DwmGetWindowAttribute: a window's cloaking and visible frame
#include <dxgi.h>
#include <dxgi1_2.h>
#include <mmdeviceapi.h>
#include <objbase.h>

#else

#include "platform/declared_windows.h"

#endif

#include "platform/audio_ids.h"
#include "platform/media_ids.h"
