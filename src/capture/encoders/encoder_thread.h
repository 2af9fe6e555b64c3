// A synchronous encoder transform's work (ProcessInput, then ProcessOutput
// until it wants more) on a thread of its own, handed one frame at a time:
// the capture loop takes and converts the next picture while the transform
// encodes this one, instead of waiting for it. The loop waits only while
// the one frame it handed over has not been taken up yet, which is at most
// one encode; the thread waits for nothing but the next frame, so neither
// a stop nor a slow JavaScript thread can hold them against each other.
#pragma once

#include "capture/mf_pipeline.h"
#include "capture/parts.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvim {

struct EncoderThread {
  std::thread thread;
  // Held by the thread around its calls on the transform, and by the loop
  // around its own (a bit rate change, what onFormat reads of the encoder).
  std::mutex transform;
  // The hand-off: guards the fields below.
  std::mutex mutex;
  std::condition_variable changed;
  ComRef<IMFSample> next; // the frame handed over, not yet taken up
  bool nextKeyframe = false;
  bool encoding = false;            // the thread is at a frame's calls
  bool keyframeOwed = false; // a key frame was not taken (busy, or its call failed): the next one is
  // What the latest frame's calls came to: a failing call may pass (the
  // loop's rule decides); a transform found unusable takes no more frames.
  bool inputFailing = false;
  bool outputFailing = false;
  bool unusable = false;
  const char* failedCall = nullptr; // the latest failure and its result, kept for the loop
  HRESULT failure = S_OK;
  bool quit = false;
  std::vector<EncodedSample> ready; // its outputs, in order, until the loop takes them
};

// For a synchronous transform that was just opened.
void startEncoderThread(MfPipeline& p);

// Hands `picture` over, waiting while the frame before has not been taken
// up. Failed once the transform was found unusable.
EncodeResult handOverFrame(EncoderThread& t, IMFSample* picture, bool keyframe);

// What the thread's latest frame came to, as the loop sees it.
struct EncoderThreadHealth {
  bool inputFailing = false;
  bool outputFailing = false;
  bool unusable = false;
};

// What the thread has ready goes to `out`. While its latest frame's calls
// fail, that failure is `p`'s again (a packet handed over meanwhile may
// have cleared it).
EncoderThreadHealth takeEncoded(MfPipeline& p, std::vector<EncodedSample>& out);

// A frame is handed over or being encoded.
bool framesInFlight(EncoderThread& t);

// After the frame it holds is encoded, the thread ends and is joined; its
// outputs go to `out`. Nothing when no thread runs.
void stopEncoderThread(MfPipeline& p, std::vector<EncodedSample>& out);

} // namespace tarvim
