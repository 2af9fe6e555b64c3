// The capture pipeline's pure decisions.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tarvim {

struct FrameSize {
  int32_t width;
  int32_t height;
};

// What the H.264 encoder's documentation allows: a frame rate of 1 to 120,
// 64 to 4096 pixels a side, 10 kbit/s to 100 Mbit/s.
constexpr int32_t kMaxFps = 120;
constexpr int64_t kMinSide = 64;
constexpr int64_t kMaxSide = 4096;
constexpr int64_t kMinBitrate = 10000;
constexpr int64_t kMaxBitrate = 100000000;

// The stream's frame rate from the "fps" option: fractions are dropped, more
// than 120 is 120; less than 1 or not finite is no rate at all (false).
inline bool streamFps(double requested, int32_t& fps) {
  if (!std::isfinite(requested) || requested < 1) return false;
  fps = requested > kMaxFps ? kMaxFps : static_cast<int32_t>(requested);
  return true;
}

// Bit rates are held to the encoder's range; 0, negative or not finite is
// no bit rate at all (false).
inline bool streamBitrate(double requested, int64_t& bitrate) {
  if (!std::isfinite(requested) || requested < 1) return false;
  bitrate = requested > kMaxBitrate   ? kMaxBitrate
            : requested < kMinBitrate ? kMinBitrate
                                      : static_cast<int64_t>(requested);
  return true;
}

inline int64_t clampBitrate(int64_t bitrate) {
  return bitrate > kMaxBitrate ? kMaxBitrate : bitrate < kMinBitrate ? kMinBitrate : bitrate;
}

// Scales down to `maxHeight` (when positive and smaller than the capture;
// never below 64) keeping the aspect ratio to within truncation, then into
// the encoder's 64 to 4096 a side, then makes both sides even.
inline FrameSize outputSize(int32_t width, int32_t height, int32_t maxHeight) {
  int64_t w = width, h = height;
  if (maxHeight > 0 && h > maxHeight) {
    int64_t limit = maxHeight < kMinSide ? kMinSide : maxHeight;
    if (h > limit) {
      w = limit * w / h;
      h = limit;
    }
  }
  if (w > kMaxSide) {
    h = h * kMaxSide / w;
    w = kMaxSide;
  }
  if (h > kMaxSide) {
    w = w * kMaxSide / h;
    h = kMaxSide;
  }
  // A side below the minimum is raised, and the other with it where the
  // picture allows (a narrow portrait capture with a low maxHeight).
  if (w < kMinSide && width > 0) {
    h = std::max<int64_t>(h, kMinSide * height / width);
    w = kMinSide;
  }
  if (h < kMinSide) h = kMinSide;
  if (h > kMaxSide) h = kMaxSide;
  return FrameSize{static_cast<int32_t>(w) & ~1, static_cast<int32_t>(h) & ~1};
}

// The "size" option's sides: integers from 64 to 4096 each (what the
// encoder takes), an odd one made even by rounding down; anything else,
// a fraction too, is no size at all (false).
inline bool fixedOutputSize(double width, double height, FrameSize& size) {
  auto usable = [](double side) {
    return std::isfinite(side) && side == std::trunc(side) && side >= kMinSide && side <= kMaxSide;
  };
  if (!usable(width) || !usable(height)) return false;
  size = FrameSize{static_cast<int32_t>(width) & ~1, static_cast<int32_t>(height) & ~1};
  return true;
}

// What the encoder is opened at: the fixed size when the stream has one
// (width above 0), else the capture scaled by maxHeight.
inline FrameSize streamOutputSize(int32_t width, int32_t height, int32_t maxHeight,
                                  FrameSize fixed) {
  return fixed.width > 0 ? fixed : outputSize(width, height, maxHeight);
}

struct PictureRect {
  int32_t left;
  int32_t top;
  int32_t width;
  int32_t height;
};

// The "region" option: a rectangle in desktop coordinates, its sides
// integers (a fraction or a value past the int32 range is refused, never
// rounded or wrapped) of 64 to 4096 each, lying entirely inside `monitor`
// (the monitor's desktop rectangle). `inMonitor` is the same rectangle
// measured from the monitor's top left corner. False when any of that fails.
inline bool regionSidesUsable(double left, double top, double width, double height) {
  auto integer = [](double v) {
    return std::isfinite(v) && v == std::trunc(v) && v >= INT32_MIN && v <= INT32_MAX;
  };
  return integer(left) && integer(top) && integer(width) && integer(height) &&
         width >= kMinSide && width <= kMaxSide && height >= kMinSide && height <= kMaxSide;
}

inline bool regionInMonitor(double left, double top, double width, double height,
                            PictureRect monitor, PictureRect& inMonitor) {
  if (!regionSidesUsable(left, top, width, height)) return false;
  // In doubles: exact for these integers, and no sum can overflow.
  if (left < monitor.left || top < monitor.top ||
      left + width > static_cast<double>(monitor.left) + monitor.width ||
      top + height > static_cast<double>(monitor.top) + monitor.height)
    return false;
  inMonitor = PictureRect{static_cast<int32_t>(left - monitor.left),
                          static_cast<int32_t>(top - monitor.top), static_cast<int32_t>(width),
                          static_cast<int32_t>(height)};
  return true;
}

// A side of what a stream encodes from a window or region: an odd one loses
// its last pixel (NV12 keeps one chroma sample per 2 x 2 pixels), so the
// picture is cropped to the even size below it, pixel for pixel, rather
// than scaled into it. A single pixel stays.
inline int32_t evenSide(int32_t side) {
  return side > 1 ? side & ~1 : side;
}

// Whether the region (width 0: none) still lies inside a desktop of
// `width` x `height`; a mode change can leave it outside.
inline bool regionInside(PictureRect region, int32_t width, int32_t height) {
  return region.width == 0 ||
         (region.left >= 0 && region.top >= 0 && int64_t{region.left} + region.width <= width &&
          int64_t{region.top} + region.height <= height);
}

// Why a stream with a region ends after a mode change left it outside.
constexpr const char* kRegionOutsideAfterModeChange = "Regiao fora do monitor apos mudanca de modo";

// A coded side the video processor takes where it refuses the asked one:
// the next multiple of 16.
inline int32_t codedSide(int32_t side) {
  return (side + 15) & ~15;
}

// The size of what a stream captures: the region's where it has one (width
// above 0), else the whole desktop's.
inline FrameSize capturedArea(int32_t width, int32_t height, PictureRect region) {
  return region.width > 0 ? FrameSize{region.width, region.height} : FrameSize{width, height};
}

// Where a width x height picture goes in an `out` frame (both sides even):
// as large as fits with its aspect ratio kept, and centred, black bars on
// the other two sides. Left, top, width and height are even, since NV12
// keeps one chroma sample per 2 x 2 pixels: a bar edge inside a chroma pair
// would bleed the picture's colour into the bar. The scaled side is the
// nearest even length (never past the frame: the exact one is within it).
inline PictureRect letterboxRect(int32_t width, int32_t height, FrameSize out) {
  if (width <= 0 || height <= 0 || out.width <= 0 || out.height <= 0)
    return PictureRect{0, 0, out.width, out.height};
  int64_t w = out.width, h = out.height;
  // The side that fills the frame is the one whose ratio is the tighter fit.
  if (int64_t{out.width} * height <= int64_t{out.height} * width)
    h = 2 * ((int64_t{out.width} * height + width) / (2 * int64_t{width}));
  else
    w = 2 * ((int64_t{out.height} * width + height) / (2 * int64_t{height}));
  w = std::max<int64_t>(w, 2);
  h = std::max<int64_t>(h, 2);
  int64_t left = ((out.width - w) / 2) & ~int64_t{1};
  int64_t top = ((out.height - h) / 2) & ~int64_t{1};
  return PictureRect{static_cast<int32_t>(left), static_cast<int32_t>(top),
                     static_cast<int32_t>(w), static_cast<int32_t>(h)};
}

// The "keyframeInterval" option, milliseconds from 0 (key frames only on
// request, and where the stream forces one) to an hour, as a pts span (100 ns
// units); anything else, NaN and the infinities included, is refused (false).
constexpr double kMaxKeyframeIntervalMs = 3600000;
constexpr int64_t kDefaultKeyframeInterval = 20000000; // 2 s

inline bool streamKeyframeInterval(double ms, int64_t& interval) {
  if (!std::isfinite(ms) || ms < 0 || ms > kMaxKeyframeIntervalMs) return false;
  interval = static_cast<int64_t>(std::llround(ms * 10000));
  return true;
}

// Whether a periodic key frame is due on a frame `sinceKey` (pts units) after
// the latest key frame and `framesSinceKey` frames after it (that one
// counted), at the nominal `frameDuration`. Due once the frames' own clock
// has gone the interval, to the nearest frame, so that a slow or paced
// source keeps the interval; or once that many frames at the nominal rate
// would have, so that a source faster than its nominal rate does too, in
// stream time. An interval of 0: never.
inline bool periodicKeyframeDue(int64_t sinceKey, int64_t framesSinceKey, int64_t interval,
                                int64_t frameDuration) {
  if (interval <= 0) return false;
  int64_t nearest = interval - frameDuration / 2;
  return sinceKey >= nearest || (frameDuration > 0 && framesSinceKey * frameDuration >= nearest);
}

// The key-frame schedule of a stream: every key frame the encoder takes,
// forced, requested or periodic, starts the interval again.
struct KeyframeSchedule {
  bool forceKey = true;      // until a key frame the stream needs has been taken by the encoder
  int64_t interval = 0;      // pts units; 0: no periodic key frames
  int64_t frameDuration = 0; // at the nominal rate, pts units
  int64_t lastKeyPts = 0;
  int64_t framesSinceKey = 0; // taken since the latest key frame, that one counted
};

// Order matters: while the first frame is pending a request is left standing,
// so it also marks the frame after the first.
enum class KeyReason { None, First, Requested, Periodic };
inline KeyReason keyframeDue(KeyframeSchedule& k, std::atomic<bool>& requested, int64_t pts) {
  if (k.forceKey) return KeyReason::First;
  if (requested.exchange(false)) return KeyReason::Requested;
  if (periodicKeyframeDue(pts - k.lastKeyPts, k.framesSinceKey, k.interval, k.frameDuration))
    return KeyReason::Periodic;
  return KeyReason::None;
}

// The encoder took the frame at `pts`, a key frame or not.
inline void frameTaken(KeyframeSchedule& k, KeyReason key, int64_t pts) {
  if (key != KeyReason::None) {
    k.forceKey = false;
    k.lastKeyPts = pts;
    k.framesSinceKey = 0;
  }
  ++k.framesSinceKey;
}

// The key-frame spacing a Media Foundation transform is given for its own
// key frames: the interval's frames at the nominal rate, which the loop's
// own count reaches first or on the same frame; for an interval of 0 the
// longest the property holds (0 would leave the spacing to the transform).
inline uint32_t transformGopSize(int64_t interval, int32_t fps) {
  if (interval <= 0 || fps <= 0) return UINT32_MAX;
  int64_t frames = (interval * fps + 5000000) / 10000000;
  return static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(frames, 1), UINT32_MAX));
}

// Only an IDR picture (type 0) starts a sequence a decoder can join: after an
// I picture that is not one, later pictures may still refer to earlier ones.
inline bool isKeyframeType(int64_t outputDataType) {
  return outputDataType == 0;
}

// The H.264 level (times ten, as "ProfileLevel" takes it) of the lowest level
// whose limits hold a stream: macroblocks per second, macroblocks per frame
// and a side's macroblocks (at most the square root of 8 x frame size), and
// the High profile's bit rate (1.25 x the level's MaxBR). Table A-1 of the
// H.264 standard (ITU-T H.264); beyond level 6.2 nothing fits, and 6.2 is answered.
struct H264LevelLimits {
  int64_t level;
  int64_t macroblocksPerSecond;
  int64_t frameMacroblocks;
  int64_t kilobitsPerSecond;
};
constexpr H264LevelLimits kH264Levels[] = {
    {10, 1485, 99, 64},
    {11, 3000, 396, 192},
    {12, 6000, 396, 384},
    {13, 11880, 396, 768},
    {20, 11880, 396, 2000},
    {21, 19800, 792, 4000},
    {22, 20250, 1620, 4000},
    {30, 40500, 1620, 10000},
    {31, 108000, 3600, 14000},
    {32, 216000, 5120, 20000},
    {40, 245760, 8192, 20000},
    {41, 245760, 8192, 50000},
    {42, 522240, 8704, 50000},
    {50, 589824, 22080, 135000},
    {51, 983040, 36864, 240000},
    {52, 2073600, 36864, 240000},
    {60, 4177920, 139264, 240000},
    {61, 8355840, 139264, 480000},
    {62, 16711680, 139264, 800000},
};

inline int64_t h264Level(int32_t width, int32_t height, int32_t fps, int64_t bitrate) {
  int64_t across = (static_cast<int64_t>(width) + 15) / 16;
  int64_t down = (static_cast<int64_t>(height) + 15) / 16;
  int64_t frame = across * down;
  int64_t perSecond = frame * std::max<int32_t>(fps, 1);
  for (const H264LevelLimits& limits : kH264Levels) {
    if (frame <= limits.frameMacroblocks && perSecond <= limits.macroblocksPerSecond &&
        across * across <= 8 * limits.frameMacroblocks &&
        down * down <= 8 * limits.frameMacroblocks && bitrate <= limits.kilobitsPerSecond * 1250)
      return limits.level;
  }
  return 62;
}

// The HEVC level (times ten) of the lowest Main-tier level whose limits
// hold a stream: luma samples per picture and per second, a side at most the
// square root of 8 x the picture size, and the bit rate (table A.8 of
// ITU-T H.265, its VCL rates); 6.2 where nothing fits.
struct CodecLevelLimits {
  int64_t level;
  int64_t pictureSamples;
  int64_t samplesPerSecond;
  int64_t kilobitsPerSecond;
};
constexpr CodecLevelLimits kHevcLevels[] = {
    {10, 36864, 552960, 128},           {20, 122880, 3686400, 1500},
    {21, 245760, 7372800, 3000},        {30, 552960, 16588800, 6000},
    {31, 983040, 33177600, 10000},      {40, 2228224, 66846720, 12000},
    {41, 2228224, 133693440, 20000},    {50, 8912896, 267386880, 25000},
    {51, 8912896, 534773760, 40000},    {52, 8912896, 1069547520, 60000},
    {60, 35651584, 1069547520, 60000},  {61, 35651584, 2139095040, 120000},
    {62, 35651584, 4278190080, 240000},
};

inline int64_t hevcLevel(int32_t width, int32_t height, int32_t fps, int64_t bitrate) {
  int64_t picture = static_cast<int64_t>(width) * height;
  int64_t perSecond = picture * std::max<int32_t>(fps, 1);
  int64_t longer = std::max(width, height);
  for (const CodecLevelLimits& limits : kHevcLevels)
    if (picture <= limits.pictureSamples && perSecond <= limits.samplesPerSecond &&
        longer * longer <= 8 * limits.pictureSamples && bitrate <= limits.kilobitsPerSecond * 1000)
      return limits.level;
  return 62;
}

// The AV1 level (times ten: 4.0 is 40) of the lowest Main-tier level whose
// limits hold a stream: picture size, display rate and the main tier's bit
// rate (annex A of the AV1 bitstream format; the levels it defines,
// 2.0 to 6.3). Its sides must fit the level's widest and tallest picture too.
struct Av1LevelLimits {
  int64_t level;
  int64_t pictureSamples;
  int32_t maxWidth, maxHeight;
  int64_t samplesPerSecond;
  int64_t kilobitsPerSecond;
};
constexpr Av1LevelLimits kAv1Levels[] = {
    {20, 147456, 2048, 1152, 4423680, 1500},
    {21, 278784, 2816, 1584, 8363520, 3000},
    {30, 665856, 4352, 2448, 19975680, 6000},
    {31, 1065024, 5504, 3096, 31950720, 10000},
    {40, 2359296, 6144, 3456, 70778880, 12000},
    {41, 2359296, 6144, 3456, 141557760, 20000},
    {50, 8912896, 8192, 4352, 267386880, 30000},
    {51, 8912896, 8192, 4352, 534773760, 40000},
    {52, 8912896, 8192, 4352, 1069547520, 60000},
    {53, 8912896, 8192, 4352, 1069547520, 60000},
    {60, 35651584, 16384, 8704, 1069547520, 60000},
    {61, 35651584, 16384, 8704, 2139095040, 100000},
    {62, 35651584, 16384, 8704, 4278190080, 160000},
    {63, 35651584, 16384, 8704, 4278190080, 160000},
};

inline int64_t av1Level(int32_t width, int32_t height, int32_t fps, int64_t bitrate) {
  int64_t picture = static_cast<int64_t>(width) * height;
  int64_t perSecond = picture * std::max<int32_t>(fps, 1);
  for (const Av1LevelLimits& limits : kAv1Levels)
    if (picture <= limits.pictureSamples && width <= limits.maxWidth &&
        height <= limits.maxHeight && perSecond <= limits.samplesPerSecond &&
        bitrate <= limits.kilobitsPerSecond * 1000)
      return limits.level;
  return 63;
}

// AV1's seq_level_idx (as "Av1Level" takes it) for a level times ten.
inline int64_t av1LevelIndex(int64_t level) {
  return (level / 10 - 2) * 4 + level % 10;
}

// start + durationMs milliseconds in nanoseconds, held at the ends of the
// int64 range instead of wrapping round (a wrapped deadline would lie in the
// past for a very long run, or in the future for a very negative one).
inline int64_t deadlineAfter(int64_t startNs, int64_t durationMs) {
  constexpr int64_t kNsPerMs = 1000000;
  constexpr int64_t kLatest = INT64_MAX;
  constexpr int64_t kEarliest = INT64_MIN;
  int64_t span = 0;
  if (__builtin_mul_overflow(durationMs, kNsPerMs, &span))
    return durationMs > 0 ? kLatest : kEarliest;
  int64_t deadline = 0;
  if (__builtin_add_overflow(startNs, span, &deadline)) return span > 0 ? kLatest : kEarliest;
  return deadline;
}

// Whether Annex-B bytes hold a NAL unit of `type` (5: an IDR slice, 7: a
// sequence parameter set), found after each 00 00 01 start code.
inline bool annexBHasNal(const uint8_t* bytes, size_t size, int type) {
  for (size_t i = 0; i + 3 < size; ++i)
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      if ((bytes[i + 3] & 0x1f) == type) return true;
      i += 2;
    }
  return false;
}

} // namespace tarvim
