// Which codecs and bit depths the AMF runtime encodes on this machine, asked
// of the runtime without starting a stream.
#pragma once

#include "capture/encoders/codec.h"

#include <napi.h>

#include <string>

namespace tarvim {

struct AmfCodecSupport {
  bool ok = false;     // the codec's encoder component is there and opens
  bool tenBit = false; // and takes P010 for 10-bit pictures
  std::string reason;  // why not, when !ok
};

// The codec's encoder on the runtime's default adapter, asked once per
// process and codec: the component made, its capabilities read (its input
// formats), released again.
AmfCodecSupport amfCodecSupport(VideoCodec codec);

// Sets on `entry`: `codecs` (['h264', 'hevc', 'av1'], those the runtime
// encodes), `bitDepths` ({ h264: [8], hevc: [8, 10], ... }) and, where one
// is missing, `codecReasons` ({ av1: 'why not' }).
void describeAmfCodecs(Napi::Env env, Napi::Object entry);

} // namespace tarvim
