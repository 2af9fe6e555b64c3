#include "capture/compositor/readback.h"

namespace tarvim {

HRESULT createBgraTexture(ID3D11Device* device, int32_t width, int32_t height, UINT bindFlags,
                          ComRef<ID3D11Texture2D>& texture) {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = static_cast<UINT>(width);
  desc.Height = static_cast<UINT>(height);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = bindFlags;
  HRESULT hr = device->CreateTexture2D(&desc, nullptr, texture.put());
  if (SUCCEEDED(hr) && !texture) hr = E_FAIL;
  return hr;
}

HRESULT createReadableLike(ID3D11Device* device, ID3D11Texture2D* like,
                           ComRef<ID3D11Texture2D>& readable) {
  D3D11_TEXTURE2D_DESC desc{};
  like->GetDesc(&desc);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.SampleDesc.Count = 1;
  desc.SampleDesc.Quality = 0;
  desc.Usage = D3D11_USAGE_STAGING;
  desc.BindFlags = 0;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  desc.MiscFlags = 0;
  HRESULT hr = device->CreateTexture2D(&desc, nullptr, readable.put());
  if (SUCCEEDED(hr) && !readable) hr = E_FAIL;
  if (FAILED(hr)) readable.reset();
  return hr;
}

} // namespace tarvim
