// Stand-in Desktop Duplication, Direct3D 11 textures and GDI capture, all
// showing the scenario's desktop picture. Like Windows: one acquired frame at
// a time (acquiring again before ReleaseFrame, or releasing none, is
// DXGI_ERROR_INVALID_CALL), a lost duplication stays lost, a staging texture's
// rows may be longer than its picture, and GDI copies only into a DIB that is
// selected into the destination DC.
#include "desktop.h"
#include "dpi.h"

#include "com_object.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace sim {
namespace {

constexpr HRESULT kInvalidCall = static_cast<HRESULT>(0x887A0001);
constexpr HRESULT kAccessLost = static_cast<HRESULT>(0x887A0026);
constexpr HRESULT kWaitTimeout = static_cast<HRESULT>(0x887A0027);

const IID kIidTexture2D = {
    0x6f15aaf2, 0xd208, 0x4e89, {0x9a, 0xb4, 0x48, 0x95, 0x35, 0xd3, 0x4f, 0x9c}};

int64_t counterNow() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

class Texture : public ComObject<ID3D11Texture2D> {
public:
  explicit Texture(const D3D11_TEXTURE2D_DESC& desc) : ComObject("d3d11-texture"), desc_(desc) {
    // A staging texture's rows are padded, as drivers align them.
    pitch_ = desc.Width * 4 + (desc.Usage == D3D11_USAGE_STAGING ? 64 : 0);
    bytes_ = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(pitch_) * desc.Height, 0);
  }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    *object = nullptr;
    if (HRESULT hr = methodFault("QueryInterface")) return hr;
    if (!(riid == kIidTexture2D)) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<ID3D11Texture2D*>(this);
    return S_OK;
  }
  void GetDesc(D3D11_TEXTURE2D_DESC* desc) override { *desc = desc_; }

  D3D11_TEXTURE2D_DESC desc_;
  UINT pitch_ = 0;
  // Shared between textures of one layout after a copy: a GPU copy costs
  // the CPU nothing. Nothing writes into them in place but Map's reader.
  std::shared_ptr<std::vector<uint8_t>> bytes_;
  uint64_t version_ = 0; // a new number with each new content
  bool mapped_ = false;
};

class Context : public ComObject<ID3D11DeviceContext> {
public:
  Context() : ComObject("d3d11-context") {}
  void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) override {
    auto* to = static_cast<Texture*>(destination);
    auto* from = static_cast<Texture*>(source);
    // Direct3D copies only between resources of one size and format.
    if (to->desc_.Width != from->desc_.Width || to->desc_.Height != from->desc_.Height) {
      trace("CopyResource mismatched " + to->name());
      return;
    }
    to->version_ = from->version_;
    if (to->pitch_ == from->pitch_) {
      to->bytes_ = from->bytes_;
      return;
    }
    auto bytes = std::make_shared<std::vector<uint8_t>>(to->bytes_->size());
    size_t row = static_cast<size_t>(to->desc_.Width) * 4;
    for (UINT y = 0; y < to->desc_.Height; ++y)
      std::memcpy(bytes->data() + static_cast<size_t>(to->pitch_) * y,
                  from->bytes_->data() + static_cast<size_t>(from->pitch_) * y, row);
    to->bytes_ = std::move(bytes);
  }
  HRESULT Map(ID3D11Resource* resource, UINT, D3D11_MAP, UINT,
              D3D11_MAPPED_SUBRESOURCE* mapped) override {
    auto* texture = static_cast<Texture*>(resource);
    std::memset(mapped, 0, sizeof *mapped);
    HRESULT hr = methodFault("Map");
    if (texture->desc_.Usage != D3D11_USAGE_STAGING ||
        !(texture->desc_.CPUAccessFlags & D3D11_CPU_ACCESS_READ) || texture->mapped_)
      hr = E_INVALIDARG;
    if (FAILED(hr)) return hr;
    texture->mapped_ = true;
    mapped->pData = texture->bytes_->data();
    mapped->RowPitch = texture->pitch_;
    return S_OK;
  }
  void Unmap(ID3D11Resource* resource, UINT) override {
    static_cast<Texture*>(resource)->mapped_ = false;
  }
};

// Acquires over every duplication of the process, as the scenario numbers them.
std::atomic<int64_t> acquires{0};

// The output's size at acquire `n`: its own, or the latest mode from then.
void modeAt(int64_t n, ScriptedOutput& output) {
  int64_t latest = 0;
  for (const ScriptedDesktopMode& mode : scenario().desktop.modes)
    if (mode.fromAcquire <= n && mode.fromAcquire > latest) {
      latest = mode.fromAcquire;
      output.width = mode.width;
      output.height = mode.height;
    }
}

class Duplication : public ComObject<IDXGIOutputDuplication> {
public:
  // Made in the mode the output has before the next acquire.
  explicit Duplication(const ScriptedOutput& output)
      : ComObject("dxgi-duplication"), output_(output), startTicks_(counterNow()) {
    modeAt(acquires.load() + 1, output_);
  }
  ~Duplication() override {
    if (image_ != nullptr) image_->Release();
  }

  void GetDesc(DXGI_OUTDUPL_DESC* desc) override {
    std::memset(desc, 0, sizeof *desc);
    desc->ModeDesc.Width = static_cast<UINT>(output_.width);
    desc->ModeDesc.Height = static_cast<UINT>(output_.height);
    desc->ModeDesc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  }

  HRESULT AcquireNextFrame(UINT timeoutMs, DXGI_OUTDUPL_FRAME_INFO* info,
                           IDXGIResource** resource) override {
    std::memset(info, 0, sizeof *info);
    *resource = nullptr;
    const DesktopScript& d = scenario().desktop;
    int64_t number = ++acquires;
    HRESULT hr = methodFault("AcquireNextFrame");
    if (SUCCEEDED(hr) && held_) hr = kInvalidCall;
    // A mode change loses every duplication made before it, as on Windows.
    ScriptedOutput now = output_;
    modeAt(number, now);
    bool modeChanged = now.width != output_.width || now.height != output_.height;
    if (SUCCEEDED(hr) && (lost_ || modeChanged || contains(d.accessLost, number))) {
      lost_ = true;
      hr = kAccessLost;
    }
    int64_t present = latestPresent(d);
    bool fresh = present > deliveredPresent_;
    bool pointerOnly = contains(d.pointerOnly, number);
    if (SUCCEEDED(hr) && !fresh && !pointerOnly) {
      // Nothing new: the call waits its timeout, then says so.
      if (timeoutMs > 0) Sleep(timeoutMs < 50 ? timeoutMs : 50);
      hr = kWaitTimeout;
    }
    if (tracing())
      trace("AcquireNextFrame " + name() + " #" + std::to_string(number) + " -> " +
            hresultText(hr) + (SUCCEEDED(hr) && pointerOnly ? " pointer-only" : ""));
    if (FAILED(hr)) return hr;
    // The desktop image, as the duplication keeps it: one texture, painted once.
    if (image_ == nullptr) {
      D3D11_TEXTURE2D_DESC desc{};
      desc.Width = static_cast<UINT>(output_.width);
      desc.Height = static_cast<UINT>(output_.height);
      desc.MipLevels = 1;
      desc.ArraySize = 1;
      desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
      desc.SampleDesc.Count = 1;
      image_ = new Texture(desc);
      static std::atomic<uint64_t> versions{0};
      image_->version_ = ++versions;
      paintDesktop(image_->bytes_->data(), output_.left, output_.top, output_.width, output_.height,
                   image_->pitch_);
    }
    image_->AddRef();
    *resource = reinterpret_cast<IDXGIResource*>(static_cast<ID3D11Texture2D*>(image_));
    if (pointerOnly) {
      info->LastMouseUpdateTime.QuadPart = counterNow();
    } else {
      info->LastPresentTime.QuadPart = present;
      info->AccumulatedFrames = 1;
      deliveredPresent_ = present;
    }
    held_ = true;
    return S_OK;
  }

  HRESULT ReleaseFrame() override {
    HRESULT hr = lost_ ? kAccessLost : held_ ? methodFault("ReleaseFrame") : kInvalidCall;
    if (SUCCEEDED(hr)) held_ = false;
    return hr;
  }

private:
  static bool contains(const std::vector<int64_t>& list, int64_t n) {
    for (int64_t v : list)
      if (v == n) return true;
    return false;
  }
  // The counter time of the latest present: the first picture at the
  // duplication's start, then one every 1/presentsPerSecond s.
  int64_t latestPresent(const DesktopScript& d) const {
    if (d.presentsPerSecond <= 0) return startTicks_;
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    int64_t period = frequency.QuadPart / d.presentsPerSecond;
    return startTicks_ + (counterNow() - startTicks_) / period * period;
  }

  ScriptedOutput output_;
  Texture* image_ = nullptr;
  int64_t startTicks_;
  int64_t deliveredPresent_ = 0;
  bool held_ = false;
  bool lost_ = false;
};

// GDI's objects: the screen DC, memory DCs and DIB sections.
struct GdiObject {
  std::string name;
  bool screen = false;
  std::vector<uint8_t> bits; // a DIB section's (or the screen's painted area), BGRA top row first
  int32_t width = 0, height = 0;
  int32_t left = 0, top = 0;     // the screen's painted area
  GdiObject* selected = nullptr; // a memory DC's bitmap
};
std::mutex gdiMutex;
std::set<GdiObject*> gdiObjects;

GdiObject* newGdiObject(const char* kind) {
  auto* object = new GdiObject();
  object->name = objectCreated(kind);
  std::lock_guard<std::mutex> lock(gdiMutex);
  gdiObjects.insert(object);
  return object;
}
GdiObject* gdiObject(void* handle) {
  std::lock_guard<std::mutex> lock(gdiMutex);
  auto found = gdiObjects.find(static_cast<GdiObject*>(handle));
  return found == gdiObjects.end() ? nullptr : *found;
}
bool deleteGdiObject(void* handle) {
  GdiObject* object = gdiObject(handle);
  if (object == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(gdiMutex);
    gdiObjects.erase(object);
  }
  objectDestroyed(object->name);
  delete object;
  return true;
}

} // namespace

void paintDesktop(uint8_t* bgra, int32_t left, int32_t top, int32_t width, int32_t height,
                  size_t pitch) {
  const DesktopScript& d = scenario().desktop;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      uint32_t rgb = d.background;
      for (const ScriptedRect& r : d.rects)
        if (left + x >= r.left && left + x < r.left + r.width && top + y >= r.top &&
            top + y < r.top + r.height)
          rgb = r.rgb;
      uint8_t* p = bgra + pitch * static_cast<size_t>(y) + 4 * static_cast<size_t>(x);
      p[0] = static_cast<uint8_t>(rgb);
      p[1] = static_cast<uint8_t>(rgb >> 8);
      p[2] = static_cast<uint8_t>(rgb >> 16);
      p[3] = 255;
    }
}

HRESULT duplicateOutput(const ScriptedOutput& output, IUnknown* device,
                        IDXGIOutputDuplication** duplication) {
  *duplication = nullptr;
  HRESULT hr = device == nullptr ? E_INVALIDARG : scenario().desktop.duplicateResult;
  if (SUCCEEDED(hr)) hr = fault("DuplicateOutput");
  trace("DuplicateOutput -> " + hresultText(hr));
  if (SUCCEEDED(hr)) *duplication = new Duplication(output);
  return hr;
}

HRESULT createTexture(const D3D11_TEXTURE2D_DESC& desc, ID3D11Texture2D** texture) {
  *texture = nullptr;
  HRESULT hr = desc.Width == 0 || desc.Height == 0 ? E_INVALIDARG : fault("CreateTexture2D");
  if (SUCCEEDED(hr)) *texture = new Texture(desc);
  return hr;
}

ID3D11DeviceContext* createImmediateContext() {
  return new Context();
}

bool textureBytes(ID3D11Texture2D* texture, const uint8_t*& data, UINT& pitch, uint64_t& version) {
  auto* t = dynamic_cast<Texture*>(texture);
  if (t == nullptr) return false;
  data = t->bytes_->data();
  pitch = t->pitch_;
  version = t->version_;
  return true;
}

} // namespace sim

using sim::gdiObject;

HDC GetDC(HWND window) {
  if (window != nullptr || sim::injectFault("GetDC")) return nullptr;
  sim::GdiObject* screen = sim::newGdiObject("screen-dc");
  screen->screen = true;
  return reinterpret_cast<HDC>(screen);
}

int ReleaseDC(HWND, HDC dc) {
  sim::GdiObject* object = gdiObject(dc);
  return object != nullptr && object->screen && sim::deleteGdiObject(dc) ? 1 : 0;
}

HDC CreateCompatibleDC(HDC dc) {
  if (sim::injectFault("CreateCompatibleDC")) return nullptr;
  if (dc != nullptr && gdiObject(dc) == nullptr) return nullptr;
  return reinterpret_cast<HDC>(sim::newGdiObject("memory-dc"));
}

BOOL DeleteDC(HDC dc) {
  sim::GdiObject* object = gdiObject(dc);
  return object != nullptr && !object->screen && sim::deleteGdiObject(dc) ? TRUE : FALSE;
}

HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, UINT usage, void** bits, HANDLE, DWORD) {
  *bits = nullptr;
  const BITMAPINFOHEADER& h = info->bmiHeader;
  if (sim::injectFault("CreateDIBSection") || usage != DIB_RGB_COLORS || h.biBitCount != 32 ||
      h.biCompression != BI_RGB || h.biWidth <= 0 || h.biHeight == 0)
    return nullptr;
  sim::GdiObject* dib = sim::newGdiObject("dib-section");
  dib->width = h.biWidth;
  dib->height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
  dib->bits.assign(static_cast<size_t>(dib->width) * static_cast<size_t>(dib->height) * 4, 0);
  *bits = dib->bits.data();
  return reinterpret_cast<HBITMAP>(dib);
}

// Selecting the DIB gives back what the DC held (a stand-in default bitmap).
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  static sim::GdiObject defaultBitmap;
  sim::GdiObject* target = gdiObject(dc);
  if (sim::injectFault("SelectObject") || target == nullptr) return nullptr;
  sim::GdiObject* previous = target->selected != nullptr ? target->selected : &defaultBitmap;
  target->selected =
      object == reinterpret_cast<HGDIOBJ>(&defaultBitmap) ? nullptr : gdiObject(object);
  return reinterpret_cast<HGDIOBJ>(previous);
}

// As GDI: a bitmap still selected into a DC is not deleted.
BOOL DeleteObject(HGDIOBJ object) {
  sim::GdiObject* found = gdiObject(object);
  if (found == nullptr || found->screen) return FALSE;
  {
    std::lock_guard<std::mutex> lock(sim::gdiMutex);
    for (sim::GdiObject* dc : sim::gdiObjects)
      if (dc->selected == found) return FALSE;
  }
  return sim::deleteGdiObject(object) ? TRUE : FALSE;
}

BOOL BitBlt(HDC destination, int x, int y, int width, int height, HDC source, int sourceX,
            int sourceY, DWORD) {
  sim::GdiObject* to = gdiObject(destination);
  sim::GdiObject* from = gdiObject(source);
  if (sim::injectFault("BitBlt") || to == nullptr || from == nullptr || !from->screen ||
      to->selected == nullptr || x != 0 || y != 0)
    return FALSE;
  sim::GdiObject* dib = to->selected;
  int w = width < dib->width ? width : dib->width;
  int h = height < dib->height ? height : dib->height;
  // The screen does not change: painted once per area, then copied.
  if (from->width != w || from->height != h || from->left != sourceX || from->top != sourceY) {
    from->bits.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0);
    sim::paintDesktop(from->bits.data(), sourceX, sourceY, w, h, static_cast<size_t>(w) * 4);
    from->width = w;
    from->height = h;
    from->left = sourceX;
    from->top = sourceY;
  }
  // The screen DC spans the desktop as this thread sees it (dpi.h): for one
  // that is not DPI aware at 150 %, the top left 1280 x 720 physical pixels
  // of a 1920 x 1080 desktop. Its pixels are the physical ones at the same
  // coordinates; outside it nothing is copied (black).
  RECT area = sim::screenDcArea();
  for (int row = 0; row < h; ++row) {
    uint8_t* to = dib->bits.data() + static_cast<size_t>(row) * dib->width * 4;
    std::memcpy(to, from->bits.data() + static_cast<size_t>(row) * w * 4,
                static_cast<size_t>(w) * 4);
    int screenY = sourceY + row;
    int first = std::max(0, std::min(w, area.left - sourceX));
    int end = std::max(first, std::min(w, area.right - sourceX));
    if (screenY < area.top || screenY >= area.bottom) first = end = 0;
    std::memset(to, 0, static_cast<size_t>(first) * 4);
    std::memset(to + static_cast<size_t>(end) * 4, 0, static_cast<size_t>(w - end) * 4);
  }
  return TRUE;
}

BOOL GdiFlush() {
  return TRUE;
}
