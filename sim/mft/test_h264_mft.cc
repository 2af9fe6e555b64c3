// An H.264 encoder transform of our own, for the tests under Wine (which has
// none): a synchronous Media Foundation transform, NV12 in and lossless
// H.264 out (sim/common/pcm_h264.h), with the ICodecAPI controls the capture
// sets. regsvr32 registers it (its COM class and MFTRegister in the video
// encoder category) and unregisters it. What it is told is appended to the
// file named by TARVIM_MFT_LOG, where a test reads it.
#include <windows.h>

#include "colour.h"
#include "pcm_h264.h"
#include "platform/media_ids.h" // after windows.h: it spells its ids with GUID

#include <mfapi.h>
#include <mferror.h>
#include <mftransform.h>
#include <strmif.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace tarvim;

// {6B7F2A61-3C4D-4E8A-9A11-5D2C7E0B4F13}
const CLSID kClsid = {0x6b7f2a61, 0x3c4d, 0x4e8a, {0x9a, 0x11, 0x5d, 0x2c, 0x7e, 0x0b, 0x4f, 0x13}};
const wchar_t kClsidText[] = L"{6B7F2A61-3C4D-4E8A-9A11-5D2C7E0B4F13}";
const wchar_t kName[] = L"Tarvim Test H.264 Encoder";

const IID kIidUnknown = {0, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID kIidClassFactory = {0x00000001, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};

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

// What a media type says of its colour; 0 for what it leaves out.
sim::MfColour colourOf(IMFMediaType* type) {
  sim::MfColour colour;
  type->GetUINT32(kMtVideoPrimaries, &colour.primaries);
  type->GetUINT32(kMtTransferFunction, &colour.transfer);
  type->GetUINT32(kMtYuvMatrix, &colour.matrix);
  type->GetUINT32(kMtVideoNominalRange, &colour.range);
  return colour;
}

class Encoder : public IMFTransform, public ICodecAPI {
public:
  Encoder() { ++objects; }
  virtual ~Encoder() {
    if (attributes_) attributes_->Release();
    if (output_) output_->Release();
    if (input_) input_->Release();
    --objects;
  }

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid == kIidUnknown || riid == kIidMfTransform)
      *object = static_cast<IMFTransform*>(this);
    else if (riid == kIidCodecApi)
      *object = static_cast<ICodecAPI*>(this);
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

  // IMFTransform: one input stream, one output stream.
  STDMETHODIMP GetStreamLimits(DWORD* inMin, DWORD* inMax, DWORD* outMin, DWORD* outMax) override {
    *inMin = *inMax = *outMin = *outMax = 1;
    return S_OK;
  }
  STDMETHODIMP GetStreamCount(DWORD* inputs, DWORD* outputs) override {
    *inputs = *outputs = 1;
    return S_OK;
  }
  STDMETHODIMP GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP GetInputStreamInfo(DWORD stream, MFT_INPUT_STREAM_INFO* info) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    std::memset(info, 0, sizeof *info);
    info->cbSize = static_cast<DWORD>(width_ * height_ * 3 / 2);
    return S_OK;
  }
  STDMETHODIMP GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO* info) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    std::memset(info, 0, sizeof *info);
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
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    std::lock_guard<std::mutex> lock(mutex_);
    GUID subtype{};
    UINT64 size = 0;
    UINT32 bitrate = 0;
    if (type == nullptr || FAILED(type->GetGUID(kMtSubtype, &subtype)) ||
        subtype != kVideoFormatH264 || FAILED(type->GetUINT64(kMtFrameSize, &size)) ||
        (size >> 32) < 16 || static_cast<UINT32>(size) < 16 || !sim::validMfColour(colourOf(type)))
      return MF_E_INVALIDMEDIATYPE;
    if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
    type->GetUINT32(kMtAvgBitrate, &bitrate);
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
    logLine("SetOutputType " + std::to_string(width_) + "x" + std::to_string(height_) +
            " bitrate " + std::to_string(bitrate));
    return S_OK;
  }
  STDMETHODIMP GetInputCurrentType(DWORD, IMFMediaType** type) override {
    if (!input_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    input_->AddRef();
    *type = input_;
    return S_OK;
  }
  STDMETHODIMP GetOutputCurrentType(DWORD, IMFMediaType** type) override {
    if (!output_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    HRESULT hr = MFCreateMediaType(type);
    return SUCCEEDED(hr) ? output_->CopyAllItems(*type) : hr;
  }
  STDMETHODIMP GetInputStatus(DWORD, DWORD* flags) override {
    *flags = ready_.empty() ? MFT_INPUT_STATUS_ACCEPT_DATA : 0;
    return S_OK;
  }
  STDMETHODIMP GetOutputStatus(DWORD* flags) override {
    *flags = ready_.empty() ? 0 : MFT_OUTPUT_STATUS_SAMPLE_READY;
    return S_OK;
  }
  STDMETHODIMP SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }
  STDMETHODIMP ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR) override {
    if (message == MFT_MESSAGE_COMMAND_FLUSH) ready_.clear();
    return S_OK;
  }
  STDMETHODIMP ProcessInput(DWORD stream, IMFSample* sample, DWORD) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!input_ || !output_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (!ready_.empty()) return MF_E_NOTACCEPTING; // one output held at a time
    IMFMediaBuffer* buffer = nullptr;
    HRESULT hr = sample->ConvertToContiguousBuffer(&buffer);
    if (FAILED(hr)) return hr;
    BYTE* data = nullptr;
    DWORD length = 0;
    hr = buffer->Lock(&data, nullptr, &length);
    if (SUCCEEDED(hr)) {
      if (length >= static_cast<DWORD>(width_ * height_ * 3 / 2)) {
        Output out;
        out.idr = frames_ == 0 || forceKey_ || (gop_ > 0 && sinceIdr_ >= gop_);
        out.bytes = sim::writePcmPicture(writer_, data, width_, out.idr, out.idr);
        sample->GetSampleTime(&out.time);
        ready_.push_back(std::move(out));
        sinceIdr_ = ready_.back().idr ? 1 : sinceIdr_ + 1;
        forceKey_ = false;
        ++frames_;
      } else {
        hr = E_INVALIDARG;
      }
      buffer->Unlock();
    }
    buffer->Release();
    return hr;
  }
  STDMETHODIMP ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers,
                             DWORD* status) override {
    *status = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (count != 1 || buffers[0].pSample == nullptr) return E_INVALIDARG;
    if (ready_.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    Output& next = ready_.front();
    IMFMediaBuffer* buffer = nullptr;
    HRESULT hr = buffers[0].pSample->GetBufferByIndex(0, &buffer);
    if (FAILED(hr)) return hr;
    BYTE* data = nullptr;
    DWORD max = 0;
    hr = buffer->Lock(&data, &max, nullptr);
    if (SUCCEEDED(hr)) {
      if (max >= next.bytes.size()) {
        std::memcpy(data, next.bytes.data(), next.bytes.size());
        buffer->Unlock();
        buffer->SetCurrentLength(static_cast<DWORD>(next.bytes.size()));
        buffers[0].pSample->SetSampleTime(next.time);
        buffers[0].pSample->SetUINT32(kSampleCleanPoint, next.idr ? 1 : 0);
        if (next.idr) logLine("IDR " + std::to_string(frames_ - 1));
        ready_.pop_front();
      } else {
        buffer->Unlock();
        hr = MF_E_BUFFERTOOSMALL;
      }
    }
    buffer->Release();
    return hr;
  }

  // ICodecAPI: the controls the capture sets.
  STDMETHODIMP IsSupported(const GUID* api) override {
    return *api == kCodecRateControlMode || *api == kCodecMeanBitRate ||
                   *api == kCodecLowLatencyMode || *api == kCodecForceKeyFrame ||
                   *api == kCodecGopSize || *api == kCodecBPictureCount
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
    std::lock_guard<std::mutex> lock(mutex_);
    if (*api == kCodecMeanBitRate && value->vt == VT_UI4) {
      logLine("MeanBitRate " + std::to_string(value->ulVal));
    } else if (*api == kCodecForceKeyFrame && value->vt == VT_UI4) {
      forceKey_ = true;
    } else if (*api == kCodecGopSize && value->vt == VT_UI4) {
      gop_ = value->ulVal;
    } else if (*api == kCodecRateControlMode && value->vt == VT_UI4) {
      logLine("RateControlMode " + std::to_string(value->ulVal));
    } else if (*api == kCodecLowLatencyMode && value->vt == VT_BOOL) {
      logLine("LowLatencyMode");
    } else if (*api == kCodecBPictureCount && value->vt == VT_UI4 && value->ulVal == 0) {
      logLine("BPictureCount 0"); // it makes no B pictures anyway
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

private:
  struct Output {
    std::vector<uint8_t> bytes;
    LONGLONG time = 0;
    bool idr = false;
  };
  std::atomic<ULONG> references_{1};
  std::mutex mutex_;
  IMFAttributes* attributes_ = nullptr;
  IMFMediaType* input_ = nullptr;
  IMFMediaType* output_ = nullptr;
  int width_ = 0, height_ = 0;
  sim::PcmH264Writer writer_;
  std::deque<Output> ready_;
  bool forceKey_ = false;
  UINT32 gop_ = 0;
  int64_t frames_ = 0, sinceIdr_ = 0;
};

class Factory : public IClassFactory {
public:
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
    auto* encoder = new Encoder();
    HRESULT hr = encoder->QueryInterface(riid, object);
    encoder->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};
Factory factory;

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) self = instance;
  return TRUE;
}

extern "C" __declspec(dllexport) HRESULT WINAPI
    DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  if (!(clsid == kClsid)) return CLASS_E_CLASSNOTAVAILABLE;
  return factory.QueryInterface(riid, object);
}

extern "C" __declspec(dllexport) HRESULT WINAPI DllCanUnloadNow() {
  return objects.load() == 0 ? S_OK : S_FALSE;
}

extern "C" __declspec(dllexport) HRESULT WINAPI DllRegisterServer() {
  wchar_t path[MAX_PATH];
  if (GetModuleFileNameW(self, path, MAX_PATH) == 0) return E_FAIL;
  std::wstring key = std::wstring(L"CLSID\\") + kClsidText + L"\\InprocServer32";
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
  return MFTRegister(kClsid, kMftCategoryVideoEncoder, const_cast<LPWSTR>(kName), 0, 1, &input, 1,
                     &output, nullptr);
}

extern "C" __declspec(dllexport) HRESULT WINAPI DllUnregisterServer() {
  MFTUnregister(kClsid);
  RegDeleteTreeW(HKEY_CLASSES_ROOT, (std::wstring(L"CLSID\\") + kClsidText).c_str());
  return S_OK;
}
