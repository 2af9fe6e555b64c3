// The stand-in desktop: its picture (from the scenario's desktop lines),
// Desktop Duplication of an output, the textures and immediate context a
// Direct3D 11 device gives, and GDI's screen DC.
#pragma once

#include "platform/declared_windows.h"
#include "scenario.h"

#include <cstdint>

namespace sim {

// DXGI's name for a panel turned `degrees` clockwise (0: not turned).
DXGI_MODE_ROTATION rotationOf(int32_t degrees);

HRESULT duplicateOutput(const ScriptedOutput& output, IUnknown* device,
                        IDXGIOutputDuplication** duplication);
// A texture of that description, holding `initial`'s rows where given.
HRESULT createTexture(const D3D11_TEXTURE2D_DESC& desc, const D3D11_SUBRESOURCE_DATA* initial,
                      ID3D11Texture2D** texture);
ID3D11DeviceContext* createImmediateContext();

// A stand-in texture's bytes (BGRA rows `pitch` apart) and the version of
// its content; false for anything else.
bool textureBytes(ID3D11Texture2D* texture, const uint8_t*& data, UINT& pitch, uint64_t& version);

// The monitor (user32's handle: its output's place in the scenario, from 1)
// a window with this rectangle, in physical pixels, is mostly on: the
// attached output it overlaps most; where it overlaps none, as `flags` says
// (MONITOR_DEFAULTTONULL: null, ...TOPRIMARY: the one at (0, 0),
// ...TONEAREST: the one nearest to it). Null without attached outputs.
HMONITOR monitorForRect(const RECT& physical, DWORD flags);

// Whether these are the bits of a DIB section.
bool isDibBits(const void* bytes);

} // namespace sim
