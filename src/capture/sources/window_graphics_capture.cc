#include "capture/sources/window_graphics_capture.h"

#include "capture/compositor/readback.h"
#include "capture/sources/window_gdi.h"
#include "platform/audio_ids.h"
#include "platform/media_ids.h"
#include "platform/windows_build.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace tarvim {
namespace {

constexpr uint32_t kFirstBuild = 18362; // IGraphicsCaptureItemInterop::CreateForWindow
constexpr int32_t kPoolBuffers = 2;

// A Windows Runtime object is closed before its last reference goes.
template <typename T> void closeAndRelease(ComRef<T>& object) {
  if (!object) return;
  ComRef<wgc::Closable> closable;
  if (SUCCEEDED(object->QueryInterface(wgc::kIidClosable, closable.putVoid())) && closable)
    closable->Close();
  object.reset();
}

bool systemSupportsCapture() {
  if (windowsBuildNumber() < kFirstBuild || wgc::functions() == nullptr) return false;
  ComRef<wgc::CaptureSessionStatics> statics;
  wgc::Boolean supported = 0;
  return SUCCEEDED(wgc::activationFactory(wgc::kSessionClass, wgc::kIidCaptureSessionStatics,
                                          statics.putVoid())) &&
         SUCCEEDED(statics->IsSupported(&supported)) && supported != 0;
}

// The Windows Runtime's device over the encoder's D3D11 device where the
// caller gave it, else a new one on the window's adapter; the pool uses it
// from the system's threads.
bool openDevice(DesktopSource& s) {
  if (!s.device) {
    HRESULT made = createDeviceOnAdapter(s.monitor.adapterLuid, s.device);
    if (FAILED(made)) return windowStepFailed(s, "D3D11CreateDevice falhou", made);
    ++s.devices;
  }
  HRESULT hr = S_OK;
  s.device->GetImmediateContext(s.context.put());
  if (!s.context) return windowStepFailed(s, "GetImmediateContext falhou", E_FAIL);
  ComRef<ID3D10Multithread> guard;
  if (SUCCEEDED(s.device->QueryInterface(kIidD3d10Multithread, guard.putVoid())) && guard)
    guard->SetMultithreadProtected(TRUE);
  ComRef<IDXGIDevice> dxgi;
  hr = s.device->QueryInterface(IID_IDXGIDevice, dxgi.putVoid());
  if (FAILED(hr) || !dxgi) return windowStepFailed(s, "QueryInterface(IDXGIDevice) falhou", hr);
  hr = wgc::functions()->CreateDirect3D11DeviceFromDXGIDevice(dxgi.get(),
                                                              s.graphicsCapture.device.put());
  if (FAILED(hr) || !s.graphicsCapture.device)
    return windowStepFailed(s, "CreateDirect3D11DeviceFromDXGIDevice falhou", hr);
  return true;
}

// How long a start waits for the user's answer on leaving out the border.
// An answer not given by then, or a stop meanwhile, leaves the border on
// for this stream; it counts for the streams after it.
constexpr auto kConsentWait = std::chrono::milliseconds(1000);

// The user's consent to a capture without the border, asked once per
// process (GraphicsCaptureAccess, build 20348): the system ignores
// IsBorderRequired(false) without it. Never freed, so that an answer
// coming while the process ends finds it.
struct BorderConsent {
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;
  bool answered = false;
  bool allowed = false;
};

BorderConsent& borderConsent() {
  static BorderConsent* const consent = new BorderConsent();
  return *consent;
}

void takeConsent(bool allowed) {
  BorderConsent& c = borderConsent();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.answered = true;
  c.allowed = allowed;
  c.changed.notify_all();
}

// Called by the system when the user answered (or the request ended
// otherwise); it holds its own reference until then. It only records the
// answer, so it may run on any thread (IAgileObject).
class ConsentHandler final : public wgc::AccessStatusCompletedHandler {
public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!(riid == kIidUnknown || riid == kIidAgileObject ||
          riid == wgc::kIidAccessStatusCompletedHandler))
      return E_NOINTERFACE;
    *out = static_cast<wgc::AccessStatusCompletedHandler*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(wgc::AccessStatusOperation* operation, int32_t status) override {
    int32_t access = 0;
    takeConsent(status == wgc::kAsyncCompleted && operation != nullptr &&
                SUCCEEDED(operation->GetResults(&access)) && access == wgc::kAccessAllowed);
    return S_OK;
  }

private:
  std::atomic<ULONG> references_{1};
};

// Asks the user; false where the system offers no such consent. Called
// without the lock: an operation already ended calls the handler at once.
void requestConsent() {
  ComRef<wgc::CaptureAccessStatics> access;
  ComRef<wgc::AccessStatusOperation> request;
  if (FAILED(wgc::activationFactory(wgc::kAccessClass, wgc::kIidCaptureAccessStatics,
                                    access.putVoid())) ||
      FAILED(access->RequestAccessAsync(wgc::kAccessKindBorderless, request.put())) || !request)
    return takeConsent(false);
  auto* handler = new ConsentHandler();
  HRESULT hr = request->put_Completed(handler);
  handler->Release();
  if (FAILED(hr)) takeConsent(false);
}

// A stop while the answer is awaited is seen within kConsentSlice.
constexpr auto kConsentSlice = std::chrono::milliseconds(10);

bool borderlessAllowed(const std::atomic<bool>* running) {
  BorderConsent& c = borderConsent();
  bool ask = false;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.answered) return c.allowed;
    ask = !std::exchange(c.asked, true);
  }
  if (ask) requestConsent();
  std::unique_lock<std::mutex> lock(c.mutex);
  auto until = std::chrono::steady_clock::now() + kConsentWait;
  while (!c.answered && (running == nullptr || running->load()) &&
         std::chrono::steady_clock::now() < until)
    c.changed.wait_for(lock, kConsentSlice, [&] { return c.answered; });
  return c.answered && c.allowed;
}

// What later builds let the session be told; a refusal leaves the default.
void configureSession(DesktopSource& s) {
  WindowGraphicsCapture& g = s.graphicsCapture;
  ComRef<wgc::CaptureSession2> cursor;
  g.cursorByCapture = true; // before 19041 the pointer is always in the frames
  if (SUCCEEDED(g.session->QueryInterface(wgc::kIidCaptureSession2, cursor.putVoid())) && cursor &&
      SUCCEEDED(cursor->put_IsCursorCaptureEnabled(s.drawPointer ? 1 : 0)))
    g.cursorByCapture = s.drawPointer;
  ComRef<wgc::CaptureSession3> border;
  g.borderShown = true; // before build 20348 it always is
  if (SUCCEEDED(g.session->QueryInterface(wgc::kIidCaptureSession3, border.putVoid())) && border &&
      borderlessAllowed(s.running) && SUCCEEDED(border->put_IsBorderRequired(0)))
    g.borderShown = false;
  ComRef<wgc::CaptureSession5> interval;
  if (SUCCEEDED(g.session->QueryInterface(wgc::kIidCaptureSession5, interval.putVoid())) &&
      interval)
    interval->put_MinUpdateInterval(10000000 / (s.fps > 0 ? s.fps : 60));
  s.drawPointer = g.cursorByCapture; // as onFormat tells it; this source draws none itself
}

// Of the client area's even sides (pictureArea).
HRESULT createClientTexture(DesktopSource& s, int32_t width, int32_t height) {
  s.staging.reset();
  return createBgraTexture(s.device.get(), evenSide(width), evenSide(height),
                           D3D11_BIND_SHADER_RESOURCE, s.graphicsCapture.client);
}

} // namespace

bool readWindowClient(DesktopSource& s, uint8_t* picture) {
  ID3D11Texture2D* client = s.graphicsCapture.client.get();
  if (!s.staging) {
    HRESULT hr = createReadableLike(s.device.get(), client, s.staging);
    if (FAILED(hr)) return windowStepFailed(s, "CreateTexture2D falhou", hr);
  }
  s.context->CopyResource(s.staging.get(), client);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  HRESULT hr = s.context->Map(s.staging.get(), 0, D3D11_MAP_READ, 0, &mapped);
  if (FAILED(hr) || mapped.pData == nullptr) return windowStepFailed(s, "Map falhou", hr);
  bool fits = mapped.RowPitch >= static_cast<UINT>(pictureArea(s).width) * 4;
  if (fits) copyRows(s, static_cast<const uint8_t*>(mapped.pData), mapped.RowPitch, picture);
  s.context->Unmap(s.staging.get(), 0);
  if (!fits) return windowStepFailed(s, "Map falhou", E_FAIL);
  return true;
}

namespace {

// The kept client area into the picture: on the GPU, or through a staging
// copy the CPU reads; with neither, it stays in `graphicsCapture.client`.
DesktopFrame deliverClient(DesktopSource& s, uint8_t* picture, ID3D11Texture2D* target) {
  s.graphicsCapture.pending = false;
  if (target != nullptr)
    s.context->CopyResource(target, s.graphicsCapture.client.get());
  else if (picture != nullptr && !readWindowClient(s, picture))
    return DesktopFrame::Failed;
  s.hasPicture = true;
  return DesktopFrame::New;
}

// The client area's place in the frame, whose content is the window's
// visible frame (DWM's extended frame bounds).
D3D11_BOX clientBox(HWND window, const RECT& client, wgc::SizeInt32 content, wgc::SizeInt32 pool) {
  RECT frame{};
  if (FAILED(DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, &frame, sizeof frame)))
    GetWindowRect(window, &frame);
  auto clamp = [](LONG v, LONG high) { return v < 0 ? 0 : v > high ? high : v; };
  LONG right = content.Width < pool.Width ? content.Width : pool.Width;
  LONG bottom = content.Height < pool.Height ? content.Height : pool.Height;
  D3D11_BOX box{};
  box.left = static_cast<UINT>(clamp(client.left - frame.left, right));
  box.top = static_cast<UINT>(clamp(client.top - frame.top, bottom));
  box.right = static_cast<UINT>(clamp(client.right - frame.left, right));
  box.bottom = static_cast<UINT>(clamp(client.bottom - frame.top, bottom));
  // An odd side's last pixel is left out, as the client texture is even.
  box.right = box.left + static_cast<UINT>(evenSide(static_cast<int32_t>(box.right - box.left)));
  box.bottom = box.top + static_cast<UINT>(evenSide(static_cast<int32_t>(box.bottom - box.top)));
  box.back = 1;
  return box;
}

int64_t timeToTicks(wgc::TimeSpan time) {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    return QueryPerformanceFrequency(&f) ? f.QuadPart : 0;
  }();
  if (time <= 0 || frequency <= 0) return 0;
  return time / 10000000 * frequency + time % 10000000 * frequency / 10000000;
}

// The held frame's client area copied out into `client`; false (the frame
// still held) when a step fails.
bool placeHeldFrame(DesktopSource& s, bool& resized, int64_t& presentTicks,
                    wgc::SizeInt32& content) {
  WindowGraphicsCapture& g = s.graphicsCapture;
  wgc::TimeSpan time = 0;
  ComRef<wgc::Inspectable> surface;
  ComRef<wgc::DxgiInterfaceAccess> access;
  ComRef<ID3D11Texture2D> texture;
  HRESULT hr = g.held->get_ContentSize(&content);
  if (SUCCEEDED(hr)) hr = g.held->get_SystemRelativeTime(&time);
  if (SUCCEEDED(hr)) hr = g.held->get_Surface(surface.put());
  if (SUCCEEDED(hr) && surface)
    hr = surface->QueryInterface(wgc::kIidDxgiInterfaceAccess, access.putVoid());
  if (SUCCEEDED(hr) && access) hr = access->GetInterface(kIidD3d11Texture2D, texture.putVoid());
  if (SUCCEEDED(hr) && !texture) hr = E_NOINTERFACE;
  if (FAILED(hr)) return windowStepFailed(s, "Direct3D11CaptureFrame Surface falhou", hr);
  RECT client{};
  if (!windowClientArea(s, client)) return false;
  int32_t width = client.right - client.left;
  int32_t height = client.bottom - client.top;
  resized = width != s.width || height != s.height;
  if (width > 0 && height > 0) {
    if (resized) {
      hr = createClientTexture(s, width, height);
      if (FAILED(hr)) return windowStepFailed(s, "CreateTexture2D falhou", hr);
      resizePicture(s, width, height);
    }
    D3D11_BOX box = clientBox(s.window, client, content, g.poolSize);
    s.context->CopySubresourceRegion(g.client.get(), 0, 0, 0, 0, texture.get(), 0, &box);
  } else {
    resized = false; // minimized meanwhile: nothing to show
  }
  presentTicks = timeToTicks(time);
  closeAndRelease(surface);
  return true;
}

} // namespace

bool openWindowGraphicsCapture(DesktopSource& s) {
  s.kind = DesktopKind::WindowGraphicsCapture;
  s.rotation = 0;
  if (!systemSupportsCapture()) return failedWith(s, "Windows.Graphics.Capture ausente", E_NOTIMPL);
  WindowGraphicsCapture& g = s.graphicsCapture;
  ComRef<wgc::CaptureItemInterop> interop;
  HRESULT hr =
      wgc::activationFactory(wgc::kItemClass, wgc::kIidCaptureItemInterop, interop.putVoid());
  if (FAILED(hr))
    return windowStepFailed(s, "RoGetActivationFactory(GraphicsCaptureItem) falhou", hr);
  hr = interop->CreateForWindow(s.window, wgc::kIidCaptureItem, g.item.putVoid());
  if (FAILED(hr) || !g.item) return windowStepFailed(s, "CreateForWindow falhou", hr);
  if (!openDevice(s)) return false;
  hr = g.item->get_Size(&g.poolSize);
  if (FAILED(hr)) return windowStepFailed(s, "GraphicsCaptureItem Size falhou", hr);
  ComRef<wgc::CaptureFramePoolStatics2> pools;
  hr = wgc::activationFactory(wgc::kFramePoolClass, wgc::kIidCaptureFramePoolStatics2,
                              pools.putVoid());
  if (FAILED(hr))
    return windowStepFailed(s, "RoGetActivationFactory(Direct3D11CaptureFramePool) falhou", hr);
  hr = pools->CreateFreeThreaded(g.device.get(), wgc::kPixelFormatBgra8, kPoolBuffers, g.poolSize,
                                 g.pool.put());
  if (FAILED(hr) || !g.pool) return windowStepFailed(s, "CreateFreeThreaded falhou", hr);
  hr = g.pool->CreateCaptureSession(g.item.get(), g.session.put());
  if (FAILED(hr) || !g.session) return windowStepFailed(s, "CreateCaptureSession falhou", hr);
  configureSession(s);
  RECT client{};
  if (!windowClientArea(s, client)) return false;
  resizePicture(s, client.right - client.left, client.bottom - client.top);
  hr = createClientTexture(s, s.width, s.height);
  if (FAILED(hr)) return windowStepFailed(s, "CreateTexture2D falhou", hr);
  hr = g.session->StartCapture();
  if (FAILED(hr)) return windowStepFailed(s, "StartCapture falhou", hr);
  return true;
}

// The newest frame replaces one still held. Its client area is copied
// out and the frame given back to the pool; a content of another size
// makes the pool take that size. A client area of a new size is kept and
// handed over after the stream followed it (Resized): the next frame may
// come only when the window changes again.
DesktopFrame takeWindowGraphicsCapture(DesktopSource& s, int64_t& presentTicks, uint8_t* picture,
                                       ID3D11Texture2D* target) {
  presentTicks = 0;
  WindowGraphicsCapture& g = s.graphicsCapture;
  if (!IsWindow(s.window))
    return windowStepFailed(s, kWindowClosed, kInvalidWindowHandle), DesktopFrame::Failed;
  if (g.pending) return deliverClient(s, picture, target);
  ComRef<wgc::CaptureFrame> next;
  HRESULT hr = g.pool->TryGetNextFrame(next.put());
  if (FAILED(hr)) return windowStepFailed(s, "TryGetNextFrame falhou", hr), DesktopFrame::Failed;
  if (next) {
    closeAndRelease(g.held);
    g.held = std::move(next);
  }
  if (!g.held) return IsIconic(s.window) ? blackUntilFirst(s, picture, target) : DesktopFrame::Same;
  bool resized = false;
  wgc::SizeInt32 content{0, 0};
  if (!placeHeldFrame(s, resized, presentTicks, content)) return DesktopFrame::Failed;
  closeAndRelease(g.held); // back to the pool before anything else
  bool poolFits = content.Width == g.poolSize.Width && content.Height == g.poolSize.Height;
  if (!poolFits && content.Width > 0 && content.Height > 0) {
    hr = g.pool->Recreate(g.device.get(), wgc::kPixelFormatBgra8, kPoolBuffers, content);
    if (FAILED(hr)) return windowStepFailed(s, "Recreate falhou", hr), DesktopFrame::Failed;
    g.poolSize = content;
  }
  if (s.width <= 0 || s.height <= 0 || IsIconic(s.window)) return DesktopFrame::Same;
  if (resized) {
    g.pending = true;
    return DesktopFrame::Resized;
  }
  return deliverClient(s, picture, target);
}

void raiseWindowCaptureRate(DesktopSource& s, int32_t fps) {
  if (s.kind != DesktopKind::WindowGraphicsCapture || !s.graphicsCapture.session || fps <= s.fps)
    return;
  s.fps = fps;
  ComRef<wgc::CaptureSession5> interval;
  if (SUCCEEDED(s.graphicsCapture.session->QueryInterface(wgc::kIidCaptureSession5,
                                                          interval.putVoid())) &&
      interval)
    interval->put_MinUpdateInterval(10000000 / fps);
}

void closeWindowGraphicsCapture(DesktopSource& s) {
  WindowGraphicsCapture& g = s.graphicsCapture;
  closeAndRelease(g.held);
  closeAndRelease(g.session);
  closeAndRelease(g.pool);
  closeAndRelease(g.item);
  closeAndRelease(g.device);
  g.client.reset();
  g.pending = false;
  s.staging.reset();
}

} // namespace tarvim
