// Stands in for our own writer until it is built: no stream without a library.
#include "own_video_writer.h"

namespace sim {

std::unique_ptr<CodecEncoder> openOwnVideoWriter(const CodecSettings&, std::string& why) {
  why = "own writer missing";
  return nullptr;
}

} // namespace sim
