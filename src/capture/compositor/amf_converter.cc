#include "capture/compositor/amf_converter.h"

#include "amf/variant.h"

namespace tarvim {

using namespace amf;

PipelineStep openConverter(AMFFactory* factory, Pipeline& p, FrameSize out, bool letterbox) {
  FrameSize in = capturedArea(p.width, p.height, p.region);
  p.hdrKept = isHdrFormat(p.format) && p.codec.bitDepth == 10;
  p.failure = factory->CreateComponent(p.context.get(), AMFVideoConverter, p.converter.put());
  if (p.failure != AMF_OK || !p.converter) return failedStep(p, PipelineStep::CreateConverter);
  if (!writeProperties(p.converter.get(),
                       {{L"MemoryType", variantInt64(AMF_MEMORY_DX11),
                         "Converter SetProperty(MemoryType) falhou"},
                        {L"OutputFormat", variantInt64(encodedSurfaceFormat(p)),
                         "Converter SetProperty(OutputFormat) falhou"},
                        {L"OutputSize", variantSize(out.width, out.height),
                         "Converter SetProperty(OutputSize) falhou"},
                        {L"ColorProfile",
                         variantInt64(p.hdrKept ? AMF_VIDEO_CONVERTER_COLOR_PROFILE_2020
                                                : AMF_VIDEO_CONVERTER_COLOR_PROFILE_709),
                         "Converter SetProperty(ColorProfile) falhou"}},
                       p))
    return PipelineStep::SetProperty;
  if (letterbox) {
    PictureRect into = letterboxRect(in.width, in.height, out);
    if (!writeProperties(p.converter.get(),
                         {{L"OutputRect",
                           variantRect(into.left, into.top, into.left + into.width,
                                       into.top + into.height),
                           "Converter SetProperty(OutputRect) falhou"},
                          {L"Fill", variantBool(true), "Converter SetProperty(Fill) falhou"},
                          {L"FillColor", variantColor(0, 0, 0, 255),
                           "Converter SetProperty(FillColor) falhou"}},
                         p))
      return PipelineStep::SetProperty;
  }
  if (isHdrFormat(p.format)) {
    // A 10-bit desktop in HDR mode is PQ-coded BT.2020; a floating-point one
    // is linear scRGB (BT.709 primaries). Both are full range. The output is
    // ordinary BT.709 video, or for a 10-bit stream BT.2020 with PQ (HDR10).
    bool pq = p.format == AMF_SURFACE_R10G10B10A2;
    bool keep = p.hdrKept;
    if (!writeProperties(
            p.converter.get(),
            {{L"InputTransferChar",
              variantInt64(pq ? AMF_COLOR_TRANSFER_CHARACTERISTIC_SMPTE2084
                              : AMF_COLOR_TRANSFER_CHARACTERISTIC_LINEAR),
              "Converter SetProperty(InputTransferChar) falhou"},
             {L"InputColorPrimaries",
              variantInt64(pq ? AMF_COLOR_PRIMARIES_BT2020 : AMF_COLOR_PRIMARIES_BT709),
              "Converter SetProperty(InputColorPrimaries) falhou"},
             {L"InputColorRange", variantInt64(AMF_COLOR_RANGE_FULL),
              "Converter SetProperty(InputColorRange) falhou"},
             {L"InputTonemapping",
              variantInt64(keep ? AMF_VIDEO_CONVERTER_TONEMAPPING_COPY
                                : AMF_VIDEO_CONVERTER_TONEMAPPING_AMD),
              "Converter SetProperty(InputTonemapping) falhou"},
             {L"OutputTransferChar",
              variantInt64(keep ? AMF_COLOR_TRANSFER_CHARACTERISTIC_SMPTE2084
                                : AMF_COLOR_TRANSFER_CHARACTERISTIC_BT709),
              "Converter SetProperty(OutputTransferChar) falhou"},
             {L"OutputColorPrimaries",
              variantInt64(keep ? AMF_COLOR_PRIMARIES_BT2020 : AMF_COLOR_PRIMARIES_BT709),
              "Converter SetProperty(OutputColorPrimaries) falhou"},
             {L"OutputColorRange", variantInt64(AMF_COLOR_RANGE_STUDIO),
              "Converter SetProperty(OutputColorRange) falhou"}},
            p))
      return PipelineStep::SetProperty;
  }
  // The converter takes the captured size (a cropped surface's is its
  // crop's) and scales to OutputSize itself.
  p.failure = p.converter->Init(static_cast<AMF_SURFACE_FORMAT>(p.format), in.width, in.height);
  if (p.failure != AMF_OK) return PipelineStep::InitConverter;
  return PipelineStep::Ready;
}

namespace {

// The region of the surface, on the GPU: the converter then sees only it.
AMF_RESULT cropToRegion(const Pipeline& p, AMFData* data, const char*& call) {
  ComRef<AMFSurface> surface;
  AMF_RESULT result = data->QueryInterface(IID_AMFSurface, surface.putVoid());
  if (result != AMF_OK || !surface) {
    call = "DisplayCapture QueryInterface(AMFSurface) falhou";
    return result == AMF_OK ? AMF_NO_INTERFACE : result;
  }
  call = "AMFSurface SetCrop falhou";
  const PictureRect& r = p.region;
  return surface->SetCrop(r.left, r.top, r.width, r.height);
}

} // namespace

bool AmfConverter::compose(Picture& picture, int64_t pts, int64_t, EncoderInput& input) {
  ComRef<AMFData> captured;
  picture.surface->Acquire();
  *captured.put() = picture.surface.get();
  const char* overlayCall = nullptr;
  AMF_RESULT overlaid = AMF_OK;
  bool ready = overlayCapture(p_, overlay, captured, overlayCall, overlaid);
  if (ready && p_.region.width > 0) {
    overlaid = cropToRegion(p_, captured.get(), overlayCall);
    ready = overlaid == AMF_OK;
  }
  if (!noteResult(p_, failure_, overlay_, overlaid, !ready, overlayCall)) return false;
  AMF_RESULT result = p_.converter->SubmitInput(captured.get());
  if (!noteResult(p_, failure_, submit_, result, result != AMF_OK, "Converter SubmitInput falhou"))
    return false;
  ComRef<AMFData> converted;
  result = p_.converter->QueryOutput(converted.put());
  if (!noteResult(p_, failure_, query_, result, result != AMF_OK || !converted,
                  "Converter QueryOutput falhou"))
    return false;
  converted->SetPts(pts); // the encoder carries it to the frame's outputs
  input.surface = std::move(converted);
  return true;
}

} // namespace tarvim
