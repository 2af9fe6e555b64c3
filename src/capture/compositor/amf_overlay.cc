#include "capture/compositor/amf_overlay.h"

#include "capture/compositor/readback.h"
#include "capture/compositor/rotate.h"

namespace tarvim {

using namespace amf;

bool turnableFormat(int64_t format) {
  return format == AMF_SURFACE_BGRA || format == AMF_SURFACE_RGBA ||
         format == AMF_SURFACE_ARGB || format == AMF_SURFACE_R10G10B10A2 ||
         format == AMF_SURFACE_UNKNOWN;
}

bool pointerDrawable(int64_t format) {
  return format == AMF_SURFACE_BGRA || format == AMF_SURFACE_UNKNOWN;
}

namespace {

ID3D11Texture2D* textureOf(AMFSurface* surface) {
  AMFPlane* plane = surface->GetPlaneAt(0);
  return plane == nullptr ? nullptr : static_cast<ID3D11Texture2D*>(plane->GetNative());
}

// The panel's picture in `from` turned upright into `to` (`width` x
// `height`, the upright size), through a CPU-readable copy.
bool turnUpright(Pipeline& p, AmfOverlay& o, ID3D11Texture2D* from, ID3D11Texture2D* to) {
  int32_t w = panelWidth(p.width, p.height, p.rotation);
  int32_t h = panelHeight(p.width, p.height, p.rotation);
  if (!o.panel || o.panelWidth != w || o.panelHeight != h) {
    if (FAILED(createReadableLike(p.device.get(), from, o.panel))) return false;
    o.panelWidth = w;
    o.panelHeight = h;
  }
  o.context->CopyResource(o.panel.get(), from);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  if (FAILED(o.context->Map(o.panel.get(), 0, D3D11_MAP_READ, 0, &mapped)) ||
      mapped.pData == nullptr)
    return false;
  size_t row = static_cast<size_t>(p.width) * 4;
  o.upright.resize(row * static_cast<size_t>(p.height));
  rotateCopy(static_cast<const uint8_t*>(mapped.pData), mapped.RowPitch, p.width, p.height,
             p.rotation, o.upright.data(), row);
  o.context->Unmap(o.panel.get(), 0);
  o.context->UpdateSubresource(to, 0, nullptr, o.upright.data(), static_cast<UINT>(row), 0);
  return true;
}

bool failed(const char*& failedCall, AMF_RESULT& code, const char* call, AMF_RESULT result) {
  failedCall = call;
  code = result == AMF_OK ? AMF_FAIL : result;
  return false;
}

} // namespace

bool overlayCapture(Pipeline& p, AmfOverlay& o, ComRef<AMFData>& surface,
                    const char*& failedCall, AMF_RESULT& code) {
  // On the runtime's own device (a monitor on no adapter found) nothing is drawn.
  if (!p.device) return true;
  GdiPointer pointer;
  bool drawPointer =
      p.drawPointer && pointerDrawable(p.format) && readGdiPointer(o.monitor, pointer);
  bool cropShared = p.surfacesShared && p.region.width > 0;
  if (p.rotation == 0 && !drawPointer && !cropShared) return true;
  ComRef<AMFSurface> captured;
  AMF_RESULT result = surface->QueryInterface(IID_AMFSurface, captured.putVoid());
  if (result != AMF_OK || !captured)
    return failed(failedCall, code, "DisplayCapture QueryInterface(AMFSurface) falhou", result);
  ID3D11Texture2D* from = textureOf(captured.get());
  if (from == nullptr) return failed(failedCall, code, "DisplayCapture GetNative falhou", AMF_FAIL);
  ComRef<AMFSurface> made;
  result = p.context->AllocSurface(AMF_MEMORY_DX11, captured->GetFormat(), p.width, p.height,
                                   made.put());
  if (result != AMF_OK || !made) return failed(failedCall, code, "AllocSurface falhou", result);
  ID3D11Texture2D* to = textureOf(made.get());
  if (to == nullptr) return failed(failedCall, code, "AllocSurface GetNative falhou", AMF_FAIL);
  if (!o.context) p.device->GetImmediateContext(o.context.put());
  if (!o.context) return failed(failedCall, code, "GetImmediateContext falhou", AMF_FAIL);
  // The runtime's own work on the device is kept apart from ours.
  p.context->LockDX11();
  bool turned = true;
  if (p.rotation == 0) {
    // The picture's own area: the capture's texture may be larger than it.
    D3D11_BOX box{0, 0, 0, static_cast<UINT>(p.width), static_cast<UINT>(p.height), 1};
    o.context->CopySubresourceRegion(to, 0, 0, 0, 0, from, 0, &box);
  } else {
    turned = turnUpright(p, o, from, to);
  }
  if (turned && drawPointer)
    drawGdiPointerOnTexture(p.device.get(), o.context.get(), o.pointerTexture, to, p.width,
                            p.height, pointer);
  p.context->UnlockDX11();
  if (!turned) return failed(failedCall, code, "Map falhou", AMF_FAIL);
  made->SetPts(surface->GetPts());
  made->Acquire();
  *surface.put() = made.get();
  return true;
}

void releaseOverlay(AmfOverlay& o) {
  releasePointerTexture(o.pointerTexture);
  o.panel.reset();
  o.panelWidth = o.panelHeight = 0;
  o.context.reset();
}

} // namespace tarvim
