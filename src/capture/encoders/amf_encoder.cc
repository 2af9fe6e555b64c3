#include "capture/encoders/amf_encoder.h"

#include "amf/variant.h"
#include "capture/compositor/colour.h"

#include <initializer_list>

namespace tarvim {

using namespace amf;

namespace {

// Everything after "Usage", which must come first: it sets the defaults of
// the others.
bool writeEncoderSettings(Pipeline& p, FrameSize out, const EncoderSettings& settings) {
  AMFComponent* encoder = p.encoder.get();
  if (!writeProperties(
          encoder,
          {{L"FrameSize", variantSize(out.width, out.height),
            "Encoder SetProperty(FrameSize) falhou"},
           {L"FrameRate", variantRate(settings.fps, 1), "Encoder SetProperty(FrameRate) falhou"}},
          p))
    return false;
  if (!settings.streamControls)
    return writeProperties(encoder,
                           {{L"TargetBitrate", variantInt64(settings.bitrate),
                             "Encoder SetProperty(TargetBitrate) falhou"}},
                           p);
  p.level = h264Level(out.width, out.height, static_cast<int32_t>(settings.fps), settings.bitrate);
  bool written = writeProperties(
      encoder,
      {{L"RateControlMethod", variantInt64(1), // constant bit rate
        "Encoder SetProperty(RateControlMethod) falhou"},
       {L"TargetBitrate", variantInt64(settings.bitrate),
        "Encoder SetProperty(TargetBitrate) falhou"},
       {L"PeakBitrate", variantInt64(settings.bitrate), "Encoder SetProperty(PeakBitrate) falhou"},
       {L"Profile", variantInt64(100), "Encoder SetProperty(Profile) falhou"}, // High
       {L"ProfileLevel", variantInt64(p.level), "Encoder SetProperty(ProfileLevel) falhou"},
       // The encoder's own IDR pictures off: forced pictures are only
       // honoured then, and key frames come where the loop forces them.
       {L"IDRPeriod", variantInt64(0), "Encoder SetProperty(IDRPeriod) falhou"}},
      p);
  if (written) describeBt709Output(encoder);
  return written;
}

} // namespace

PipelineStep openEncoder(AMFFactory* factory, Pipeline& p, FrameSize out,
                         const EncoderSettings& settings) {
  for (int64_t usage :
       {AMF_VIDEO_ENCODER_USAGE_ULTRA_LOW_LATENCY, AMF_VIDEO_ENCODER_USAGE_LOW_LATENCY}) {
    bool lastTry = usage == AMF_VIDEO_ENCODER_USAGE_LOW_LATENCY;
    p.encoder.reset();
    p.failure = factory->CreateComponent(p.context.get(), AMFVideoEncoderVCE_AVC, p.encoder.put());
    if (p.failure != AMF_OK || !p.encoder) return failedStep(p, PipelineStep::CreateEncoder);
    if (!writeProperties(p.encoder.get(),
                         {{L"Usage", variantInt64(usage), "Encoder SetProperty(Usage) falhou"}},
                         p)) {
      if (lastTry) return PipelineStep::SetProperty;
      continue;
    }
    if (!writeEncoderSettings(p, out, settings)) return PipelineStep::SetProperty;
    p.failure = p.encoder->Init(AMF_SURFACE_NV12, out.width, out.height);
    if (p.failure == AMF_OK) {
      p.usage = usage;
      p.out = out;
      p.bitrate = settings.bitrate;
      p.bitrateRefused = false;
      return PipelineStep::Ready;
    }
    if (lastTry) return PipelineStep::InitEncoder;
  }
  return PipelineStep::InitEncoder;
}

PipelineStep reopenEncoder(Pipeline& p, FrameSize out, const EncoderSettings& settings) {
  p.encoder->Terminate();
  if (!writeEncoderSettings(p, out, settings)) return PipelineStep::SetProperty;
  p.failure = p.encoder->Init(AMF_SURFACE_NV12, out.width, out.height);
  if (p.failure != AMF_OK) return PipelineStep::InitEncoder;
  p.out = out;
  p.bitrate = settings.bitrate;
  p.bitrateRefused = false;
  return PipelineStep::Ready;
}


const char* usageName(int64_t usage) {
  switch (usage) {
  case AMF_VIDEO_ENCODER_USAGE_ULTRA_LOW_LATENCY:
    return "ultraLowLatency";
  case AMF_VIDEO_ENCODER_USAGE_LOW_LATENCY:
    return "lowLatency";
  default:
    return "transcoding";
  }
}

// A frame the encoder refuses (AMF_INPUT_FULL is its ordinary back-pressure
// answer) is Busy.
EncodeResult AmfEncoder::encode(EncoderInput& input, bool keyframe) {
  if (keyframe) {
    input.surface->SetProperty(L"ForcePictureType", variantInt64(2)); // IDR
    input.surface->SetProperty(L"InsertSPS", variantBool(true));
    input.surface->SetProperty(L"InsertPPS", variantBool(true));
  }
  AMF_RESULT submitted = p_.encoder->SubmitInput(input.surface.get());
  input.surface.reset();
  noteResult(p_, failure_, submit_, submitted,
             submitted != AMF_OK && submitted != AMF_INPUT_FULL, "Encoder SubmitInput falhou");
  if (submitted == AMF_OK) return EncodeResult::Taken;
  return submitted == AMF_INPUT_FULL ? EncodeResult::Busy : EncodeResult::Failed;
}

AMF_RESULT AmfEncoder::readAll(std::vector<EncodedSample>& ready) {
  for (;;) {
    ComRef<AMFData> output;
    AMF_RESULT result = p_.encoder->QueryOutput(output.put());
    bool failed = !(result == AMF_OK || result == AMF_REPEAT || result == AMF_EOF);
    if (!noteResult(p_, failure_, query_, result, failed, "Encoder QueryOutput falhou") || !output)
      return result;
    int64_t type = AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_P; // when the output does not say
    readInt64Property(output.get(), L"OutputDataType", type);
    // In GPU memory the buffer's bytes are not the packet's: such an output is dropped.
    result = output->Convert(AMF_MEMORY_HOST);
    if (!noteResult(p_, failure_, convert_, result, result != AMF_OK, "Output Convert falhou"))
      continue;
    ComRef<AMFBuffer> buffer;
    result = output->QueryInterface(IID_AMFBuffer, buffer.putVoid());
    if (!noteResult(p_, failure_, buffer_, result, result != AMF_OK || !buffer,
                    "Output QueryInterface(AMFBuffer) falhou"))
      continue;
    EncodedSample sample;
    size_t size = buffer->GetSize();
    const auto* bytes = static_cast<const uint8_t*>(buffer->GetNative());
    if (size > 0 && bytes != nullptr) sample.bytes.assign(bytes, bytes + size);
    sample.keyframe = isKeyframeType(type);
    sample.pts = output->GetPts();
    ready.push_back(std::move(sample));
  }
}

// A value the encoder refuses keeps the old one, which the stream's format
// then reports.
bool AmfEncoder::setBitrate(int64_t bitrate) {
  AMF_RESULT target = p_.encoder->SetProperty(L"TargetBitrate", variantInt64(bitrate));
  AMF_RESULT peak = p_.encoder->SetProperty(L"PeakBitrate", variantInt64(bitrate));
  p_.bitrateRefused = target != AMF_OK || peak != AMF_OK;
  if (!p_.bitrateRefused) p_.bitrate = bitrate;
  return !p_.bitrateRefused;
}

void AmfEncoder::describe(StreamFormat& format) const {
  format.width = p_.out.width;
  format.height = p_.out.height;
  format.usage = usageName(p_.usage);
  format.level = p_.level;
  format.lowLatency = true; // both usages it runs are low-latency ones
  format.bitrate = p_.bitrate;
  format.bitrateRefused = p_.bitrateRefused;
  format.encoderName = "AMD AMF";
}

} // namespace tarvim
