/*
 * Finds out which codecs the AMF runtime can encode here, and at which bit depths, and reports it
 * to JavaScript. describeAmfCodecs asks amfCodecSupport for each codec, which runs askRuntime on
 * the first question and afterwards returns the stored answer. askRuntime makes a temporary
 * context and encoder, reads the capabilities and takes both down again. A failure is stored like
 * a success, so its reason stands until the process ends.
 */
#include "amf/codec_support.h"

#include "amf/loader.h"
#include "capture/encoders/amf_encoder.h"
#include "platform/com_ref.h"

#include <mutex>

namespace tarvim {
namespace {

using namespace amf;

std::string withResult(const char* what, const char* call, AMF_RESULT result) {
  return std::string(what) + " (" + call + ": " + std::to_string(result) + ")";
}

// Whether the encoder's input caps list P010. An encoder without caps is
// taken at its word for 8 bit only.
bool takesP010(AMFComponent* encoder) {
  ComRef<AMFCaps> caps;
  ComRef<AMFIOCaps> input;
  if (encoder->GetCaps(caps.put()) != AMF_OK || !caps ||
      caps->GetInputCaps(input.put()) != AMF_OK || !input)
    return false;
  for (int32_t i = 0; i < input->GetNumOfFormats(); ++i) {
    AMF_SURFACE_FORMAT format = AMF_SURFACE_UNKNOWN;
    bool native = false;
    // The native flag is not looked at, so P010 counts even where the runtime lists it as
    // non-native.
    if (input->GetFormatAt(i, &format, &native) == AMF_OK && format == AMF_SURFACE_P010)
      return true;
  }
  return false;
}

AmfCodecSupport askRuntime(VideoCodec codec) {
  AmfCodecSupport support;
  AMFFactory* factory = amfLoaderGet();
  if (factory == nullptr || !amfAvailable()) {
    support.reason = factory == nullptr ? "AMF nao inicializou (driver AMD?)"
                                        : "O monitor principal nao esta numa placa AMD";
    return support;
  }
  ComRef<AMFContext> context;
  if (factory->CreateContext(context.put()) != AMF_OK || !context) {
    support.reason = "CreateContext falhou";
    return support;
  }
  AMF_RESULT result = context->InitDX11(nullptr, AMF_DX11_0);
  ComRef<AMFComponent> encoder;
  if (result == AMF_OK)
    result = factory->CreateComponent(context.get(), encoderComponentOf(codec), encoder.put());
  if (result == AMF_OK && encoder) {
    support.ok = true;
    ComRef<AMFCaps> caps;
    // Only an explicit "not supported" overrules the created encoder; if the caps cannot be read,
    // ok stays true.
    if (encoder->GetCaps(caps.put()) == AMF_OK && caps &&
        caps->GetAccelerationType() == AMF_ACCEL_NOT_SUPPORTED) {
      support.ok = false;
      support.reason = std::string("Esta placa nao tem encoder ") + codecTitle(codec) +
                       " no AMF (GetCaps: sem aceleracao)";
    }
    support.tenBit = support.ok && codec != VideoCodec::H264 && takesP010(encoder.get());
  } else {
    // A call that returns AMF_OK but leaves no encoder is reported as AMF_FAIL, so the reason does
    // not show a success code.
    support.reason = withResult(
        (std::string("Esta placa nao tem encoder ") + codecTitle(codec) + " no AMF").c_str(),
        "CreateComponent", result == AMF_OK ? AMF_FAIL : result);
  }
  // The encoder was made from this context, so it is released before the context is terminated.
  encoder.reset();
  context->Terminate();
  return support;
}

} // namespace

AmfCodecSupport amfCodecSupport(VideoCodec codec) {
  static std::mutex mutex;
  // Indexed by the codec's enum value, which must be 0 to 2; a fourth codec needs both arrays
  // enlarged.
  static bool asked[3] = {};
  static AmfCodecSupport answers[3];
  size_t index = static_cast<size_t>(codec);
  // Held during askRuntime too, so a second caller waits for the first answer instead of probing
  // in parallel.
  std::lock_guard<std::mutex> lock(mutex);
  if (!asked[index]) {
    answers[index] = askRuntime(codec);
    asked[index] = true;
  }
  return answers[index];
}

void describeAmfCodecs(Napi::Env env, Napi::Object entry) {
  Napi::Array codecs = Napi::Array::New(env);
  Napi::Object depths = Napi::Object::New(env);
  Napi::Object reasons = Napi::Object::New(env);
  uint32_t count = 0;
  bool anyMissing = false;
  for (VideoCodec codec : {VideoCodec::H264, VideoCodec::Hevc, VideoCodec::Av1}) {
    AmfCodecSupport support = amfCodecSupport(codec);
    if (!support.ok) {
      reasons.Set(codecName(codec), support.reason);
      anyMissing = true;
      continue;
    }
    // count advances for supported codecs alone, so the array has no holes: without HEVC, H.264 is
    // at 0 and AV1 at 1.
    codecs.Set(count++, codecName(codec));
    Napi::Array bits = Napi::Array::New(env);
    bits.Set(0u, 8);
    if (support.tenBit) bits.Set(1u, 10);
    depths.Set(codecName(codec), bits);
  }
  entry.Set("codecs", codecs);
  entry.Set("bitDepths", depths);
  if (anyMissing) entry.Set("codecReasons", reasons);
}

} // namespace tarvim
