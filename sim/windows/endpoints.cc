// Stand-in sound endpoints. The default playback device hands out its
// session manager (audio.cc); a capture device plays a sine in its own
// format (rate, channels, 16-bit PCM or float) and hands out shared-mode
// audio clients. As the real engine does, a client that asks for a format
// other than the mix format (float at the device's rate and channel count) is
// refused with AUDCLNT_E_UNSUPPORTED_FORMAT unless it asked for the engine's
// conversion (AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM), which then resamples (by
// linear interpolation), maps the channels and converts the samples.
//
// A device scripted as removed goes to DEVICE_STATE_NOTPRESENT that long
// after the first activation of any capture client in the process: its
// clients answer AUDCLNT_E_DEVICE_INVALIDATED from then on, the registered
// notification clients hear OnDeviceStateChanged and, when it was the
// default, OnDefaultDeviceChanged for each role with the next device marked
// default (null when none is left).
#include "endpoints.h"

#include "com_object.h"
#include "platform/audio_ids.h"
#include "scenario.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace tarvim;

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr HRESULT kDeviceInvalidated = static_cast<HRESULT>(0x88890004);
constexpr HRESULT kNotInitialized = static_cast<HRESULT>(0x88890001);
constexpr HRESULT kAlreadyInitialized = static_cast<HRESULT>(0x88890002);
constexpr HRESULT kWrongEndpointType = static_cast<HRESULT>(0x88890003);
constexpr HRESULT kUnsupportedFormat = static_cast<HRESULT>(0x88890008);
constexpr HRESULT kEventHandleNotExpected = static_cast<HRESULT>(0x88890014);
constexpr HRESULT kEventHandleNotSet = static_cast<HRESULT>(0x88890015);
constexpr HRESULT kBufferEmpty = static_cast<HRESULT>(0x08890001);
constexpr HRESULT kOutOfOrder = static_cast<HRESULT>(0x88890007); // AUDCLNT_E_OUT_OF_ORDER

const std::u16string kRenderId = u"{0.0.0.00000000}.{render-1}";
const std::u16string kRenderName = u"Alto-falantes (stand-in)";

const std::vector<ScriptedCaptureEndpoint>& captureDevices() {
  return scenario().audio.captureEndpoints;
}

std::string hexText(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

WCHAR* taskMemoryText(const std::u16string& text) {
  auto* copy = static_cast<WCHAR*>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size() * sizeof(WCHAR));
  copy[text.size()] = 0;
  return copy;
}

std::u16string textOf(const WCHAR* text) {
  return text == nullptr ? std::u16string() : std::u16string(text);
}

// --- the capture devices' removal, and the notifications --------------------

struct Endpoints {
  std::mutex mutex;
  std::condition_variable changed;
  bool activated = false;
  Clock::time_point firstActivation;
  std::vector<bool> removed = std::vector<bool>(captureDevices().size(), false);
  std::vector<IMMNotificationClient*> listeners; // called under the mutex
  bool exiting = false;
  bool removing = false; // the removal thread runs
};

Endpoints& endpoints() {
  static auto* state = new Endpoints(); // outlives every static destructor
  return *state;
}

bool removedNow(size_t device) {
  Endpoints& e = endpoints();
  std::lock_guard<std::mutex> lock(e.mutex);
  return e.removed[device];
}

// The first device marked default that is still there; -1 when none is.
int defaultCaptureLocked(const Endpoints& e) {
  for (size_t i = 0; i < captureDevices().size(); ++i)
    if (captureDevices()[i].isDefault && !e.removed[i]) return static_cast<int>(i);
  return -1;
}

void removeLocked(Endpoints& e, size_t device) {
  bool wasDefault = defaultCaptureLocked(e) == static_cast<int>(device);
  e.removed[device] = true;
  std::u16string id = utf8ToUtf16(captureDevices()[device].id);
  trace("capture endpoint removed " + captureDevices()[device].id);
  for (IMMNotificationClient* listener : e.listeners)
    listener->OnDeviceStateChanged(id.c_str(), DEVICE_STATE_NOTPRESENT);
  if (!wasDefault) return;
  int next = defaultCaptureLocked(e);
  std::u16string nextId = next < 0 ? std::u16string() : utf8ToUtf16(captureDevices()[next].id);
  for (ERole role : {eConsole, eMultimedia, eCommunications})
    for (IMMNotificationClient* listener : e.listeners)
      listener->OnDefaultDeviceChanged(eCapture, role, next < 0 ? nullptr : nextId.c_str());
}

void removeOnSchedule() {
  Endpoints& e = endpoints();
  std::unique_lock<std::mutex> lock(e.mutex);
  for (;;) {
    int due = -1;
    for (size_t i = 0; i < captureDevices().size(); ++i)
      if (!e.removed[i] && captureDevices()[i].removedAfterMs >= 0 &&
          (due < 0 || captureDevices()[i].removedAfterMs < captureDevices()[due].removedAfterMs))
        due = static_cast<int>(i);
    if (due < 0 || e.exiting) break;
    Clock::time_point at =
        e.firstActivation + std::chrono::milliseconds(captureDevices()[due].removedAfterMs);
    if (e.changed.wait_until(lock, at, [&] { return e.exiting; })) break;
    removeLocked(e, static_cast<size_t>(due));
  }
  e.removing = false;
  e.changed.notify_all();
}

void stopRemovalsAtExit() {
  Endpoints& e = endpoints();
  std::unique_lock<std::mutex> lock(e.mutex);
  e.exiting = true;
  e.changed.notify_all();
  e.changed.wait_for(lock, std::chrono::seconds(2), [&] { return !e.removing; });
}

// The clock of every scripted removal starts here.
void noteActivation() {
  Endpoints& e = endpoints();
  std::lock_guard<std::mutex> lock(e.mutex);
  if (e.activated) return;
  e.activated = true;
  e.firstActivation = Clock::now();
  bool scheduled =
      std::any_of(captureDevices().begin(), captureDevices().end(),
                  [](const ScriptedCaptureEndpoint& d) { return d.removedAfterMs >= 0; });
  if (!scheduled) return;
  beforeAliveReport(stopRemovalsAtExit);
  e.removing = true;
  std::thread(removeOnSchedule).detach();
}

// --- formats and the engine's conversion -----------------------------------

struct Format {
  uint32_t rate = 48000;
  uint32_t channels = 2;
  bool isFloat = true;
  uint32_t bits = 32;
  uint32_t frameBytes() const { return channels * bits / 8; }
};

// The shared-mode mix format of a device: float at its rate and channels.
Format mixFormatOf(const ScriptedCaptureEndpoint& device) {
  return {device.rate, device.channels, true, 32};
}

// A format the engine can convert to: PCM 16 or float 32, plain or
// extensible, with consistent fields.
bool readFormat(const WAVEFORMATEX* f, Format& format) {
  if (f == nullptr) return false;
  WORD tag = f->wFormatTag;
  if (tag == WAVE_FORMAT_EXTENSIBLE) {
    if (f->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) return false;
    const auto& extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(*f);
    if (extensible.Samples.wValidBitsPerSample != f->wBitsPerSample) return false;
    tag = extensible.SubFormat == waveFormatSubtype(WAVE_FORMAT_IEEE_FLOAT) ? WAVE_FORMAT_IEEE_FLOAT
          : extensible.SubFormat == waveFormatSubtype(WAVE_FORMAT_PCM)      ? WAVE_FORMAT_PCM
                                                                            : 0;
  }
  bool isFloat = tag == WAVE_FORMAT_IEEE_FLOAT && f->wBitsPerSample == 32;
  bool isPcm = tag == WAVE_FORMAT_PCM && f->wBitsPerSample == 16;
  if ((!isFloat && !isPcm) || f->nChannels < 1 || f->nChannels > 8 || f->nSamplesPerSec < 8000 ||
      f->nSamplesPerSec > 384000)
    return false;
  format = {f->nSamplesPerSec, f->nChannels, isFloat, f->wBitsPerSample};
  return f->nBlockAlign == format.frameBytes() &&
         f->nAvgBytesPerSec == format.rate * format.frameBytes();
}

bool sameFormat(const Format& a, const Format& b) {
  return a.rate == b.rate && a.channels == b.channels && a.isFloat == b.isFloat && a.bits == b.bits;
}

float quantized16(float value) {
  float clamped = std::max(-1.0f, std::min(1.0f, value));
  return static_cast<float>(static_cast<int16_t>(std::lround(clamped * 32767.0f))) / 32767.0f;
}

// One packet the client hands out, in the client's format.
struct Packet {
  std::vector<uint8_t> bytes;
  uint32_t frames = 0;
  UINT64 position = 0; // performance counter (100 ns units) at its first frame
  bool followsLoss = false;
};

UINT64 counterAt(Clock::time_point when) {
  return static_cast<UINT64>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count() / 100);
}

// The device's sine, made every 10 ms in the device's own format and
// converted to the client's; like the engine, it keeps only the buffer the
// client asked for and overwrites the oldest when it is not read in time.
struct DeviceStream {
  DeviceStream(size_t device, Format client) : device(device), client(client) {}
  const size_t device;
  const Format client;
  std::mutex mutex;
  std::condition_variable stopped;
  std::deque<Packet> ready;
  uint32_t framesWaiting = 0;
  uint32_t capacityFrames = 0;
  HANDLE event = nullptr;
  bool stopping = false;
  std::thread producer;
  int64_t deviceFrame = 0;    // frames the device made
  std::vector<float> pending; // device frames not yet used by the resampler, each channel
  double nextInput = 0;       // where the next output frame falls, in pending's frames

  void makeDeviceFrames(uint32_t count, std::vector<float>& out) {
    const ScriptedCaptureEndpoint& d = captureDevices()[device];
    for (uint32_t i = 0; i < count; ++i, ++deviceFrame) {
      double cycles = std::fmod(d.toneHz * static_cast<double>(deviceFrame) / d.rate, 1.0);
      float value = d.level * static_cast<float>(std::sin(2 * M_PI * cycles));
      if (d.bits == 16) value = quantized16(value);
      for (uint32_t c = 0; c < d.channels; ++c)
        out.push_back(value);
    }
  }

  float inputChannel(size_t frame, uint32_t c) const {
    uint32_t inChannels = captureDevices()[device].channels;
    if (client.channels == 1 && inChannels > 1) {
      float sum = 0;
      for (uint32_t k = 0; k < inChannels; ++k)
        sum += pending[frame * inChannels + k];
      return sum / static_cast<float>(inChannels);
    }
    if (inChannels == 1) return pending[frame];
    return c < inChannels ? pending[frame * inChannels + c] : 0.0f;
  }

  void putSample(std::vector<uint8_t>& bytes, float value) const {
    if (client.isFloat) {
      uint8_t raw[4];
      std::memcpy(raw, &value, 4);
      bytes.insert(bytes.end(), raw, raw + 4);
    } else {
      float clamped = std::max(-1.0f, std::min(1.0f, value));
      auto sample = static_cast<int16_t>(std::lround(clamped * 32767.0f));
      uint8_t raw[2];
      std::memcpy(raw, &sample, 2);
      bytes.insert(bytes.end(), raw, raw + 2);
    }
  }

  // 10 ms of the device, converted: the output frames whose place falls
  // between two device frames already made.
  Packet convertTick(Clock::time_point when) {
    const ScriptedCaptureEndpoint& d = captureDevices()[device];
    makeDeviceFrames(d.rate / 100, pending);
    Packet packet;
    packet.position = counterAt(when);
    size_t inFrames = pending.size() / d.channels;
    double step = static_cast<double>(d.rate) / client.rate;
    while (nextInput + 1 < static_cast<double>(inFrames)) {
      auto at = static_cast<size_t>(nextInput);
      auto fraction = static_cast<float>(nextInput - static_cast<double>(at));
      for (uint32_t c = 0; c < client.channels; ++c) {
        float a = inputChannel(at, c), b = inputChannel(at + 1, c);
        putSample(packet.bytes, a + (b - a) * fraction);
      }
      ++packet.frames;
      nextInput += step;
    }
    auto used = static_cast<size_t>(nextInput);
    pending.erase(pending.begin(),
                  pending.begin() + static_cast<std::ptrdiff_t>(used * d.channels));
    nextInput -= static_cast<double>(used);
    return packet;
  }

  void run() {
    Clock::time_point due = Clock::now();
    for (;;) {
      due += std::chrono::milliseconds(10);
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (stopped.wait_until(lock, due, [&] { return stopping; })) return;
      }
      if (removedNow(device)) return; // a removed device makes nothing more
      Packet packet = convertTick(due);
      HANDLE wake = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex);
        bool lost = false;
        while (!ready.empty() && framesWaiting + packet.frames > capacityFrames) {
          framesWaiting -= ready.front().frames;
          ready.pop_front();
          lost = true;
        }
        if (lost) (ready.empty() ? packet : ready.front()).followsLoss = true;
        framesWaiting += packet.frames;
        ready.push_back(std::move(packet));
        wake = event;
      }
      if (wake != nullptr) SetEvent(wake);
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

class CaptureEndpointReader : public ComObject<IAudioCaptureClient> {
public:
  explicit CaptureEndpointReader(std::shared_ptr<DeviceStream> stream)
      : ComObject("capture-endpoint-reader"), stream_(std::move(stream)) {}

  HRESULT GetNextPacketSize(UINT32* frames) override {
    *frames = 0;
    if (removedNow(stream_->device)) return kDeviceInvalidated;
    if (HRESULT hr = methodFault("GetNextPacketSize")) return hr;
    std::lock_guard<std::mutex> lock(stream_->mutex);
    if (!stream_->ready.empty()) *frames = stream_->ready.front().frames;
    return S_OK;
  }
  HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                    UINT64* qpcPosition) override {
    *data = nullptr;
    *frames = 0;
    if (removedNow(stream_->device)) return kDeviceInvalidated;
    if (HRESULT hr = methodFault("GetBuffer")) return hr;
    if (holding_) return kOutOfOrder;
    std::lock_guard<std::mutex> lock(stream_->mutex);
    if (stream_->ready.empty()) return kBufferEmpty;
    held_ = std::move(stream_->ready.front());
    stream_->ready.pop_front();
    stream_->framesWaiting -= held_.frames;
    holding_ = true;
    *data = held_.bytes.empty() ? nullptr : held_.bytes.data();
    *frames = held_.frames;
    *flags = held_.followsLoss ? AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY : 0;
    if (devicePosition != nullptr) *devicePosition = framesRead_;
    if (qpcPosition != nullptr) *qpcPosition = held_.position;
    framesRead_ += held_.frames;
    return S_OK;
  }
  HRESULT ReleaseBuffer(UINT32 frames) override {
    if (removedNow(stream_->device)) return kDeviceInvalidated;
    if (HRESULT hr = methodFault("ReleaseBuffer")) return hr;
    if (!holding_ || (frames != 0 && frames != held_.frames)) return E_INVALIDARG;
    holding_ = false;
    return S_OK;
  }

private:
  std::shared_ptr<DeviceStream> stream_;
  Packet held_;
  bool holding_ = false;
  UINT64 framesRead_ = 0;
};

class CaptureEndpointClient : public ComObject<IAudioClient> {
public:
  explicit CaptureEndpointClient(size_t device)
      : ComObject("capture-endpoint-client"), device_(device) {}
  ~CaptureEndpointClient() override {
    if (stream_) stream_->stop();
  }

  HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME buffer, REFERENCE_TIME,
                     const WAVEFORMATEX* f, const GUID*) override {
    HRESULT hr = initialize(mode, flags, buffer, f);
    trace("Initialize " + name() + " flags " + hexText(flags) + " format " +
          (f == nullptr
               ? std::string("none")
               : std::to_string(f->wFormatTag) + " " + std::to_string(f->nChannels) + " " +
                     std::to_string(f->nSamplesPerSec) + " " + std::to_string(f->wBitsPerSample)) +
          " -> " + hresultText(hr));
    return hr;
  }
  HRESULT Start() override {
    if (removedNow(device_)) return kDeviceInvalidated;
    if (HRESULT hr = methodFault("Start")) return hr;
    if (!stream_) return kNotInitialized;
    if (eventDriven_ && !eventSet_) return kEventHandleNotSet;
    stream_->start();
    return S_OK;
  }
  HRESULT Stop() override {
    if (stream_) stream_->stop();
    return removedNow(device_) ? kDeviceInvalidated : methodFault("Stop");
  }
  HRESULT SetEventHandle(HANDLE event) override {
    if (removedNow(device_)) return kDeviceInvalidated;
    if (HRESULT hr = methodFault("SetEventHandle")) return hr;
    if (!stream_) return kNotInitialized;
    if (!eventDriven_) return kEventHandleNotExpected;
    if (event == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(stream_->mutex);
    stream_->event = event;
    eventSet_ = true;
    return S_OK;
  }
  HRESULT GetService(REFIID riid, void** out) override {
    *out = nullptr;
    if (removedNow(device_)) return kDeviceInvalidated;
    if (HRESULT hr = methodFault("GetService")) return hr;
    if (!stream_) return kNotInitialized;
    if (!(riid == kIidAudioCaptureClient)) return E_NOINTERFACE;
    *out = static_cast<IAudioCaptureClient*>(new CaptureEndpointReader(stream_));
    return S_OK;
  }
  HRESULT GetMixFormat(WAVEFORMATEX** out) override {
    *out = nullptr;
    if (removedNow(device_)) return kDeviceInvalidated;
    if (HRESULT hr = methodFault("GetMixFormat")) return hr;
    // As the engine gives it: extensible, with the speaker positions.
    Format mix = mixFormatOf(captureDevices()[device_]);
    auto* f = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
    if (f == nullptr) return E_OUTOFMEMORY;
    std::memset(f, 0, sizeof *f);
    f->Format = {WAVE_FORMAT_EXTENSIBLE,
                 static_cast<WORD>(mix.channels),
                 mix.rate,
                 mix.rate * mix.frameBytes(),
                 static_cast<WORD>(mix.frameBytes()),
                 32,
                 static_cast<WORD>(sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))};
    f->Samples.wValidBitsPerSample = 32;
    f->dwChannelMask =
        mix.channels == 1 ? 0x4 : (1u << mix.channels) - 1; // front centre; or in order
    f->SubFormat = waveFormatSubtype(WAVE_FORMAT_IEEE_FLOAT);
    *out = &f->Format;
    return S_OK;
  }

private:
  HRESULT initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME buffer,
                     const WAVEFORMATEX* f) {
    if (removedNow(device_)) return kDeviceInvalidated;
    if (HRESULT hr = methodFault("Initialize")) return hr;
    if (stream_) return kAlreadyInitialized;
    if (mode != AUDCLNT_SHAREMODE_SHARED) return kUnsupportedFormat; // no exclusive mode here
    if ((flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0) return kWrongEndpointType;
    Format asked;
    if (!readFormat(f, asked)) return kUnsupportedFormat;
    bool converts = (flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) != 0;
    if (!converts && !sameFormat(asked, mixFormatOf(captureDevices()[device_])))
      return kUnsupportedFormat;
    stream_ = std::make_shared<DeviceStream>(device_, asked);
    // The engine keeps at least what was asked for, and at least 10 ms.
    int64_t ms = std::max<int64_t>(10, buffer / 10000);
    stream_->capacityFrames = static_cast<uint32_t>(ms * asked.rate / 1000);
    eventDriven_ = (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
    return S_OK;
  }

  const size_t device_;
  std::shared_ptr<DeviceStream> stream_;
  bool eventDriven_ = false;
  bool eventSet_ = false;
};

// --- the endpoints ----------------------------------------------------------

class PropertyStore : public ComObject<IPropertyStore> {
public:
  explicit PropertyStore(std::u16string name)
      : ComObject("property-store"), name_(std::move(name)) {}
  HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    std::memset(value, 0, sizeof *value);
    if (HRESULT hr = methodFault("GetValue")) return hr;
    if (!(key.fmtid == kPkeyDeviceFriendlyName.fmtid) || key.pid != kPkeyDeviceFriendlyName.pid)
      return S_OK; // VT_EMPTY: a property the device does not have
    value->pwszVal = taskMemoryText(name_);
    if (value->pwszVal == nullptr) return E_OUTOFMEMORY;
    value->vt = VT_LPWSTR;
    return S_OK;
  }

private:
  std::u16string name_;
};

// The playback device ("device", as before) or a capture device.
class Endpoint : public ComObject<IMMDevice> {
public:
  // `capture` < 0: the playback device -1 - `capture` (0, or 1 after a
  // scripted change of the default).
  explicit Endpoint(int capture)
      : ComObject(capture < 0 ? "device" : "capture-device"), capture_(capture) {}

  HRESULT Activate(REFIID iid, DWORD context, PROPVARIANT* params, void** out) override {
    *out = nullptr;
    HRESULT hr = activate(iid, out);
    trace("Activate " + name() + " context " + hexText(context) + " params " +
          (params == nullptr ? "none" : "given") + " -> " + hresultText(hr));
    return hr;
  }
  HRESULT OpenPropertyStore(DWORD, IPropertyStore** out) override {
    *out = nullptr;
    if (HRESULT hr = methodFault("OpenPropertyStore")) return hr;
    *out = new PropertyStore(capture_ < 0 ? kRenderName : utf8ToUtf16(device().name));
    return S_OK;
  }
  HRESULT GetId(LPWSTR* id) override {
    *id = nullptr;
    if (HRESULT hr = methodFault("GetId")) return hr;
    *id = taskMemoryText(capture_ < 0 ? playbackDeviceIdOf(playback()) : utf8ToUtf16(device().id));
    return *id == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  HRESULT GetState(DWORD* state) override {
    *state = 0;
    if (HRESULT hr = methodFault("GetState")) return hr;
    bool removed = capture_ < 0 ? playbackDeviceRemovedNow(playback())
                                : removedNow(static_cast<size_t>(capture_));
    *state = removed ? DEVICE_STATE_NOTPRESENT : DEVICE_STATE_ACTIVE;
    return S_OK;
  }

private:
  const ScriptedCaptureEndpoint& device() const { return captureDevices()[capture_]; }
  int playback() const { return -1 - capture_; }

  HRESULT activate(REFIID iid, void** out) {
    if (capture_ < 0) {
      if (!(iid == kIidAudioSessionManager2) && !(iid == kIidAudioClient)) return E_NOINTERFACE;
      if (playbackDeviceRemovedNow(playback())) return kDeviceInvalidated;
      if (HRESULT hr = methodFault("Activate")) return hr;
      if (iid == kIidAudioClient)
        *out = static_cast<IAudioClient*>(newPlaybackClient(playback()));
      else
        *out = newSessionManager();
      return S_OK;
    }
    if (removedNow(static_cast<size_t>(capture_))) return kDeviceInvalidated;
    if (HRESULT hr = methodFault("Activate")) return hr;
    if (!(iid == kIidAudioClient)) return E_NOINTERFACE;
    noteActivation();
    *out = static_cast<IAudioClient*>(new CaptureEndpointClient(static_cast<size_t>(capture_)));
    return S_OK;
  }

  const int capture_;
};

class EndpointCollection : public ComObject<IMMDeviceCollection> {
public:
  explicit EndpointCollection(std::vector<int> endpoints)
      : ComObject("device-collection"), endpoints_(std::move(endpoints)) {}
  HRESULT GetCount(UINT* count) override {
    *count = 0;
    if (HRESULT hr = methodFault("GetCount")) return hr;
    *count = static_cast<UINT>(endpoints_.size());
    return S_OK;
  }
  HRESULT Item(UINT index, IMMDevice** out) override {
    *out = nullptr;
    if (HRESULT hr = methodFault("Item")) return hr;
    if (index >= endpoints_.size()) return E_INVALIDARG;
    *out = new Endpoint(endpoints_[index]);
    return S_OK;
  }

private:
  std::vector<int> endpoints_;
};

class DeviceEnumerator : public ComObject<IMMDeviceEnumerator> {
public:
  DeviceEnumerator() : ComObject("device-enumerator") {}

  HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** out) override {
    *out = nullptr;
    if (HRESULT hr = methodFault("EnumAudioEndpoints")) return hr;
    if (flow != eRender && flow != eCapture && flow != eAll) return E_INVALIDARG;
    if ((mask & ~DEVICE_STATEMASK_ALL) != 0) return E_INVALIDARG;
    std::vector<int> listed;
    if (flow != eCapture && script().endpoint && (mask & DEVICE_STATE_ACTIVE) != 0)
      listed.push_back(-1);
    if (flow != eRender)
      for (size_t i = 0; i < captureDevices().size(); ++i) {
        DWORD state = removedNow(i) ? DEVICE_STATE_NOTPRESENT : DEVICE_STATE_ACTIVE;
        if ((mask & state) != 0) listed.push_back(static_cast<int>(i));
      }
    *out = new EndpointCollection(std::move(listed));
    return S_OK;
  }
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** out) override {
    *out = nullptr;
    HRESULT hr = kErrorNotFound;
    int capture = -1;
    int playback = defaultPlaybackDeviceNow();
    if (flow == eCapture) {
      Endpoints& e = endpoints();
      std::lock_guard<std::mutex> lock(e.mutex);
      capture = defaultCaptureLocked(e);
      if (capture >= 0) hr = S_OK;
    } else if (flow == eRender && script().endpoint && playback >= 0) {
      hr = S_OK;
    } else if (flow != eRender) {
      hr = E_INVALIDARG;
    }
    if (SUCCEEDED(hr)) hr = methodFault("GetDefaultAudioEndpoint");
    if (SUCCEEDED(hr)) *out = new Endpoint(flow == eCapture ? capture : -1 - playback);
    trace("GetDefaultAudioEndpoint " + std::to_string(flow) + " " + std::to_string(role) + " -> " +
          hresultText(hr));
    return hr;
  }
  HRESULT GetDevice(const WCHAR* id, IMMDevice** out) override {
    *out = nullptr;
    if (id == nullptr) return E_POINTER;
    if (HRESULT hr = methodFault("GetDevice")) return hr;
    std::u16string wanted = textOf(id);
    if (script().endpoint && wanted == kRenderId) {
      *out = new Endpoint(-1);
      return S_OK;
    }
    if (script().endpoint && script().endpointChangeMs >= 0 && !script().endpointChangeRemoves &&
        wanted == playbackDeviceIdOf(1)) {
      *out = new Endpoint(-2);
      return S_OK;
    }
    for (size_t i = 0; i < captureDevices().size(); ++i)
      if (utf8ToUtf16(captureDevices()[i].id) == wanted) {
        *out = new Endpoint(static_cast<int>(i));
        return S_OK;
      }
    return kErrorNotFound;
  }
  HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (client == nullptr) return E_POINTER;
    if (HRESULT hr = methodFault("RegisterEndpointNotificationCallback")) return hr;
    Endpoints& e = endpoints();
    std::lock_guard<std::mutex> lock(e.mutex);
    e.listeners.push_back(client);
    trace("RegisterEndpointNotificationCallback");
    return S_OK;
  }
  // Waits for a notification being delivered to end (they are sent under the lock).
  HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (client == nullptr) return E_POINTER;
    Endpoints& e = endpoints();
    std::lock_guard<std::mutex> lock(e.mutex);
    auto found = std::find(e.listeners.begin(), e.listeners.end(), client);
    if (found == e.listeners.end()) return kErrorNotFound;
    e.listeners.erase(found);
    trace("UnregisterEndpointNotificationCallback");
    return S_OK;
  }

private:
  static const AudioScript& script() { return scenario().audio; }
};

} // namespace

IMMDeviceEnumerator* newDeviceEnumerator() {
  return new DeviceEnumerator();
}

} // namespace sim

void* CoTaskMemAlloc(SIZE_T bytes) {
  return std::malloc(bytes);
}

HRESULT PropVariantClear(PROPVARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  if (value->vt == VT_LPWSTR) CoTaskMemFree(value->pwszVal);
  std::memset(value, 0, sizeof *value);
  return S_OK;
}
