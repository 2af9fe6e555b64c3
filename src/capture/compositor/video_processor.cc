#include "capture/compositor/video_processor.h"

#include "amf/gpu.h"
#include "capture/compositor/colour.h"
#include "capture/compositor/readback.h"
#include "capture/sources/desktop_source.h"
#include "platform/media_foundation.h"

#include <cstring>

namespace tarvim {

// The texture the desktop's pictures are copied into on the GPU, and the
// processor's input sample over it.
bool openFrameTexture(MfPipeline& p, ID3D11Device* device, int32_t width, int32_t height) {
  HRESULT hr = createBgraTexture(
      device, width, height, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET, p.frameTexture);
  if (FAILED(hr)) return failed(p, "CreateTexture2D falhou", hr);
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

bool processorControl(MfPipeline& p, ComRef<IMFVideoProcessorControl>& control) {
  HRESULT hr = p.converter->QueryInterface(kIidMfVideoProcessorControl, control.putVoid());
  if (SUCCEEDED(hr) && !control) hr = E_NOINTERFACE;
  p.converterCannotPlace = FAILED(hr);
  if (FAILED(hr))
    return failed(p, "VideoProcessor QueryInterface(IMFVideoProcessorControl) falhou", hr);
  return true;
}

// Only `from` of the input picture is drawn. A processor without the
// interface, or refusing the call, cannot crop (`converterCannotPlace`).
bool cropPicture(MfPipeline& p, const PictureRect& from) {
  ComRef<IMFVideoProcessorControl> control;
  if (!processorControl(p, control)) return false;
  RECT rect{from.left, from.top, from.left + from.width, from.top + from.height};
  HRESULT hr = control->SetSourceRectangle(&rect);
  p.converterCannotPlace = FAILED(hr);
  if (FAILED(hr)) return failed(p, "VideoProcessor SetSourceRectangle falhou", hr);
  return true;
}

// The picture into `into` of the output frame, black around it. A
// processor without the interface, or refusing either call, cannot place
// it (`converterCannotPlace`).
bool placePicture(MfPipeline& p, const PictureRect& into) {
  ComRef<IMFVideoProcessorControl> control;
  if (!processorControl(p, control)) return false;
  MFARGB black{0, 0, 0, 255};
  HRESULT hr = control->SetBorderColor(&black);
  p.converterCannotPlace = FAILED(hr);
  if (FAILED(hr)) return failed(p, "VideoProcessor SetBorderColor falhou", hr);
  RECT rect{into.left, into.top, into.left + into.width, into.top + into.height};
  hr = control->SetDestinationRectangle(&rect);
  p.converterCannotPlace = FAILED(hr);
  if (FAILED(hr)) return failed(p, "VideoProcessor SetDestinationRectangle falhou", hr);
  return true;
}

// The bind flags the encoder's input textures need (MF_SA_D3D11_BINDFLAGS on
// its input stream attributes) go onto the processor's output stream
// attributes, with the render target it draws into and any flags already
// there, before its types are set and streaming begins: the way Media
// Foundation's pipeline connects two D3D11 transforms. Where either has no
// stream attributes (E_NOTIMPL) or the encoder asks for nothing, the
// processor keeps its own; the value is a hint it may ignore, so a refused
// one is no failure either.
void tellOutputBindFlags(MfPipeline& p) {
  ComRef<IMFAttributes> input;
  UINT32 wanted = 0;
  if (!p.encoder || FAILED(p.encoder->GetInputStreamAttributes(0, input.put())) || !input ||
      FAILED(input->GetUINT32(kSaD3d11BindFlags, &wanted)) || wanted == 0)
    return;
  ComRef<IMFAttributes> output;
  if (FAILED(p.converter->GetOutputStreamAttributes(0, output.put())) || !output) return;
  UINT32 own = 0;
  if (FAILED(output->GetUINT32(kSaD3d11BindFlags, &own))) own = 0;
  output->SetUINT32(kSaD3d11BindFlags, own | D3D11_BIND_RENDER_TARGET | wanted);
}

bool openVideoProcessor(MfPipeline& p, ID3D11Device* device, int32_t width, int32_t height,
                        FrameSize out, int32_t fps, const PictureRect* into,
                        const PictureRect* from) {
  HRESULT hr = S_OK;
  if (p.onGpu) {
    hr = p.converter->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER,
                                     reinterpret_cast<ULONG_PTR>(p.deviceManager.get()));
    if (FAILED(hr)) return failed(p, "VideoProcessor ProcessMessage(SET_D3D_MANAGER) falhou", hr);
    tellOutputBindFlags(p);
  }
  ComRef<IMFMediaType> type;
  hr = videoType(kVideoFormatRgb32, width, height, fps, type);
  if (SUCCEEDED(hr)) hr = type->SetUINT32(kMtDefaultStride, static_cast<UINT32>(width * 4));
  if (FAILED(hr)) return failed(p, "MFCreateMediaType falhou", hr);
  hr = p.converter->SetInputType(0, type.get(), 0);
  if (FAILED(hr)) return failed(p, "VideoProcessor SetInputType falhou", hr);
  hr = videoType(pictureSubtype(p.codecChoice), out.width, out.height, fps, type);
  if (SUCCEEDED(hr)) hr = describeBt709(type.get());
  if (FAILED(hr)) return failed(p, "MFCreateMediaType falhou", hr);
  hr = p.converter->SetOutputType(0, type.get(), 0);
  p.converterRefusedSize = FAILED(hr) && (out.width != width || out.height != height);
  if (FAILED(hr)) return failed(p, "VideoProcessor SetOutputType falhou", hr);
  if (from != nullptr && !cropPicture(p, *from)) return false;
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

namespace {

// An input it still holds, whose output it never gave (a flush that keeps
// it, as Wine 8's does): the output is asked for and dropped, as a
// transform that answers MF_E_NOTACCEPTING asks. False when it gives none.
bool dropHeldOutput(MfPipeline& p) {
  ComRef<IMFSample> own;
  DWORD bytes = encoderInputBytes(p.codecChoice, p.converterOut);
  if (!p.converterProvidesSamples &&
      FAILED(memorySample(p.converterOutputBytes > bytes ? p.converterOutputBytes : bytes, own,
                          nullptr)))
    return false;
  MFT_OUTPUT_DATA_BUFFER output{};
  output.pSample = own.get();
  DWORD status = 0;
  HRESULT hr = p.converter->ProcessOutput(0, 1, &output, &status);
  if (output.pEvents != nullptr) output.pEvents->Release();
  if (output.pSample != nullptr && output.pSample != own.get()) output.pSample->Release();
  return SUCCEEDED(hr);
}

} // namespace

bool convertPicture(MfPipeline& p, size_t size, int64_t pts, int64_t duration,
                    ComRef<IMFSample>& nv12, IMFMediaBuffer* picture) {
  HRESULT hr = S_OK;
  ComRef<IMFSample> handed; // over the source's own memory, a sample of its own each frame
  if (picture != nullptr) {
    hr = mediaFoundation()->MFCreateSample(handed.put());
    if (SUCCEEDED(hr) && !handed) hr = E_FAIL;
    if (SUCCEEDED(hr)) hr = handed->AddBuffer(picture);
    if (FAILED(hr)) return failed(p, "MFCreateSample falhou", hr);
  } else if (!p.onGpu) { // a surface buffer's length is its texture's
    hr = p.converterInputBuffer->SetCurrentLength(static_cast<DWORD>(size));
    if (FAILED(hr)) return failed(p, "IMFMediaBuffer SetCurrentLength falhou", hr);
  }
  IMFSample* input = handed ? handed.get() : p.converterInput.get();
  input->SetSampleTime(pts);
  input->SetSampleDuration(duration);
  ComRef<IMFSample> own; // made first: the processor is never left holding an input
  if (!p.converterProvidesSamples) {
    DWORD bytes = encoderInputBytes(p.codecChoice, p.converterOut);
    hr = pooledSample(p.converterOutputs,
                      p.converterOutputBytes > bytes ? p.converterOutputBytes : bytes, own);
    if (FAILED(hr)) return failed(p, "MFCreateSample falhou", hr);
  }
  hr = p.converter->ProcessInput(0, input, 0);
  if (hr == kMfNotAccepting && dropHeldOutput(p)) hr = p.converter->ProcessInput(0, input, 0);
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

bool tryConversion(MfPipeline& p, size_t size) {
  ComRef<IMFSample> dropped;
  p.converterRefusedFrame = !convertPicture(p, size, 0, 0, dropped);
  return !p.converterRefusedFrame;
}

bool cropToEncoderFrame(MfPipeline& p, ComRef<IMFSample>& picture, int64_t pts, int64_t duration) {
  FrameSize from = p.converterOut, to = p.out;
  size_t sample = p.codecChoice.bitDepth == 10 ? 2 : 1; // bytes of one P010 or NV12 sample
  size_t fromRow = sample * static_cast<size_t>(from.width);
  size_t toRow = sample * static_cast<size_t>(to.width);
  ComRef<IMFSample> cropped;
  ComRef<IMFMediaBuffer> target, source;
  HRESULT hr = pooledSample(p.croppedOutputs, encoderInputBytes(p.codecChoice, to), cropped);
  if (SUCCEEDED(hr)) hr = cropped->ConvertToContiguousBuffer(target.put());
  if (SUCCEEDED(hr) && !target) hr = E_FAIL;
  if (FAILED(hr)) return failed(p, "MFCreateSample falhou", hr);
  hr = picture->ConvertToContiguousBuffer(source.put());
  if (SUCCEEDED(hr) && !source) hr = E_FAIL;
  if (FAILED(hr)) return failed(p, "ConvertToContiguousBuffer falhou", hr);
  BYTE* in = nullptr;
  BYTE* out = nullptr;
  DWORD length = 0;
  hr = source->Lock(&in, nullptr, &length);
  if (FAILED(hr) || in == nullptr) return failed(p, "IMFMediaBuffer Lock falhou", hr);
  if (length < encoderInputBytes(p.codecChoice, from) ||
      FAILED(hr = target->Lock(&out, nullptr, nullptr)) || out == nullptr) {
    source->Unlock();
    return failed(p, "IMFMediaBuffer Lock falhou", FAILED(hr) ? hr : E_FAIL);
  }
  // The luma rows, then the interleaved chroma rows (half as many).
  const BYTE* fromChroma = in + fromRow * static_cast<size_t>(from.height);
  BYTE* toChroma = out + toRow * static_cast<size_t>(to.height);
  for (int32_t y = 0; y < to.height; ++y)
    std::memcpy(out + toRow * static_cast<size_t>(y), in + fromRow * static_cast<size_t>(y), toRow);
  for (int32_t y = 0; y < to.height / 2; ++y)
    std::memcpy(toChroma + toRow * static_cast<size_t>(y),
                fromChroma + fromRow * static_cast<size_t>(y), toRow);
  target->Unlock();
  source->Unlock();
  target->SetCurrentLength(encoderInputBytes(p.codecChoice, to));
  cropped->SetSampleTime(pts);
  cropped->SetSampleDuration(duration);
  picture = std::move(cropped);
  return true;
}

void closeVideoProcessor(MfPipeline& p) {
  if (p.converter) p.converter->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
  if (p.converter && p.onGpu) p.converter->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, 0);
  p.converterInputBuffer.reset();
  p.converterInput.reset();
  emptyPool(p.converterOutputs);
  emptyPool(p.croppedOutputs);
  p.converter.reset();
  p.frameTexture.reset();
  p.converterD3d11Aware = false;
  p.converterRefusedSize = false;
  p.converterRefusedFrame = false;
  p.converterCannotPlace = false;
}

void closeDeviceManager(MfPipeline& p) {
  p.deviceManager.reset();
  p.onGpu = false;
}

bool VideoProcessor::compose(Picture&, int64_t pts, int64_t duration, EncoderInput& input) {
  IMFMediaBuffer* handed = handsOverDibs(source_) ? source_.handed.get() : nullptr;
  if (!convertPicture(p_, pictureBytes(source_), pts, duration, input.sample, handed)) return false;
  bool larger = p_.converterOut.width != p_.out.width || p_.converterOut.height != p_.out.height;
  return !larger || cropToEncoderFrame(p_, input.sample, pts, duration);
}

} // namespace tarvim
