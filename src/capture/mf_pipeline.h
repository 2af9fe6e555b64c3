// The Media Foundation transforms of a stream: the video processor
// (compositor/video_processor.h: BGRA to NV12, or P010 for 10 bit, at the
// output size) and an H.264, HEVC or AV1 encoder transform
// (encoders/mf_encoder.h), in one record, as they share the DXGI device
// manager and the frame's place in memory or on the GPU.
#pragma once

#include "capture/compositor/pooled_buffer.h"
#include "capture/decisions.h"
#include "capture/encoders/codec.h"
#include "platform/com_ref.h"
#include "platform/os.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvim {

struct EncoderThread;

struct MfPipeline {
  // What the stream encodes: it decides the processor's output (NV12 or P010) too.
  CodecChoice codecChoice;
  // The video processor and the input sample it is given each frame.
  ComRef<IMFTransform> converter;
  ComRef<IMFSample> converterInput;
  ComRef<IMFMediaBuffer> converterInputBuffer;
  bool converterProvidesSamples = false;
  BufferPool converterOutputs; // the memory it writes into, where it does not provide it
  BufferPool croppedOutputs;   // its larger coded frames cropped back to the encoder's size
  DWORD converterOutputBytes = 0;
  int32_t width = 0; // of the desktop pictures it takes
  int32_t height = 0;
  FrameSize converterOut{0, 0};
  bool converterRefusedSize = false; // it took the input type but not the output's size
  // Its trial conversion failed: it took the types but not a frame of that
  // size (Wine's refuses widths of 2 modulo 4 so).
  bool converterRefusedFrame = false;
  bool converterCannotPlace = false; // it cannot put its picture into a rectangle of the output
  bool converterD3d11Aware = false;
  // GPU frames: the desktop's device in a DXGI device manager that both
  // transforms were given, and the texture each picture is copied into.
  ComRef<IMFDXGIDeviceManager> deviceManager;
  ComRef<ID3D11Texture2D> frameTexture;
  bool onGpu = false;
  // The encoder.
  ComRef<IMFActivate> activate;
  ComRef<IMFTransform> encoder;
  ComRef<ICodecAPI> codec;
  ComRef<IMFMediaEventGenerator> events; // asynchronous transforms only
  std::string encoderName;
  bool hardware = false;
  bool async = false;
  int inputRequests = 0;   // METransformNeedInput not yet answered
  int awaitingOutputs = 0; // frames given to an asynchronous one whose output has not come
  int outputEvents = 0;    // METransformHaveOutput not yet answered by a ProcessOutput
  bool hasOutputTime = false;
  LONGLONG lastOutputTime = 0; // the latest output's sample time, this transform's
  bool encoderProvidesSamples = false;
  DWORD encoderOutputBytes = 0;
  // A synchronous one's calls run on a thread of their own
  // (encoders/encoder_thread.h), from its opening to its closing.
  std::shared_ptr<EncoderThread> worker;
  // The sample a synchronous one writes into, kept from frame to frame.
  ComRef<IMFSample> outputSample;
  ComRef<IMFMediaBuffer> outputBuffer;
  DWORD outputBufferBytes = 0;
  // The headers the output type carries (H.264: SPS and PPS; HEVC: VPS, SPS
  // and PPS; AV1: the sequence header), where the transform gives them.
  std::vector<uint8_t> sequenceHeader;
  FrameSize out{0, 0};
  // H.264: the encoder's own level (MF_MT_MPEG2_LEVEL of its output type,
  // else its SPS), times ten; 0 until known. HEVC and AV1 streams take it
  // from their headers.
  int64_t level = 0;
  bool levelFromType = false;
  bool lowLatency = false;     // it took CODECAPI_AVLowLatencyMode
  int64_t bitrate = 0;         // the mean bit rate in force
  bool bitrateRefused = false; // the latest change was refused (`bitrate` is the old one)
  // The call that failed last, and its result: written by the encoder's
  // thread too, so read and cleared through the functions below.
  const char* failedCall = nullptr;
  HRESULT failure = S_OK;
  mutable std::mutex failureMutex;
};

// Shared by the video processor and the encoder transforms: each records
// its failing call and result in `p`, and answers false.
bool failed(MfPipeline& p, const char* call, HRESULT hr);
void clearFailure(MfPipeline& p);
// A failing call and its result.
struct FailureRecord {
  const char* call = nullptr;
  HRESULT code = S_OK;
};
// From now on, failed() on the calling thread writes into `record` instead
// of the pipeline's (the encoder thread's own, handed to the loop when it
// sees it); null undoes it.
void recordFailuresIn(FailureRecord* record);
const char* lastFailure(const MfPipeline& p, HRESULT* code = nullptr);

// The uncompressed format between the processor and the encoder: NV12, or
// P010 for 10 bit.
const GUID& pictureSubtype(const CodecChoice& codec);

// Bytes of one such picture.
DWORD encoderInputBytes(const CodecChoice& codec, FrameSize size);

// A video media type: subtype, size, rate, progressive, square pixels.
HRESULT videoType(const GUID& subtype, int32_t width, int32_t height, int32_t fps,
                  ComRef<IMFMediaType>& type);

// A sample with one memory buffer of `bytes` (kept in `keep` when given).
HRESULT memorySample(DWORD bytes, ComRef<IMFSample>& sample, ComRef<IMFMediaBuffer>* keep);

// Whether the transform gives its own output samples, and their size otherwise.
void readStreamInfo(IMFTransform* transform, bool& provides, DWORD& bytes);

// Whether the transform works on D3D11 (MF_SA_D3D11_AWARE).
bool d3d11Aware(IMFTransform* transform);

} // namespace tarvim
