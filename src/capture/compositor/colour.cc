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

void describeBt709Output(amf::AMFComponent* encoder) {
  using namespace amf;
  encoder->SetProperty(L"OutColorProfile", variantInt64(AMF_VIDEO_CONVERTER_COLOR_PROFILE_709));
  encoder->SetProperty(L"OutColorTransferChar",
                       variantInt64(AMF_COLOR_TRANSFER_CHARACTERISTIC_BT709));
  encoder->SetProperty(L"OutColorPrimaries", variantInt64(AMF_COLOR_PRIMARIES_BT709));
}

} // namespace tarvim
