#include "platform/media_foundation.h"

namespace tarvim {
namespace {

template <typename Function> bool find(HMODULE module, const char* name, Function& function) {
  function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return function != nullptr;
}

} // namespace

const MediaFoundation* mediaFoundation() {
  static const MediaFoundation* const loaded = []() -> const MediaFoundation* {
    HMODULE module = LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return nullptr;
    static MediaFoundation functions;
    bool all = find(module, "MFStartup", functions.MFStartup) &&
               find(module, "MFShutdown", functions.MFShutdown) &&
               find(module, "MFCreateMediaType", functions.MFCreateMediaType) &&
               find(module, "MFCreateSample", functions.MFCreateSample) &&
               find(module, "MFCreateMemoryBuffer", functions.MFCreateMemoryBuffer) &&
               find(module, "MFTEnumEx", functions.MFTEnumEx) &&
               find(module, "MFTGetInfo", functions.MFTGetInfo);
    if (all) {
      find(module, "MFCreateDXGIDeviceManager", functions.MFCreateDXGIDeviceManager);
      find(module, "MFCreateDXGISurfaceBuffer", functions.MFCreateDXGISurfaceBuffer);
      if (!find(module, "MFTEnum2", functions.MFTEnum2) ||
          !find(module, "MFCreateAttributes", functions.MFCreateAttributes))
        functions.MFTEnum2 = nullptr;
    }
    return all ? &functions : nullptr; // the library stays loaded
  }();
  return loaded;
}

} // namespace tarvim
