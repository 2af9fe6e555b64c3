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

D3D11_BOX boxOf(const PixelRect& cover) {
  D3D11_BOX box{};
  box.left = static_cast<UINT>(cover.left);
  box.top = static_cast<UINT>(cover.top);
  box.front = 0;
  box.right = static_cast<UINT>(cover.left + cover.width);
  box.bottom = static_cast<UINT>(cover.top + cover.height);
  box.back = 1;
  return box;
}

// The target's pixels under `cover` into `pixels` (rows `cover.width` x 4
// bytes apart).
bool readCover(ID3D11Device* device, ID3D11DeviceContext* context, PointerTexture& t,
               ID3D11Texture2D* target, const PixelRect& cover, uint8_t* pixels) {
  if (!makeStaging(device, t, cover.width, cover.height)) return false;
  D3D11_BOX box = boxOf(cover);
  context->CopySubresourceRegion(t.staging.get(), 0, 0, 0, 0, target, 0, &box);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  HRESULT hr = context->Map(t.staging.get(), 0, D3D11_MAP_READ, 0, &mapped);
  if (FAILED(hr) || mapped.pData == nullptr) return false;
  size_t row = static_cast<size_t>(cover.width) * 4;
  for (int32_t y = 0; y < cover.height; ++y)
    std::memcpy(pixels + row * static_cast<size_t>(y),
                static_cast<const uint8_t*>(mapped.pData) + mapped.RowPitch * static_cast<size_t>(y),
                row);
  context->Unmap(t.staging.get(), 0);
  return true;
}

void writeCover(ID3D11DeviceContext* context, ID3D11Texture2D* target, const PixelRect& cover,
                const uint8_t* pixels) {
  D3D11_BOX box = boxOf(cover);
  context->UpdateSubresource(target, 0, &box, pixels, static_cast<UINT>(cover.width) * 4, 0);
}

// The DC goes before the DIB: a bitmap still selected into a DC (when
// putting the old one back failed) is not deleted, but deleting the DC lets
// go of it.
void releaseDib(PointerTexture& t) {
  if (t.dc != nullptr && t.replaced != nullptr) SelectObject(t.dc, t.replaced);
  if (t.dc != nullptr) DeleteDC(t.dc);
  if (t.dib != nullptr) DeleteObject(t.dib);
  t.dc = nullptr;
  t.dib = nullptr;
  t.replaced = nullptr;
  t.dibBits = nullptr;
  t.dibWidth = t.dibHeight = 0;
}

// A top-down 32-bit DIB of at least `width` x `height` selected into a DC.
bool makeDib(PointerTexture& t, int32_t width, int32_t height) {
  if (t.dib != nullptr && t.dibWidth >= width && t.dibHeight >= height) return true;
  int32_t w = width > t.dibWidth ? width : t.dibWidth;
  int32_t h = height > t.dibHeight ? height : t.dibHeight;
  releaseDib(t);
  t.dc = CreateCompatibleDC(nullptr);
  if (t.dc == nullptr) return false;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  t.dib = CreateDIBSection(t.dc, &info, DIB_RGB_COLORS, &t.dibBits, nullptr, 0);
  if (t.dib != nullptr && t.dibBits != nullptr) t.replaced = SelectObject(t.dc, t.dib);
  if (t.replaced == nullptr) {
    releaseDib(t);
    return false;
  }
  t.dibWidth = w;
  t.dibHeight = h;
  return true;
}

} // namespace

bool drawPointerOnTexture(ID3D11Device* device, ID3D11DeviceContext* context, PointerTexture& t,
                          ID3D11Texture2D* target, int32_t width, int32_t height,
                          const PointerState& pointer) {
  if (!pointer.visible || !pointer.hasShape) return true;
  PixelRect cover = pointerCover(pointer.shape, pointer.x, pointer.y, width, height);
  if (cover.width == 0) return true;
  size_t row = static_cast<size_t>(cover.width) * 4;
  t.pixels.resize(row * static_cast<size_t>(cover.height));
  if (!readCover(device, context, t, target, cover, t.pixels.data())) return false;
  drawPointer(pointer.shape, pointer.x - cover.left, pointer.y - cover.top, t.pixels.data(),
              cover.width, cover.height, row);
  writeCover(context, target, cover, t.pixels.data());
  return true;
}

bool drawGdiPointerOnTexture(ID3D11Device* device, ID3D11DeviceContext* context,
                             PointerTexture& t, ID3D11Texture2D* target, int32_t width,
                             int32_t height, const GdiPointer& pointer) {
  int32_t left = pointer.left > 0 ? pointer.left : 0;
  int32_t top = pointer.top > 0 ? pointer.top : 0;
  int32_t right = pointer.left + pointer.width < width ? pointer.left + pointer.width : width;
  int32_t bottom = pointer.top + pointer.height < height ? pointer.top + pointer.height : height;
  if (pointer.cursor == nullptr || right <= left || bottom <= top) return true;
  PixelRect cover{left, top, right - left, bottom - top};
  if (!makeDib(t, cover.width, cover.height)) return false;
  // The DIB's rows are dibWidth long: the covered pixels go in at their top left.
  size_t row = static_cast<size_t>(cover.width) * 4;
  size_t dibRow = static_cast<size_t>(t.dibWidth) * 4;
  t.pixels.resize(row * static_cast<size_t>(cover.height));
  if (!readCover(device, context, t, target, cover, t.pixels.data())) return false;
  auto* dib = static_cast<uint8_t*>(t.dibBits);
  for (int32_t y = 0; y < cover.height; ++y)
    std::memcpy(dib + dibRow * static_cast<size_t>(y), t.pixels.data() + row * static_cast<size_t>(y), row);
  if (!DrawIconEx(t.dc, pointer.left - cover.left, pointer.top - cover.top, pointer.cursor, 0, 0, 0,
                  nullptr, DI_NORMAL))
    return false;
  GdiFlush();
  for (int32_t y = 0; y < cover.height; ++y)
    std::memcpy(t.pixels.data() + row * static_cast<size_t>(y), dib + dibRow * static_cast<size_t>(y), row);
  writeCover(context, target, cover, t.pixels.data());
  return true;
}

void releasePointerTexture(PointerTexture& t) {
  releaseDib(t);
  t.staging.reset();
  t.width = 0;
  t.height = 0;
}

} // namespace tarvim
