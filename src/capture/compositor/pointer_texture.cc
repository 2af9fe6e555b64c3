#include "capture/compositor/pointer_texture.h"

#include <cstring>

namespace tarvim {
namespace {

bool makeStaging(ID3D11Device* device, PointerTexture& t, int32_t width, int32_t height) {
  if (t.staging && t.width >= width && t.height >= height) return true;
  t.staging.reset();
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = static_cast<UINT>(width > t.width ? width : t.width);
  desc.Height = static_cast<UINT>(height > t.height ? height : t.height);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_STAGING;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  HRESULT hr = device->CreateTexture2D(&desc, nullptr, t.staging.put());
  if (FAILED(hr) || !t.staging) {
    t.staging.reset();
    return false;
  }
  t.width = static_cast<int32_t>(desc.Width);
  t.height = static_cast<int32_t>(desc.Height);
  return true;
}

} // namespace

bool drawPointerOnTexture(ID3D11Device* device, ID3D11DeviceContext* context, PointerTexture& t,
                          ID3D11Texture2D* target, int32_t width, int32_t height,
                          const PointerState& pointer) {
  if (!pointer.visible || !pointer.hasShape) return true;
  PixelRect cover = pointerCover(pointer.shape, pointer.x, pointer.y, width, height);
  if (cover.width == 0) return true;
  if (!makeStaging(device, t, cover.width, cover.height)) return false;
  D3D11_BOX box{};
  box.left = static_cast<UINT>(cover.left);
  box.top = static_cast<UINT>(cover.top);
  box.front = 0;
  box.right = static_cast<UINT>(cover.left + cover.width);
  box.bottom = static_cast<UINT>(cover.top + cover.height);
  box.back = 1;
  context->CopySubresourceRegion(t.staging.get(), 0, 0, 0, 0, target, 0, &box);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  HRESULT hr = context->Map(t.staging.get(), 0, D3D11_MAP_READ, 0, &mapped);
  if (FAILED(hr) || mapped.pData == nullptr) return false;
  size_t row = static_cast<size_t>(cover.width) * 4;
  t.pixels.resize(row * static_cast<size_t>(cover.height));
  for (int32_t y = 0; y < cover.height; ++y)
    std::memcpy(
        t.pixels.data() + row * static_cast<size_t>(y),
        static_cast<const uint8_t*>(mapped.pData) + mapped.RowPitch * static_cast<size_t>(y), row);
  context->Unmap(t.staging.get(), 0);
  drawPointer(pointer.shape, pointer.x - cover.left, pointer.y - cover.top, t.pixels.data(),
              cover.width, cover.height, row);
  context->UpdateSubresource(target, 0, &box, t.pixels.data(), static_cast<UINT>(row), 0);
  return true;
}

void releasePointerTexture(PointerTexture& t) {
  t.staging.reset();
  t.width = 0;
  t.height = 0;
}

} // namespace tarvim
