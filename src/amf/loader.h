// The process-wide AMF runtime and the cached encoder-availability answer.
#pragma once

#include "amf/amf.h"

namespace tarvim {

// AmfLoader's one operation: the runtime's factory, loading the runtime on
// first use; null when it cannot be loaded or initialised. A failure is tried
// again in full on the next call; a factory, once obtained, is kept for the
// life of the process and never released.
amf::AMFFactory* amfLoaderGet();

// Whether an H.264 encoder opens on an AMD adapter that drives the primary
// display. Decided by the first call in the process, then answered from cache.
bool amfAvailable();

} // namespace tarvim
