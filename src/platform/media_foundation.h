// Media Foundation's platform functions, looked up at run time in
// mfplat.dll: Windows N editions come without Media Foundation, and the
// module must still load there (the AMF path and the audio need none of it).
#pragma once

#include "platform/os.h"

namespace tarvim {

struct MediaFoundation {
  decltype(&::MFStartup) MFStartup = nullptr;
  decltype(&::MFShutdown) MFShutdown = nullptr;
  decltype(&::MFCreateMediaType) MFCreateMediaType = nullptr;
  decltype(&::MFCreateSample) MFCreateSample = nullptr;
  decltype(&::MFCreateMemoryBuffer) MFCreateMemoryBuffer = nullptr;
  decltype(&::MFTEnumEx) MFTEnumEx = nullptr;
  decltype(&::MFTGetInfo) MFTGetInfo = nullptr;
  // Windows 8 and later: frames that stay in GPU memory. Null where missing.
  decltype(&::MFCreateDXGIDeviceManager) MFCreateDXGIDeviceManager = nullptr;
  decltype(&::MFCreateDXGISurfaceBuffer) MFCreateDXGISurfaceBuffer = nullptr;
  // Windows 10 1703 and later: the transforms of one adapter (by
  // MFT_ENUM_ADAPTER_LUID in `attributes`). Null where missing.
  using MFTEnum2Function = HRESULT(WINAPI*)(GUID category, UINT32 flags,
                                            const MFT_REGISTER_TYPE_INFO* input,
                                            const MFT_REGISTER_TYPE_INFO* output,
                                            IMFAttributes* attributes, IMFActivate*** activates,
                                            UINT32* count);
  MFTEnum2Function MFTEnum2 = nullptr;
  decltype(&::MFCreateAttributes) MFCreateAttributes = nullptr;
};

// The functions, looked up once per process; null when mfplat.dll or one
// of them is missing.
const MediaFoundation* mediaFoundation();

constexpr const char* kNoMediaFoundation = "Media Foundation ausente (mfplat.dll)";

} // namespace tarvim
