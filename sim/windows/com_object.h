// Reference counting and the trace entries shared by the stand-in COM objects.
#pragma once

#include "platform/declared_windows.h"
#include "trace.h"

#include <atomic>
#include <string>

namespace sim {

template <typename Interface> class ComObject : public Interface {
public:
  explicit ComObject(const char* kind) : name_(objectCreated(kind)) {}
  virtual ~ComObject() { objectDestroyed(name_); }

  HRESULT QueryInterface(REFIID, void** object) override {
    if (object != nullptr) *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    ULONG left = --references_;
    trace("release " + name_ + " " + std::to_string(left));
    if (left == 0) delete this;
    return left;
  }
  const std::string& name() const { return name_; }

private:
  std::string name_;
  std::atomic<ULONG> references_{1};
};

std::string hresultText(HRESULT hr);

} // namespace sim
