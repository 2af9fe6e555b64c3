// Stand-in Windows.Graphics.Capture, from build 18362 on (unless
// "graphics-capture absent"): the capture item of a scripted window, the
// free-threaded frame pool and the session, the Windows Runtime's Direct3D
// device, and the strings activation takes. Like Windows:
// - a frame holds the window's whole visible frame (caption and client
//   area: top_windows.h), covered parts included, in a texture of the
//   pool's size; ContentSize is the frame's size now, which may differ
//   from the pool's after a resize until Recreate;
// - frames come only when the window changed since the last one (moved,
//   resized, restored), after StartCapture, and after a Recreate; never
//   more often than the session's MinUpdateInterval (build 26100; 1/60 s
//   before, the cap Windows applies); none while the window is minimized
//   or closed, and none while the pool's buffers are all held by frames
//   not yet closed;
// - the pointer is in the frames unless IsCursorCaptureEnabled was turned
//   off (IGraphicsCaptureSession2, build 19041); IsBorderRequired is there
//   from build 20348, and setting it false is taken (S_OK) but ignored
//   until the user gave consent: GraphicsCaptureAccess (build 20348, unless
//   "graphics-capture border-consent absent") answers RequestAccessAsync's
//   operation a moment later (kConsentAnswerMs) with the scenario's answer
//   through its completion handler, on a thread of its own, or never
//   ("unanswered": it ends as canceled when the process exits);
// - activation needs the calling thread in a COM apartment (else
//   CO_E_NOTINITIALIZED); a closed object answers RO_E_CLOSED; pixel formats other than BGRA8
//   and RGBA16F, no buffers or an empty size are refused (E_INVALIDARG).
// Every object, string and frame is counted alive until its last release.
#include "graphics_capture.h"

#include "com_object.h"
#include "desktop.h"
#include "scenario.h"
#include "top_windows.h"
#include "trace.h"

#include "platform/graphics_capture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvim {
namespace wgc {
struct HStringOpaque {
  std::string name; // its count in the alive list
  std::string text;
};
} // namespace wgc
} // namespace tarvim

namespace sim {
namespace {

using namespace tarvim::wgc;

constexpr HRESULT kClassNotRegistered = static_cast<HRESULT>(0x80040154); // REGDB_E_CLASSNOTREG
constexpr HRESULT kNotInitialized = static_cast<HRESULT>(0x800401F0);     // CO_E_NOTINITIALIZED
constexpr HRESULT kClosed = static_cast<HRESULT>(0x80000013);             // RO_E_CLOSED
constexpr HRESULT kIllegalCall = static_cast<HRESULT>(0x8000000E);        // E_ILLEGAL_METHOD_CALL
constexpr int32_t kPixelFormatRgba16Float = 10;
constexpr TimeSpan kSystemCap = 10000000 / 60;
constexpr int64_t kConsentAnswerMs = 30;
constexpr int32_t kAccessDeniedByUser = 2; // AppCapabilityAccessStatus.DeniedByUser
constexpr int32_t kAsyncCanceled = 2;      // AsyncStatus.Canceled

const IID kIidTexture2D = {
    0x6f15aaf2, 0xd208, 0x4e89, {0x9a, 0xb4, 0x48, 0x95, 0x35, 0xd3, 0x4f, 0x9c}};

char combaseToken;
char d3d11Token;

uint32_t build() {
  return scenario().windowsBuild;
}

bool captureRegistered() {
  return scenario().graphicsCapture && build() >= 18362;
}

TimeSpan systemTime() {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return now.QuadPart / frequency.QuadPart * 10000000 +
         now.QuadPart % frequency.QuadPart * 10000000 / frequency.QuadPart;
}

// Counted alive from creation to the last release.
class RuntimeObject {
public:
  explicit RuntimeObject(const char* kind) : name_(objectCreated(kind)) {}
  virtual ~RuntimeObject() { objectDestroyed(name_); }
  const std::string& name() const { return name_; }

protected:
  ULONG addRef() { return ++references_; }
  ULONG release() {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

private:
  std::string name_;
  std::atomic<ULONG> references_{1};
};

#define SIM_RUNTIME_OBJECT_METHODS                                                                 \
  ULONG STDMETHODCALLTYPE AddRef() override {                                                      \
    return addRef();                                                                               \
  }                                                                                                \
  ULONG STDMETHODCALLTYPE Release() override {                                                     \
    return release();                                                                              \
  }                                                                                                \
  HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override {                                      \
    return E_NOTIMPL;                                                                              \
  }                                                                                                \
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HString*) override {                               \
    return E_NOTIMPL;                                                                              \
  }                                                                                                \
  HRESULT STDMETHODCALLTYPE GetTrustLevel(int32_t*) override {                                     \
    return E_NOTIMPL;                                                                              \
  }

template <typename Interface> HRESULT hand(Interface* object, void** out) {
  object->AddRef();
  *out = object;
  return S_OK;
}

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// When the user granted a borderless capture (steady ms); -1: not (yet).
std::atomic<int64_t> borderlessGrantedAt{-1};

bool borderlessGranted() {
  int64_t at = borderlessGrantedAt.load();
  return at >= 0 && steadyMs() >= at;
}

// Answers still to come. At exit a request still unanswered ends as
// canceled (its prompt goes with the process), so that what the platform
// holds (the operation, the module's handler) is given back before the
// alive objects are listed.
struct PendingAnswers {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  bool exiting = false;
};

PendingAnswers& pendingAnswers() {
  static auto* pending = new PendingAnswers(); // outlives every static destructor
  return *pending;
}

void endPendingAtExit() {
  PendingAnswers& p = pendingAnswers();
  std::unique_lock<std::mutex> lock(p.mutex);
  p.exiting = true;
  p.changed.notify_all();
  p.changed.wait_for(lock, std::chrono::seconds(2), [&] { return p.count == 0; }); // never hangs
}

// RequestAccessAsync's operation: started until the user answers, a
// moment after the request, or never ("unanswered"). The platform holds it
// and its completion handler until it has called the handler.
class AccessRequest final : public RuntimeObject, public AccessStatusOperation {
public:
  AccessRequest() : RuntimeObject("access-request"), answerAt_(steadyMs() + kConsentAnswerMs) {
    if (scenario().borderConsent == Scenario::BorderConsent::Granted) {
      int64_t none = -1;
      borderlessGrantedAt.compare_exchange_strong(none, answerAt_);
    }
  }
  ~AccessRequest() override {
    if (handler_ != nullptr) handler_->Release();
  }
  SIM_RUNTIME_OBJECT_METHODS
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE; // the module asks for nothing else of it
  }
  HRESULT STDMETHODCALLTYPE put_Completed(AccessStatusCompletedHandler* handler) override {
    if (handler == nullptr) return E_POINTER;
    if (handler_ != nullptr) return kIllegalCall; // set once
    handler->AddRef();
    handler_ = handler;
    if (answered()) {
      handler_->Invoke(this, kAsyncCompleted);
      return S_OK;
    }
    static const bool hooked = (beforeAliveReport(endPendingAtExit), true);
    (void)hooked;
    PendingAnswers& p = pendingAnswers();
    {
      std::lock_guard<std::mutex> lock(p.mutex);
      ++p.count;
    }
    addRef();
    std::thread([this, &p] {
      bool exiting = false;
      {
        std::unique_lock<std::mutex> lock(p.mutex);
        p.changed.wait_for(lock, std::chrono::milliseconds(waitMs()), [&] { return p.exiting; });
        exiting = p.exiting && !answered();
      }
      canceled_ = exiting;
      trace(exiting ? "graphics-capture access-request canceled at exit"
                    : "graphics-capture access-request answered");
      handler_->Invoke(this, exiting ? kAsyncCanceled : kAsyncCompleted);
      release();
      std::lock_guard<std::mutex> lock(p.mutex);
      --p.count;
      p.changed.notify_all();
    }).detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Completed(AccessStatusCompletedHandler** handler) override {
    *handler = handler_;
    if (handler_ != nullptr) handler_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetResults(int32_t* status) override {
    if (canceled_ || !answered()) return kIllegalCall;
    *status = scenario().borderConsent == Scenario::BorderConsent::Granted ? kAccessAllowed
                                                                           : kAccessDeniedByUser;
    return S_OK;
  }

private:
  static constexpr int64_t kNeverMs = 24LL * 3600 * 1000;
  bool answered() const {
    return scenario().borderConsent != Scenario::BorderConsent::Unanswered &&
           steadyMs() >= answerAt_;
  }
  int64_t waitMs() const {
    if (scenario().borderConsent == Scenario::BorderConsent::Unanswered) return kNeverMs;
    return std::max<int64_t>(0, answerAt_ - steadyMs());
  }
  int64_t answerAt_;
  AccessStatusCompletedHandler* handler_ = nullptr;
  std::atomic<bool> canceled_{false};
};

class AccessStatics final : public RuntimeObject, public CaptureAccessStatics {
public:
  AccessStatics() : RuntimeObject("capture-access-statics") {}
  SIM_RUNTIME_OBJECT_METHODS
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid == kIidCaptureAccessStatics)
      return hand(static_cast<CaptureAccessStatics*>(this), out);
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE RequestAccessAsync(int32_t kind,
                                               AccessStatusOperation** operation) override {
    *operation = nullptr;
    if (HRESULT hr = fault("RequestAccessAsync")) return hr;
    if (kind != kAccessKindBorderless && kind != 1) return E_INVALIDARG; // 1: Programmatic
    trace(std::string("graphics-capture access-request ") +
          (kind == kAccessKindBorderless ? "borderless" : "programmatic"));
    *operation = static_cast<AccessStatusOperation*>(new AccessRequest());
    return S_OK;
  }
};

class Device final : public RuntimeObject, public Closable {
public:
  explicit Device(IDXGIDevice* dxgi) : RuntimeObject("graphics-device"), dxgi_(dxgi) {
    dxgi_->AddRef();
  }
  ~Device() override {
    if (dxgi_ != nullptr) dxgi_->Release();
  }
  SIM_RUNTIME_OBJECT_METHODS
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid == kIidClosable) return hand(static_cast<Closable*>(this), out);
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dxgi_ != nullptr) std::exchange(dxgi_, nullptr)->Release();
    return S_OK;
  }
  bool open() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dxgi_ != nullptr;
  }

private:
  std::mutex mutex_;
  IDXGIDevice* dxgi_;
};

Device* deviceOf(Inspectable* device) {
  return dynamic_cast<Device*>(device);
}

class Item final : public RuntimeObject, public CaptureItem {
public:
  explicit Item(HWND window) : RuntimeObject("capture-item"), window_(window) {}
  SIM_RUNTIME_OBJECT_METHODS
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid == kIidCaptureItem) return hand(static_cast<CaptureItem*>(this), out);
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE get_DisplayName(HString*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Size(SizeInt32* size) override {
    if (HRESULT hr = fault("get_Size capture-item")) return hr;
    WindowView view{};
    if (!viewOfWindow(window_, view)) return kClosed;
    *size = {view.frame.right - view.frame.left, view.frame.bottom - view.frame.top};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_Closed(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_Closed(EventToken) override { return E_NOTIMPL; }
  HWND window() const { return window_; }

private:
  HWND window_;
};

// The texture a frame hands out through IDirect3DDxgiInterfaceAccess.
class Surface final : public RuntimeObject, public Inspectable, public DxgiInterfaceAccess {
public:
  explicit Surface(ID3D11Texture2D* texture)
      : RuntimeObject("capture-surface"), texture_(texture) {}
  ~Surface() override { texture_->Release(); }
  ULONG STDMETHODCALLTYPE AddRef() override { return addRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return release(); }
  HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HString*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(int32_t*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid == kIidDxgiInterfaceAccess) return hand(static_cast<DxgiInterfaceAccess*>(this), out);
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE GetInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (HRESULT hr = fault("GetInterface capture-surface")) return hr;
    if (!(riid == kIidTexture2D)) return E_NOINTERFACE;
    return hand(texture_, out);
  }

private:
  ID3D11Texture2D* texture_;
};

// What a pool and its session share: the buffers frames hold, and what the
// session was told.
struct CaptureState {
  std::mutex mutex;
  int32_t buffers = 0;
  int32_t held = 0; // frames not yet closed
  SizeInt32 size{0, 0};
  HWND window = nullptr;
  bool started = false;
  bool cursor = true;
  TimeSpan interval = kSystemCap;
  bool due = true; // a frame is owed (a start, a Recreate)
  RECT lastFrame{0, 0, 0, 0};
  TimeSpan lastAt = 0;
};

class Frame final : public RuntimeObject, public CaptureFrame, public Closable {
public:
  Frame(std::shared_ptr<CaptureState> state, ID3D11Texture2D* texture, SizeInt32 content)
      : RuntimeObject("capture-frame"), state_(std::move(state)), texture_(texture),
        content_(content), time_(systemTime()) {}
  ~Frame() override {
    giveBack();
    texture_->Release();
  }
  SIM_RUNTIME_OBJECT_METHODS
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid == kIidClosable) return hand(static_cast<Closable*>(this), out);
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE get_Surface(Inspectable** surface) override {
    *surface = nullptr;
    if (closed_) return kClosed;
    if (HRESULT hr = fault("get_Surface capture-frame")) return hr;
    texture_->AddRef();
    *surface = static_cast<Inspectable*>(new Surface(texture_));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(TimeSpan* time) override {
    *time = time_;
    return closed_ ? kClosed : S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ContentSize(SizeInt32* size) override {
    *size = content_;
    return closed_ ? kClosed : S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    giveBack();
    return S_OK;
  }

private:
  void giveBack() {
    if (closed_.exchange(true)) return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    --state_->held;
  }
  std::shared_ptr<CaptureState> state_;
  ID3D11Texture2D* texture_;
  SizeInt32 content_;
  TimeSpan time_;
  std::atomic<bool> closed_{false};
};

bool usableFormat(int32_t format) {
  return format == kPixelFormatBgra8 || format == kPixelFormatRgba16Float;
}

// The pointer as the scripted desktop shows it, onto a frame at `frame`.
void drawPointer(const RECT& frame, uint8_t* bgra, int32_t width, int32_t height, size_t pitch) {
  const ScriptedPointer& p = scenario().desktop.pointer;
  if (!p.present) return;
  uint32_t rgb =
      p.type == DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME ? (p.rgb != 0 ? 0xFFFFFF : 0) : p.rgb;
  for (int32_t y = std::max(0, p.y - frame.top); y < std::min(height, p.y + p.height - frame.top);
       ++y)
    for (int32_t x = std::max(0, p.x - frame.left); x < std::min(width, p.x + p.width - frame.left);
         ++x) {
      uint8_t* px = bgra + pitch * static_cast<size_t>(y) + 4 * static_cast<size_t>(x);
      px[0] = static_cast<uint8_t>(rgb);
      px[1] = static_cast<uint8_t>(rgb >> 8);
      px[2] = static_cast<uint8_t>(rgb >> 16);
    }
}

class Session;

class Pool final : public RuntimeObject, public CaptureFramePool, public Closable {
public:
  Pool(Device* device, int32_t buffers, SizeInt32 size)
      : RuntimeObject("capture-frame-pool"), device_(device),
        state_(std::make_shared<CaptureState>()) {
    device_->AddRef();
    state_->buffers = buffers;
    state_->size = size;
  }
  ~Pool() override { device_->Release(); }
  SIM_RUNTIME_OBJECT_METHODS
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid == kIidClosable) return hand(static_cast<Closable*>(this), out);
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE Recreate(Inspectable* device, int32_t format, int32_t buffers,
                                     SizeInt32 size) override {
    if (closed_) return kClosed;
    if (HRESULT hr = fault("Recreate")) return hr;
    Device* d = deviceOf(device);
    if (d == nullptr || !d->open() || !usableFormat(format) || buffers < 1 || size.Width <= 0 ||
        size.Height <= 0)
      return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->buffers = buffers;
    state_->size = size;
    state_->due = true;
    trace("graphics-capture recreate " + std::to_string(size.Width) + "x" +
          std::to_string(size.Height));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetNextFrame(CaptureFrame** frame) override;
  HRESULT STDMETHODCALLTYPE add_FrameArrived(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_FrameArrived(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateCaptureSession(CaptureItem* item,
                                                 CaptureSession** session) override;
  HRESULT STDMETHODCALLTYPE get_DispatcherQueue(IUnknown** queue) override {
    *queue = nullptr; // a free-threaded pool has none
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    closed_ = true;
    return S_OK;
  }

private:
  Device* device_;
  std::shared_ptr<CaptureState> state_;
  std::atomic<bool> closed_{false};
};

class Session final : public RuntimeObject,
                      public CaptureSession,
                      public CaptureSession2,
                      public CaptureSession3,
                      public CaptureSession5,
                      public Closable {
public:
  explicit Session(std::shared_ptr<CaptureState> state)
      : RuntimeObject("capture-session"), state_(std::move(state)) {}
  SIM_RUNTIME_OBJECT_METHODS
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (HRESULT hr = fault("QueryInterface capture-session")) return hr;
    if (riid == kIidClosable) return hand(static_cast<Closable*>(this), out);
    if (riid == kIidCaptureSession2 && build() >= 19041)
      return hand(static_cast<CaptureSession2*>(this), out);
    if (riid == kIidCaptureSession3 && build() >= 20348)
      return hand(static_cast<CaptureSession3*>(this), out);
    if (riid == kIidCaptureSession5 && build() >= 26100)
      return hand(static_cast<CaptureSession5*>(this), out);
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE StartCapture() override {
    if (closed_) return kClosed;
    if (HRESULT hr = fault("StartCapture")) return hr;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->started) return kIllegalCall;
    state_->started = true;
    state_->due = true;
    trace("graphics-capture start cursor=" + std::to_string(state_->cursor ? 1 : 0) + " border=" +
          std::to_string(border_ ? 1 : 0) + " interval=" + std::to_string(state_->interval));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsCursorCaptureEnabled(Boolean* value) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    *value = state_->cursor ? 1 : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsCursorCaptureEnabled(Boolean value) override {
    if (HRESULT hr = fault("put_IsCursorCaptureEnabled")) return hr;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->cursor = value != 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsBorderRequired(Boolean* value) override {
    *value = border_ ? 1 : 0;
    return S_OK;
  }
  // Taken without consent too, but then the border stays.
  HRESULT STDMETHODCALLTYPE put_IsBorderRequired(Boolean value) override {
    if (HRESULT hr = fault("put_IsBorderRequired")) return hr;
    border_ = value != 0 || !borderlessGranted();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_MinUpdateInterval(TimeSpan* value) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    *value = state_->interval;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_MinUpdateInterval(TimeSpan value) override {
    if (value < 0) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->interval = value;
    if (state_->started) trace("graphics-capture interval " + std::to_string(value));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    closed_ = true;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->started = false;
    return S_OK;
  }

private:
  std::shared_ptr<CaptureState> state_;
  std::atomic<bool> border_{true};
  std::atomic<bool> closed_{false};
};

HRESULT Pool::CreateCaptureSession(CaptureItem* item, CaptureSession** session) {
  *session = nullptr;
  if (closed_) return kClosed;
  if (HRESULT hr = fault("CreateCaptureSession")) return hr;
  Item* target = dynamic_cast<Item*>(item);
  if (target == nullptr) return E_INVALIDARG;
  state_->window = target->window();
  // Windows makes any number of sessions of one window; each is traced, so
  // that a test sees how many a process made.
  trace("graphics-capture session made");
  *session = static_cast<CaptureSession*>(new Session(state_));
  return S_OK;
}

HRESULT Pool::TryGetNextFrame(CaptureFrame** frame) {
  *frame = nullptr;
  if (closed_) return kClosed;
  if (HRESULT hr = fault("TryGetNextFrame")) return hr;
  std::lock_guard<std::mutex> lock(state_->mutex);
  WindowView view{};
  if (!state_->started || !viewOfWindow(state_->window, view) || view.minimized ||
      state_->held >= state_->buffers)
    return S_OK;
  TimeSpan now = systemTime();
  const RECT& f = view.frame;
  const RECT& last = state_->lastFrame;
  bool changed =
      f.left != last.left || f.top != last.top || f.right != last.right || f.bottom != last.bottom;
  if (!(state_->due || changed) || now - state_->lastAt < state_->interval) return S_OK;
  // The frame's content at the pool's size: what does not fit is cut off.
  SizeInt32 content{f.right - f.left, f.bottom - f.top};
  std::vector<uint8_t> composed(static_cast<size_t>(content.Width) * content.Height * 4);
  size_t composedPitch = static_cast<size_t>(content.Width) * 4;
  paintFrameAsComposed(view, composed.data(), composedPitch);
  if (state_->cursor) drawPointer(f, composed.data(), content.Width, content.Height, composedPitch);
  SizeInt32 size = state_->size;
  std::vector<uint8_t> buffer(static_cast<size_t>(size.Width) * size.Height * 4, 0);
  int32_t rows = std::min(size.Height, content.Height);
  size_t row = 4 * static_cast<size_t>(std::min(size.Width, content.Width));
  for (int32_t y = 0; y < rows; ++y)
    std::copy_n(composed.data() + composedPitch * static_cast<size_t>(y), row,
                buffer.data() + 4 * static_cast<size_t>(size.Width) * static_cast<size_t>(y));
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = static_cast<UINT>(size.Width);
  desc.Height = static_cast<UINT>(size.Height);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  D3D11_SUBRESOURCE_DATA initial{buffer.data(), static_cast<UINT>(size.Width) * 4, 0};
  ID3D11Texture2D* texture = nullptr;
  if (FAILED(createTexture(desc, &initial, &texture))) return S_OK;
  state_->due = false;
  state_->lastFrame = f;
  state_->lastAt = now;
  ++state_->held;
  *frame = new Frame(state_, texture, content);
  return S_OK;
}

class ItemFactory final : public RuntimeObject, public CaptureItemInterop {
public:
  ItemFactory() : RuntimeObject("capture-item-factory") {}
  ULONG STDMETHODCALLTYPE AddRef() override { return addRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return release(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid == kIidCaptureItemInterop) return hand(static_cast<CaptureItemInterop*>(this), out);
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE CreateForWindow(HWND window, REFIID riid, void** item) override {
    *item = nullptr;
    if (HRESULT hr = fault("CreateForWindow")) return hr;
    WindowView view{};
    if (!(riid == kIidCaptureItem)) return E_NOINTERFACE;
    if (!viewOfWindow(window, view)) return E_INVALIDARG;
    *item = static_cast<CaptureItem*>(new Item(window));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateForMonitor(HMONITOR, REFIID, void**) override {
    return E_NOTIMPL;
  }
};

class PoolStatics final : public RuntimeObject, public CaptureFramePoolStatics2 {
public:
  PoolStatics() : RuntimeObject("capture-frame-pool-statics") {}
  SIM_RUNTIME_OBJECT_METHODS
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid == kIidCaptureFramePoolStatics2)
      return hand(static_cast<CaptureFramePoolStatics2*>(this), out);
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE CreateFreeThreaded(Inspectable* device, int32_t format, int32_t buffers,
                                               SizeInt32 size, CaptureFramePool** pool) override {
    *pool = nullptr;
    if (HRESULT hr = fault("CreateFreeThreaded")) return hr;
    Device* d = deviceOf(device);
    if (d == nullptr || !d->open() || !usableFormat(format) || buffers < 1 || size.Width <= 0 ||
        size.Height <= 0)
      return E_INVALIDARG;
    trace("graphics-capture frame-pool made " + std::to_string(size.Width) + "x" +
          std::to_string(size.Height));
    *pool = new Pool(d, buffers, size);
    return S_OK;
  }
};

class SessionStatics final : public RuntimeObject, public CaptureSessionStatics {
public:
  SessionStatics() : RuntimeObject("capture-session-statics") {}
  SIM_RUNTIME_OBJECT_METHODS
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid == kIidCaptureSessionStatics)
      return hand(static_cast<CaptureSessionStatics*>(this), out);
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE IsSupported(Boolean* supported) override {
    if (HRESULT hr = fault("IsSupported")) return hr;
    *supported = 1;
    return S_OK;
  }
};

HRESULT WINAPI getActivationFactory(HString className, REFIID iid, void** factory) {
  *factory = nullptr;
  if (HRESULT hr = fault("RoGetActivationFactory")) return hr;
  std::string name = className != nullptr ? className->text : std::string();
  // Activation needs the thread in an apartment.
  HRESULT hr = inComApartment() ? kClassNotRegistered : kNotInitialized;
  if (hr != kNotInitialized && captureRegistered()) {
    IUnknown* made = nullptr;
    if (name == "Windows.Graphics.Capture.GraphicsCaptureItem")
      made = static_cast<CaptureItemInterop*>(new ItemFactory());
    else if (name == "Windows.Graphics.Capture.Direct3D11CaptureFramePool")
      made = static_cast<CaptureFramePoolStatics2*>(new PoolStatics());
    else if (name == "Windows.Graphics.Capture.GraphicsCaptureSession")
      made = static_cast<CaptureSessionStatics*>(new SessionStatics());
    else if (name == "Windows.Graphics.Capture.GraphicsCaptureAccess" && build() >= 20348 &&
             scenario().borderConsent != Scenario::BorderConsent::Absent)
      made = static_cast<CaptureAccessStatics*>(new AccessStatics());
    if (made != nullptr) {
      hr = made->QueryInterface(iid, factory);
      made->Release();
    }
  }
  trace("RoGetActivationFactory " + name + " -> " + hresultText(hr));
  return hr;
}

HRESULT WINAPI createString(LPCWSTR text, UINT32 length, HString* string) {
  *string = nullptr;
  if (HRESULT hr = fault("WindowsCreateString")) return hr;
  if (text == nullptr && length > 0) return E_POINTER;
  auto* made = new HStringOpaque();
  made->name = objectCreated("hstring");
  made->text = wideToUtf8(std::wstring(text, length).c_str());
  *string = made;
  return S_OK;
}

HRESULT WINAPI deleteString(HString string) {
  if (string != nullptr) {
    objectDestroyed(string->name);
    delete string;
  }
  return S_OK;
}

HRESULT WINAPI createDirect3DDevice(IDXGIDevice* dxgi, Inspectable** device) {
  *device = nullptr;
  if (HRESULT hr = fault("CreateDirect3D11DeviceFromDXGIDevice")) return hr;
  if (dxgi == nullptr) return E_INVALIDARG;
  *device = static_cast<Closable*>(new Device(dxgi));
  return S_OK;
}

} // namespace

HMODULE loadCombase() {
  return reinterpret_cast<HMODULE>(&combaseToken);
}
bool isCombase(HMODULE module) {
  return module == loadCombase();
}
FARPROC combaseProc(const char* name) {
  std::string n = name;
  if (injectFault("GetProcAddress")) return nullptr;
  if (n == "RoGetActivationFactory")
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&getActivationFactory));
  if (n == "WindowsCreateString")
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&createString));
  if (n == "WindowsDeleteString")
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&deleteString));
  return nullptr;
}

HMODULE d3d11Module() {
  return reinterpret_cast<HMODULE>(&d3d11Token);
}
bool isD3d11(HMODULE module) {
  return module == d3d11Module();
}
FARPROC d3d11Proc(const char* name) {
  if (std::string(name) != "CreateDirect3D11DeviceFromDXGIDevice" || injectFault("GetProcAddress"))
    return nullptr;
  return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&createDirect3DDevice));
}

} // namespace sim
