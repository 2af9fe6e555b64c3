// Feeds random and mutated packets through the module's bitstream readers
// (readHeaders and tidyPacket of src/capture/encoders/bitstream.cc) for
// test/bitstream.test.js, which runs it in every build, the sanitizer build
// among them. The inputs follow from the seed alone: the same seed gives the
// same inputs and the same digest of what the readers made of them.
//   bitstream_fuzz SEED ITERATIONS
//     prints "seed <n>: <inputs> inputs, <bytes> bytes, digest <hex>"
//   bitstream_fuzz ub
//     shifts by 32 on purpose: a sanitizer build must end there
#include "capture/encoders/bitstream.h"
#include "own_video_writer.h"
#include "pcm_h264.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Seed {
  tarvim::VideoCodec codec;
  Bytes bytes;
};

Bytes picture(int width, int height, int bits, int frame) {
  const int bytes = bits == 8 ? 1 : 2;
  Bytes surface(static_cast<size_t>(width) * bytes * (height + height / 2));
  for (size_t i = 0; i < surface.size(); ++i)
    surface[i] = static_cast<uint8_t>(i * 7 + static_cast<size_t>(frame) * 13);
  return surface;
}

// Valid packets to start from: the stand-ins' own HEVC and AV1 writer (8 and
// 10 bit, a key frame with its headers and the frame after it) and their
// lossless H.264 (SPS, PPS and an IDR slice).
std::vector<Seed> validPackets() {
  std::vector<Seed> seeds;
  for (sim::VideoCodec codec : {sim::VideoCodec::Hevc, sim::VideoCodec::Av1})
    for (int bits : {8, 10}) {
      sim::CodecSettings settings;
      settings.codec = codec;
      settings.width = 64;
      settings.height = 32;
      settings.bitDepth = bits;
      settings.colour.signalled = settings.colour.described = bits == 10;
      std::string why;
      auto writer = sim::openOwnVideoWriter(settings, why);
      if (!writer) {
        std::fprintf(stderr, "bitstream_fuzz: %s\n", why.c_str());
        std::exit(1);
      }
      const int stride = settings.width * (bits == 8 ? 1 : 2);
      for (int frame = 0; frame < 2; ++frame) {
        Bytes input = picture(settings.width, settings.height, bits, frame);
        seeds.push_back(
            {codec == sim::VideoCodec::Hevc ? tarvim::VideoCodec::Hevc : tarvim::VideoCodec::Av1,
             writer->encode({input.data(), stride}, frame == 0, 0).bytes});
      }
    }
  sim::PcmH264Writer h264;
  h264.width = 32;
  h264.height = 16;
  Bytes nv12 = picture(h264.width, h264.height, 8, 0);
  seeds.push_back(
      {tarvim::VideoCodec::H264, sim::writePcmPicture(h264, nv12.data(), h264.width, true, true)});
  return seeds;
}

class Inputs {
public:
  explicit Inputs(uint64_t seed) : random_(seed) {}

  uint64_t below(uint64_t n) { return n == 0 ? 0 : random_() % n; }

  // A packet: a valid one mutated, a made-up NAL unit or OBU, or noise.
  Bytes next(const std::vector<Seed>& seeds, tarvim::VideoCodec& codec) {
    Bytes bytes;
    switch (below(4)) {
    case 0:
    case 1: {
      const Seed& seed = seeds[below(seeds.size())];
      codec = seed.codec;
      bytes = seed.bytes;
      break;
    }
    case 2:
      codec = static_cast<tarvim::VideoCodec>(below(3));
      bytes = madeUpUnit(codec);
      break;
    default:
      codec = static_cast<tarvim::VideoCodec>(below(3));
      bytes = noise(below(96));
    }
    for (uint64_t n = below(8); n > 0; --n)
      mutate(bytes);
    return bytes;
  }

private:
  Bytes noise(size_t size) {
    Bytes bytes(size);
    for (uint8_t& byte : bytes)
      byte = static_cast<uint8_t>(random_());
    return bytes;
  }

  // An HEVC or H.264 parameter set, or an AV1 OBU with a size, of noise.
  Bytes madeUpUnit(tarvim::VideoCodec codec) {
    Bytes payload = noise(below(64));
    if (codec == tarvim::VideoCodec::Av1) {
      static const uint8_t kTypes[] = {1, 2, 3, 6};
      Bytes obu = {static_cast<uint8_t>(kTypes[below(4)] << 3 | 0x02 | (below(4) == 0 ? 0x04 : 0))};
      if (obu[0] & 0x04) obu.push_back(static_cast<uint8_t>(random_()));
      obu.push_back(static_cast<uint8_t>(payload.size()));
      obu.insert(obu.end(), payload.begin(), payload.end());
      return obu;
    }
    Bytes nal = {0, 0, 0, 1};
    if (codec == tarvim::VideoCodec::Hevc) {
      static const uint8_t kTypes[] = {19, 20, 32, 33, 34, 35};
      nal.push_back(static_cast<uint8_t>(kTypes[below(6)] << 1));
      nal.push_back(1);
    } else {
      nal.push_back(below(2) ? 0x67 : 0x65);
    }
    nal.insert(nal.end(), payload.begin(), payload.end());
    return nal;
  }

  void mutate(Bytes& bytes) {
    const size_t at = below(bytes.size() + 1);
    switch (below(8)) {
    case 0: // one bit
      if (at < bytes.size()) bytes[at] ^= static_cast<uint8_t>(1u << below(8));
      break;
    case 1: // one byte
      if (at < bytes.size()) bytes[at] = static_cast<uint8_t>(random_());
      break;
    case 2: // a run of zeros, as long as an Exp-Golomb prefix can get
      for (size_t i = at, end = at + 1 + below(8); i < end && i < bytes.size(); ++i)
        bytes[i] = 0;
      break;
    case 3: { // a start code, an emulation prevention byte or a 0xff run
      static const Bytes kInserts[] = {{0, 0, 1}, {0, 0, 0, 1}, {0, 0, 3}, {0xff, 0xff, 0xff}};
      const Bytes& insert = kInserts[below(4)];
      bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
      break;
    }
    case 4: // cut short
      bytes.resize(at);
      break;
    case 5: { // a stretch taken out
      size_t end = std::min(bytes.size(), at + static_cast<size_t>(below(16)));
      bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(end));
      break;
    }
    case 6: { // a stretch repeated
      size_t end = std::min(bytes.size(), at + static_cast<size_t>(below(16)));
      Bytes copy(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(end));
      bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), copy.begin(), copy.end());
      break;
    }
    default: // a large value where a size or a level may be
      if (at < bytes.size()) bytes[at] = below(2) ? 0xff : 0x80;
    }
  }

  std::mt19937_64 random_;
};

struct Digest {
  uint64_t value = 1469598103934665603ull;
  void add(const void* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      value ^= static_cast<const uint8_t*>(data)[i];
      value *= 1099511628211ull;
    }
  }
  void add(const tarvim::StreamHeaders& said) {
    add(said.codecString.data(), said.codecString.size());
    add(&said.level, sizeof said.level);
    add(&said.bitDepth, sizeof said.bitDepth);
  }
};

int shiftOnPurpose() {
  volatile int by = 32;
  std::printf("%u\n", 1u << by);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 2 && !std::strcmp(argv[1], "ub")) return shiftOnPurpose();
  if (argc != 3) {
    std::fprintf(stderr, "usage: bitstream_fuzz SEED ITERATIONS | bitstream_fuzz ub\n");
    return 2;
  }
  const uint64_t seed = std::strtoull(argv[1], nullptr, 10);
  const long iterations = std::atol(argv[2]);
  const std::vector<Seed> seeds = validPackets();
  Inputs inputs(seed);
  Digest digest;
  size_t total = 0;
  // One stream a codec, so headers noted from one packet meet the next ones.
  tarvim::BitstreamState states[3];
  for (int c = 0; c < 3; ++c)
    states[c].codec = static_cast<tarvim::VideoCodec>(c);
  for (long i = 0; i < iterations; ++i) {
    tarvim::VideoCodec codec;
    Bytes bytes = inputs.next(seeds, codec);
    total += bytes.size();
    for (int c = 0; c < 3; ++c)
      digest.add(
          tarvim::readHeaders(static_cast<tarvim::VideoCodec>(c), bytes.data(), bytes.size()));
    tarvim::BitstreamState& state = states[static_cast<int>(codec)];
    bool keyframe = inputs.below(2) == 0;
    tidyPacket(state, bytes, keyframe);
    digest.add(bytes.data(), bytes.size());
    digest.add(&keyframe, sizeof keyframe);
    digest.add(state.said);
    if (inputs.below(64) == 0) { // a new stream
      state = tarvim::BitstreamState();
      state.codec = codec;
    }
  }
  std::printf("seed %llu: %ld inputs, %zu bytes, digest %016llx\n",
              static_cast<unsigned long long>(seed), iterations, total,
              static_cast<unsigned long long>(digest.value));
  return 0;
}
