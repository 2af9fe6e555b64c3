// Tells a microphone worker that the device it records is gone: removed,
// disabled or unplugged, or, when it follows the default, no longer the
// default capture device. The platform calls it on a thread of its own and
// must not be kept waiting: it only notes the change and sets its event.
#pragma once

#include "platform/handle.h"
#include "platform/os.h"

#include <atomic>
#include <mutex>
#include <string>

namespace tarvim {

class EndpointWatch final : public IMMNotificationClient {
public:
  explicit EndpointWatch(bool followDefault);
  EndpointWatch(const EndpointWatch&) = delete;
  EndpointWatch& operator=(const EndpointWatch&) = delete;

  // Set when the watched device is gone; reset by the wait that sees it.
  HANDLE changedEvent() const { return changed_.get(); }
  // The device now recorded; clears what was noted of the one before.
  void watch(const std::u16string& id);
  bool gone();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(const WCHAR* id, DWORD state) override;
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(const WCHAR*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(const WCHAR* id) override;
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                   const WCHAR* id) override;
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(const WCHAR*, const PROPERTYKEY) override {
    return S_OK;
  }

private:
  ~EndpointWatch() = default;
  bool isWatched(const WCHAR* id) const; // under mutex_
  void noteGone();                       // under mutex_

  const bool followDefault_;
  std::atomic<ULONG> references_{1};
  UniqueHandle changed_;
  std::mutex mutex_;
  std::u16string id_; // guarded by mutex_
  bool gone_ = false; // guarded by mutex_
};

} // namespace tarvim
