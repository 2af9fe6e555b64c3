#include "capture/mf_pipeline.h"

#include "amf/gpu.h"
#include "platform/media_foundation.h"

#include <cstring>

namespace tarvim {

namespace {
thread_local FailureRecord* threadRecord = nullptr;
} // namespace

void recordFailuresIn(FailureRecord* record) {
  threadRecord = record;
}

bool failed(MfPipeline& p, const char* call, HRESULT hr) {
  if (threadRecord != nullptr) {
    threadRecord->call = call;
    threadRecord->code = FAILED(hr) ? hr : E_FAIL;
    return false;
  }
  std::lock_guard<std::mutex> lock(p.failureMutex);
  p.failedCall = call;
  p.failure = FAILED(hr) ? hr : E_FAIL;
  return false;
}

void clearFailure(MfPipeline& p) {
  std::lock_guard<std::mutex> lock(p.failureMutex);
  p.failedCall = nullptr;
  p.failure = S_OK;
}

const char* lastFailure(const MfPipeline& p, HRESULT* code) {
  std::lock_guard<std::mutex> lock(p.failureMutex);
  if (code != nullptr) *code = p.failure;
  return p.failedCall;
}

const GUID& pictureSubtype(const CodecChoice& codec) {
  return codec.bitDepth == 10 ? kVideoFormatP010 : kVideoFormatNv12;
}

DWORD encoderInputBytes(const CodecChoice& codec, FrameSize size) {
  DWORD samples = static_cast<DWORD>(size.width) * static_cast<DWORD>(size.height) * 3 / 2;
  return codec.bitDepth == 10 ? samples * 2 : samples;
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

bool d3d11Aware(IMFTransform* transform) {
  ComRef<IMFAttributes> attributes;
  UINT32 aware = 0;
  return SUCCEEDED(transform->GetAttributes(attributes.put())) && attributes &&
         SUCCEEDED(attributes->GetUINT32(kSaD3d11Aware, &aware)) && aware != 0;
}

} // namespace tarvim
