// HEVC and AV1 written by the stand-ins themselves, where no codec library
// can be loaded (the Windows build of the stand-ins above all).
//   HEVC: lossless; every coding unit is a PCM unit holding its samples as
//         they are, so any decoder gives back exactly the input picture.
//   AV1:  a real sequence header (level, bit depth, colour); every frame a
//         flat grey picture that dav1d decodes and libaom refuses (see
//         writeFlatFrame()): the stream has the right shape, not the picture.
#pragma once

#include "coded_video.h"

#include <memory>
#include <string>

namespace sim {

// Null when the size cannot be written (odd, or under 16 pixels, or a
// bit depth other than 8 and 10); `why` says so.
std::unique_ptr<CodecEncoder> openOwnVideoWriter(const CodecSettings& settings, std::string& why);

} // namespace sim
