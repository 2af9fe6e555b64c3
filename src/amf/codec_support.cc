#include "amf/codec_support.h"

#include "amf/loader.h"

namespace tarvim {

AmfCodecSupport amfCodecSupport(VideoCodec codec) {
  AmfCodecSupport support;
  support.ok = codec == VideoCodec::H264 && amfAvailable();
  if (!support.ok) support.reason = "AMF sem encoder";
  return support;
}

} // namespace tarvim
