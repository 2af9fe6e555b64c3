#include "capture/sources/desktop_source.h"
#include "capture/compositor/box_scale.h"
#include "capture/compositor/readback.h"
#include "capture/compositor/rotate.h"
#include "capture/sources/duplication_pointer.h"
#include "capture/sources/gdi_pointer.h"
#include "capture/sources/shared_duplication.h"
#include "capture/sources/shared_window_capture.h"
#include "capture/sources/window_gdi.h"
#include "capture/sources/window_graphics_capture.h"

#include <cstring>

namespace tarvim {
namespace {

bool failed(DesktopSource& s, const char* call, HRESULT hr, ErrorKind kind = ErrorKind::Platform) {
  s.failedCall = call;
  s.failure = FAILED(hr) ? hr : E_FAIL;
  s.failedKind = kind;
  return false;
}

// What DuplicateOutput answers where the session cannot duplicate: no
// implementation, no support, or not now (too many duplications, a remote
// session without a desktop image).
bool duplicationUnavailable(HRESULT hr) {
  return hr == E_NOTIMPL || hr == DXGI_ERROR_UNSUPPORTED || hr == kDxgiNotCurrentlyAvailable ||
         hr == kDxgiSessionDisconnected;
}

} // namespace

bool failedWith(DesktopSource& s, const char* call, HRESULT hr, ErrorKind kind) {
  return failed(s, call, hr, kind);
}

PictureRect pictureArea(const DesktopSource& s) {
  bool cropped = s.region.width > 0 && (s.cropsItself || s.kind == DesktopKind::Gdi);
  if (cropped) return s.region;
  bool window = s.kind == DesktopKind::WindowGdi || s.kind == DesktopKind::WindowGraphicsCapture;
  return window ? PictureRect{0, 0, evenSide(s.width), evenSide(s.height)}
                : PictureRect{0, 0, s.width, s.height};
}

void resizePicture(DesktopSource& s, int32_t width, int32_t height) {
  s.width = width;
  s.height = height;
  if (!s.scaled) {
    PictureRect area = pictureArea(s);
    s.pictureWidth = area.width;
    s.pictureHeight = area.height;
  }
  s.hasPicture = false;
}

namespace {

// False for a region that the desktop no longer holds (a mode change made
// it smaller): no picture until it holds it again, and a stream whose every
// take fails so ends.
bool regionHeld(DesktopSource& s) {
  if (regionInside(s.region, s.width, s.height)) return true;
  return failed(s, kRegionOutsideAfterModeChange, E_INVALIDARG, ErrorKind::RegionOutside);
}

// The device on the monitor's adapter and its output there.
bool openOutput(DesktopSource& s) {
  ComRef<IDXGIAdapter1> adapter;
  if (!findAdapter(s.monitor.adapterLuid, adapter))
    return failed(s, "Adaptador do monitor nao encontrado", DXGI_ERROR_NOT_FOUND);
  ComRef<IDXGIOutput> output;
  HRESULT hr = adapter->EnumOutputs(s.monitor.outputIndex, output.put());
  if (FAILED(hr) || !output) return failed(s, "EnumOutputs falhou", hr);
  hr = output->QueryInterface(kIidDxgiOutput1, s.output.putVoid());
  if (FAILED(hr) || !s.output) return failed(s, "QueryInterface(IDXGIOutput1) falhou", hr);
  hr = createDeviceOnAdapter(s.monitor.adapterLuid, s.device);
  if (FAILED(hr)) return failed(s, "D3D11CreateDevice falhou", hr);
  ++s.devices;
  s.device->GetImmediateContext(s.context.put());
  if (!s.context) return failed(s, "GetImmediateContext falhou", E_FAIL);
  return true;
}

HRESULT duplicate(DesktopSource& s) {
  s.staging.reset();
  s.duplication.reset();
  HRESULT hr = s.output->DuplicateOutput(s.device.get(), s.duplication.put());
  if (SUCCEEDED(hr) && !s.duplication) hr = E_FAIL;
  if (FAILED(hr)) return hr;
  DXGI_OUTDUPL_DESC desc{};
  s.duplication->GetDesc(&desc);
  s.firstFrame = true;
  // The mode is the panel's: the desktop's sides are swapped at 90 and 270.
  int32_t rotation = rotationDegrees(desc.Rotation);
  int32_t modeWidth = static_cast<int32_t>(desc.ModeDesc.Width);
  int32_t modeHeight = static_cast<int32_t>(desc.ModeDesc.Height);
  int32_t width = panelWidth(modeWidth, modeHeight, rotation);
  int32_t height = panelHeight(modeWidth, modeHeight, rotation);
  if (width != s.width || height != s.height || rotation != s.rotation) {
    s.rotation = rotation;
    resizePicture(s, width, height);
  }
  return S_OK;
}

void closeDuplication(DesktopSource& s) {
  releasePointerTexture(s.pointerTexture);
  s.staging.reset();
  s.duplication.reset();
  s.context.reset();
  s.device.reset();
  s.output.reset();
}

} // namespace

namespace {

// A DIB section of the picture area's size.
HBITMAP areaDib(DesktopSource& s, void** bits) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  PictureRect area = pictureArea(s); // GDI copies only the region
  info.bmiHeader.biWidth = area.width;
  info.bmiHeader.biHeight = -area.height; // top row first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return CreateDIBSection(s.memoryDc, &info, DIB_RGB_COLORS, bits, nullptr, 0);
}

// One of the two DIB pictures that nobody but the source holds, made when
// first needed; null when both are still held, or (`makeFailed`) when one
// cannot be made.
PooledBuffer* freeDibPicture(DesktopSource& s, bool& makeFailed) {
  makeFailed = false;
  DWORD bytes = static_cast<DWORD>(pictureBytes(s));
  for (ComRef<PooledBuffer>& picture : s.dibPictures)
    if (picture && picture->capacity() != bytes) picture.reset(); // of another size
  for (ComRef<PooledBuffer>& picture : s.dibPictures) {
    if (!picture) {
      void* bits = nullptr;
      HBITMAP dib = areaDib(s, &bits);
      if (dib == nullptr || bits == nullptr) {
        if (dib != nullptr) DeleteObject(dib);
        failed(s, "CreateDIBSection falhou", E_FAIL);
        makeFailed = true;
        return nullptr;
      }
      *picture.put() = new PooledBuffer(dib, bits, bytes);
    }
    if (picture->unused()) return picture.get();
  }
  return nullptr;
}

} // namespace

bool makeDib(DesktopSource& s) {
  s.dib = areaDib(s, &s.dibBits);
  if (s.dib == nullptr || s.dibBits == nullptr) return failed(s, "CreateDIBSection falhou", E_FAIL);
  s.replaced = SelectObject(s.memoryDc, s.dib);
  if (s.replaced == nullptr) return failed(s, "SelectObject falhou", E_FAIL);
  return true;
}

// The DC goes before the DIB: a bitmap still selected into a DC (when
// putting the old one back failed) is not deleted, but deleting the DC
// lets go of it.
void closeDib(DesktopSource& s) {
  // Pictures still held elsewhere go with their last holder.
  s.handed.reset();
  for (ComRef<PooledBuffer>& picture : s.dibPictures)
    picture.reset();
  if (s.replaced != nullptr) SelectObject(s.memoryDc, s.replaced);
  if (s.memoryDc != nullptr) DeleteDC(s.memoryDc);
  if (s.dib != nullptr) DeleteObject(s.dib);
  s.replaced = nullptr;
  s.dib = nullptr;
  s.dibBits = nullptr;
  s.memoryDc = nullptr;
}

namespace {

bool openGdi(DesktopSource& s) {
  const RECT& r = s.monitor.desktop;
  s.rotation = s.monitor.rotation; // as the output is turned, but upright
  s.kind = DesktopKind::Gdi;
  resizePicture(s, r.right - r.left, r.bottom - r.top);
  s.screenDc = GetDC(nullptr);
  if (s.screenDc == nullptr) return failed(s, "GetDC falhou", E_FAIL);
  s.memoryDc = CreateCompatibleDC(s.screenDc);
  if (s.memoryDc == nullptr) return failed(s, "CreateCompatibleDC falhou", E_FAIL);
  if (!makeDib(s)) return false;
  s.kind = DesktopKind::Gdi;
  return true;
}

void closeGdi(DesktopSource& s) {
  closeDib(s);
  if (s.screenDc != nullptr) ReleaseDC(s.window, s.screenDc);
  s.screenDc = nullptr;
}

} // namespace

// As they are, or when the picture is scaled averaged into `placed` (a box
// filter), black (0 in every byte, as RGB32 ignores the fourth) outside it.
void copyRows(const DesktopSource& s, const uint8_t* rows, size_t pitch, uint8_t* picture) {
  const PictureRect area = pictureArea(s);
  size_t row = static_cast<size_t>(s.pictureWidth) * 4;
  if (!s.scaled) {
    for (int32_t y = 0; y < s.pictureHeight; ++y)
      std::memcpy(picture + row * static_cast<size_t>(y), rows + pitch * static_cast<size_t>(y),
                  row);
    return;
  }
  const PictureRect& in = s.placed;
  size_t left = 4 * static_cast<size_t>(in.left);
  size_t right = 4 * static_cast<size_t>(s.pictureWidth - in.left - in.width);
  for (int32_t y = 0; y < s.pictureHeight; ++y) {
    uint8_t* to = picture + row * static_cast<size_t>(y);
    if (y < in.top || y >= in.top + in.height) {
      std::memset(to, 0, row);
      continue;
    }
    std::memset(to, 0, left);
    std::memset(to + row - right, 0, right);
  }
  boxScale(rows, pitch, area.width, area.height, picture + row * static_cast<size_t>(in.top) + left,
           row, in.width, in.height);
}

namespace {

// The duplication's mapped image into the picture, turned upright for a
// rotated output (the pointer is drawn after, in desktop coordinates).
// `rows` at (x, y) of the area, `pitch` bytes apart.
const uint8_t* at(const uint8_t* rows, size_t pitch, int32_t x, int32_t y) {
  return rows + pitch * static_cast<size_t>(y) + 4 * static_cast<size_t>(x);
}

void copyMapped(DesktopSource& s, const uint8_t* rows, size_t pitch, uint8_t* picture) {
  PictureRect area = pictureArea(s);
  if (s.rotation == 0) {
    copyRows(s, at(rows, pitch, area.left, area.top), pitch, picture);
    return;
  }
  size_t row = static_cast<size_t>(s.width) * 4;
  bool whole = area.width == s.width && area.height == s.height;
  if (!s.scaled && whole) {
    rotateCopy(rows, pitch, s.width, s.height, s.rotation, picture, row);
    return;
  }
  // Upright first: the region is in desktop coordinates.
  s.upright.resize(row * static_cast<size_t>(s.height));
  rotateCopy(rows, pitch, s.width, s.height, s.rotation, s.upright.data(), row);
  copyRows(s, at(s.upright.data(), row, area.left, area.top), row, picture);
}

} // namespace

// In a scaled picture the pointer's hot spot goes where the desktop's pixel
// under it went; the shape keeps its size.
void drawPointerInPicture(const DesktopSource& s, uint8_t* picture) {
  const PointerState& pointer = s.pointer;
  if (!s.drawPointer || !pointer.visible || !pointer.hasShape) return;
  size_t pitch = static_cast<size_t>(s.pictureWidth) * 4;
  PictureRect area = pictureArea(s);
  if (!s.scaled) {
    drawPointer(pointer.shape, pointer.x - area.left, pointer.y - area.top, picture, area.width,
                area.height, pitch);
    return;
  }
  const PictureRect& in = s.placed;
  int64_t hotX = int64_t{pointer.x} - area.left + pointer.shape.hotX;
  int64_t hotY = int64_t{pointer.y} - area.top + pointer.shape.hotY;
  int32_t x = static_cast<int32_t>(hotX * in.width / area.width) - pointer.shape.hotX;
  int32_t y = static_cast<int32_t>(hotY * in.height / area.height) - pointer.shape.hotY;
  uint8_t* placed =
      picture + pitch * static_cast<size_t>(in.top) + 4 * static_cast<size_t>(in.left);
  drawPointer(pointer.shape, x, y, placed, in.width, in.height, pitch);
}

namespace {

// The acquired desktop image copied to the CPU's side, then row by row into
// `pixels` (the mapped rows may be longer than the picture's).
bool copyAcquired(DesktopSource& s, IDXGIResource* resource, uint8_t* picture) {
  ComRef<ID3D11Texture2D> texture;
  HRESULT hr = resource->QueryInterface(kIidD3d11Texture2D, texture.putVoid());
  if (FAILED(hr) || !texture) return failed(s, "QueryInterface(ID3D11Texture2D) falhou", hr);
  if (!regionHeld(s)) return false;
  if (!s.staging) {
    hr = createReadableLike(s.device.get(), texture.get(), s.staging);
    if (FAILED(hr)) return failed(s, "CreateTexture2D falhou", hr);
  }
  s.context->CopyResource(s.staging.get(), texture.get());
  D3D11_MAPPED_SUBRESOURCE mapped{};
  hr = s.context->Map(s.staging.get(), 0, D3D11_MAP_READ, 0, &mapped);
  if (FAILED(hr) || mapped.pData == nullptr) return failed(s, "Map falhou", hr);
  size_t row = static_cast<size_t>(panelWidth(s.width, s.height, s.rotation)) * 4;
  if (mapped.RowPitch >= row)
    copyMapped(s, static_cast<const uint8_t*>(mapped.pData), mapped.RowPitch, picture);
  s.context->Unmap(s.staging.get(), 0);
  if (mapped.RowPitch < row) return failed(s, "Map falhou", E_FAIL);
  drawPointerInPicture(s, picture);
  return true;
}

// The acquired desktop image copied on the GPU.
bool copyAcquiredTexture(DesktopSource& s, IDXGIResource* resource, ID3D11Texture2D* target) {
  ComRef<ID3D11Texture2D> texture;
  HRESULT hr = resource->QueryInterface(kIidD3d11Texture2D, texture.putVoid());
  if (FAILED(hr) || !texture) return failed(s, "QueryInterface(ID3D11Texture2D) falhou", hr);
  if (!regionHeld(s)) return false;
  s.context->CopyResource(target, texture.get());
  // A pointer that cannot be drawn leaves the picture without it: the
  // picture itself was taken.
  if (s.drawPointer)
    drawPointerOnTexture(s.device.get(), s.context.get(), s.pointerTexture, target, s.width,
                         s.height, s.pointer);
  return true;
}

// A secure desktop (locked, a UAC prompt) is not a failure: DuplicateOutput
// refuses it until it is gone, and the pictures are black meanwhile.
// A black picture, into the texture on the GPU or the picture in memory.
DesktopFrame writeBlack(DesktopSource& s, uint8_t* picture, ID3D11Texture2D* target) {
  if (target != nullptr) {
    size_t row = static_cast<size_t>(s.width) * 4;
    s.black.assign(row * static_cast<size_t>(s.height), 0);
    s.context->UpdateSubresource(target, 0, nullptr, s.black.data(), static_cast<UINT>(row), 0);
  } else {
    std::memset(picture, 0, pictureBytes(s));
  }
  s.hasPicture = true;
  return DesktopFrame::New;
}

DesktopFrame blackPicture(DesktopSource& s, uint8_t* picture, ID3D11Texture2D* target) {
  if (!s.unavailable) s.availabilityChanged = true;
  s.unavailable = true;
  return writeBlack(s, picture, target);
}

} // namespace

DesktopFrame blackUntilFirst(DesktopSource& s, uint8_t* picture, ID3D11Texture2D* target) {
  if (s.hasPicture) return DesktopFrame::Same;
  // Without a picture to write, a graphics capture's kept client area is the one.
  if (target == nullptr && picture == nullptr) target = s.graphicsCapture.client.get();
  if (target == nullptr && picture == nullptr) return DesktopFrame::Same;
  return writeBlack(s, picture, target);
}

namespace {

DesktopFrame takeDuplicated(DesktopSource& s, int64_t& presentTicks, uint8_t* picture,
                            ID3D11Texture2D* target) {
  if (!s.duplication) { // lost before: made again on every try until it works
    if (!s.output && !openOutput(s)) {
      closeDuplication(s);
      return DesktopFrame::Failed;
    }
    HRESULT hr = duplicate(s);
    if (hr == E_ACCESSDENIED) return blackPicture(s, picture, target);
    if (FAILED(hr)) {
      failed(s, "DuplicateOutput falhou", hr);
      return DesktopFrame::Failed;
    }
    if (s.unavailable) s.availabilityChanged = true; // the desktop is back
    s.unavailable = false;
    if (!s.hasPicture) return DesktopFrame::Resized;
  }
  DXGI_OUTDUPL_FRAME_INFO info{};
  ComRef<IDXGIResource> resource;
  HRESULT hr = s.duplication->AcquireNextFrame(0, &info, resource.put());
  if (hr == kDxgiWaitTimeout) return DesktopFrame::Same;
  if (hr == kDxgiAccessLost) {
    // A mode change, a desktop switch, a full-screen program: the
    // duplication is made again, at the size the output has now.
    int32_t width = s.width, height = s.height, rotation = s.rotation;
    s.duplication.reset();
    HRESULT again = duplicate(s);
    if (again == E_ACCESSDENIED) return blackPicture(s, picture, target);
    if (FAILED(again)) {
      failed(s, "DuplicateOutput falhou", again);
      return DesktopFrame::Failed;
    }
    bool changed = width != s.width || height != s.height || rotation != s.rotation;
    // Lost on every acquire, the desktop is not still: the take counts as failing.
    s.lostAgain = true;
    failed(s, "AcquireNextFrame falhou", kDxgiAccessLost);
    return changed ? DesktopFrame::Resized : DesktopFrame::Same;
  }
  if (hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET) {
    closeDuplication(s);  // a new device and duplication on the next take,
    s.hasPicture = false; // and new transforms on it: the take after says Resized
    failed(s, "AcquireNextFrame falhou", hr);
    return DesktopFrame::Failed;
  }
  if (FAILED(hr) || !resource) {
    failed(s, "AcquireNextFrame falhou", hr);
    return DesktopFrame::Failed;
  }
  // A frame that only moved the pointer has no present time: a new picture
  // only where the pointer is drawn and looks different now.
  bool pointerChanged = (s.drawPointer || s.followsPointer) &&
                        takePointerUpdate(s.duplication.get(), info, s.pointer);
  // The first frame of a duplication is its first picture, present time or
  // not (without one the loop's own clock dates it).
  DesktopFrame result = DesktopFrame::Same;
  if (info.LastPresentTime.QuadPart != 0 || pointerChanged || s.firstFrame) {
    bool copied = target != nullptr ? copyAcquiredTexture(s, resource.get(), target)
                                    : copyAcquired(s, resource.get(), picture);
    result = copied ? DesktopFrame::New : DesktopFrame::Failed;
    if (result == DesktopFrame::New) {
      s.pointerOnly = info.LastPresentTime.QuadPart == 0 && !s.firstFrame;
      presentTicks = info.LastPresentTime.QuadPart != 0 ? info.LastPresentTime.QuadPart
                                                        : info.LastMouseUpdateTime.QuadPart;
      s.hasPicture = true;
      s.firstFrame = false;
    }
  }
  resource.reset();
  s.duplication->ReleaseFrame(); // before the next acquire, as documented
  return result;
}

// Only the region (or the whole monitor) is copied from the screen: into
// the DIB that is copied into `picture`, or without one (handsOverDibs)
// into a DIB picture that is handed over as it is. A DIB picture is
// selected into the memory DC only while it is drawn.
DesktopFrame takeGdi(DesktopSource& s, int64_t& presentTicks, uint8_t* picture) {
  const RECT& monitor = s.monitor.desktop;
  PictureRect area = pictureArea(s);
  RECT r{monitor.left + area.left, monitor.top + area.top, monitor.left + area.left + area.width,
         monitor.top + area.top + area.height};
  PooledBuffer* into = nullptr;
  if (picture == nullptr) {
    bool makeFailed = false;
    into = freeDibPicture(s, makeFailed);
    if (into == nullptr) return makeFailed ? DesktopFrame::Failed : DesktopFrame::Same;
    if (SelectObject(s.memoryDc, into->dib()) == nullptr) {
      failed(s, "SelectObject falhou", E_FAIL);
      return DesktopFrame::Failed;
    }
  }
  bool copied = BitBlt(s.memoryDc, 0, 0, area.width, area.height, s.screenDc, r.left, r.top,
                       SRCCOPY | CAPTUREBLT) != FALSE;
  if (copied && s.drawPointer) drawGdiPointer(s.memoryDc, r);
  GdiFlush(); // the DIB's bits are complete only after GDI's batch ends
  if (into != nullptr) SelectObject(s.memoryDc, s.dib);
  if (!copied) {
    failed(s, "BitBlt falhou", E_FAIL);
    return DesktopFrame::Failed;
  }
  if (into != nullptr) {
    into->SetCurrentLength(static_cast<DWORD>(pictureBytes(s)));
    into->AddRef();
    *s.handed.put() = into;
  } else {
    copyRows(s, static_cast<const uint8_t*>(s.dibBits), static_cast<size_t>(area.width) * 4,
             picture);
  }
  presentTicks = 0;
  s.hasPicture = true;
  return DesktopFrame::New;
}

} // namespace

namespace {

bool openGdiInstead(DesktopSource& s) {
  if (openGdi(s)) return true;
  closeGdi(s);
  return false;
}

} // namespace

// A stream's monitor: its pictures from the monitor's shared duplication,
// or from GDI where duplication is not available here (E_NOTIMPL,
// DXGI_ERROR_UNSUPPORTED, DXGI_ERROR_NOT_CURRENTLY_AVAILABLE, a session
// without it). The shared duplication's own record (`ownsDuplication`) opens
// the duplication itself.
bool openDesktopSource(DesktopSource& s, const MonitorRecord& monitor) {
  s.monitor = monitor;
  if (s.window != nullptr) {
    // A stream's window: the window's shared capture, made by the first.
    if (!s.ownsWindowCapture) return attachWindowCapture(s);
    if (openWindowGraphicsCapture(s)) return true;
    closeWindowGraphicsCapture(s);
    if (s.windowClosed) return false;
    if (openWindowGdi(s)) return true;
    closeGdi(s);
    return false;
  }
  s.kind = DesktopKind::Duplication;
  if (!s.ownsDuplication) {
    // A stream's source: the monitor's shared duplication, made by the first.
    bool failedForGood = false;
    if (attachDuplication(s, failedForGood)) return true;
    if (failedForGood) return false;
    return openGdiInstead(s);
  }
  if (!openOutput(s)) {
    closeDuplication(s);
    return false;
  }
  HRESULT hr = duplicate(s);
  if (SUCCEEDED(hr)) return true;
  if (hr == E_ACCESSDENIED) {
    // A secure desktop now: the stream starts at the desktop's size, its
    // pictures black until the desktop is back.
    const RECT& r = s.monitor.desktop;
    s.rotation = s.monitor.rotation;
    resizePicture(s, r.right - r.left, r.bottom - r.top);
    s.unavailable = true;
    return true;
  }
  closeDuplication(s);
  if (!duplicationUnavailable(hr)) return failed(s, "DuplicateOutput falhou", hr);
  s.kind = DesktopKind::Gdi; // for the stream that made it: GDI instead
  return false;
}

DesktopFrame takeDesktopFrame(DesktopSource& s, int64_t& presentTicks, uint8_t* picture,
                              ID3D11Texture2D* texture) {
  presentTicks = 0;
  s.lostAgain = false;
  if (s.sharedWindow != nullptr) return takeSharedWindow(s, presentTicks, picture, texture);
  switch (s.kind) {
  case DesktopKind::Gdi:
    return takeGdi(s, presentTicks, picture);
  case DesktopKind::WindowGdi:
    return takeWindowGdi(s, presentTicks, picture);
  case DesktopKind::WindowGraphicsCapture:
    return takeWindowGraphicsCapture(s, presentTicks, picture, texture);
  case DesktopKind::Duplication:
    break;
  }
  if (s.shared != nullptr) return takeSharedDuplication(s, presentTicks, picture, texture);
  return takeDuplicated(s, presentTicks, picture, texture);
}

void scalePictures(DesktopSource& s, FrameSize size, PictureRect into) {
  PictureRect area = pictureArea(s);
  bool whole =
      into.left == 0 && into.top == 0 && into.width == size.width && into.height == size.height;
  s.scaled = size.width > 0 && size.height > 0 &&
             (size.width != area.width || size.height != area.height || !whole);
  s.pictureWidth = s.scaled ? size.width : area.width;
  s.pictureHeight = s.scaled ? size.height : area.height;
  s.placed = s.scaled ? into : PictureRect{0, 0, area.width, area.height};
  resizePicture(s, s.width, s.height);
}

void cropPictures(DesktopSource& s, bool crop) {
  s.cropsItself = crop;
  s.scaled = false;
  resizePicture(s, s.width, s.height);
}

void closeDesktopSource(DesktopSource& s) {
  detachDuplication(s);
  detachWindowCapture(s);
  closeWindowGraphicsCapture(s);
  closeDuplication(s);
  closeGdi(s);
}

const char* desktopKindName(DesktopKind kind) {
  switch (kind) {
  case DesktopKind::Gdi:
    return "gdi";
  case DesktopKind::WindowGraphicsCapture:
    return "window-wgc";
  case DesktopKind::WindowGdi:
    return "window-gdi";
  case DesktopKind::Duplication:
    break;
  }
  return "duplication";
}

} // namespace tarvim
