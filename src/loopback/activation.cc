// The process-loopback activation and its completion handler.
//
// The platform activates the virtual loopback device asynchronously and calls
// the handler back on a thread of its own; the handler must be agile, which
// aggregating the free-threaded marshaler gives it. The platform keeps its
// own reference to the handler until it has called it, so a worker that
// stops waiting (its stream was stopped) can drop its references at once: a
// late completion still finds a live handler, which only sets its own event.
#include "loopback/activation.h"

#include "platform/handle.h"
#include "platform/windows_build.h"

#include <string>

namespace tarvim {
namespace {

constexpr const char* kActivateFailed = "ActivateAudioInterfaceAsync falhou";
constexpr const char* kActivateResultFailed = "GetActivateResult falhou";

class ActivateHandler final : public IMarshal, public IActivateAudioInterfaceCompletionHandler {
public:
  ActivateHandler() : completionEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    ComRef<IUnknown> ftm;
    if (SUCCEEDED(CoCreateFreeThreadedMarshaler(nullptr, ftm.put())) && ftm)
      ftm->QueryInterface(kIidMarshal, marshaler_.putVoid());
  }
  ActivateHandler(const ActivateHandler&) = delete;
  ActivateHandler& operator=(const ActivateHandler&) = delete;

  HANDLE completionEvent() const { return completionEvent_.get(); }
  bool completed() const { return completed_.load(); }
  IActivateAudioInterfaceCompletionHandler* asHandler() { return this; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == kIidUnknown || riid == kIidAgileObject || riid == kIidMarshal) {
      *out = static_cast<IMarshal*>(this);
    } else if (riid == kIidActivateCompletionHandler) {
      *out = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE GetUnmarshalClass(REFIID riid, void* pv, DWORD destContext,
                                              void* pvDestContext, DWORD flags,
                                              CLSID* clsid) override {
    if (!marshaler_) return E_OUTOFMEMORY;
    return marshaler_->GetUnmarshalClass(riid, pv, destContext, pvDestContext, flags, clsid);
  }
  HRESULT STDMETHODCALLTYPE GetMarshalSizeMax(REFIID riid, void* pv, DWORD destContext,
                                              void* pvDestContext, DWORD flags,
                                              DWORD* size) override {
    if (!marshaler_) return E_OUTOFMEMORY;
    return marshaler_->GetMarshalSizeMax(riid, pv, destContext, pvDestContext, flags, size);
  }
  HRESULT STDMETHODCALLTYPE MarshalInterface(IStream* stream, REFIID riid, void* pv,
                                             DWORD destContext, void* pvDestContext,
                                             DWORD flags) override {
    if (!marshaler_) return E_OUTOFMEMORY;
    return marshaler_->MarshalInterface(stream, riid, pv, destContext, pvDestContext, flags);
  }
  HRESULT STDMETHODCALLTYPE UnmarshalInterface(IStream* stream, REFIID riid, void** out) override {
    if (!marshaler_) return E_OUTOFMEMORY;
    return marshaler_->UnmarshalInterface(stream, riid, out);
  }
  HRESULT STDMETHODCALLTYPE ReleaseMarshalData(IStream* stream) override {
    if (!marshaler_) return E_OUTOFMEMORY;
    return marshaler_->ReleaseMarshalData(stream);
  }
  HRESULT STDMETHODCALLTYPE DisconnectObject(DWORD reserved) override {
    if (!marshaler_) return E_OUTOFMEMORY;
    return marshaler_->DisconnectObject(reserved);
  }

  HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation*) override {
    completed_.store(true);
    SetEvent(completionEvent_.get());
    return S_OK;
  }

private:
  virtual ~ActivateHandler() = default;

  std::atomic<ULONG> references_{1};
  std::atomic<bool> completed_{false}; // also seen by the waiter should SetEvent fail
  ComRef<IMarshal> marshaler_;
  UniqueHandle completionEvent_;
};

// The stop wakes the wait at once; the 200 ms steps are for a stop event
// that could not be made, so that a stop is still seen when the platform
// never completes the activation, and for a completion whose event could
// not be set.
bool waitForCompletion(const ActivateHandler& handler, HANDLE stopEvent,
                       const std::atomic<bool>& running) {
  for (;;) {
    DWORD waited = waitForEventOrStop(handler.completionEvent(), stopEvent, 200);
    if (waited == WAIT_OBJECT_0 || handler.completed()) return true;
    if (waited != WAIT_TIMEOUT || !running.load()) return false;
  }
}

// The activation itself, with `handler` made; the caller releases it.
const char* activate(ActivateHandler* handler, PROPVARIANT& variant, HANDLE stopEvent,
                     const std::atomic<bool>& running, ComRef<IAudioClient>& client,
                     HRESULT& code) {
  if (handler->completionEvent() == nullptr) {
    code = E_OUTOFMEMORY;
    return "CreateEvent falhou";
  }
  ComRef<IActivateAudioInterfaceAsyncOperation> operation;
  code = ActivateAudioInterfaceAsync(kProcessLoopbackDevice, kIidAudioClient, &variant,
                                     handler->asHandler(), operation.put());
  if (FAILED(code)) return kActivateFailed;
  if (!waitForCompletion(*handler, stopEvent, running)) {
    code = S_OK;
    return running.load() ? "WaitForMultipleObjects falhou" : nullptr;
  }
  if (!operation) {
    code = E_POINTER;
    return kActivateFailed;
  }
  ComRef<IUnknown> activated;
  HRESULT activation = E_FAIL;
  code = operation->GetActivateResult(&activation, activated.put());
  if (SUCCEEDED(code)) code = activation;
  if (FAILED(code) || !activated) {
    if (SUCCEEDED(code)) code = E_NOINTERFACE;
    return kActivateResultFailed;
  }
  code = activated->QueryInterface(kIidAudioClient, client.putVoid());
  if (FAILED(code) || !client) {
    if (SUCCEEDED(code)) code = E_NOINTERFACE;
    return "QueryInterface(IAudioClient) falhou";
  }
  return nullptr;
}

// Process loopback is documented from Windows build 20348 on; older builds
// (Windows 10 up to 21H2) fail the activation with their own codes. A failed
// activation step then says which build is needed and which one runs. The
// texts live as long as the process: a failure's message is read after its
// worker has gone.
constexpr uint32_t kProcessLoopbackBuild = 20348;
const char* withBuildNeeded(const char* failed) {
  if (failed != kActivateFailed && failed != kActivateResultFailed) return failed;
  uint32_t build = windowsBuildNumber();
  if (build == 0 || build >= kProcessLoopbackBuild) return failed;
  auto withBuild = [build](const char* step) {
    return new std::string(std::string(step) + ": loopback por processo requer o Windows build " +
                           std::to_string(kProcessLoopbackBuild) +
                           " ou mais novo (este e o build " + std::to_string(build) + ")");
  };
  static const std::string* activateText = withBuild(kActivateFailed);
  static const std::string* resultText = withBuild(kActivateResultFailed);
  return (failed == kActivateFailed ? activateText : resultText)->c_str();
}

} // namespace

const char* activateProcessLoopback(uint32_t targetPid, bool includeTree, HANDLE stopEvent,
                                    const std::atomic<bool>& running, ComRef<IAudioClient>& client,
                                    HRESULT& code, ErrorKind& kind) {
  ProcessLoopbackParams params{kActivationTypeProcessLoopback, targetPid,
                               includeTree ? kLoopbackIncludeTargetTree
                                           : kLoopbackExcludeTargetTree};
  PROPVARIANT variant{};
  variant.vt = VT_BLOB;
  variant.blob.cbSize = sizeof params;
  variant.blob.pBlobData = reinterpret_cast<BYTE*>(&params);

  auto* handler = new ActivateHandler();
  const char* failed = activate(handler, variant, stopEvent, running, client, code);
  handler->Release(); // after the operation and the activated object are released
  const char* told = withBuildNeeded(failed);
  kind = told != failed ? ErrorKind::WindowsBuild : ErrorKind::Platform;
  return told;
}

} // namespace tarvim
