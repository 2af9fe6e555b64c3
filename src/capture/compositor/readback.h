// Textures of the pictures: a BGRA one on the GPU, and a CPU-readable copy
// of a texture's picture.
#pragma once

#include "platform/com_ref.h"
#include "platform/os.h"

#include <cstdint>

namespace tarvim {

// A staging texture of `like`'s size and format that the CPU can map for
// reading (one mip level, one slice).
// A BGRA texture of that size in GPU memory (one mip level, one slice).
HRESULT createBgraTexture(ID3D11Device* device, int32_t width, int32_t height, UINT bindFlags,
                          ComRef<ID3D11Texture2D>& texture);

HRESULT createReadableLike(ID3D11Device* device, ID3D11Texture2D* like,
                           ComRef<ID3D11Texture2D>& readable);

} // namespace tarvim
