// H.264 encoder transforms of our own, for the tests under Wine (which has
// none): NV12 in and lossless H.264 out (sim/common/pcm_h264.h), with the
// ICodecAPI controls the capture sets. Two kinds, each its own COM class:
//   software  "Tarvim Test H.264 Encoder": synchronous, as Microsoft's
//             software encoder;
//   hardware  "Tarvim Test H.264 Hardware Encoder": registered with
//             MFT_ENUM_FLAG_HARDWARE and asynchronous as the GPU vendors'
//             encoders are: locked (MF_E_TRANSFORM_ASYNC_LOCKED) until
//             MF_TRANSFORM_ASYNC_UNLOCK is set, driven by METransformNeedInput
//             and METransformHaveOutput (sent from a thread of its own),
//             METransformDrainComplete after a drain, and it hands out
//             samples of its own.
// regsvr32 registers the software one (DllRegisterServer); `regsvr32 /n
// /i:software,hardware` registers the kinds named (DllInstall); regsvr32 /u
// unregisters both.
//
// TARVIM_MFT_BEHAVIOUR, read when a transform is made, tells it how to
// behave: a comma-separated list of knobs, each for both kinds or, prefixed
// "software." or "hardware.", for one:
//   hold=N               announce a picture only after N more inputs (a
//                        lookahead); a drain gives the held ones
//   no-low-latency       ICodecAPI has no CODECAPI_AVLowLatencyMode
//   b-frames             reorder pictures in pairs (later one first) unless
//                        CODECAPI_AVEncMPVDefaultBPictureCount was set to 0
//   fail-input-after=N   ProcessInput fails from the N+1th picture on
//   fail-output-after=N  ProcessOutput fails from the N+1th picture on
//   error-event-after=N  (hardware) an MEError event instead of the N+1th
//                        picture's output
// Every picture carries a user-data SEI "tarvim <kind> <n>" (n counts the
// pictures that went in), so a test can tell order and loss from the packets.
// What a transform is told is appended to the file named by TARVIM_MFT_LOG,
// each line starting with its kind.
#include <windows.h>

#include "colour.h"
#include "pcm_h264.h"
#include "platform/media_ids.h" // after windows.h: it spells its ids with GUID

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tarvim;

struct Kind {
  CLSID clsid;
  const wchar_t* clsidText;
  const wchar_t* name;
  const char* word; // in the log, the knobs and DllInstall's command line
  bool hardware;
};

const Kind kKinds[] = {
    // {6B7F2A61-3C4D-4E8A-9A11-5D2C7E0B4F13}
    {{0x6b7f2a61, 0x3c4d, 0x4e8a, {0x9a, 0x11, 0x5d, 0x2c, 0x7e, 0x0b, 0x4f, 0x13}},
     L"{6B7F2A61-3C4D-4E8A-9A11-5D2C7E0B4F13}",
     L"Tarvim Test H.264 Encoder",
     "software",
     false},
    // {6B7F2A62-3C4D-4E8A-9A11-5D2C7E0B4F13}
    {{0x6b7f2a62, 0x3c4d, 0x4e8a, {0x9a, 0x11, 0x5d, 0x2c, 0x7e, 0x0b, 0x4f, 0x13}},
     L"{6B7F2A62-3C4D-4E8A-9A11-5D2C7E0B4F13}",
     L"Tarvim Test H.264 Hardware Encoder",
     "hardware",
     true},
};

const IID kIidUnknown = {0, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID kIidClassFactory = {0x00000001, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};

// The SEI's uuid (user_data_unregistered): no zero byte, so no emulation
// prevention is needed in the payload.
const uint8_t kSeiUuid[16] = {0x74, 0x61, 0x72, 0x76, 0x69, 0x6d, 0x2d, 0x70,
                              0x69, 0x63, 0x74, 0x75, 0x72, 0x65, 0x2e, 0x31};

HMODULE self = nullptr;
std::atomic<long> objects{0};

void logLine(const std::string& line) {
  char path[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("TARVIM_MFT_LOG", path, sizeof path);
  if (n == 0 || n >= sizeof path) return;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

struct Behaviour {
  int hold = 0;
  bool lowLatency = true;
  bool bFrames = false;
  int64_t failInputAfter = -1;
  int64_t failOutputAfter = -1;
  int64_t errorEventAfter = -1;
};

// TARVIM_MFT_BEHAVIOUR's knobs for `kind` (see the top of this file).
Behaviour behaviourFor(const Kind& kind) {
  Behaviour b;
  char text[1024];
  DWORD n = GetEnvironmentVariableA("TARVIM_MFT_BEHAVIOUR", text, sizeof text);
  if (n == 0 || n >= sizeof text) return b;
  std::string all(text, n);
  size_t at = 0;
  while (at <= all.size()) {
    size_t comma = all.find(',', at);
    std::string knob = all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? all.size() + 1 : comma + 1;
    size_t dot = knob.find('.');
    if (dot != std::string::npos) {
      if (knob.compare(0, dot, kind.word) != 0) continue;
      knob = knob.substr(dot + 1);
    }
    size_t equals = knob.find('=');
    std::string name = knob.substr(0, equals);
    int64_t value = equals == std::string::npos ? 0 : std::atoll(knob.c_str() + equals + 1);
    if (name == "hold")
      b.hold = static_cast<int>(value);
    else if (name == "no-low-latency")
      b.lowLatency = false;
    else if (name == "b-frames")
      b.bFrames = true;
    else if (name == "fail-input-after")
      b.failInputAfter = value;
    else if (name == "fail-output-after")
      b.failOutputAfter = value;
    else if (name == "error-event-after")
      b.errorEventAfter = value;
  }
  return b;
}

// What a media type says of its colour; 0 for what it leaves out.
sim::MfColour colourOf(IMFMediaType* type) {
  sim::MfColour colour;
  type->GetUINT32(kMtVideoPrimaries, &colour.primaries);
  type->GetUINT32(kMtTransferFunction, &colour.transfer);
  type->GetUINT32(kMtYuvMatrix, &colour.matrix);
  type->GetUINT32(kMtVideoNominalRange, &colour.range);
  return colour;
}

// `picture` with a user-data SEI naming it put before its slice (the last
// NAL unit the writer makes).
void tagPicture(std::vector<uint8_t>& picture, const std::string& tag) {
  size_t slice = 0;
  for (size_t i = 0; i + 3 <= picture.size(); ++i)
    if (picture[i] == 0 && picture[i + 1] == 0 && picture[i + 2] == 1) slice = i;
  if (slice > 0 && picture[slice - 1] == 0) --slice;
  std::vector<uint8_t> sei = {0, 0, 0, 1, 0x06, 0x05, static_cast<uint8_t>(16 + tag.size())};
  sei.insert(sei.end(), kSeiUuid, kSeiUuid + 16);
  sei.insert(sei.end(), tag.begin(), tag.end());
  sei.push_back(0x80); // rbsp_trailing_bits
  picture.insert(picture.begin() + static_cast<std::ptrdiff_t>(slice), sei.begin(), sei.end());
}

class Encoder : public IMFTransform,
                public ICodecAPI,
                public IMFMediaEventGenerator,
                public IMFShutdown {
public:
  explicit Encoder(const Kind& kind) : kind_(kind), behaviour_(behaviourFor(kind)) {
    ++objects;
    if (kind_.hardware) {
      if (SUCCEEDED(MFCreateAttributes(&attributes_, 3))) {
        attributes_->SetUINT32(MF_TRANSFORM_ASYNC, TRUE);
        attributes_->SetUINT32(MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, TRUE);
        attributes_->SetString(MFT_ENUM_HARDWARE_URL_Attribute, L"tarvim-test-h264");
      }
      MFCreateEventQueue(&events_);
      worker_ = std::thread([this] { work(); });
    }
  }
  virtual ~Encoder() {
    stopWorker();
    if (events_) {
      events_->Shutdown();
      events_->Release();
    }
    if (attributes_) attributes_->Release();
    if (output_) output_->Release();
    if (input_) input_->Release();
    --objects;
  }
  bool made() const { return !kind_.hardware || (attributes_ && events_); }

  // IUnknown: an asynchronous transform is also its own event generator and
  // has IMFShutdown; a synchronous one has neither.
  STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid == kIidUnknown || riid == kIidMfTransform)
      *object = static_cast<IMFTransform*>(this);
    else if (riid == kIidCodecApi)
      *object = static_cast<ICodecAPI*>(this);
    else if (kind_.hardware && riid == kIidMfMediaEventGenerator)
      *object = static_cast<IMFMediaEventGenerator*>(this);
    else if (kind_.hardware && riid == kIidMfShutdown)
      *object = static_cast<IMFShutdown*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  // IMFTransform: one input stream, one output stream. An asynchronous one
  // answers nothing but GetAttributes until it is unlocked.
  STDMETHODIMP GetStreamLimits(DWORD* inMin, DWORD* inMax, DWORD* outMin, DWORD* outMax) override {
    if (HRESULT hr = refusal()) return hr;
    *inMin = *inMax = *outMin = *outMax = 1;
    return S_OK;
  }
  STDMETHODIMP GetStreamCount(DWORD* inputs, DWORD* outputs) override {
    if (HRESULT hr = refusal()) return hr;
    *inputs = *outputs = 1;
    return S_OK;
  }
  STDMETHODIMP GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP GetInputStreamInfo(DWORD stream, MFT_INPUT_STREAM_INFO* info) override {
    if (HRESULT hr = refusal()) return hr;
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    std::memset(info, 0, sizeof *info);
    info->cbSize = static_cast<DWORD>(width_ * height_ * 3 / 2);
    return S_OK;
  }
  STDMETHODIMP GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO* info) override {
    if (HRESULT hr = refusal()) return hr;
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    std::memset(info, 0, sizeof *info);
    if (kind_.hardware)
      info->dwFlags = MFT_OUTPUT_STREAM_PROVIDES_SAMPLES;
    else
      info->cbSize = static_cast<DWORD>(width_ * height_ * 2 + 4096);
    return S_OK;
  }
  STDMETHODIMP GetAttributes(IMFAttributes** attributes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!attributes_ && FAILED(MFCreateAttributes(&attributes_, 2))) return E_OUTOFMEMORY;
    attributes_->AddRef();
    *attributes = attributes_;
    return S_OK;
  }
  STDMETHODIMP GetInputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  STDMETHODIMP GetOutputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  STDMETHODIMP DeleteInputStream(DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP GetInputAvailableType(DWORD stream, DWORD index, IMFMediaType** type) override {
    if (HRESULT hr = refusal()) return hr;
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (index > 0) return MF_E_NO_MORE_TYPES;
    if (!output_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    HRESULT hr = MFCreateMediaType(type);
    if (FAILED(hr)) return hr;
    (*type)->SetGUID(kMtMajorType, kMediaTypeVideo);
    (*type)->SetGUID(kMtSubtype, kVideoFormatNv12);
    (*type)->SetUINT64(kMtFrameSize,
                       (static_cast<UINT64>(width_) << 32) | static_cast<UINT32>(height_));
    return S_OK;
  }
  STDMETHODIMP GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType** type) override {
    if (HRESULT hr = refusal()) return hr;
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (index > 0) return MF_E_NO_MORE_TYPES;
    HRESULT hr = MFCreateMediaType(type);
    if (FAILED(hr)) return hr;
    if (output_) return output_->CopyAllItems(*type);
    (*type)->SetGUID(kMtMajorType, kMediaTypeVideo);
    (*type)->SetGUID(kMtSubtype, kVideoFormatH264);
    return S_OK;
  }
  STDMETHODIMP SetInputType(DWORD stream, IMFMediaType* type, DWORD flags) override {
    if (HRESULT hr = refusal()) return hr;
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!output_) return MF_E_TRANSFORM_TYPE_NOT_SET; // the output type comes first
    GUID subtype{};
    UINT64 size = 0;
    if (type == nullptr || FAILED(type->GetGUID(kMtSubtype, &subtype)) ||
        subtype != kVideoFormatNv12 || FAILED(type->GetUINT64(kMtFrameSize, &size)) ||
        static_cast<int>(size >> 32) != width_ ||
        static_cast<int>(static_cast<UINT32>(size)) != height_ ||
        !sim::validMfColour(colourOf(type)))
      return MF_E_INVALIDMEDIATYPE;
    if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
    if (input_) input_->Release();
    input_ = type;
    input_->AddRef();
    return S_OK;
  }
  STDMETHODIMP SetOutputType(DWORD stream, IMFMediaType* type, DWORD flags) override {
    if (HRESULT hr = refusal()) return hr;
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    std::lock_guard<std::mutex> lock(mutex_);
    GUID subtype{};
    UINT64 size = 0;
    UINT32 bitrate = 0, level = 0;
    if (type == nullptr || FAILED(type->GetGUID(kMtSubtype, &subtype)) ||
        subtype != kVideoFormatH264 || FAILED(type->GetUINT64(kMtFrameSize, &size)) ||
        (size >> 32) < 16 || static_cast<UINT32>(size) < 16 || !sim::validMfColour(colourOf(type)))
      return MF_E_INVALIDMEDIATYPE;
    if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
    type->GetUINT32(kMtAvgBitrate, &bitrate);
    bool levelSet = SUCCEEDED(type->GetUINT32(kMtMpeg2Level, &level));
    if (output_) output_->Release();
    HRESULT hr = MFCreateMediaType(&output_);
    if (FAILED(hr)) return hr;
    type->CopyAllItems(output_);
    width_ = static_cast<int>(size >> 32);
    height_ = static_cast<int>(static_cast<UINT32>(size));
    writer_ = sim::PcmH264Writer{};
    writer_.width = width_;
    writer_.height = height_;
    writer_.colour = sim::vuiOf(colourOf(type)); // the output type's description, into the VUI
    std::vector<uint8_t> headers = sim::writePcmHeaders(writer_);
    output_->SetBlob(kMtMpegSequenceHeader, headers.data(), static_cast<UINT32>(headers.size()));
    log("SetOutputType " + std::to_string(width_) + "x" + std::to_string(height_) + " bitrate " +
        std::to_string(bitrate) + (levelSet ? " level " + std::to_string(level) : " level unset"));
    return S_OK;
  }
  STDMETHODIMP GetInputCurrentType(DWORD, IMFMediaType** type) override {
    if (HRESULT hr = refusal()) return hr;
    if (!input_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    input_->AddRef();
    *type = input_;
    return S_OK;
  }
  STDMETHODIMP GetOutputCurrentType(DWORD, IMFMediaType** type) override {
    if (HRESULT hr = refusal()) return hr;
    if (!output_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    HRESULT hr = MFCreateMediaType(type);
    return SUCCEEDED(hr) ? output_->CopyAllItems(*type) : hr;
  }
  STDMETHODIMP GetInputStatus(DWORD, DWORD* flags) override {
    if (HRESULT hr = refusal()) return hr;
    std::lock_guard<std::mutex> lock(mutex_);
    *flags = acceptsInput() ? MFT_INPUT_STATUS_ACCEPT_DATA : 0;
    return S_OK;
  }
  STDMETHODIMP GetOutputStatus(DWORD* flags) override {
    if (HRESULT hr = refusal()) return hr;
    std::lock_guard<std::mutex> lock(mutex_);
    *flags = !kind_.hardware && outputDue() ? MFT_OUTPUT_STATUS_SAMPLE_READY : 0;
    return S_OK;
  }
  STDMETHODIMP SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }
  STDMETHODIMP ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR) override {
    if (HRESULT hr = refusal()) return hr;
    std::lock_guard<std::mutex> lock(mutex_);
    if (message == MFT_MESSAGE_COMMAND_FLUSH) {
      pending_.clear();
      announced_ = 0;
      needInputs_ = 0;
      draining_ = false;
    } else if (message == MFT_MESSAGE_COMMAND_DRAIN) {
      log("Drain " + std::to_string(pending_.size() - announced_) + " held");
      draining_ = true;
      if (kind_.hardware) {
        needInputs_ = 0; // none asked for until the next start of stream
        inputOwed_ = false;
        poke();
      }
    } else if (message == MFT_MESSAGE_NOTIFY_START_OF_STREAM && kind_.hardware) {
      if (needInputs_ == 0 && !failed_) {
        inputOwed_ = true;
        poke();
      }
    }
    return S_OK;
  }
  STDMETHODIMP ProcessInput(DWORD stream, IMFSample* sample, DWORD) override {
    if (HRESULT hr = refusal()) return hr;
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!input_ || !output_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (failed_) return E_FAIL;
    if (!acceptsInput()) return MF_E_NOTACCEPTING;
    if (behaviour_.failInputAfter >= 0 && inputs_ >= behaviour_.failInputAfter) {
      log("ProcessInput fails at picture " + std::to_string(inputs_));
      failed_ = true;
      return E_FAIL;
    }
    IMFMediaBuffer* buffer = nullptr;
    HRESULT hr = sample->ConvertToContiguousBuffer(&buffer);
    if (FAILED(hr)) return hr;
    BYTE* data = nullptr;
    DWORD length = 0;
    hr = buffer->Lock(&data, nullptr, &length);
    if (SUCCEEDED(hr)) {
      if (length >= static_cast<DWORD>(width_ * height_ * 3 / 2)) {
        Output out;
        out.idr = inputs_ == 0 || forceKey_ || (gop_ > 0 && sinceIdr_ >= gop_);
        out.bytes = sim::writePcmPicture(writer_, data, width_, out.idr, out.idr);
        tagPicture(out.bytes, std::string("tarvim ") + kind_.word + " " + std::to_string(inputs_));
        sample->GetSampleTime(&out.time);
        out.number = inputs_;
        pending_.push_back(std::move(out));
        sinceIdr_ = pending_.back().idr ? 1 : sinceIdr_ + 1;
        forceKey_ = false;
        log("Input " + std::to_string(inputs_));
        ++inputs_;
      } else {
        hr = E_INVALIDARG;
      }
      buffer->Unlock();
    }
    buffer->Release();
    if (SUCCEEDED(hr) && kind_.hardware) {
      --needInputs_;
      if (behaviour_.errorEventAfter >= 0 && inputs_ > behaviour_.errorEventAfter) {
        log("MEError at picture " + std::to_string(inputs_ - 1));
        failed_ = true;
        errorOwed_ = true;
      } else {
        inputOwed_ = true;
      }
      poke();
    }
    return hr;
  }
  STDMETHODIMP ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers,
                             DWORD* status) override {
    if (HRESULT hr = refusal()) return hr;
    *status = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (count != 1) return E_INVALIDARG;
    if (kind_.hardware) {
      if (announced_ == 0) return E_UNEXPECTED;               // only after METransformHaveOutput
      if (buffers[0].pSample != nullptr) return E_INVALIDARG; // its samples are its own
    } else {
      if (buffers[0].pSample == nullptr) return E_INVALIDARG;
      if (!outputDue()) {
        draining_ = false; // a drain ends with everything given
        return MF_E_TRANSFORM_NEED_MORE_INPUT;
      }
    }
    if (failed_) return E_FAIL;
    if (behaviour_.failOutputAfter >= 0 && outputs_ >= behaviour_.failOutputAfter) {
      log("ProcessOutput fails at picture " + std::to_string(outputs_));
      failed_ = true;
      return E_FAIL;
    }
    size_t index = nextIndex();
    Output next = std::move(pending_[index]);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
    HRESULT hr =
        kind_.hardware ? ownSample(next, &buffers[0].pSample) : fill(buffers[0].pSample, next);
    if (FAILED(hr)) {
      pending_.insert(pending_.begin() + static_cast<std::ptrdiff_t>(index), std::move(next));
      return hr;
    }
    if (next.idr) log("IDR " + std::to_string(next.number));
    ++outputs_;
    if (kind_.hardware) {
      --announced_;
      if (draining_ && pending_.empty()) poke(); // for METransformDrainComplete
    }
    return S_OK;
  }

  // ICodecAPI: the controls the capture sets.
  STDMETHODIMP IsSupported(const GUID* api) override {
    if (*api == kCodecLowLatencyMode) return behaviour_.lowLatency ? S_OK : S_FALSE;
    return *api == kCodecRateControlMode || *api == kCodecMeanBitRate ||
                   *api == kCodecForceKeyFrame || *api == kCodecGopSize ||
                   *api == kCodecBPictureCount
               ? S_OK
               : S_FALSE;
  }
  STDMETHODIMP IsModifiable(const GUID* api) override { return IsSupported(api); }
  STDMETHODIMP GetParameterRange(const GUID*, VARIANT*, VARIANT*, VARIANT*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP GetParameterValues(const GUID*, VARIANT**, ULONG*) override { return E_NOTIMPL; }
  STDMETHODIMP GetDefaultValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
  STDMETHODIMP SetValue(const GUID* api, VARIANT* value) override {
    if (IsSupported(api) != S_OK) return E_NOTIMPL;
    std::lock_guard<std::mutex> lock(mutex_);
    if (*api == kCodecMeanBitRate && value->vt == VT_UI4) {
      log("MeanBitRate " + std::to_string(value->ulVal));
    } else if (*api == kCodecForceKeyFrame && value->vt == VT_UI4) {
      forceKey_ = true;
    } else if (*api == kCodecGopSize && value->vt == VT_UI4) {
      gop_ = value->ulVal;
    } else if (*api == kCodecRateControlMode && value->vt == VT_UI4) {
      log("RateControlMode " + std::to_string(value->ulVal));
    } else if (*api == kCodecLowLatencyMode && value->vt == VT_BOOL) {
      log("LowLatencyMode");
    } else if (*api == kCodecBPictureCount && value->vt == VT_UI4 &&
               (value->ulVal == 0 || behaviour_.bFrames)) {
      bPictures_ = value->ulVal;
      log("BPictureCount " + std::to_string(value->ulVal));
    } else {
      return E_INVALIDARG;
    }
    return S_OK;
  }
  STDMETHODIMP RegisterForEvent(const GUID*, LONG_PTR) override { return E_NOTIMPL; }
  STDMETHODIMP UnregisterForEvent(const GUID*) override { return E_NOTIMPL; }
  STDMETHODIMP SetAllDefaults() override { return E_NOTIMPL; }
  STDMETHODIMP SetValueWithNotify(const GUID*, VARIANT*, GUID**, ULONG*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP SetAllDefaultsWithNotify(GUID**, ULONG*) override { return E_NOTIMPL; }
  STDMETHODIMP GetAllSettings(IStream*) override { return E_NOTIMPL; }
  STDMETHODIMP SetAllSettings(IStream*) override { return E_NOTIMPL; }
  STDMETHODIMP SetAllSettingsWithNotify(IStream*, GUID**, ULONG*) override { return E_NOTIMPL; }

  // IMFMediaEventGenerator (the asynchronous kind): its event queue's. No
  // lock of ours is held: GetEvent may wait.
  STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** event) override {
    return events_->GetEvent(flags, event);
  }
  STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override {
    return events_->BeginGetEvent(callback, state);
  }
  STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override {
    return events_->EndGetEvent(result, event);
  }
  STDMETHODIMP QueueEvent(MediaEventType type, REFGUID extended, HRESULT status,
                          const PROPVARIANT* value) override {
    return events_->QueueEventParamVar(type, extended, status, value);
  }

  // IMFShutdown (the asynchronous kind).
  STDMETHODIMP Shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (shutDown_) return S_OK;
      log("Shutdown");
      shutDown_ = true;
    }
    stopWorker();
    events_->Shutdown();
    return S_OK;
  }
  STDMETHODIMP GetShutdownStatus(MFSHUTDOWN_STATUS* status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!shutDown_) return MF_E_INVALIDREQUEST;
    *status = MFSHUTDOWN_COMPLETED;
    return S_OK;
  }

private:
  struct Output {
    std::vector<uint8_t> bytes;
    LONGLONG time = 0;
    int64_t number = 0; // of the pictures that went in
    bool idr = false;
  };

  void log(const std::string& text) const { logLine(std::string(kind_.word) + " " + text); }

  // Locked (asynchronous, not unlocked) or shut down: the answer to every call.
  HRESULT refusal() {
    if (!kind_.hardware) return S_OK;
    UINT32 unlocked = 0;
    if (FAILED(attributes_->GetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, &unlocked)) || unlocked == 0)
      return MF_E_TRANSFORM_ASYNC_LOCKED;
    std::lock_guard<std::mutex> lock(mutex_);
    return shutDown_ ? MF_E_SHUTDOWN : S_OK;
  }

  // Pictures are held back for the lookahead, and for a reordering encoder
  // one more, to be given later one first.
  size_t held() const {
    bool reorders = behaviour_.bFrames && bPictures_ != 0;
    return static_cast<size_t>(behaviour_.hold) + (reorders ? 1 : 0);
  }
  size_t nextIndex() const {
    bool reorders = behaviour_.bFrames && bPictures_ != 0;
    return reorders && pending_.size() >= 2 && outputs_ % 2 == 0 ? 1 : 0;
  }
  bool acceptsInput() const {
    if (kind_.hardware) return needInputs_ > 0 && !draining_;
    return pending_.size() <= held() && !(draining_ && !pending_.empty());
  }
  bool outputDue() const { return !pending_.empty() && (draining_ || pending_.size() > held()); }

  void sendEvent(MediaEventType type, HRESULT status = S_OK) {
    IMFMediaEvent* event = nullptr;
    if (FAILED(MFCreateMediaEvent(type, GUID{}, status, nullptr, &event))) return;
    event->SetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, 0);
    events_->QueueEvent(event);
    event->Release();
  }
  void askForInput() {
    ++needInputs_;
    sendEvent(METransformNeedInput);
  }
  // METransformHaveOutput for every picture due and not yet announced.
  void announce() {
    while (announced_ < pending_.size() && (draining_ || pending_.size() - announced_ > held())) {
      ++announced_;
      sendEvent(METransformHaveOutput);
    }
  }
  void finishDrain() {
    draining_ = false;
    sendEvent(METransformDrainComplete);
  }

  // The asynchronous kind's events come from a thread of its own, a moment
  // after what caused them (the device's time for a picture), as a GPU
  // encoder's do: a client that expects them at once finds none yet.
  void poke() {
    due_ = true;
    wake_.notify_one();
  }
  void work() {
    constexpr DWORD kPictureMs = 2;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || due_; });
      if (stopping_) return;
      due_ = false;
      lock.unlock();
      Sleep(kPictureMs);
      lock.lock();
      if (stopping_) return;
      if (errorOwed_) {
        errorOwed_ = false;
        sendEvent(MEError, E_FAIL);
        continue;
      }
      announce();
      if (draining_ && pending_.empty()) {
        finishDrain();
      } else if (inputOwed_ && !draining_ && !failed_) {
        inputOwed_ = false;
        askForInput();
      }
    }
  }
  void stopWorker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  HRESULT fill(IMFSample* sample, const Output& next) {
    IMFMediaBuffer* buffer = nullptr;
    HRESULT hr = sample->GetBufferByIndex(0, &buffer);
    if (FAILED(hr)) return hr;
    BYTE* data = nullptr;
    DWORD max = 0;
    hr = buffer->Lock(&data, &max, nullptr);
    if (SUCCEEDED(hr)) {
      if (max >= next.bytes.size()) std::memcpy(data, next.bytes.data(), next.bytes.size());
      buffer->Unlock();
      if (max >= next.bytes.size())
        buffer->SetCurrentLength(static_cast<DWORD>(next.bytes.size()));
      else
        hr = MF_E_BUFFERTOOSMALL;
    }
    buffer->Release();
    if (SUCCEEDED(hr)) {
      sample->SetSampleTime(next.time);
      sample->SetUINT32(kSampleCleanPoint, next.idr ? 1 : 0);
    }
    return hr;
  }
  // A sample of its own for `next`; the caller releases it.
  HRESULT ownSample(const Output& next, IMFSample** out) {
    IMFMediaBuffer* buffer = nullptr;
    IMFSample* sample = nullptr;
    HRESULT hr = MFCreateMemoryBuffer(static_cast<DWORD>(next.bytes.size()), &buffer);
    if (SUCCEEDED(hr)) hr = MFCreateSample(&sample);
    if (SUCCEEDED(hr)) hr = sample->AddBuffer(buffer);
    if (SUCCEEDED(hr)) hr = fill(sample, next);
    if (buffer) buffer->Release();
    if (FAILED(hr)) {
      if (sample) sample->Release();
      return hr;
    }
    *out = sample;
    return S_OK;
  }

  const Kind& kind_;
  const Behaviour behaviour_;
  std::atomic<ULONG> references_{1};
  std::mutex mutex_;
  IMFAttributes* attributes_ = nullptr;
  IMFMediaEventQueue* events_ = nullptr;
  IMFMediaType* input_ = nullptr;
  IMFMediaType* output_ = nullptr;
  int width_ = 0, height_ = 0;
  sim::PcmH264Writer writer_;
  std::deque<Output> pending_; // encoded, not yet given, oldest first
  size_t announced_ = 0;       // of those, announced by METransformHaveOutput
  int needInputs_ = 0;         // METransformNeedInput sent and not yet answered
  bool draining_ = false;
  // What the worker thread owes the client (the asynchronous kind).
  std::thread worker_;
  std::condition_variable wake_;
  bool due_ = false, stopping_ = false, inputOwed_ = false, errorOwed_ = false;
  bool failed_ = false;
  bool shutDown_ = false;
  bool forceKey_ = false;
  UINT32 gop_ = 0;
  UINT32 bPictures_ = 2; // the encoder's own choice until told
  int64_t inputs_ = 0, outputs_ = 0, sinceIdr_ = 0;
};

class Factory : public IClassFactory {
public:
  explicit Factory(const Kind& kind) : kind_(kind) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
    *object = nullptr;
    if (!(riid == kIidUnknown || riid == kIidClassFactory)) return E_NOINTERFACE;
    *object = this;
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* encoder = new Encoder(kind_);
    HRESULT hr = encoder->made() ? encoder->QueryInterface(riid, object) : E_OUTOFMEMORY;
    encoder->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

private:
  const Kind& kind_;
};
Factory factories[] = {Factory(kKinds[0]), Factory(kKinds[1])};

HRESULT registerKind(const Kind& kind) {
  wchar_t path[MAX_PATH];
  if (GetModuleFileNameW(self, path, MAX_PATH) == 0) return E_FAIL;
  std::wstring key = std::wstring(L"CLSID\\") + kind.clsidText + L"\\InprocServer32";
  HKEY handle = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle,
                      nullptr) != ERROR_SUCCESS)
    return E_FAIL;
  RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path),
                 static_cast<DWORD>((wcslen(path) + 1) * sizeof(wchar_t)));
  const wchar_t both[] = L"Both";
  RegSetValueExW(handle, L"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(both),
                 sizeof both);
  RegCloseKey(handle);
  MFT_REGISTER_TYPE_INFO input{kMediaTypeVideo, kVideoFormatNv12},
      output{kMediaTypeVideo, kVideoFormatH264};
  // A hardware transform is registered as one (MFT_ENUM_FLAG_HARDWARE: it
  // is asynchronous by that alone) with the URL that names its device.
  IMFAttributes* attributes = nullptr;
  if (kind.hardware && SUCCEEDED(MFCreateAttributes(&attributes, 1)))
    attributes->SetString(MFT_ENUM_HARDWARE_URL_Attribute, L"tarvim-test-h264");
  HRESULT hr =
      MFTRegister(kind.clsid, kMftCategoryVideoEncoder, const_cast<LPWSTR>(kind.name),
                  kind.hardware ? MFT_ENUM_FLAG_HARDWARE : 0, 1, &input, 1, &output, attributes);
  if (attributes) attributes->Release();
  return hr;
}

void unregisterKind(const Kind& kind) {
  MFTUnregister(kind.clsid);
  RegDeleteTreeW(HKEY_CLASSES_ROOT, (std::wstring(L"CLSID\\") + kind.clsidText).c_str());
}

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) self = instance;
  return TRUE;
}

extern "C" __declspec(dllexport) HRESULT WINAPI DllCanUnloadNow();

// Once asked for an object, this DLL stays loaded for the process's life.
// Built with a static C++ runtime, each unload (COM unloads it whenever the
// last thread leaves the apartment, so once per stream) keeps about 70 KiB
// under Wine, which a vendor's transform does not: it would show as growth
// of the capture's start and stop.
void pinSelf() {
  static const bool pinned = [] {
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_PIN,
                              reinterpret_cast<LPCWSTR>(&DllCanUnloadNow), &module) != 0;
  }();
  (void)pinned;
}

extern "C" __declspec(dllexport) HRESULT WINAPI
    DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  pinSelf();
  for (size_t i = 0; i < sizeof kKinds / sizeof kKinds[0]; ++i)
    if (clsid == kKinds[i].clsid) return factories[i].QueryInterface(riid, object);
  return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" __declspec(dllexport) HRESULT WINAPI DllCanUnloadNow() {
  return objects.load() == 0 ? S_OK : S_FALSE;
}

extern "C" __declspec(dllexport) HRESULT WINAPI DllRegisterServer() {
  return registerKind(kKinds[0]);
}

extern "C" __declspec(dllexport) HRESULT WINAPI DllUnregisterServer() {
  for (const Kind& kind : kKinds)
    unregisterKind(kind);
  return S_OK;
}

// regsvr32 /n /i:<kinds>: registers (or with /u unregisters) the kinds the
// command line names, e.g. "software,hardware".
extern "C" __declspec(dllexport) HRESULT WINAPI DllInstall(BOOL install, LPCWSTR line) {
  std::wstring kinds = line ? line : L"";
  HRESULT result = S_OK;
  for (const Kind& kind : kKinds) {
    std::string word = kind.word;
    if (kinds.find(std::wstring(word.begin(), word.end())) == std::wstring::npos) continue;
    if (!install) {
      unregisterKind(kind);
    } else if (HRESULT hr = registerKind(kind); FAILED(hr)) {
      result = hr;
    }
  }
  return result;
}
