// Which H.264 paths this machine has: the AMF runtime's encoder and the
// Media Foundation encoder transforms, found without starting a stream.
#pragma once

#include "capture/encoders/codec.h"

#include <napi.h>

#include <string>

namespace tarvim {

// Whether Media Foundation lists any H.264 encoder transform for NV12;
// otherwise `why` says what the start reports.
bool mediaFoundationHasEncoder(CodecChoice codec, std::string& why);

Napi::Object registerEncoderGroup(Napi::Env env, Napi::Object exports);

} // namespace tarvim
