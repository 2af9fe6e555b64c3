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

// When the last thread leaves the multithreaded apartment, COM unloads the
// in-process servers it loaded there (an encoder transform's DLL, the video
// processor's): each stream would load them again, and a DLL that keeps
// memory past its unload costs that memory at every stream (under Wine,
// about 70 KiB at each unload of a statically linked transform DLL). The apartment is kept for the
// process's life from the first stream on, as the AMF runtime is.
inline void keepMultithreadedApartment() {
  static const bool kept = [] {
    CO_MTA_USAGE_COOKIE cookie = nullptr;
    return SUCCEEDED(CoIncrementMTAUsage(&cookie)); // never decremented
  }();
  (void)kept;
}

} // namespace tarvim
