// The microphone worker: a shared-mode, event-driven client of a capture
// device, with the engine converting the device's own format to 48 kHz float
// in the device's channel count (or the channels asked for). Every packet is
// read as soon as the client says it is ready and kept in the worker's own
// buffer until the channel has room (loopback/backlog.h); a paused stream
// reads on the same way and hands nothing over.
//
// A stream that follows the default device takes the next default when the
// one it records stops being the default or goes away (the platform's
// notification, or AUDCLNT_E_DEVICE_INVALIDATED from the client); the first
// block after says it follows a gap. A named device that goes away, or no
// default left, ends the stream with ERR_DEVICE_LOST. A call that keeps
// failing for about 2 s ends the stream.
#include "audio/capture_format.h"
#include "audio/endpoint_text.h"
#include "audio/endpoint_watch.h"
#include "audio/microphone_stream.h"
#include "loopback/backlog.h"
#include "platform/clock.h"
#include "platform/realtime.h"

#include <cstring>
#include <vector>

namespace tarvim {
namespace {

constexpr REFERENCE_TIME kBufferDuration = 2000000; // 200 ms in 100 ns units
constexpr DWORD kWaitMs = 200;       // bounds how late a stop is seen without the stop event
constexpr DWORD kBacklogWaitMs = 10; // while blocks wait for room in the channel
constexpr int64_t kGiveUpMs = 2000;
// A default that keeps going away before its client runs (devices coming
// and going) is looked for again this long before the stream gives up.
constexpr int64_t kRecoveryMs = 5000;
constexpr DWORD kRetryMs = 20;
constexpr int64_t kNoDefaultGraceMs = 500;

// The device the stream records was removed; no capture device to record.
constexpr ErrorKind kDeviceLost = ErrorKind::DeviceLost;
constexpr ErrorKind kNoDevice = ErrorKind::NoAudioDevice;
constexpr const char* kNoDefault = "Nenhum dispositivo de captura padrao";
constexpr const char* kNotFound = "Dispositivo de captura nao encontrado";
constexpr const char* kDeviceGone = "Dispositivo de captura removido";

struct Failure {
  const char* step = nullptr;
  HRESULT code = S_OK;
  bool hasCode = true;
  ErrorKind kind = ErrorKind::Platform;
};

// How one client's run ended.
enum class RunEnd { Stopped, DeviceGone, Failed };

bool deviceGone(HRESULT hr) {
  return hr == kAudclntDeviceInvalidated;
}

// What outlives one client: the buffer, the failure streaks of the reading
// calls, the channel count told to onFormat and whether the next block
// follows a gap.
struct Capture {
  AudioBacklog backlog;
  FailureStreak nextPacketSize, getBuffer, releaseBuffer;
  uint32_t channels = 0;     // of the client now running
  uint32_t toldChannels = 0; // what onFormat heard last
  bool gapBeforeNext = false;
};

// Notes one reading call's result: the device gone ends the run at once, a
// failure that has lasted kGiveUpMs ends it too.
bool endsRun(FailureStreak& streak, HRESULT hr, const char* step, Failure& failure, RunEnd& end) {
  if (deviceGone(hr)) {
    end = RunEnd::DeviceGone;
    return true;
  }
  if (!persistsFor(streak, FAILED(hr), monotonicMs(), kGiveUpMs)) return false;
  failure = {step, hr};
  end = RunEnd::Failed;
  return true;
}

// Reads every packet waiting now into the backlog.
Failure readPackets(IAudioCaptureClient* capture, Capture& c, RunEnd& end) {
  Failure failure;
  for (;;) {
    UINT32 waiting = 0;
    HRESULT hr = capture->GetNextPacketSize(&waiting);
    if (endsRun(c.nextPacketSize, hr, "GetNextPacketSize falhou", failure, end)) return failure;
    if (FAILED(hr) || waiting == 0) return failure;
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 position = 0; // performance counter at the first frame, in 100 ns units
    hr = capture->GetBuffer(&data, &frames, &flags, nullptr, &position);
    if (endsRun(c.getBuffer, hr, "GetBuffer falhou", failure, end)) return failure;
    if (FAILED(hr) || hr == kAudclntBufferEmpty) return failure;
    auto block = std::make_unique<AudioBlock>();
    block->channels = c.channels;
    block->samples.assign(static_cast<size_t>(frames) * c.channels, 0.0f);
    if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) == 0 && data != nullptr && frames > 0)
      std::memcpy(block->samples.data(), data, block->samples.size() * sizeof(float));
    hr = capture->ReleaseBuffer(frames);
    block->timeUs = static_cast<int64_t>(position / 10);
    block->discontinuity = (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0 || c.gapBeforeNext;
    block->timeUncertain = (flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) != 0;
    c.gapBeforeNext = false;
    keepBlock(c.backlog, std::move(block));
    if (endsRun(c.releaseBuffer, hr, "ReleaseBuffer falhou", failure, end)) return failure;
    if (FAILED(hr)) return failure;
  }
}

// The device to record: the default one, or the one named by its id.
Failure openDevice(MicrophoneStream& s, IMMDeviceEnumerator* devices, ComRef<IMMDevice>& device) {
  if (s.deviceId.empty()) {
    HRESULT hr = devices->GetDefaultAudioEndpoint(eCapture, eConsole, device.put());
    if (hr == kErrorNotFound) return {kNoDefault, hr, true, kNoDevice};
    if (FAILED(hr) || !device)
      return {"GetDefaultAudioEndpoint falhou", FAILED(hr) ? hr : E_POINTER};
    return {};
  }
  HRESULT hr = devices->GetDevice(wideText(s.deviceId), device.put());
  // E_NOTFOUND as documented; Wine answers E_INVALIDARG for an id it does not know.
  if (hr == kErrorNotFound || hr == E_INVALIDARG) return {kNotFound, hr, true, kNoDevice};
  if (FAILED(hr) || !device) return {"GetDevice falhou", FAILED(hr) ? hr : E_POINTER};
  DWORD state = 0;
  hr = device->GetState(&state);
  if (FAILED(hr)) return {"GetState falhou", hr};
  if (state != DEVICE_STATE_ACTIVE) return {kDeviceGone, S_OK, false, kDeviceLost};
  return {};
}

// The format to ask for: the channel count asked for, or the one the engine
// mixes the device in (with its speaker positions).
Failure clientFormat(MicrophoneStream& s, IAudioClient* client, WAVEFORMATEXTENSIBLE& format,
                     RunEnd& end) {
  WAVEFORMATEX* mix = nullptr;
  HRESULT hr = client->GetMixFormat(&mix);
  if (FAILED(hr) || mix == nullptr) {
    if (deviceGone(hr)) end = RunEnd::DeviceGone;
    return {"GetMixFormat falhou", FAILED(hr) ? hr : E_POINTER};
  }
  uint32_t channels = s.channels != 0 ? s.channels : mix->nChannels;
  DWORD mask = channels == mix->nChannels ? mixChannelMask(*mix) : 0;
  CoTaskMemFree(mix);
  if (channels == 0) return {"GetMixFormat falhou", E_UNEXPECTED};
  format = floatFormat48k(channels, mask);
  return {};
}

// Waits out a retry's pause; false when the stream stopped meanwhile.
bool pause(MicrophoneStream& s, DWORD ms) {
  if (s.stopEvent)
    WaitForSingleObject(s.stopEvent.get(), ms);
  else
    Sleep(ms);
  return s.running.load();
}

// Tells onFormat the channels before the first block in them, after the
// blocks before; a paused stream waits here first. Nothing else is running
// meanwhile: the client starts after it.
void announceFormat(MicrophoneStream& s, Capture& c) {
  if (c.channels == c.toldChannels) return;
  while (s.paused.load() && pause(s, kBacklogWaitMs)) {
  }
  deliverAll(c.backlog, *s.tsfn, !s.running.load());
  auto format = std::make_unique<AudioBlock>();
  format->formatOnly = true;
  format->channels = c.channels;
  if (handOver(*s.tsfn, std::move(format))) c.toldChannels = c.channels;
}

// Reads and hands over until the stream stops, the device goes or the run fails.
Failure capturePackets(MicrophoneStream& s, Capture& c, IAudioCaptureClient* capture,
                       HANDLE packetEvent, EndpointWatch& watch, RunEnd& end) {
  HANDLE handles[3] = {packetEvent, nullptr, nullptr};
  DWORD count = 1;
  DWORD stopIndex = WAIT_FAILED, watchIndex = WAIT_FAILED;
  if (s.stopEvent) {
    stopIndex = WAIT_OBJECT_0 + count;
    handles[count++] = s.stopEvent.get();
  }
  if (watch.changedEvent() != nullptr) {
    watchIndex = WAIT_OBJECT_0 + count;
    handles[count++] = watch.changedEvent();
  }
  end = RunEnd::Stopped;
  while (s.running.load()) {
    DWORD waitMs = c.backlog.blocks.empty() ? kWaitMs : kBacklogWaitMs;
    DWORD waited = WaitForMultipleObjects(count, handles, FALSE, waitMs);
    if (waited == stopIndex) break;
    if (waited != WAIT_OBJECT_0 && waited != WAIT_TIMEOUT && waited != watchIndex) {
      end = RunEnd::Failed;
      return {"WaitForMultipleObjects falhou", E_FAIL};
    }
    // What the device made before it went is still read.
    Failure failure = readPackets(capture, c, end);
    if (!s.paused.load()) deliverWhatFits(c.backlog, *s.tsfn);
    if (failure.step != nullptr || end != RunEnd::Stopped) return failure;
    if (watch.gone()) {
      end = RunEnd::DeviceGone;
      return {};
    }
  }
  return {};
}

// One client of `device`, from its activation to its release.
Failure runClient(MicrophoneStream& s, Capture& c, IMMDevice* device, EndpointWatch& watch,
                  RunEnd& end) {
  end = RunEnd::Failed;
  ComRef<IAudioClient> client;
  HRESULT hr = device->Activate(kIidAudioClient, CLSCTX_ALL, nullptr, client.putVoid());
  if (FAILED(hr) || !client) {
    if (deviceGone(hr)) end = RunEnd::DeviceGone;
    return {"IMMDevice Activate falhou", FAILED(hr) ? hr : E_NOINTERFACE};
  }
  WAVEFORMATEXTENSIBLE format;
  if (Failure failure = clientFormat(s, client.get(), format, end); failure.step) return failure;
  c.channels = format.Format.nChannels;
  UniqueHandle packetEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  // Without it every wait would fail at once: a spin.
  if (!packetEvent) return {"CreateEvent falhou", E_OUTOFMEMORY};
  hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                          AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                              AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
                          kBufferDuration, 0, &format.Format, nullptr);
  if (deviceGone(hr)) end = RunEnd::DeviceGone;
  if (FAILED(hr)) return {"IAudioClient Initialize falhou", hr};
  hr = client->SetEventHandle(packetEvent.get());
  if (deviceGone(hr)) end = RunEnd::DeviceGone;
  if (FAILED(hr)) return {"SetEventHandle falhou", hr};
  ComRef<IAudioCaptureClient> capture;
  hr = client->GetService(kIidAudioCaptureClient, capture.putVoid());
  if (deviceGone(hr)) end = RunEnd::DeviceGone;
  if (FAILED(hr) || !capture) return {"GetService falhou", FAILED(hr) ? hr : E_NOINTERFACE};
  announceFormat(s, c);
  if (!s.running.load()) {
    end = RunEnd::Stopped;
    return {};
  }
  hr = client->Start();
  if (deviceGone(hr)) end = RunEnd::DeviceGone;
  if (FAILED(hr)) return {"IAudioClient Start falhou", hr};
  Failure failure = capturePackets(s, c, capture.get(), packetEvent.get(), watch, end);
  client->Stop();
  return failure;
}

// Records device after device until the stream stops or ends; the failure
// that ends it, or none.
Failure recordDevices(MicrophoneStream& s, Capture& c, IMMDeviceEnumerator* devices,
                      EndpointWatch& watch) {
  int64_t lostSince = -1;
  while (s.running.load()) {
    ComRef<IMMDevice> device;
    if (Failure failure = openDevice(s, devices, device); failure.step) {
      // Right after a loss the platform may not have named the next default yet.
      bool settling = failure.step == kNoDefault && lostSince >= 0 &&
                      monotonicMs() - lostSince < kNoDefaultGraceMs;
      if (!settling) return failure;
      if (!pause(s, kRetryMs)) return {};
      continue;
    }
    watch.watch(endpointId(device.get()));
    // The device may have gone between the two: the client's calls say so.
    RunEnd end = RunEnd::Failed;
    Failure failure = runClient(s, c, device.get(), watch, end);
    if (!s.running.load() || end == RunEnd::Stopped) return {};
    if (end == RunEnd::Failed) return failure;
    if (!s.deviceId.empty()) return {kDeviceGone, S_OK, false, kDeviceLost};
    // Following the default: the next one takes over, after a gap.
    c.gapBeforeNext = true;
    int64_t now = monotonicMs();
    if (failure.step == nullptr) lostSince = -1; // that client ran
    if (lostSince < 0) lostSince = now;
    if (now - lostSince >= kRecoveryMs)
      return {kNoDefault, kAudclntDeviceInvalidated, true, kNoDevice};
    if (failure.step != nullptr && !pause(s, kRetryMs)) return {};
  }
  return {};
}

void captureMicrophone(MicrophoneStream& s) {
  Capture c;
  c.backlog.limitFrames = s.bufferFrames;
  ComRef<IMMDeviceEnumerator> devices;
  HRESULT hr = CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                kIidMMDeviceEnumerator, devices.putVoid());
  if (FAILED(hr) || !devices) {
    reportFailure<AudioBlock>(*s.tsfn, ErrorKind::Platform,
                              "CoCreateInstance(MMDeviceEnumerator) falhou",
                              static_cast<uint32_t>(FAILED(hr) ? hr : E_POINTER));
    return;
  }
  auto* watch = new EndpointWatch(s.deviceId.empty());
  // Without notifications a lost device still shows in the client's results.
  bool registered = SUCCEEDED(devices->RegisterEndpointNotificationCallback(watch));
  Failure failure = recordDevices(s, c, devices.get(), *watch);
  if (registered) devices->UnregisterEndpointNotificationCallback(watch);
  watch->Release();
  if (failure.step == nullptr || !s.running.load()) {
    deliverAll(c.backlog, *s.tsfn, true);
    return;
  }
  deliverAll(c.backlog, *s.tsfn, false);
  auto last = std::make_unique<AudioBlock>();
  last->failedStep = failure.step;
  last->failureCode = static_cast<uint32_t>(failure.code);
  last->hasCode = failure.hasCode;
  last->failureKind = failure.kind;
  handOver(*s.tsfn, std::move(last));
}

} // namespace

void microphoneLoop(MicrophoneStream& s) {
  // The apartment is left only if it was entered, after every release.
  bool comEntered = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  {
    // The engine overwrites what is not read in time: the worker asks to be
    // scheduled as audio is.
    MmcssScope realtime(L"Audio");
    captureMicrophone(s);
  }
  if (comEntered) CoUninitialize();
}

} // namespace tarvim
