// The capture worker: one loop for every stream, whatever its parts (an
// AMF display capture, converter and encoder on the GPU; or the desktop's
// picture through Media Foundation's video processor and an encoder
// transform). The loop paces the source where the source does not pace
// itself, decides key frames and bit rate, stamps the frames, reads the
// encoder out towards the stream's delivery channel, and ends the stream on
// a failure that does not clear.
#include "amf/loader.h"
#include "capture/amf_parts.h"
#include "capture/decisions.h"
#include "capture/encoders/bitstream.h"
#include "capture/loop_parts.h"
#include "capture/mf_parts.h"
#include "capture/parts.h"
#include "capture/stream.h"
#include "platform/clock.h"
#include "platform/dpi_awareness.h"
#include "platform/os.h"
#include "platform/realtime.h"
#include "platform/short_wait.h"

#include <memory>
#include <utility>

namespace tarvim {
namespace {

// Bounds both the cost of a self-paced source that keeps failing and how
// late a stop is seen while it does.
constexpr DWORD kCaptureRetryMs = 10;
// After a lost device the parts are made again after each of these pauses;
// when the last attempt fails too, or the device keeps being lost, the stream
// ends. A stream that ran this long since its last rebuild starts afresh.
constexpr DWORD kRebuildPausesMs[] = {100, 250, 500, 1000, 2000};
constexpr int64_t kStableAfterRebuildMs = 10000;

struct LoopState {
  KeyframeSchedule k;
  int64_t counterFrequency = 0;
  int64_t bitrate = 0; // the encoder's current one, also what a new encoder is given
  bool bitrateRefused = false; // the encoder refused the latest change
  // The first packet of a frame from `formatFromPts` on tells onFormat what
  // the stream runs now (the encoder may still hold frames from before).
  bool formatPending = true;
  int64_t formatFromPts = 0;
  int64_t lastPacketMs = 0; // the start, or the latest packet handed over
  int64_t lastFramePts = 0; // of the latest frame the encoder took (0: none yet)
  bool paced = false;        // the loop paces the source (and encodes its last picture again)
  bool takeFailing = false; // the source's latest take failed
  size_t rebuilds = 0;      // of kRebuildPausesMs used
  int64_t lastRebuildMs = 0;
  std::vector<EncodedSample> ready;
  BitstreamState bitstream; // what the stream's headers said so far
};

int64_t counterNow() {
  LARGE_INTEGER now;
  return QueryPerformanceCounter(&now) ? now.QuadPart : 0;
}

// Sleeps until the counter reads `due`, or the stop sets its event; false
// on a stop.
bool waitUntil(HANDLE timer, const CaptureStream& s, int64_t due, int64_t frequency) {
  for (;;) {
    if (!s.running.load()) return false;
    int64_t left = due - counterNow();
    if (left <= 0) return true;
    int64_t hundredNs = left * 10000000 / frequency;
    LARGE_INTEGER relative;
    relative.QuadPart = -(hundredNs > 0 ? hundredNs : 1);
    if (timer == nullptr || !SetWaitableTimer(timer, &relative, 0, nullptr, nullptr, FALSE)) {
      waitForEventOrStop(s.stopEvent.get(), nullptr, 1); // no timer: a short pause
      continue;
    }
    if (waitForEventOrStop(timer, s.stopEvent.get(), 1000) == WAIT_FAILED) Sleep(1);
  }
}

// Pauses up to `ms`, seeing a stop within about 10 ms; false on a stop.
bool pauseWhileRunning(const CaptureStream& s, DWORD ms) {
  for (DWORD waited = 0; waited < ms && s.running.load(); waited += kCaptureRetryMs)
    Sleep(kCaptureRetryMs);
  return s.running.load();
}

std::unique_ptr<StreamFormat> currentFormat(const CaptureParts& parts, const CaptureStream& s,
                                            const LoopState& state) {
  auto format = std::make_unique<StreamFormat>();
  format->fps = s.fps;
  parts.encoder->describe(*format);
  parts.source->describe(*format);
  format->regionLeft = s.regionOnDesktop.left;
  format->regionTop = s.regionOnDesktop.top;
  format->regionWidth = s.regionOnDesktop.width;
  format->regionHeight = s.regionOnDesktop.height;
  format->codec = codecName(s.codec.codec);
  format->bitDepth = s.codec.bitDepth;
  const StreamHeaders& said = state.bitstream.said;
  if (!said.codecString.empty()) {
    format->codecString = said.codecString;
    if (said.level > 0) format->level = said.level;
    if (said.bitDepth > 0) format->bitDepth = said.bitDepth;
  } else {
    format->codecString = fallbackCodecString(s.codec, format->level);
  }
  return format;
}

// Every packet the encoder gave goes, in order: one that meets a stop while
// it waits for room is queued then, as are those drained after it.
void deliver(CaptureParts& parts, CaptureStream& s, LoopState& state) {
  for (EncodedSample& sample : state.ready) {
    auto packet = std::make_unique<EncodedPacket>();
    tidyPacket(state.bitstream, sample.bytes, sample.keyframe);
    packet->bytes = std::move(sample.bytes);
    packet->keyframe = sample.keyframe;
    packet->timeUs = sample.pts / 10;
    if (state.formatPending && sample.pts >= state.formatFromPts) {
      packet->format = currentFormat(parts, s, state);
      state.formatPending = false;
    }
    // Refused only once the channel is released.
    if (handOver(*s.tsfn, std::move(packet))) ++s.counts->delivered;
    state.lastPacketMs = monotonicMs();
    parts.packetDelivered();
  }
  state.ready.clear();
}

// Whether a lost device or a call that keeps failing stops the frames:
// then the encoder is not read out. A family that ends when silent answers
// for its source only.
bool failedForGood(const CaptureParts& parts) {
  PartFailure source = parts.source->failure;
  if (parts.endsWhenSilent) return source.deviceLost || source.forGood;
  PartFailure rest = parts.failure();
  return source.deviceLost || rest.deviceLost || source.forGood || rest.forGood;
}

// One frame: the picture composed, given to the encoder (as an IDR when one
// is due), and what the encoder has ready handed over. A frame the encoder
// cannot take now is lost, but the key frame it was to carry is not: the
// first-frame mark and a request stay pending, and a refused frame is not
// counted, so a periodic key falls on the next frame instead. False when a
// stop came before the encoder was reached.
bool encodeFrame(CaptureParts& parts, Picture& picture, CaptureStream& s, LoopState& state,
                 int64_t pts, int64_t duration) {
  // From a source the loop paces, a frame is at least half a frame after the
  // one before: the last picture again, stamped with the loop's clock, and a
  // present that reached the duplication late would otherwise be a fraction
  // of a millisecond apart or out of order, and a player shows only one.
  if (state.paced && state.lastFramePts > 0 && pts < state.lastFramePts + duration / 2)
    pts = state.lastFramePts + duration / 2;
  EncoderInput input;
  bool composed = parts.compositor->compose(picture, pts, duration, input);
  picture.surface.reset();
  if (!s.running.load()) return false; // the stop is not kept waiting for the encoder
  parts.encoder->prepareForInput(state.ready);
  deliver(parts, s, state);
  if (composed) {
    KeyReason key = keyframeDue(state.k, s.keyframeRequested, pts);
    EncodeResult result = parts.encoder->encode(input, key != KeyReason::None);
    if (result == EncodeResult::Taken) {
      frameTaken(state.k, key, pts);
      state.lastFramePts = pts;
      ++s.counts->encoded;
    } else {
      ++s.counts->dropped;
      if (key == KeyReason::Requested) s.keyframeRequested.exchange(true);
    }
  } else {
    ++s.counts->dropped;
  }
  return true;
}

// After a lost device (a driver reset, a GPU removed): every part goes, and
// they are made again on a new device, a few times with a growing pause.
// Answers whether the stream goes on; when it does not and no stop came,
// the stream has been ended, naming the call that found the device lost
// (or the set-up step that failed last).
bool rebuildAfterDeviceLoss(CaptureParts& parts, CaptureStream& s, LoopState& state) {
  PartFailure lost = parts.source->failure.deviceLost ? parts.source->failure : parts.failure();
  const char* why = lost.lostCall;
  int64_t code = lost.lostCode;
  if (monotonicMs() - state.lastRebuildMs > kStableAfterRebuildMs) state.rebuilds = 0;
  while (state.rebuilds < sizeof kRebuildPausesMs / sizeof kRebuildPausesMs[0]) {
    parts.close();
    if (!pauseWhileRunning(s, kRebuildPausesMs[state.rebuilds++])) return false;
    bool opened = parts.open(state.bitrate);
    if (!s.running.load()) return false;
    state.lastRebuildMs = monotonicMs();
    if (opened) {
      state.k.forceKey = true;
      state.formatPending = true;
      state.formatFromPts = 0; // nothing from before the loss comes any more
      return true;
    }
    why = parts.failure().call;
    code = parts.failure().code;
  }
  giveUp(s, ErrorKind::DeviceLost, why, code);
  return false;
}

// Whether the stream ends now: a lost device that cannot be rebuilt or a
// call failing for good (parts that say so), or nothing handed over for
// too long (parts that end when silent), naming the failure that explains
// it best. `rebuilt` says the parts were made again.
bool streamEnds(CaptureParts& parts, CaptureStream& s, LoopState& state, bool& rebuilt) {
  rebuilt = false;
  if (parts.endsWhenSilent && parts.source->failure.deviceLost) {
    // Every rebuild would start the silence over: they are bounded instead.
    if (!rebuildAfterDeviceLoss(parts, s, state)) return true;
    rebuilt = true;
    return false;
  }
  if (parts.endsWhenSilent && parts.source->failure.forGood) {
    giveUp(s, parts.source->failure);
    return true;
  }
  if (parts.endsWhenSilent) {
    if (monotonicMs() - state.lastPacketMs <= kGiveUpMs) return false;
    PartFailure rest = parts.failure();
    if (state.takeFailing)
      giveUp(s, parts.source->failure);
    else if (rest.call != nullptr)
      giveUp(s, rest);
    else
      giveUp(s, ErrorKind::Stalled, "Encoder nao entrega pacotes", E_FAIL);
    return true;
  }
  if (parts.source->failure.deviceLost || parts.failure().deviceLost) {
    if (!rebuildAfterDeviceLoss(parts, s, state)) return true;
    rebuilt = true;
    return false;
  }
  const PartFailure& source = parts.source->failure;
  PartFailure rest = parts.failure();
  if (source.forGood || rest.forGood) {
    const PartFailure& first = source.forGood ? source : rest;
    giveUp(s, first);
    return true;
  }
  return false;
}

void stream(CaptureParts& parts, CaptureStream& s, LoopState& state) {
  // A self-paced source answers at once until its next frame is due:
  // asking again right away would spin a core.
  UniqueHandle timer = makeShortWaitTimer();
  bool paced = parts.source->pacedByLoop();
  state.paced = paced;
  int64_t period = state.counterFrequency / s.fps;
  int64_t duration = 10000000 / s.fps;
  int64_t due = counterNow();
  state.lastPacketMs = monotonicMs();
  while (s.running.load()) {
    int64_t bitrate = s.pendingBitrate.exchange(0);
    if (bitrate > 0) {
      // A change, or a refusal, is told by the next packet's onFormat (the
      // old rate stays in force when refused).
      int64_t wanted = clampBitrate(bitrate);
      bool refused = !parts.encoder->setBitrate(wanted);
      if (refused || state.bitrateRefused || wanted != state.bitrate) {
        if (!state.formatPending) state.formatFromPts = 0;
        state.formatPending = true;
      }
      state.bitrateRefused = refused;
      if (!refused) state.bitrate = wanted;
    }
    if (paced) {
      // Outputs of frames already given are read as they come, about every
      // millisecond, rather than at the next frame.
      while (parts.encoder->outputsAwaited() && s.running.load()) {
        int64_t soon = counterNow() + state.counterFrequency / 1000;
        if (soon >= due) break;
        waitUntil(timer.get(), s, soon, state.counterFrequency);
        parts.encoder->readOut(state.ready);
        deliver(parts, s, state);
      }
      if (!waitUntil(timer.get(), s, due, state.counterFrequency)) break;
    }
    Picture picture;
    Take take = parts.source->take(picture);
    if (paced && !s.running.load()) break; // a stop during a slow copy (GDI) is not kept waiting
    state.takeFailing = take == Take::Failed;
    if (take == Take::New || take == Take::Described || (take == Take::Resized && picture.surface))
      ++s.counts->taken;
    s.counts->dropped += std::exchange(parts.source->missed, 0);
    int64_t nowPts =
        state.counterFrequency > 0 ? counterToPts(counterNow(), state.counterFrequency) : 0;
    bool encoded = false; // a frame went to the encoder: what it has is read out
    if (take == Take::Resized) {
      // What the encoder holds goes first, then the parts follow the new
      // size; the next frame is an IDR with SPS and PPS, and the next
      // packet tells onFormat.
      bool followed = parts.followSource(state.bitrate, state.ready);
      deliver(parts, s, state);
      if (!followed) {
        giveUp(s, parts.failure());
        return;
      }
      state.k.forceKey = true;
      state.formatPending = true;
      state.formatFromPts = picture.surface ? picture.pts : nowPts;
      state.lastPacketMs = monotonicMs(); // new parts get their own time
      if (picture.surface) encoded = encodeFrame(parts, picture, s, state, picture.pts, duration);
    } else if (take == Take::Described) {
      state.formatPending = true;
      state.formatFromPts = picture.pts > 0 ? picture.pts : nowPts;
      encoded = encodeFrame(parts, picture, s, state, state.formatFromPts, duration);
    } else if (paced ? parts.source->hasPicture() : take == Take::New) {
      // A paced source's last picture is encoded again when nothing is new,
      // so that frames keep their regular spacing.
      encoded =
          encodeFrame(parts, picture, s, state, picture.pts > 0 ? picture.pts : nowPts, duration);
    } else if (!paced && take == Take::Nothing) {
      waitAboutOneMillisecond(timer.get()); // no new frame yet
    } else if (!paced && take == Take::Failed) {
      Sleep(kCaptureRetryMs); // a failing capture (device lost, desktop switch) is retried, not spun on
    }
    // A self-paced source's encoder is read out on every turn.
    if ((encoded || !paced) && !failedForGood(parts)) {
      parts.encoder->readOut(state.ready);
      deliver(parts, s, state);
    }
    bool silent = monotonicMs() - state.lastPacketMs > kGiveUpMs;
    if (parts.encoderFailed() || (silent && parts.encoderFailing())) {
      // The next encoder takes over: an IDR with SPS and PPS first, and
      // onFormat names it; no onError unless none works. A call that failed
      // only now and then (frames lost, their key frames kept) does not
      // come here.
      if (!parts.replaceEncoder(state.bitrate)) {
        giveUp(s, parts.failure());
        return;
      }
      state.k.forceKey = true;
      state.formatPending = true;
      state.formatFromPts = nowPts;
      state.lastPacketMs = monotonicMs();
      continue;
    }
    bool rebuilt = false;
    if (streamEnds(parts, s, state, rebuilt)) return;
    if (rebuilt || !paced) continue;
    // The next frame is due one period on; after a stall the schedule
    // starts again from now rather than catching up in a burst.
    due += period;
    int64_t now = counterNow();
    if (now - due > period) due = now;
  }
  deliver(parts, s, state);
  parts.encoder->finish(state.ready);
  deliver(parts, s, state);
}

// The stream's parts, as its encoder choice made them.
std::unique_ptr<CaptureParts> makeParts(const CaptureStream& s, int64_t counterFrequency) {
  if (s.api == CaptureApi::MediaFoundation) return std::make_unique<MfParts>(s, counterFrequency);
  amf::AMFFactory* factory = amfLoaderGet();
  if (factory == nullptr) return nullptr;
  return std::make_unique<AmfParts>(factory, s, counterFrequency);
}

} // namespace

// A set-up failure ends the stream with the full teardown; onError, if given,
// hears which step failed. A stop during the set-up says nothing.
void captureLoop(CaptureStream& s) {
  // Frames are due at the display's pace: the worker asks to be scheduled
  // as capture is, for as long as it runs.
  MmcssScope realtime(L"Capture");
  PerMonitorDpiScope dpi; // the display (and GDI's screen) in physical pixels
  LoopState state;
  state.k.interval = s.keyframeInterval;
  state.k.frameDuration = s.fps > 0 ? 10000000 / s.fps : 0;
  state.bitrate = s.bitrate;
  state.bitstream.codec = s.codec.codec;
  LARGE_INTEGER frequency;
  state.counterFrequency = QueryPerformanceFrequency(&frequency) ? frequency.QuadPart : 0;
  std::unique_ptr<CaptureParts> parts = makeParts(s, state.counterFrequency);
  if (!parts) {
    giveUp(s, ErrorKind::AmfUnavailable, "AMF nao inicializou", amf::AMF_FAIL);
    return;
  }
  if (parts->open(s.bitrate) && s.running.load())
    stream(*parts, s, state);
  else if (s.running.load())
    giveUp(s, parts->failure());
  parts->close();
}

} // namespace tarvim
