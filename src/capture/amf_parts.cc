#include "capture/amf_parts.h"

#include "capture/sources/shared_display_capture.h"

namespace tarvim {

using namespace amf;

namespace {

// `bitrate`: the stream's current one (the start's, or the latest setBitrate).
EncoderSettings streamEncoderSettings(const CaptureStream& s, int64_t bitrate) {
  EncoderSettings settings;
  settings.fps = static_cast<uint32_t>(s.fps);
  settings.bitrate = bitrate;
  return settings;
}

// The stream's pipeline: its output the fixed size (the picture letterboxed
// into it), or the capture's limited by maxHeight and made even. A stop
// during the set-up is seen after each step (an encoder's Init can take
// hundreds of milliseconds), not after the whole pipeline.
// A window's capture opens on the context's device in place of the display
// capture (`window` fails with its own failure: Ready is not reached).
// A monitor's capture is shared with the other streams of that monitor
// (its context too), made here when none runs.
PipelineStep buildStreamPipeline(AMFFactory* factory, const CaptureStream& s, Pipeline& p,
                                 int64_t bitrate, AmfDisplayCapture& capture,
                                 AmfWindowPictures& window, bool& windowFailed) {
  p.codec = s.codec;
  PipelineStep step = PipelineStep::Ready;
  if (s.window != nullptr) {
    step = openContext(factory, p, s.target);
    if (step != PipelineStep::Ready || !s.running.load()) return step;
    windowFailed = !window.open(s);
    if (windowFailed) return PipelineStep::CreateCapture;
  } else {
    step =
        attachDisplayCapture(factory, p, s.target, static_cast<uint32_t>(s.fps), capture.shared());
    if (step == PipelineStep::Ready) capture.attach(capture.shared());
  }
  if (step != PipelineStep::Ready || !s.running.load()) return step;
  FrameSize area = capturedArea(p.width, p.height, s.region);
  FrameSize out = streamOutputSize(area.width, area.height, s.maxHeight, s.fixedSize);
  step = openConverter(factory, p, out, s.fixedSize.width > 0);
  if (step != PipelineStep::Ready || !s.running.load()) return step;
  return openEncoder(factory, p, out, streamEncoderSettings(s, bitrate));
}

} // namespace

AmfParts::AmfParts(AMFFactory* factory, const CaptureStream& s, int64_t counterFrequency)
    : factory_(factory), s_(s), capture_(p_, counterFrequency), window_(p_, counterFrequency),
      converter_(p_, failure_), encoder_(p_, failure_) {
  if (s.window != nullptr) com_.emplace();
  source = s.window != nullptr ? static_cast<PictureSource*>(&window_) : &capture_;
  compositor = &converter_;
  encoder = &encoder_;
  // A window's capture draws the pointer itself (or Windows does).
  p_.drawPointer = s.cursor && s.window == nullptr;
  p_.region = s.region;
  converter_.overlay.monitor = s.monitorRecord.desktop;
  capture_.setRate(s.fps);
}

// The stream's own components go first; the shared capture's context and
// device are only borrowed (its last stream terminates them).
void AmfParts::close() {
  releaseOverlay(converter_.overlay);
  window_.close(); // its surfaces and its share of the device first
  if (capture_.shared() != nullptr) {
    p_.context.forgetBorrowed();
    p_.device.forgetBorrowed();
  }
  terminateAndRelease(p_);
  capture_.detach();
}

bool AmfParts::open(int64_t bitrate) {
  releaseOverlay(converter_.overlay); // of the device before
  window_.close();
  failure_ = PartFailure();
  capture_.reset();
  window_.reset();
  converter_.reset();
  encoder_.reset();
  bool windowFailed = false;
  PipelineStep step =
      buildStreamPipeline(factory_, s_, p_, bitrate, capture_, window_, windowFailed);
  if (step == PipelineStep::Ready) return true;
  failure_.call = windowFailed ? window_.failure.call : failedStepMessage(p_, step);
  failure_.code = windowFailed ? window_.failure.code : p_.failure;
  failure_.kind = windowFailed ? window_.failure.kind : ErrorKind::Platform;
  return false;
}

// A new converter for the capture's new size and format (with a fixed size,
// its new letterbox), and when the output size changes too, the encoder
// drained (its packets still go) and opened again at the new size. A
// region the new size no longer holds ends the stream.
bool AmfParts::followSource(int64_t bitrate, std::vector<EncodedSample>& ready) {
  if (!regionInside(s_.region, p_.width, p_.height)) {
    failure_.call = kRegionOutsideAfterModeChange;
    failure_.code = AMF_INVALID_ARG;
    failure_.kind = ErrorKind::RegionOutside;
    return false;
  }
  FrameSize area = capturedArea(p_.width, p_.height, s_.region);
  FrameSize out = streamOutputSize(area.width, area.height, s_.maxHeight, s_.fixedSize);
  p_.converter->Terminate();
  p_.converter.reset();
  PipelineStep step = openConverter(factory_, p_, out, s_.fixedSize.width > 0);
  if (step == PipelineStep::Ready && (out.width != p_.out.width || out.height != p_.out.height)) {
    encoder_.drain(ready);
    step = reopenEncoder(p_, out, streamEncoderSettings(s_, bitrate));
  }
  if (step == PipelineStep::Ready) return true;
  failure_.call = failedStepMessage(p_, step);
  failure_.code = p_.failure;
  failure_.kind = ErrorKind::Platform;
  return false;
}

} // namespace tarvim
