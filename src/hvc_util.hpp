// HEVC (H.265) below the sample entry: the 'hvcC' configuration record, the
// parameter-set syntax (profile/tier/level, SPS with VUI, PPS), and the
// per-NAL reader that finds where each slice segment header ends, so that
// sample encryption can keep headers in the clear.
//
// Records and samples come from files anyone may have written: sizes are
// checked against the bytes that are there, and table indexes against the
// tables, before they are used.
#pragma once

#include "avc_util.hpp"
#include "mp4_io.hpp"
#include "mp4_memory_reader.hpp"
#include "mp4_util.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

namespace hvc {

inline constexpr uint8_t NAL_BLA_W_LP = 16;
inline constexpr uint8_t NAL_RSV_IRAP_VCL23 = 23;
inline constexpr uint8_t NAL_IDR_W_RADL = 19;
inline constexpr uint8_t NAL_IDR_N_LP = 20;
inline constexpr uint8_t NAL_VPS = 32;
inline constexpr uint8_t NAL_SPS = 33;
inline constexpr uint8_t NAL_PPS = 34;

// One NAL array of the record; the units in box form, each preceded by its
// 16-bit big-endian length.
struct hvcC_array_t {
  bool array_completeness_ = false;
  uint8_t nal_unit_type_ = 0;
  uint16_t num_nalus_ = 0;
  std::vector<uint8_t> nalus_;
};

// HEVCDecoderConfigurationRecord.
struct hvcC_t {
  uint8_t configuration_version_ = 0;
  uint8_t general_profile_space_ = 0;
  bool general_tier_flag_ = false;
  uint32_t general_profile_idc_ = 0;
  uint32_t general_profile_compatibility_flags_ = 0;  // bit 31 holds flag 0
  uint8_t general_constraint_indicator_flags_[6] = {};
  uint8_t general_level_idc_ = 0;
  uint16_t min_spatial_segmentation_idc_ = 0;
  uint8_t parallelism_type_ = 0;
  uint8_t chroma_format_ = 0;
  uint8_t bit_depth_luma_minus8_ = 0;
  uint8_t bit_depth_chroma_minus8_ = 0;
  uint16_t avg_frame_rate_ = 0;
  uint8_t constant_frame_rate_ = 0;
  uint8_t num_temporal_layers_ = 0;
  uint8_t temporal_id_nested_ = 0;
  uint8_t length_size_minus_one_ = 0;
  std::vector<hvcC_array_t> arrays_;
};

// A view of one NAL unit, whose header is two bytes.
struct nal_t {
  nal_t(uint8_t const* data, std::size_t size);

  static constexpr std::size_t nal_unit_header_bytes() { return 2; }
  uint8_t nal_unit_type() const { return (data_[0] >> 1) & 0x3F; }
  // The payload after the header without trailing zero bytes.
  rbsp_bitstream_t rbsp() const;

  uint8_t const* data_;
  std::size_t size_;
};

struct profile_tier_level_t {
  uint8_t general_profile_space_ = 0;
  uint8_t general_tier_flag_ = 0;
  uint8_t general_profile_idc_ = 0;
  uint32_t general_profile_compatibility_flags_ = 0;  // bit 31 holds flag 0
  uint8_t general_progressive_source_flag_ = 0;
  uint8_t general_interlaced_source_flag_ = 0;
  uint8_t general_non_packed_constraint_flag_ = 0;
  uint8_t general_frame_only_constraint_flag_ = 0;
  uint8_t general_level_idc_ = 0;
  uint8_t sub_layer_profile_present_flag_[7] = {};
  uint8_t sub_layer_level_present_flag_[7] = {};
};

// A short-term reference picture set, as derived (NumNegativePics,
// NumDeltaPocs, DeltaPoc and the used flags in that order).
struct st_ref_pic_set_t {
  static constexpr uint32_t MAX_PICS = 32;

  uint32_t NumNegativePics_ = 0;
  uint32_t NumDeltaPocs_ = 0;
  int32_t DeltaPoc_[MAX_PICS] = {};
  uint8_t UsedByCurrPic_[MAX_PICS] = {};
};

struct vui_parameters_t {
  uint8_t aspect_ratio_info_present_flag_ = 0;
  uint8_t aspect_ratio_idc_ = 0;
  uint16_t sar_width_ = 0;
  uint16_t sar_height_ = 0;
  uint8_t overscan_info_present_flag_ = 0;
  uint8_t overscan_appropriate_flag_ = 0;
  uint8_t video_signal_type_present_flag_ = 0;
  uint32_t video_format_ = 5;
  uint8_t video_full_range_flag_ = 0;
  uint8_t colour_description_present_flag_ = 0;
  uint32_t colour_primaries_ = 2;
  uint32_t transfer_characteristics_ = 2;
  uint32_t matrix_coeffs_ = 2;
  uint8_t chroma_loc_info_present_flag_ = 0;
  uint32_t chroma_sample_loc_type_top_field_ = 0;
  uint32_t chroma_sample_loc_type_bottom_field_ = 0;
  uint8_t neutral_chroma_indication_flag_ = 0;
  uint8_t field_seq_flag_ = 0;
  uint8_t frame_field_info_present_flag_ = 0;
  uint8_t default_display_window_flag_ = 0;
  uint32_t def_disp_win_left_offset_ = 0;
  uint32_t def_disp_win_right_offset_ = 0;
  uint32_t def_disp_win_top_offset_ = 0;
  uint32_t def_disp_win_bottom_offset_ = 0;
  uint8_t vui_timing_info_present_flag_ = 0;
  uint32_t vui_num_units_in_tick_ = 0;
  uint32_t vui_time_scale_ = 0;
  uint8_t vui_poc_proportional_to_timing_flag_ = 0;
  uint32_t vui_num_ticks_poc_diff_one_minus1_ = 0;
  uint8_t vui_hrd_parameters_present_flag_ = 0;
  uint8_t bitstream_restriction_flag_ = 0;
  uint8_t tiles_fixed_structure_flag_ = 0;
  uint8_t motion_vectors_over_pic_boundaries_flag_ = 0;
  uint8_t restricted_ref_pic_lists_flag_ = 0;
  uint32_t min_spatial_segmentation_idc_ = 0;
  uint32_t max_bytes_per_pic_denom_ = 0;
  uint32_t max_bits_per_min_cu_denom_ = 0;
  uint32_t log2_max_mv_length_horizontal_ = 0;
  uint32_t log2_max_mv_length_vertical_ = 0;
};

struct sps_t {
  // 64 sets of the SPS, and one more for a slice header's own set.
  static constexpr uint32_t MAX_SHORT_TERM_REF_PIC_SETS = 65;
  static constexpr uint32_t MAX_LONG_TERM_REF_PICS = 33;

  uint8_t sps_video_parameter_set_id_ = 0;
  uint8_t sps_max_sub_layers_minus1_ = 0;
  uint8_t sps_temporal_id_nesting_flag_ = 0;
  profile_tier_level_t profile_tier_level_;
  uint8_t sps_seq_parameter_set_id_ = 0;
  uint32_t chroma_format_idc_ = 0;
  uint8_t separate_colour_plane_flag_ = 0;
  uint32_t pic_width_in_luma_samples_ = 0;
  uint32_t pic_height_in_luma_samples_ = 0;
  uint8_t conformance_window_flag_ = 0;
  uint32_t conf_win_left_offset_ = 0;
  uint32_t conf_win_right_offset_ = 0;
  uint32_t conf_win_top_offset_ = 0;
  uint32_t conf_win_bottom_offset_ = 0;
  uint32_t bit_depth_luma_minus8_ = 0;
  uint32_t bit_depth_chroma_minus8_ = 0;
  uint32_t log2_max_pic_order_cnt_lsb_minus4_ = 0;
  uint8_t sps_sub_layer_ordering_info_present_flag_ = 0;
  uint8_t sps_max_dec_pic_buffering_minus1_[8] = {};
  uint8_t sps_max_num_reorder_pics_[8] = {};
  uint8_t sps_max_latency_increase_plus1_[8] = {};
  uint32_t log2_min_luma_coding_block_size_minus3_ = 0;
  uint32_t log2_diff_max_min_luma_coding_block_size_ = 0;
  uint32_t log2_min_luma_transform_block_size_minus2_ = 0;
  uint32_t log2_diff_max_min_luma_transform_block_size_ = 0;
  uint32_t max_transform_hierarchy_depth_inter_ = 0;
  uint32_t max_transform_hierarchy_depth_intra_ = 0;
  uint8_t scaling_list_enabled_flag_ = 0;
  uint8_t sps_scaling_list_data_present_flag_ = 0;
  uint8_t amp_enabled_flag_ = 0;
  uint8_t sample_adaptive_offset_enabled_flag_ = 0;
  uint8_t pcm_enabled_flag_ = 0;
  uint8_t pcm_sample_bit_depth_luma_minus1_ = 0;
  uint8_t pcm_sample_bit_depth_chroma_minus1_ = 0;
  uint32_t log2_min_pcm_luma_coding_block_size_minus3_ = 0;
  uint32_t log2_diff_max_min_pcm_luma_coding_block_size_ = 0;
  uint8_t pcm_loop_filter_disabled_flag_ = 0;
  uint32_t num_short_term_ref_pic_sets_ = 0;
  st_ref_pic_set_t st_ref_pic_set_[MAX_SHORT_TERM_REF_PIC_SETS];
  uint8_t long_term_ref_pics_present_flag_ = 0;
  uint32_t num_long_term_ref_pics_sps_ = 0;
  uint32_t lt_ref_pic_poc_lsb_sps_[MAX_LONG_TERM_REF_PICS] = {};
  uint8_t used_by_curr_pic_lt_sps_flag_[MAX_LONG_TERM_REF_PICS] = {};
  uint8_t sps_temporal_mvp_enabled_flag_ = 0;
  uint8_t strong_intra_smoothing_enabled_flag_ = 0;
  uint8_t vui_parameters_present_flag_ = 0;
  vui_parameters_t vui_;
  uint8_t sps_extension_present_flag_ = 0;
};

struct pps_t {
  uint8_t pps_pic_parameter_set_id_ = 0;
  uint8_t pps_seq_parameter_set_id_ = 0;
  uint8_t dependent_slice_segments_enabled_flag_ = 0;
  uint8_t output_flag_present_flag_ = 0;
  uint8_t num_extra_slice_header_bits_ = 0;
  uint8_t sign_data_hiding_enabled_flag_ = 0;
  uint8_t cabac_init_present_flag_ = 0;
  uint32_t num_ref_idx_l0_default_active_minus1_ = 0;
  uint32_t num_ref_idx_l1_default_active_minus1_ = 0;
  int32_t init_qp_minus26_ = 0;
  uint8_t constrained_intra_pred_flag_ = 0;
  uint8_t transform_skip_enabled_flag_ = 0;
  uint8_t cu_qp_delta_enabled_flag_ = 0;
  uint32_t diff_cu_qp_delta_depth_ = 0;
  int32_t pps_cb_qp_offset_ = 0;
  int32_t pps_cr_qp_offset_ = 0;
  uint8_t pps_slice_chroma_qp_offsets_present_flag_ = 0;
  uint8_t weighted_pred_flag_ = 0;
  uint8_t weighted_bipred_flag_ = 0;
  uint8_t transquant_bypass_enabled_flag_ = 0;
  uint8_t tiles_enabled_flag_ = 0;
  uint8_t entropy_coding_sync_enabled_flag_ = 0;
  uint8_t pps_loop_filter_across_slices_enabled_flag_ = 0;
  uint8_t deblocking_filter_control_present_flag_ = 0;
  uint8_t deblocking_filter_override_enabled_flag_ = 0;
  uint8_t pps_deblocking_filter_disabled_flag_ = 0;
  uint8_t lists_modification_present_flag_ = 0;
  uint32_t log2_parallel_merge_level_minus2_ = 0;
  uint8_t slice_segment_header_extension_present_flag_ = 0;
  uint8_t pps_extension_present_flag_ = 0;
};

// Fills a default record from an 'hvcC' payload (box header excluded).
void hvcC_read(hvcC_t& hvcC, uint8_t const* payload, std::size_t size);

int hvcC_compare(hvcC_t const& a, hvcC_t const& b);
inline bool hvcC_equal(hvcC_t const& a, hvcC_t const& b) { return hvcC_compare(a, b) == 0; }

// The body of the RFC 6381 codecs parameter ("1.6.L93.B0").
std::string output_video_codec_format(hvcC_t const& hvcC);

// Parses the record's SPS: ORVEX_OK, or ORVEX_NOP without an SPS array.
int32_t get_sps(hvcC_t const& hvcC, sps_t& sps);
colr_t get_colr(hvcC_t const& hvcC);
frac32_t get_sar(hvcC_t const& hvcC);

// Syntax readers over a NAL unit's RBSP (after its 2-byte header).
profile_tier_level_t read_profile_tier_level(rbsp_bitstream_t& is, uint32_t maxNumSubLayersMinus1);
sps_t read_seq_parameter_set(rbsp_bitstream_t& is);
pps_t read_pic_parameter_set(rbsp_bitstream_t& is);
// Reads set `index` of `count` into table[index]; index == count is the
// slice header's own set.
void st_ref_pic_set(st_ref_pic_set_t* table, uint32_t index, uint32_t count,
                    rbsp_bitstream_t& is);

// The state for reading the NAL units of a track's samples: the record and
// the parameter sets in force (sorted by id, one per id), and the values of
// the last slice header read.
struct parse_context_t {
  static constexpr uint32_t MAX_REFS = 32;

  explicit parse_context_t(hvcC_t const& hvcC);

  hvcC_t hvcC_;
  std::vector<sps_t> sps_;
  std::vector<pps_t> pps_;
  uint8_t nal_unit_type_ = 0;

  uint32_t slice_type_ = 0;
  uint32_t short_term_ref_pic_set_idx_ = 0;
  uint32_t num_long_term_ = 0;
  uint32_t PocLsbLt_[MAX_REFS] = {};
  uint8_t UsedByCurrPicLt_[MAX_REFS] = {};
  uint32_t num_ref_idx_l0_active_minus1_ = 0;
  uint32_t num_ref_idx_l1_active_minus1_ = 0;
  // Per list: luma weight and offset, then two chroma weights and offsets.
  int8_t luma_weight_[2][MAX_REFS] = {};
  int8_t luma_offset_[2][MAX_REFS] = {};
  int8_t chroma_weight_[2][MAX_REFS][2] = {};
  int8_t chroma_offset_[2][MAX_REFS][2] = {};

  // Enters a parameter set, replacing the one of the same id.
  void insert(sps_t const& sps);
  void insert(pps_t const& pps);
};

// Reads a slice segment header up to its end (byte_alignment() included).
void read_slice_segment_header(parse_context_t& context, rbsp_bitstream_t& is);

// One NAL unit of a sample (from its first header byte, without the length
// prefix): its size with the prefix, its flags and the bits of its header.
subs_t::subsample_t read(parse_context_t& context, uint8_t const* nal, std::size_t size);

}  // namespace hvc
}  // namespace orvex
