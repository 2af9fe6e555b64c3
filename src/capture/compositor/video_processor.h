// The Video Processor MFT as the compositor of desktop pictures: BGRA (in
// system memory, or a texture on the desktop's device) to NV12 (P010 for
// 10 bit) at the output size, placed into a rectangle of it where asked.
#pragma once

#include "capture/mf_pipeline.h"
#include "capture/parts.h"

namespace tarvim {

// The video processor's object, and whether it works on D3D11 (MF_SA_D3D11_AWARE).
bool createVideoProcessor(MfPipeline& p);

// A DXGI device manager over the desktop's device, offered to the encoder
// (openEncoderTransform) and, where that takes it, the video processor.
// False where this Windows has none (before Windows 8).
bool openDeviceManager(MfPipeline& p, ID3D11Device* device);

// The video processor set up from `width` x `height` RGB32 to NV12 (P010 for
// a 10-bit `p.codecChoice`) at `out`:
// on the GPU (`onGpu`: pictures are copied into `frameTexture`) or in
// system memory (they are taken into its input buffer). After the encoder:
// on the GPU its output textures are made with the bind flags the
// encoder's input asks for.
// With `into` the picture is scaled into that rectangle of the output and
// the rest is black (IMFVideoProcessorControl); without, into all of it.
// With `from` only that rectangle of the picture is drawn (a region).
bool openVideoProcessor(MfPipeline& p, ID3D11Device* device, int32_t width, int32_t height,
                        FrameSize out, int32_t fps, const PictureRect* into = nullptr,
                        const PictureRect* from = nullptr);

// One conversion of whatever the input holds, its output dropped: a
// processor that takes the types may still refuse every frame of their size
// (`converterRefusedFrame`), and the start should know before streaming.
bool tryConversion(MfPipeline& p, size_t size);

// The processor's frame (`converterOut`) larger than the encoder's (`out`):
// the encoder's size from its top left corner, into a sample of its own.
bool cropToEncoderFrame(MfPipeline& p, ComRef<IMFSample>& picture, int64_t pts, int64_t duration);

// The video processor's input buffer, where the desktop's pictures are
// taken (BGRA, top row first); it keeps the last one between frames.
bool lockPictureBuffer(MfPipeline& p, uint8_t*& data, size_t& capacity);
void unlockPictureBuffer(MfPipeline& p);

// The picture in the input buffer (`size` bytes), or in `picture` (the
// source's own memory) when given, to an NV12 or P010 sample stamped `pts`.
bool convertPicture(MfPipeline& p, size_t size, int64_t pts, int64_t duration,
                    ComRef<IMFSample>& nv12, IMFMediaBuffer* picture = nullptr);

// The video processor told the stream ended, and released; then the device
// manager, which outlives it as the encoder may stay on it.
void closeVideoProcessor(MfPipeline& p);
void closeDeviceManager(MfPipeline& p);

struct DesktopSource;

class VideoProcessor : public Compositor {
public:
  VideoProcessor(MfPipeline& p, const DesktopSource& source) : p_(p), source_(source) {}
  bool compose(Picture& picture, int64_t pts, int64_t duration, EncoderInput& input) override;

private:
  MfPipeline& p_;
  const DesktopSource& source_;
};

} // namespace tarvim
