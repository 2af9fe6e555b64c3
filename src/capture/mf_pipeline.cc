#include "capture/mf_pipeline.h"

#include "amf/gpu.h"
#include "capture/colour.h"
#include "platform/media_foundation.h"

#include <cstring>

namespace tarvim {
namespace {

bool failed(MfPipeline& p, const char* call, HRESULT hr) {
  p.failedCall = call;
  p.failure = FAILED(hr) ? hr : E_FAIL;
  return false;
}

// A video media type: subtype, size, rate, progressive, square pixels.
HRESULT videoType(const GUID& subtype, int32_t width, int32_t height, int32_t fps,
                  ComRef<IMFMediaType>& type) {
  HRESULT hr = mediaFoundation()->MFCreateMediaType(type.put());
  if (FAILED(hr) || !type) return FAILED(hr) ? hr : E_FAIL;
  HRESULT results[] = {
      type->SetGUID(kMtMajorType, kMediaTypeVideo),
      type->SetGUID(kMtSubtype, subtype),
      type->SetUINT64(kMtFrameSize,
                      packPair(static_cast<uint32_t>(width), static_cast<uint32_t>(height))),
      type->SetUINT64(kMtFrameRate, packPair(static_cast<uint32_t>(fps), 1)),
      type->SetUINT64(kMtPixelAspectRatio, packPair(1, 1)),
      type->SetUINT32(kMtInterlaceMode, kInterlaceProgressive),
  };
  for (HRESULT result : results)
    if (FAILED(result)) return result;
  return S_OK;
}

HRESULT setCodecValue(ICodecAPI* codec, const GUID& api, uint32_t value) {
  VARIANT v;
  std::memset(&v, 0, sizeof v);
  v.vt = VT_UI4;
  v.ulVal = value;
  return codec->SetValue(&api, &v);
}

HRESULT setCodecFlag(ICodecAPI* codec, const GUID& api) {
  VARIANT v;
  std::memset(&v, 0, sizeof v);
  v.vt = VT_BOOL;
  v.boolVal = VARIANT_TRUE;
  return codec->SetValue(&api, &v);
}

// A sample with one memory buffer of `bytes`.
HRESULT memorySample(DWORD bytes, ComRef<IMFSample>& sample, ComRef<IMFMediaBuffer>* keep) {
  ComRef<IMFMediaBuffer> buffer;
  HRESULT hr = mediaFoundation()->MFCreateSample(sample.put());
  if (SUCCEEDED(hr)) hr = mediaFoundation()->MFCreateMemoryBuffer(bytes, buffer.put());
  if (SUCCEEDED(hr) && (!sample || !buffer)) hr = E_FAIL;
  if (SUCCEEDED(hr)) hr = sample->AddBuffer(buffer.get());
  if (FAILED(hr)) {
    sample.reset();
    return hr;
  }
  if (keep != nullptr) {
    buffer->AddRef();
    *keep->put() = buffer.get();
  }
  return S_OK;
}

void readStreamInfo(IMFTransform* transform, bool& provides, DWORD& bytes) {
  MFT_OUTPUT_STREAM_INFO info{};
  if (FAILED(transform->GetOutputStreamInfo(0, &info))) info = MFT_OUTPUT_STREAM_INFO{};
  provides = (info.dwFlags & (kMftOutputProvidesSamples | kMftOutputCanProvideSamples)) != 0;
  bytes = info.cbSize;
}

// SPS and PPS as the output type carries them (MF_MT_MPEG_SEQUENCE_HEADER).
void readSequenceHeader(MfPipeline& p) {
  ComRef<IMFMediaType> type;
  UINT32 size = 0;
  if (FAILED(p.encoder->GetOutputCurrentType(0, type.put())) || !type ||
      FAILED(type->GetBlobSize(kMtMpegSequenceHeader, &size)) || size == 0)
    return;
  std::vector<uint8_t> header(size);
  if (SUCCEEDED(type->GetBlob(kMtMpegSequenceHeader, header.data(), size, &size)))
    p.sequenceHeader.assign(header.begin(), header.begin() + size);
}

std::string transformName(IMFActivate* activate) {
  LPWSTR text = nullptr;
  UINT32 length = 0;
  std::string name;
  if (SUCCEEDED(activate->GetAllocatedString(kMftFriendlyName, &text, &length)) && text) {
    name = utf16ToUtf8(text, length, 255);
    CoTaskMemFree(text);
    return name;
  }
  // Not every activation object carries the name: the registration does.
  GUID clsid{};
  if (SUCCEEDED(activate->GetGUID(kMftTransformClsid, &clsid)) &&
      SUCCEEDED(mediaFoundation()->MFTGetInfo(clsid, &text, nullptr, nullptr, nullptr, nullptr,
                                              nullptr)) &&
      text) {
    name = utf16ToUtf8(text, 255, 255);
    CoTaskMemFree(text);
  }
  return name.empty() ? std::string("H.264 Encoder MFT") : name;
}

HRESULT enumerate(uint32_t flags, bool hardware, std::vector<EncoderCandidate>& found) {
  MFT_REGISTER_TYPE_INFO input{kMediaTypeVideo, kVideoFormatNv12};
  MFT_REGISTER_TYPE_INFO output{kMediaTypeVideo, kVideoFormatH264};
  IMFActivate** activates = nullptr;
  UINT32 count = 0;
  HRESULT hr = mediaFoundation()->MFTEnumEx(kMftCategoryVideoEncoder, flags | kMftEnumSortAndFilter,
                                            &input, &output, &activates, &count);
  if (FAILED(hr)) return hr;
  for (UINT32 i = 0; i < count; ++i) {
    if (activates[i] == nullptr) continue;
    EncoderCandidate candidate;
    *candidate.activate.put() = activates[i]; // the array's reference
    candidate.name = transformName(activates[i]);
    candidate.hardware = hardware;
    found.push_back(std::move(candidate));
  }
  CoTaskMemFree(activates);
  return S_OK;
}

// The codec properties the stream needs, set before the media types (a
// transform may fix its rate control when the output type is set).
bool writeControls(MfPipeline& p, const EncoderControls& c) {
  struct Write {
    HRESULT hr;
    const char* call;
  } writes[] = {
      {setCodecValue(p.codec.get(), kCodecRateControlMode, kRateControlCbr),
       "Encoder SetValue(AVEncCommonRateControlMode) falhou"},
      {setCodecValue(p.codec.get(), kCodecMeanBitRate, static_cast<uint32_t>(c.bitrate)),
       "Encoder SetValue(AVEncCommonMeanBitRate) falhou"},
      {setCodecFlag(p.codec.get(), kCodecLowLatencyMode),
       "Encoder SetValue(AVLowLatencyMode) falhou"},
  };
  for (const Write& w : writes)
    if (FAILED(w.hr)) return failed(p, w.call, w.hr);
  // Key frames are forced by the loop; the transform's own spacing is set
  // to the same two seconds where it has the property.
  setCodecValue(p.codec.get(), kCodecGopSize, static_cast<uint32_t>(keyframeInterval(c.fps)));
  return true;
}

bool d3d11Aware(IMFTransform* transform) {
  ComRef<IMFAttributes> attributes;
  UINT32 aware = 0;
  return SUCCEEDED(transform->GetAttributes(attributes.put())) && attributes &&
         SUCCEEDED(attributes->GetUINT32(kSaD3d11Aware, &aware)) && aware != 0;
}

bool configureEncoder(MfPipeline& p, FrameSize out, const EncoderControls& c) {
  HRESULT hr = p.activate->ActivateObject(kIidMfTransform, p.encoder.putVoid());
  if (FAILED(hr) || !p.encoder) return failed(p, "Encoder ActivateObject falhou", hr);
  ComRef<IMFAttributes> attributes;
  UINT32 async = 0;
  if (SUCCEEDED(p.encoder->GetAttributes(attributes.put())) && attributes &&
      SUCCEEDED(attributes->GetUINT32(kTransformAsync, &async)) && async != 0) {
    // An asynchronous transform refuses every call until it is unlocked.
    hr = attributes->SetUINT32(kTransformAsyncUnlock, 1);
    if (FAILED(hr)) return failed(p, "Encoder MF_TRANSFORM_ASYNC_UNLOCK falhou", hr);
    hr = p.encoder->QueryInterface(kIidMfMediaEventGenerator, p.events.putVoid());
    if (FAILED(hr) || !p.events)
      return failed(p, "Encoder QueryInterface(IMFMediaEventGenerator) falhou", hr);
    p.async = true;
  }
  hr = p.encoder->QueryInterface(kIidCodecApi, p.codec.putVoid());
  if (FAILED(hr) || !p.codec) return failed(p, "Encoder QueryInterface(ICodecAPI) falhou", hr);
  // GPU frames where the processor and this transform both work on D3D11,
  // told before the media types; otherwise (or where it refuses) system memory.
  p.onGpu = p.deviceManager && d3d11Aware(p.encoder.get()) &&
            SUCCEEDED(p.encoder->ProcessMessage(
                MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(p.deviceManager.get())));
  if (!writeControls(p, c)) return false;

  p.level = h264Level(out.width, out.height, c.fps, c.bitrate);
  ComRef<IMFMediaType> type;
  hr = videoType(kVideoFormatH264, out.width, out.height, c.fps, type);
  if (SUCCEEDED(hr)) hr = type->SetUINT32(kMtAvgBitrate, static_cast<UINT32>(c.bitrate));
  if (SUCCEEDED(hr)) hr = type->SetUINT32(kMtMpeg2Profile, kH264ProfileHigh);
  if (SUCCEEDED(hr)) hr = type->SetUINT32(kMtMpeg2Level, static_cast<UINT32>(p.level));
  if (SUCCEEDED(hr)) hr = describeBt709(type.get());
  if (FAILED(hr)) return failed(p, "MFCreateMediaType falhou", hr);
  hr = p.encoder->SetOutputType(0, type.get(), 0);
  if (FAILED(hr)) return failed(p, "Encoder SetOutputType falhou", hr);
  hr = videoType(kVideoFormatNv12, out.width, out.height, c.fps, type);
  if (SUCCEEDED(hr)) hr = describeBt709(type.get());
  if (FAILED(hr)) return failed(p, "MFCreateMediaType falhou", hr);
  hr = p.encoder->SetInputType(0, type.get(), 0);
  if (FAILED(hr)) return failed(p, "Encoder SetInputType falhou", hr);

  readStreamInfo(p.encoder.get(), p.encoderProvidesSamples, p.encoderOutputBytes);
  readSequenceHeader(p);
  hr = p.encoder->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
  if (SUCCEEDED(hr)) hr = p.encoder->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
  if (FAILED(hr)) return failed(p, "Encoder ProcessMessage(START_OF_STREAM) falhou", hr);
  p.out = out;
  return true;
}

// The output type changed (MF_E_TRANSFORM_STREAM_CHANGE): the transform's
// first offer is taken, as the documentation asks, before output is read again.
bool renegotiateOutput(MfPipeline& p) {
  ComRef<IMFMediaType> type;
  HRESULT hr = p.encoder->GetOutputAvailableType(0, 0, type.put());
  if (SUCCEEDED(hr) && !type) hr = E_FAIL;
  if (SUCCEEDED(hr)) hr = p.encoder->SetOutputType(0, type.get(), 0);
  if (FAILED(hr)) return failed(p, "Encoder SetOutputType falhou", hr);
  readStreamInfo(p.encoder.get(), p.encoderProvidesSamples, p.encoderOutputBytes);
  readSequenceHeader(p);
  return true;
}

bool copySample(MfPipeline& p, IMFSample* sample, EncodedSample& out) {
  ComRef<IMFMediaBuffer> buffer;
  HRESULT hr = sample->ConvertToContiguousBuffer(buffer.put());
  if (FAILED(hr) || !buffer) return failed(p, "ConvertToContiguousBuffer falhou", hr);
  BYTE* data = nullptr;
  DWORD length = 0;
  hr = buffer->Lock(&data, nullptr, &length);
  if (FAILED(hr)) return failed(p, "IMFMediaBuffer Lock falhou", hr);
  if (data != nullptr && length > 0) out.bytes.assign(data, data + length);
  buffer->Unlock();
  LONGLONG time = 0;
  if (SUCCEEDED(sample->GetSampleTime(&time))) out.pts = time;
  out.keyframe = annexBHasNal(out.bytes.data(), out.bytes.size(), 5);
  // Each IDR carries its SPS and PPS in band: from the output type when
  // the transform keeps them there.
  if (out.keyframe && !annexBHasNal(out.bytes.data(), out.bytes.size(), 7)) {
    if (p.sequenceHeader.empty()) readSequenceHeader(p);
    out.bytes.insert(out.bytes.begin(), p.sequenceHeader.begin(), p.sequenceHeader.end());
  }
  return true;
}

// One ProcessOutput: 1 with a sample, 0 when the transform needs more input,
// -1 on a failure.
int processOutputOnce(MfPipeline& p, std::vector<EncodedSample>& out) {
  for (int changes = 0; changes < 4; ++changes) {
    ComRef<IMFSample> own;
    if (!p.encoderProvidesSamples) {
      DWORD bytes = p.encoderOutputBytes;
      DWORD room = static_cast<DWORD>(p.out.width) * static_cast<DWORD>(p.out.height) * 2 + 65536;
      HRESULT hr = memorySample(bytes > room ? bytes : room, own, nullptr);
      if (FAILED(hr)) return failed(p, "MFCreateSample falhou", hr), -1;
    }
    MFT_OUTPUT_DATA_BUFFER data{};
    data.pSample = own.get();
    DWORD status = 0;
    HRESULT hr = p.encoder->ProcessOutput(0, 1, &data, &status);
    if (data.pEvents != nullptr) data.pEvents->Release();
    ComRef<IMFSample> given;
    if (data.pSample != nullptr && data.pSample != own.get()) *given.put() = data.pSample;
    if (hr == kMfTransformNeedMoreInput) return 0;
    if (hr == kMfTransformStreamChange) {
      if (!renegotiateOutput(p)) return -1;
      continue;
    }
    if (FAILED(hr)) return failed(p, "Encoder ProcessOutput falhou", hr), -1;
    IMFSample* sample = given ? given.get() : own.get();
    if (sample == nullptr) return 0;
    EncodedSample encoded;
    if (p.awaitingOutputs > 0) --p.awaitingOutputs;
    if (!copySample(p, sample, encoded)) return -1;
    out.push_back(std::move(encoded));
    return 1;
  }
  return failed(p, "Encoder ProcessOutput falhou", kMfTransformStreamChange), -1;
}

// An asynchronous transform's queued events, in order, without waiting.
bool readEvents(MfPipeline& p, std::vector<EncodedSample>& out) {
  for (;;) {
    ComRef<IMFMediaEvent> event;
    HRESULT hr = p.events->GetEvent(kMfEventNoWait, event.put());
    if (hr == kMfNoEventsAvailable) return true;
    if (FAILED(hr) || !event) return failed(p, "Encoder GetEvent falhou", hr);
    MediaEventType type = 0;
    HRESULT status = S_OK;
    event->GetType(&type);
    event->GetStatus(&status);
    if (FAILED(status)) return failed(p, "Encoder evento de erro", status);
    if (type == kMeTransformNeedInput) {
      ++p.inputRequests;
    } else if (type == kMeTransformHaveOutput) {
      if (processOutputOnce(p, out) < 0) return false;
    } else if (type == kMeError) {
      return failed(p, "Encoder evento de erro", E_FAIL);
    }
  }
}

} // namespace

HRESULT findH264Encoders(std::vector<EncoderCandidate>& found) {
  found.clear();
  if (mediaFoundation() == nullptr) return E_NOTIMPL;
  HRESULT hardware = enumerate(kMftEnumHardware, true, found);
  HRESULT software = enumerate(kMftEnumSyncMft, false, found);
  return FAILED(hardware) && FAILED(software) ? software : S_OK;
}

// The texture the desktop's pictures are copied into on the GPU, and the
// processor's input sample over it.
bool openFrameTexture(MfPipeline& p, ID3D11Device* device, int32_t width, int32_t height) {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = static_cast<UINT>(width);
  desc.Height = static_cast<UINT>(height);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  HRESULT hr = device->CreateTexture2D(&desc, nullptr, p.frameTexture.put());
  if (FAILED(hr) || !p.frameTexture) return failed(p, "CreateTexture2D falhou", hr);
  ComRef<IMFMediaBuffer> buffer;
  hr = mediaFoundation()->MFCreateDXGISurfaceBuffer(kIidD3d11Texture2D, p.frameTexture.get(), 0,
                                                    FALSE, buffer.put());
  if (SUCCEEDED(hr)) hr = mediaFoundation()->MFCreateSample(p.converterInput.put());
  if (SUCCEEDED(hr) && (!buffer || !p.converterInput)) hr = E_FAIL;
  if (SUCCEEDED(hr)) hr = p.converterInput->AddBuffer(buffer.get());
  if (FAILED(hr)) return failed(p, "MFCreateDXGISurfaceBuffer falhou", hr);
  return true;
}

bool createVideoProcessor(MfPipeline& p) {
  HRESULT hr = CoCreateInstance(kClsidVideoProcessorMft, nullptr, CLSCTX_INPROC_SERVER,
                                kIidMfTransform, p.converter.putVoid());
  if (FAILED(hr) || !p.converter)
    return failed(p, "CoCreateInstance(VideoProcessorMFT) falhou", hr);
  p.converterD3d11Aware = d3d11Aware(p.converter.get());
  return true;
}

bool openDeviceManager(MfPipeline& p, ID3D11Device* device) {
  const MediaFoundation* mf = mediaFoundation();
  UINT token = 0;
  if (mf->MFCreateDXGIDeviceManager == nullptr || mf->MFCreateDXGISurfaceBuffer == nullptr ||
      FAILED(mf->MFCreateDXGIDeviceManager(&token, p.deviceManager.put())) || !p.deviceManager ||
      FAILED(p.deviceManager->ResetDevice(device, token))) {
    p.deviceManager.reset();
    return false;
  }
  // The transforms use the device from their own threads.
  ComRef<ID3D10Multithread> guard;
  if (SUCCEEDED(device->QueryInterface(kIidD3d10Multithread, guard.putVoid())) && guard)
    guard->SetMultithreadProtected(TRUE);
  return true;
}

// The picture into `into` of the output frame, black around it. A
// processor without the interface, or refusing either call, cannot place
// it (`converterCannotPlace`).
bool placePicture(MfPipeline& p, const PictureRect& into) {
  ComRef<IMFVideoProcessorControl> control;
  HRESULT hr = p.converter->QueryInterface(kIidMfVideoProcessorControl, control.putVoid());
  if (SUCCEEDED(hr) && !control) hr = E_NOINTERFACE;
  p.converterCannotPlace = FAILED(hr);
  if (FAILED(hr))
    return failed(p, "VideoProcessor QueryInterface(IMFVideoProcessorControl) falhou", hr);
  MFARGB black{0, 0, 0, 255};
  hr = control->SetBorderColor(&black);
  p.converterCannotPlace = FAILED(hr);
  if (FAILED(hr)) return failed(p, "VideoProcessor SetBorderColor falhou", hr);
  RECT rect{into.left, into.top, into.left + into.width, into.top + into.height};
  hr = control->SetDestinationRectangle(&rect);
  p.converterCannotPlace = FAILED(hr);
  if (FAILED(hr)) return failed(p, "VideoProcessor SetDestinationRectangle falhou", hr);
  return true;
}

bool openVideoProcessor(MfPipeline& p, ID3D11Device* device, int32_t width, int32_t height,
                        FrameSize out, int32_t fps, const PictureRect* into) {
  HRESULT hr = S_OK;
  if (p.onGpu) {
    hr = p.converter->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER,
                                     reinterpret_cast<ULONG_PTR>(p.deviceManager.get()));
    if (FAILED(hr)) return failed(p, "VideoProcessor ProcessMessage(SET_D3D_MANAGER) falhou", hr);
  }
  ComRef<IMFMediaType> type;
  hr = videoType(kVideoFormatRgb32, width, height, fps, type);
  if (SUCCEEDED(hr)) hr = type->SetUINT32(kMtDefaultStride, static_cast<UINT32>(width * 4));
  if (FAILED(hr)) return failed(p, "MFCreateMediaType falhou", hr);
  hr = p.converter->SetInputType(0, type.get(), 0);
  if (FAILED(hr)) return failed(p, "VideoProcessor SetInputType falhou", hr);
  hr = videoType(kVideoFormatNv12, out.width, out.height, fps, type);
  if (SUCCEEDED(hr)) hr = describeBt709(type.get());
  if (FAILED(hr)) return failed(p, "MFCreateMediaType falhou", hr);
  hr = p.converter->SetOutputType(0, type.get(), 0);
  p.converterRefusedSize = FAILED(hr) && (out.width != width || out.height != height);
  if (FAILED(hr)) return failed(p, "VideoProcessor SetOutputType falhou", hr);
  if (into != nullptr && !placePicture(p, *into)) return false;
  readStreamInfo(p.converter.get(), p.converterProvidesSamples, p.converterOutputBytes);
  if (p.onGpu) {
    if (!p.converterProvidesSamples)
      return failed(p, "VideoProcessor sem amostras D3D11", E_NOTIMPL);
    if (!openFrameTexture(p, device, width, height)) return false;
  } else {
    DWORD bytes = static_cast<DWORD>(width) * static_cast<DWORD>(height) * 4;
    hr = memorySample(bytes, p.converterInput, &p.converterInputBuffer);
    if (FAILED(hr)) return failed(p, "MFCreateSample falhou", hr);
  }
  hr = p.converter->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
  if (FAILED(hr)) return failed(p, "VideoProcessor ProcessMessage(BEGIN_STREAMING) falhou", hr);
  p.width = width;
  p.height = height;
  p.converterOut = out;
  return true;
}

bool openEncoderTransform(MfPipeline& p, std::vector<EncoderCandidate>& candidates, FrameSize out,
                          const EncoderControls& controls) {
  for (EncoderCandidate& candidate : candidates) {
    if (!candidate.activate) continue;
    *p.activate.put() = candidate.activate.get();
    candidate.activate->AddRef();
    p.encoderName = candidate.name;
    p.hardware = candidate.hardware;
    if (configureEncoder(p, out, controls)) {
      p.failedCall = nullptr;
      p.failure = S_OK;
      return true;
    }
    closeEncoderTransform(p); // the next one, with this one's failure kept
  }
  if (p.failedCall == nullptr)
    return failed(p, "Nenhum codificador H.264 (Media Foundation) encontrado", kMfNoMoreTypes);
  return false;
}

bool lockPictureBuffer(MfPipeline& p, uint8_t*& data, size_t& capacity) {
  BYTE* bytes = nullptr;
  DWORD max = 0;
  HRESULT hr = p.converterInputBuffer->Lock(&bytes, &max, nullptr);
  if (FAILED(hr) || bytes == nullptr) return failed(p, "IMFMediaBuffer Lock falhou", hr);
  data = bytes;
  capacity = max;
  return true;
}

void unlockPictureBuffer(MfPipeline& p) {
  p.converterInputBuffer->Unlock();
}

bool convertPicture(MfPipeline& p, size_t size, int64_t pts, int64_t duration,
                    ComRef<IMFSample>& nv12) {
  HRESULT hr = S_OK;
  if (!p.onGpu) { // a surface buffer's length is its texture's
    hr = p.converterInputBuffer->SetCurrentLength(static_cast<DWORD>(size));
    if (FAILED(hr)) return failed(p, "IMFMediaBuffer SetCurrentLength falhou", hr);
  }
  p.converterInput->SetSampleTime(pts);
  p.converterInput->SetSampleDuration(duration);
  ComRef<IMFSample> own; // made first: the processor is never left holding an input
  if (!p.converterProvidesSamples) {
    DWORD bytes = static_cast<DWORD>(p.converterOut.width) *
                  static_cast<DWORD>(p.converterOut.height) * 3 / 2;
    hr =
        memorySample(p.converterOutputBytes > bytes ? p.converterOutputBytes : bytes, own, nullptr);
    if (FAILED(hr)) return failed(p, "MFCreateSample falhou", hr);
  }
  hr = p.converter->ProcessInput(0, p.converterInput.get(), 0);
  if (FAILED(hr)) return failed(p, "VideoProcessor ProcessInput falhou", hr);
  MFT_OUTPUT_DATA_BUFFER output{};
  output.pSample = own.get();
  DWORD status = 0;
  hr = p.converter->ProcessOutput(0, 1, &output, &status);
  if (output.pEvents != nullptr) output.pEvents->Release();
  if (output.pSample != nullptr && output.pSample != own.get()) *own.put() = output.pSample;
  if (FAILED(hr) || !own) {
    // The input it kept would refuse every later one: it goes.
    p.converter->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
    return failed(p, "VideoProcessor ProcessOutput falhou", FAILED(hr) ? hr : E_FAIL);
  }
  own->SetSampleTime(pts);
  own->SetSampleDuration(duration);
  nv12 = std::move(own);
  return true;
}

EncodeResult encodeSample(MfPipeline& p, IMFSample* nv12, bool keyframe) {
  if (p.async && p.inputRequests == 0) return EncodeResult::Busy;
  if (keyframe) {
    HRESULT hr = setCodecValue(p.codec.get(), kCodecForceKeyFrame, 1);
    if (FAILED(hr))
      return failed(p, "Encoder SetValue(AVEncVideoForceKeyFrame) falhou", hr),
             EncodeResult::Failed;
  }
  HRESULT hr = p.encoder->ProcessInput(0, nv12, 0);
  if (hr == kMfNotAccepting) return EncodeResult::Busy;
  if (FAILED(hr)) return failed(p, "Encoder ProcessInput falhou", hr), EncodeResult::Failed;
  if (p.async) {
    --p.inputRequests;
    ++p.awaitingOutputs;
  }
  return EncodeResult::Taken;
}

bool readEncoded(MfPipeline& p, std::vector<EncodedSample>& out) {
  if (p.async) return readEvents(p, out);
  for (;;) {
    int got = processOutputOnce(p, out);
    if (got <= 0) return got == 0;
  }
}

bool setEncoderBitrate(MfPipeline& p, int64_t bitrate) {
  HRESULT hr = setCodecValue(p.codec.get(), kCodecMeanBitRate, static_cast<uint32_t>(bitrate));
  return SUCCEEDED(hr) || failed(p, "Encoder SetValue(AVEncCommonMeanBitRate) falhou", hr);
}

void closeEncoderTransform(MfPipeline& p) {
  if (p.encoder && p.onGpu) p.encoder->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, 0);
  if (p.encoder) {
    p.encoder->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
    p.encoder->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
    ComRef<IMFShutdown> shutdown;
    if (SUCCEEDED(p.encoder->QueryInterface(kIidMfShutdown, shutdown.putVoid())) && shutdown)
      shutdown->Shutdown();
  }
  p.events.reset();
  p.codec.reset();
  p.encoder.reset();
  if (p.activate) p.activate->ShutdownObject();
  p.activate.reset();
  p.async = false;
  p.inputRequests = 0;
  p.awaitingOutputs = 0;
  p.sequenceHeader.clear();
}

void closeVideoProcessor(MfPipeline& p) {
  if (p.converter) p.converter->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
  if (p.converter && p.onGpu) p.converter->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, 0);
  p.converterInputBuffer.reset();
  p.converterInput.reset();
  p.converter.reset();
  p.frameTexture.reset();
  p.converterD3d11Aware = false;
  p.converterRefusedSize = false;
  p.converterCannotPlace = false;
}

void closeDeviceManager(MfPipeline& p) {
  p.deviceManager.reset();
  p.onGpu = false;
}

} // namespace tarvim
