// VP8/VP9/VP10 below the sample entry: the 'vpcC' configuration record
// (read in its version 0 and 1 layouts, written in version 1) and the VP9
// uncompressed frame header, which tells sample encryption how many leading
// bytes of a frame stay in the clear.
#pragma once

#include "avc_util.hpp"
#include "mp4_io.hpp"
#include "mp4_memory_writer.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

namespace vpc {

// VPCodecConfigurationRecord.
struct vpcC_t {
  uint8_t profile_ = 0;
  uint8_t level_ = 0;
  uint8_t bit_depth_ = 0;
  uint8_t chroma_subsampling_ = 1;
  uint8_t video_full_range_flag_ = 0;
  uint32_t colour_primaries_ = 1;
  uint32_t transfer_characteristics_ = 1;
  uint32_t matrix_coefficients_ = 1;
  std::vector<uint8_t> codec_initialization_data_;
};

// Fills the record from a 'vpcC' payload (box header excluded, version and
// flags included). The initialisation data is checked, not copied.
void vpcC_read(vpcC_t& vpcC, uint8_t const* payload, std::size_t size);
// The whole box, header included, as written by vpcC_write (version 1).
uint32_t vpcC_size(vpcC_t const& vpcC);
void vpcC_write(vpcC_t const& vpcC, memory_writer& writer);

colr_t get_colr(vpcC_t const& vpcC);
std::string output_video_codec_format(vpcC_t const& vpcC);

}  // namespace vpc

namespace vp9 {

// What one track's frame headers leave for the next: the header fields
// with the field names of the VP9 bitstream syntax and the sizes of the eight
// reference frames. Frame sizes are held in 32 bits: a 65536-wide frame is
// legal and must not wrap to 0.
struct frame_state_t {
  uint8_t profile_ = 0;
  uint8_t show_existing_frame_ = 0;
  uint8_t frame_to_show_map_idx_ = 0;
  uint8_t frame_type_ = 0;
  uint8_t show_frame_ = 0;
  uint8_t error_resilient_mode_ = 0;
  uint8_t intra_only_ = 0;
  uint8_t reset_frame_context_ = 0;
  uint8_t refresh_frame_flags_ = 0;
  uint8_t ref_frame_idx_[3] = {};
  uint8_t ref_frame_sign_bias_[3] = {};
  uint8_t allow_high_precision_mv_ = 0;
  uint8_t refresh_frame_context_ = 0;
  uint8_t frame_parallel_decoding_mode_ = 0;
  uint8_t frame_context_idx_ = 0;
  uint8_t base_q_idx_ = 0;
  int8_t delta_q_y_dc_ = 0;
  int8_t delta_q_uv_dc_ = 0;
  int8_t delta_q_uv_ac_ = 0;
  uint16_t header_size_in_bytes_ = 0;
  uint32_t FrameWidth_ = 0;
  uint32_t FrameHeight_ = 0;
  uint32_t MiCols_ = 0;
  uint32_t MiRows_ = 0;
  uint32_t Sb64Cols_ = 0;
  uint32_t Sb64Rows_ = 0;
  uint32_t RefFrameWidth_[8] = {};
  uint32_t RefFrameHeight_[8] = {};
};

// Reads the uncompressed header of one frame (a superframe is split by the
// caller) and gives its record: the whole frame, flags 0, and the header's
// bits up to the byte boundary, which stay in the clear.
subs_t::subsample_t read(frame_state_t& state, uint8_t const* frame, std::size_t size);

}  // namespace vp9
}  // namespace orvex
