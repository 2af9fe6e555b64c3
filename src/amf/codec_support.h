// Which codecs and bit depths the AMF runtime encodes on this machine, asked
// of the runtime without starting a stream.
#pragma once

#include "capture/encoders/codec.h"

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

} // namespace tarvim
