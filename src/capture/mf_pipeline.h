// The Media Foundation side of the second capture path: the video processor
// (BGRA in system memory to NV12 at the output size) and an H.264 encoder
// transform found with MFTEnumEx, hardware (asynchronous, driven by its
// events) before software (synchronous). The loop decides what is encoded
// when; this file only drives the transforms.
#pragma once

#include "capture/decisions.h"
#include "platform/com_ref.h"
#include "platform/os.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvim {

struct EncoderCandidate {
  ComRef<IMFActivate> activate;
  std::string name;
  bool hardware = false;
};

// The H.264 encoder transforms that take NV12, hardware ones first, each
// kind in the order Media Foundation ranks them. Needs MFStartup.
HRESULT findH264Encoders(std::vector<EncoderCandidate>& found);

struct EncoderControls {
  int32_t fps = 60;
  int64_t bitrate = 8000000;
};

struct EncodedSample {
  std::vector<uint8_t> bytes;
  bool keyframe = false; // it holds an IDR picture
  int64_t pts = 0;       // 100 ns units, as the frame was given
};

struct MfPipeline {
  // The video processor and the input sample it is given each frame.
  ComRef<IMFTransform> converter;
  ComRef<IMFSample> converterInput;
  ComRef<IMFMediaBuffer> converterInputBuffer;
  bool converterProvidesSamples = false;
  DWORD converterOutputBytes = 0;
  int32_t width = 0; // of the desktop pictures it takes
  int32_t height = 0;
  FrameSize converterOut{0, 0};
  bool converterRefusedSize = false; // it took the input type but not the output's size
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
  bool encoderProvidesSamples = false;
  DWORD encoderOutputBytes = 0;
  std::vector<uint8_t> sequenceHeader; // SPS and PPS, where the transform gives them
  FrameSize out{0, 0};
  int64_t level = 0;
  // The call that failed last, and its result.
  const char* failedCall = nullptr;
  HRESULT failure = S_OK;
};

// The video processor's object, and whether it works on D3D11 (MF_SA_D3D11_AWARE).
bool createVideoProcessor(MfPipeline& p);

// A DXGI device manager over the desktop's device, offered to the encoder
// (openEncoderTransform) and, where that takes it, the video processor.
// False where this Windows has none (before Windows 8).
bool openDeviceManager(MfPipeline& p, ID3D11Device* device);

// The video processor set up from `width` x `height` RGB32 to NV12 at `out`:
// on the GPU (`onGpu`: pictures are copied into `frameTexture`) or in
// system memory (they are taken into its input buffer). After the encoder.
// With `into` the picture is scaled into that rectangle of the output and
// the rest is black (IMFVideoProcessorControl); without, into all of it.
bool openVideoProcessor(MfPipeline& p, ID3D11Device* device, int32_t width, int32_t height,
                        FrameSize out, int32_t fps, const PictureRect* into = nullptr);

// The first candidate that activates and takes the stream's settings: rate
// control, bit rate, low latency and the key-frame spacing through ICodecAPI,
// then the output type (H.264, High profile, the level for size and rate),
// then the input type (NV12), as the documentation orders them.
bool openEncoderTransform(MfPipeline& p, std::vector<EncoderCandidate>& candidates, FrameSize out,
                          const EncoderControls& controls);

// The video processor's input buffer, where the desktop's pictures are
// taken (BGRA, top row first); it keeps the last one between frames.
bool lockPictureBuffer(MfPipeline& p, uint8_t*& data, size_t& capacity);
void unlockPictureBuffer(MfPipeline& p);

// The picture in the input buffer (`size` bytes) to an NV12 sample stamped `pts`.
bool convertPicture(MfPipeline& p, size_t size, int64_t pts, int64_t duration,
                    ComRef<IMFSample>& nv12);

enum class EncodeResult { Taken, Busy, Failed };

// Gives the encoder one frame, as an IDR with SPS and PPS when `keyframe`.
// Busy: the transform takes no input now (an asynchronous one has not asked
// for it, a synchronous one holds output to be read first).
EncodeResult encodeSample(MfPipeline& p, IMFSample* nv12, bool keyframe);

// Everything the encoder has ready, in output order (after an asynchronous
// transform's queued events: input requests counted, outputs read). False on
// a failure.
bool readEncoded(MfPipeline& p, std::vector<EncodedSample>& out);

bool setEncoderBitrate(MfPipeline& p, int64_t bitrate);

// Each transform told the stream ended, shut down where it can be, released.
// The device manager outlives the video processor, as the encoder may stay
// on it (closeDeviceManager, after both).
void closeEncoderTransform(MfPipeline& p);
void closeVideoProcessor(MfPipeline& p);
void closeDeviceManager(MfPipeline& p);

} // namespace tarvim
