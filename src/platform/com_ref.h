// Owns one reference to a COM or AMF object and releases it exactly once.
// Teardown that must happen before the release (an AMF Terminate) is written
// out by the caller; this holder never reorders it.
#pragma once

#include <utility>

template <typename T> class ComRef {
public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ComRef(ComRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~ComRef() { reset(); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Out-parameter for a call that hands over a new reference.
  T** put() {
    reset();
    return &object_;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }

  // Holds `object` without a reference of its own (its owner outlives this
  // holder), in place of nothing or of another borrowed one, and lets go of
  // it without a release.
  void borrow(T* object) { object_ = object; }
  void forgetBorrowed() { object_ = nullptr; }

  void reset() {
    if (object_ != nullptr) std::exchange(object_, nullptr)->Release();
  }

private:
  T* object_ = nullptr;
};
