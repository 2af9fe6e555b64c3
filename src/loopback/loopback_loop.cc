// The loopback worker: a process-loopback client in shared, event-driven
// mode at 48 kHz stereo float; every waiting packet becomes one mono block
// for JavaScript, never merged, split or padded.
#include "loopback/activation.h"
#include "loopback/audio_decisions.h"
#include "loopback/stream.h"
#include "platform/handle.h"

#include <vector>

namespace tarvim {
namespace {

constexpr WAVEFORMATEX kStereoFloat48k = {WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 384000, 8, 32, 0};
constexpr REFERENCE_TIME kBufferDuration = 2000000; // 200 ms in 100 ns units
constexpr DWORD kWaitMs = 200; // bounds how late a stop is seen without the stop event

// Hands over every packet waiting now, in order, while the stream runs.
void drainPackets(IAudioCaptureClient* capture, LoopbackStream& s, std::vector<float>& scratch) {
  UINT32 waiting = 0;
  capture->GetNextPacketSize(&waiting);
  while (waiting > 0 && s.running.load()) {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 position = 0; // performance counter at the first frame, in 100 ns units
    if (FAILED(capture->GetBuffer(&data, &frames, &flags, nullptr, &position))) return;
    mixToMono(data, frames, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0, scratch);
    capture->ReleaseBuffer(frames);
    auto block = std::make_unique<AudioBlock>();
    block->samples.assign(scratch.begin(), scratch.end());
    block->timeUs = static_cast<int64_t>(position / 10);
    block->discontinuity = (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0;
    handOver(*s.tsfn, std::move(block)); // a refused block is dropped
    waiting = 0;
    capture->GetNextPacketSize(&waiting);
  }
}

// Ends the stream: onError hears why, with the platform's code.
void giveUp(LoopbackStream& s, const char* step, HRESULT code) {
  reportFailure<AudioBlock>(*s.tsfn, step, static_cast<uint32_t>(code));
}

// Everything that holds an audio interface; all are released on return, the
// capture client first, then the client, then the event.
void captureProcessAudio(LoopbackStream& s) {
  UniqueHandle packetEvent;
  ComRef<IAudioClient> client;
  HRESULT hr = S_OK;
  if (const char* failed = activateProcessLoopback(s.targetPid, s.includeTree, s.stopEvent.get(),
                                                   s.running, client, hr))
    return giveUp(s, failed, hr);
  if (!client) return; // stopped during the activation
  packetEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  // Without it every wait would fail at once: a spin.
  if (!packetEvent) return giveUp(s, "CreateEvent falhou", E_OUTOFMEMORY);
  hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                          AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                          kBufferDuration, 0, &kStereoFloat48k, nullptr);
  if (FAILED(hr)) return giveUp(s, "IAudioClient Initialize falhou", hr);
  client->SetEventHandle(packetEvent.get());
  ComRef<IAudioCaptureClient> capture;
  hr = client->GetService(kIidAudioCaptureClient, capture.putVoid());
  if (FAILED(hr) || !capture)
    return giveUp(s, "GetService falhou", FAILED(hr) ? hr : E_NOINTERFACE);
  client->Start();
  std::vector<float> scratch;
  while (s.running.load()) {
    DWORD waited = waitForEventOrStop(packetEvent.get(), s.stopEvent.get(), kWaitMs);
    if (waited == WAIT_TIMEOUT) continue;
    if (waited == WAIT_OBJECT_0 + 1) break; // stopped
    if (waited != WAIT_OBJECT_0) {          // a wait that fails would fail again at once
      giveUp(s, "WaitForMultipleObjects falhou", E_FAIL);
      break;
    }
    drainPackets(capture.get(), s, scratch);
  }
  client->Stop();
}

} // namespace

void loopbackLoop(LoopbackStream& s) {
  // The apartment is left only if it was entered, after every release.
  bool comEntered = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  captureProcessAudio(s);
  if (comEntered) CoUninitialize();
}

} // namespace tarvim
