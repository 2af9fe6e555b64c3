// Drives the stand-ins' own HEVC / AV1 writer for test/own-writer.test.js:
// writes a stream of a gradient-and-noise picture sequence and the same
// pictures as planar 4:2:0 (yuv420p, or yuv420p10le at 10 bit), and prints
// one line a frame: its index, whether it is a key frame, its size.
//   own_writer_check CODEC WIDTH HEIGHT BITS FRAMES STREAM PLANAR [COLOUR]
//     CODEC hevc or av1; key frames at 0 and every third frame;
//     COLOUR "range=R" (only the range) or "P,T,M,R" (primaries, transfer,
//     matrix, full range 0/1)
//   own_writer_check bench CODEC WIDTH HEIGHT BITS FRAMES
//     prints bytes a frame and frames written a second
#include "own_video_writer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Picture {
  std::vector<uint8_t> surface; // NV12 or P010
  std::vector<uint8_t> planar;  // Y, U, V planes
};

// Values at the bit depth; a gradient under noise so neighbouring samples differ.
Picture makePicture(int width, int height, int bits, int frame) {
  const int bytes = bits == 8 ? 1 : 2;
  const uint32_t top = (1u << bits) - 1;
  const size_t stride = static_cast<size_t>(width) * bytes;
  Picture p;
  p.surface.assign(stride * static_cast<size_t>(height + height / 2), 0);
  p.planar.assign(static_cast<size_t>(width) * height * 3 / 2 * bytes, 0);
  uint32_t seed = 2463534242u + static_cast<uint32_t>(frame) * 7919u;
  auto noise = [&seed]() {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  };
  auto store = [&](size_t surfaceAt, size_t planarAt, uint32_t value) {
    if (bits == 8) {
      p.surface[surfaceAt] = static_cast<uint8_t>(value);
      p.planar[planarAt] = static_cast<uint8_t>(value);
      return;
    }
    uint32_t shifted = value << 6;
    p.surface[surfaceAt] = static_cast<uint8_t>(shifted);
    p.surface[surfaceAt + 1] = static_cast<uint8_t>(shifted >> 8);
    p.planar[planarAt * 2] = static_cast<uint8_t>(value);
    p.planar[planarAt * 2 + 1] = static_cast<uint8_t>(value >> 8);
  };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint32_t value =
          (static_cast<uint32_t>(x + y + frame * 5) * top / (width + height) + noise() % 37) %
          (top + 1);
      store(y * stride + static_cast<size_t>(x) * bytes, static_cast<size_t>(y) * width + x, value);
    }
  const size_t lumaSamples = static_cast<size_t>(width) * height;
  const size_t chromaSamples = lumaSamples / 4;
  for (int y = 0; y < height / 2; ++y)
    for (int x = 0; x < width / 2; ++x)
      for (int plane = 0; plane < 2; ++plane) {
        uint32_t value =
            (static_cast<uint32_t>(plane ? x : y) * top / (width / 2) + noise() % 23) % (top + 1);
        size_t at = (static_cast<size_t>(height + y)) * stride +
                    (2 * static_cast<size_t>(x) + plane) * bytes;
        store(at, lumaSamples + plane * chromaSamples + static_cast<size_t>(y) * (width / 2) + x,
              value);
      }
  return p;
}

bool parseCodec(const char* name, sim::VideoCodec& codec) {
  if (!std::strcmp(name, "hevc"))
    codec = sim::VideoCodec::Hevc;
  else if (!std::strcmp(name, "av1"))
    codec = sim::VideoCodec::Av1;
  else
    return false;
  return true;
}

bool parseColour(const std::string& text, sim::VuiColour& colour) {
  unsigned p = 0, t = 0, m = 0, r = 0;
  if (std::sscanf(text.c_str(), "range=%u", &r) == 1) {
    colour.signalled = true;
    colour.fullRange = r != 0;
    return true;
  }
  if (std::sscanf(text.c_str(), "%u,%u,%u,%u", &p, &t, &m, &r) != 4) return false;
  colour.signalled = colour.described = true;
  colour.primaries = static_cast<uint8_t>(p);
  colour.transfer = static_cast<uint8_t>(t);
  colour.matrix = static_cast<uint8_t>(m);
  colour.fullRange = r != 0;
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: own_writer_check CODEC WIDTH HEIGHT BITS FRAMES STREAM PLANAR "
                       "[COLOUR]\n       own_writer_check bench CODEC WIDTH HEIGHT BITS FRAMES\n");
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  const bool bench = argc > 1 && !std::strcmp(argv[1], "bench");
  char** args = bench ? argv + 2 : argv + 1;
  const int count = bench ? argc - 2 : argc - 1;
  if (count < (bench ? 5 : 7)) return usage();
  sim::CodecSettings settings;
  if (!parseCodec(args[0], settings.codec)) return usage();
  settings.width = std::atoi(args[1]);
  settings.height = std::atoi(args[2]);
  settings.bitDepth = std::atoi(args[3]);
  const int frames = std::atoi(args[4]);
  if (!bench && count > 7 && !parseColour(args[7], settings.colour)) return usage();
  std::string why;
  auto writer = sim::openOwnVideoWriter(settings, why);
  if (!writer) {
    std::fprintf(stderr, "own_writer_check: %s\n", why.c_str());
    return 1;
  }
  const int bytesPerSample = settings.bitDepth == 8 ? 1 : 2;
  const int stride = settings.width * bytesPerSample;

  if (bench) {
    // Two pictures in turn, made before the clock starts.
    Picture pictures[2] = {makePicture(settings.width, settings.height, settings.bitDepth, 0),
                           makePicture(settings.width, settings.height, settings.bitDepth, 1)};
    size_t total = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i)
      total += writer->encode({pictures[i % 2].surface.data(), stride}, i == 0, 0).bytes.size();
    std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::printf("%s %dx%d %d bit: %d frames, %.0f bytes a frame, %.1f frames a second\n", args[0],
                settings.width, settings.height, settings.bitDepth, frames,
                static_cast<double>(total) / frames, frames / seconds.count());
    return 0;
  }

  FILE* stream = std::fopen(args[5], "wb");
  FILE* planar = std::fopen(args[6], "wb");
  if (!stream || !planar) {
    std::fprintf(stderr, "own_writer_check: cannot write %s or %s\n", args[5], args[6]);
    return 1;
  }
  for (int i = 0; i < frames; ++i) {
    Picture picture = makePicture(settings.width, settings.height, settings.bitDepth, i);
    sim::CodedFrame frame = writer->encode({picture.surface.data(), stride}, i % 3 == 0, 0);
    std::fwrite(frame.bytes.data(), 1, frame.bytes.size(), stream);
    std::fwrite(picture.planar.data(), 1, picture.planar.size(), planar);
    std::printf("%d %d %zu\n", i, frame.key ? 1 : 0, frame.bytes.size());
  }
  std::fclose(stream);
  std::fclose(planar);
  return 0;
}
