#include "capture/encoders/bitstream.h"

#include <cstdio>

namespace tarvim {
namespace {

// Reads bits most significant first; past the end it reads zeros and says so.
class BitReader {
public:
  BitReader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
  uint32_t bits(int n) {
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
      uint32_t bit = 0;
      if (at_ < size_ * 8)
        bit = bytes_[at_ / 8] >> (7 - at_ % 8) & 1;
      else
        overrun_ = true;
      ++at_;
      value = value << 1 | bit;
    }
    return value;
  }
  bool flag() { return bits(1) != 0; }
  // Exp-Golomb as H.264 and HEVC code it, and AV1's uvlc(): the same code.
  // A prefix of 32 zeros or more says a value past 32 bits: UINT32_MAX, the
  // value bits left unread.
  uint32_t ue() {
    size_t zeros = 0;
    while (!flag() && !overrun_)
      ++zeros;
    if (zeros >= 32) return UINT32_MAX;
    return (1u << zeros) - 1 + bits(static_cast<int>(zeros));
  }
  uint32_t uvlc() { return ue(); }
  bool overrun() const { return overrun_; }

private:
  const uint8_t* bytes_;
  size_t size_;
  size_t at_ = 0;
  bool overrun_ = false;
};

// A NAL unit in Annex-B bytes: where its start code begins, where its own
// bytes begin and end.
struct Nal {
  size_t start = 0, begin = 0, end = 0;
};

std::vector<Nal> nalUnits(const uint8_t* bytes, size_t size) {
  std::vector<Nal> units;
  size_t i = 0;
  while (i + 3 <= size) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      size_t start = i > 0 && bytes[i - 1] == 0 ? i - 1 : i;
      if (!units.empty()) units.back().end = start;
      units.push_back({start, i + 3, size});
      i += 3;
    } else {
      ++i;
    }
  }
  // Zero bytes before the next start code belong to no NAL unit.
  for (Nal& unit : units)
    while (unit.end > unit.begin && bytes[unit.end - 1] == 0)
      --unit.end;
  return units;
}

// A NAL unit's payload with the emulation prevention bytes taken out.
std::vector<uint8_t> rbspOf(const uint8_t* bytes, size_t size) {
  std::vector<uint8_t> rbsp;
  rbsp.reserve(size);
  int zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    if (zeros >= 2 && bytes[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = bytes[i] == 0 ? zeros + 1 : 0;
    rbsp.push_back(bytes[i]);
  }
  return rbsp;
}

std::string hex2(unsigned value) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", value & 0xff);
  return text;
}

bool knownH264Profile(unsigned profile) {
  for (unsigned known : {66u, 77u, 88u, 100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u})
    if (profile == known) return true;
  return false;
}

StreamHeaders h264Headers(const uint8_t* bytes, size_t size) {
  StreamHeaders said;
  for (const Nal& nal : nalUnits(bytes, size)) {
    if (nal.end - nal.begin < 4 || (bytes[nal.begin] & 0x1f) != 7) continue;
    const uint8_t* sps = bytes + nal.begin + 1;
    if (!knownH264Profile(sps[0])) continue;
    said.codecString = "avc1." + hex2(sps[0]) + hex2(sps[1]) + hex2(sps[2]);
    said.level = sps[2];
    said.bitDepth = 8;
    return said;
  }
  return said;
}

constexpr int kHevcIdrWithLeading = 19, kHevcIdrNoLeading = 20, kHevcVps = 32, kHevcSps = 33,
              kHevcPps = 34, kHevcAccessUnitDelimiter = 35;

int hevcType(const uint8_t* bytes, const Nal& nal) {
  return nal.end - nal.begin < 2 ? -1 : bytes[nal.begin] >> 1 & 0x3f;
}

// profile_tier_level's general part, right after the SPS's first byte:
// "hvc1.<space><profile>.<compatibility>.<tier><level>[.<constraint bytes>]".
StreamHeaders hevcSpsHeaders(const uint8_t* nal, size_t size) {
  StreamHeaders said;
  if (size < 2) return said;
  std::vector<uint8_t> rbsp = rbspOf(nal + 2, size - 2);
  BitReader r(rbsp.data(), rbsp.size());
  r.bits(4); // sps_video_parameter_set_id
  uint32_t subLayers = r.bits(3);
  r.bits(1);
  uint32_t space = r.bits(2);
  bool highTier = r.flag();
  uint32_t profile = r.bits(5);
  uint32_t compatibility = r.bits(32);
  uint8_t constraints[6];
  for (uint8_t& byte : constraints)
    byte = static_cast<uint8_t>(r.bits(8));
  uint32_t level = r.bits(8);
  if (r.overrun() || profile == 0) return said;
  uint32_t reversed = 0;
  for (int bit = 0; bit < 32; ++bit)
    if (compatibility >> bit & 1) reversed |= 1u << (31 - bit);
  std::string text = "hvc1.";
  if (space > 0) text += static_cast<char>('A' + space - 1);
  char part[32];
  std::snprintf(part, sizeof part, "%u.%X.%c%u", profile, reversed, highTier ? 'H' : 'L', level);
  text += part;
  int last = 5;
  while (last >= 0 && constraints[last] == 0)
    --last;
  for (int i = 0; i <= last; ++i) {
    std::snprintf(part, sizeof part, ".%X", constraints[i]);
    text += part;
  }
  said.codecString = text;
  said.level = level / 3;
  // The bit depth follows the sub-layers' profile_tier_level and a few
  // Exp-Golomb fields.
  bool subProfile[8] = {}, subLevel[8] = {};
  for (uint32_t i = 0; i < subLayers; ++i) {
    subProfile[i] = r.flag();
    subLevel[i] = r.flag();
  }
  if (subLayers > 0)
    for (uint32_t i = subLayers; i < 8; ++i)
      r.bits(2);
  for (uint32_t i = 0; i < subLayers; ++i) {
    if (subProfile[i]) { // a sub-layer's 88 bits of profile
      r.bits(32);
      r.bits(32);
      r.bits(24);
    }
    if (subLevel[i]) r.bits(8);
  }
  r.ue(); // sps_seq_parameter_set_id
  uint32_t chroma = r.ue();
  if (chroma == 3) r.bits(1);
  r.ue();       // pic_width_in_luma_samples
  r.ue();       // pic_height_in_luma_samples
  if (r.flag()) // conformance window: four offsets
    for (int i = 0; i < 4; ++i)
      r.ue();
  uint32_t depthMinus8 = r.ue(); // bit_depth_luma_minus8: 0 to 8
  if (!r.overrun() && depthMinus8 <= 8) said.bitDepth = static_cast<int32_t>(depthMinus8 + 8);
  return said;
}

StreamHeaders hevcHeaders(const uint8_t* bytes, size_t size) {
  for (const Nal& nal : nalUnits(bytes, size))
    if (hevcType(bytes, nal) == kHevcSps)
      return hevcSpsHeaders(bytes + nal.begin, nal.end - nal.begin);
  return StreamHeaders();
}

// An AV1 OBU: its type, where it starts and where its payload lies.
struct Obu {
  int type = 0;
  bool hasSize = false;
  size_t start = 0, payload = 0, end = 0;
};

constexpr int kObuSequenceHeader = 1, kObuTemporalDelimiter = 2, kObuFrameHeader = 3, kObuFrame = 6;

bool readLeb128(const uint8_t* bytes, size_t size, size_t& at, uint64_t& value) {
  value = 0;
  for (int i = 0; i < 8; ++i) {
    if (at >= size) return false;
    uint8_t byte = bytes[at++];
    value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// False when the bytes are not OBUs; an OBU without a size field reaches
// the end of the bytes.
bool obuUnits(const uint8_t* bytes, size_t size, std::vector<Obu>& units) {
  size_t at = 0;
  while (at < size) {
    Obu obu;
    obu.start = at;
    uint8_t header = bytes[at++];
    if (header & 0x80) return false; // obu_forbidden_bit
    obu.type = header >> 3 & 0x0f;
    obu.hasSize = (header & 0x02) != 0;
    if (header & 0x04) ++at; // the extension header
    uint64_t length = size - (at < size ? at : size);
    if (obu.hasSize && !readLeb128(bytes, size, at, length)) return false;
    if (at > size || length > size - at) return false;
    obu.payload = at;
    obu.end = at + static_cast<size_t>(length);
    units.push_back(obu);
    at = obu.end;
  }
  return true;
}

// The sequence header's profile, level, tier and bit depth:
// "av01.<profile>.<level><tier>.<bit depth>".
StreamHeaders av1SequenceHeaders(const uint8_t* payload, size_t size, bool& reducedStill) {
  StreamHeaders said;
  BitReader r(payload, size);
  uint32_t profile = r.bits(3);
  r.bits(1); // still_picture
  bool reduced = r.flag();
  uint32_t level = 0;
  bool tier = false;
  bool decoderModel = false;
  uint32_t delayLength = 0;
  if (reduced) {
    level = r.bits(5);
  } else {
    if (r.flag()) {           // timing_info
      r.bits(32);             // num_units_in_display_tick
      r.bits(32);             // time_scale
      if (r.flag()) r.uvlc(); // num_ticks_per_picture_minus_1
      decoderModel = r.flag();
      if (decoderModel) {
        delayLength = r.bits(5) + 1;
        r.bits(32); // num_units_in_decoding_tick
        r.bits(10); // buffer_removal_time_length_minus_1, frame_presentation_time_length_minus_1
      }
    }
    bool displayDelay = r.flag();
    uint32_t points = r.bits(5) + 1;
    for (uint32_t i = 0; i < points; ++i) {
      r.bits(12);
      uint32_t pointLevel = r.bits(5);
      bool pointTier = pointLevel > 7 && r.flag();
      if (i == 0) {
        level = pointLevel;
        tier = pointTier;
      }
      if (decoderModel && r.flag()) { // operating_parameters_info
        r.bits(static_cast<int>(delayLength));
        r.bits(static_cast<int>(delayLength));
        r.bits(1);
      }
      if (displayDelay && r.flag()) r.bits(4);
    }
  }
  int widthBits = static_cast<int>(r.bits(4)) + 1;
  int heightBits = static_cast<int>(r.bits(4)) + 1;
  r.bits(widthBits);
  r.bits(heightBits);
  if (!reduced && r.flag()) r.bits(7); // frame id lengths
  r.bits(3);                           // 128x128 superblocks, filter intra, intra edge filter
  if (!reduced) {
    r.bits(4); // interintra, masked compound, warped motion, dual filter
    bool orderHint = r.flag();
    if (orderHint) r.bits(2);
    bool chooseTools = r.flag();
    uint32_t forceTools = chooseTools ? 2 : r.bits(1);
    if (forceTools > 0 && !r.flag()) r.bits(1);
    if (orderHint) r.bits(3);
  }
  r.bits(3); // superres, cdef, restoration
  bool high = r.flag();
  int depth = high ? 10 : 8;
  if (profile == 2 && high && r.flag()) depth = 12;
  if (r.overrun()) return said;
  char text[32];
  std::snprintf(text, sizeof text, "av01.%u.%02u%c.%02d", profile, level, tier ? 'H' : 'M', depth);
  said.codecString = text;
  said.level = (2 + level / 4) * 10 + level % 4;
  said.bitDepth = depth;
  reducedStill = reduced;
  return said;
}

StreamHeaders av1Headers(const uint8_t* bytes, size_t size, bool& reducedStill) {
  std::vector<Obu> units;
  if (!obuUnits(bytes, size, units)) return StreamHeaders();
  for (const Obu& obu : units)
    if (obu.type == kObuSequenceHeader)
      return av1SequenceHeaders(bytes + obu.payload, obu.end - obu.payload, reducedStill);
  return StreamHeaders();
}

void noteHeaders(BitstreamState& state, const StreamHeaders& said) {
  if (said.codecString.empty()) return;
  state.said = said;
}

void tidyHevc(BitstreamState& state, std::vector<uint8_t>& bytes, bool& keyframe) {
  std::vector<Nal> units = nalUnits(bytes.data(), bytes.size());
  if (units.empty()) return;
  bool idr = false, vps = false, sps = false, pps = false;
  std::vector<uint8_t> sets;
  for (const Nal& nal : units) {
    int type = hevcType(bytes.data(), nal);
    idr = idr || type == kHevcIdrWithLeading || type == kHevcIdrNoLeading;
    if (type == kHevcVps || type == kHevcSps || type == kHevcPps) {
      vps = vps || type == kHevcVps;
      sps = sps || type == kHevcSps;
      pps = pps || type == kHevcPps;
      sets.insert(sets.end(), {0, 0, 0, 1});
      sets.insert(sets.end(), bytes.begin() + static_cast<std::ptrdiff_t>(nal.begin),
                  bytes.begin() + static_cast<std::ptrdiff_t>(nal.end));
    }
  }
  keyframe = idr;
  if (vps && sps && pps) {
    state.headers = std::move(sets);
    noteHeaders(state, hevcHeaders(bytes.data(), bytes.size()));
  } else if (idr && !state.headers.empty()) {
    // After an access unit delimiter, if there is one.
    size_t at = hevcType(bytes.data(), units[0]) == kHevcAccessUnitDelimiter
                    ? (units.size() > 1 ? units[1].start : bytes.size())
                    : units[0].start;
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), state.headers.begin(),
                 state.headers.end());
  }
}

void appendLeb128(std::vector<uint8_t>& out, uint64_t value) {
  do {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    out.push_back(static_cast<uint8_t>(byte | (value != 0 ? 0x80 : 0)));
  } while (value != 0);
}

// A shown key frame: its frame header says so (after show_existing_frame).
bool av1KeyFrame(const BitstreamState& state, const uint8_t* header, size_t size) {
  if (state.reducedStillPicture) return true; // such a stream holds key frames only
  BitReader r(header, size);
  if (r.flag()) return false; // show_existing_frame
  uint32_t type = r.bits(2);
  bool shown = r.flag();
  return !r.overrun() && type == 0 && shown;
}

void tidyAv1(BitstreamState& state, std::vector<uint8_t>& bytes, bool& keyframe) {
  std::vector<Obu> units;
  if (!obuUnits(bytes.data(), bytes.size(), units) || units.empty()) return;
  bool key = false, headerSeen = false, sequence = false;
  for (const Obu& obu : units) {
    if (obu.type == kObuSequenceHeader && !sequence) {
      sequence = true;
      noteHeaders(state, av1SequenceHeaders(bytes.data() + obu.payload, obu.end - obu.payload,
                                            state.reducedStillPicture));
      state.headers.assign({static_cast<uint8_t>(kObuSequenceHeader << 3 | 0x02)});
      appendLeb128(state.headers, obu.end - obu.payload);
      state.headers.insert(state.headers.end(),
                           bytes.begin() + static_cast<std::ptrdiff_t>(obu.payload),
                           bytes.begin() + static_cast<std::ptrdiff_t>(obu.end));
    }
    if ((obu.type == kObuFrameHeader || obu.type == kObuFrame) && !headerSeen) {
      headerSeen = true;
      key = av1KeyFrame(state, bytes.data() + obu.payload, obu.end - obu.payload);
    }
  }
  keyframe = key;
  bool delimited = units[0].type == kObuTemporalDelimiter;
  bool sized = units.back().hasSize;
  bool owesHeader = key && !sequence && !state.headers.empty();
  if (delimited && sized && !owesHeader) return;
  std::vector<uint8_t> whole;
  whole.reserve(bytes.size() + state.headers.size() + 16);
  whole.insert(whole.end(), {static_cast<uint8_t>(kObuTemporalDelimiter << 3 | 0x02), 0});
  for (size_t i = 0; i < units.size(); ++i) {
    const Obu& obu = units[i];
    if (obu.type == kObuTemporalDelimiter) continue;
    if (owesHeader) { // right after the temporal delimiter
      whole.insert(whole.end(), state.headers.begin(), state.headers.end());
      owesHeader = false;
    }
    if (obu.hasSize) {
      whole.insert(whole.end(), bytes.begin() + static_cast<std::ptrdiff_t>(obu.start),
                   bytes.begin() + static_cast<std::ptrdiff_t>(obu.end));
      continue;
    }
    // The header bytes with the size field's flag set, then the size.
    size_t headerBytes = obu.payload - obu.start;
    whole.push_back(static_cast<uint8_t>(bytes[obu.start] | 0x02));
    whole.insert(whole.end(), bytes.begin() + static_cast<std::ptrdiff_t>(obu.start + 1),
                 bytes.begin() + static_cast<std::ptrdiff_t>(obu.start + headerBytes));
    appendLeb128(whole, obu.end - obu.payload);
    whole.insert(whole.end(), bytes.begin() + static_cast<std::ptrdiff_t>(obu.payload),
                 bytes.begin() + static_cast<std::ptrdiff_t>(obu.end));
  }
  bytes = std::move(whole);
}

} // namespace

std::string fallbackCodecString(CodecChoice choice, int64_t level) {
  char text[40];
  bool ten = choice.bitDepth == 10;
  switch (choice.codec) {
  case VideoCodec::Hevc:
    std::snprintf(text, sizeof text, "hvc1.%d.%d.L%d.B0", ten ? 2 : 1, ten ? 4 : 6,
                  static_cast<int>(level > 0 ? level * 3 : 123));
    break;
  case VideoCodec::Av1: {
    int index = level >= 20 ? static_cast<int>((level / 10 - 2) * 4 + level % 10) : 8;
    std::snprintf(text, sizeof text, "av01.0.%02dM.%02d", index, ten ? 10 : 8);
    break;
  }
  default:
    std::snprintf(text, sizeof text, "avc1.6400%02X",
                  static_cast<unsigned>(level > 0 ? level : 42));
  }
  return text;
}

StreamHeaders readHeaders(VideoCodec codec, const uint8_t* bytes, size_t size) {
  bool reduced = false;
  switch (codec) {
  case VideoCodec::Hevc:
    return hevcHeaders(bytes, size);
  case VideoCodec::Av1:
    return av1Headers(bytes, size, reduced);
  default:
    return h264Headers(bytes, size);
  }
}

void tidyPacket(BitstreamState& state, std::vector<uint8_t>& bytes, bool& keyframe) {
  switch (state.codec) {
  case VideoCodec::Hevc:
    tidyHevc(state, bytes, keyframe);
    break;
  case VideoCodec::Av1:
    tidyAv1(state, bytes, keyframe);
    break;
  default:
    if (keyframe) noteHeaders(state, h264Headers(bytes.data(), bytes.size()));
  }
}

} // namespace tarvim
