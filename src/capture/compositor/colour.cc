#include "capture/compositor/colour.h"

namespace tarvim {

HRESULT describeBt709(IMFMediaType* type) {
  HRESULT results[] = {
      type->SetUINT32(kMtVideoPrimaries, kPrimariesBt709),
      type->SetUINT32(kMtTransferFunction, kTransferBt709),
      type->SetUINT32(kMtYuvMatrix, kYuvMatrixBt709),
      type->SetUINT32(kMtVideoNominalRange, kNominalRange16To235),
  };
  for (HRESULT result : results)
    if (FAILED(result)) return result;
  return S_OK;
}

void describeOutputColour(amf::AMFComponent* encoder, const OutputColourNames& names, bool hdr) {
  using namespace amf;
  encoder->SetProperty(names.profile, variantInt64(hdr ? AMF_VIDEO_CONVERTER_COLOR_PROFILE_2020
                                                       : AMF_VIDEO_CONVERTER_COLOR_PROFILE_709));
  encoder->SetProperty(names.transfer,
                       variantInt64(hdr ? AMF_COLOR_TRANSFER_CHARACTERISTIC_SMPTE2084
                                        : AMF_COLOR_TRANSFER_CHARACTERISTIC_BT709));
  encoder->SetProperty(names.primaries,
                       variantInt64(hdr ? AMF_COLOR_PRIMARIES_BT2020 : AMF_COLOR_PRIMARIES_BT709));
}

} // namespace tarvim
