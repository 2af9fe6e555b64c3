#include "capture/encoders/encoder_thread.h"

#include "capture/encoders/mf_encoder.h"
#include "platform/com_apartment.h"

namespace tarvim {
namespace {

void encodeFrames(MfPipeline& p, EncoderThread& t) {
  ComApartment com; // the transform is called from here too
  // Its failures stay its own until the loop takes them: a packet the loop
  // hands over meanwhile clears the pipeline's record.
  FailureRecord own;
  recordFailuresIn(&own);
  std::unique_lock<std::mutex> lock(t.mutex);
  for (;;) {
    t.changed.wait(lock, [&] { return t.next || t.quit; });
    if (!t.next) { // ended, with nothing handed over
      recordFailuresIn(nullptr);
      return;
    }
    ComRef<IMFSample> frame = std::move(t.next);
    bool keyframe = t.nextKeyframe || t.keyframeOwed;
    bool skip = t.unusable;
    t.encoding = true;
    lock.unlock();
    t.changed.notify_all(); // the slot is free for the next frame
    std::vector<EncodedSample> out;
    EncodeResult result = EncodeResult::Failed;
    EncoderRead read = EncoderRead::Fine;
    own = FailureRecord();
    if (!skip) {
      std::lock_guard<std::mutex> calls(t.transform);
      result = encodeSample(p, frame.get(), keyframe);
      read = readEncoded(p, out);
    }
    frame.reset();
    lock.lock();
    t.encoding = false;
    if (!skip) {
      // The frame is lost when the transform was busy or its call failed;
      // the key frame it carried is not.
      t.keyframeOwed = keyframe && result != EncodeResult::Taken;
      t.inputFailing = result == EncodeResult::Failed;
      t.outputFailing = read == EncoderRead::CallFailed;
      if (read == EncoderRead::Unusable) t.unusable = true;
      if (own.call != nullptr) {
        t.failedCall = own.call;
        t.failure = own.code;
      }
    }
    for (EncodedSample& sample : out)
      t.ready.push_back(std::move(sample));
    t.changed.notify_all();
  }
}

} // namespace

void startEncoderThread(MfPipeline& p) {
  p.worker = std::make_unique<EncoderThread>();
  EncoderThread* t = p.worker.get();
  t->thread = std::thread([&p, t] { encodeFrames(p, *t); });
}

EncodeResult handOverFrame(EncoderThread& t, IMFSample* picture, bool keyframe) {
  std::unique_lock<std::mutex> lock(t.mutex);
  t.changed.wait(lock, [&] { return !t.next || t.unusable; });
  if (t.unusable) return EncodeResult::Failed;
  picture->AddRef();
  *t.next.put() = picture;
  t.nextKeyframe = keyframe;
  lock.unlock();
  t.changed.notify_all();
  return EncodeResult::Taken;
}

EncoderThreadHealth takeEncoded(MfPipeline& p, std::vector<EncodedSample>& out) {
  EncoderThread& t = *p.worker;
  std::lock_guard<std::mutex> lock(t.mutex);
  for (EncodedSample& sample : t.ready)
    out.push_back(std::move(sample));
  t.ready.clear();
  EncoderThreadHealth health{t.inputFailing, t.outputFailing, t.unusable};
  bool failing = health.inputFailing || health.outputFailing || health.unusable;
  if (failing && t.failedCall != nullptr) failed(p, t.failedCall, t.failure);
  return health;
}

bool framesInFlight(EncoderThread& t) {
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.next || t.encoding;
}

void stopEncoderThread(MfPipeline& p, std::vector<EncodedSample>& out) {
  if (!p.worker) return;
  EncoderThread& t = *p.worker;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    t.quit = true;
  }
  t.changed.notify_all();
  if (t.thread.joinable()) t.thread.join();
  takeEncoded(p, out);
  p.worker.reset();
}

} // namespace tarvim
