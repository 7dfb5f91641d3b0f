// AV1 below the sample entry: the 'av1C' configuration record with its
// configuration OBUs, the OBU view and iterator with their LEB128 sizes, the
// sequence header OBU both ways, and the per-OBU reader that tells sample
// encryption which OBUs carry tile data and how long their headers are.
//
// Records and samples come from files anyone may have written: every size is
// checked against the bytes that are really there before it is used.
#pragma once

#include "mp4_bit_writer.hpp"
#include "avc_util.hpp"
#include "mp4_io.hpp"
#include "mp4_memory_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

namespace av1 {

enum class chroma_sample_position_t : uint8_t {
  UNKNOWN = 0,
  VERTICAL = 1,
  COLOCATED = 2,
  RESERVED = 3,
};

// seq_force_screen_content_tools / seq_force_integer_mv: "let the frame choose".
inline constexpr uint8_t SELECT_SCREEN_CONTENT_TOOLS = 2;
inline constexpr uint8_t SELECT_INTEGER_MV = 2;

inline constexpr uint8_t OBU_SEQUENCE_HEADER = 1;
inline constexpr uint8_t OBU_TEMPORAL_DELIMITER = 2;
inline constexpr uint8_t OBU_FRAME_HEADER = 3;
inline constexpr uint8_t OBU_TILE_GROUP = 4;
inline constexpr uint8_t OBU_METADATA = 5;
inline constexpr uint8_t OBU_FRAME = 6;
inline constexpr uint8_t OBU_TILE_LIST = 8;
inline constexpr uint8_t OBU_PADDING = 15;

// sequence_header_obu() with color_config(), timing_info() and the decoder
// model, with the field names of the AV1 bitstream syntax.
struct sequence_header_t {
  static constexpr std::size_t MAX_OPERATING_POINTS = 33;

  uint8_t seq_profile_ = 0;
  uint8_t still_picture_ = 0;
  uint8_t reduced_still_picture_header_ = 0;
  uint8_t timing_info_present_flag_ = 0;
  uint8_t decoder_model_info_present_flag_ = 0;
  uint8_t initial_display_delay_present_flag_ = 0;
  uint32_t operating_points_cnt_minus_1_ = 0;
  uint16_t operating_point_idc_[MAX_OPERATING_POINTS] = {};
  uint8_t seq_level_idx_[MAX_OPERATING_POINTS] = {};
  uint8_t seq_tier_[MAX_OPERATING_POINTS] = {};
  uint8_t decoder_model_present_for_this_op_[MAX_OPERATING_POINTS] = {};
  uint8_t initial_display_delay_present_for_this_op_[MAX_OPERATING_POINTS] = {};
  uint8_t initial_display_delay_minus_1_[MAX_OPERATING_POINTS] = {};
  uint32_t max_frame_width_ = 0;   // max_frame_width_minus_1 + 1
  uint32_t max_frame_height_ = 0;  // max_frame_height_minus_1 + 1
  uint8_t frame_id_numbers_present_flag_ = 0;
  uint8_t delta_frame_id_length_minus_2_ = 0;
  uint8_t additional_frame_id_length_minus_1_ = 0;
  uint8_t use_128x128_superblock_ = 0;
  uint8_t enable_filter_intra_ = 0;
  uint8_t enable_intra_edge_filter_ = 0;
  uint8_t enable_interintra_compound_ = 0;
  uint8_t enable_masked_compound_ = 0;
  uint8_t enable_warped_motion_ = 0;
  uint8_t enable_dual_filter_ = 0;
  uint8_t enable_order_hint_ = 0;
  uint8_t enable_jnt_comp_ = 0;
  uint8_t enable_ref_frame_mvs_ = 0;
  uint8_t seq_force_screen_content_tools_ = 0;
  uint8_t seq_force_integer_mv_ = 0;
  uint8_t order_hint_bits_minus_1_ = 0;
  uint8_t enable_superres_ = 0;
  uint8_t enable_cdef_ = 0;
  uint8_t enable_restoration_ = 0;
  uint8_t film_grain_params_present_ = 0;
  // color_config()
  uint8_t BitDepth_ = 0;
  uint8_t mono_chrome_ = 0;
  uint8_t color_description_present_flag_ = 0;
  uint32_t color_primaries_ = 2;
  uint32_t transfer_characteristics_ = 2;
  uint32_t matrix_coefficients_ = 2;
  uint8_t color_range_ = 0;
  uint8_t subsampling_x_ = 0;
  uint8_t subsampling_y_ = 0;
  chroma_sample_position_t chroma_sample_position_ = chroma_sample_position_t::UNKNOWN;
  uint8_t separate_uv_delta_q_ = 0;
  // timing_info() and decoder_model_info()
  uint32_t num_units_in_display_tick_ = 0;
  uint32_t time_scale_ = 0;
  uint8_t equal_picture_interval_ = 0;
  uint32_t num_ticks_per_picture_minus_1_ = 0;
  uint8_t buffer_delay_length_minus_1_ = 0;
  uint32_t num_units_in_decoding_tick_ = 0;
  uint8_t buffer_removal_time_length_minus_1_ = 0;
  uint8_t frame_presentation_time_length_minus_1_ = 0;
  uint32_t decoder_buffer_delay_[MAX_OPERATING_POINTS] = {};
  uint32_t encoder_buffer_delay_[MAX_OPERATING_POINTS] = {};
  uint8_t low_delay_mode_flag_[MAX_OPERATING_POINTS] = {};
};

// The payload of a metadata OBU: its first two bytes as one number and the rest.
struct metadata_t {
  uint16_t metadata_type_ = 0;
  std::vector<uint8_t> data_;
};

// AV1CodecConfigurationRecord, the fixed header (without marker and version)
// and the parsed configuration OBUs.
struct av1C_t {
  uint8_t seq_profile_ = 0;
  uint8_t seq_level_idx_0_ = 0;
  uint8_t seq_tier_0_ = 0;
  uint8_t high_bitdepth_ = 0;
  uint8_t twelve_bit_ = 0;
  uint8_t monochrome_ = 0;
  uint8_t chroma_subsampling_x_ = 0;
  uint8_t chroma_subsampling_y_ = 0;
  uint8_t chroma_sample_position_ = 0;
  uint8_t initial_presentation_delay_present_ = 0;
  uint8_t initial_presentation_delay_minus_one_ = 0;
  std::vector<sequence_header_t> sequence_headers_;
  std::vector<metadata_t> metadatas_;

  // The configuration OBUs written anew from the parsed lists: sequence
  // headers first, then metadata, each with a size field.
  std::vector<uint8_t> get_config_obus() const;
};

// LEB128 at first: its byte count (at most 8) and its value (at most 32 bits).
uint32_t sizeof_leb128(uint8_t const* first, uint8_t const* last);
uint32_t read_leb128(uint8_t const* first, uint8_t const* last);

// One OBU at data within size bytes. Without a size field it takes them all.
struct obu_t {
  obu_t(uint8_t const* data, std::size_t size);

  uint32_t forbidden_bit() const { return header_ >> 7; }
  uint32_t obu_type() const { return (header_ >> 3) & 0x0F; }
  uint32_t extension_flag() const { return (header_ >> 2) & 1; }
  uint32_t has_size_field() const { return (header_ >> 1) & 1; }
  uint32_t reserved_1bit() const { return header_ & 1; }

  // Header bytes (1 or 2) plus the bytes of the size field.
  uint32_t header_size() const { return 1 + extension_flag() + leb128_size_; }
  uint8_t const* payload() const { return data_ + header_size(); }
  uint32_t payload_size() const { return size_ - header_size(); }

  uint8_t const* data_;
  uint32_t size_;  // header, size field and payload
  uint8_t temporal_id_ = 0xFF;
  uint8_t spatial_id_ = 0xFF;

private:
  // The checked total size of the OBU.
  uint32_t get_size(std::size_t size);

  uint8_t header_ = 0;
  uint32_t leb128_size_ = 0;
};

// [first, last_) read as a sequence of OBUs.
struct obu_reader {
  obu_reader(uint8_t const* first, uint8_t const* last) : first_(first), last_(last) {}

  struct const_iterator {
    obu_t operator*() const { return obu_t(p_, static_cast<std::size_t>(last_ - p_)); }
    // Moves past the OBU at the position, which must end within the range.
    const_iterator& operator++();
    friend bool operator==(const_iterator const& a, const_iterator const& b) {
      return a.p_ == b.p_;
    }

    uint8_t const* p_;
    uint8_t const* last_;
  };

  const_iterator begin() const { return {first_, last_}; }
  const_iterator end() const { return {last_, last_}; }

  uint8_t const* first_;
  uint8_t const* last_;
};

// The byte sink that appends to a vector.
struct vector_writer final : writer_policy_t {
  explicit vector_writer(std::vector<uint8_t>& out) : out_(out) {}
  void put(uint8_t byte) override { out_.push_back(byte); }
  std::vector<uint8_t>& out_;
};

void read_color_config(sequence_header_t& sh, bitstream_t& is);
void write_color_config(bit_writer_t& os, sequence_header_t const& sh);
void read_sequence_header_obu(sequence_header_t& sh, bitstream_t& is);
void write_sequence_header_obu(bit_writer_t& os, sequence_header_t const& sh);
void read_trailing_bits(bitstream_t& is);
void write_trailing_bits(bit_writer_t& os);

// Parses a sequence header OBU payload, which it must fill exactly.
void read(sequence_header_t& sh, uint8_t const* payload, std::size_t size);

// Appends one OBU with a size field; the extension header only when both
// ids fit it (0xFF for none).
void write_obu(std::vector<uint8_t>& out, uint8_t obu_type, std::vector<uint8_t> const& payload,
               uint8_t temporal_id, uint8_t spatial_id);

// Fills a fresh record from an 'av1C' payload (box header excluded).
void av1C_read(av1C_t& av1C, uint8_t const* payload, std::size_t size);

void get_width_height(av1C_t const& av1C, uint32_t& width, uint32_t& height);
// The first sequence header's colour, or the default without one.
colr_t get_colr(av1C_t const& av1C);
std::string output_video_codec_format(av1C_t const& av1C);

// One OBU of a sample: its size, whether it carries tile data, and the
// bits of its header and size field, which stay in the clear.
subs_t::subsample_t read(av1C_t const& av1C, obu_t const& obu);

}  // namespace av1
}  // namespace orvex
