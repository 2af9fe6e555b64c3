#include "amf/trial_encoder.h"

#include "platform/com_ref.h"

namespace tarvim {

amf::AMF_RESULT tryEncoder(amf::AMFFactory* factory, amf::AMFContext* context,
                           const EncoderTrial& trial) {
  ComRef<amf::AMFComponent> encoder;
  if (factory->CreateComponent(context, amf::AMFVideoEncoderVCE_AVC, encoder.put()) !=
          amf::AMF_OK ||
      !encoder)
    return amf::AMF_FAIL;
  // Results of property writes are not examined: Init tells.
  encoder->SetProperty(L"Usage", amf::variantInt64(amf::AMF_VIDEO_ENCODER_USAGE_ULTRA_LOW_LATENCY));
  encoder->SetProperty(L"FrameSize", amf::variantSize(trial.width, trial.height));
  encoder->SetProperty(L"FrameRate", amf::variantRate(static_cast<uint32_t>(trial.fps), 1));
  encoder->SetProperty(L"TargetBitrate", amf::variantInt64(trial.targetBitrate));
  amf::AMF_RESULT result = encoder->Init(amf::AMF_SURFACE_NV12, trial.width, trial.height);
  encoder->Terminate();
  return result;
}

} // namespace tarvim
