#include "pcm_h264.h"

#include "bit_writer.h"

#include <cstddef>

namespace sim {
namespace {

// A NAL unit with its start code, emulation prevention applied.
void appendNal(std::vector<uint8_t>& out, uint8_t header, const std::vector<uint8_t>& rbsp) {
  out.insert(out.end(), {0, 0, 0, 1, header});
  appendEscaped(out, rbsp);
}

int macroblocks(int pixels) {
  return (pixels + 15) / 16;
}

} // namespace

std::vector<uint8_t> writePcmHeaders(const PcmH264Writer& w) {
  std::vector<uint8_t> out;
  BitWriter sps;
  sps.bits(66, 8); // Baseline
  sps.bits(0, 8);  // constraint flags
  sps.bits(static_cast<uint32_t>(w.level), 8);
  sps.ue(0);       // seq_parameter_set_id
  sps.ue(0);       // log2_max_frame_num_minus4: 16 frame numbers
  sps.ue(2);       // pic_order_cnt_type 2: output in decoding order
  sps.ue(1);       // max_num_ref_frames
  sps.bit(0);      // gaps_in_frame_num_value_allowed_flag
  sps.ue(static_cast<uint32_t>(macroblocks(w.width) - 1));
  sps.ue(static_cast<uint32_t>(macroblocks(w.height) - 1));
  sps.bit(1); // frame_mbs_only_flag
  sps.bit(1); // direct_8x8_inference_flag
  int cropRight = (macroblocks(w.width) * 16 - w.width) / 2;
  int cropBottom = (macroblocks(w.height) * 16 - w.height) / 2;
  sps.bit(cropRight > 0 || cropBottom > 0);
  if (cropRight > 0 || cropBottom > 0) {
    sps.ue(0);
    sps.ue(static_cast<uint32_t>(cropRight));
    sps.ue(0);
    sps.ue(static_cast<uint32_t>(cropBottom));
  }
  sps.bit(w.colour.signalled); // vui_parameters_present_flag
  if (w.colour.signalled) {
    sps.bit(0);     // aspect_ratio_info_present_flag
    sps.bit(0);     // overscan_info_present_flag
    sps.bit(1);     // video_signal_type_present_flag
    sps.bits(5, 3); // video_format: unspecified
    sps.bit(w.colour.fullRange);
    sps.bit(w.colour.described);
    if (w.colour.described) {
      sps.bits(w.colour.primaries, 8);
      sps.bits(w.colour.transfer, 8);
      sps.bits(w.colour.matrix, 8);
    }
    sps.bit(0); // chroma_loc_info_present_flag
    sps.bit(0); // timing_info_present_flag
    sps.bit(0); // nal_hrd_parameters_present_flag
    sps.bit(0); // vcl_hrd_parameters_present_flag
    sps.bit(0); // pic_struct_present_flag
    sps.bit(0); // bitstream_restriction_flag
  }
  sps.trailing();
  appendNal(out, 0x67, sps.bytes());

  BitWriter pps;
  pps.ue(0);      // pic_parameter_set_id
  pps.ue(0);      // seq_parameter_set_id
  pps.bit(0);     // CAVLC
  pps.bit(0);     // bottom_field_pic_order_in_frame_present_flag
  pps.ue(0);      // num_slice_groups_minus1
  pps.ue(0);      // num_ref_idx_l0_default_active_minus1
  pps.ue(0);      // num_ref_idx_l1_default_active_minus1
  pps.bit(0);     // weighted_pred_flag
  pps.bits(0, 2); // weighted_bipred_idc
  pps.se(0);      // pic_init_qp_minus26
  pps.se(0);      // pic_init_qs_minus26
  pps.se(0);      // chroma_qp_index_offset
  pps.bit(1);     // deblocking_filter_control_present_flag
  pps.bit(0);     // constrained_intra_pred_flag
  pps.bit(0);     // redundant_pic_cnt_present_flag
  pps.trailing();
  appendNal(out, 0x68, pps.bytes());
  return out;
}

std::vector<uint8_t> writePcmPicture(PcmH264Writer& w, const uint8_t* nv12, int stride, bool idr,
                                     bool headers) {
  std::vector<uint8_t> out;
  if (headers) out = writePcmHeaders(w);
  if (idr) w.frameNum = 0;
  BitWriter slice;
  slice.ue(0); // first_mb_in_slice
  slice.ue(7); // I, every slice of the picture
  slice.ue(0); // pic_parameter_set_id
  slice.bits(static_cast<uint32_t>(w.frameNum), 4);
  if (idr) slice.ue(static_cast<uint32_t>(w.idrCount++ & 1)); // idr_pic_id
  if (idr) {
    slice.bit(0); // no_output_of_prior_pics_flag
    slice.bit(0); // long_term_reference_flag
  } else {
    slice.bit(0); // adaptive_ref_pic_marking_mode_flag
  }
  slice.se(0); // slice_qp_delta
  slice.ue(1); // disable_deblocking_filter_idc: off
  const uint8_t* chroma = nv12 + static_cast<size_t>(stride) * static_cast<size_t>(w.height);
  auto lumaAt = [&](int x, int y) {
    x = x < w.width ? x : w.width - 1;
    y = y < w.height ? y : w.height - 1;
    return nv12[static_cast<size_t>(y) * static_cast<size_t>(stride) + static_cast<size_t>(x)];
  };
  auto chromaAt = [&](int x, int y, int plane) { // x, y in chroma samples
    x = x < w.width / 2 ? x : w.width / 2 - 1;
    y = y < w.height / 2 ? y : w.height / 2 - 1;
    return chroma[static_cast<size_t>(y) * static_cast<size_t>(stride) +
                  2 * static_cast<size_t>(x) + static_cast<size_t>(plane)];
  };
  for (int my = 0; my < macroblocks(w.height); ++my)
    for (int mx = 0; mx < macroblocks(w.width); ++mx) {
      slice.ue(25); // mb_type I_PCM
      slice.alignWithZeros();
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
          slice.byte(lumaAt(mx * 16 + x, my * 16 + y));
      for (int plane = 0; plane < 2; ++plane)
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x)
            slice.byte(chromaAt(mx * 8 + x, my * 8 + y, plane));
    }
  slice.trailing();
  appendNal(out, idr ? 0x65 : 0x61, slice.bytes());
  w.frameNum = (w.frameNum + 1) % 16;
  return out;
}

} // namespace sim
