/*
 * Compares the ids in the platform's device notifications with the one last given to watch, and
 * turns a loss into a flag and an event. The mutex guards id and flag, since notifications arrive
 * on another thread.
 */
#include "audio/endpoint_watch.h"

namespace tarvim {

EndpointWatch::EndpointWatch(bool followDefault)
    : followDefault_(followDefault), changed_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

void EndpointWatch::watch(const std::u16string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  id_ = id;
  // An event still set for the previous device stays set; it costs the worker one early wake,
  // after which gone() answers false.
  gone_ = false;
}

bool EndpointWatch::gone() {
  std::lock_guard<std::mutex> lock(mutex_);
  return gone_;
}

HRESULT EndpointWatch::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == kIidUnknown || riid == kIidMMNotificationClient) {
    *out = static_cast<IMMNotificationClient*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG EndpointWatch::Release() {
  ULONG left = --references_;
  // The count starts at 1 for the creator, so deletion waits for its Release too.
  if (left == 0) delete this;
  return left;
}

bool EndpointWatch::isWatched(const WCHAR* id) const {
  return id != nullptr && !id_.empty() && id_ == reinterpret_cast<const char16_t*>(id);
}

void EndpointWatch::noteGone() {
  gone_ = true;
  if (changed_) SetEvent(changed_.get());
}

HRESULT EndpointWatch::OnDeviceStateChanged(const WCHAR* id, DWORD state) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state != DEVICE_STATE_ACTIVE && isWatched(id)) noteGone();
  return S_OK;
}

HRESULT EndpointWatch::OnDeviceRemoved(const WCHAR* id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (isWatched(id)) noteGone();
  return S_OK;
}

// Called once per role; the console role is the one the stream follows.
HRESULT EndpointWatch::OnDefaultDeviceChanged(EDataFlow flow, ERole role, const WCHAR* id) {
  if (!followDefault_ || flow != eCapture || role != eConsole) return S_OK;
  std::lock_guard<std::mutex> lock(mutex_);
  // With no default left the id is null, which matches nothing and so also counts as gone.
  if (!isWatched(id)) noteGone();
  return S_OK;
}

} // namespace tarvim
