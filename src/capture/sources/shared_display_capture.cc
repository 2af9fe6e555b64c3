#include "capture/sources/shared_display_capture.h"

#include "capture/sources/amf_display_capture.h"

#include <memory>
#include <utility>
#include <vector>

namespace tarvim {
namespace {

// Held while a capture is made or let go of, so that two streams of one
// monitor starting at once make one capture. Never destroyed: no static
// destructor meets a worker still running at the process's end.
std::mutex& registryMutex() {
  static std::mutex* kept = new std::mutex();
  return *kept;
}
std::vector<SharedDisplayCapture*>& running() {
  static auto* kept = new std::vector<SharedDisplayCapture*>();
  return *kept;
}

bool sameMonitor(const MonitorTarget& a, const MonitorTarget& b) {
  if (a.onAdapter != b.onAdapter || a.monitorIndex != b.monitorIndex) return false;
  return !a.onAdapter || (a.adapterLuid.LowPart == b.adapterLuid.LowPart &&
                          a.adapterLuid.HighPart == b.adapterLuid.HighPart);
}

} // namespace

PipelineStep attachDisplayCapture(amf::AMFFactory* factory, Pipeline& p,
                                  const MonitorTarget& target, uint32_t fps,
                                  SharedDisplayCapture*& attached) {
  std::lock_guard<std::mutex> lock(registryMutex());
  SharedDisplayCapture* capture = nullptr;
  for (SharedDisplayCapture* c : running())
    if (!c->lost.load() && sameMonitor(c->target, target)) capture = c;
  if (capture == nullptr) {
    auto made = std::make_unique<SharedDisplayCapture>();
    made->target = target;
    made->fps = fps;
    PipelineStep step = openContext(factory, made->own, target);
    if (step == PipelineStep::Ready) step = openCapture(factory, made->own, target, fps);
    if (step != PipelineStep::Ready) {
      p.failure = made->own.failure;
      p.refusedProperty = made->own.refusedProperty;
      terminateAndRelease(made->own);
      return step;
    }
    capture = made.release();
    running().push_back(capture);
  }
  ++capture->chains;
  {
    std::lock_guard<std::mutex> taking(capture->mutex);
    p.device.borrow(capture->own.device.get());
    p.context.borrow(capture->own.context.get());
    p.width = capture->own.width;
    p.height = capture->own.height;
    p.format = capture->own.format;
    p.rotation = capture->own.rotation;
  }
  attached = capture;
  return PipelineStep::Ready;
}

void detachDisplayCapture(SharedDisplayCapture*& attached) {
  SharedDisplayCapture* capture = std::exchange(attached, nullptr);
  if (capture == nullptr) return;
  std::lock_guard<std::mutex> lock(registryMutex());
  if (--capture->chains > 0) return;
  std::vector<SharedDisplayCapture*>& list = running();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == capture) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  capture->latest.reset();
  terminateAndRelease(capture->own);
  delete capture;
}

} // namespace tarvim
