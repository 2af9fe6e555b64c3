// Which encoders this machine has: the AMF runtime's and the Media
// Foundation encoder transforms (H.264, HEVC, AV1), found without starting
// a stream.
#pragma once

#include "capture/encoders/codec.h"

#include <napi.h>

#include <string>

namespace tarvim {

// Whether Media Foundation lists any encoder transform of the codec for its
// pictures (NV12, or P010 for 10 bit); otherwise `why` says what the start
// reports.
bool mediaFoundationHasEncoder(CodecChoice codec, std::string& why);

Napi::Object registerEncoderGroup(Napi::Env env, Napi::Object exports);

} // namespace tarvim
