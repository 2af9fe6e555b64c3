// Reference counting and the trace entries shared by the stand-in COM objects.
#pragma once

#include "faults.h"
#include "platform/declared_windows.h"
#include "trace.h"

#include <atomic>
#include <string>

namespace sim {

// The fault switch for an HRESULT entry point: the scripted failure, or S_OK.
inline HRESULT fault(const std::string& call) {
  int64_t code = static_cast<int32_t>(0x80004005); // E_FAIL
  return injectFault(call, code) ? static_cast<HRESULT>(code) : S_OK;
}

template <typename Interface> class ComObject : public Interface {
public:
  explicit ComObject(const char* kind) : name_(objectCreated(kind)), kind_(kind) {}
  virtual ~ComObject() { objectDestroyed(name_); }

  HRESULT QueryInterface(REFIID, void** object) override {
    if (object != nullptr) *object = nullptr;
    HRESULT hr = methodFault("QueryInterface");
    return FAILED(hr) ? hr : E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    ULONG left = tracing() ? static_cast<ULONG>(tracedRelease(
                                 name_, [this] { return static_cast<long>(--references_); }))
                           : --references_;
    if (left == 0) delete this;
    return left;
  }
  const std::string& name() const { return name_; }

  // The fault switch for a method of this kind of object ("GetBuffer capture-client").
  HRESULT methodFault(const char* method) const { return fault(std::string(method) + " " + kind_); }

private:
  std::string name_;
  const char* kind_;
  std::atomic<ULONG> references_{1};
};

std::string hresultText(HRESULT hr);

// Whether the calling thread entered a COM apartment (CoInitializeEx) and
// has not left it.
bool inComApartment();

// The Media Foundation classes CoCreateInstance makes (the video processor);
// `known` says whether the class is one of them.
HRESULT createMediaObject(REFCLSID clsid, REFIID riid, void** out, bool& known);

} // namespace sim
