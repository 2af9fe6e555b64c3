// HEVC and AV1 written by ourselves, for where no encoder library can be
// loaded (a machine without one, the Windows build of the stand-ins).
#pragma once

#include "coded_video.h"

#include <memory>
#include <string>

namespace sim {

std::unique_ptr<CodecEncoder> openOwnVideoWriter(const CodecSettings& settings, std::string& why);

} // namespace sim
