// AVC (ISO/IEC 14496-10): the colour description that every visual codec
// reports; NAL length prefixes, the reader over a NAL unit's payload and
// emulation prevention both ways; the decoder configuration record ('avcC'
// of ISO/IEC 14496-15) with its sequence and picture parameter sets parsed
// down to every syntax element, written back exactly, compared, merged and
// dumped; slice headers, the per-NAL reader of the sample-encryption code
// and the Annex-B to length-prefixed conversion.
//
// Everything here reads bytes that anyone may have written: sizes are
// checked against the bytes that are really there before they are used.
#pragma once

#include "mp4_io.hpp"
#include "mp4_memory_reader.hpp"
#include "mp4_util.hpp"

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace orvex {

class bit_writer_t;
class bucket_writer;

// ---- colour information ----

// The colour description of a visual sample entry: the 'colr' colour type
// and, for 'nclx', the coding-independent code points. The default is
// 'nclx' with everything unspecified (2) and limited range, which is also
// what a codec configuration without colour signalling yields.
struct colr_t {
  uint32_t colour_type_ = fourcc("nclx");
  uint32_t colour_primaries_ = 2;
  uint32_t transfer_characteristics_ = 2;
  uint32_t matrix_coefficients_ = 2;
  bool full_range_flag_ = false;

  friend bool operator==(colr_t const&, colr_t const&) = default;
};

// ---- NAL units ----

// The length of the NAL unit whose big-endian length prefix of
// `length_size` bytes (0, 1, 2, 3, 4 or 8) starts at p; the sample ends at
// last. Does not advance. Fails with ORVEX_MISSING_NAL_SIZE when the prefix
// does not fit, ORVEX_INVALID_NAL_SIZE for a length of 0 and
// ORVEX_MISSING_NAL_DATA when the unit runs past the sample; an unknown
// prefix size throws std::runtime_error("read_n"). The messages give the
// sizes, and the unit's offset when `first`, the sample's start, is given.
uint32_t read_nal_size(uint8_t const* p, uint8_t const* last, uint32_t length_size,
                       uint8_t const* first = nullptr);

// The end of [first, last) without its trailing zero bytes (never before first).
uint8_t const* strip_trailing_zeros(uint8_t const* first, uint8_t const* last);

// Copies [first, last) to out without its emulation-prevention bytes and
// returns the end of the output. `zero_run` carries the count of zero bytes
// just seen, so that a payload can be fed in pieces; start it at 0. The
// output may be the input itself (it never runs ahead of it).
uint8_t* remove_emulation_prevention(uint8_t* out, uint8_t const* first, uint8_t const* last,
                                     uint32_t& zero_run);

// One unsigned or signed Exp-Golomb value.
inline uint32_t read_ue(rbsp_bitstream_t& is) { return is.read_ue(); }
inline int32_t read_se(rbsp_bitstream_t& is) { return is.read_se(); }

namespace avc {

// NAL unit types of the parameter sets.
inline constexpr uint8_t NAL_SPS = 7;
inline constexpr uint8_t NAL_PPS = 8;

// The NAL header length of the unit at nal: 4 bytes for types 14 and 20,
// for type 21 3 bytes with avc_3d_extension_flag set and 4 without, 1
// otherwise. A unit that cannot hold its own header fails with ORVEX_415
// "Error parsing bitstream".
std::size_t nal_header_size(uint8_t const* nal, std::size_t size);

// A reader over the payload of a NAL unit: the bytes after its header,
// without trailing zero bytes.
rbsp_bitstream_t nal_rbsp_reader(uint8_t const* nal, std::size_t size);

// [first, last) with emulation-prevention bytes inserted.
std::vector<uint8_t> insert_emulation_prevention(uint8_t const* first, uint8_t const* last);

// The decimal text of the low 8 bits of value (ids are 8-bit).
std::string to_string(uint32_t value);

// ---- parameter sets ----
// Members carry the names of their syntax elements. Every value read is
// checked where it is read: one past the range its syntax element allows
// (listed beside the member, or the standard's where none is listed) is
// refused with ORVEX_415 in words that name the set, its id, the element,
// the value and the bound. No value is cut to a narrower member.

struct hrd_parameters_t {
  uint8_t cpb_cnt_minus1_ = 0;  // at most 31
  uint8_t bit_rate_scale_ = 0;
  uint8_t cpb_size_scale_ = 0;
  std::array<uint32_t, 32> bit_rate_value_minus1_{};
  std::array<uint32_t, 32> cpb_size_value_minus1_{};
  std::array<uint8_t, 32> cbr_flag_{};
  uint8_t initial_cpb_removal_delay_length_minus1_ = 0;
  uint8_t cpb_removal_delay_length_minus1_ = 0;
  uint8_t dpb_output_delay_length_minus1_ = 0;
  uint8_t time_offset_length_ = 0;

  auto operator<=>(hrd_parameters_t const&) const = default;
};

// The defaults are what an SPS without VUI (or without its optional parts)
// stands for.
struct vui_parameters_t {
  uint8_t aspect_ratio_info_present_flag_ = 0;
  uint8_t aspect_ratio_idc_ = 0;
  uint16_t sar_width_ = 0;
  uint16_t sar_height_ = 0;
  uint8_t overscan_info_present_flag_ = 0;
  uint8_t overscan_appropriate_flag_ = 0;
  uint8_t video_signal_type_present_flag_ = 0;
  uint8_t video_format_ = 5;
  uint8_t video_full_range_flag_ = 0;
  uint8_t colour_description_present_flag_ = 0;
  uint32_t colour_primaries_ = 2;
  uint32_t transfer_characteristics_ = 2;
  uint32_t matrix_coefficients_ = 2;
  uint8_t chroma_loc_info_present_flag_ = 0;
  uint32_t chroma_sample_loc_type_top_field_ = 0;  // at most 5
  uint32_t chroma_sample_loc_type_bottom_field_ = 0;  // at most 5
  uint8_t timing_info_present_flag_ = 0;
  uint32_t num_units_in_tick_ = 0;
  uint32_t time_scale_ = 0;
  uint8_t fixed_frame_rate_flag_ = 0;
  uint8_t nal_hrd_parameters_present_flag_ = 0;
  hrd_parameters_t nal_hrd_;
  uint8_t vcl_hrd_parameters_present_flag_ = 0;
  hrd_parameters_t vcl_hrd_;
  uint8_t low_delay_hrd_flag_ = 0;
  uint8_t pic_struct_present_flag_ = 0;
  uint8_t bitstream_restriction_flag_ = 0;
  uint8_t motion_vectors_over_pic_boundaries_flag_ = 1;
  uint32_t max_bytes_per_pic_denom_ = 2;  // at most 16
  uint32_t max_bits_per_mb_denom_ = 1;  // at most 16
  uint32_t log2_max_mv_length_horizontal_ = 16;  // at most 16
  uint32_t log2_max_mv_length_vertical_ = 16;  // at most 16
  uint32_t max_num_reorder_frames_ = 0;  // at most 16
  uint32_t max_dec_frame_buffering_ = 0;  // at most 16

  auto operator<=>(vui_parameters_t const&) const = default;
};

// Lists hold their values in coded (zig-zag) order; absent lists stay 0.
struct scaling_matrix_t {
  std::array<uint8_t, 12> scaling_list_present_flag_{};
  std::array<std::array<uint8_t, 16>, 6> scaling_list_4x4_{};
  std::array<uint8_t, 6> use_default_scaling_matrix_4x4_flag_{};
  std::array<std::array<uint8_t, 64>, 6> scaling_list_8x8_{};
  std::array<uint8_t, 6> use_default_scaling_matrix_8x8_flag_{};

  auto operator<=>(scaling_matrix_t const&) const = default;
};

struct sps_t {
  uint8_t profile_idc_ = 0;
  uint8_t constraint_flags_ = 0;  // constraint_set0_flag in the top bit
  uint8_t level_idc_ = 0;
  uint8_t seq_parameter_set_id_ = 0;
  uint8_t chroma_format_idc_ = 1;  // at most 3
  uint8_t separate_colour_plane_flag_ = 0;
  uint32_t bit_depth_luma_minus8_ = 0;  // at most 6
  uint32_t bit_depth_chroma_minus8_ = 0;  // at most 6
  uint8_t qpprime_y_zero_transform_bypass_flag_ = 0;
  uint8_t seq_scaling_matrix_present_flag_ = 0;
  scaling_matrix_t scaling_matrix_;
  uint8_t log2_max_frame_num_minus4_ = 0;        // at most 12
  uint8_t pic_order_cnt_type_ = 0;  // at most 2
  uint8_t log2_max_pic_order_cnt_lsb_minus4_ = 0;  // at most 12
  uint8_t delta_pic_order_always_zero_flag_ = 0;
  int32_t offset_for_non_ref_pic_ = 0;
  int32_t offset_for_top_to_bottom_field_ = 0;
  uint8_t num_ref_frames_in_pic_order_cnt_cycle_ = 0;  // at most 255
  std::array<int32_t, 256> offset_for_ref_frame_{};
  uint32_t max_num_ref_frames_ = 0;  // at most 16
  uint8_t gaps_in_frame_num_value_allowed_flag_ = 0;
  uint32_t pic_width_in_mbs_minus1_ = 0;
  uint32_t pic_height_in_map_units_minus1_ = 0;
  uint32_t frame_mbs_only_flag_ = 0;
  uint8_t mb_adaptive_frame_field_flag_ = 0;
  uint8_t direct_8x8_inference_flag_ = 0;
  uint8_t frame_cropping_flag_ = 0;
  uint32_t frame_crop_left_offset_ = 0;
  uint32_t frame_crop_right_offset_ = 0;
  uint32_t frame_crop_top_offset_ = 0;
  uint32_t frame_crop_bottom_offset_ = 0;
  uint8_t vui_parameters_present_flag_ = 0;
  vui_parameters_t vui_;
};

struct pps_t {
  uint8_t pic_parameter_set_id_ = 0;
  uint8_t seq_parameter_set_id_ = 0;
  uint8_t entropy_coding_mode_flag_ = 0;
  uint8_t bottom_field_pic_order_in_frame_present_flag_ = 0;
  uint32_t num_slice_groups_minus1_ = 0;  // at most 7
  uint8_t slice_group_map_type_ = 0;  // at most 6
  // Map units, each below the sequence's count of map units.
  std::array<uint32_t, 8> run_length_minus1_{};
  std::array<uint32_t, 8> top_left_{};
  std::array<uint32_t, 8> bottom_right_{};
  uint8_t slice_group_change_direction_flag_ = 0;
  uint32_t slice_group_change_rate_minus1_ = 0;
  uint32_t pic_size_in_map_units_minus1_ = 0;  // the sequence's map units less one
  // The slice_group_id of each map unit as coded: pic_size_in_map_units_minus1_
  // + 1 ids of slice_group_id_bits() bits each, most significant bit first,
  // zero bits after the last. A map costs what its bytes in the stream cost,
  // however many map units it names (see slice_group_id()).
  std::vector<uint8_t> slice_group_map_;
  uint32_t num_ref_idx_l0_default_active_minus1_ = 0;  // at most 31
  uint32_t num_ref_idx_l1_default_active_minus1_ = 0;  // at most 31
  uint8_t weighted_pred_flag_ = 0;
  uint8_t weighted_bipred_idc_ = 0;  // at most 2
  int32_t pic_init_qp_minus26_ = 0;  // -(26 + 6 * bit_depth_luma_minus8) to 25
  int32_t pic_init_qs_minus26_ = 0;  // -26 to 25
  int32_t chroma_qp_index_offset_ = 0;  // -12 to 12
  uint8_t deblocking_filter_control_present_flag_ = 0;
  uint8_t constrained_intra_pred_flag_ = 0;
  uint8_t redundant_pic_cnt_present_flag_ = 0;
  uint8_t extension_flag_ = 0;  // the part after redundant_pic_cnt_present_flag is there
  uint8_t transform_8x8_mode_flag_ = 0;
  uint8_t pic_scaling_matrix_present_flag_ = 0;
  scaling_matrix_t scaling_matrix_;
  int32_t second_chroma_qp_index_offset_ = 0;  // -12 to 12
};

// The bits of one slice_group_id: Ceil(Log2(num_slice_groups_minus1 + 1)).
uint32_t slice_group_id_bits(uint32_t num_slice_groups_minus1);
// The slice group of one map unit of a type-6 map (unit below its size).
uint32_t slice_group_id(pps_t const& pps, uint32_t unit);
// Sets a type-6 map from one id per map unit (num_slice_groups_minus1_ set
// first: it gives the width of the ids); ids must name one of the groups.
void set_slice_group_ids(pps_t& pps, std::vector<uint8_t> const& ids);

// profile_idc values whose SPS carries chroma format and bit depths.
bool is_high_profile(uint32_t profile_idc);
// 0 with separate colour planes, else chroma_format_idc.
uint32_t chroma_array_type(sps_t const& sps);

// The RBSP of a parameter set, NAL header removed, trailing bits included.
sps_t read_sps(rbsp_bitstream_t& is);
pps_t read_pps(rbsp_bitstream_t& is, std::vector<sps_t> const& sps);
// Writes the RBSP, trailing bits included. A list read with the
// zero-next-scale shortcut is written in full; a "use default" list as the
// delta that selects the default.
void write_sps(bit_writer_t& os, sps_t const& sps);
void write_pps(bit_writer_t& os, pps_t const& pps, sps_t const& sps);

// One scaling list of size 16 or 64 into list; use_default is set when the
// list selects the default matrix.
void scaling_list(rbsp_bitstream_t& is, uint8_t* list, uint32_t size, uint8_t& use_default);

// The whole NAL unit (header 0x67 / 0x68, emulation prevention inserted),
// as large as the set is; one over the 65535 bytes a record's length holds
// fails with ORVEX_415 naming the set.
std::vector<uint8_t> sps_to_nal(sps_t const& sps);
std::vector<uint8_t> pps_to_nal(pps_t const& pps, sps_t const& sps);

// The first entry whose id equals the low 8 bits of id; none is ORVEX_415
// "Missing SPS id=N" / "Missing PPS id=N".
sps_t const& find_sps(std::vector<sps_t> const& sps, uint32_t id);
pps_t const& find_pps(std::vector<pps_t> const& pps, uint32_t id);

// Three-way comparisons (-1, 0, 1), member by member. The SPS comparison
// ignores only seq_parameter_set_id (its scaling matrix counts: slices
// decode differently under other matrices); the PPS comparison ignores both
// ids.
int compare(hrd_parameters_t const& a, hrd_parameters_t const& b);
int compare(vui_parameters_t const& a, vui_parameters_t const& b);
int compare(sps_t const& a, sps_t const& b);
int compare(pps_t const& a, pps_t const& b);

// ---- the configuration record ----

struct avcC_t {
  // The payload of the record written from the parsed parameter sets:
  // header, SPS and PPS lists, and the high-profile tail when the record had
  // one. Every SPS must agree with the first on chroma format and bit depths.
  std::vector<uint8_t> get_fourcc_data() const;

  uint8_t configuration_version_ = 0;
  uint8_t profile_ = 0;  // AVCProfileIndication
  uint8_t profile_compatibility_ = 0;
  uint8_t level_ = 0;  // AVCLevelIndication
  uint8_t nal_unit_length_ = 0;  // lengthSizeMinusOne + 1
  std::vector<sps_t> sps_;  // in record order
  std::vector<pps_t> pps_;
  // The tail of a high-profile record (chroma format, bit depths, SPS
  // extension units). Its values are written from the first SPS; what it
  // keeps is whether the record had one and its extension units, so that a
  // record read from a file is written back as it was.
  bool has_high_profile_tail_ = false;
  std::vector<std::vector<uint8_t>> sps_ext_;
  // The tail's values as read. Only a record without SPS (its parameter sets
  // travel in the samples) writes them: nothing else carries them there.
  uint8_t chroma_format_ = 1;
  uint8_t bit_depth_luma_minus8_ = 0;
  uint8_t bit_depth_chroma_minus8_ = 0;
};

// A record holds at most this many parameter sets (its count fields).
inline constexpr std::size_t max_sps_count = 31;
inline constexpr std::size_t max_pps_count = 255;
// The ids a stream's sets may have (the parsers refuse others), and the
// largest set a record's 16-bit length holds.
inline constexpr uint32_t max_sps_id = 31;
inline constexpr uint32_t max_pps_id = 255;
inline constexpr std::size_t max_nal_size = 65535;

// Fills the record from an 'avcC' payload (the box body).
void avcC_read(avcC_t& avcC, uint8_t const* data, std::size_t size);

// The id under which an equal parameter set is in the list (ids are not
// compared), else adds a copy under the smallest free id, placed before the
// first entry with a larger id, and returns that id. A PPS is equal when it
// also names the same SPS id. A list that is full (31 SPS, 255 PPS) cannot
// take another.
uint32_t add_sps(std::vector<sps_t>& sps, sps_t const& new_sps);
uint32_t add_pps(std::vector<pps_t>& pps, pps_t const& new_pps);
uint32_t add_sps(avcC_t& avcC, sps_t const& sps);
uint32_t add_pps(avcC_t& avcC, pps_t const& pps);

// Header, SPS list, PPS list, then the kept high-profile tail (its values
// only in a record without SPS, the only one that writes them) and its SPS
// extension units.
int avcC_compare(avcC_t const& a, avcC_t const& b);

// The cropped picture size of the first SPS; ORVEX_NOP (outputs untouched)
// without one. A crop larger than the picture is ORVEX_415.
orvex_error_t get_width_height(avcC_t const& avcC, uint32_t& width, uint32_t& height);
// The sample aspect ratio of the first SPS's VUI; 1:1 when not signalled or
// unspecified (idc 0, a reserved idc, or idc 255 with a term of 0).
frac32_t get_sar(avcC_t const& avcC);
// The colour description of a VUI, or of the first SPS's (defaults when
// absent); a reserved code point reads as unspecified (2).
colr_t get_colr(vui_parameters_t const& vui);
colr_t get_colr(avcC_t const& avcC);
// The VUI's video_format; the reserved 6 and 7 read as unspecified (5).
uint32_t video_format(vui_parameters_t const& vui);
// Refuses (ORVEX_415, naming the field) timing and HRD parameters that break
// the standard's bounds: a num_units_in_tick or time_scale of 0, a schedule
// whose bit rate does not exceed the one before it or whose CPB is larger.
void check_timing(vui_parameters_t const& vui);

// ---- record merging and the text dump ----

// Folds the parameter sets of rhs into lhs: true when every PPS of rhs (with
// its SPS) is now in lhs; false, lhs unchanged, when the headers differ, a
// PPS id of rhs is taken in lhs by another PPS or by one on another SPS, the
// records' SPS extension units differ, or lhs would overflow its count
// fields. PPS ids are kept, SPS ids may change.
bool merge(avcC_t& lhs, avcC_t const& rhs);

// A readable dump of the record and every parameter set, numbers in decimal.
std::ostream& print_avcC(std::ostream& os, avcC_t const& avcC);

// ---- SEI units ----

// What an SEI unit holds, read from its message headers alone.
struct sei_summary_t {
  uint64_t messages_ = 0;
  bool recovery_point_ = false;  // a message of payload type 6
};

// Walks the messages of the SEI unit at nal (its header byte included):
// their types and sizes, over the payload without its emulation-prevention
// bytes, up to the stop bit. A message whose size runs past the unit ends
// the walk (what it leaves is damage for the decoder to skip). Work grows
// with the unit's bytes, never beyond them.
sei_summary_t read_sei_summary(uint8_t const* nal, std::size_t size);

// ---- slice headers, NAL reading, Annex-B ----

struct pred_weight_table_t {
  std::array<int8_t, 32> luma_weight_l0_{};
  std::array<int8_t, 32> luma_offset_l0_{};
  std::array<std::array<int8_t, 2>, 32> chroma_weight_l0_{};
  std::array<std::array<int8_t, 2>, 32> chroma_offset_l0_{};
  std::array<int8_t, 32> luma_weight_l1_{};
  std::array<int8_t, 32> luma_offset_l1_{};
  std::array<std::array<int8_t, 2>, 32> chroma_weight_l1_{};
  std::array<std::array<int8_t, 2>, 32> chroma_offset_l1_{};
};

struct slice_header_t {
  uint32_t first_mb_in_slice_ = 0;
  uint32_t slice_type_ = 0;
  uint32_t pic_parameter_set_id_ = 0;
  uint32_t colour_plane_id_ = 0;
  uint32_t frame_num_ = 0;
  uint8_t field_pic_flag_ = 0;
  uint8_t bottom_field_flag_ = 0;
  uint32_t idr_pic_id_ = 0;
  uint32_t pic_order_cnt_lsb_ = 0;
  int32_t delta_pic_order_cnt_bottom_ = 0;
  std::array<int32_t, 2> delta_pic_order_cnt_{};
  uint32_t redundant_pic_cnt_ = 0;
  uint8_t direct_spatial_mv_pred_flag_ = 0;
  uint8_t num_ref_idx_active_override_flag_ = 0;
  uint32_t num_ref_idx_l0_active_minus1_ = 0;
  uint32_t num_ref_idx_l1_active_minus1_ = 0;
  pred_weight_table_t pred_weight_table_;
  uint8_t no_output_of_prior_pics_flag_ = 0;
  uint8_t long_term_reference_flag_ = 0;
  uint32_t cabac_init_idc_ = 0;
  int8_t slice_qp_delta_ = 0;
  uint8_t sp_for_switch_flag_ = 0;
  int32_t slice_qs_delta_ = 0;
  uint32_t disable_deblocking_filter_idc_ = 0;
  int32_t slice_alpha_c0_offset_div2_ = 0;
  int32_t slice_beta_offset_div2_ = 0;
  uint32_t slice_group_change_cycle_ = 0;
};

// The slice header of a coded slice (nal_unit_type 1 or 5); the reader then
// stands at the first bit of slice_data. Active reference counts above 32
// (the weight tables' size) and a slice-group change rate of 0 are refused.
void read_slice_header(slice_header_t& header, rbsp_bitstream_t& is, std::vector<sps_t> const& sps,
                       std::vector<pps_t> const& pps, uint32_t nal_ref_idc, uint32_t nal_unit_type);
void read_pred_weight_table(pred_weight_table_t& table, rbsp_bitstream_t& is, slice_header_t const& header,
                            sps_t const& sps, pps_t const& pps);

// Puts a parameter set into a list: over the entry with its id, else before
// the first entry with a larger id (in a list kept in id order, its place).
void update_sps(std::vector<sps_t>& sps, sps_t const& new_sps);
void update_pps(std::vector<pps_t>& pps, pps_t const& new_pps);

// One NAL unit of a sample (without its length prefix), as a sub-sample:
// size with the prefix, flags 0x80000000 (nal_ref_idc set) and 0x20000000
// (VCL, types 1 to 5), and for slices the bit offset of slice_data in the
// unit as stored. SPS and PPS units update the record.
subs_t::subsample_t read(avcC_t& avcC, uint8_t const* nal, std::size_t size);

// Converts an Annex-B stream to length-prefixed NAL units (4-byte lengths):
// SPS, PPS and access unit delimiters are dropped, slices get pps_id as
// their pic_parameter_set_id. Returns where the scan ended (last).
uint8_t const* annexb_to_mp4(uint8_t const* first, uint8_t const* last, uint32_t pps_id,
                             bucket_writer& writer);
// Appends one slice NAL payload (after its header byte) with its
// pic_parameter_set_id replaced, emulation prevention and stop bit anew.
void rewrite_pps_id(uint8_t const* first, uint8_t const* last, uint32_t pps_id, bucket_writer& writer);

}  // namespace avc
}  // namespace orvex
