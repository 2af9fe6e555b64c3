#include "capture/sources/amf_display_capture.h"

#include "amf/variant.h"
#include "capture/compositor/amf_overlay.h"
#include "capture/compositor/rotate.h"
#include "capture/loop_parts.h"
#include "capture/sources/shared_display_capture.h"

#include <mutex>
#include <utility>

namespace tarvim {

using namespace amf;

PipelineStep openCapture(AMFFactory* factory, Pipeline& p, const MonitorTarget& target,
                         uint32_t fps) {
  p.failure = factory->CreateComponent(p.context.get(), AMFDisplayCapture, p.capture.put());
  if (p.failure != AMF_OK || !p.capture) return failedStep(p, PipelineStep::CreateCapture);
  if (!writeProperties(
          p.capture.get(),
          {{L"MonitorIndex", variantInt64(target.monitorIndex),
            "DisplayCapture SetProperty(MonitorIndex) falhou"},
           {L"FrameRate", variantRate(fps, 1), "DisplayCapture SetProperty(FrameRate) falhou"},
           // keep the requested rate
           {L"CaptureMode", variantInt64(0), "DisplayCapture SetProperty(CaptureMode) falhou"}},
          p))
    return PipelineStep::SetProperty;
  p.failure = p.capture->Init(AMF_SURFACE_UNKNOWN, 0, 0);
  if (p.failure != AMF_OK) return PipelineStep::InitCapture;

  p.width = p.height = 0;
  p.format = 0;
  p.rotation = 0;
  readCaptureFormat(p, p.width, p.height, p.format, p.rotation);
  return PipelineStep::Ready;
}

void readCaptureFormat(const Pipeline& p, int32_t& width, int32_t& height, int64_t& format,
                       int32_t& rotation) {
  AMFSize captured{0, 0};
  readSizeProperty(p.capture.get(), L"Resolution", captured);
  readInt64Property(p.capture.get(), L"CurrentFormat", format);
  int64_t turned = AMF_ROTATION_NONE;
  readInt64Property(p.capture.get(), L"Rotation", turned);
  rotation = turnableFormat(format) && turned >= AMF_ROTATION_90 && turned <= AMF_ROTATION_270
                 ? static_cast<int32_t>(turned) * 90
                 : 0;
  if (captured.width > 0 && captured.height > 0) {
    // The panel's size, turned upright.
    width = panelWidth(captured.width, captured.height, rotation);
    height = panelHeight(captured.width, captured.height, rotation);
  } else if (width <= 0 || height <= 0) {
    width = 1920;
    height = 1080;
  }
}

bool captureFormatChanged(const Pipeline& p, int32_t& width, int32_t& height, int64_t& format,
                          int32_t& rotation) {
  width = p.width;
  height = p.height;
  format = p.format;
  rotation = p.rotation;
  readCaptureFormat(p, width, height, format, rotation);
  return width != p.width || height != p.height || format != p.format || rotation != p.rotation;
}

namespace {

// The moment a frame was captured, as a pts on the performance counter, the
// clock of process.hrtime(): the present that made it ("FlipTimesamp", a
// counter reading, where the runtime gives one), otherwise the reading right
// after the capture handed the frame over (within about 1 ms of it: the
// polling pause). The surface's own pts counts from the runtime's first use
// of its clock, which nothing here can put on the counter.
int64_t capturePts(AMFData* surface, int64_t counterFrequency) {
  if (counterFrequency <= 0) return 0;
  int64_t flip = 0;
  if (readInt64Property(surface, L"FlipTimesamp", flip) && flip > 0)
    return counterToPts(flip, counterFrequency);
  LARGE_INTEGER now;
  if (!QueryPerformanceCounter(&now)) return 0;
  return counterToPts(now.QuadPart, counterFrequency);
}

} // namespace

namespace {

// Under the capture's lock: its next picture, when one is due, becomes its
// latest. Answers the capture's result (AMF_REPEAT: nothing new).
AMF_RESULT takeNext(SharedDisplayCapture& c, int64_t counterFrequency) {
  if (c.initFailure != AMF_OK) return c.initFailure;
  ComRef<AMFData> surface;
  Pipeline& own = c.own;
  AMF_RESULT captured = own.capture->QueryOutput(surface.put());
  if (captured == AMF_RESOLUTION_CHANGED) {
    // The documented answer: the capture is drained, terminated and
    // initialised again, and reports its new size and format.
    own.capture->Drain();
    own.capture->Terminate();
    captured = own.capture->Init(AMF_SURFACE_UNKNOWN, 0, 0);
    if (captured != AMF_OK) c.initFailure = captured;
    return captured == AMF_OK ? AMF_REPEAT : captured;
  }
  if (captured != AMF_OK || !surface) return captured;
  c.latestPts = capturePts(surface.get(), counterFrequency);
  c.latest = std::move(surface);
  ++c.taken;
  int32_t width = 0, height = 0, rotation = 0;
  int64_t format = 0;
  if (captureFormatChanged(own, width, height, format, rotation)) {
    own.width = width;
    own.height = height;
    own.format = format;
    own.rotation = rotation;
  }
  return AMF_OK;
}

void shareInto(ComRef<AMFData>& into, const ComRef<AMFData>& from) {
  from->Acquire();
  *into.put() = from.get();
}

} // namespace

void AmfDisplayCapture::attach(SharedDisplayCapture* capture) {
  shared_ = capture;
  bool slower = fps_ > 0 && static_cast<uint32_t>(fps_) < capture->fps;
  minGapPts_ = slower ? 10000000 * 3 / (4 * int64_t{fps_}) : 0;
  lastPts_ = 0;
  std::lock_guard<std::mutex> lock(capture->mutex);
  seen_ = capture->taken;
}

void AmfDisplayCapture::detach() {
  detachDisplayCapture(shared_);
}

Take AmfDisplayCapture::take(Picture& picture) {
  SharedDisplayCapture& c = *shared_;
  std::unique_lock<std::mutex> lock(c.mutex);
  AMF_RESULT captured = c.taken > seen_ ? AMF_OK : takeNext(c, counterFrequency_);
  if (c.initFailure != AMF_OK) {
    failure.forGood = true;
    failure.call = "DisplayCapture Init falhou";
    failure.code = c.initFailure;
    return Take::Failed;
  }
  bool failed = captured != AMF_REPEAT && !(captured == AMF_OK && c.taken > seen_);
  noteResult(p_, failure, streak_, captured, failed, "DisplayCapture QueryOutput falhou");
  if (failure.deviceLost) c.lost.exchange(true);
  if (captured == AMF_REPEAT) return Take::Nothing;
  if (failed) return Take::Failed;
  if (seen_ > 0 && c.taken > seen_ + 1) missed += static_cast<int64_t>(c.taken - seen_ - 1);
  seen_ = c.taken;
  if (minGapPts_ > 0 && lastPts_ > 0 && c.latestPts - lastPts_ < minGapPts_)
    return Take::Nothing; // sooner than this stream's rate
  lastPts_ = c.latestPts;
  p_.surfacesShared = c.chains.load() > 1;
  picture.pts = c.latestPts;
  shareInto(picture.surface, c.latest);
  const Pipeline& own = c.own;
  if (own.width == p_.width && own.height == p_.height && own.format == p_.format &&
      own.rotation == p_.rotation)
    return Take::New;
  p_.width = own.width;
  p_.height = own.height;
  p_.format = own.format;
  p_.rotation = own.rotation;
  return Take::Resized;
}

void AmfDisplayCapture::describe(StreamFormat& format) const {
  format.captureWidth = p_.width;
  format.captureHeight = p_.height;
  format.captureFormat = surfaceFormatName(p_.format);
  format.hdr = isHdrFormat(p_.format);
  format.cursor = p_.drawPointer && pointerDrawable(p_.format) && static_cast<bool>(p_.device);
  format.rotation = p_.rotation;
}

} // namespace tarvim
