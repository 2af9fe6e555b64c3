// Owns one kernel handle (an event, a process) and closes it exactly once;
// and the wait of a worker on its event or its stream's stop event.
#pragma once

#include "platform/os.h"

#include <utility>

class UniqueHandle {
public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = handle;
  }

private:
  HANDLE handle_ = nullptr;
};

// Waits for `event` or `stopEvent` (which may be null) for at most
// `milliseconds`: WAIT_OBJECT_0 for the event, WAIT_OBJECT_0 + 1 for the
// stop, WAIT_TIMEOUT, or WAIT_FAILED.
inline DWORD waitForEventOrStop(HANDLE event, HANDLE stopEvent, DWORD milliseconds) {
  if (stopEvent == nullptr) return WaitForSingleObject(event, milliseconds);
  const HANDLE events[2] = {event, stopEvent};
  return WaitForMultipleObjects(2, events, FALSE, milliseconds);
}
