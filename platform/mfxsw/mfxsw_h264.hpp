// H.264 syntax the runtime reads itself: NAL units of an Annex B byte stream
// and the fields of a sequence parameter set that the Media SDK parameters carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mfxsw {

enum : uint8_t {
  NAL_SLICE = 1,
  NAL_IDR = 5,
  NAL_SEI = 6,
  NAL_SPS = 7,
  NAL_PPS = 8,
  NAL_AUD = 9,
};

// One NAL unit of an Annex B stream: its bytes (header included, start code
// and trailing zero bytes excluded) and the offset of its start code.
struct nal_unit_t {
  std::span<const uint8_t> bytes_;
  size_t start_code_offset_;
  uint8_t type() const { return bytes_.empty() ? 0 : bytes_[0] & 0x1f; }
};

// Every NAL unit behind a start code (00 00 01) in data; bytes before the
// first start code are not a NAL unit.
std::vector<nal_unit_t> split_annexb(std::span<const uint8_t> data);

struct sps_t {
  uint32_t profile_idc_ = 0;
  uint32_t constraint_flags_ = 0;  // the byte after profile_idc
  uint32_t level_idc_ = 0;
  uint32_t id_ = 0;
  uint32_t chroma_format_idc_ = 1;
  uint32_t bit_depth_luma_ = 8;
  uint32_t bit_depth_chroma_ = 8;
  uint32_t max_num_ref_frames_ = 0;
  uint32_t width_mbs_ = 0;       // pic_width_in_mbs
  uint32_t height_mbs_ = 0;      // frame height in macroblocks
  bool frame_mbs_only_ = true;
  // Cropping in luma samples.
  uint32_t crop_left_ = 0, crop_right_ = 0, crop_top_ = 0, crop_bottom_ = 0;
  bool vui_ = false;
  uint32_t sar_width_ = 0, sar_height_ = 0;  // 0:0 when not signalled
  // The video signal type; the defaults are those of a VUI without it
  // (unspecified format, video range, unspecified colours).
  bool video_signal_ = false;
  uint32_t video_format_ = 5;
  bool full_range_ = false;
  bool colour_description_ = false;
  uint32_t colour_primaries_ = 2, transfer_characteristics_ = 2, matrix_coefficients_ = 2;
  bool timing_ = false;
  uint32_t num_units_in_tick_ = 0, time_scale_ = 0;
  bool fixed_frame_rate_ = false;
  bool nal_hrd_ = false, vcl_hrd_ = false;
  bool bitstream_restriction_ = false;
  uint32_t max_dec_frame_buffering_ = 0;

  uint32_t width() const { return width_mbs_ * 16; }
  uint32_t height() const { return height_mbs_ * 16; }
};

// Parses an SPS NAL unit (header byte included). False when it is truncated,
// malformed or outside what H.264 allows.
bool parse_sps(std::span<const uint8_t> nal, sps_t& sps);
// Reads an SPS as far as its picture size (chroma format, bit depths and
// macroblocks): true when those fields were read, whatever follows them.
// A decoder takes a unit whose later fields are damaged for its size alone,
// so size checks go by this.
bool parse_sps_size(std::span<const uint8_t> nal, sps_t& sps);

// The ids at the start of a picture parameter set (pic_parameter_set_id
// up to 255, seq_parameter_set_id up to 31) and of a slice (the picture
// parameter set it names, up to 255): false when they are cut short or out
// of range.
bool parse_pps_ids(std::span<const uint8_t> nal, uint32_t& pps_id, uint32_t& sps_id);
bool parse_slice_pps_id(std::span<const uint8_t> nal, uint32_t& pps_id);

// The Media SDK's CodecProfile and CodecLevel of a sequence parameter set
// (constrained baseline and level 1b have values of their own).
uint16_t codec_profile(const sps_t& sps);
uint16_t codec_level(const sps_t& sps);

// Limits of one level of Table A-1.
struct level_limits_t {
  uint16_t level_;   // the Media SDK's CodecLevel (9 for level 1b)
  uint32_t max_mbps_;
  uint32_t max_fs_;
  uint32_t max_dpb_mbs_;
  uint32_t max_br_;   // in units of 1000 bits/s (VCL, before the profile factor)
  uint32_t max_cpb_;  // in units of 1000 bits
};

// The limits of a CodecLevel value, or nullptr for a value that names no level.
const level_limits_t* find_level(uint16_t level);
// All levels, lowest first.
std::span<const level_limits_t> levels();

}  // namespace mfxsw
