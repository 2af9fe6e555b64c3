// The calling thread's COM apartment (multithreaded), left only when this
// scope entered it. Media Foundation and the Windows Runtime need one.
#pragma once

#include "platform/os.h"

namespace tarvim {

struct ComApartment {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ComApartment() = default;
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

} // namespace tarvim
