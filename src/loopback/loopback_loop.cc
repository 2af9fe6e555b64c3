// The loopback worker: a process-loopback client in shared, event-driven
// mode at 48 kHz stereo float. Every packet is read as soon as the client
// says it is ready, mixed to mono (unless stereo was asked for) and kept in
// the worker's own buffer until the channel has room (backlog.h): JavaScript
// being busy never makes the worker late for the client, whose own buffer is
// only a few milliseconds. A paused stream reads on the same way and hands
// nothing over; its buffer drops its oldest audio once full, and the first
// block after that says it follows a gap.
//
// A call that keeps failing for about 2 s ends the stream; a client that the
// platform invalidates (device change, audio service restart) is made again
// for about 5 s before the stream gives up; an included process tree whose
// root has exited ends the stream.
//
// A system loopback records the default playback device's whole mix. Its
// client's event fires only while something plays, so the bounded wait is
// also what notices a stop without the stop event and a change of the
// default device: the worker then makes a client on the new default at once,
// and the first block from it follows a gap.
#include "loopback/activation.h"
#include "loopback/audio_decisions.h"
#include "loopback/backlog.h"
#include "loopback/stream.h"
#include "loopback/system_client.h"
#include "platform/clock.h"
#include "platform/handle.h"
#include "platform/realtime.h"

#include <vector>

namespace tarvim {
namespace {

constexpr WAVEFORMATEX kStereoFloat48k = {WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 384000, 8, 32, 0};
constexpr REFERENCE_TIME kBufferDuration = 2000000; // 200 ms in 100 ns units
constexpr DWORD kWaitMs = 200;       // bounds how late a stop is seen without the stop event
constexpr DWORD kBacklogWaitMs = 10; // while blocks wait for room in the channel
constexpr int64_t kGiveUpMs = 2000;
constexpr int64_t kRecoveryMs = 5000;
constexpr DWORD kFirstBackoffMs = 50;
constexpr DWORD kLongestBackoffMs = 1000;
constexpr int64_t kDefaultCheckMs = 250; // how often a system loopback asks for the default device

// A system loopback's client's own format: the mix format as it is when it
// is 48 kHz stereo float, converted to it by the engine when not.
constexpr DWORD kSystemStreamFlags =
    AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
    AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;

constexpr const char* kRootExited = "Processo alvo terminou";
constexpr const char* kDefaultChanged = "Dispositivo padrao de saida mudou";

// How one client's run ended: stopped (no step), or the step that failed.
struct Failure {
  const char* step = nullptr;
  HRESULT code = S_OK;
  bool hasCode = true;
  ErrorKind kind = ErrorKind::Platform;
};

bool clientLost(HRESULT hr) {
  return hr == kAudclntDeviceInvalidated || hr == kAudclntServiceNotRunning ||
         hr == kAudclntResourcesInvalidated;
}

// What outlives one client: the buffer, the mixing scratch, the failure
// streaks of the reading calls, and whether the next block follows a gap.
struct Capture {
  AudioBacklog backlog;
  std::vector<float> scratch;
  uint32_t channels = 1;
  FailureStreak nextPacketSize, getBuffer, releaseBuffer;
  bool gapBeforeNext = false;
  bool started = false; // a client reached Start in this run
  bool formatAnnounced = false;
  UniqueHandle rootProcess; // the included tree's root, when it can be watched
  SystemEndpoint endpoint;  // a system loopback's device
};

// Notes one call's result; a failure that has lasted kGiveUpMs, or one that
// says the client is gone, ends the client's run.
bool endsRun(FailureStreak& streak, HRESULT hr, const char* step, Failure& failure) {
  if (clientLost(hr)) {
    failure = {step, hr, true, ErrorKind::DeviceLost};
    return true;
  }
  if (!persistsFor(streak, FAILED(hr), monotonicMs(), kGiveUpMs)) return false;
  failure = {step, hr};
  return true;
}

// Reads every packet waiting now into the backlog. A failing call ends this
// reading (the next wake tries again) or, when it persists, the run.
Failure readPackets(IAudioCaptureClient* capture, Capture& c) {
  Failure failure;
  for (;;) {
    UINT32 waiting = 0;
    HRESULT hr = capture->GetNextPacketSize(&waiting);
    if (endsRun(c.nextPacketSize, hr, "GetNextPacketSize falhou", failure)) return failure;
    if (FAILED(hr) || waiting == 0) return failure;
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 position = 0; // performance counter at the first frame, in 100 ns units
    hr = capture->GetBuffer(&data, &frames, &flags, nullptr, &position);
    if (endsRun(c.getBuffer, hr, "GetBuffer falhou", failure)) return failure;
    if (FAILED(hr) || hr == kAudclntBufferEmpty) return failure;
    packetSamples(data, frames, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0, c.channels, c.scratch);
    hr = capture->ReleaseBuffer(frames);
    auto block = std::make_unique<AudioBlock>();
    block->samples.assign(c.scratch.begin(), c.scratch.end());
    block->channels = c.channels;
    block->timeUs = static_cast<int64_t>(position / 10);
    block->discontinuity = (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0 || c.gapBeforeNext;
    // Passed on rather than corrected: only the caller knows where the block
    // fits (after the previous one, most often).
    block->timeUncertain = (flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) != 0;
    c.gapBeforeNext = false;
    keepBlock(c.backlog, std::move(block));
    if (endsRun(c.releaseBuffer, hr, "ReleaseBuffer falhou", failure)) return failure;
    if (FAILED(hr)) return failure;
  }
}

// Tells onFormat once, when the first client runs: the format is fixed, and
// nothing was handed over before, so this never waits for room.
void announceFormat(LoopbackStream& s, Capture& c) {
  if (!s.announceFormat || c.formatAnnounced) return;
  auto format = std::make_unique<AudioBlock>();
  format->formatOnly = true;
  format->channels = c.channels;
  c.formatAnnounced = handOver(*s.tsfn, std::move(format));
}

// Reads and hands over until the stream stops or the run fails.
Failure capturePackets(LoopbackStream& s, Capture& c, IAudioCaptureClient* capture,
                       HANDLE packetEvent) {
  HANDLE handles[3] = {packetEvent, nullptr, nullptr};
  DWORD count = 1;
  DWORD stopIndex = WAIT_FAILED, rootIndex = WAIT_FAILED;
  if (s.stopEvent) {
    stopIndex = WAIT_OBJECT_0 + count;
    handles[count++] = s.stopEvent.get();
  }
  if (c.rootProcess) {
    rootIndex = WAIT_OBJECT_0 + count;
    handles[count++] = c.rootProcess.get();
  }
  int64_t defaultCheckedAt = monotonicMs();
  while (s.running.load()) {
    DWORD waitMs = c.backlog.blocks.empty() ? kWaitMs : kBacklogWaitMs;
    DWORD waited = WaitForMultipleObjects(count, handles, FALSE, waitMs);
    if (waited == stopIndex) break;
    if (waited == rootIndex) return {kRootExited, S_OK, false, ErrorKind::ProcessExited};
    if (waited != WAIT_OBJECT_0 && waited != WAIT_TIMEOUT) // a failed wait fails again at once
      return {"WaitForMultipleObjects falhou", E_FAIL};
    // A timeout reads too: a client that stopped working shows in its results.
    Failure failure = readPackets(capture, c);
    if (!s.paused.load()) deliverWhatFits(c.backlog, *s.tsfn);
    if (failure.step != nullptr) return failure;
    if (s.system && monotonicMs() - defaultCheckedAt >= kDefaultCheckMs) {
      defaultCheckedAt = monotonicMs();
      if (defaultEndpointChanged(c.endpoint)) return {kDefaultChanged, S_OK, false};
    }
  }
  return {};
}

// One client, from its activation to its release.
Failure runClient(LoopbackStream& s, Capture& c) {
  ComRef<IAudioClient> client;
  HRESULT hr = S_OK;
  ErrorKind kind = ErrorKind::Platform;
  const char* failed = s.system
                           ? activateSystemLoopback(c.endpoint, client, hr, kind)
                           : activateProcessLoopback(s.targetPid, s.includeTree, s.stopEvent.get(),
                                                     s.running, client, hr, kind);
  if (failed) return {failed, hr, true, kind};
  if (!client) return {}; // stopped during the activation
  UniqueHandle packetEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  // Without it every wait would fail at once: a spin.
  if (!packetEvent) return {"CreateEvent falhou", E_OUTOFMEMORY};
  DWORD flags = s.system ? kSystemStreamFlags
                         : AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
  hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kBufferDuration, 0, &kStereoFloat48k,
                          nullptr);
  if (FAILED(hr)) return {"IAudioClient Initialize falhou", hr};
  hr = client->SetEventHandle(packetEvent.get());
  if (FAILED(hr)) return {"SetEventHandle falhou", hr};
  ComRef<IAudioCaptureClient> capture;
  hr = client->GetService(kIidAudioCaptureClient, capture.putVoid());
  if (FAILED(hr) || !capture) return {"GetService falhou", FAILED(hr) ? hr : E_NOINTERFACE};
  hr = client->Start();
  if (FAILED(hr)) return {"IAudioClient Start falhou", hr};
  c.started = true;
  announceFormat(s, c);
  Failure end = capturePackets(s, c, capture.get(), packetEvent.get());
  client->Stop();
  return end;
}

// The root of an included tree, to end the stream when it exits. A process
// that cannot be opened for waiting (another user's) is not watched; one that
// does not exist has exited already.
bool watchRoot(LoopbackStream& s, Capture& c) {
  if (!s.includeTree) return true;
  c.rootProcess.reset(OpenProcess(kSynchronizeAccess, FALSE, s.targetPid));
  return c.rootProcess || GetLastError() != kErrorInvalidParameter;
}

// Waits out a recovery's pause; false when the stream stopped meanwhile.
bool pause(LoopbackStream& s, DWORD ms) {
  if (s.stopEvent)
    WaitForSingleObject(s.stopEvent.get(), ms);
  else
    Sleep(ms);
  return s.running.load();
}

void captureProcessAudio(LoopbackStream& s) {
  Capture c;
  c.backlog.limitFrames = s.bufferFrames;
  c.channels = s.channels;
  if (!watchRoot(s, c)) {
    reportFailure<AudioBlock>(*s.tsfn, ErrorKind::ProcessNotFound, kRootExited, 0, false);
    return;
  }
  int64_t lostSince = -1;
  DWORD backoff = kFirstBackoffMs;
  for (;;) {
    c.started = false;
    Failure failure = runClient(s, c);
    if (!s.running.load() || failure.step == nullptr) break;
    bool defaultChanged = failure.step == kDefaultChanged;
    if (c.started) { // the client ran: a loss starts a new recovery, anything else ends it
      lostSince = clientLost(failure.code) || defaultChanged ? monotonicMs() : -1;
      backoff = kFirstBackoffMs;
    }
    // Only a client that ran can be lost: until one has, every failure ends the stream.
    bool recovering =
        lostSince >= 0 && failure.step != kRootExited && monotonicMs() - lostSince < kRecoveryMs;
    if (!recovering) {
      deliverAll(c.backlog, *s.tsfn, false);
      // A recovery that ran out of time: the device was lost for good.
      bool lostForGood = lostSince >= 0 && failure.kind == ErrorKind::Platform;
      reportFailure<AudioBlock>(*s.tsfn, lostForGood ? ErrorKind::DeviceLost : failure.kind,
                                failure.step, static_cast<uint32_t>(failure.code), failure.hasCode);
      return;
    }
    c.gapBeforeNext = true;       // what played while there was no client is lost
    if (defaultChanged) continue; // the new default is there already
    if (!pause(s, backoff)) break;
    backoff = backoff * 2 > kLongestBackoffMs ? kLongestBackoffMs : backoff * 2;
  }
  deliverAll(c.backlog, *s.tsfn, true);
}

} // namespace

void loopbackLoop(LoopbackStream& s) {
  // The apartment is left only if it was entered, after every release.
  bool comEntered = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  {
    // The engine overwrites what is not read in time: the worker asks to be
    // scheduled as audio is.
    MmcssScope realtime(L"Audio");
    captureProcessAudio(s);
  }
  if (comEntered) CoUninitialize();
}

} // namespace tarvim
