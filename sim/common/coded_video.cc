/*
 * Opens a video encoder for a requested codec, size and bit depth, and feeds it NV12 or P010
 * pictures. openCodecEncoder checks the settings, tries x265 for HEVC or libaom for AV1 where the
 * build includes them, and otherwise uses the project's own writer. Both libraries are loaded at
 * run time, and their encoders work alike: fillPlanar splits the input into three planes, the
 * library codes them, and the packets are joined into one CodedFrame. `why` steers the fallback:
 * null with an empty `why` means the library is absent, while a text means it refused, which ends
 * the attempt.
 */
#include "coded_video.h"

#include "own_video_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#if defined(TARVIM_X265) || defined(TARVIM_AOM)
#include <dlfcn.h>
#endif
#if defined(TARVIM_X265)
#include <x265.h>
#endif
#if defined(TARVIM_AOM)
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#endif

namespace sim {
namespace {

#if defined(TARVIM_X265) || defined(TARVIM_AOM)
// Kept loaded for the process's life: encoders come and go, the library stays.
void* loadLibrary(std::initializer_list<const char*> names) {
  // The first name that loads wins, so the order of the list is the order of preference.
  for (const char* name : names)
    if (void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL)) return library;
  return nullptr;
}

// The function's type is taken from the variable it is stored in, so that variable's declaration
// has to match the library's signature exactly; nothing checks it at run time.
template <typename Function> bool bind(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

// The libraries take three planes; the input surface holds two (NV12 or P010).
// 8 bit: I420 in `bytes`; 10 bit: the samples in the low ten bits of `words`.
struct Planar {
  // Only one of `bytes` and `words` is sized, as `bitDepth` says. The planes follow each other
  // without padding, and their addresses have to stay put once an encoder's image points at them.
  int width = 0;
  int height = 0;
  int bitDepth = 8;
  std::vector<uint8_t> bytes;
  std::vector<uint16_t> words;

  size_t lumaSamples() const { return static_cast<size_t>(width) * height; }
  size_t chromaSamples() const { return static_cast<size_t>(width / 2) * (height / 2); }
  void* plane(int index) {
    // The offset counts samples; adding it to a uint16_t pointer doubles it in bytes. Plane 1
    // starts after the luma and plane 2 one chroma plane later.
    size_t offset = index == 0 ? 0 : lumaSamples() + (index - 1) * chromaSamples();
    return bitDepth == 8 ? static_cast<void*>(bytes.data() + offset)
                         : static_cast<void*>(words.data() + offset);
  }
  // In bytes, not samples: at width 1920 and 10 bits it is 3840 for luma and 1920 for chroma.
  int stride(int index) const {
    int samples = index == 0 ? width : width / 2;
    return bitDepth == 8 ? samples : samples * 2;
  }
};

Planar makePlanar(const CodecSettings& settings) {
  Planar planar;
  planar.width = settings.width;
  planar.height = settings.height;
  planar.bitDepth = settings.bitDepth;
  size_t samples = planar.lumaSamples() + 2 * planar.chromaSamples();
  if (planar.bitDepth == 8)
    planar.bytes.resize(samples);
  else
    planar.words.resize(samples);
  return planar;
}

void fillPlanar(Planar& planar, const InputPicture& picture) {
  const int w = planar.width, h = planar.height, cw = w / 2, ch = h / 2;
  // The chroma rows start right after `h` luma rows of the full stride, and they use the same
  // stride.
  const uint8_t* chroma = picture.data + static_cast<size_t>(picture.stride) * h;
  if (planar.bitDepth == 8) {
    uint8_t* y = planar.bytes.data();
    uint8_t* u = y + planar.lumaSamples();
    uint8_t* v = u + planar.chromaSamples();
    // Copied row by row because the surface's stride may be wider than the picture, while the
    // planes are packed.
    for (int row = 0; row < h; ++row)
      std::memcpy(y + static_cast<size_t>(row) * w,
                  picture.data + static_cast<size_t>(row) * picture.stride, w);
    for (int row = 0; row < ch; ++row) {
      const uint8_t* uv = chroma + static_cast<size_t>(row) * picture.stride;
      for (int col = 0; col < cw; ++col) {
        u[static_cast<size_t>(row) * cw + col] = uv[2 * col];
        v[static_cast<size_t>(row) * cw + col] = uv[2 * col + 1];
      }
    }
    return;
  }
  // Reads a 16-bit sample, low byte first, and drops the six unused low bits of P010: the bytes 40
  // 80 make 0x8040, which gives 513.
  auto sample = [](const uint8_t* at) { return static_cast<uint16_t>((at[0] | at[1] << 8) >> 6); };
  uint16_t* y = planar.words.data();
  uint16_t* u = y + planar.lumaSamples();
  uint16_t* v = u + planar.chromaSamples();
  for (int row = 0; row < h; ++row) {
    const uint8_t* line = picture.data + static_cast<size_t>(row) * picture.stride;
    for (int col = 0; col < w; ++col)
      y[static_cast<size_t>(row) * w + col] = sample(line + 2 * col);
  }
  for (int row = 0; row < ch; ++row) {
    const uint8_t* uv = chroma + static_cast<size_t>(row) * picture.stride;
    for (int col = 0; col < cw; ++col) {
      // A U and V pair takes four bytes here, with V two bytes after U.
      u[static_cast<size_t>(row) * cw + col] = sample(uv + 4 * col);
      v[static_cast<size_t>(row) * cw + col] = sample(uv + 4 * col + 2);
    }
  }
}
#endif

#if defined(TARVIM_X265)
#define TARVIM_STRING(x) #x
// The extra step is needed because # does not expand its argument: TARVIM_STRING(X265_BUILD) on
// its own would give the text "X265_BUILD" instead of the number.
#define TARVIM_EXPAND(x) TARVIM_STRING(x)

using X265ApiGet = const x265_api* (*)(int bitDepth);

// The entry point carries the build number its structs belong to: a library
// of another build has no such symbol and is not used.
X265ApiGet x265Entry() {
  // Looked up once; a failure is remembered too, so later HEVC encoders go straight to the
  // fallback.
  static const X265ApiGet entry = []() -> X265ApiGet {
    void* library = loadLibrary({"libx265.so." TARVIM_EXPAND(X265_BUILD), "libx265.so"});
    X265ApiGet get = nullptr;
    if (library == nullptr || !bind(library, "x265_api_get_" TARVIM_EXPAND(X265_BUILD), get))
      return nullptr;
    return get;
  }();
  return entry;
}

// The bit rate of the HEVC stream. x265 (3.5) takes a new rate through
// x265_encoder_reconfig but its VBV goes on with the old one (the pictures
// keep their size), so x265 runs at a QP given with each picture, chosen here:
// the QP that would have made the last picture the size wanted now, where the
// wanted size repays over half a second what the stream is over its budget.
// Key pictures count in the budget but do not move the QP.
struct QpControl {
  // The starting `qp` serves the first picture, before there is a size to learn from. A positive
  // `debt` means the stream has spent too much, a negative one that it has bits to spare.
  int64_t bitrate = 0; // bits per second
  double fps = 30;
  double qp = 32;
  double debt = 0; // bits beyond the budget so far
};

void countBits(QpControl& c, size_t bits, bool key) {
  // The bits one picture may take: 3 Mbit/s at 30 fps gives 100000. The floor of 10000 keeps it
  // above zero, as the division and the logarithm below need.
  const double budget = static_cast<double>(std::max<int64_t>(c.bitrate, 10000)) / c.fps;
  const double repay = c.fps / 2;
  // Savings are capped at a quarter of a second of budget, 750000 bits in the same example, so
  // that a long quiet stretch cannot pay for a long burst afterwards.
  c.debt = std::max(c.debt + static_cast<double>(bits) - budget, -budget * repay / 2);
  // With zero bits the logarithm below would be minus infinity.
  if (key || bits == 0) return;
  // With a debt of 600000 bits and 15 pictures to repay it, the next picture should take 100000 -
  // 40000 = 60000. The clamp keeps a large debt from asking for less than a quarter of the budget.
  const double wanted = std::clamp(budget - c.debt / repay, budget / 4, budget * 2);
  // Six QP steps halve the bits.
  const double step = 6 * std::log2(static_cast<double>(bits) / wanted);
  // Half of the computed step is applied, and at most 6, to damp swings from picture to picture. A
  // picture of 120000 bits where 60000 were wanted gives a step of 6, so the QP goes from 32 to
  // 35.
  c.qp = std::clamp(c.qp + std::clamp(step * 0.5, -6.0, 6.0), 10.0, 51.0);
}

// x265 without B-frames calls its IDR pictures IDR_N_LP; a hardware encoder
// calls them IDR_W_RADL. The two slice headers are the same, so only the NAL
// unit type (after the start code at `start`) changes.
void markIdrWithLeading(std::vector<uint8_t>& bytes, size_t start) {
  // Skipping zeros handles start codes of three and of four bytes alike.
  size_t at = start;
  while (at < bytes.size() && bytes[at] == 0)
    ++at;
  // The type sits in bits 1 to 6 of the first header byte. A byte of 0x28, type 20, becomes 0x26,
  // type 19; the mask 0x81 keeps the two bits that belong to other fields.
  if (at + 1 < bytes.size() && bytes[at] == 1 && (bytes[at + 1] >> 1 & 0x3F) == 20)
    bytes[at + 1] = static_cast<uint8_t>((bytes[at + 1] & 0x81) | 19 << 1);
}

// Owns the x265 objects through raw pointers. openX265 fills them in one after another, so the
// destructor has to cope with an encoder that was only partly opened.
struct X265Encoder : CodecEncoder {
  const x265_api* api = nullptr;
  x265_param* param = nullptr;
  x265_encoder* encoder = nullptr;
  x265_picture* picture = nullptr;
  Planar planar;
  QpControl rate;
  int64_t pts = 0;

  ~X265Encoder() override {
    // The encoder is closed first, before the picture and the parameters it was opened with are
    // freed.
    if (encoder != nullptr) api->encoder_close(encoder);
    if (picture != nullptr) api->picture_free(picture);
    if (param != nullptr) api->param_free(param);
  }

  const char* maker() const override { return "x265"; }

  CodedFrame encode(const InputPicture& input, bool key, int64_t newBitrate) override {
    // This picture still uses the QP chosen after the previous one; the new rate first counts in
    // countBits at the end of the call.
    if (newBitrate > 0) rate.bitrate = newBitrate;
    fillPlanar(planar, input);
    for (int i = 0; i < 3; ++i) {
      picture->planes[i] = planar.plane(i);
      picture->stride[i] = planar.stride(i);
    }
    picture->bitDepth = planar.bitDepth;
    picture->colorSpace = X265_CSP_I420;
    // With the key interval and scene cuts turned off in openX265, AUTO does not bring key
    // pictures of its own after the first.
    picture->sliceType = key ? X265_TYPE_IDR : X265_TYPE_AUTO;
    picture->pts = pts++;
    // x265 expects the QP plus one, so a `qp` of 32.4 is rounded to 32 and passed as 33.
    picture->forceqp = static_cast<int>(std::lround(rate.qp)) + 1; // zero would mean "choose"
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    CodedFrame out;
    if (api->encoder_encode(encoder, &nals, &count, picture, nullptr) < 0) return out;
    for (uint32_t i = 0; i < count; ++i) {
      // Taken before the copy, so that markIdrWithLeading changes the copied unit and not x265's
      // own buffer.
      const size_t start = out.bytes.size();
      out.bytes.insert(out.bytes.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
      if (nals[i].type == 19 || nals[i].type == 20) {
        out.key = true;
        markIdrWithLeading(out.bytes, start);
      }
    }
    countBits(rate, out.bytes.size() * 8, out.key);
    return out;
  }
};

std::unique_ptr<CodecEncoder> openX265(const CodecSettings& settings, std::string& why) {
  X265ApiGet get = x265Entry();
  // `why` stays empty here, which lets openCodecEncoder fall back to its own writer.
  if (get == nullptr) return nullptr;
  auto e = std::make_unique<X265Encoder>();
  e->api = get(settings.bitDepth);
  // The returned table may be for another depth than the one asked for. Comparing the struct sizes
  // makes sure that library and header agree on the layout before any field is written.
  if (e->api == nullptr || e->api->bit_depth != settings.bitDepth ||
      e->api->sizeof_param != static_cast<int>(sizeof(x265_param)) ||
      e->api->sizeof_picture != static_cast<int>(sizeof(x265_picture))) {
    why = "the x265 library has no " + std::to_string(settings.bitDepth) + "-bit encoder";
    return nullptr;
  }
  const x265_api& api = *e->api;
  e->param = api.param_alloc();
  e->picture = api.picture_alloc();
  if (e->param == nullptr || e->picture == nullptr ||
      api.param_default_preset(e->param, "ultrafast", "zerolatency") != 0) {
    why = "x265 has no ultrafast zero-latency preset";
    return nullptr;
  }
  x265_param& p = *e->param;
  p.logLevel = X265_LOG_NONE;
  p.internalCsp = X265_CSP_I420;
  p.sourceWidth = settings.width;
  p.sourceHeight = settings.height;
  // In thousandths, so that fractional rates survive: 59.94 fps becomes 59940 / 1000.
  p.fpsNum = static_cast<uint32_t>(std::max(1.0, settings.fps) * 1000 + 0.5);
  p.fpsDenom = 1000;
  p.bframes = 0;
  p.lookaheadDepth = 0;
  p.scenecutThreshold = 0;
  p.bOpenGOP = 0;
  // Parameter sets come with each key picture, so a decoder can start at any of them.
  p.bRepeatHeaders = 1;
  // Start codes before the NAL units, which markIdrWithLeading relies on.
  p.bAnnexB = 1;
  p.bEmitInfoSEI = 0;
  p.bEnableAccessUnitDelimiters = 0;
  api.param_parse(e->param, "keyint", "-1"); // key frames only where asked
  p.rc.rateControlMode = X265_RC_CQP;        // each picture's QP from QpControl
  e->rate.bitrate = settings.bitrate;
  e->rate.fps = std::max(1.0, settings.fps);
  const VuiColour& colour = settings.colour;
  p.vui.bEnableVideoSignalTypePresentFlag = colour.signalled;
  p.vui.videoFormat = 5; // unspecified
  p.vui.bEnableVideoFullRangeFlag = colour.signalled && colour.fullRange;
  p.vui.bEnableColorDescriptionPresentFlag = colour.signalled && colour.described;
  p.vui.colorPrimaries = colour.primaries;
  p.vui.transferCharacteristics = colour.transfer;
  p.vui.matrixCoeffs = colour.matrix;
  // Applied after the other fields are set, since the profile may constrain them.
  if (api.param_apply_profile(e->param, settings.bitDepth == 10 ? "main10" : "main") != 0) {
    why = "x265 refused the profile";
    return nullptr;
  }
  e->encoder = api.encoder_open(e->param);
  if (e->encoder == nullptr) {
    why = "x265 refused the settings";
    return nullptr;
  }
  api.picture_init(e->param, e->picture);
  e->planar = makePlanar(settings);
  return e;
}
#endif

#if defined(TARVIM_AOM)
// The libaom functions in use, either all bound or, when one is missing, all null; aom() tests
// `iface` alone for that reason.
struct Aom {
  aom_codec_iface_t* (*iface)() = nullptr;
  aom_codec_err_t (*configDefault)(aom_codec_iface_t*, aom_codec_enc_cfg_t*,
                                   unsigned int) = nullptr;
  aom_codec_err_t (*init)(aom_codec_ctx_t*, aom_codec_iface_t*, const aom_codec_enc_cfg_t*,
                          aom_codec_flags_t, int) = nullptr;
  // Variadic, so the compiler does not convert arguments to the type a control reads; callers have
  // to pass exactly that type, which the casts and the 1u in openAom see to.
  aom_codec_err_t (*control)(aom_codec_ctx_t*, int, ...) = nullptr;
  aom_codec_err_t (*configSet)(aom_codec_ctx_t*, const aom_codec_enc_cfg_t*) = nullptr;
  aom_codec_err_t (*encode)(aom_codec_ctx_t*, const aom_image_t*, aom_codec_pts_t, unsigned long,
                            aom_enc_frame_flags_t) = nullptr;
  const aom_codec_cx_pkt_t* (*data)(aom_codec_ctx_t*, aom_codec_iter_t*) = nullptr;
  aom_image_t* (*wrap)(aom_image_t*, aom_img_fmt_t, unsigned int, unsigned int, unsigned int,
                       unsigned char*) = nullptr;
  aom_codec_err_t (*destroy)(aom_codec_ctx_t*) = nullptr;
};

const Aom* aom() {
  static const Aom loaded = [] {
    Aom api;
    void* library = loadLibrary({"libaom.so.3"});
    if (library == nullptr || !bind(library, "aom_codec_av1_cx", api.iface) ||
        !bind(library, "aom_codec_enc_config_default", api.configDefault) ||
        !bind(library, "aom_codec_enc_init_ver", api.init) ||
        !bind(library, "aom_codec_control", api.control) ||
        !bind(library, "aom_codec_enc_config_set", api.configSet) ||
        !bind(library, "aom_codec_encode", api.encode) ||
        !bind(library, "aom_codec_get_cx_data", api.data) ||
        !bind(library, "aom_img_wrap", api.wrap) ||
        !bind(library, "aom_codec_destroy", api.destroy))
      return Aom();
    return api;
  }();
  return loaded.iface != nullptr ? &loaded : nullptr;
}

// Rounds to the nearest kilobit: 2500499 gives 2500 and 2500500 gives 2501. A rate of zero becomes
// 10.
int64_t kilobits(int64_t bitsPerSecond) {
  return std::clamp<int64_t>((bitsPerSecond + 500) / 1000, 10, 1000000);
}

// `image` points into the memory of `planar`, so after openAom `planar` may be refilled but not
// resized or replaced.
struct AomEncoder : CodecEncoder {
  const Aom* api = nullptr;
  aom_codec_ctx_t context{};
  // Set only after init succeeded, so the destructor does not destroy a context that was never set
  // up.
  bool opened = false;
  aom_codec_enc_cfg_t config{};
  Planar planar;
  aom_image_t image{};
  int64_t bitrate = 0;
  int64_t pts = 0;

  ~AomEncoder() override {
    if (opened) api->destroy(&context);
  }

  const char* maker() const override { return "libaom"; }

  // Changes only the stored configuration; a running encoder takes it over when configSet is
  // called next.
  void setRate(int64_t bitsPerSecond) {
    config.rc_target_bitrate = static_cast<unsigned int>(kilobits(bitsPerSecond));
    bitrate = bitsPerSecond;
  }

  CodedFrame encode(const InputPicture& input, bool key, int64_t newBitrate) override {
    if (newBitrate > 0 && newBitrate != bitrate) {
      setRate(newBitrate);
      api->configSet(&context, &config);
    }
    // Writes into the memory that `image` already wraps, so the image itself needs no update.
    fillPlanar(planar, input);
    CodedFrame out;
    if (api->encode(&context, &image, pts++, 1, key ? AOM_EFLAG_FORCE_KF : 0) != AOM_CODEC_OK)
      return out;
    // Has to start as null; the library advances it with each packet and returns null after the
    // last.
    aom_codec_iter_t iterator = nullptr;
    while (const aom_codec_cx_pkt_t* packet = api->data(&context, &iterator)) {
      if (packet->kind != AOM_CODEC_CX_FRAME_PKT) continue;
      const auto* bytes = static_cast<const uint8_t*>(packet->data.frame.buf);
      out.bytes.insert(out.bytes.end(), bytes, bytes + packet->data.frame.sz);
      if ((packet->data.frame.flags & AOM_FRAME_IS_KEY) != 0) out.key = true;
    }
    return out;
  }
};

std::unique_ptr<CodecEncoder> openAom(const CodecSettings& settings, std::string& why) {
  const Aom* api = aom();
  if (api == nullptr) return nullptr;
  auto e = std::make_unique<AomEncoder>();
  e->api = api;
  aom_codec_enc_cfg_t& c = e->config;
  if (api->configDefault(api->iface(), &c, AOM_USAGE_REALTIME) != AOM_CODEC_OK) {
    why = "libaom has no real-time mode";
    return nullptr;
  }
  const bool deep = settings.bitDepth == 10;
  c.g_w = static_cast<unsigned int>(settings.width);
  c.g_h = static_cast<unsigned int>(settings.height);
  c.g_timebase.num = 1000;
  // One tick of this time base is one frame, 1000 / 30000 of a second at 30 fps, so `pts` can
  // simply count pictures, each with a duration of 1.
  c.g_timebase.den = static_cast<int>(std::max(1.0, settings.fps) * 1000 + 0.5);
  c.g_profile = 0;
  c.g_bit_depth = deep ? AOM_BITS_10 : AOM_BITS_8;
  c.g_input_bit_depth = deep ? 10 : 8;
  // hardware_concurrency may return 0 when the number is unknown; the clamp turns that into one
  // thread.
  c.g_threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  // Without look-ahead a picture comes out of the same encode call that took it in.
  c.g_lag_in_frames = 0;
  c.g_error_resilient = 0;
  c.g_pass = AOM_RC_ONE_PASS;
  c.kf_mode = AOM_KF_DISABLED; // key frames only where asked
  c.kf_min_dist = 0;
  c.kf_max_dist = 1 << 30;
  c.rc_end_usage = AOM_CBR;
  c.rc_dropframe_thresh = 0; // one output for every input
  c.rc_buf_sz = 500;         // milliseconds
  c.rc_buf_initial_sz = 300;
  c.rc_buf_optimal_sz = 400;
  e->setRate(settings.bitrate);
  // The high bit depth flag goes with the 16-bit samples of the image. The ABI version is passed
  // by hand because the function bound is the one behind libaom's aom_codec_enc_init macro.
  if (api->init(&e->context, api->iface(), &c, deep ? AOM_CODEC_USE_HIGHBITDEPTH : 0,
                AOM_ENCODER_ABI_VERSION) != AOM_CODEC_OK) {
    why = "libaom refused the settings";
    return nullptr;
  }
  e->opened = true;
  aom_codec_ctx_t* context = &e->context;
  if (api->control(context, AOME_SET_CPUUSED, 10) != AOM_CODEC_OK)
    api->control(context, AOME_SET_CPUUSED, 9); // the fastest before libaom 3.5
  api->control(context, AV1E_SET_ROW_MT, 1u);
  // Tiles let the threads share a picture: one column per 640 pixels or so.
  int tileColumns = settings.width >= 2560 ? 2 : settings.width >= 1280 ? 1 : 0;
  // The value is a base-two logarithm: 1 at width 1920 means two columns of about 960 pixels, and
  // 2 at width 2560 means four of 640.
  api->control(context, AV1E_SET_TILE_COLUMNS, tileColumns);
  const VuiColour& colour = settings.colour;
  if (colour.signalled) {
    api->control(context, AV1E_SET_COLOR_RANGE, colour.fullRange ? 1 : 0);
    if (colour.described) {
      api->control(context, AV1E_SET_COLOR_PRIMARIES, static_cast<int>(colour.primaries));
      api->control(context, AV1E_SET_TRANSFER_CHARACTERISTICS, static_cast<int>(colour.transfer));
      api->control(context, AV1E_SET_MATRIX_COEFFICIENTS, static_cast<int>(colour.matrix));
    }
  }
  e->planar = makePlanar(settings);
  // Has to follow the assignment of `planar`, whose final address it stores. An alignment of 1
  // leaves the rows unpadded, as Planar packs them.
  api->wrap(&e->image, deep ? AOM_IMG_FMT_I42016 : AOM_IMG_FMT_I420, c.g_w, c.g_h, 1,
            static_cast<unsigned char*>(e->planar.plane(0)));
  // The 16-bit format only says how samples are stored; this says how many of the bits are used.
  e->image.bit_depth = deep ? 10 : 8;
  return e;
}
#endif

} // namespace

std::unique_ptr<CodecEncoder> openCodecEncoder(const CodecSettings& settings, std::string& why) {
  // Chroma is halved in both directions, so an odd side would leave a row or column without its
  // own sample.
  if (settings.width < 16 || settings.height < 16 || (settings.width & 1) != 0 ||
      (settings.height & 1) != 0) {
    why = "the size " + std::to_string(settings.width) + "x" + std::to_string(settings.height) +
          " cannot be encoded (even, at least 16 pixels)";
    return nullptr;
  }
  if (settings.bitDepth != 8 && settings.bitDepth != 10) {
    why = "bit depth " + std::to_string(settings.bitDepth) + " cannot be encoded (8 or 10)";
    return nullptr;
  }
  // Cleared so that a text found in it further down can only come from the library's opener.
  why.clear();
#if defined(TARVIM_X265)
  if (settings.codec == VideoCodec::Hevc) {
    auto e = openX265(settings, why);
    // Returns either an opened encoder or null with a reason. Only null without a reason, an
    // absent library, goes on to the writer at the end.
    if (e != nullptr || !why.empty()) return e;
  }
#endif
#if defined(TARVIM_AOM)
  if (settings.codec == VideoCodec::Av1) {
    auto e = openAom(settings, why);
    if (e != nullptr || !why.empty()) return e;
  }
#endif
  return openOwnVideoWriter(settings, why);
}

} // namespace sim
