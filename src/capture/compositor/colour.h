// The colour both capture paths make and say: BT.709 primaries, transfer and
// matrix in limited range, whatever the desktop (an HDR one is tone-mapped
// to it by the converter), except a 10-bit AMF stream of an HDR desktop,
// which stays BT.2020 with PQ. Each path tells its platform where it takes a
// description, so that the stream's VUI carries it.
#pragma once

#include "amf/amf.h"
#include "platform/os.h"

namespace tarvim {

// Media Foundation: the four colour attributes on a video type (the video
// processor's NV12 output, the encoder's NV12 input and H.264 output).
HRESULT describeBt709(IMFMediaType* type);

// AMF: what the encoder's pictures are, for its VUI: BT.709, or BT.2020
// with PQ where `hdr`. Each codec names the three properties its own way.
// The documentation has them decide only the VUI's optional colour fields,
// and older runtimes lack them: one the runtime refuses leaves the stream as
// it was, without that.
struct OutputColourNames {
  const wchar_t* profile;
  const wchar_t* transfer;
  const wchar_t* primaries;
};
void describeOutputColour(amf::AMFComponent* encoder, const OutputColourNames& names, bool hdr);

} // namespace tarvim
