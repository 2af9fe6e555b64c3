#include "own_video_writer.h"

#include "bit_writer.h"

#include <cmath>
#include <cstddef>

namespace sim {
namespace {


// --- input -------------------------------------------------------------------

// Samples of the input surface (NV12 or P010) at their bit depth; positions
// past the picture repeat its last row and column, for the padding of the
// coded size.
struct Samples {
  const uint8_t* data;
  int stride, width, height, bitDepth;

  uint32_t at(size_t offset) const {
    if (bitDepth == 8) return data[offset];
    return (static_cast<uint32_t>(data[offset]) | static_cast<uint32_t>(data[offset + 1]) << 8) >>
           6;
  }
  uint32_t luma(int x, int y) const {
    x = x < width ? x : width - 1;
    y = y < height ? y : height - 1;
    size_t bytes = bitDepth == 8 ? 1 : 2;
    return at(static_cast<size_t>(y) * static_cast<size_t>(stride) +
              bytes * static_cast<size_t>(x));
  }
  uint32_t chroma(int x, int y, int plane) const { // x, y in chroma samples; 0 Cb, 1 Cr
    x = x < width / 2 ? x : width / 2 - 1;
    y = y < height / 2 ? y : height / 2 - 1;
    size_t bytes = bitDepth == 8 ? 1 : 2;
    size_t row = static_cast<size_t>(height + y) * static_cast<size_t>(stride);
    return at(row + bytes * (2 * static_cast<size_t>(x) + static_cast<size_t>(plane)));
  }
};

// --- HEVC ----------------------------------------------------------------------

// Coding tree blocks of 16x16 luma samples, each one PCM coding unit.
constexpr int kCtbLog2 = 4;
constexpr int kCtb = 1 << kCtbLog2;
constexpr int kSliceQp = 26;

enum HevcNal : uint8_t { kTrailR = 1, kIdrWRadl = 19, kVps = 32, kSps = 33, kPps = 34 };

// H.265 level limits: luma samples a picture, luma samples a second.
struct HevcLevel {
  int idc; // level times 30
  int64_t maxPictureSamples, maxSampleRate;
};
constexpr HevcLevel kHevcLevels[] = {
    {30, 36864, 552960},           {60, 122880, 3686400},       {63, 245760, 7372800},
    {90, 552960, 16588800},        {93, 983040, 33177600},      {120, 2228224, 66846720},
    {123, 2228224, 133693440},     {150, 8912896, 267386880},   {153, 8912896, 534773760},
    {156, 8912896, 1069547520},    {180, 35651584, 1069547520}, {183, 35651584, 2139095040},
    {186, 35651584, 4278190080LL},
};

int hevcLevelIdc(int width, int height, double fps) {
  int64_t samples = static_cast<int64_t>(width) * height;
  for (const HevcLevel& level : kHevcLevels) {
    double side = std::sqrt(8.0 * static_cast<double>(level.maxPictureSamples));
    if (samples <= level.maxPictureSamples && width <= side && height <= side &&
        static_cast<double>(samples) * fps <= static_cast<double>(level.maxSampleRate))
      return level.idc;
  }
  return kHevcLevels[sizeof kHevcLevels / sizeof kHevcLevels[0] - 1].idc;
}

// A NAL unit with its start code, emulation prevention applied.
void appendNal(std::vector<uint8_t>& out, HevcNal type, const std::vector<uint8_t>& rbsp) {
  out.insert(out.end(), {0, 0, 0, 1, static_cast<uint8_t>(type << 1), 1});
  appendEscaped(out, rbsp);
}

// The CABAC tables: the range of the least probable symbol by state and
// quarter of the range, and the state after a least probable symbol.
constexpr uint8_t kRangeLps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205},
    {116, 142, 169, 195}, {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166},
    {95, 116, 137, 158},  {90, 110, 130, 150},  {85, 104, 123, 142},  {81, 99, 117, 135},
    {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},   {66, 80, 95, 110},
    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},
    {41, 50, 59, 69},     {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},
    {33, 41, 48, 56},     {32, 39, 46, 53},     {30, 37, 43, 50},     {29, 35, 41, 48},
    {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},     {23, 28, 33, 39},
    {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},
    {14, 18, 21, 24},     {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},
    {12, 14, 17, 20},     {11, 14, 16, 19},     {11, 13, 15, 18},     {10, 12, 15, 17},
    {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},      {8, 10, 12, 14},
    {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2},
};
constexpr uint8_t kNextStateLps[64] = {
    0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12, 13, 13, 15, 15, 16, 16,
    18, 18, 19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30,
    31, 32, 32, 33, 33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63,
};

struct CabacContext {
  uint8_t state = 0;
  uint8_t mps = 0;
};

CabacContext initialContext(int initValue, int qp) {
  int slope = (initValue >> 4) * 5 - 45;
  int offset = ((initValue & 15) << 3) - 16;
  int pre = ((slope * qp) >> 4) + offset;
  pre = pre < 1 ? 1 : pre > 126 ? 126 : pre;
  CabacContext c;
  c.mps = pre <= 63 ? 0 : 1;
  c.state = static_cast<uint8_t>(c.mps ? pre - 64 : 63 - pre);
  return c;
}

// The arithmetic encoder of H.265's CABAC, writing into `out`.
class Cabac {
public:
  explicit Cabac(BitWriter& out) : out_(out) { start(); }

  void start() {
    low_ = 0;
    range_ = 510;
    firstBit_ = true;
    outstanding_ = 0;
  }

  void decision(CabacContext& c, int bin) {
    uint32_t lps = kRangeLps[c.state][(range_ >> 6) & 3];
    range_ -= lps;
    if (bin != c.mps) {
      low_ += range_;
      range_ = lps;
      if (c.state == 0) c.mps = static_cast<uint8_t>(1 - c.mps);
      c.state = kNextStateLps[c.state];
    } else if (c.state < 62) {
      ++c.state;
    }
    renormalise();
  }

  // A bin before termination (pcm_flag, end_of_slice_segment_flag); a one
  // ends the arithmetic code, whose last bit written is a one.
  void terminate(int bin) {
    range_ -= 2;
    if (!bin) {
      renormalise();
      return;
    }
    low_ += range_;
    range_ = 2;
    renormalise();
    putBit(low_ >> 9 & 1);
    out_.bits(((low_ >> 7) & 3) | 1, 2);
  }

private:
  void renormalise() {
    while (range_ < 256) {
      if (low_ < 256) {
        putBit(0);
      } else if (low_ >= 512) {
        low_ -= 512;
        putBit(1);
      } else {
        low_ -= 256;
        ++outstanding_;
      }
      range_ <<= 1;
      low_ <<= 1;
    }
  }

  void putBit(uint32_t b) {
    if (firstBit_)
      firstBit_ = false;
    else
      out_.bits(b, 1);
    for (; outstanding_ > 0; --outstanding_)
      out_.bits(1 - b, 1);
  }

  BitWriter& out_;
  uint32_t low_ = 0, range_ = 510;
  bool firstBit_ = true;
  int outstanding_ = 0;
};

struct HevcStream {
  int width, height;           // the picture
  int codedWidth, codedHeight; // whole coding tree blocks; the rest is cropped
  int bitDepth;
  int levelIdc;
  VuiColour colour;
  int picturesSinceIdr = 0;
};

void writeProfileTierLevel(BitWriter& b, const HevcStream& s) {
  int profile = s.bitDepth == 8 ? 1 : 2; // Main, Main 10
  b.bits(0, 2);                           // general_profile_space
  b.bit(false);                          // general_tier_flag: Main
  b.bits(static_cast<uint32_t>(profile), 5);
  // A Main stream is a Main 10 stream too.
  for (int j = 0; j < 32; ++j)
    b.bit(j == profile || (profile == 1 && j == 2));
  b.bit(true);  // general_progressive_source_flag
  b.bit(false); // general_interlaced_source_flag
  b.bit(true);  // general_non_packed_constraint_flag
  b.bit(true);  // general_frame_only_constraint_flag
  b.bits(0, 32); // general_reserved_zero_43bits and general_inbld_flag
  b.bits(0, 12);
  b.bits(static_cast<uint32_t>(s.levelIdc), 8);
}

void writeVps(std::vector<uint8_t>& out, const HevcStream& s) {
  BitWriter b;
  b.bits(0, 4); // vps_video_parameter_set_id
  b.bit(true); // vps_base_layer_internal_flag
  b.bit(true); // vps_base_layer_available_flag
  b.bits(0, 6); // vps_max_layers_minus1
  b.bits(0, 3); // vps_max_sub_layers_minus1
  b.bit(true); // vps_temporal_id_nesting_flag
  b.bits(0xffff, 16);
  writeProfileTierLevel(b, s);
  b.bit(false); // vps_sub_layer_ordering_info_present_flag
  b.ue(0);      // vps_max_dec_pic_buffering_minus1
  b.ue(0);      // vps_max_num_reorder_pics
  b.ue(0);      // vps_max_latency_increase_plus1
  b.bits(0, 6);  // vps_max_layer_id
  b.ue(0);      // vps_num_layer_sets_minus1
  b.bit(false); // vps_timing_info_present_flag
  b.bit(false); // vps_extension_flag
  b.trailing();
  appendNal(out, kVps, b.bytes());
}

void writeVui(BitWriter& b, const VuiColour& colour) {
  b.bit(false); // aspect_ratio_info_present_flag
  b.bit(false); // overscan_info_present_flag
  b.bit(true);  // video_signal_type_present_flag
  b.bits(5, 3);  // video_format: unspecified
  b.bit(colour.fullRange);
  b.bit(colour.described);
  if (colour.described) {
    b.bits(colour.primaries, 8);
    b.bits(colour.transfer, 8);
    b.bits(colour.matrix, 8);
  }
  b.bit(false); // chroma_loc_info_present_flag
  b.bit(false); // neutral_chroma_indication_flag
  b.bit(false); // field_seq_flag
  b.bit(false); // frame_field_info_present_flag
  b.bit(false); // default_display_window_flag
  b.bit(false); // vui_timing_info_present_flag
  b.bit(false); // bitstream_restriction_flag
}

void writeSps(std::vector<uint8_t>& out, const HevcStream& s) {
  BitWriter b;
  b.bits(0, 4); // sps_video_parameter_set_id
  b.bits(0, 3); // sps_max_sub_layers_minus1
  b.bit(true); // sps_temporal_id_nesting_flag
  writeProfileTierLevel(b, s);
  b.ue(0); // sps_seq_parameter_set_id
  b.ue(1); // chroma_format_idc: 4:2:0
  b.ue(static_cast<uint32_t>(s.codedWidth));
  b.ue(static_cast<uint32_t>(s.codedHeight));
  // The crop is counted in chroma samples.
  int cropRight = (s.codedWidth - s.width) / 2, cropBottom = (s.codedHeight - s.height) / 2;
  b.bit(cropRight > 0 || cropBottom > 0); // conformance_window_flag
  if (cropRight > 0 || cropBottom > 0) {
    b.ue(0);
    b.ue(static_cast<uint32_t>(cropRight));
    b.ue(0);
    b.ue(static_cast<uint32_t>(cropBottom));
  }
  b.ue(static_cast<uint32_t>(s.bitDepth - 8)); // bit_depth_luma_minus8
  b.ue(static_cast<uint32_t>(s.bitDepth - 8)); // bit_depth_chroma_minus8
  b.ue(4);                                     // log2_max_pic_order_cnt_lsb_minus4: 8 bits
  b.bit(false);                                // sps_sub_layer_ordering_info_present_flag
  b.ue(0);                                     // sps_max_dec_pic_buffering_minus1
  b.ue(0);                                     // sps_max_num_reorder_pics
  b.ue(0);                                     // sps_max_latency_increase_plus1
  b.ue(0);                                     // log2_min_luma_coding_block_size_minus3: 8x8
  b.ue(kCtbLog2 - 3);                          // log2_diff_max_min_luma_coding_block_size
  b.ue(0);                                     // log2_min_luma_transform_block_size_minus2: 4x4
  b.ue(2);                                     // log2_diff_max_min_luma_transform_block_size: 16x16
  b.ue(0);                                     // max_transform_hierarchy_depth_inter
  b.ue(0);                                     // max_transform_hierarchy_depth_intra
  b.bit(false);                                // scaling_list_enabled_flag
  b.bit(false);                                // amp_enabled_flag
  b.bit(false);                                // sample_adaptive_offset_enabled_flag
  b.bit(true);                                 // pcm_enabled_flag
  b.bits(static_cast<uint32_t>(s.bitDepth - 1), 4); // pcm_sample_bit_depth_luma_minus1
  b.bits(static_cast<uint32_t>(s.bitDepth - 1), 4); // pcm_sample_bit_depth_chroma_minus1
  b.ue(0);            // log2_min_pcm_luma_coding_block_size_minus3: 8x8
  b.ue(kCtbLog2 - 3); // log2_diff_max_min_pcm_luma_coding_block_size: up to the CTB
  b.bit(true);        // pcm_loop_filter_disabled_flag
  // One short-term reference picture set, empty: every picture is intra.
  b.ue(1);                   // num_short_term_ref_pic_sets
  b.ue(0);                   // num_negative_pics
  b.ue(0);                   // num_positive_pics
  b.bit(false);              // long_term_ref_pics_present_flag
  b.bit(false);              // sps_temporal_mvp_enabled_flag
  b.bit(false);              // strong_intra_smoothing_enabled_flag
  b.bit(s.colour.signalled); // vui_parameters_present_flag
  if (s.colour.signalled) writeVui(b, s.colour);
  b.bit(false); // sps_extension_present_flag
  b.trailing();
  appendNal(out, kSps, b.bytes());
}

void writePps(std::vector<uint8_t>& out) {
  BitWriter b;
  b.ue(0);             // pps_pic_parameter_set_id
  b.ue(0);             // pps_seq_parameter_set_id
  b.bit(false);        // dependent_slice_segments_enabled_flag
  b.bit(false);        // output_flag_present_flag
  b.bits(0, 3);         // num_extra_slice_header_bits
  b.bit(false);        // sign_data_hiding_enabled_flag
  b.bit(false);        // cabac_init_present_flag
  b.ue(0);             // num_ref_idx_l0_default_active_minus1
  b.ue(0);             // num_ref_idx_l1_default_active_minus1
  b.se(kSliceQp - 26); // init_qp_minus26
  b.bit(false);        // constrained_intra_pred_flag
  b.bit(false);        // transform_skip_enabled_flag
  b.bit(false);        // cu_qp_delta_enabled_flag
  b.se(0);             // pps_cb_qp_offset
  b.se(0);             // pps_cr_qp_offset
  b.bit(false);        // pps_slice_chroma_qp_offsets_present_flag
  b.bit(false);        // weighted_pred_flag
  b.bit(false);        // weighted_bipred_flag
  b.bit(false);        // transquant_bypass_enabled_flag
  b.bit(false);        // tiles_enabled_flag
  b.bit(false);        // entropy_coding_sync_enabled_flag
  b.bit(false);        // pps_loop_filter_across_slices_enabled_flag
  b.bit(true);         // deblocking_filter_control_present_flag
  b.bit(false);        // deblocking_filter_override_enabled_flag
  b.bit(true);         // pps_deblocking_filter_disabled_flag
  b.bit(false);        // pps_scaling_list_data_present_flag
  b.bit(false);        // lists_modification_present_flag
  b.ue(0);             // log2_parallel_merge_level_minus2
  b.bit(false);        // slice_segment_header_extension_present_flag
  b.bit(false);        // pps_extension_present_flag
  b.trailing();
  appendNal(out, kPps, b.bytes());
}

// The samples of one coding unit as pcm_sample() holds them: luma, then Cb, then Cr.
void writePcmSamples(BitWriter& b, const Samples& in, int x0, int y0) {
  if (in.bitDepth == 8) {
    for (int y = 0; y < kCtb; ++y)
      for (int x = 0; x < kCtb; ++x)
        b.byte(static_cast<uint8_t>(in.luma(x0 + x, y0 + y)));
    for (int plane = 0; plane < 2; ++plane)
      for (int y = 0; y < kCtb / 2; ++y)
        for (int x = 0; x < kCtb / 2; ++x)
          b.byte(static_cast<uint8_t>(in.chroma(x0 / 2 + x, y0 / 2 + y, plane)));
    return;
  }
  for (int y = 0; y < kCtb; ++y)
    for (int x = 0; x < kCtb; ++x)
      b.bits(in.luma(x0 + x, y0 + y), in.bitDepth);
  for (int plane = 0; plane < 2; ++plane)
    for (int y = 0; y < kCtb / 2; ++y)
      for (int x = 0; x < kCtb / 2; ++x)
        b.bits(in.chroma(x0 / 2 + x, y0 / 2 + y, plane), in.bitDepth);
}

std::vector<uint8_t> writeHevcPicture(HevcStream& s, const Samples& in, bool idr) {
  std::vector<uint8_t> out;
  if (idr) {
    writeVps(out, s);
    writeSps(out, s);
    writePps(out);
    s.picturesSinceIdr = 0;
  }
  const size_t sampleBytes = static_cast<size_t>(s.codedWidth) *
                             static_cast<size_t>(s.codedHeight) * 3 / 2 *
                             static_cast<size_t>(s.bitDepth) / 8;
  BitWriter b;
  b.bytes().reserve(sampleBytes + sampleBytes / 64);
  b.bit(true);           // first_slice_segment_in_pic_flag
  if (idr) b.bit(false); // no_output_of_prior_pics_flag
  b.ue(0);               // slice_pic_parameter_set_id
  b.ue(2);               // slice_type: I
  if (!idr) {
    b.bits(static_cast<uint32_t>(s.picturesSinceIdr & 255), 8); // slice_pic_order_cnt_lsb
    b.bit(true); // short_term_ref_pic_set_sps_flag: the SPS's empty set
  }
  b.se(0);      // slice_qp_delta
  b.trailing(); // byte_alignment()

  // Each coding tree block is one PCM coding unit: split_cu_flag 0, pcm_flag
  // 1 (ending the arithmetic code), the samples, then the arithmetic code
  // starts anew; contexts carry on. With every neighbour at depth 0 the
  // split flag's context is always its first.
  CabacContext split = initialContext(139, kSliceQp);
  Cabac cabac(b);
  int columns = s.codedWidth / kCtb, rows = s.codedHeight / kCtb;
  for (int row = 0; row < rows; ++row)
    for (int column = 0; column < columns; ++column) {
      cabac.decision(split, 0);
      cabac.terminate(1);
      b.alignWithZeros(); // pcm_alignment_zero_bit
      writePcmSamples(b, in, column * kCtb, row * kCtb);
      cabac.start();
      // end_of_slice_segment_flag; the last bit of its code is the stop bit.
      cabac.terminate(row == rows - 1 && column == columns - 1);
    }
  b.alignWithZeros();
  out.reserve(out.size() + b.bytes().size() + b.bytes().size() / 64);
  appendNal(out, idr ? kIdrWRadl : kTrailR, b.bytes());
  ++s.picturesSinceIdr;
  return out;
}

class OwnHevcWriter final : public CodecEncoder {
public:
  explicit OwnHevcWriter(const HevcStream& stream) : stream_(stream) {}
  CodedFrame encode(const InputPicture& picture, bool key, int64_t) override {
    key = key || first_;
    first_ = false;
    Samples in{picture.data, picture.stride, stream_.width, stream_.height, stream_.bitDepth};
    return {writeHevcPicture(stream_, in, key), key};
  }
  const char* maker() const override { return "own writer"; }

private:
  HevcStream stream_;
  bool first_ = true;
};

// --- AV1 -------------------------------------------------------------------------

enum Av1Obu : uint8_t { kSequenceHeader = 1, kTemporalDelimiter = 2, kFrame = 6 };

// AV1 level limits: luma samples a picture, the largest width and height,
// luma samples shown and decoded a second.
struct Av1Level {
  int seqLevelIdx;
  int64_t maxPictureSize, maxWidth, maxHeight, maxDisplayRate, maxDecodeRate;
};
constexpr Av1Level kAv1Levels[] = {
    {0, 147456, 2048, 1152, 4423680, 5529600},               // 2.0
    {1, 278784, 2816, 1584, 8363520, 10454400},              // 2.1
    {4, 665856, 4352, 2448, 19975680, 24969600},             // 3.0
    {5, 1065024, 5504, 3096, 31950720, 39938400},            // 3.1
    {8, 2359296, 6144, 3456, 70778880, 77856768},            // 4.0
    {9, 2359296, 6144, 3456, 141557760, 155713536},          // 4.1
    {12, 8912896, 8192, 4352, 267386880, 273715200},         // 5.0
    {13, 8912896, 8192, 4352, 534773760, 547430400},         // 5.1
    {14, 8912896, 8192, 4352, 1069547520, 1094860800},       // 5.2
    {15, 8912896, 8192, 4352, 1069547520, 1176502272},       // 5.3
    {16, 35651584, 16384, 8704, 1069547520, 1176502272},     // 6.0
    {17, 35651584, 16384, 8704, 2139095040, 2189721600},     // 6.1
    {18, 35651584, 16384, 8704, 4278190080LL, 4379443200LL}, // 6.2
    {19, 35651584, 16384, 8704, 4278190080LL, 4706009088LL}, // 6.3
};
constexpr int kAv1NoLevel = 31; // no limits

int av1SeqLevelIdx(int width, int height, double fps) {
  int64_t samples = static_cast<int64_t>(width) * height;
  double rate = static_cast<double>(samples) * fps;
  for (const Av1Level& level : kAv1Levels)
    if (samples <= level.maxPictureSize && width <= level.maxWidth && height <= level.maxHeight &&
        rate <= static_cast<double>(level.maxDisplayRate) &&
        rate <= static_cast<double>(level.maxDecodeRate))
      return level.seqLevelIdx;
  return kAv1NoLevel;
}

struct Av1Stream {
  int width, height, bitDepth;
  int seqLevelIdx;
  VuiColour colour;
};

int bitsFor(uint32_t value) { // bits to write `value`, at least one
  int n = 1;
  while (n < 32 && value >> n)
    ++n;
  return n;
}

// An OBU with its size field (no extension header).
void appendObu(std::vector<uint8_t>& out, Av1Obu type, const std::vector<uint8_t>& payload) {
  out.push_back(static_cast<uint8_t>(type << 3 | 1 << 1));
  size_t size = payload.size();
  do { // leb128
    uint8_t byte = size & 0x7f;
    size >>= 7;
    out.push_back(static_cast<uint8_t>(byte | (size ? 0x80 : 0)));
  } while (size);
  out.insert(out.end(), payload.begin(), payload.end());
}

void writeSequenceHeader(std::vector<uint8_t>& out, const Av1Stream& s) {
  BitWriter b;
  b.bits(0, 3);  // seq_profile: Main (4:2:0, 8 or 10 bit)
  b.bit(false); // still_picture
  b.bit(false); // reduced_still_picture_header
  b.bit(false); // timing_info_present_flag
  b.bit(false); // initial_display_delay_present_flag
  b.bits(0, 5);  // operating_points_cnt_minus_1
  b.bits(0, 12); // operating_point_idc[0]: every layer
  b.bits(static_cast<uint32_t>(s.seqLevelIdx), 5);
  if (s.seqLevelIdx > 7) b.bit(false); // seq_tier[0]: Main
  int widthBits = bitsFor(static_cast<uint32_t>(s.width - 1));
  int heightBits = bitsFor(static_cast<uint32_t>(s.height - 1));
  b.bits(static_cast<uint32_t>(widthBits - 1), 4);
  b.bits(static_cast<uint32_t>(heightBits - 1), 4);
  b.bits(static_cast<uint32_t>(s.width - 1), widthBits);
  b.bits(static_cast<uint32_t>(s.height - 1), heightBits);
  b.bit(false); // frame_id_numbers_present_flag
  b.bit(false); // use_128x128_superblock
  b.bit(false); // enable_filter_intra
  b.bit(false); // enable_intra_edge_filter
  b.bit(false); // enable_interintra_compound
  b.bit(false); // enable_masked_compound
  b.bit(false); // enable_warped_motion
  b.bit(false); // enable_dual_filter
  b.bit(false); // enable_order_hint
  b.bit(false); // seq_choose_screen_content_tools
  b.bit(false); // seq_force_screen_content_tools
  b.bit(false); // enable_superres
  b.bit(false); // enable_cdef
  b.bit(false); // enable_restoration
  // color_config
  b.bit(s.bitDepth == 10); // high_bitdepth
  b.bit(false);            // mono_chrome
  bool described = s.colour.signalled && s.colour.described;
  b.bit(described); // color_description_present_flag
  if (described) {
    // BT.709 primaries with the sRGB transfer and the identity matrix would
    // mean 4:4:4 RGB, which this profile cannot carry: the matrix goes unsaid.
    bool rgb = s.colour.primaries == 1 && s.colour.transfer == 13 && s.colour.matrix == 0;
    b.bits(s.colour.primaries, 8);
    b.bits(s.colour.transfer, 8);
    b.bits(rgb ? 2 : s.colour.matrix, 8);
  }
  bool fullRange = s.colour.signalled && s.colour.fullRange;
  b.bit(fullRange); // color_range
  b.bits(0, 2);      // chroma_sample_position: unknown
  b.bit(false);     // separate_uv_delta_q
  b.bit(false);     // film_grain_params_present
  b.trailing();
  appendObu(out, kSequenceHeader, b.bytes());
}

int tileLog2(int blocks, int target) {
  int k = 0;
  while ((blocks << k) < target)
    ++k;
  return k;
}

// One frame, intra, shown: a key frame, or an intra-only frame that keeps
// the key frame's reference slots but one. Segment 0, the only segment, has
// the skip feature, so no block carries a residual; the tile data is zero,
// from which every symbol reads as its first value: no partition (split
// where the frame's edge forces it), DC prediction. The picture is flat
// grey. dav1d decodes it; libaom refuses it ("Failed to decode tile data"),
// since it looks for a one bit right after the last symbol read, and where
// that falls depends on the default symbol probabilities, which this writer
// does not have.
void writeFlatFrame(std::vector<uint8_t>& out, const Av1Stream& s, bool key) {
  BitWriter b;
  b.bit(false);           // show_existing_frame
  b.bits(key ? 0 : 2, 2);  // frame_type: KEY_FRAME, INTRA_ONLY_FRAME
  b.bit(true);            // show_frame
  if (!key) b.bit(false); // error_resilient_mode
  b.bit(false);           // disable_cdf_update
  b.bit(false);           // frame_size_override_flag
  if (!key) b.bits(1, 8);  // refresh_frame_flags: slot 0
  b.bit(false);           // render_and_frame_size_different
  b.bit(true);            // disable_frame_end_update_cdf

  // tile_info: uniform spacing, as few tiles as the level limits allow.
  int miCols = 2 * ((s.width + 7) >> 3), miRows = 2 * ((s.height + 7) >> 3);
  int sbCols = (miCols + 15) >> 4, sbRows = (miRows + 15) >> 4;
  int minLog2TileCols = tileLog2(4096 >> 6, sbCols);
  int maxLog2TileCols = tileLog2(1, sbCols < 64 ? sbCols : 64);
  int maxLog2TileRows = tileLog2(1, sbRows < 64 ? sbRows : 64);
  int minLog2Tiles = tileLog2((4096 * 2304) >> 12, sbRows * sbCols);
  minLog2Tiles = minLog2Tiles > minLog2TileCols ? minLog2Tiles : minLog2TileCols;
  b.bit(true); // uniform_tile_spacing_flag
  int colsLog2 = minLog2TileCols;
  if (colsLog2 < maxLog2TileCols) b.bit(false); // increment_tile_cols_log2
  int rowsLog2 = minLog2Tiles - colsLog2 > 0 ? minLog2Tiles - colsLog2 : 0;
  if (rowsLog2 < maxLog2TileRows) b.bit(false); // increment_tile_rows_log2
  int tileWidthSb = (sbCols + (1 << colsLog2) - 1) >> colsLog2;
  int tileHeightSb = (sbRows + (1 << rowsLog2) - 1) >> rowsLog2;
  int tileCols = (sbCols + tileWidthSb - 1) / tileWidthSb;
  int tileRows = (sbRows + tileHeightSb - 1) / tileHeightSb;
  if (colsLog2 > 0 || rowsLog2 > 0) {
    b.bits(0, colsLog2 + rowsLog2); // context_update_tile_id
    b.bits(3, 2);                   // tile_size_bytes_minus_1: four bytes
  }

  b.bits(128, 8); // base_q_idx: not lossless, so whole-block transforms
  b.bit(false);  // DeltaQYDc coded
  b.bit(false);  // DeltaQUDc coded
  b.bit(false);  // DeltaQUAc coded
  b.bit(false);  // using_qmatrix
  b.bit(true);   // segmentation_enabled
  for (int segment = 0; segment < 8; ++segment)
    for (int feature = 0; feature < 8; ++feature)
      b.bit(segment == 0 && feature == 6); // feature_enabled: SEG_LVL_SKIP, no value
  b.bit(false);                            // delta_q_present
  b.bits(0, 6);                             // loop_filter_level[0]
  b.bits(0, 6);                             // loop_filter_level[1]
  b.bits(0, 3);                             // loop_filter_sharpness
  b.bit(false);                            // loop_filter_delta_enabled
  b.bit(false);                            // tx_mode_select: the largest transform
  b.bit(false);                            // reduced_tx_set
  b.alignWithZeros();

  // tile_group_obu: every tile in it, each but the last after its size.
  int tiles = tileCols * tileRows;
  if (tiles > 1) {
    b.bit(false); // tile_start_and_end_present_flag
    b.alignWithZeros();
  }
  // Room for the symbols the decoder reads: they cost little, being each
  // the likeliest or nearly.
  int tileBytes = 16 + 8 * tileWidthSb * tileHeightSb;
  for (int tile = 0; tile < tiles; ++tile) {
    if (tile < tiles - 1) {
      for (int i = 0; i < 4; ++i) // tile_size_minus_1, little-endian
        b.byte(static_cast<uint8_t>((tileBytes - 1) >> (8 * i)));
    }
    b.bytes().insert(b.bytes().end(), static_cast<size_t>(tileBytes), 0);
  }
  appendObu(out, kFrame, b.bytes());
}

class OwnAv1Writer final : public CodecEncoder {
public:
  explicit OwnAv1Writer(const Av1Stream& stream) : stream_(stream) {}
  CodedFrame encode(const InputPicture&, bool key, int64_t) override {
    key = key || first_;
    first_ = false;
    CodedFrame frame;
    frame.key = key;
    appendObu(frame.bytes, kTemporalDelimiter, {});
    if (key) writeSequenceHeader(frame.bytes, stream_);
    writeFlatFrame(frame.bytes, stream_, key);
    return frame;
  }
  const char* maker() const override { return "own writer"; }

private:
  Av1Stream stream_;
  bool first_ = true;
};

} // namespace

std::unique_ptr<CodecEncoder> openOwnVideoWriter(const CodecSettings& settings, std::string& why) {
  if (settings.width < 16 || settings.height < 16 || settings.width % 2 || settings.height % 2) {
    why = "the own writer needs an even size of at least 16x16, not " +
          std::to_string(settings.width) + "x" + std::to_string(settings.height);
    return nullptr;
  }
  if (settings.bitDepth != 8 && settings.bitDepth != 10) {
    why = "the own writer writes 8 or 10 bits, not " + std::to_string(settings.bitDepth);
    return nullptr;
  }
  if (settings.codec == VideoCodec::Hevc) {
    HevcStream s{};
    s.width = settings.width;
    s.height = settings.height;
    s.codedWidth = (settings.width + kCtb - 1) / kCtb * kCtb;
    s.codedHeight = (settings.height + kCtb - 1) / kCtb * kCtb;
    s.bitDepth = settings.bitDepth;
    s.levelIdc = hevcLevelIdc(s.codedWidth, s.codedHeight, settings.fps);
    s.colour = settings.colour;
    return std::make_unique<OwnHevcWriter>(s);
  }
  if (settings.codec == VideoCodec::Av1) {
    Av1Stream s{settings.width, settings.height, settings.bitDepth,
                av1SeqLevelIdx(settings.width, settings.height, settings.fps), settings.colour};
    return std::make_unique<OwnAv1Writer>(s);
  }
  why = "the own writer writes HEVC and AV1 only";
  return nullptr;
}

} // namespace sim
