/*
 * Parses the HEVC decoder configuration record into its header fields and its parameter-set
 * arrays, orders two records, and builds the codec string. It also decodes SPS, PPS and slice
 * segment headers from NAL units. A parse_context_t is seeded with the SPS and PPS of a record,
 * kept sorted by id. Then read() is called once per NAL unit of a sample: it sets the context's
 * unit type, stores any new parameter sets, and reads slice headers against the PPS and SPS they
 * name. It returns the unit's subsample size, flags and slice-data bit offset.
 */
#include "hvc_util.hpp"

#include "avc_util.hpp"

#include <algorithm>
#include <bit>

// A record check whose function part names the record, with the message
// text given apart from the test: the tests compare counts of bytes left,
// so that no pointer beyond the payload is ever formed.
#define HVCC_CHECK(expr, text) \
  ORVEX_CHECK_FAILS_(ORVEX_415, (expr), text, ::orvex::throw_check_failed, "Invalid hvcC box")

namespace orvex::hvc {

namespace {

// Each caller passes n of at most 8, so the narrowing keeps every bit read.
uint8_t u8(rbsp_bitstream_t& is, uint32_t n) { return static_cast<uint8_t>(is.read_bits(n)); }

// ceil(log2(n)) for n >= 1 (0 for n <= 1), in 64 bits so that any product of
// 32-bit sizes fits.
uint32_t ceil_log2(uint64_t n) { return n <= 1 ? 0 : static_cast<uint32_t>(std::bit_width(n - 1)); }

}  // namespace

// ---- the record ----

void hvcC_read(hvcC_t& hvcC, uint8_t const* payload, std::size_t size) {
  // The fixed part ends with the array count at byte 22, so at least 23 bytes are needed before
  // any field is read.
  ORVEX_PARSE_CHECK_IN(size >= 23, "Invalid hvcC box");
  uint8_t const* const box_end = payload + size;
  uint8_t const* p = payload;
  hvcC.configuration_version_ = p[0];
  // Only versions 0 and 1 are accepted.
  ORVEX_PARSE_CHECK_IN(hvcC.configuration_version_ < 2, "Unsupported hvcC version");
  hvcC.general_profile_space_ = p[1] >> 6;
  hvcC.general_tier_flag_ = (p[1] >> 5) & 1;
  hvcC.general_profile_idc_ = p[1] & 0x1F;
  hvcC.general_profile_compatibility_flags_ = read_32(p + 2);
  // The six constraint bytes are kept raw, in stream order; the codec string prints them as they
  // are.
  std::copy(p + 6, p + 12, hvcC.general_constraint_indicator_flags_);
  hvcC.general_level_idc_ = p[12];
  // Only the low 12 of the 16 bits are kept.
  hvcC.min_spatial_segmentation_idc_ = read_16(p + 13) & 0x0FFF;
  hvcC.parallelism_type_ = p[15] & 3;
  hvcC.chroma_format_ = p[16] & 3;
  hvcC.bit_depth_luma_minus8_ = p[17] & 7;
  hvcC.bit_depth_chroma_minus8_ = p[18] & 7;
  hvcC.avg_frame_rate_ = read_16(p + 19);
  hvcC.constant_frame_rate_ = p[21] >> 6;
  hvcC.num_temporal_layers_ = (p[21] >> 3) & 7;
  hvcC.temporal_id_nested_ = (p[21] >> 2) & 1;
  hvcC.length_size_minus_one_ = p[21] & 3;
  // One byte, so a record holds 0 to 255 arrays.
  uint32_t const num_of_arrays = p[22];
  p += 23;

  for (uint32_t i = 0; i != num_of_arrays; ++i) {
    // Each array header is three bytes: the completeness and type byte, then a 16-bit unit count.
    HVCC_CHECK(box_end - p >= 3, "p + 3 <= box_end");
    hvcC_array_t array;
    array.array_completeness_ = p[0] >> 7;
    array.nal_unit_type_ = p[0] & 0x3F;
    array.num_nalus_ = read_16(p + 1);
    p += 3;
    // The array keeps its units exactly as stored, each still preceded by its 2-byte length, from
    // here to the end of the last unit.
    uint8_t const* const units = p;
    for (uint32_t j = 0; j != array.num_nalus_; ++j) {
      // More than two bytes must remain: the 16-bit length and at least one byte after it.
      HVCC_CHECK(box_end - p > 2, "p + 2 < box_end");
      std::size_t nal_size = read_16(p);
      // The subtraction cannot wrap, since the check above left more than two bytes.
      HVCC_CHECK(nal_size <= static_cast<std::size_t>(box_end - p) - 2,
                 "p + 2 + nal_size <= box_end");
      p += 2 + nal_size;
    }
    // With num_nalus_ 0 the range is empty, and the array still gets pushed.
    array.nalus_.assign(units, p);
    hvcC.arrays_.push_back(std::move(array));
  }
  // Bytes left after the last array refuse the whole record.
  HVCC_CHECK(box_end == p, "box_end == p");
}

namespace {

template <typename T>
int compare_values(T const& a, T const& b) {
  // Only operator< is needed, so it works for any type that has it.
  return a < b ? -1 : b < a ? 1 : 0;
}

// The shorter sequence sorts first when it is a prefix of the other; equal bytes and equal lengths
// give 0.
int compare_bytes(uint8_t const* a, std::size_t an, uint8_t const* b, std::size_t bn) {
  if (std::lexicographical_compare(a, a + an, b, b + bn)) return -1;
  if (std::lexicographical_compare(b, b + bn, a, a + an)) return 1;
  return 0;
}

}  // namespace

// Gives -1, 0 or 1 as a total order over records, e.g. for sorting or for finding duplicates.
int hvcC_compare(hvcC_t const& a, hvcC_t const& b) {
  // Every header field is compared up front in record order, and the first nonzero result decides.
  int const header[] = {
      compare_values(a.configuration_version_, b.configuration_version_),
      compare_values(a.general_profile_space_, b.general_profile_space_),
      compare_values(a.general_tier_flag_, b.general_tier_flag_),
      compare_values(a.general_profile_idc_, b.general_profile_idc_),
      compare_values(a.general_profile_compatibility_flags_, b.general_profile_compatibility_flags_),
      compare_bytes(a.general_constraint_indicator_flags_, 6, b.general_constraint_indicator_flags_, 6),
      compare_values(a.general_level_idc_, b.general_level_idc_),
      compare_values(a.min_spatial_segmentation_idc_, b.min_spatial_segmentation_idc_),
      compare_values(a.parallelism_type_, b.parallelism_type_),
      compare_values(a.chroma_format_, b.chroma_format_),
      compare_values(a.bit_depth_luma_minus8_, b.bit_depth_luma_minus8_),
      compare_values(a.bit_depth_chroma_minus8_, b.bit_depth_chroma_minus8_),
      compare_values(a.avg_frame_rate_, b.avg_frame_rate_),
      compare_values(a.constant_frame_rate_, b.constant_frame_rate_),
      compare_values(a.num_temporal_layers_, b.num_temporal_layers_),
      compare_values(a.temporal_id_nested_, b.temporal_id_nested_),
      compare_values(a.length_size_minus_one_, b.length_size_minus_one_),
  };
  for (int c : header)
    if (c != 0) return c;
  // Arrays are compared pairwise over the common count. When they all match, the record with fewer
  // arrays sorts first.
  std::size_t const n = std::min(a.arrays_.size(), b.arrays_.size());
  for (std::size_t i = 0; i != n; ++i) {
    hvcC_array_t const& x = a.arrays_[i];
    hvcC_array_t const& y = b.arrays_[i];
    int const fields[] = {
        compare_values(x.array_completeness_, y.array_completeness_),
        compare_values(x.nal_unit_type_, y.nal_unit_type_),
        compare_values(x.num_nalus_, y.num_nalus_),
        compare_bytes(x.nalus_.data(), x.nalus_.size(), y.nalus_.data(), y.nalus_.size()),
    };
    for (int c : fields)
      if (c != 0) return c;
  }
  return compare_values(a.arrays_.size(), b.arrays_.size());
}

// For example, space 0, profile_idc 1, flags 0x60000000, tier 0, level 93 and constraints B0 00 00
// 00 00 00 give "1.6.L93.B0".
std::string output_video_codec_format(hvcC_t const& hvcC) {
  static char const hex[] = "0123456789ABCDEF";
  std::string codec;
  // Profile spaces 1 to 3 become the letters A to C; space 0 adds no letter.
  if (hvcC.general_profile_space_ != 0) codec += static_cast<char>('A' + hvcC.general_profile_space_ - 1);
  codec += std::to_string(hvcC.general_profile_idc_);
  // The flags in reverse bit order: flag 0 becomes the least significant bit.
  uint32_t flags = hvcC.general_profile_compatibility_flags_;
  uint32_t reversed = 0;
  // All 32 bits are walked, so bit 31 of the stored value lands in bit 0. In the example,
  // 0x60000000 becomes 0x6.
  for (int i = 0; i != 32; ++i, flags >>= 1) reversed = reversed << 1 | (flags & 1);
  char digits[8];
  int n = 0;
  // The do-while writes at least one digit, so all-zero flags print "0". Leading zero digits are
  // dropped, and at most eight digits occur.
  do {
    digits[n++] = hex[reversed & 0x0F];
    reversed >>= 4;
  } while (reversed != 0);
  codec += '.';
  while (n != 0) codec += digits[--n];
  codec += '.';
  codec += hvcC.general_tier_flag_ ? 'H' : 'L';
  codec += std::to_string(hvcC.general_level_idc_);
  uint8_t const* constraints = hvcC.general_constraint_indicator_flags_;
  // Trailing zero bytes are dropped, but byte 0 is always printed, so all-zero constraints give
  // ".00".
  int last = 5;
  while (last > 0 && constraints[last] == 0) --last;
  for (int i = 0; i <= last; ++i) {
    codec += '.';
    codec += hex[constraints[i] >> 4];
    codec += hex[constraints[i] & 0x0F];
  }
  return codec;
}

// ---- NAL units and parameter sets ----

nal_t::nal_t(uint8_t const* data, std::size_t size) : data_(data), size_(size) {
  // This keeps the header inside the buffer, so rbsp() starts within it.
  ORVEX_PARSE_CHECK(size >= nal_unit_header_bytes());
}

rbsp_bitstream_t nal_t::rbsp() const {
  // The bitstream covers the bytes after the NAL unit header, up to the end that
  // strip_trailing_zeros gives.
  uint8_t const* first = data_ + nal_unit_header_bytes();
  return rbsp_bitstream_t(first, strip_trailing_zeros(first, data_ + size_));
}

profile_tier_level_t read_profile_tier_level(rbsp_bitstream_t& is, uint32_t maxNumSubLayersMinus1) {
  // The count comes from a 3-bit field, so 7 is the only value refused.
  ORVEX_PARSE_CHECK(maxNumSubLayersMinus1 <= 6);
  profile_tier_level_t ptl;
  ptl.general_profile_space_ = u8(is, 2);
  ptl.general_tier_flag_ = u8(is, 1);
  ptl.general_profile_idc_ = u8(is, 5);
  // Only the general profile, tier, level and the first four source and constraint flags are kept;
  // everything else is read and dropped.
  ptl.general_profile_compatibility_flags_ = is.read_bits(32);
  ptl.general_progressive_source_flag_ = u8(is, 1);
  ptl.general_interlaced_source_flag_ = u8(is, 1);
  ptl.general_non_packed_constraint_flag_ = u8(is, 1);
  ptl.general_frame_only_constraint_flag_ = u8(is, 1);
  is.read_bits(32);  // the other 43 constraint bits ...
  is.read_bits(11);
  is.read_bit();  // ... and general_inbld_flag
  ptl.general_level_idc_ = u8(is, 8);
  // Two flags are kept for each sub-layer below the highest.
  for (uint32_t i = 0; i < maxNumSubLayersMinus1; ++i) {
    ptl.sub_layer_profile_present_flag_[i] = u8(is, 1);
    ptl.sub_layer_level_present_flag_[i] = u8(is, 1);
  }
  // The flag pairs are padded to eight with 2-bit reserved fields. For example, with
  // maxNumSubLayersMinus1 = 2 there are 2 flag pairs plus 6 padding pairs, 16 bits in all.
  if (maxNumSubLayersMinus1 > 0)
    for (uint32_t i = maxNumSubLayersMinus1; i < 8; ++i) is.read_bits(2);  // reserved_zero_2bits
  for (uint32_t i = 0; i < maxNumSubLayersMinus1; ++i) {
    if (ptl.sub_layer_profile_present_flag_[i]) {
      // A present sub-layer profile takes 88 bits (32 + 32 + 24), and a present level takes 8
      // bits; both are skipped.
      is.read_bits(32);
      is.read_bits(32);
      is.read_bits(24);
    }
    if (ptl.sub_layer_level_present_flag_[i]) is.read_bits(8);
  }
  return ptl;
}

namespace {

// Nothing is stored; the bits are only consumed so that the fields after the list line up.
void skip_scaling_list_data(rbsp_bitstream_t& is) {
  for (uint32_t sizeId = 0; sizeId < 4; ++sizeId) {
    // sizeId 3 visits matrixId 0 and 3 only; the other sizes visit all six.
    for (uint32_t matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
      uint32_t scaling_list_pred_mode_flag = is.read_bit();
      if (!scaling_list_pred_mode_flag) {
        is.read_ue();  // scaling_list_pred_matrix_id_delta
      } else {
        // 16 coefficients for sizeId 0, and 64 for the larger sizes (the shift gives 64, 256 and
        // 1024, capped at 64).
        uint32_t coefNum = std::min(64u, 1u << (4 + (sizeId << 1)));
        // A DC coefficient is present only for the 16x16 and 32x32 sizes (sizeId 2 and 3).
        if (sizeId > 1) is.read_se();  // scaling_list_dc_coef_minus8
        for (uint32_t i = 0; i < coefNum; ++i) is.read_se();  // scaling_list_delta_coef
      }
    }
  }
}

// The 64-bit counter lets the loop end even when CpbCnt is UINT32_MAX, where a 32-bit i <= CpbCnt
// would never become false.
void sub_layer_hrd_parameters(rbsp_bitstream_t& is, uint32_t CpbCnt, bool sub_pic_hrd_params_present_flag) {
  // CpbCnt comes from the stream; every round reads at least three bits,
  // so the reader's end bounds the loop.
  for (uint64_t i = 0; i <= CpbCnt; ++i) {
    is.read_ue();  // bit_rate_value_minus1
    is.read_ue();  // cpb_size_value_minus1
    if (sub_pic_hrd_params_present_flag) {
      is.read_ue();  // cpb_size_du_value_minus1
      is.read_ue();  // bit_rate_du_value_minus1
    }
    is.read_bit();  // cbr_flag
  }
}

// The whole structure is skipped: no value is kept, only the bit position moves.
void hrd_parameters(rbsp_bitstream_t& is, bool commonInfPresentFlag, uint32_t maxNumSubLayersMinus1) {
  uint32_t nal_hrd_parameters_present_flag = 0;
  uint32_t vcl_hrd_parameters_present_flag = 0;
  uint32_t sub_pic_hrd_params_present_flag = 0;
  // Without common info both present flags stay 0, so no per-CPB parameters are read for any
  // sub-layer.
  if (commonInfPresentFlag) {
    nal_hrd_parameters_present_flag = is.read_bit();
    vcl_hrd_parameters_present_flag = is.read_bit();
    if (nal_hrd_parameters_present_flag || vcl_hrd_parameters_present_flag) {
      sub_pic_hrd_params_present_flag = is.read_bit();
      // Sub-picture timing fields, 8 + 5 + 1 + 5 = 19 bits.
      if (sub_pic_hrd_params_present_flag) is.read_bits(8 + 5 + 1 + 5);
      is.read_bits(4 + 4);  // bit_rate_scale, cpb_size_scale
      if (sub_pic_hrd_params_present_flag) is.read_bits(4);  // cpb_size_du_scale
      is.read_bits(5 + 5 + 5);  // the three delay lengths
    }
  }
  for (uint32_t i = 0; i <= maxNumSubLayersMinus1; ++i) {
    uint32_t fixed_pic_rate_general_flag = is.read_bit();
    // When the general flag is set, the within-CVS flag is inferred as 1 and is not read.
    uint32_t fixed_pic_rate_within_cvs_flag = 1;
    if (!fixed_pic_rate_general_flag) fixed_pic_rate_within_cvs_flag = is.read_bit();
    // The low-delay flag is read only when the picture rate is not fixed; otherwise it stays 0,
    // and the CPB count is then read.
    uint32_t low_delay_hrd_flag = 0;
    if (fixed_pic_rate_within_cvs_flag)
      is.read_ue();  // elemental_duration_in_tc_minus1
    else
      low_delay_hrd_flag = is.read_bit();
    uint32_t cpb_cnt_minus1 = 0;
    if (!low_delay_hrd_flag) cpb_cnt_minus1 = is.read_ue();
    if (nal_hrd_parameters_present_flag)
      sub_layer_hrd_parameters(is, cpb_cnt_minus1, sub_pic_hrd_params_present_flag);
    if (vcl_hrd_parameters_present_flag)
      sub_layer_hrd_parameters(is, cpb_cnt_minus1, sub_pic_hrd_params_present_flag);
  }
}

// Fields whose present flag is 0 are not written and keep whatever value vui already had.
void read_vui_parameters(vui_parameters_t& vui, rbsp_bitstream_t& is, uint32_t sps_max_sub_layers_minus1) {
  vui.aspect_ratio_info_present_flag_ = u8(is, 1);
  if (vui.aspect_ratio_info_present_flag_) {
    vui.aspect_ratio_idc_ = u8(is, 8);
    // 255 means an explicit 16-bit width and height follow; other values index the fixed table
    // used by get_sar.
    if (vui.aspect_ratio_idc_ == 255) {
      vui.sar_width_ = static_cast<uint16_t>(is.read_bits(16));
      vui.sar_height_ = static_cast<uint16_t>(is.read_bits(16));
    }
  }
  vui.overscan_info_present_flag_ = u8(is, 1);
  if (vui.overscan_info_present_flag_) vui.overscan_appropriate_flag_ = u8(is, 1);
  vui.video_signal_type_present_flag_ = u8(is, 1);
  if (vui.video_signal_type_present_flag_) {
    // Colour description is nested in video signal type, so both flags must be set for the three
    // 8-bit codes.
    vui.video_format_ = is.read_bits(3);
    vui.video_full_range_flag_ = u8(is, 1);
    vui.colour_description_present_flag_ = u8(is, 1);
    if (vui.colour_description_present_flag_) {
      vui.colour_primaries_ = is.read_bits(8);
      vui.transfer_characteristics_ = is.read_bits(8);
      vui.matrix_coeffs_ = is.read_bits(8);
    }
  }
  vui.chroma_loc_info_present_flag_ = u8(is, 1);
  if (vui.chroma_loc_info_present_flag_) {
    vui.chroma_sample_loc_type_top_field_ = is.read_ue();
    vui.chroma_sample_loc_type_bottom_field_ = is.read_ue();
  }
  vui.neutral_chroma_indication_flag_ = u8(is, 1);
  vui.field_seq_flag_ = u8(is, 1);
  vui.frame_field_info_present_flag_ = u8(is, 1);
  vui.default_display_window_flag_ = u8(is, 1);
  if (vui.default_display_window_flag_) {
    vui.def_disp_win_left_offset_ = is.read_ue();
    vui.def_disp_win_right_offset_ = is.read_ue();
    vui.def_disp_win_top_offset_ = is.read_ue();
    vui.def_disp_win_bottom_offset_ = is.read_ue();
  }
  vui.vui_timing_info_present_flag_ = u8(is, 1);
  if (vui.vui_timing_info_present_flag_) {
    vui.vui_num_units_in_tick_ = is.read_bits(32);
    vui.vui_time_scale_ = is.read_bits(32);
    vui.vui_poc_proportional_to_timing_flag_ = u8(is, 1);
    if (vui.vui_poc_proportional_to_timing_flag_)
      vui.vui_num_ticks_poc_diff_one_minus1_ = is.read_ue();
    vui.vui_hrd_parameters_present_flag_ = u8(is, 1);
    // HRD parameters occur only inside timing info, and here always with common info.
    if (vui.vui_hrd_parameters_present_flag_) hrd_parameters(is, true, sps_max_sub_layers_minus1);
  }
  vui.bitstream_restriction_flag_ = u8(is, 1);
  if (vui.bitstream_restriction_flag_) {
    vui.tiles_fixed_structure_flag_ = u8(is, 1);
    vui.motion_vectors_over_pic_boundaries_flag_ = u8(is, 1);
    vui.restricted_ref_pic_lists_flag_ = u8(is, 1);
    vui.min_spatial_segmentation_idc_ = is.read_ue();
    vui.max_bytes_per_pic_denom_ = is.read_ue();
    vui.max_bits_per_min_cu_denom_ = is.read_ue();
    vui.log2_max_mv_length_horizontal_ = is.read_ue();
    vui.log2_max_mv_length_vertical_ = is.read_ue();
  }
}

// Extension data is never interpreted: the eight flags, then everything up
// to the trailing bits.
void skip_extensions(rbsp_bitstream_t& is) {
  is.read_bits(8);
  while (more_rbsp_data(is)) is.read_bit();
}

}  // namespace

void st_ref_pic_set(st_ref_pic_set_t* table, uint32_t index, uint32_t count, rbsp_bitstream_t& is) {
  // index equal to count addresses the slot after the SPS sets, which a slice header uses for its
  // own set.
  st_ref_pic_set_t& rps = table[index];
  // Set 0 has no earlier set, so it is never predicted.
  uint32_t inter_ref_pic_set_prediction_flag = index != 0 ? is.read_bit() : 0;
  if (inter_ref_pic_set_prediction_flag) {
    // Only a slice's own set reads delta_idx; within the SPS a set predicts from the one just
    // before it (delta 1).
    uint32_t delta_idx_minus1 = index == count ? is.read_ue() : 0;
    // This is widened so that a minus1 of UINT32_MAX gives 2^32 and fails the next check instead
    // of wrapping to 0.
    uint64_t delta_idx = uint64_t(delta_idx_minus1) + 1;
    uint32_t const num_short_term_ref_pic_sets = index;
    // This keeps index - delta_idx at 0 or above, i.e. within the sets already built.
    ORVEX_PARSE_CHECK(delta_idx <= num_short_term_ref_pic_sets);
    st_ref_pic_set_t const ref = table[index - delta_idx];  // a copy: rps may alias it
    uint32_t delta_rps_sign = is.read_bit();
    uint32_t abs_delta_rps_minus1 = is.read_ue();
    // The standard's range, so that deltaRps and its sums stay far inside 32 bits.
    ORVEX_PARSE_CHECK(abs_delta_rps_minus1 < 32768);
    int32_t deltaRps = delta_rps_sign ? -static_cast<int32_t>(abs_delta_rps_minus1 + 1)
                                      : static_cast<int32_t>(abs_delta_rps_minus1 + 1);
    uint32_t taken = 0;
    uint32_t negative = 0;
    // The extra round j == NumDeltaPocs_ stands for the reference set's own picture, with delta 0,
    // so the new delta is deltaRps itself.
    for (uint32_t j = 0; j <= ref.NumDeltaPocs_; ++j) {
      uint32_t used_by_curr_pic_flag = is.read_bit();
      uint32_t use_delta_flag = used_by_curr_pic_flag ? 1 : is.read_bit();
      if (used_by_curr_pic_flag || use_delta_flag) {
        // Checked before writing, so the arrays never overflow however many flags are set.
        ORVEX_PARSE_CHECK(taken < st_ref_pic_set_t::MAX_PICS);
        // For example, a reference {-1, -2} with deltaRps -1 and all flags set gives -2, -3, -1.
        // That is 3 pictures, all negative, in that order.
        int32_t dPoc = deltaRps + (j < ref.NumDeltaPocs_ ? ref.DeltaPoc_[j] : 0);
        rps.DeltaPoc_[taken] = dPoc;
        rps.UsedByCurrPic_[taken] = static_cast<uint8_t>(used_by_curr_pic_flag);
        ++taken;
        if (dPoc < 0) ++negative;
      }
    }
    rps.NumNegativePics_ = negative;
    rps.NumDeltaPocs_ = taken;
  } else {
    uint32_t num_negative_pics = is.read_ue();
    // Each list is capped at 16 entries.
    ORVEX_PARSE_CHECK(num_negative_pics <= 16);
    uint32_t num_positive_pics = is.read_ue();
    ORVEX_PARSE_CHECK(num_positive_pics <= 16);
    int32_t poc = 0;
    for (uint32_t i = 0; i < num_negative_pics; ++i) {
      uint32_t delta_poc_s0_minus1 = is.read_ue();
      ORVEX_PARSE_CHECK(delta_poc_s0_minus1 < 32768);
      // Deltas accumulate away from 0. For example, minus1 values 0 and 1 give -1 then -3.
      poc -= static_cast<int32_t>(delta_poc_s0_minus1 + 1);
      rps.DeltaPoc_[i] = poc;
      rps.UsedByCurrPic_[i] = u8(is, 1);
    }
    poc = 0;
    for (uint32_t i = 0; i < num_positive_pics; ++i) {
      uint32_t delta_poc_s1_minus1 = is.read_ue();
      ORVEX_PARSE_CHECK(delta_poc_s1_minus1 < 32768);
      poc += static_cast<int32_t>(delta_poc_s1_minus1 + 1);
      // Positive entries are stored after all the negative ones, in the same arrays.
      rps.DeltaPoc_[num_negative_pics + i] = poc;
      rps.UsedByCurrPic_[num_negative_pics + i] = u8(is, 1);
    }
    rps.NumNegativePics_ = num_negative_pics;
    rps.NumDeltaPocs_ = num_negative_pics + num_positive_pics;
  }
}

sps_t read_seq_parameter_set(rbsp_bitstream_t& is) {
  sps_t sps;
  // Fields are read strictly in stream order; each one is kept or skipped only as later parsing
  // needs.
  sps.sps_video_parameter_set_id_ = u8(is, 4);
  sps.sps_max_sub_layers_minus1_ = u8(is, 3);
  sps.sps_temporal_id_nesting_flag_ = u8(is, 1);
  sps.profile_tier_level_ = read_profile_tier_level(is, sps.sps_max_sub_layers_minus1_);
  sps.sps_seq_parameter_set_id_ = static_cast<uint8_t>(is.read_ue());
  sps.chroma_format_idc_ = is.read_ue();
  // Only 0 to 3 are valid; the value is later used as ChromaArrayType.
  ORVEX_PARSE_CHECK(sps.chroma_format_idc_ < 4);
  // The separate colour plane flag exists only for chroma format 3; otherwise it keeps its
  // default.
  if (sps.chroma_format_idc_ == 3) sps.separate_colour_plane_flag_ = u8(is, 1);
  sps.pic_width_in_luma_samples_ = is.read_ue();
  sps.pic_height_in_luma_samples_ = is.read_ue();
  sps.conformance_window_flag_ = u8(is, 1);
  if (sps.conformance_window_flag_) {
    sps.conf_win_left_offset_ = is.read_ue();
    sps.conf_win_right_offset_ = is.read_ue();
    sps.conf_win_top_offset_ = is.read_ue();
    sps.conf_win_bottom_offset_ = is.read_ue();
  }
  sps.bit_depth_luma_minus8_ = is.read_ue();
  sps.bit_depth_chroma_minus8_ = is.read_ue();
  sps.log2_max_pic_order_cnt_lsb_minus4_ = is.read_ue();
  // The standard's range; a larger value would wrap the "+ 4" of every
  // picture order count field length.
  ORVEX_PARSE_CHECK(sps.log2_max_pic_order_cnt_lsb_minus4_ <= 12);
  sps.sps_sub_layer_ordering_info_present_flag_ = u8(is, 1);
  // When the flag is 0, only the highest sub-layer's entry is read. For example, with minus1 = 2
  // the loop runs once, at i = 2.
  for (uint32_t i = sps.sps_sub_layer_ordering_info_present_flag_ ? 0 : sps.sps_max_sub_layers_minus1_;
       i <= sps.sps_max_sub_layers_minus1_; ++i) {
    sps.sps_max_dec_pic_buffering_minus1_[i] = static_cast<uint8_t>(is.read_ue());
    sps.sps_max_num_reorder_pics_[i] = static_cast<uint8_t>(is.read_ue());
    sps.sps_max_latency_increase_plus1_[i] = static_cast<uint8_t>(is.read_ue());
  }
  sps.log2_min_luma_coding_block_size_minus3_ = is.read_ue();
  sps.log2_diff_max_min_luma_coding_block_size_ = is.read_ue();
  sps.log2_min_luma_transform_block_size_minus2_ = is.read_ue();
  sps.log2_diff_max_min_luma_transform_block_size_ = is.read_ue();
  sps.max_transform_hierarchy_depth_inter_ = is.read_ue();
  sps.max_transform_hierarchy_depth_intra_ = is.read_ue();
  sps.scaling_list_enabled_flag_ = u8(is, 1);
  if (sps.scaling_list_enabled_flag_) {
    sps.sps_scaling_list_data_present_flag_ = u8(is, 1);
    if (sps.sps_scaling_list_data_present_flag_) skip_scaling_list_data(is);
  }
  sps.amp_enabled_flag_ = u8(is, 1);
  sps.sample_adaptive_offset_enabled_flag_ = u8(is, 1);
  sps.pcm_enabled_flag_ = u8(is, 1);
  if (sps.pcm_enabled_flag_) {
    sps.pcm_sample_bit_depth_luma_minus1_ = u8(is, 4);
    sps.pcm_sample_bit_depth_chroma_minus1_ = u8(is, 4);
    sps.log2_min_pcm_luma_coding_block_size_minus3_ = is.read_ue();
    sps.log2_diff_max_min_pcm_luma_coding_block_size_ = is.read_ue();
    sps.pcm_loop_filter_disabled_flag_ = u8(is, 1);
  }
  sps.num_short_term_ref_pic_sets_ = is.read_ue();
  // 64 at most, so that the table keeps its last entry for a slice's own set.
  ORVEX_PARSE_CHECK(sps.num_short_term_ref_pic_sets_ <= 64);
  // Sets are built in order, because a set may predict from earlier ones in the same table.
  for (uint32_t i = 0; i < sps.num_short_term_ref_pic_sets_; ++i)
    st_ref_pic_set(sps.st_ref_pic_set_, i, sps.num_short_term_ref_pic_sets_, is);
  sps.long_term_ref_pics_present_flag_ = u8(is, 1);
  if (sps.long_term_ref_pics_present_flag_) {
    sps.num_long_term_ref_pics_sps_ = is.read_ue();
    ORVEX_PARSE_CHECK(sps.num_long_term_ref_pics_sps_ <= 32);
    for (uint32_t i = 0; i < sps.num_long_term_ref_pics_sps_; ++i) {
      // Thanks to the range check above, the length is 4 to 16 bits.
      sps.lt_ref_pic_poc_lsb_sps_[i] = is.read_bits(sps.log2_max_pic_order_cnt_lsb_minus4_ + 4);
      sps.used_by_curr_pic_lt_sps_flag_[i] = u8(is, 1);
    }
  }
  sps.sps_temporal_mvp_enabled_flag_ = u8(is, 1);
  sps.strong_intra_smoothing_enabled_flag_ = u8(is, 1);
  sps.vui_parameters_present_flag_ = u8(is, 1);
  if (sps.vui_parameters_present_flag_) read_vui_parameters(sps.vui_, is, sps.sps_max_sub_layers_minus1_);
  sps.sps_extension_present_flag_ = u8(is, 1);
  if (sps.sps_extension_present_flag_) skip_extensions(is);
  orvex::read(is, rbsp_trailing_bits{});
  return sps;
}

pps_t read_pic_parameter_set(rbsp_bitstream_t& is) {
  pps_t pps;
  pps.pps_pic_parameter_set_id_ = static_cast<uint8_t>(is.read_ue());
  pps.pps_seq_parameter_set_id_ = static_cast<uint8_t>(is.read_ue());
  pps.dependent_slice_segments_enabled_flag_ = u8(is, 1);
  pps.output_flag_present_flag_ = u8(is, 1);
  // Three bits, so 0 to 7 extra bits, which the slice header then skips.
  pps.num_extra_slice_header_bits_ = u8(is, 3);
  pps.sign_data_hiding_enabled_flag_ = u8(is, 1);
  pps.cabac_init_present_flag_ = u8(is, 1);
  pps.num_ref_idx_l0_default_active_minus1_ = is.read_ue();
  pps.num_ref_idx_l1_default_active_minus1_ = is.read_ue();
  pps.init_qp_minus26_ = is.read_se();
  pps.constrained_intra_pred_flag_ = u8(is, 1);
  pps.transform_skip_enabled_flag_ = u8(is, 1);
  pps.cu_qp_delta_enabled_flag_ = u8(is, 1);
  // The depth is read only when CU QP deltas are enabled; otherwise it keeps its default.
  if (pps.cu_qp_delta_enabled_flag_) pps.diff_cu_qp_delta_depth_ = is.read_ue();
  pps.pps_cb_qp_offset_ = is.read_se();
  pps.pps_cr_qp_offset_ = is.read_se();
  pps.pps_slice_chroma_qp_offsets_present_flag_ = u8(is, 1);
  pps.weighted_pred_flag_ = u8(is, 1);
  pps.weighted_bipred_flag_ = u8(is, 1);
  pps.transquant_bypass_enabled_flag_ = u8(is, 1);
  pps.tiles_enabled_flag_ = u8(is, 1);
  pps.entropy_coding_sync_enabled_flag_ = u8(is, 1);
  if (pps.tiles_enabled_flag_) {
    uint32_t num_tile_columns_minus1 = is.read_ue();
    uint32_t num_tile_rows_minus1 = is.read_ue();
    uint32_t uniform_spacing_flag = is.read_bit();
    if (!uniform_spacing_flag) {
      // Each size reads at least one bit: the reader's end bounds both loops.
      for (uint32_t i = 0; i < num_tile_columns_minus1; ++i) is.read_ue();
      for (uint32_t i = 0; i < num_tile_rows_minus1; ++i) is.read_ue();
    }
    is.read_bit();  // loop_filter_across_tiles_enabled_flag
  }
  pps.pps_loop_filter_across_slices_enabled_flag_ = u8(is, 1);
  pps.deblocking_filter_control_present_flag_ = u8(is, 1);
  if (pps.deblocking_filter_control_present_flag_) {
    pps.deblocking_filter_override_enabled_flag_ = u8(is, 1);
    pps.pps_deblocking_filter_disabled_flag_ = u8(is, 1);
    if (!pps.pps_deblocking_filter_disabled_flag_) {
      is.read_se();  // pps_beta_offset_div2
      is.read_se();  // pps_tc_offset_div2
    }
  }
  // This one is read but not stored; only the scaling list bits are skipped.
  uint32_t pps_scaling_list_data_present_flag = is.read_bit();
  if (pps_scaling_list_data_present_flag) skip_scaling_list_data(is);
  pps.lists_modification_present_flag_ = u8(is, 1);
  pps.log2_parallel_merge_level_minus2_ = is.read_ue();
  pps.slice_segment_header_extension_present_flag_ = u8(is, 1);
  pps.pps_extension_present_flag_ = u8(is, 1);
  if (pps.pps_extension_present_flag_) skip_extensions(is);
  orvex::read(is, rbsp_trailing_bits{});
  return pps;
}

// ---- getters of the record ----

int32_t get_sps(hvcC_t const& hvcC, sps_t& sps) {
  // Only the first SPS array is used. With none, ORVEX_NOP is returned and sps is left as the
  // caller passed it.
  for (hvcC_array_t const& array : hvcC.arrays_) {
    if (array.nal_unit_type_ != NAL_SPS) continue;
    // An SPS array must hold exactly one unit.
    ORVEX_PARSE_CHECK(array.num_nalus_ == 1);
    // The record reader keeps the unit within the array's bytes; a record
    // built by hand is held to the same rule.
    ORVEX_PARSE_CHECK(array.nalus_.size() >= 2 && read_16(array.nalus_.data()) <= array.nalus_.size() - 2);
    // The unit starts after its 2-byte length prefix.
    nal_t const nal(array.nalus_.data() + 2, read_16(array.nalus_.data()));
    rbsp_bitstream_t is = nal.rbsp();
    sps = read_seq_parameter_set(is);
    return ORVEX_OK;
  }
  return ORVEX_NOP;
}

colr_t get_colr(hvcC_t const& hvcC) {
  sps_t sps;
  // The status is not checked: without an SPS array the fields come from a default-constructed
  // sps_t.
  get_sps(hvcC, sps);
  colr_t colr;
  colr.colour_primaries_ = sps.vui_.colour_primaries_;
  colr.transfer_characteristics_ = sps.vui_.transfer_characteristics_;
  colr.matrix_coefficients_ = sps.vui_.matrix_coeffs_;
  colr.full_range_flag_ = sps.vui_.video_full_range_flag_;
  return colr;
}

frac32_t get_sar(hvcC_t const& hvcC) {
  // H.265 Table E.1, indexes 1 to 16.
  static constexpr frac32_t table[17] = {{1, 1},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                         {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                         {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};
  // 1:1 is returned when there is no SPS, no VUI, or no aspect ratio info.
  frac32_t sar(1, 1);
  sps_t sps;
  if (get_sps(hvcC, sps) == ORVEX_NOP || !sps.vui_parameters_present_flag_ ||
      !sps.vui_.aspect_ratio_info_present_flag_)
    return sar;
  if (sps.vui_.aspect_ratio_idc_ == 255) {
    sar = frac32_t(sps.vui_.sar_width_, sps.vui_.sar_height_);
    // A zero width or height is refused before the ratio is reduced.
    ORVEX_PARSE_CHECK(sar.x_ && sar.y_ && "Invalid sample-aspect-ratio");
    sar.reduce();
  } else if (sps.vui_.aspect_ratio_idc_ >= 1 && sps.vui_.aspect_ratio_idc_ <= 16) {
    // Entry 0 of the table is never reached; idc 0 and 17 to 254 keep 1:1.
    sar = table[sps.vui_.aspect_ratio_idc_];
  }
  return sar;
}

// ---- reading the units of samples ----

parse_context_t::parse_context_t(hvcC_t const& hvcC) : hvcC_(hvcC) {
  // Unlike get_sps, every unit of every SPS and PPS array is parsed.
  for (hvcC_array_t const& array : hvcC_.arrays_) {
    if (array.nal_unit_type_ != NAL_SPS && array.nal_unit_type_ != NAL_PPS) continue;
    // The loop below stops once fewer than two bytes remain, so a single stray byte at an array's
    // end is ignored.
    uint8_t const* p = array.nalus_.data();
    uint8_t const* const end = p + array.nalus_.size();
    // The reader keeps every unit within the array's bytes; a hand-made
    // record is held to the same rule here.
    while (end - p >= 2) {
      std::size_t nal_size = read_16(p);
      // The subtraction cannot wrap, since at least two bytes remain.
      ORVEX_PARSE_CHECK(nal_size <= static_cast<std::size_t>(end - p) - 2);
      nal_t const nal(p + 2, nal_size);
      rbsp_bitstream_t is = nal.rbsp();
      if (array.nal_unit_type_ == NAL_SPS)
        insert(read_seq_parameter_set(is));
      else
        insert(read_pic_parameter_set(is));
      // Units later in the record replace earlier ones with the same id, through insert.
      p += 2 + nal_size;
    }
  }
}

namespace {

// Keeps the list sorted by id, and replaces an entry whose id is already present. For example, ids
// [0, 2] plus 1 give [0, 1, 2], and a second 2 overwrites the old 2.
template <typename T, typename Id>
void insert_sorted(std::vector<T>& list, T const& value, Id id) {
  auto it = std::lower_bound(list.begin(), list.end(), value,
                             [&](T const& a, T const& b) { return id(a) < id(b); });
  if (it != list.end() && id(*it) == id(value))
    *it = value;
  else
    list.insert(it, value);
}

// This is a binary search that relies on the order insert_sorted keeps. It returns nullptr when
// the id is absent.
template <typename T, typename Id>
T* find_sorted(std::vector<T>& list, uint32_t wanted, Id id) {
  auto it = std::lower_bound(list.begin(), list.end(), wanted,
                             [&](T const& a, uint32_t b) { return id(a) < b; });
  return it != list.end() && id(*it) == wanted ? &*it : nullptr;
}

// These ids are 8-bit fields, so values that the stream gave above 255 were already cut to their
// low byte when stored.
uint32_t sps_id(sps_t const& sps) { return sps.sps_seq_parameter_set_id_; }
uint32_t pps_id(pps_t const& pps) { return pps.pps_pic_parameter_set_id_; }

}  // namespace

void parse_context_t::insert(sps_t const& sps) { insert_sorted(sps_, sps, sps_id); }
void parse_context_t::insert(pps_t const& pps) { insert_sorted(pps_, pps, pps_id); }

namespace {

constexpr uint32_t SLICE_B = 0;
constexpr uint32_t SLICE_P = 1;

void ref_pic_lists_modification(rbsp_bitstream_t& is, parse_context_t const& context,
                                uint32_t NumPicTotalCurr) {
  // Each list entry is ceil(log2(NumPicTotalCurr)) bits. For example, 3 pictures give 2 bits, and
  // the caller never passes fewer than 2.
  uint32_t const bits = ceil_log2(NumPicTotalCurr);
  if (is.read_bit())  // ref_pic_list_modification_flag_l0
    for (uint32_t i = 0; i <= context.num_ref_idx_l0_active_minus1_; ++i) is.read_bits(bits);
  // List 1 exists only for B slices.
  if (context.slice_type_ == SLICE_B && is.read_bit())
    for (uint32_t i = 0; i <= context.num_ref_idx_l1_active_minus1_; ++i) is.read_bits(bits);
}

void pred_weight_table(rbsp_bitstream_t& is, parse_context_t& context, uint32_t ChromaArrayType) {
  is.read_ue();  // luma_log2_weight_denom
  if (ChromaArrayType != 0) is.read_se();  // delta_chroma_log2_weight_denom
  // P slices have one list and B slices two.
  uint32_t const lists = context.slice_type_ == SLICE_B ? 2 : 1;
  for (uint32_t list = 0; list != lists; ++list) {
    uint32_t const count =
        (list == 0 ? context.num_ref_idx_l0_active_minus1_ : context.num_ref_idx_l1_active_minus1_) + 1;
    // Zero-filled, so the chroma flags stay 0 when ChromaArrayType is 0 and none are read. count
    // is at most MAX_REFS through the caller's checks.
    uint8_t luma_weight_flag[parse_context_t::MAX_REFS] = {};
    uint8_t chroma_weight_flag[parse_context_t::MAX_REFS] = {};
    for (uint32_t i = 0; i != count; ++i) luma_weight_flag[i] = u8(is, 1);
    if (ChromaArrayType != 0)
      for (uint32_t i = 0; i != count; ++i) chroma_weight_flag[i] = u8(is, 1);
    for (uint32_t i = 0; i != count; ++i) {
      // Every entry is reset first, so an unflagged reference shows weight and offset 0 rather
      // than a value from an earlier slice.
      context.luma_weight_[list][i] = 0;
      context.luma_offset_[list][i] = 0;
      if (luma_weight_flag[i]) {
        context.luma_weight_[list][i] = static_cast<int8_t>(is.read_se());
        context.luma_offset_[list][i] = static_cast<int8_t>(is.read_se());
      }
      // Two chroma components per reference, read only when that reference's chroma flag is set.
      for (uint32_t j = 0; j != 2; ++j) {
        context.chroma_weight_[list][i][j] = 0;
        context.chroma_offset_[list][i][j] = 0;
        if (chroma_weight_flag[i]) {
          context.chroma_weight_[list][i][j] = static_cast<int8_t>(is.read_se());
          context.chroma_offset_[list][i][j] = static_cast<int8_t>(is.read_se());
        }
      }
    }
  }
}

}  // namespace

void read_slice_segment_header(parse_context_t& context, rbsp_bitstream_t& is) {
  // context.nal_unit_type_ must have been set by read() for this unit.
  uint8_t const nal_unit_type = context.nal_unit_type_;
  uint32_t first_slice_segment_in_pic_flag = is.read_bit();
  // The flag exists only for IRAP unit types (BLA_W_LP through RSV_IRAP_VCL23).
  if (nal_unit_type >= NAL_BLA_W_LP && nal_unit_type <= NAL_RSV_IRAP_VCL23)
    is.read_bit();  // no_output_of_prior_pics_flag
  uint32_t slice_pic_parameter_set_id = is.read_ue();
  // The PPS must already be in the context, from the record or from an earlier unit, and its SPS
  // must be there too; otherwise exception 400 is thrown.
  pps_t const* pps = find_sorted(context.pps_, slice_pic_parameter_set_id, pps_id);
  if (!pps) throw exception(ORVEX_400, "Missing PPS");
  // The SPS is writable because a slice's own short-term set is written into its table.
  sps_t* sps = find_sorted(context.sps_, pps->pps_seq_parameter_set_id_, sps_id);
  if (!sps) throw exception(ORVEX_400, "Missing SPS");

  uint32_t dependent_slice_segment_flag = 0;
  // Only the first segment of a picture has no address.
  if (!first_slice_segment_in_pic_flag) {
    if (pps->dependent_slice_segments_enabled_flag_) dependent_slice_segment_flag = is.read_bit();
    // The sum is taken in 64 bits so that large stream values cannot wrap before the range check.
    uint64_t CtbLog2SizeY = uint64_t(sps->log2_min_luma_coding_block_size_minus3_) + 3 +
                            sps->log2_diff_max_min_luma_coding_block_size_;
    // The standard's range of coding tree block sizes, 16 to 64.
    ORVEX_PARSE_CHECK(CtbLog2SizeY >= 4 && CtbLog2SizeY <= 6);
    uint64_t CtbSizeY = uint64_t(1) << CtbLog2SizeY;
    uint64_t PicWidthInCtbsY = (sps->pic_width_in_luma_samples_ + CtbSizeY - 1) / CtbSizeY;
    uint64_t PicHeightInCtbsY = (sps->pic_height_in_luma_samples_ + CtbSizeY - 1) / CtbSizeY;
    // For example, 1920x1080 with 64-sample blocks gives 30 x 17 = 510 blocks, so 9 bits.
    is.read_bits(ceil_log2(PicWidthInCtbsY * PicHeightInCtbsY));  // slice_segment_address
  }

  // With separate colour planes each plane is coded as monochrome, so the chroma-dependent fields
  // below are skipped.
  uint32_t const ChromaArrayType = sps->separate_colour_plane_flag_ ? 0 : sps->chroma_format_idc_;
  // A dependent segment reuses the previous header. Only entry points, extension and alignment are
  // read, and context.slice_type_ keeps the earlier value.
  if (!dependent_slice_segment_flag) {
    is.read_bits(pps->num_extra_slice_header_bits_);  // slice_reserved_flag
    // slice_type_ is stored in the context, where dependent segments and the helper functions read
    // it.
    context.slice_type_ = is.read_ue();
    if (pps->output_flag_present_flag_) is.read_bit();  // pic_output_flag
    if (sps->separate_colour_plane_flag_) {
      uint32_t colour_plane_id = is.read_bits(2);
      ORVEX_PARSE_CHECK(colour_plane_id <= 2);
    }
    uint32_t slice_temporal_mvp_enabled_flag = 0;
    uint32_t NumPicTotalCurr = 0;
    // IDR pictures carry no POC or reference sets, so NumPicTotalCurr and temporal MVP stay 0.
    if (nal_unit_type != NAL_IDR_W_RADL && nal_unit_type != NAL_IDR_N_LP) {
      is.read_bits(sps->log2_max_pic_order_cnt_lsb_minus4_ + 4);  // slice_pic_order_cnt_lsb
      uint32_t short_term_ref_pic_set_sps_flag = is.read_bit();
      if (!short_term_ref_pic_set_sps_flag) {
        // The slice's own set goes into the slot after the SPS sets. That slot stays free because
        // the SPS check caps the count at 64, and the set may predict from any SPS set.
        st_ref_pic_set(sps->st_ref_pic_set_, sps->num_short_term_ref_pic_sets_,
                       sps->num_short_term_ref_pic_sets_, is);
        context.short_term_ref_pic_set_idx_ = sps->num_short_term_ref_pic_sets_;
      } else {
        // The index takes ceil(log2(count)) bits when there are two or more sets. For example, 5
        // sets give 3 bits, and a single set needs no bits.
        context.short_term_ref_pic_set_idx_ =
            sps->num_short_term_ref_pic_sets_ >= 2
                ? is.read_bits(ceil_log2(sps->num_short_term_ref_pic_sets_))
                : 0;
      }
      st_ref_pic_set_t const& rps = sps->st_ref_pic_set_[context.short_term_ref_pic_set_idx_];
      // Short-term pictures used by the current picture count toward NumPicTotalCurr.
      for (uint32_t i = 0; i != rps.NumDeltaPocs_; ++i) NumPicTotalCurr += rps.UsedByCurrPic_[i];

      context.num_long_term_ = 0;
      if (sps->long_term_ref_pics_present_flag_) {
        // The SPS-candidate count is read only when the SPS lists candidates.
        uint32_t num_long_term_sps = sps->num_long_term_ref_pics_sps_ > 0 ? is.read_ue() : 0;
        uint32_t num_long_term_pics = is.read_ue();
        uint64_t const num_long_term = uint64_t(num_long_term_sps) + num_long_term_pics;
        // The sum is taken in 64 bits and capped at MAX_REFS, which bounds the writes to PocLsbLt_
        // and UsedByCurrPicLt_.
        ORVEX_PARSE_CHECK(num_long_term <= parse_context_t::MAX_REFS);
        context.num_long_term_ = static_cast<uint32_t>(num_long_term);
        for (uint32_t i = 0; i != context.num_long_term_; ++i) {
          // The first num_long_term_sps entries come from the SPS by index; the rest are coded
          // explicitly.
          if (i < num_long_term_sps) {
            uint32_t lt_idx_sps = sps->num_long_term_ref_pics_sps_ > 1
                                      ? is.read_bits(ceil_log2(sps->num_long_term_ref_pics_sps_))
                                      : 0;
            context.PocLsbLt_[i] = sps->lt_ref_pic_poc_lsb_sps_[lt_idx_sps];
            context.UsedByCurrPicLt_[i] = sps->used_by_curr_pic_lt_sps_flag_[lt_idx_sps];
          } else {
            context.PocLsbLt_[i] = is.read_bits(sps->log2_max_pic_order_cnt_lsb_minus4_ + 4);
            context.UsedByCurrPicLt_[i] = u8(is, 1);
          }
          // The MSB cycle is read and dropped.
          if (is.read_bit()) is.read_ue();  // delta_poc_msb_present_flag, delta_poc_msb_cycle_lt
          NumPicTotalCurr += context.UsedByCurrPicLt_[i];
        }
      }
      if (sps->sps_temporal_mvp_enabled_flag_) slice_temporal_mvp_enabled_flag = is.read_bit();
    }
    uint32_t slice_sao_luma_flag = 0;
    uint32_t slice_sao_chroma_flag = 0;
    if (sps->sample_adaptive_offset_enabled_flag_) {
      slice_sao_luma_flag = is.read_bit();
      if (ChromaArrayType != 0) slice_sao_chroma_flag = is.read_bit();
    }
    if (context.slice_type_ == SLICE_P || context.slice_type_ == SLICE_B) {
      // The PPS defaults apply unless the override flag supplies new counts; list 1 is overridden
      // only for B slices.
      context.num_ref_idx_l0_active_minus1_ = pps->num_ref_idx_l0_default_active_minus1_;
      context.num_ref_idx_l1_active_minus1_ = pps->num_ref_idx_l1_default_active_minus1_;
      if (is.read_bit()) {  // num_ref_idx_active_override_flag
        context.num_ref_idx_l0_active_minus1_ = is.read_ue();
        if (context.slice_type_ == SLICE_B) context.num_ref_idx_l1_active_minus1_ = is.read_ue();
      }
      // The standard allows 15 references per list; the tables hold 32.
      ORVEX_PARSE_CHECK(context.num_ref_idx_l0_active_minus1_ < parse_context_t::MAX_REFS);
      ORVEX_PARSE_CHECK(context.num_ref_idx_l1_active_minus1_ < parse_context_t::MAX_REFS);
      // With at most one current picture the entries would be 0 bits, so nothing is coded.
      if (pps->lists_modification_present_flag_ && NumPicTotalCurr > 1)
        ref_pic_lists_modification(is, context, NumPicTotalCurr);
      if (context.slice_type_ == SLICE_B) is.read_bit();  // mvd_l1_zero_flag
      if (pps->cabac_init_present_flag_) is.read_bit();   // cabac_init_flag
      if (slice_temporal_mvp_enabled_flag) {
        uint32_t collocated_from_l0_flag = 1;
        if (context.slice_type_ == SLICE_B) collocated_from_l0_flag = is.read_bit();
        // collocated_ref_idx is coded only when the chosen list has more than one reference.
        if ((collocated_from_l0_flag && context.num_ref_idx_l0_active_minus1_ > 0) ||
            (!collocated_from_l0_flag && context.num_ref_idx_l1_active_minus1_ > 0))
          is.read_ue();  // collocated_ref_idx
      }
      if ((pps->weighted_pred_flag_ && context.slice_type_ == SLICE_P) ||
          (pps->weighted_bipred_flag_ && context.slice_type_ == SLICE_B))
        pred_weight_table(is, context, ChromaArrayType);
      is.read_ue();  // five_minus_max_num_merge_cand
    }
    is.read_se();  // slice_qp_delta
    if (pps->pps_slice_chroma_qp_offsets_present_flag_) {
      is.read_se();  // slice_cb_qp_offset
      is.read_se();  // slice_cr_qp_offset
    }
    uint32_t deblocking_filter_override_flag = 0;
    if (pps->deblocking_filter_override_enabled_flag_) deblocking_filter_override_flag = is.read_bit();
    // The slice inherits the PPS deblocking state unless it overrides it.
    uint32_t slice_deblocking_filter_disabled_flag = pps->pps_deblocking_filter_disabled_flag_;
    if (deblocking_filter_override_flag) {
      slice_deblocking_filter_disabled_flag = is.read_bit();
      if (!slice_deblocking_filter_disabled_flag) {
        is.read_se();  // slice_beta_offset_div2
        is.read_se();  // slice_tc_offset_div2
      }
    }
    // The cross-slice filter flag is coded only when some in-loop filter is active for the slice.
    if (pps->pps_loop_filter_across_slices_enabled_flag_ &&
        (slice_sao_luma_flag || slice_sao_chroma_flag || !slice_deblocking_filter_disabled_flag))
      is.read_bit();  // slice_loop_filter_across_slices_enabled_flag
  }

  if (pps->tiles_enabled_flag_ || pps->entropy_coding_sync_enabled_flag_) {
    // The offsets are skipped; only their total length matters here, for the data offset.
    uint32_t num_entry_point_offsets = is.read_ue();
    if (num_entry_point_offsets > 0) {
      uint32_t offset_len_minus1 = is.read_ue();
      // Offsets are at most 32 bits; a longer length (which + 1 could wrap
      // to 0 and turn the loop into billions of empty reads) cannot be parsed.
      if (offset_len_minus1 >= 32) throw_bitstream_error();
      for (uint32_t i = 0; i < num_entry_point_offsets; ++i) is.read_bits(offset_len_minus1 + 1);
    }
  }
  if (pps->slice_segment_header_extension_present_flag_) {
    uint32_t slice_segment_header_extension_length = is.read_ue();
    // Extension bytes are skipped one at a time, so a huge length ends at the reader's end.
    for (uint32_t i = 0; i < slice_segment_header_extension_length; ++i) is.read_bits(8);
  }
  // The header ends with a 1 bit, then 0 bits up to the next byte boundary.
  uint32_t alignment_bit_equal_to_one = is.read_bit();
  ORVEX_PARSE_CHECK(alignment_bit_equal_to_one == 1);
  while (!byte_aligned(is)) {
    uint32_t alignment_bit_equal_to_zero = is.read_bit();
    ORVEX_PARSE_CHECK(alignment_bit_equal_to_zero == 0);
  }
}

subs_t::subsample_t read(parse_context_t& context, uint8_t const* data, std::size_t size) {
  nal_t const nal(data, size);
  // This leaves room for the length prefix (at most 4 bytes) in the 32-bit size below.
  ORVEX_PARSE_CHECK(size <= UINT32_MAX - 8);
  uint8_t const nal_unit_type = nal.nal_unit_type();
  context.nal_unit_type_ = nal_unit_type;
  subs_t::subsample_t unit;
  // The subsample size counts the unit plus its length prefix. For example, a 100-byte unit with
  // 4-byte lengths gives 104.
  unit.size_ = static_cast<uint32_t>(size) + context.hvcC_.length_size_minus_one_ + 1;
  // VCL units (types below 32) set 0x20000000, and IRAP types also set 0x40000000.
  if (nal_unit_type < 32) unit.codec_specific_parameters_ |= 0x20000000;
  if (nal_unit_type >= NAL_BLA_W_LP && nal_unit_type <= NAL_RSV_IRAP_VCL23)
    unit.codec_specific_parameters_ |= 0x40000000;
  // Parameter sets met inside samples update the context, so later slices can name them.
  if (nal_unit_type == NAL_SPS) {
    rbsp_bitstream_t is = nal.rbsp();
    context.insert(read_seq_parameter_set(is));
  } else if (nal_unit_type == NAL_PPS) {
    rbsp_bitstream_t is = nal.rbsp();
    context.insert(read_pic_parameter_set(is));
  } else if (nal_unit_type < 32) {
    rbsp_bitstream_t is = nal.rbsp();
    read_slice_segment_header(context, is);
    // tell() is scaled by 8, so this is a bit position. Adding 8 bits for each removed emulation
    // prevention byte and for each header byte maps it onto the unit as stored. Other unit types
    // return only their size and flags.
    unit.slice_data_offset_ = is.tell() + 8 * is.emulation_prevention_count_ +
                              8 * static_cast<uint32_t>(nal_t::nal_unit_header_bytes());
  }
  return unit;
}

}  // namespace orvex::hvc
