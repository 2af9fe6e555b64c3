// Encodes a moving pattern with the stand-ins' HEVC or AV1 encoder and writes
// the stream, for the tests to decode with tools that are not ours.
//   codec_check --codec hevc|av1 --size WxH [--bits 8|10] [--frames N]
//               [--bitrate B] [--keys 0,10] [--rate-at FRAME:B]
//               [--colour full|limited[:PRIMARIES:TRANSFER:MATRIX]] --out FILE
//               [--input FILE]
// prints one JSON line: the maker and every frame's size and key flag.
// --input keeps the pictures as given to the encoder (NV12 or P010).
//   codec_check --bench [--frames N]
// prints the frames per second of each codec, bit depth and size.
#include "coded_video.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Filled by parse; check uses nearly all of it, while bench takes only the frame count and sets up
// its own codec settings.
struct Options {
  sim::CodecSettings settings;
  int frames = 30;
  std::set<int> keys{0};
  // Negative means the bitrate never changes.
  int rateAt = -1;
  int64_t rateAfter = 0;
  std::string out;
  std::string input;
  bool bench = false;
};

// Ends the process with status 2, so callers need no path for going on after a bad argument.
[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr, "codec_check: %s\n", problem);
  std::exit(2);
}

// Each flag but --bench takes the argument after it as its value. Flags are handled in order, so a
// repeated one replaces the earlier value.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--bench") {
      o.bench = true;
      continue;
    }
    if (i + 1 >= argc) usage(("no value after " + flag).c_str());
    const char* value = argv[++i];
    if (flag == "--codec") {
      std::string codec = value;
      if (codec != "hevc" && codec != "av1") usage("--codec is hevc or av1");
      o.settings.codec = codec == "hevc" ? sim::VideoCodec::Hevc : sim::VideoCodec::Av1;
    } else if (flag == "--size") {
      if (std::sscanf(value, "%dx%d", &o.settings.width, &o.settings.height) != 2)
        usage("--size is WxH");
    } else if (flag == "--bits") {
      o.settings.bitDepth = std::atoi(value);
    } else if (flag == "--frames") {
      o.frames = std::atoi(value);
    } else if (flag == "--bitrate") {
      o.settings.bitrate = std::atoll(value);
    } else if (flag == "--keys") {
      o.keys.clear();
      // For "0,10" strtol stops at the comma, 0 is stored and reading resumes at the 1; after 10
      // it stops at the terminator and the loop ends. Any other character after a number is
      // refused. An empty value leaves the set empty, so no frame is requested as a key.
      for (const char* at = value; *at != '\0';) {
        char* end = nullptr;
        o.keys.insert(static_cast<int>(std::strtol(at, &end, 10)));
        at = *end == ',' ? end + 1 : end;
        if (end == at && *at != '\0') usage("--keys is a list like 0,10");
      }
    } else if (flag == "--rate-at") {
      long long after = 0;
      if (std::sscanf(value, "%d:%lld", &o.rateAt, &after) != 2) usage("--rate-at is FRAME:B");
      o.rateAfter = after;
    } else if (flag == "--colour") {
      sim::VuiColour& colour = o.settings.colour;
      colour.signalled = true;
      // Only the first four characters are compared, because ":P:T:M" may follow the range.
      colour.fullRange = std::strncmp(value, "full", 4) == 0;
      const char* codes = std::strchr(value, ':');
      int p = 0, t = 0, m = 0;
      // With a range alone, described is left as it was and no codes are stored.
      if (codes != nullptr) {
        if (std::sscanf(codes, ":%d:%d:%d", &p, &t, &m) != 3) usage("--colour codes are P:T:M");
        colour.described = true;
        colour.primaries = static_cast<uint8_t>(p);
        colour.transfer = static_cast<uint8_t>(t);
        colour.matrix = static_cast<uint8_t>(m);
      }
    } else if (flag == "--out") {
      o.out = value;
    } else if (flag == "--input") {
      o.input = value;
    } else {
      usage(("unknown option " + flag).c_str());
    }
  }
  return o;
}

// NV12 or P010: a diagonal gradient and a bar that move by a few pixels a
// frame, with grain that changes every frame so the rate control has work.
void drawPattern(std::vector<uint8_t>& surface, int width, int height, int bitDepth, int frame) {
  const int bytesPerSample = bitDepth == 8 ? 1 : 2;
  const size_t stride = static_cast<size_t>(width) * bytesPerSample;
  // Full-height luma is followed by half as many bytes of chroma: 1280x720 at 8 bit takes 921600 +
  // 460800 bytes.
  surface.resize(stride * height * 3 / 2);
  auto put = [&](size_t at, int value8) {
    if (bytesPerSample == 1) {
      surface[at] = static_cast<uint8_t>(value8);
    } else {
      // At 10 bit the sample sits in the upper bits of a little-endian word. Value 235 in frame 1
      // becomes 941, shifted to 0xEB40 and stored as 0x40, 0xEB. The frame's low two bits fill the
      // precision that 8-bit values lack.
      int value10 = value8 * 4 + (frame & 3);
      uint16_t word = static_cast<uint16_t>(value10 << 6);
      surface[at] = static_cast<uint8_t>(word & 0xFF);
      surface[at + 1] = static_cast<uint8_t>(word >> 8);
    }
  };
  const int bar = (frame * 8) % width;
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col) {
      // A hash of position and frame number rather than a random source, so the same arguments
      // give the same picture on every run. The unsigned arithmetic wraps by design.
      uint32_t grain = static_cast<uint32_t>(col) * 73856093u ^
                       static_cast<uint32_t>(row) * 19349663u ^
                       static_cast<uint32_t>(frame) * 83492791u;
      grain ^= grain >> 13;
      grain *= 0x5bd1e995u;
      grain ^= grain >> 15;
      bool onBar = col >= bar && col < bar + width / 16;
      // Outside the bar luma runs from 16 to at most 16 + 127 + 31 = 174, so the bar at 235 stands
      // out.
      int luma = onBar ? 235 : 16 + ((col + row + frame * 4) & 0x7F) + static_cast<int>(grain & 31);
      put(row * stride + static_cast<size_t>(col) * bytesPerSample, luma);
    }
  const size_t chroma = stride * height;
  for (int row = 0; row < height / 2; ++row)
    for (int col = 0; col < width / 2; ++col) {
      // One chroma row holds width / 2 pairs of samples, which fills the same stride as a luma
      // row.
      size_t at = chroma + row * stride + static_cast<size_t>(col) * 2 * bytesPerSample;
      // Both chroma samples stay within 64 to 191, since the quotient never reaches 128.
      put(at, 64 + (col * 128) / (width / 2));
      put(at + bytesPerSample, 64 + (row * 128) / (height / 2));
    }
}

// Draws, encodes and writes one frame at a time, collecting the JSON entries so that a single line
// is printed at the end.
int check(const Options& o) {
  if (o.out.empty()) usage("--out is needed");
  std::string why;
  auto encoder = sim::openCodecEncoder(o.settings, why);
  if (encoder == nullptr) {
    std::printf("{\"maker\":null,\"why\":\"%s\"}\n", why.c_str());
    // Status 3 tells a missing encoder apart from the 2 of a usage error.
    return 3;
  }
  // Opened only once an encoder exists, so a run without one leaves earlier output files
  // untouched.
  std::FILE* file = std::fopen(o.out.c_str(), "wb");
  std::FILE* input = o.input.empty() ? nullptr : std::fopen(o.input.c_str(), "wb");
  if (file == nullptr || (!o.input.empty() && input == nullptr)) usage("cannot write the files");
  std::vector<uint8_t> surface;
  const int stride = o.settings.width * (o.settings.bitDepth == 8 ? 1 : 2);
  std::string frames;
  for (int frame = 0; frame < o.frames; ++frame) {
    drawPattern(surface, o.settings.width, o.settings.height, o.settings.bitDepth, frame);
    // The new rate holds from frame rateAt onward, that frame included.
    int64_t bitrate = o.rateAt >= 0 && frame >= o.rateAt ? o.rateAfter : o.settings.bitrate;
    sim::CodedFrame coded =
        encoder->encode({surface.data(), stride}, o.keys.count(frame) != 0, bitrate);
    std::fwrite(coded.bytes.data(), 1, coded.bytes.size(), file);
    if (input != nullptr) std::fwrite(surface.data(), 1, surface.size(), input);
    frames += (frame ? "," : "") + std::string("{\"bytes\":") + std::to_string(coded.bytes.size()) +
              ",\"key\":" + (coded.key ? "true" : "false") + "}";
  }
  std::fclose(file);
  if (input != nullptr) std::fclose(input);
  std::printf("{\"maker\":\"%s\",\"frames\":[%s]}\n", encoder->maker(), frames.c_str());
  return 0;
}

// Prints a row for each codec, depth and size; a combination without an encoder gets its reason
// instead and the run goes on.
int bench(const Options& o) {
  const int frames = o.frames;
  std::printf("codec  bits  size        maker      frames/s  kB/frame\n");
  for (sim::VideoCodec codec : {sim::VideoCodec::Hevc, sim::VideoCodec::Av1})
    for (int bits : {8, 10})
      for (auto size : {std::pair<int, int>{1280, 720}, std::pair<int, int>{1920, 1080}}) {
        sim::CodecSettings settings;
        settings.codec = codec;
        settings.width = size.first;
        settings.height = size.second;
        settings.bitDepth = bits;
        settings.bitrate = size.second >= 1080 ? 8000000 : 5000000;
        std::string why;
        auto encoder = sim::openCodecEncoder(settings, why);
        const char* name = codec == sim::VideoCodec::Hevc ? "hevc" : "av1";
        if (encoder == nullptr) {
          std::printf("%-6s %-5d %4dx%-6d none (%s)\n", name, bits, size.first, size.second,
                      why.c_str());
          continue;
        }
        // The pictures are drawn beforehand: only the encoder is timed.
        std::vector<std::vector<uint8_t>> pictures(16);
        // Sixteen pictures are reused in turn, so frame 16 shows picture 0 again and the motion
        // jumps back there.
        for (size_t i = 0; i < pictures.size(); ++i)
          drawPattern(pictures[i], size.first, size.second, bits, static_cast<int>(i));
        const int stride = size.first * (bits == 8 ? 1 : 2);
        size_t bytes = 0;
        auto began = std::chrono::steady_clock::now();
        for (int frame = 0; frame < frames; ++frame)
          bytes += encoder
                       ->encode({pictures[frame % pictures.size()].data(), stride}, frame == 0,
                                settings.bitrate)
                       .bytes.size();
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        std::printf("%-6s %-5d %4dx%-6d %-10s %8.1f  %8.1f\n", name, bits, size.first, size.second,
                    encoder->maker(), frames / seconds, bytes / 1000.0 / frames);
        // Shows each row as soon as it is measured, even when the output goes to a pipe.
        std::fflush(stdout);
      }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  if (o.bench) {
    // An argument count of 2 means --bench stands alone, so the default of 30 frames is raised to
    // 120; a given --frames is kept.
    if (argc == 2) o.frames = 120;
    return bench(o);
  }
  // Checked after the bench branch, which brings its own sizes, and before drawPattern takes a
  // remainder by the width.
  if (o.settings.width == 0) usage("--size is needed");
  return check(o);
}
