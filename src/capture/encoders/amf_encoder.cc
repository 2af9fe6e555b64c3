#include "capture/encoders/amf_encoder.h"

#include "amf/amf_codecs.h"
#include "amf/variant.h"
#include "capture/compositor/colour.h"
#include "platform/clock.h"
#include "platform/short_wait.h"

#include <initializer_list>

namespace tarvim {

using namespace amf;

namespace {

// How long a drain's outputs are waited for (AMF_EOF after the last): an
// encoder that never says it is done holds neither a stop nor a resize.
constexpr int64_t kDrainMs = 500;

// The names one codec's encoder component gives its controls.
struct CodecProperties {
  const wchar_t* component;
  const wchar_t* usage;
  const wchar_t* frameSize;
  const wchar_t* frameRate;
  const wchar_t* targetBitrate;
  const wchar_t* peakBitrate;
  const wchar_t* outputType;
  int64_t keyOutputType; // what `outputType` says of a key frame
  OutputColourNames outputColour;
  // What a refused write of usage, size, rate or bit rate ends the set-up with.
  const char* usageRefused;
  const char* frameSizeRefused;
  const char* frameRateRefused;
  const char* targetBitrateRefused;
};

const CodecProperties& propertiesOf(VideoCodec codec) {
  static const CodecProperties h264{
      AMFVideoEncoderVCE_AVC,
      L"Usage",
      L"FrameSize",
      L"FrameRate",
      L"TargetBitrate",
      L"PeakBitrate",
      L"OutputDataType",
      0,
      {L"OutColorProfile", L"OutColorTransferChar", L"OutColorPrimaries"},
      "Encoder SetProperty(Usage) falhou",
      "Encoder SetProperty(FrameSize) falhou",
      "Encoder SetProperty(FrameRate) falhou",
      "Encoder SetProperty(TargetBitrate) falhou"};
  static const CodecProperties hevc{
      AMFVideoEncoder_HEVC,
      kHevcUsage,
      kHevcFrameSize,
      kHevcFrameRate,
      kHevcTargetBitrate,
      kHevcPeakBitrate,
      kHevcOutputDataType,
      kHevcOutputIdr,
      {kHevcOutColorProfile, kHevcOutColorTransferChar, kHevcOutColorPrimaries},
      "Encoder SetProperty(HevcUsage) falhou",
      "Encoder SetProperty(HevcFrameSize) falhou",
      "Encoder SetProperty(HevcFrameRate) falhou",
      "Encoder SetProperty(HevcTargetBitrate) falhou"};
  static const CodecProperties av1{
      AMFVideoEncoder_AV1,
      kAv1Usage,
      kAv1FrameSize,
      kAv1FrameRate,
      kAv1TargetBitrate,
      kAv1PeakBitrate,
      kAv1OutputFrameType,
      kAv1OutputKey,
      {kAv1OutputColorProfile, kAv1OutputColorTransferChar, kAv1OutputColorPrimaries},
      "Encoder SetProperty(Av1Usage) falhou",
      "Encoder SetProperty(Av1FrameSize) falhou",
      "Encoder SetProperty(Av1FrameRate) falhou",
      "Encoder SetProperty(Av1TargetBitrate) falhou"};
  switch (codec) {
  case VideoCodec::Hevc:
    return hevc;
  case VideoCodec::Av1:
    return av1;
  default:
    return h264;
  }
}

// The usage value for the ultra-low-latency or low-latency usage (`usage`,
// as H.264 numbers them): AV1 numbers the two the other way round.
int64_t codecUsage(VideoCodec codec, int64_t usage) {
  if (codec != VideoCodec::Av1) return usage;
  return usage == AMF_VIDEO_ENCODER_USAGE_ULTRA_LOW_LATENCY ? kAv1UsageUltraLowLatency
                                                            : kAv1UsageLowLatency;
}

bool writeH264Controls(Pipeline& p, FrameSize out, const EncoderSettings& settings) {
  AMFComponent* encoder = p.encoder.get();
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
  if (written) describeOutputColour(encoder, propertiesOf(VideoCodec::H264).outputColour, false);
  return written;
}

// HEVC: Main or Main 10 at the level for size and rate, constant bit rate,
// the encoder's own IDR pictures off (a GOP without end), VPS, SPS and PPS
// with every IDR.
bool writeHevcControls(Pipeline& p, FrameSize out, const EncoderSettings& settings) {
  AMFComponent* encoder = p.encoder.get();
  bool ten = p.codec.bitDepth == 10;
  p.level = hevcLevel(out.width, out.height, static_cast<int32_t>(settings.fps), settings.bitrate);
  bool written = writeProperties(
      encoder,
      {{kHevcRateControlMethod, variantInt64(kHevcRateControlCbr),
        "Encoder SetProperty(HevcRateControlMethod) falhou"},
       {kHevcTargetBitrate, variantInt64(settings.bitrate),
        "Encoder SetProperty(HevcTargetBitrate) falhou"},
       {kHevcPeakBitrate, variantInt64(settings.bitrate),
        "Encoder SetProperty(HevcPeakBitrate) falhou"},
       {kHevcProfile, variantInt64(ten ? kHevcProfileMain10 : kHevcProfileMain),
        "Encoder SetProperty(HevcProfile) falhou"},
       {kHevcTier, variantInt64(kHevcTierMain), "Encoder SetProperty(HevcTier) falhou"},
       {kHevcProfileLevel, variantInt64(p.level * 3), // the level times 30
        "Encoder SetProperty(HevcProfileLevel) falhou"},
       {kHevcGopSize, variantInt64(0), "Encoder SetProperty(HevcGOPSize) falhou"},
       {kHevcHeaderInsertionMode, variantInt64(kHevcHeadersIdrAligned),
        "Encoder SetProperty(HevcHeaderInsertionMode) falhou"},
       {kHevcColorBitDepth, variantInt64(ten ? kColorBitDepth10 : kColorBitDepth8),
        "Encoder SetProperty(HevcColorBitDepth) falhou"}},
      p);
  if (!written) return false;
  describeOutputColour(encoder, propertiesOf(VideoCodec::Hevc).outputColour, p.hdrKept);
  encoder->SetProperty(kHevcNominalRange, variantInt64(kHevcNominalStudio));
  return true;
}

// AV1: Main profile (8 or 10 bit) at the level for size and rate, constant
// bit rate, the encoder's own key frames off, the sequence header with
// every key frame, and any picture size where the encoder allows it.
bool writeAv1Controls(Pipeline& p, FrameSize out, const EncoderSettings& settings) {
  AMFComponent* encoder = p.encoder.get();
  bool ten = p.codec.bitDepth == 10;
  p.level = av1Level(out.width, out.height, static_cast<int32_t>(settings.fps), settings.bitrate);
  // Encoders that lack the setting keep their alignment; Init says whether
  // the size suits it.
  encoder->SetProperty(kAv1AlignmentMode, variantInt64(kAv1AlignmentNoRestrictions));
  bool written = writeProperties(
      encoder,
      {{kAv1RateControlMethod, variantInt64(kAv1RateControlCbr),
        "Encoder SetProperty(Av1RateControlMethod) falhou"},
       {kAv1TargetBitrate, variantInt64(settings.bitrate),
        "Encoder SetProperty(Av1TargetBitrate) falhou"},
       {kAv1PeakBitrate, variantInt64(settings.bitrate),
        "Encoder SetProperty(Av1PeakBitrate) falhou"},
       {kAv1Profile, variantInt64(kAv1ProfileMain), "Encoder SetProperty(Av1Profile) falhou"},
       {kAv1Level, variantInt64(av1LevelIndex(p.level)), "Encoder SetProperty(Av1Level) falhou"},
       {kAv1GopSize, variantInt64(0), "Encoder SetProperty(Av1GOPSize) falhou"},
       {kAv1HeaderInsertionMode, variantInt64(kAv1HeadersKeyFrameAligned),
        "Encoder SetProperty(Av1HeaderInsertionMode) falhou"},
       {kAv1ColorBitDepth, variantInt64(ten ? kColorBitDepth10 : kColorBitDepth8),
        "Encoder SetProperty(Av1ColorBitDepth) falhou"}},
      p);
  if (!written) return false;
  describeOutputColour(encoder, propertiesOf(VideoCodec::Av1).outputColour, p.hdrKept);
  return true;
}

// Everything after the usage, which must come first: it sets the defaults
// of the others.
bool writeEncoderSettings(Pipeline& p, FrameSize out, const EncoderSettings& settings) {
  const CodecProperties& names = propertiesOf(p.codec.codec);
  if (!writeProperties(
          p.encoder.get(),
          {{names.frameSize, variantSize(out.width, out.height), names.frameSizeRefused},
           {names.frameRate, variantRate(settings.fps, 1), names.frameRateRefused}},
          p))
    return false;
  if (!settings.streamControls)
    return writeProperties(
        p.encoder.get(),
        {{names.targetBitrate, variantInt64(settings.bitrate), names.targetBitrateRefused}}, p);
  switch (p.codec.codec) {
  case VideoCodec::Hevc:
    return writeHevcControls(p, out, settings);
  case VideoCodec::Av1:
    return writeAv1Controls(p, out, settings);
  default:
    return writeH264Controls(p, out, settings);
  }
}

} // namespace

const wchar_t* encoderComponentOf(VideoCodec codec) {
  return propertiesOf(codec).component;
}

PipelineStep openEncoder(AMFFactory* factory, Pipeline& p, FrameSize out,
                         const EncoderSettings& settings) {
  const CodecProperties& names = propertiesOf(p.codec.codec);
  for (int64_t usage :
       {AMF_VIDEO_ENCODER_USAGE_ULTRA_LOW_LATENCY, AMF_VIDEO_ENCODER_USAGE_LOW_LATENCY}) {
    bool lastTry = usage == AMF_VIDEO_ENCODER_USAGE_LOW_LATENCY;
    p.encoder.reset();
    p.failure = factory->CreateComponent(p.context.get(), names.component, p.encoder.put());
    if (p.failure != AMF_OK || !p.encoder) return failedStep(p, PipelineStep::CreateEncoder);
    if (!writeProperties(
            p.encoder.get(),
            {{names.usage, variantInt64(codecUsage(p.codec.codec, usage)), names.usageRefused}},
            p)) {
      if (lastTry) return PipelineStep::SetProperty;
      continue;
    }
    if (!writeEncoderSettings(p, out, settings)) return PipelineStep::SetProperty;
    p.failure = p.encoder->Init(encodedSurfaceFormat(p), out.width, out.height);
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
  p.failure = p.encoder->Init(encodedSurfaceFormat(p), out.width, out.height);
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
    switch (p_.codec.codec) {
    case VideoCodec::Hevc:
      input.surface->SetProperty(kHevcForcePictureType, variantInt64(kHevcPictureIdr));
      input.surface->SetProperty(kHevcInsertHeader, variantBool(true));
      break;
    case VideoCodec::Av1:
      input.surface->SetProperty(kAv1ForceFrameType, variantInt64(kAv1FrameKey));
      input.surface->SetProperty(kAv1ForceInsertSequenceHeader, variantBool(true));
      break;
    default:
      input.surface->SetProperty(L"ForcePictureType", variantInt64(2)); // IDR
      input.surface->SetProperty(L"InsertSPS", variantBool(true));
      input.surface->SetProperty(L"InsertPPS", variantBool(true));
    }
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
    const CodecProperties& names = propertiesOf(p_.codec.codec);
    int64_t type = -1; // when the output does not say: not a key frame
    readInt64Property(output.get(), names.outputType, type);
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
    sample.keyframe = type == names.keyOutputType;
    sample.pts = output->GetPts();
    ready.push_back(std::move(sample));
  }
}

// After Drain the encoder answers AMF_REPEAT while outputs are still being
// made, each of them, then AMF_EOF. A drain it refuses leaves what it has
// ready to read.
void AmfEncoder::drain(std::vector<EncodedSample>& ready) {
  if (p_.encoder->Drain() != AMF_OK) {
    readAll(ready);
    return;
  }
  int64_t deadline = monotonicMs() + kDrainMs;
  if (readAll(ready) != AMF_REPEAT) return;
  UniqueHandle pause = makeShortWaitTimer();
  while (monotonicMs() < deadline && !failure_.forGood) {
    waitAboutOneMillisecond(pause.get());
    if (readAll(ready) != AMF_REPEAT) return;
  }
}

// A value the encoder refuses keeps the old one, which the stream's format
// then reports.
bool AmfEncoder::setBitrate(int64_t bitrate) {
  const CodecProperties& names = propertiesOf(p_.codec.codec);
  AMF_RESULT target = p_.encoder->SetProperty(names.targetBitrate, variantInt64(bitrate));
  AMF_RESULT peak = p_.encoder->SetProperty(names.peakBitrate, variantInt64(bitrate));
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
  if (p_.hdrKept) format.colour = ColourDescription{"bt2020", "smpte2084", "bt2020nc", false};
}

} // namespace tarvim
