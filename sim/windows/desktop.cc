// Stand-in Desktop Duplication, Direct3D 11 textures and GDI capture, all
// showing the scenario's desktop picture. Like Windows: one acquired frame at
// a time (acquiring again before ReleaseFrame, or releasing none, is
// DXGI_ERROR_INVALID_CALL), a lost duplication stays lost, a staging texture's
// rows may be longer than its picture, and GDI copies only into a DIB that is
// selected into the destination DC. The scripted mouse pointer is reported by
// the duplication (its shape and place) and drawn by GDI's DrawIconEx. A
// process duplicates an output once at a time: DuplicateOutput answers
// E_INVALIDARG while a duplication of that output it made before lives.
#include "desktop.h"
#include "desktop_picture.h"
#include "dpi.h"
#include "mediafoundation.h"
#include "top_windows.h"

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
constexpr HRESULT kMoreData = static_cast<HRESULT>(0x887A0003);
constexpr HRESULT kAccessLost = static_cast<HRESULT>(0x887A0026);
constexpr HRESULT kWaitTimeout = static_cast<HRESULT>(0x887A0027);

const IID kIidTexture2D = {
    0x6f15aaf2, 0xd208, 0x4e89, {0x9a, 0xb4, 0x48, 0x95, 0x35, 0xd3, 0x4f, 0x9c}};

int64_t counterNow() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

std::atomic<uint64_t> textureVersions{0};

// Where the scripted pointer is at the n-th acquire (or GetCursorInfo call).
struct PointerNow {
  bool visible = false;
  int32_t x = 0, y = 0;
  bool operator!=(const PointerNow& o) const {
    return visible != o.visible || (visible && (x != o.x || y != o.y));
  }
};
PointerNow pointerAt(int64_t n) {
  const DesktopScript& d = scenario().desktop;
  PointerNow now{d.pointer.present, d.pointer.x, d.pointer.y};
  int64_t latest = 0;
  for (const ScriptedPointerMove& move : d.pointerMoves)
    if (move.at <= n && move.at >= latest) {
      latest = move.at;
      now.x = move.x;
      now.y = move.y;
    }
  for (int64_t hide : d.pointerHides)
    if (hide <= n) now.visible = false;
  return now;
}

// The colour the pointer shows: a monochrome one can only be white or black.
uint32_t pointerColour(const ScriptedPointer& p) {
  if (p.type != DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME) return p.rgb;
  return p.rgb != 0 ? 0xFFFFFF : 0;
}

// The pointer's shape as the duplication hands it over. Monochrome: an AND
// mask of 0 and an XOR mask of 1 (white; 0 for black), 1 bit a pixel in
// rows padded to 32 bits, the XOR rows after the AND rows. Colour: opaque
// BGRA. Masked colour: BGRA with a mask byte of 0, the colour replacing the
// pixel.
std::vector<uint8_t> pointerShape(const ScriptedPointer& p, DXGI_OUTDUPL_POINTER_SHAPE_INFO& info) {
  info = {};
  info.Type = p.type;
  info.Width = static_cast<UINT>(p.width);
  info.HotSpot = {0, 0};
  std::vector<uint8_t> bytes;
  if (p.type == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME) {
    info.Pitch = static_cast<UINT>((p.width + 31) / 32 * 4);
    info.Height = static_cast<UINT>(p.height * 2);
    bytes.assign(static_cast<size_t>(info.Pitch) * info.Height, 0);
    if (p.rgb != 0)
      for (int32_t y = 0; y < p.height; ++y)
        for (int32_t x = 0; x < p.width; ++x)
          bytes[static_cast<size_t>(info.Pitch) * static_cast<size_t>(p.height + y) + x / 8] |=
              static_cast<uint8_t>(0x80 >> (x % 8));
    return bytes;
  }
  info.Pitch = static_cast<UINT>(p.width * 4);
  info.Height = static_cast<UINT>(p.height);
  uint8_t mask = p.type == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR ? 0 : 255;
  for (int32_t i = 0; i < p.width * p.height; ++i) {
    bytes.push_back(static_cast<uint8_t>(p.rgb));
    bytes.push_back(static_cast<uint8_t>(p.rgb >> 8));
    bytes.push_back(static_cast<uint8_t>(p.rgb >> 16));
    bytes.push_back(mask);
  }
  return bytes;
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

  // Written in place: first a copy of its own if the bytes are shared.
  uint8_t* ownBytes() {
    if (bytes_.use_count() > 1) bytes_ = std::make_shared<std::vector<uint8_t>>(*bytes_);
    version_ = ++textureVersions;
    return bytes_->data();
  }
};

// A box of texels; null: the whole of a `width` x `height` texture.
struct Box {
  UINT left = 0, top = 0, right = 0, bottom = 0;
  bool planar = true; // a texture's box has front 0 and back 1
};
Box boxOf(const D3D11_BOX* box, UINT width, UINT height) {
  if (box == nullptr) return Box{0, 0, width, height, true};
  return Box{box->left, box->top, box->right, box->bottom, box->front == 0 && box->back == 1};
}
bool emptyBox(const Box& b) {
  return b.left >= b.right || b.top >= b.bottom;
}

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
  // As documented: between two resources (or subresources) of one format,
  // the box inside the source and the copy inside the destination (else
  // undefined: here nothing is copied, and the trace says so); an empty box
  // copies nothing.
  void CopySubresourceRegion(ID3D11Resource* destination, UINT destinationSubresource, UINT x,
                             UINT y, UINT z, ID3D11Resource* source, UINT sourceSubresource,
                             const D3D11_BOX* box) override {
    auto* to = static_cast<Texture*>(destination);
    auto* from = static_cast<Texture*>(source);
    Box b = boxOf(box, from->desc_.Width, from->desc_.Height);
    if (b.planar && emptyBox(b)) return;
    if (to == from || destinationSubresource != 0 || sourceSubresource != 0 || z != 0 ||
        !b.planar || to->desc_.Format != from->desc_.Format || to->mapped_ || from->mapped_ ||
        b.right > from->desc_.Width || b.bottom > from->desc_.Height ||
        x + (b.right - b.left) > to->desc_.Width || y + (b.bottom - b.top) > to->desc_.Height) {
      trace("CopySubresourceRegion refused " + to->name());
      return;
    }
    size_t row = static_cast<size_t>(b.right - b.left) * 4;
    const uint8_t* in = from->bytes_->data();
    uint8_t* out = to->ownBytes();
    for (UINT r = 0; r < b.bottom - b.top; ++r)
      std::memcpy(out + static_cast<size_t>(to->pitch_) * (y + r) + 4 * static_cast<size_t>(x),
                  in + static_cast<size_t>(from->pitch_) * (b.top + r) +
                      4 * static_cast<size_t>(b.left),
                  row);
  }
  // As documented: into memory the CPU cannot map (not a staging texture),
  // the box inside the destination; an empty box writes nothing.
  void UpdateSubresource(ID3D11Resource* destination, UINT subresource, const D3D11_BOX* box,
                         const void* data, UINT rowPitch, UINT) override {
    auto* to = static_cast<Texture*>(destination);
    Box b = boxOf(box, to->desc_.Width, to->desc_.Height);
    if (b.planar && emptyBox(b)) return;
    if (subresource != 0 || !b.planar || to->desc_.Usage == D3D11_USAGE_STAGING || to->mapped_ ||
        data == nullptr || b.right > to->desc_.Width || b.bottom > to->desc_.Height ||
        rowPitch < (b.right - b.left) * 4) {
      trace("UpdateSubresource refused " + to->name());
      return;
    }
    uint8_t* out = to->ownBytes();
    for (UINT r = 0; r < b.bottom - b.top; ++r)
      std::memcpy(out + static_cast<size_t>(to->pitch_) * (b.top + r) +
                      4 * static_cast<size_t>(b.left),
                  static_cast<const uint8_t*>(data) + static_cast<size_t>(rowPitch) * r,
                  static_cast<size_t>(b.right - b.left) * 4);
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

// Whether the secure desktop is up now: its times count from the process's
// first DuplicateOutput.
bool secureDesktopNow() {
  using Clock = std::chrono::steady_clock;
  static const Clock::time_point first = Clock::now();
  const DesktopScript& d = scenario().desktop;
  if (d.secureForMs <= 0) return false;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first).count();
  return ms >= d.secureAfterMs && ms < d.secureAfterMs + d.secureForMs;
}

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

// The outputs this process duplicates now, by device name. Never destroyed:
// a duplication may go during the process's exit.
std::mutex& duplicatedMutex() {
  static auto* kept = new std::mutex();
  return *kept;
}
std::set<std::u16string>& duplicated() {
  static auto* kept = new std::set<std::u16string>();
  return *kept;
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
    std::lock_guard<std::mutex> lock(duplicatedMutex());
    duplicated().erase(output_.deviceName);
  }

  // The mode of a turned panel is in its own orientation, as the image is.
  void GetDesc(DXGI_OUTDUPL_DESC* desc) override {
    std::memset(desc, 0, sizeof *desc);
    desc->ModeDesc.Width = static_cast<UINT>(panelWidth());
    desc->ModeDesc.Height = static_cast<UINT>(panelHeight());
    desc->ModeDesc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc->Rotation = rotationOf(output_.rotation);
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
    // Switching to the secure desktop loses the duplication, as on Windows.
    if (SUCCEEDED(hr) &&
        (lost_ || modeChanged || contains(d.accessLost, number) || secureDesktopNow())) {
      lost_ = true;
      hr = kAccessLost;
    }
    int64_t present = latestPresent(d);
    bool fresh = present > deliveredPresent_;
    bool pointerOnly = contains(d.pointerOnly, number);
    // The pointer on this output: its hot spot (the shape's top-left) inside it.
    PointerNow pointer = pointerAt(number);
    pointer.visible = pointer.visible && pointer.x >= output_.left && pointer.y >= output_.top &&
                      pointer.x < output_.left + output_.width &&
                      pointer.y < output_.top + output_.height;
    bool newShape = d.pointer.present && !shapeSent_;
    bool pointerMoved = newShape || pointer != reported_;
    if (SUCCEEDED(hr) && !fresh && !pointerOnly && !pointerMoved) {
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
      desc.Width = static_cast<UINT>(panelWidth());
      desc.Height = static_cast<UINT>(panelHeight());
      desc.MipLevels = 1;
      desc.ArraySize = 1;
      desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
      desc.SampleDesc.Count = 1;
      image_ = new Texture(desc);
      image_->version_ = ++textureVersions;
      paintPanel(image_->bytes_->data(), image_->pitch_);
    }
    image_->AddRef();
    *resource = reinterpret_cast<IDXGIResource*>(static_cast<ID3D11Texture2D*>(image_));
    // A frame that only moved the pointer has no present time; a present
    // made before it shows from the next present on. Where the scenario
    // asks, a duplication's first frame has none either, as Windows may
    // hand it, though its image is there.
    bool unstamped = d.firstPresentZero && !framed_;
    framed_ = true;
    if (fresh && !pointerOnly && !unstamped) {
      info->LastPresentTime.QuadPart = present;
      info->AccumulatedFrames = 1;
    }
    deliveredPresent_ = present;
    if (pointerOnly || pointerMoved) {
      info->LastMouseUpdateTime.QuadPart = counterNow();
      info->PointerPosition.Visible = pointer.visible ? TRUE : FALSE;
      if (pointer.visible)
        info->PointerPosition.Position = {pointer.x - output_.left, pointer.y - output_.top};
      reported_ = pointer;
    }
    if (newShape) {
      DXGI_OUTDUPL_POINTER_SHAPE_INFO shape;
      info->PointerShapeBufferSize = static_cast<UINT>(pointerShape(d.pointer, shape).size());
      shapeSent_ = true;
    }
    held_ = true;
    return S_OK;
  }

  // The shape of the pointer, only while a frame is held, into a buffer
  // large enough (else DXGI_ERROR_MORE_DATA and the size it needs).
  HRESULT GetFramePointerShape(UINT size, void* buffer, UINT* required,
                               DXGI_OUTDUPL_POINTER_SHAPE_INFO* info) override {
    const ScriptedPointer& p = scenario().desktop.pointer;
    DXGI_OUTDUPL_POINTER_SHAPE_INFO shape;
    std::vector<uint8_t> bytes = pointerShape(p, shape);
    HRESULT hr = required == nullptr || info == nullptr ? E_INVALIDARG
                 : lost_                                ? kAccessLost
                 : !held_ || !p.present                 ? kInvalidCall
                                                        : methodFault("GetFramePointerShape");
    if (SUCCEEDED(hr)) {
      *required = static_cast<UINT>(bytes.size());
      if (size < bytes.size())
        hr = kMoreData;
      else if (buffer == nullptr)
        hr = E_INVALIDARG;
    }
    if (tracing())
      trace("GetFramePointerShape " + name() + " " + std::to_string(size) + " -> " +
            hresultText(hr));
    if (FAILED(hr)) return hr;
    std::memcpy(buffer, bytes.data(), bytes.size());
    *info = shape;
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
    // A present reaches the duplication only once composed, `presentLatencyMs` after its time.
    int64_t seen = counterNow() - frequency.QuadPart * d.presentLatencyMs / 1000 - startTicks_;
    return startTicks_ + (seen > 0 ? seen / period * period : 0);
  }

  int32_t panelWidth() const {
    return output_.rotation == 90 || output_.rotation == 270 ? output_.height : output_.width;
  }
  int32_t panelHeight() const {
    return output_.rotation == 90 || output_.rotation == 270 ? output_.width : output_.height;
  }
  void paintPanel(uint8_t* bgra, size_t pitch) const {
    sim::paintPanel(bgra, output_.left, output_.top, output_.width, output_.height,
                    output_.rotation, pitch);
  }

  ScriptedOutput output_;
  Texture* image_ = nullptr;
  int64_t startTicks_;
  int64_t deliveredPresent_ = 0;
  PointerNow reported_; // the pointer as the last frame reported it
  bool shapeSent_ = false;
  bool held_ = false;
  bool lost_ = false;
  bool framed_ = false; // a frame was handed
};

// GDI's objects: the screen DC, memory DCs and DIB sections.
struct GdiObject {
  std::string name;
  bool screen = false; // the screen's DC, or (with `window`) a window's
  HWND window = nullptr;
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

DXGI_MODE_ROTATION rotationOf(int32_t degrees) {
  switch (degrees) {
  case 90:
    return DXGI_MODE_ROTATION_ROTATE90;
  case 180:
    return DXGI_MODE_ROTATION_ROTATE180;
  case 270:
    return DXGI_MODE_ROTATION_ROTATE270;
  default:
    return DXGI_MODE_ROTATION_IDENTITY;
  }
}

HRESULT duplicateOutput(const ScriptedOutput& output, IUnknown* device,
                        IDXGIOutputDuplication** duplication) {
  *duplication = nullptr;
  HRESULT hr = device == nullptr ? E_INVALIDARG : scenario().desktop.duplicateResult;
  if (SUCCEEDED(hr)) hr = fault("DuplicateOutput");
  // The secure desktop cannot be duplicated until it is gone.
  if (SUCCEEDED(hr) && secureDesktopNow()) hr = E_ACCESSDENIED;
  std::lock_guard<std::mutex> lock(duplicatedMutex());
  if (SUCCEEDED(hr) && duplicated().count(output.deviceName) > 0) {
    trace("DuplicateOutput refused: this process duplicates the output already");
    hr = E_INVALIDARG;
  }
  trace("DuplicateOutput -> " + hresultText(hr));
  if (SUCCEEDED(hr)) {
    duplicated().insert(output.deviceName);
    *duplication = new Duplication(output);
  }
  return hr;
}

HRESULT createTexture(const D3D11_TEXTURE2D_DESC& desc, const D3D11_SUBRESOURCE_DATA* initial,
                      ID3D11Texture2D** texture) {
  *texture = nullptr;
  HRESULT hr = desc.Width == 0 || desc.Height == 0 ? E_INVALIDARG : fault("CreateTexture2D");
  if (initial != nullptr && (initial->pSysMem == nullptr || initial->SysMemPitch < desc.Width * 4))
    hr = E_INVALIDARG;
  if (FAILED(hr)) return hr;
  auto* made = new Texture(desc);
  if (initial != nullptr) {
    uint8_t* out = made->ownBytes();
    for (UINT y = 0; y < desc.Height; ++y)
      std::memcpy(out + static_cast<size_t>(made->pitch_) * y,
                  static_cast<const uint8_t*>(initial->pSysMem) +
                      static_cast<size_t>(initial->SysMemPitch) * y,
                  static_cast<size_t>(desc.Width) * 4);
  }
  *texture = made;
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

// A window's DC covers its client area; the desktop window's is the screen's.
HDC GetDC(HWND window) {
  if (sim::isDesktopWindow(window)) window = nullptr;
  sim::WindowView view{};
  if ((window != nullptr && !sim::viewOfWindow(window, view)) || sim::injectFault("GetDC"))
    return nullptr;
  if (window != nullptr)
    sim::trace("GetDC window " + std::to_string(reinterpret_cast<uintptr_t>(window)));
  sim::GdiObject* screen = sim::newGdiObject(window != nullptr ? "window-dc" : "screen-dc");
  screen->screen = true;
  screen->window = window;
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

namespace sim {
bool isDibBits(const void* bytes) {
  std::lock_guard<std::mutex> lock(gdiMutex);
  for (GdiObject* object : gdiObjects)
    if (!object->screen && !object->bits.empty() && object->bits.data() == bytes) return true;
  return false;
}
} // namespace sim

BOOL BitBlt(HDC destination, int x, int y, int width, int height, HDC source, int sourceX,
            int sourceY, DWORD) {
  sim::GdiObject* to = gdiObject(destination);
  sim::GdiObject* from = gdiObject(source);
  if (sim::injectFault("BitBlt") || to == nullptr || from == nullptr || !from->screen ||
      to->selected == nullptr || x != 0 || y != 0)
    return FALSE;
  sim::GdiObject* dib = to->selected;
  if (sim::memoryHeldByTransform(dib->bits.data()))
    sim::trace("BitBlt into a DIB section a transform still holds");
  int w = width < dib->width ? width : dib->width;
  int h = height < dib->height ? height : dib->height;
  if (from->window != nullptr) {
    // A window that was closed meanwhile has no pixels to give.
    sim::WindowView view{};
    if (!sim::viewOfWindow(from->window, view) || view.messageOnly) return FALSE;
    sim::paintClientAsGdiReads(from->window, view, sourceX, sourceY, w, h, dib->bits.data(),
                               static_cast<size_t>(dib->width) * 4);
    return TRUE;
  }
  // The screen does not change: painted once per area, then copied.
  if (from->width != w || from->height != h || from->left != sourceX || from->top != sourceY) {
    from->bits.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0);
    sim::paintDesktop(from->bits.data(), sourceX, sourceY, w, h, static_cast<size_t>(w) * 4);
    from->width = w;
    from->height = h;
    from->left = sourceX;
    from->top = sourceY;
    sim::trace("BitBlt area " + std::to_string(sourceX) + " " + std::to_string(sourceY) + " " +
               std::to_string(w) + "x" + std::to_string(h));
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

// The pointer as GDI sees it: GetCursorInfo calls are counted over the
// process as acquires are, and the one cursor handle gives the scripted shape.
namespace sim {
namespace {
std::atomic<int64_t> cursorInfoCalls{0};
int cursorHandle; // its address is the cursor's handle
HCURSOR scriptedCursor() {
  return reinterpret_cast<HCURSOR>(&cursorHandle);
}
} // namespace
} // namespace sim

BOOL GetCursorInfo(CURSORINFO* info) {
  if (info == nullptr || info->cbSize != sizeof(CURSORINFO) || sim::injectFault("GetCursorInfo"))
    return FALSE;
  const sim::ScriptedPointer& p = sim::scenario().desktop.pointer;
  sim::PointerNow now = sim::pointerAt(++sim::cursorInfoCalls);
  info->flags = now.visible ? CURSOR_SHOWING : 0;
  info->hCursor = p.present ? sim::scriptedCursor() : nullptr;
  info->ptScreenPos = {now.x, now.y};
  return TRUE;
}

// As Windows: the caller owns the mask and colour bitmaps handed out (a
// monochrome cursor has only a mask, of twice its height).
BOOL GetIconInfo(HICON icon, ICONINFO* info) {
  if (info == nullptr || icon != sim::scriptedCursor() || sim::injectFault("GetIconInfo"))
    return FALSE;
  const sim::ScriptedPointer& p = sim::scenario().desktop.pointer;
  bool mono = p.type == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME;
  sim::GdiObject* mask = sim::newGdiObject("icon-mask");
  mask->width = p.width;
  mask->height = mono ? p.height * 2 : p.height;
  sim::GdiObject* colour = mono ? nullptr : sim::newGdiObject("icon-colour");
  if (colour != nullptr) {
    colour->width = p.width;
    colour->height = p.height;
  }
  info->fIcon = FALSE;
  info->xHotspot = 0;
  info->yHotspot = 0;
  info->hbmMask = reinterpret_cast<HBITMAP>(mask);
  info->hbmColor = reinterpret_cast<HBITMAP>(colour);
  return TRUE;
}

// A bitmap's size (the icon bitmaps GetIconInfo hands out); 0 for anything
// GDI does not describe this way.
int GetObjectW(HGDIOBJ object, int size, void* out) {
  sim::GdiObject* found = gdiObject(object);
  if (found == nullptr || found->screen || out == nullptr ||
      size < static_cast<int>(sizeof(BITMAP)))
    return 0;
  BITMAP bitmap{};
  bitmap.bmWidth = found->width;
  bitmap.bmHeight = found->height;
  bitmap.bmPlanes = 1;
  bitmap.bmBitsPixel = found->bits.empty() ? 1 : 32;
  bitmap.bmWidthBytes = found->bits.empty() ? (found->width + 15) / 16 * 2 : found->width * 4;
  std::memcpy(out, &bitmap, sizeof bitmap);
  return static_cast<int>(sizeof bitmap);
}

// Draws the scripted pointer in the colour it shows into the DIB selected
// into `dc`, clipped to it; a width or height of 0 is the cursor's own.
BOOL DrawIconEx(HDC dc, int left, int top, HICON icon, int width, int height, UINT, HBRUSH,
                UINT flags) {
  sim::GdiObject* target = gdiObject(dc);
  if (target == nullptr || target->selected == nullptr || icon != sim::scriptedCursor() ||
      (flags & DI_NORMAL) == 0 || sim::injectFault("DrawIconEx"))
    return FALSE;
  const sim::ScriptedPointer& p = sim::scenario().desktop.pointer;
  uint32_t rgb = sim::pointerColour(p);
  sim::GdiObject* dib = target->selected;
  int w = width > 0 ? width : p.width;
  int h = height > 0 ? height : p.height;
  for (int y = top < 0 ? 0 : top; y < top + h && y < dib->height; ++y)
    for (int x = left < 0 ? 0 : left; x < left + w && x < dib->width; ++x) {
      uint8_t* px = dib->bits.data() + (static_cast<size_t>(y) * dib->width + x) * 4;
      px[0] = static_cast<uint8_t>(rgb);
      px[1] = static_cast<uint8_t>(rgb >> 8);
      px[2] = static_cast<uint8_t>(rgb >> 16);
    }
  return TRUE;
}
