// A CPU-readable copy of a GPU texture's picture.
#pragma once

#include "platform/com_ref.h"
#include "platform/os.h"

namespace tarvim {

// A staging texture of `like`'s size and format that the CPU can map for
// reading (one mip level, one slice).
HRESULT createReadableLike(ID3D11Device* device, ID3D11Texture2D* like,
                           ComRef<ID3D11Texture2D>& readable);

} // namespace tarvim
