// The capture worker: display capture -> converter (NV12, scaled) -> H.264
// encoder -> host memory -> the stream's delivery channel. Surfaces stay in
// GPU memory until the encoder's output.
#include "amf/loader.h"
#include "amf/variant.h"
#include "capture/decisions.h"
#include "capture/stream.h"
#include "platform/com_ref.h"
#include "platform/os.h"

namespace tarvim {
namespace {

struct Pipeline {
  ComRef<amf::AMFContext> context;
  ComRef<amf::AMFComponent> capture;
  ComRef<amf::AMFComponent> converter;
  ComRef<amf::AMFComponent> encoder;
};

// Encoder, converter, capture, then the context: each terminated, then released.
void tearDown(Pipeline& p) {
  for (ComRef<amf::AMFComponent>* component : {&p.encoder, &p.converter, &p.capture}) {
    if (!*component) continue;
    (*component)->Terminate();
    component->reset();
  }
  p.context->Terminate();
  p.context.reset();
}

amf::AMFVariantStruct frameRate(int32_t fps) {
  return amf::variantRate(static_cast<uint32_t>(fps), 1);
}

// Builds the three stages; false when a step failed. On false the context may
// still be held and needs the teardown, unless `context` was released here.
bool buildPipeline(amf::AMFFactory* factory, const CaptureStream& s, Pipeline& p) {
  using namespace amf;
  if (factory->CreateComponent(p.context.get(), AMFDisplayCapture, p.capture.put()) != AMF_OK ||
      !p.capture)
    return false;
  p.capture->SetProperty(L"MonitorIndex", variantInt64(s.monitor));
  p.capture->SetProperty(L"FrameRate", frameRate(s.fps));
  p.capture->SetProperty(L"CaptureMode", variantInt64(0));
  if (p.capture->Init(AMF_SURFACE_UNKNOWN, 0, 0) != AMF_OK) return false;

  AMFSize captured{0, 0};
  readSizeProperty(p.capture.get(), L"Resolution", captured);
  int32_t width = captured.width > 0 ? captured.width : 1920;
  int32_t height = captured.height > 0 ? captured.height : 1080;
  int64_t format = 0;
  readInt64Property(p.capture.get(), L"CurrentFormat", format);
  FrameSize out = outputSize(width, height, s.maxHeight);

  if (factory->CreateComponent(p.context.get(), AMFVideoConverter, p.converter.put()) != AMF_OK ||
      !p.converter)
    return false;
  p.converter->SetProperty(L"MemoryType", variantInt64(AMF_MEMORY_DX11));
  p.converter->SetProperty(L"OutputFormat", variantInt64(AMF_SURFACE_NV12));
  p.converter->SetProperty(L"OutputSize", variantSize(out.width, out.height));
  // The converter takes the captured size; it scales to OutputSize itself.
  if (p.converter->Init(static_cast<AMF_SURFACE_FORMAT>(format), width, height) != AMF_OK)
    return false;

  if (factory->CreateComponent(p.context.get(), AMFVideoEncoderVCE_AVC, p.encoder.put()) !=
          AMF_OK ||
      !p.encoder)
    return false;
  p.encoder->SetProperty(L"Usage", variantInt64(AMF_VIDEO_ENCODER_USAGE_ULTRA_LOW_LATENCY));
  p.encoder->SetProperty(L"FrameSize", variantSize(out.width, out.height));
  p.encoder->SetProperty(L"FrameRate", frameRate(s.fps));
  p.encoder->SetProperty(L"RateControlMethod", variantInt64(1)); // constant bit rate
  p.encoder->SetProperty(L"TargetBitrate", variantInt64(s.bitrate));
  p.encoder->SetProperty(L"PeakBitrate", variantInt64(s.bitrate));
  p.encoder->SetProperty(L"Profile", variantInt64(100)); // High
  // Key frames come from the loop's forcing, not from the encoder's own period.
  p.encoder->SetProperty(L"IDRPeriod", variantInt64(1000000));
  return p.encoder->Init(AMF_SURFACE_NV12, out.width, out.height) == AMF_OK;
}

struct KeyframeSchedule {
  bool forceKey = true; // until the first frame has been marked
  int64_t frameCount = 0;
  int64_t interval = 0;
};

// Order matters: while the first frame is pending a request is left standing,
// so it also marks the frame after the first.
bool keyframeDue(KeyframeSchedule& k, std::atomic<bool>& requested) {
  return k.forceKey || requested.exchange(false) || periodicKeyframeDue(k.frameCount, k.interval);
}

void convertAndEncode(Pipeline& p, amf::AMFData* surface, CaptureStream& s, KeyframeSchedule& k) {
  using namespace amf;
  if (p.converter->SubmitInput(surface) != AMF_OK) return;
  ComRef<AMFData> converted;
  if (p.converter->QueryOutput(converted.put()) != AMF_OK || !converted) return;
  if (keyframeDue(k, s.keyframeRequested)) {
    converted->SetProperty(L"ForcePictureType", variantInt64(2)); // IDR
    converted->SetProperty(L"InsertSPS", variantBool(true));
    converted->SetProperty(L"InsertPPS", variantBool(true));
    k.forceKey = false;
  }
  p.encoder->SubmitInput(converted.get()); // a refused frame is lost
  converted.reset();
  ++k.frameCount;
}

// Hands every output the encoder has over to JavaScript, in output order.
void readOutEncoder(Pipeline& p, CaptureStream& s) {
  using namespace amf;
  for (;;) {
    ComRef<AMFData> output;
    if (p.encoder->QueryOutput(output.put()) != AMF_OK || !output) return;
    int64_t type = 2; // P, when the output does not say
    readInt64Property(output.get(), L"OutputDataType", type);
    output->Convert(AMF_MEMORY_HOST);
    ComRef<AMFBuffer> buffer;
    if (output->QueryInterface(IID_AMFBuffer, buffer.putVoid()) != AMF_OK || !buffer) continue;
    auto packet = std::make_unique<EncodedPacket>();
    size_t size = buffer->GetSize();
    const auto* bytes = static_cast<const uint8_t*>(buffer->GetNative());
    if (size > 0 && bytes != nullptr) packet->bytes.assign(bytes, bytes + size);
    packet->keyframe = isKeyframeType(type);
    handOver(*s.tsfn, std::move(packet)); // a refused packet is dropped
  }
}

void stream(Pipeline& p, CaptureStream& s) {
  KeyframeSchedule k;
  k.interval = keyframeInterval(s.fps);
  while (s.running.load()) {
    int64_t bitrate = s.pendingBitrate.exchange(0);
    if (bitrate > 0) {
      p.encoder->SetProperty(L"TargetBitrate", amf::variantInt64(bitrate));
      p.encoder->SetProperty(L"PeakBitrate", amf::variantInt64(bitrate));
    }
    ComRef<amf::AMFData> surface;
    amf::AMF_RESULT captured = p.capture->QueryOutput(surface.put());
    if (captured == amf::AMF_REPEAT)
      Sleep(0); // no new frame yet; the capture component paces us
    else if (captured == amf::AMF_OK && surface)
      convertAndEncode(p, surface.get(), s, k);
    surface.reset();
    readOutEncoder(p, s);
  }
  p.encoder->Drain();
}

} // namespace

void captureLoop(CaptureStream& s) {
  amf::AMFFactory* factory = amfLoaderGet();
  if (factory == nullptr) return;
  Pipeline p;
  if (factory->CreateContext(p.context.put()) != amf::AMF_OK || !p.context) return;
  if (p.context->InitDX11(nullptr, amf::AMF_DX11_0) != amf::AMF_OK) {
    p.context.reset(); // released, not terminated: it never started
    return;
  }
  if (buildPipeline(factory, s, p)) stream(p, s);
  tearDown(p);
}

} // namespace tarvim
