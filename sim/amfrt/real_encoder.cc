#include "real_encoder.h"

#include "amf/amf.h"
#include "colour.h"
#include "pcm_h264.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#if defined(TARVIM_OPENH264)
#include <dlfcn.h>
#include <wels/codec_api.h>
#endif

namespace standin {

struct RealEncoder {
  int32_t width = 0;
  int32_t height = 0;
  double fps = 30;
  int64_t bitrate = 0;
  std::vector<uint8_t> picture; // I420
#if defined(TARVIM_OPENH264)
  ISVCEncoder* encoder = nullptr; // null: the lossless writer encodes
  void (*destroy)(ISVCEncoder*) = nullptr;
#endif
  sim::PcmH264Writer pcm;
  std::vector<uint8_t> nv12; // the lossless writer's input
  std::unique_ptr<sim::CodecEncoder> other; // HEVC or AV1
  int bitDepth = 8;
  std::vector<uint8_t> input; // its NV12 or P010 picture
};

namespace {

// The converter's colour profiles (amf.h): BT.709's matrix, and full range.
bool bt709Matrix(int64_t profile) {
  return profile == amf::AMF_VIDEO_CONVERTER_COLOR_PROFILE_709 ||
         profile == amf::AMF_VIDEO_CONVERTER_COLOR_PROFILE_FULL_709;
}
bool fullRange(int64_t profile) {
  return profile == amf::AMF_VIDEO_CONVERTER_COLOR_PROFILE_FULL_601 ||
         profile == amf::AMF_VIDEO_CONVERTER_COLOR_PROFILE_FULL_709 ||
         profile == amf::AMF_VIDEO_CONVERTER_COLOR_PROFILE_FULL_2020;
}

// 5 x 7 digits, one row a byte, the leftmost pixel in bit 4.
constexpr uint8_t kDigits[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};

// A diagonal gradient and a bar that move with the frame, and the frame's
// number in black on white at the top left, a font pixel being `scale` pixels.
void drawPattern(RealEncoder& e, int64_t frame) {
  const int32_t w = e.width, h = e.height;
  uint8_t* y = e.picture.data();
  uint8_t* u = y + static_cast<size_t>(w) * h;
  uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
  const int32_t shift = static_cast<int32_t>(frame * 4);
  const int32_t bar = static_cast<int32_t>((frame * 8) % std::max(1, w));
  for (int32_t row = 0; row < h; ++row)
    for (int32_t col = 0; col < w; ++col) {
      bool onBar = col >= bar && col < bar + w / 16;
      // Grain that changes every frame keeps the picture from compressing to
      // nothing, so that the rate control works at the asked bit rate.
      uint32_t grain = static_cast<uint32_t>(col * 73856093u ^ row * 19349663u ^
                                             static_cast<uint32_t>(frame) * 83492791u);
      grain ^= grain >> 13;
      grain *= 0x5bd1e995u;
      grain ^= grain >> 15;
      y[static_cast<size_t>(row) * w + col] =
          onBar ? 235
                : static_cast<uint8_t>(16 + ((col + row + shift) & 0x7F) +
                                       static_cast<int>(grain & 31));
    }
  for (int32_t row = 0; row < h / 2; ++row)
    for (int32_t col = 0; col < w / 2; ++col) {
      u[static_cast<size_t>(row) * (w / 2) + col] =
          static_cast<uint8_t>(64 + (col * 128) / (w / 2));
      v[static_cast<size_t>(row) * (w / 2) + col] =
          static_cast<uint8_t>(64 + (row * 128) / (h / 2));
    }
  std::string digits = std::to_string(frame < 0 ? 0 : frame);
  const int32_t scale = std::max(2, h / 60);
  const int32_t boxWidth = static_cast<int32_t>(digits.size()) * 6 * scale + scale;
  const int32_t boxHeight = 9 * scale;
  for (int32_t row = 0; row < std::min(boxHeight, h); ++row)
    for (int32_t col = 0; col < std::min(boxWidth, w); ++col) {
      int32_t fontRow = row / scale - 1, cell = (col / scale - 1) / 6,
              fontCol = (col / scale - 1) % 6;
      bool ink = fontRow >= 0 && fontRow < 7 && col / scale >= 1 &&
                 cell < static_cast<int32_t>(digits.size()) && fontCol < 5 &&
                 (kDigits[digits[cell] - '0'][fontRow] >> (4 - fontCol) & 1) != 0;
      y[static_cast<size_t>(row) * w + col] = ink ? 16 : 235;
    }
}

// The converter's BGRA picture in I420, in the colour profile's matrix and
// range (BT.601 limited range unless set); chroma from each 2 x 2 block's
// top-left pixel.
void drawPicture(RealEncoder& e, const uint8_t* bgra, int64_t profile) {
  const int32_t w = e.width, h = e.height;
  const sim::YuvWeights weights = sim::yuvWeights(bt709Matrix(profile), fullRange(profile));
  uint8_t* y = e.picture.data();
  uint8_t* u = y + static_cast<size_t>(w) * h;
  uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
  for (int32_t row = 0; row < h; ++row)
    for (int32_t col = 0; col < w; ++col) {
      const uint8_t* p = bgra + (static_cast<size_t>(row) * w + col) * 4;
      y[static_cast<size_t>(row) * w + col] = sim::lumaOf(weights, p[2], p[1], p[0]);
      if ((row & 1) == 0 && (col & 1) == 0) {
        size_t at = static_cast<size_t>(row / 2) * (w / 2) + col / 2;
        u[at] = sim::cbOf(weights, p[2], p[1], p[0]);
        v[at] = sim::crOf(weights, p[2], p[1], p[0]);
      }
    }
}

// A white picture: full luma, neutral chroma.
void drawWhite(RealEncoder& e) {
  auto chroma = e.picture.begin() + static_cast<std::ptrdiff_t>(e.width) * e.height;
  std::fill(e.picture.begin(), chroma, uint8_t{235});
  std::fill(chroma, e.picture.end(), uint8_t{128});
}

// The frame outside the placed picture in the fill colour, converted as the
// converter's colour profile says (BT.601 limited range unless set).
void fillAround(RealEncoder& e, const Placement& placed) {
  if (!placed.fill || placed.right <= placed.left || placed.bottom <= placed.top) return;
  const int32_t w = e.width, h = e.height;
  int r = placed.r, g = placed.g, b = placed.b;
  const int64_t profile = placed.colorProfile;
  const sim::YuvWeights weights = sim::yuvWeights(bt709Matrix(profile), fullRange(profile));
  const uint8_t luma = sim::lumaOf(weights, r, g, b);
  const uint8_t cb = sim::cbOf(weights, r, g, b), cr = sim::crOf(weights, r, g, b);
  auto outside = [&](int32_t col, int32_t row) {
    return col < placed.left || col >= placed.right || row < placed.top || row >= placed.bottom;
  };
  uint8_t* y = e.picture.data();
  uint8_t* u = y + static_cast<size_t>(w) * h;
  uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
  for (int32_t row = 0; row < h; ++row)
    for (int32_t col = 0; col < w; ++col)
      if (outside(col, row)) y[static_cast<size_t>(row) * w + col] = luma;
  for (int32_t row = 0; row < h / 2; ++row)
    for (int32_t col = 0; col < w / 2; ++col)
      if (outside(2 * col, 2 * row)) {
        u[static_cast<size_t>(row) * (w / 2) + col] = cb;
        v[static_cast<size_t>(row) * (w / 2) + col] = cr;
      }
}

#if defined(TARVIM_OPENH264)
// openh264, loaded when the first encoder opens: a machine without it still
// gets H.264 that decodes, from the lossless writer.
struct OpenH264 {
  int (*create)(ISVCEncoder**) = nullptr;
  void (*destroy)(ISVCEncoder*) = nullptr;
};
const OpenH264& openH264() {
  static const OpenH264 loaded = [] {
    OpenH264 api;
    void* library = nullptr;
    for (const char* name : {"libopenh264.so.7", "libopenh264.so"})
      if ((library = dlopen(name, RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
    if (library == nullptr) return api; // kept loaded for the process's life otherwise
    api.create = reinterpret_cast<int (*)(ISVCEncoder**)>(dlsym(library, "WelsCreateSVCEncoder"));
    api.destroy = reinterpret_cast<void (*)(ISVCEncoder*)>(dlsym(library, "WelsDestroySVCEncoder"));
    if (api.create == nullptr || api.destroy == nullptr) api = OpenH264();
    return api;
  }();
  return loaded;
}

bool openOpenH264(RealEncoder& e) {
  const OpenH264& api = openH264();
  if (api.create == nullptr || api.create(&e.encoder) != 0 || e.encoder == nullptr) {
    e.encoder = nullptr;
    return false;
  }
  e.destroy = api.destroy;
  int quiet = WELS_LOG_QUIET;
  e.encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt params;
  std::memset(&params, 0, sizeof params);
  e.encoder->GetDefaultParams(&params);
  params.iUsageType = CAMERA_VIDEO_REAL_TIME;
  params.iPicWidth = e.width;
  params.iPicHeight = e.height;
  params.fMaxFrameRate = static_cast<float>(e.fps);
  params.iTargetBitrate = static_cast<int>(std::clamp<int64_t>(e.bitrate, 10000, 100000000));
  params.iMaxBitrate = params.iTargetBitrate;
  params.iRCMode = RC_BITRATE_MODE;
  params.bEnableFrameSkip = false;
  params.uiIntraPeriod = 0; // key frames only where the module forces them
  params.bEnableSceneChangeDetect = false;
  params.eSpsPpsIdStrategy = CONSTANT_ID;
  params.iSpatialLayerNum = 1;
  params.iTemporalLayerNum = 1;
  params.iMultipleThreadIdc = 1;
  SSpatialLayerConfig& layer = params.sSpatialLayers[0];
  layer.iVideoWidth = e.width;
  layer.iVideoHeight = e.height;
  layer.fFrameRate = params.fMaxFrameRate;
  layer.iSpatialBitrate = params.iTargetBitrate;
  layer.iMaxSpatialBitrate = params.iTargetBitrate;
  layer.bVideoSignalTypePresent = e.pcm.colour.signalled;
  layer.uiVideoFormat = 5; // unspecified
  layer.bFullRange = e.pcm.colour.fullRange;
  layer.bColorDescriptionPresent = e.pcm.colour.described;
  layer.uiColorPrimaries = e.pcm.colour.primaries;
  layer.uiTransferCharacteristics = e.pcm.colour.transfer;
  layer.uiColorMatrix = e.pcm.colour.matrix;
  if (e.encoder->InitializeExt(&params) == 0) return true;
  e.destroy(e.encoder);
  e.encoder = nullptr;
  return false;
}

RealFrame encodeWithOpenH264(RealEncoder& e, int64_t frame, bool idr, int64_t bitrate) {
  if (bitrate > 0 && bitrate != e.bitrate) {
    SBitrateInfo target{SPATIAL_LAYER_ALL,
                        static_cast<int>(std::clamp<int64_t>(bitrate, 10000, 100000000))};
    e.encoder->SetOption(ENCODER_OPTION_MAX_BITRATE, &target);
    e.encoder->SetOption(ENCODER_OPTION_BITRATE, &target);
    e.bitrate = bitrate;
  }
  if (idr) e.encoder->ForceIntraFrame(true);
  SSourcePicture source;
  std::memset(&source, 0, sizeof source);
  source.iColorFormat = videoFormatI420;
  source.iPicWidth = e.width;
  source.iPicHeight = e.height;
  source.iStride[0] = e.width;
  source.iStride[1] = source.iStride[2] = e.width / 2;
  source.pData[0] = e.picture.data();
  source.pData[1] = source.pData[0] + static_cast<size_t>(e.width) * e.height;
  source.pData[2] = source.pData[1] + static_cast<size_t>(e.width / 2) * (e.height / 2);
  source.uiTimeStamp = static_cast<long long>(static_cast<double>(frame) * 1000.0 / e.fps);
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  RealFrame out;
  if (e.encoder->EncodeFrame(&source, &info) != 0 || info.eFrameType == videoFrameTypeSkip)
    return out;
  for (int layer = 0; layer < info.iLayerNum; ++layer) {
    const SLayerBSInfo& l = info.sLayerInfo[layer];
    size_t bytes = 0;
    for (int nal = 0; nal < l.iNalCount; ++nal)
      bytes += static_cast<size_t>(l.pNalLengthInByte[nal]);
    out.bytes.insert(out.bytes.end(), l.pBsBuf, l.pBsBuf + bytes);
  }
  out.type = info.eFrameType == videoFrameTypeIDR ? 0 : info.eFrameType == videoFrameTypeI ? 1 : 2;
  return out;
}
#endif

// The picture as I_PCM H.264: an IDR with SPS and PPS where asked, an I
// picture otherwise. The size ignores the bit rate.
RealFrame encodeLossless(RealEncoder& e, bool idr) {
  const size_t lumaBytes = static_cast<size_t>(e.width) * e.height;
  const size_t quarter = lumaBytes / 4;
  e.nv12.resize(lumaBytes + 2 * quarter);
  std::memcpy(e.nv12.data(), e.picture.data(), lumaBytes);
  const uint8_t* u = e.picture.data() + lumaBytes;
  const uint8_t* v = u + quarter;
  for (size_t i = 0; i < quarter; ++i) {
    e.nv12[lumaBytes + 2 * i] = u[i];
    e.nv12[lumaBytes + 2 * i + 1] = v[i];
  }
  RealFrame out;
  out.bytes = sim::writePcmPicture(e.pcm, e.nv12.data(), e.width, idr, idr);
  out.type = idr ? 0 : 1;
  return out;
}

// The I420 picture as the HEVC or AV1 encoder's input surface holds it.
RealFrame encodeOther(RealEncoder& e, bool key, int64_t bitrate) {
  const int32_t w = e.width, h = e.height;
  const size_t lumaSamples = static_cast<size_t>(w) * h, quarter = lumaSamples / 4;
  const uint8_t* y = e.picture.data();
  const uint8_t* u = y + lumaSamples;
  const uint8_t* v = u + quarter;
  const bool ten = e.bitDepth == 10;
  const size_t sampleBytes = ten ? 2 : 1;
  e.input.resize((lumaSamples + 2 * quarter) * sampleBytes);
  auto put = [&](size_t index, uint8_t value) {
    if (!ten) {
      e.input[index] = value;
      return;
    }
    uint16_t sample = static_cast<uint16_t>(value << 8); // 8 bits to the top of 16
    e.input[2 * index] = static_cast<uint8_t>(sample);
    e.input[2 * index + 1] = static_cast<uint8_t>(sample >> 8);
  };
  for (size_t i = 0; i < lumaSamples; ++i)
    put(i, y[i]);
  for (size_t i = 0; i < quarter; ++i) {
    put(lumaSamples + 2 * i, u[i]);
    put(lumaSamples + 2 * i + 1, v[i]);
  }
  sim::InputPicture picture{e.input.data(), static_cast<int>(w * sampleBytes)};
  sim::CodedFrame coded = e.other->encode(picture, key, bitrate);
  RealFrame out;
  out.bytes = std::move(coded.bytes);
  out.type = coded.key ? 0 : 2;
  return out;
}

} // namespace

void RealEncoderDeleter::operator()(RealEncoder* e) const {
#if defined(TARVIM_OPENH264)
  if (e->encoder != nullptr) {
    e->encoder->Uninitialize();
    e->destroy(e->encoder);
  }
#endif
  delete e;
}

RealEncoderPtr openRealEncoder(int32_t width, int32_t height, double fps, int64_t bitrate,
                               const sim::VuiColour& colour, sim::VideoCodec codec, int bitDepth) {
  if (width < 16 || height < 16 || (width & 1) != 0 || (height & 1) != 0) return nullptr;
  RealEncoderPtr e(new RealEncoder());
  e->width = width;
  e->height = height;
  e->fps = fps > 0 ? fps : 30;
  e->bitrate = bitrate;
  e->picture.resize(static_cast<size_t>(width) * height * 3 / 2);
  e->pcm.width = width;
  e->pcm.height = height;
  e->pcm.colour = colour;
  if (codec != sim::VideoCodec::H264) {
    sim::CodecSettings settings;
    settings.codec = codec;
    settings.width = width;
    settings.height = height;
    settings.fps = e->fps;
    settings.bitrate = bitrate > 0 ? bitrate : 4000000;
    settings.bitDepth = bitDepth;
    settings.colour = colour;
    std::string why;
    e->other = sim::openCodecEncoder(settings, why);
    e->bitDepth = bitDepth;
    if (!e->other) return nullptr;
    return e;
  }
#if defined(TARVIM_OPENH264)
  openOpenH264(*e);
#endif
  return e;
}

RealFrame encodeRealFrame(RealEncoder& e, int64_t frame, bool idr, int64_t bitrate, bool flash,
                          const Placement& placed, const uint8_t* bgra) {
  if (flash) {
    drawWhite(e);
  } else if (bgra != nullptr) {
    drawPicture(e, bgra, placed.colorProfile);
  } else {
    drawPattern(e, frame);
    fillAround(e, placed);
  }
  if (e.other) return encodeOther(e, idr, bitrate);
#if defined(TARVIM_OPENH264)
  if (e.encoder != nullptr) return encodeWithOpenH264(e, frame, idr, bitrate);
#endif
  return encodeLossless(e, idr);
}

} // namespace standin
