// Stand-in COM, Core Audio, events and processes, as the scenario scripts
// them: the apartment, the asynchronous process-loopback activation (it
// completes on a thread of its own), an audio client whose capture client
// hands out scripted packets and sets the client's event, the default
// endpoint's sessions, and processes by id.
//
// The playback device's own audio clients are loopback clients: as the real
// engine's loopback, one hears every session of the device mixed, and only
// while something plays (no packet, no event, when nothing does), and only
// while its device is the default one, which the sessions follow. A stream
// that is not a loopback one is a playback stream: it has no capture client
// (AUDCLNT_E_WRONG_ENDPOINT_TYPE). A format other than the mix format (48 kHz
// stereo float) is refused (AUDCLNT_E_UNSUPPORTED_FORMAT) unless the engine's
// conversion was asked for.
#include "com_object.h"
#include "platform/audio_ids.h"
#include "scenario.h"
#include "session_sound.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace tarvim;

namespace sim {
namespace {

const AudioScript& script() {
  return scenario().audio;
}

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// --- handles -----------------------------------------------------------------

struct SimHandle {
  explicit SimHandle(const char* kind) : name(objectCreated(kind)) {}
  virtual ~SimHandle() { objectDestroyed(name); }
  std::string name;
};

// All events share one lock and one condition, so that a wait can be for
// any of several events.
std::mutex eventsMutex;
std::condition_variable eventsChanged;

struct SimEvent : SimHandle {
  SimEvent(bool manual, bool initial)
      : SimHandle("event"), manualReset(manual), signaled(initial) {}
  bool manualReset;
  bool signaled; // guarded by eventsMutex
};

// A waitable timer: a wait on it ends at its due time.
struct SimTimer : SimHandle {
  SimTimer() : SimHandle("timer") {}
  std::chrono::steady_clock::time_point due; // guarded by eventsMutex
  bool armed = false;
};

// The platform's own setting of an event (a packet is ready), apart from the
// module's SetEvent calls.
bool signal(HANDLE handle) {
  auto* event = dynamic_cast<SimEvent*>(static_cast<SimHandle*>(handle));
  if (event == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(eventsMutex);
    event->signaled = true;
  }
  eventsChanged.notify_all();
  return true;
}

// When a process that exits after a while does: measured from the first
// time any handle to it was opened (never, until one is).
std::mutex exitsMutex;
std::map<uint32_t, std::chrono::steady_clock::time_point> exitTimes; // guarded by exitsMutex

std::chrono::steady_clock::time_point exitOnFirstOpen(uint32_t pid, int exitsAfterMs) {
  std::lock_guard<std::mutex> lock(exitsMutex);
  auto exit = std::chrono::steady_clock::now() + std::chrono::milliseconds(exitsAfterMs);
  return exitTimes.emplace(pid, exit).first->second;
}

// A process handle is signalled once the process has exited.
struct SimProcess : SimHandle {
  SimProcess(uint32_t id, int exitsAfterMs) : SimHandle("process"), pid(id) {
    if (exitsAfterMs < 0) return;
    exits = true;
    exitAt = exitOnFirstOpen(id, exitsAfterMs);
  }
  uint32_t pid;
  bool exits = false;
  std::chrono::steady_clock::time_point exitAt;
};

// --- COM objects ---------------------------------------------------------------

class FreeThreadedMarshaler : public ComObject<IMarshal> {
public:
  FreeThreadedMarshaler() : ComObject("free-threaded-marshaler") {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (HRESULT hr = methodFault("QueryInterface")) return hr;
    if (riid == kIidMarshal || riid == kIidUnknown) {
      AddRef();
      *out = static_cast<IMarshal*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetUnmarshalClass(REFIID, void*, DWORD, void*, DWORD, CLSID*) override {
    return E_NOTIMPL;
  }
  HRESULT GetMarshalSizeMax(REFIID, void*, DWORD, void*, DWORD, DWORD*) override {
    return E_NOTIMPL;
  }
  HRESULT MarshalInterface(IStream*, REFIID, void*, DWORD, void*, DWORD) override {
    return E_NOTIMPL;
  }
  HRESULT UnmarshalInterface(IStream*, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT ReleaseMarshalData(IStream*) override { return E_NOTIMPL; }
  HRESULT DisconnectObject(DWORD) override { return E_NOTIMPL; }
};

// One period of a 100 Hz sine at 48 kHz.
constexpr size_t kTonePeriod = 480;
const std::vector<float>& toneTable() {
  static const std::vector<float> table = [] {
    std::vector<float> t(kTonePeriod);
    for (size_t i = 0; i < kTonePeriod; ++i)
      t[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * static_cast<double>(i) / kTonePeriod));
    return t;
  }();
  return table;
}

// Packets handed out by every capture client of the process, for the
// scenario's `audio-time-error` list.
std::atomic<int64_t> packetsRead{0};

// How far off the position of a packet whose time is flagged unreliable is,
// in 100 ns units.
constexpr UINT64 kUnreliableTimeOffset = 500000; // 50 ms

bool timeErrorAt(int64_t read) {
  const std::vector<int64_t>& reads = script().timeErrorReads;
  return std::find(reads.begin(), reads.end(), read) != reads.end();
}

int64_t nanosecondsOf(std::chrono::steady_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

// --- the playback devices ----------------------------------------------------

constexpr HRESULT kWrongEndpointType = static_cast<HRESULT>(0x88890003);
constexpr HRESULT kUnsupportedFormat = static_cast<HRESULT>(0x88890008);

// When the first client was made on a playback device; -1: none yet.
std::atomic<int64_t> firstPlaybackClientNs{-1};

void notePlaybackClient() {
  int64_t none = -1;
  firstPlaybackClientNs.compare_exchange_strong(none,
                                                nanosecondsOf(std::chrono::steady_clock::now()));
}

bool playbackChangedBy(int64_t monotonicNs) {
  int64_t first = firstPlaybackClientNs.load();
  return script().endpointChangeMs >= 0 && first >= 0 &&
         monotonicNs - first >= static_cast<int64_t>(script().endpointChangeMs) * 1000000;
}

// The default playback device at `monotonicNs`: 0, and once the scripted
// change has come 1, or -1 (none) when the change removed the device.
int defaultPlaybackDeviceAt(int64_t monotonicNs) {
  if (!playbackChangedBy(monotonicNs)) return 0;
  return script().endpointChangeRemoves ? -1 : 1;
}

// Whether `device` has been removed: its clients are invalidated.
bool playbackDeviceRemoved(int device) {
  return device == 0 && script().endpointChangeRemoves &&
         playbackChangedBy(nanosecondsOf(std::chrono::steady_clock::now()));
}

int defaultPlaybackDevice() {
  return defaultPlaybackDeviceAt(nanosecondsOf(std::chrono::steady_clock::now()));
}

std::u16string playbackDeviceId(int device) {
  return device == 0 ? u"{0.0.0.00000000}.{render-1}" : u"{0.0.0.00000000}.{render-2}";
}

// Whether a loopback client of `device` gets a packet at `monotonicNs`: its
// device is the default and one of its sessions plays.
bool playbackHeard(int device, const std::vector<ScriptedSession>& sessions, int64_t monotonicNs) {
  if (defaultPlaybackDeviceAt(monotonicNs) != device) return false;
  for (const ScriptedSession& session : sessions)
    if (!processExitedBy(session.pid, monotonicNs)) return true;
  return false;
}

UINT64 counterAt(std::chrono::steady_clock::time_point when) {
  return static_cast<UINT64>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count() / 100);
}

// Packets made ready over time by a producer thread while the client runs,
// each on its own deadline from the start (so the stream keeps time however
// late the thread wakes). Like the audio engine, the source keeps only about
// `audio-buffer` ms unread: a new packet overwrites the oldest, and the next
// packet read then says it follows a discontinuity.
struct PacketSource {
  struct Ready {
    ScriptedPacket script;
    std::vector<float> samples; // interleaved stereo
    UINT64 readyAt = 0;         // performance counter (100 ns units) when it became ready
    bool followsLoss = false;
  };
  std::mutex mutex;
  std::condition_variable stopped;
  std::deque<Ready> ready;
  size_t framesWaiting = 0;
  HANDLE event = nullptr;
  // What the engine keeps unread: at least what Initialize asked for, unless
  // the scenario scripts the device's own buffer.
  int bufferMs = 10;
  bool stopping = false;
  std::thread producer;
  int64_t toneFrame = 0;
  // On a machine with sessions, what the client's target makes audible.
  bool sessionsPlay = !script().sessions.empty();
  std::vector<ScriptedSession> audible;
  int playbackDevice = -1; // a loopback client of that playback device; -1: a process loopback

  Ready make(const ScriptedPacket& packet, std::chrono::steady_clock::time_point when) {
    Ready next{packet, std::vector<float>(2 * static_cast<size_t>(packet.frames)), counterAt(when)};
    const double startNs = static_cast<double>(next.readyAt) * 100;
    const double frameNs = 1e9 / 48000 * (1 + script().clockPpm * 1e-6);
    for (size_t i = 0; i < packet.frames; ++i) {
      if (!packet.values.empty()) {
        next.samples[2 * i] = packet.values[(2 * i) % packet.values.size()];
        next.samples[2 * i + 1] = packet.values[(2 * i + 1) % packet.values.size()];
      } else if (sessionsPlay) { // the sessions it hears, mixed, the same in both channels
        auto at = static_cast<int64_t>(startNs + static_cast<double>(i) * frameNs);
        next.samples[2 * i] = next.samples[2 * i + 1] = mixedSample(audible, at);
      } else { // 100 Hz at half scale, the same in both channels
        next.samples[2 * i] = next.samples[2 * i + 1] = toneTable()[toneFrame++ % kTonePeriod];
      }
    }
    return next;
  }

  // Packets that become ready together are made ready in one step.
  void push(std::vector<Ready> batch) {
    if (playbackDevice >= 0 && !batch.empty() &&
        !playbackHeard(playbackDevice, audible, static_cast<int64_t>(batch.front().readyAt) * 100))
      return; // the engine makes no packet while its device plays nothing
    HANDLE wake = nullptr;
    size_t overwritten = 0;
    {
      std::unique_lock<std::mutex> lock(mutex);
      for (Ready& next : batch) {
        uint32_t frames = next.script.frames;
        if (script().toneIntervalMs == 0 && script().toneFrames > 0 && ready.size() >= 32) {
          // Free-running (a test tool, not a device): the producer waits until
          // the reader has taken the 32 waiting packets down to 8.
          stopped.wait(lock, [&] { return stopping || ready.size() <= 8; });
        } else {
          size_t capacity = std::max<size_t>(static_cast<size_t>(bufferMs) * 48, frames);
          bool lost = false;
          while (!ready.empty() && framesWaiting + frames > capacity) {
            overwritten += ready.front().script.frames;
            framesWaiting -= ready.front().script.frames;
            ready.pop_front();
            lost = true;
          }
          if (lost) (ready.empty() ? next : ready.front()).followsLoss = true;
        }
        framesWaiting += frames;
        ready.push_back(std::move(next));
      }
      wake = event;
    }
    if (overwritten > 0) trace("overwritten " + std::to_string(overwritten));
    if (wake != nullptr) signal(wake);
  }

  // False once stopping.
  bool pauseUntil(std::chrono::steady_clock::time_point when) {
    std::unique_lock<std::mutex> lock(mutex);
    return !stopped.wait_until(lock, when, [&] { return stopping; });
  }

  void run() {
    auto due = std::chrono::steady_clock::now();
    const std::vector<ScriptedPacket>& packets = script().packets;
    for (size_t i = 0; i < packets.size();) {
      due += std::chrono::milliseconds(packets[i].afterMs);
      if (!pauseUntil(due)) return;
      std::vector<Ready> batch{make(packets[i++], due)};
      while (i < packets.size() && packets[i].afterMs == 0)
        batch.push_back(make(packets[i++], due));
      push(std::move(batch));
    }
    while (script().toneFrames > 0) {
      ScriptedPacket tone;
      tone.frames = script().toneFrames;
      if (script().toneIntervalMs > 0) // on the device's own clock
        due += std::chrono::nanoseconds(
            static_cast<int64_t>(script().toneIntervalMs * 1e6 * (1 + script().clockPpm * 1e-6)));
      else
        due = std::chrono::steady_clock::now(); // free-running
      if (!pauseUntil(due)) return;
      std::vector<Ready> batch;
      batch.push_back(make(tone, due));
      push(std::move(batch));
    }
  }

  void start() {
    if (!producer.joinable()) producer = std::thread([this] { run(); });
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    stopped.notify_all();
    if (producer.joinable()) producer.join();
  }
};

class CaptureClient : public ComObject<IAudioCaptureClient> {
public:
  explicit CaptureClient(std::shared_ptr<PacketSource> source)
      : ComObject("capture-client"), source_(std::move(source)) {}

  HRESULT GetNextPacketSize(UINT32* frames) override {
    *frames = 0;
    if (HRESULT hr = methodFault("GetNextPacketSize")) return hr;
    if (source_->playbackDevice >= 0 && playbackDeviceRemoved(source_->playbackDevice))
      return static_cast<HRESULT>(0x88890004); // AUDCLNT_E_DEVICE_INVALIDATED
    std::lock_guard<std::mutex> lock(source_->mutex);
    if (!source_->ready.empty()) {
      const ScriptedPacket& next = source_->ready.front().script;
      *frames = static_cast<UINT32>(next.announced >= 0 ? next.announced : next.frames);
    }
    return S_OK;
  }
  HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                    UINT64* qpcPosition) override {
    if (HRESULT hr = methodFault("GetBuffer")) return hr;
    std::lock_guard<std::mutex> lock(source_->mutex);
    if (source_->ready.empty()) return static_cast<HRESULT>(0x08890001); // AUDCLNT_S_BUFFER_EMPTY
    PacketSource::Ready& next = source_->ready.front();
    if (source_->ready.size() == 9)
      source_->stopped.notify_all(); // room for a free-running producer
    source_->framesWaiting -= next.script.frames;
    if (next.script.failGetBuffer) {
      source_->ready.pop_front();
      trace("GetBuffer " + name() + " -> 0x88890006");
      return static_cast<HRESULT>(0x88890006); // AUDCLNT_E_BUFFER_ERROR
    }
    held_ = std::move(next);
    source_->ready.pop_front();
    if (script().toneStamped && held_.samples.size() >= 8) stamp(held_.samples, sequence_++);
    *data = held_.samples.empty() ? nullptr : reinterpret_cast<BYTE*>(held_.samples.data());
    *frames = held_.script.frames;
    int64_t read = ++packetsRead;
    bool timeError = held_.script.timeError || timeErrorAt(read);
    *flags = (held_.script.silent ? AUDCLNT_BUFFERFLAGS_SILENT : 0) |
             (held_.script.gap || held_.followsLoss ? AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY : 0) |
             (timeError ? AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR : 0);
    if (devicePosition != nullptr) *devicePosition = framesRead_;
    if (qpcPosition != nullptr)
      *qpcPosition = held_.readyAt + (timeError ? kUnreliableTimeOffset : 0);
    framesRead_ += held_.script.frames;
    return S_OK;
  }
  HRESULT ReleaseBuffer(UINT32 frames) override {
    if (HRESULT hr = methodFault("ReleaseBuffer")) return hr;
    if (tracing()) trace("ReleaseBuffer " + name() + " " + std::to_string(frames));
    return S_OK;
  }

private:
  // The time the packet is handed to the reader, in its first three frames,
  // 17 bits each, and its number in the fourth: exact in single precision and
  // through the mono mix.
  static void stamp(std::vector<float>& samples, int64_t sequence) {
    samples[6] = samples[7] = static_cast<float>(sequence & 0xFFFFFF);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    for (int k = 0; k < 3; ++k)
      samples[2 * k] = samples[2 * k + 1] = static_cast<float>((ns >> (17 * (2 - k))) & 0x1FFFF);
  }

  std::shared_ptr<PacketSource> source_;
  PacketSource::Ready held_;
  int64_t sequence_ = 0;
  UINT64 framesRead_ = 0;
};

class AudioClient : public ComObject<IAudioClient> {
public:
  AudioClient(uint32_t targetPid, bool includeTree)
      : ComObject("audio-client"), source_(std::make_shared<PacketSource>()) {
    source_->audible = audibleSessions(targetPid, includeTree);
  }
  // A client of the playback device `device`: it hears all of its sessions.
  explicit AudioClient(int device)
      : ComObject("audio-client"), source_(std::make_shared<PacketSource>()) {
    for (const ScriptedSession& session : script().sessions)
      if (session.state == 1) source_->audible.push_back(session);
    source_->playbackDevice = device;
  }
  ~AudioClient() override { source_->stop(); }

  HRESULT QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (HRESULT hr = methodFault("QueryInterface")) return hr;
    if (riid == kIidAudioClient || riid == kIidUnknown) {
      AddRef();
      *out = static_cast<IAudioClient*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME buffer,
                     REFERENCE_TIME period, const WAVEFORMATEX* f, const GUID* session) override {
    HRESULT hr = script().initializeResult;
    if (SUCCEEDED(hr)) hr = methodFault("Initialize");
    trace("Initialize " + name() + " mode " + std::to_string(mode) + " flags " + hex(flags) +
          " buffer " + std::to_string(buffer) + " period " + std::to_string(period) + " format " +
          std::to_string(f->wFormatTag) + " " + std::to_string(f->nChannels) + " " +
          std::to_string(f->nSamplesPerSec) + " " + std::to_string(f->nAvgBytesPerSec) + " " +
          std::to_string(f->nBlockAlign) + " " + std::to_string(f->wBitsPerSample) + " " +
          std::to_string(f->cbSize) + " session " + (session == nullptr ? "none" : "given") +
          " -> " + hresultText(hr));
    if (SUCCEEDED(hr) && source_->playbackDevice >= 0) {
      hr = playbackStreamRefusal(flags, *f);
      if (FAILED(hr)) trace("Initialize " + name() + " refused -> " + hresultText(hr));
      loopback_ = (flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
    }
    if (SUCCEEDED(hr))
      source_->bufferMs =
          script().deviceBufferMs >= 0 ? script().deviceBufferMs : static_cast<int>(buffer / 10000);
    return hr;
  }
  HRESULT Start() override {
    if (HRESULT hr = methodFault("Start")) return hr;
    trace("Start " + name());
    source_->start();
    return S_OK;
  }
  // A failed Stop still stops: the client is released right after it.
  HRESULT Stop() override {
    trace("Stop " + name());
    source_->stop();
    return methodFault("Stop");
  }
  HRESULT SetEventHandle(HANDLE event) override {
    if (HRESULT hr = methodFault("SetEventHandle")) return hr;
    std::lock_guard<std::mutex> lock(source_->mutex);
    source_->event = event;
    return S_OK;
  }
  HRESULT GetService(REFIID riid, void** out) override {
    *out = nullptr;
    HRESULT hr = script().getServiceResult;
    if (SUCCEEDED(hr)) hr = methodFault("GetService");
    if (SUCCEEDED(hr) && !(riid == kIidAudioCaptureClient)) hr = E_NOINTERFACE;
    if (SUCCEEDED(hr) && source_->playbackDevice >= 0 && !loopback_) hr = kWrongEndpointType;
    if (SUCCEEDED(hr)) *out = static_cast<IAudioCaptureClient*>(new CaptureClient(source_));
    trace("GetService " + name() + " -> " + hresultText(hr));
    return hr;
  }

private:
  // A playback device's stream in shared mode: the mix format, or any PCM
  // or float format with the engine's conversion.
  static HRESULT playbackStreamRefusal(DWORD flags, const WAVEFORMATEX& f) {
    bool mixFormat = f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT && f.nChannels == 2 &&
                     f.nSamplesPerSec == 48000 && f.wBitsPerSample == 32 && f.nBlockAlign == 8;
    return mixFormat || (flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) != 0 ? S_OK
                                                                          : kUnsupportedFormat;
  }

  std::shared_ptr<PacketSource> source_;
  bool loopback_ = false;
};

class ActivateOperation : public ComObject<IActivateAudioInterfaceAsyncOperation> {
public:
  ActivateOperation(uint32_t targetPid, bool includeTree)
      : ComObject("activate-operation"), targetPid_(targetPid), includeTree_(includeTree) {}
  HRESULT GetActivateResult(HRESULT* result, IUnknown** activated) override {
    const ScriptedActivation& a = script().activationOf(targetPid_);
    *activated = nullptr;
    if (HRESULT hr = methodFault("GetActivateResult")) return hr;
    *result = a.outcome == ActivationOutcome::FailureCode ? a.result : S_OK;
    if (a.outcome == ActivationOutcome::Complete)
      *activated = static_cast<IAudioClient*>(new AudioClient(targetPid_, includeTree_));
    else if (a.outcome == ActivationOutcome::NoAudioClient)
      *activated = new ComObject<IUnknown>("unknown-object");
    trace("GetActivateResult " + name() + " -> " + hresultText(*result));
    return S_OK;
  }

private:
  uint32_t targetPid_;
  bool includeTree_;
};

// A session's peak meter.
class SessionMeter : public ComObject<IAudioMeterInformation> {
public:
  explicit SessionMeter(const ScriptedSession& s) : ComObject("session-meter"), session_(s) {}
  HRESULT GetPeakValue(float* peak) override {
    if (peak == nullptr) return E_POINTER;
    *peak = 0;
    if (HRESULT hr = methodFault("GetPeakValue")) return hr;
    *peak = sessionPeakNow(session_);
    return S_OK;
  }
  HRESULT GetMeteringChannelCount(UINT* channels) override {
    if (channels == nullptr) return E_POINTER;
    *channels = 2;
    return S_OK;
  }
  HRESULT GetChannelsPeakValues(UINT32 count, float* peaks) override {
    if (peaks == nullptr || count != 2) return E_INVALIDARG;
    peaks[0] = peaks[1] = sessionPeakNow(session_);
    return S_OK;
  }
  HRESULT QueryHardwareSupport(DWORD* mask) override {
    if (mask == nullptr) return E_POINTER;
    *mask = 0; // a software meter
    return S_OK;
  }

private:
  ScriptedSession session_;
};

class SessionControl : public ComObject<IAudioSessionControl2> {
public:
  explicit SessionControl(const ScriptedSession& s) : ComObject("session-control"), session_(s) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (HRESULT hr = methodFault("QueryInterface")) return hr;
    if (riid == kIidAudioSessionControl2 && session_.hasControl2) {
      AddRef();
      *out = static_cast<IAudioSessionControl2*>(this);
      return S_OK;
    }
    if (riid == kIidAudioMeterInformation && !session_.meterFails) {
      *out = static_cast<IAudioMeterInformation*>(new SessionMeter(session_));
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetState(AudioSessionState* state) override {
    if (HRESULT hr = methodFault("GetState")) return hr;
    *state = static_cast<AudioSessionState>(session_.state);
    return S_OK;
  }
  HRESULT GetProcessId(DWORD* pid) override {
    if (HRESULT hr = methodFault("GetProcessId")) return hr;
    *pid = session_.pid;
    return S_OK;
  }

private:
  ScriptedSession session_;
};

class SessionEnumerator : public ComObject<IAudioSessionEnumerator> {
public:
  SessionEnumerator() : ComObject("session-enumerator") {}
  HRESULT GetCount(int* count) override {
    if (HRESULT hr = methodFault("GetCount")) return hr;
    *count = static_cast<int>(script().sessions.size());
    return S_OK;
  }
  HRESULT GetSession(int index, IAudioSessionControl** session) override {
    *session = nullptr;
    const auto& sessions = script().sessions;
    if (index < 0 || static_cast<size_t>(index) >= sessions.size()) return E_INVALIDARG;
    if (sessions[index].failGetSession) return E_FAIL;
    if (HRESULT hr = methodFault("GetSession")) return hr;
    *session = new SessionControl(sessions[index]);
    return S_OK;
  }
};

class SessionManager : public ComObject<IAudioSessionManager2> {
public:
  SessionManager() : ComObject("session-manager") {}
  HRESULT GetSessionEnumerator(IAudioSessionEnumerator** out) override {
    *out = nullptr;
    if (HRESULT hr = methodFault("GetSessionEnumerator")) return hr;
    *out = new SessionEnumerator();
    return S_OK;
  }
};

// A playback device: 0, or 1 once the default has changed to it.
class Device : public ComObject<IMMDevice> {
public:
  explicit Device(int index) : ComObject("device"), index_(index) {}
  HRESULT Activate(REFIID iid, DWORD context, PROPVARIANT* params, void** out) override {
    *out = nullptr;
    bool known = iid == kIidAudioSessionManager2 || iid == kIidAudioClient;
    HRESULT hr = known ? methodFault("Activate") : E_NOINTERFACE;
    if (SUCCEEDED(hr) && playbackDeviceRemoved(index_))
      hr = static_cast<HRESULT>(0x88890004); // AUDCLNT_E_DEVICE_INVALIDATED
    if (SUCCEEDED(hr) && iid == kIidAudioClient) {
      notePlaybackClient();
      *out = static_cast<IAudioClient*>(new AudioClient(index_));
    } else if (SUCCEEDED(hr)) {
      *out = static_cast<IAudioSessionManager2*>(new SessionManager());
    }
    trace("Activate " + name() + " context " + hex(context) + " params " +
          (params == nullptr ? "none" : "given") + " -> " + hresultText(hr));
    return hr;
  }
  HRESULT GetId(LPWSTR* id) override {
    *id = nullptr;
    if (HRESULT hr = methodFault("GetId")) return hr;
    std::u16string text = playbackDeviceId(index_);
    *id = static_cast<WCHAR*>(std::calloc(text.size() + 1, sizeof(WCHAR)));
    if (*id == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*id, text.data(), text.size() * sizeof(WCHAR));
    return S_OK;
  }

private:
  const int index_;
};

class DeviceEnumeratorObject : public ComObject<IMMDeviceEnumerator> {
public:
  DeviceEnumeratorObject() : ComObject("device-enumerator") {}
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** out) override {
    *out = nullptr;
    // This machine has no capture device: only a playback device is a default.
    HRESULT hr = flow != eRender && flow != eCapture    ? E_INVALIDARG
                 : script().endpoint && flow == eRender ? methodFault("GetDefaultAudioEndpoint")
                                                        : kErrorNotFound;
    int device = defaultPlaybackDevice();
    if (SUCCEEDED(hr) && device < 0) hr = kErrorNotFound;
    if (SUCCEEDED(hr)) *out = new Device(device);
    trace("GetDefaultAudioEndpoint " + std::to_string(flow) + " " + std::to_string(role) + " -> " +
          hresultText(hr));
    return hr;
  }
};

// Apartment entries per thread. Not a thread_local: the dynamic TLS of a
// library loaded with dlopen is freed by the loader in a way ThreadSanitizer
// cannot see, and a new thread's block reused that memory (a false report).
std::mutex apartmentsMutex;
std::map<std::thread::id, int> apartmentEntries;

// Completions still to come. A process may exit while one waits out its
// delay; the platform's references it holds (the handler, the operation,
// and what the handler holds) are not the module's, so at exit the pending
// completions are delivered at once and waited for before the alive objects
// are listed.
struct PendingCompletions {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  bool exiting = false;
};

PendingCompletions& pendingCompletions() {
  static auto* pending = new PendingCompletions(); // outlives every static destructor
  return *pending;
}

void completePendingAtExit() {
  PendingCompletions& p = pendingCompletions();
  std::unique_lock<std::mutex> lock(p.mutex);
  p.exiting = true;
  p.changed.notify_all();
  // Bounded: an exit must never hang on a stand-in.
  p.changed.wait_for(lock, std::chrono::seconds(2), [&] { return p.count == 0; });
}

void completeLater(IActivateAudioInterfaceCompletionHandler* handler,
                   IActivateAudioInterfaceAsyncOperation* op, int delayMs) {
  static const bool hooked = (beforeAliveReport(completePendingAtExit), true);
  (void)hooked;
  PendingCompletions& p = pendingCompletions();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    ++p.count;
  }
  std::thread([handler, op, delayMs, &p] {
    bool early = false;
    {
      std::unique_lock<std::mutex> lock(p.mutex);
      early =
          p.changed.wait_for(lock, std::chrono::milliseconds(delayMs), [&] { return p.exiting; });
    }
    trace(early ? "ActivateCompleted at exit" : "ActivateCompleted");
    handler->ActivateCompleted(op);
    handler->Release();
    op->Release();
    std::lock_guard<std::mutex> lock(p.mutex);
    --p.count;
    p.changed.notify_all();
  }).detach();
}

} // namespace

bool processExitedBy(uint32_t pid, int64_t monotonicNs) {
  auto found = script().processes.find(pid);
  if (found == script().processes.end()) return false;
  if (found->second.gone) return true;
  std::lock_guard<std::mutex> lock(exitsMutex);
  auto exit = exitTimes.find(pid);
  return exit != exitTimes.end() &&
         std::chrono::duration_cast<std::chrono::nanoseconds>(exit->second.time_since_epoch())
                 .count() <= monotonicNs;
}

} // namespace sim

using namespace sim;

HRESULT CoInitializeEx(void*, DWORD coInit) {
  HRESULT hr = script().comInitResult;
  if (SUCCEEDED(hr)) hr = fault("CoInitializeEx");
  if (SUCCEEDED(hr)) {
    std::lock_guard<std::mutex> lock(apartmentsMutex);
    ++apartmentEntries[std::this_thread::get_id()];
  }
  trace("CoInitializeEx " + std::to_string(coInit) + " -> " + hresultText(hr));
  return hr;
}

namespace sim {
bool inComApartment() {
  std::lock_guard<std::mutex> lock(apartmentsMutex);
  return apartmentEntries.count(std::this_thread::get_id()) > 0;
}
} // namespace sim

void CoUninitialize() {
  // A call without a matching successful entry on this thread is a fault.
  bool balanced = false;
  {
    std::lock_guard<std::mutex> lock(apartmentsMutex);
    auto found = apartmentEntries.find(std::this_thread::get_id());
    balanced = found != apartmentEntries.end();
    if (balanced && --found->second == 0) apartmentEntries.erase(found);
  }
  trace(balanced ? "CoUninitialize" : "CoUninitialize unbalanced");
}

HRESULT CoCreateFreeThreadedMarshaler(IUnknown* outer, IUnknown** marshaler) {
  *marshaler = nullptr;
  if (HRESULT hr = fault("CoCreateFreeThreadedMarshaler")) return hr;
  *marshaler = static_cast<IMarshal*>(new FreeThreadedMarshaler());
  trace(std::string("CoCreateFreeThreadedMarshaler outer ") +
        (outer == nullptr ? "none" : "given"));
  return S_OK;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown*, DWORD context, REFIID riid, void** out) {
  *out = nullptr;
  bool media = false;
  HRESULT made = createMediaObject(clsid, riid, out, media);
  if (media) return made;
  HRESULT hr = clsid == kClsidMMDeviceEnumerator && riid == kIidMMDeviceEnumerator
                   ? fault("CoCreateInstance")
                   : static_cast<HRESULT>(0x80040154); // REGDB_E_CLASSNOTREG
  if (SUCCEEDED(hr)) *out = static_cast<IMMDeviceEnumerator*>(new DeviceEnumeratorObject());
  trace("CoCreateInstance MMDeviceEnumerator context " + hex(context) + " -> " + hresultText(hr));
  return hr;
}

HRESULT ActivateAudioInterfaceAsync(LPCWSTR path, REFIID riid, PROPVARIANT* params,
                                    IActivateAudioInterfaceCompletionHandler* handler,
                                    IActivateAudioInterfaceAsyncOperation** operation) {
  const AudioScript& a = script();
  *operation = nullptr;
  std::string block = "none";
  ProcessLoopbackParams p{0, 0, kLoopbackExcludeTargetTree};
  if (params != nullptr && params->vt == VT_BLOB && params->blob.cbSize == 12) {
    std::memcpy(&p, params->blob.pBlobData, sizeof p);
    block = std::to_string(p.activationType) + " " + std::to_string(p.targetProcessId) + " " +
            std::to_string(p.loopbackMode);
  }
  const ScriptedActivation& outcome = a.activationOf(p.targetProcessId);
  HRESULT hr = outcome.outcome == ActivationOutcome::Refused ? outcome.result
                                                             : fault("ActivateAudioInterfaceAsync");
  trace("ActivateAudioInterfaceAsync " + wideToUtf8(path) + " " +
        (riid == kIidAudioClient ? "IAudioClient" : "other") + " vt " +
        std::to_string(params != nullptr ? params->vt : 0) + " params " + block + " -> " +
        hresultText(hr));
  if (FAILED(hr)) return hr;

  auto* op = new ActivateOperation(p.targetProcessId, p.loopbackMode == kLoopbackIncludeTargetTree);
  *operation = op; // the caller's reference
  if (outcome.outcome == ActivationOutcome::Never) {
    // The platform holds on to both and never calls back.
    static std::mutex heldMutex;
    // Reachable to the end (never destroyed), like the platform's own references.
    static auto* held = new std::vector<IUnknown*>();
    handler->AddRef();
    op->AddRef();
    std::lock_guard<std::mutex> lock(heldMutex);
    held->push_back(handler);
    held->push_back(op);
    return S_OK;
  }
  handler->AddRef();
  op->AddRef();
  completeLater(handler, op, a.completionDelayMs);
  return S_OK;
}

HANDLE CreateEventW(SECURITY_ATTRIBUTES*, BOOL manualReset, BOOL initialState, LPCWSTR) {
  if (injectFault("CreateEventW")) return nullptr;
  return new SimEvent(manualReset != 0, initialState != 0);
}

BOOL SetEvent(HANDLE handle) {
  if (injectFault("SetEvent")) return FALSE;
  return signal(handle) ? TRUE : FALSE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  using Clock = std::chrono::steady_clock;
  std::vector<SimEvent*> events;
  std::vector<SimProcess*> processes;
  std::vector<SimTimer*> timers;
  for (DWORD i = 0; i < count; ++i) {
    auto* handle = static_cast<SimHandle*>(handles[i]);
    events.push_back(dynamic_cast<SimEvent*>(handle));
    processes.push_back(dynamic_cast<SimProcess*>(handle));
    timers.push_back(dynamic_cast<SimTimer*>(handle));
    if (events.back() == nullptr && processes.back() == nullptr && timers.back() == nullptr)
      return WAIT_FAILED;
  }
  if (count == 0 || waitAll ||
      injectFault(count == 1 ? "WaitForSingleObject" : "WaitForMultipleObjects"))
    return WAIT_FAILED;
  std::unique_lock<std::mutex> lock(eventsMutex);
  DWORD which = WAIT_TIMEOUT;
  auto anySet = [&] {
    Clock::time_point now = Clock::now();
    for (DWORD i = 0; i < count; ++i)
      if ((events[i] != nullptr && events[i]->signaled) ||
          (processes[i] != nullptr && processes[i]->exits && now >= processes[i]->exitAt) ||
          (timers[i] != nullptr && timers[i]->armed && now >= timers[i]->due)) {
        which = WAIT_OBJECT_0 + i;
        return true;
      }
    return false;
  };
  Clock::time_point limit = milliseconds == INFINITE
                                ? Clock::time_point::max()
                                : Clock::now() + std::chrono::milliseconds(milliseconds);
  while (!anySet()) {
    Clock::time_point wake = limit;
    for (SimProcess* process : processes)
      if (process != nullptr && process->exits) wake = std::min(wake, process->exitAt);
    for (SimTimer* timer : timers)
      if (timer != nullptr && timer->armed) wake = std::min(wake, timer->due);
    if (wake == Clock::time_point::max())
      eventsChanged.wait(lock);
    else
      eventsChanged.wait_until(lock, wake);
    if (Clock::now() >= limit && !anySet()) return WAIT_TIMEOUT;
  }
  SimEvent* woken = events[which - WAIT_OBJECT_0];
  if (woken != nullptr && !woken->manualReset) woken->signaled = false;
  // A synchronization timer (the only kind modelled) is reset by the wait it ends.
  if (SimTimer* timer = timers[which - WAIT_OBJECT_0]) timer->armed = false;
  return which;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  if (auto* timer = dynamic_cast<SimTimer*>(static_cast<SimHandle*>(handle))) {
    std::chrono::steady_clock::time_point due;
    {
      std::lock_guard<std::mutex> lock(eventsMutex);
      if (!timer->armed) return WAIT_TIMEOUT;
      due = timer->due;
      timer->armed = false;
    }
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    if (milliseconds != INFINITE && limit < due) {
      std::this_thread::sleep_until(limit);
      return WAIT_TIMEOUT;
    }
    std::this_thread::sleep_until(due);
    return WAIT_OBJECT_0;
  }
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

HANDLE CreateWaitableTimerExW(SECURITY_ATTRIBUTES*, LPCWSTR, DWORD flags, DWORD) {
  if (injectFault("CreateWaitableTimerExW")) return nullptr;
  trace("CreateWaitableTimerExW flags " + hex(flags));
  return new SimTimer();
}

// Only relative due times, in 100 ns units, are modelled.
BOOL SetWaitableTimer(HANDLE handle, const LARGE_INTEGER* due, LONG, PTIMERAPCROUTINE, void*,
                      BOOL) {
  auto* timer = dynamic_cast<SimTimer*>(static_cast<SimHandle*>(handle));
  if (timer == nullptr || due == nullptr || due->QuadPart >= 0 || injectFault("SetWaitableTimer"))
    return FALSE;
  std::lock_guard<std::mutex> lock(eventsMutex);
  timer->due = std::chrono::steady_clock::now() + std::chrono::nanoseconds(-due->QuadPart * 100);
  timer->armed = true;
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  if (handle == nullptr) return FALSE;
  auto* object = static_cast<SimHandle*>(handle);
  trace("CloseHandle " + object->name);
  delete object;
  return TRUE;
}

DWORD GetCurrentProcessId() {
  return static_cast<DWORD>(getpid());
}

// The calling thread's last error, as kernel calls that fail leave it. Not a
// thread_local, for the reason the apartment entries are not.
namespace {
std::mutex lastErrorsMutex;
std::map<std::thread::id, DWORD> lastErrors;
void setLastError(DWORD error) {
  std::lock_guard<std::mutex> lock(lastErrorsMutex);
  lastErrors[std::this_thread::get_id()] = error;
}
} // namespace

DWORD GetLastError() {
  std::lock_guard<std::mutex> lock(lastErrorsMutex);
  auto found = lastErrors.find(std::this_thread::get_id());
  return found == lastErrors.end() ? 0 : found->second;
}

// A process the scenario does not name exists but cannot be opened (another
// user's); `gone` names one that has exited.
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid) {
  const auto& processes = script().processes;
  auto found = processes.find(pid);
  bool opens = found != processes.end() && !found->second.openFails && !found->second.gone &&
               !injectFault("OpenProcess");
  if (!opens) setLastError(found != processes.end() && found->second.gone ? 87 : 5);
  trace("OpenProcess " + std::to_string(pid) + " access " + hex(access) + " inherit " +
        std::to_string(inherit) + " -> " + (opens ? "opened" : "failed"));
  return opens ? new SimProcess(pid, found->second.exitsAfterMs) : nullptr;
}

BOOL QueryFullProcessImageNameW(HANDLE handle, DWORD, LPWSTR name, PDWORD size) {
  auto* process = dynamic_cast<SimProcess*>(static_cast<SimHandle*>(handle));
  if (process == nullptr || size == nullptr || injectFault("QueryFullProcessImageNameW"))
    return FALSE;
  std::u16string path = utf8ToUtf16(script().processes.at(process->pid).path);
  if (path.size() + 1 > *size) return FALSE; // ERROR_INSUFFICIENT_BUFFER
  std::copy(path.begin(), path.end(), name);
  name[path.size()] = 0;
  *size = static_cast<DWORD>(path.size());
  return TRUE;
}
