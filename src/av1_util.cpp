/*
 * Reads and writes the AV1 side of an MP4 sample entry: LEB128 sizes, single OBUs and runs of
 * them, the sequence header OBU bit by bit, and the 'av1C' record that carries such OBUs.
 * av1C_read walks the record's OBUs with obu_reader, parses each sequence header through read(),
 * which runs read_sequence_header_obu and read_trailing_bits, and collects the metadata.
 * get_config_obus goes the other way: write_sequence_header_obu, then write_trailing_bits, then
 * write_obu. Readers and writers of each syntax element mirror each other, so a field read only
 * under some condition is written only under the same condition. Every size or bit taken from
 * input goes through ORVEX_PARSE_CHECK; every rule the caller must keep when writing goes through
 * ORVEX_CHECK.
 */
#include "av1_util.hpp"

#include <bit>
#include <cstdint>

namespace orvex::av1 {

// Counts bytes up to and including the first one whose high bit is clear, stopping at 8 even if
// the eighth still has it set. Each byte is bounds-checked before it is read, so a run of
// continuation bytes at the end of the range fails the parse instead of overreading.
uint32_t sizeof_leb128(uint8_t const* first, uint8_t const* last) {
  uint32_t Leb128Bytes = 0;
  for (;;) {
    ORVEX_PARSE_CHECK(Leb128Bytes < std::distance(first, last));
    uint8_t byte = first[Leb128Bytes++];
    if (!(byte & 0x80) || Leb128Bytes == 8) return Leb128Bytes;
  }
}

// Each byte gives 7 bits, least significant group first. For example, bytes 0xAC 0x02 give 0x2C +
// (2 << 7) = 300. The sum is kept in 64 bits so eight groups (56 bits) cannot overflow, and
// anything above 32 bits is refused.
uint32_t read_leb128(uint8_t const* first, uint8_t const* last) {
  uint32_t n = sizeof_leb128(first, last);
  uint64_t value = 0;
  for (uint32_t i = 0; i != n; ++i) value |= uint64_t(first[i] & 0x7F) << (7 * i);
  ORVEX_PARSE_CHECK(value <= UINT32_MAX);
  return static_cast<uint32_t>(value);
}

// The header byte must be stored before get_size runs, because get_size reads extension_flag and
// has_size_field from it. With size 0 the header stays 0, and get_size's check of at least one
// byte fails.
obu_t::obu_t(uint8_t const* data, std::size_t size) : data_(data) {
  if (size != 0) header_ = data[0];
  size_ = get_size(size);
  ORVEX_PARSE_CHECK(forbidden_bit() == 0);
  ORVEX_PARSE_CHECK(reserved_1bit() == 0);
  if (extension_flag()) {
    // Safe to index: get_size has already checked that size covers the second header byte when the
    // extension flag is set.
    uint8_t extension = data[1];
    temporal_id_ = extension >> 5;
    spatial_id_ = (extension >> 3) & 3;
    uint8_t extension_header_reserved_3bits = extension & 7;
    ORVEX_PARSE_CHECK(extension_header_reserved_3bits == 0);
  }
}

// Without a size field, the OBU is everything left in the range. With one, the total is header
// bytes plus LEB128 bytes plus the coded payload length, and it must fit in size. For example, a
// header with no extension followed by 0x05 gives 1 + 1 + 5 = 7 bytes. leb128_size_ is set here
// and later feeds header_size().
uint32_t obu_t::get_size(std::size_t size) {
  ORVEX_PARSE_CHECK(size >= 1 + extension_flag());
  uint32_t header = 1u + extension_flag();
  if (!has_size_field()) {
    ORVEX_PARSE_CHECK(size <= UINT32_MAX);
    return static_cast<uint32_t>(size);
  }
  uint8_t const* leb = data_ + header;
  leb128_size_ = sizeof_leb128(leb, data_ + size);
  // Taken in 64 bits: a size field near 2^32 must not wrap into a small total.
  uint64_t size_field = uint64_t(header) + leb128_size_ + read_leb128(leb, data_ + size);
  ORVEX_PARSE_CHECK(size_field <= size);
  return static_cast<uint32_t>(size_field);
}

// Builds the OBU again from the current position, rather than keeping the one operator* returned.
// A bad OBU therefore fails here as well as on dereference.
obu_reader::const_iterator& obu_reader::const_iterator::operator++() {
  obu_t obu(p_, static_cast<std::size_t>(last_ - p_));
  uint8_t const* next = p_ + obu.size_;  // the view keeps the OBU within the range
  ORVEX_PARSE_CHECK(next <= last_);
  p_ = next;
  return *this;
}

namespace {

// Reads a run of zero bits up to a 1, then that many bits. For example, 0001 followed by 010 gives
// 2 + 8 - 1 = 9. A run of 32 or more yields UINT32_MAX without reading any value bits.
uint32_t read_uvlc(bitstream_t& is) {
  uint32_t leadingZeros = 0;
  while (is.read_bit() == 0) ++leadingZeros;  // the reader's end bounds the run
  if (leadingZeros >= 32) return UINT32_MAX;
  uint32_t value = is.read_bits(leadingZeros);
  return static_cast<uint32_t>(value + (uint64_t(1) << leadingZeros) - 1);
}

// The inverse of read_uvlc. For 9, code is 10 (binary 1010) and n is 3: three zeros, a 1 standing
// for the top bit of code, then code's low 3 bits, 010. UINT32_MAX is written as the 32-zero run,
// which read_uvlc maps back to it.
void write_uvlc(bit_writer_t& os, uint32_t value) {
  if (value == UINT32_MAX) {
    os.write_bits(32, 0);
    os.write_bit(1);
    return;
  }
  uint64_t code = uint64_t(value) + 1;
  uint32_t n = static_cast<uint32_t>(std::bit_width(code)) - 1;
  os.write_bits(n, 0);
  os.write_bit(1);
  os.write_bits(n, code);
}

// The fewest bits that hold v (at least one).
uint32_t bits_for(uint32_t v) { return v == 0 ? 1 : static_cast<uint32_t>(std::bit_width(v)); }

// Used only for fields of at most 8 bits, so the narrowing keeps the whole value.
uint8_t bits8(bitstream_t& is, uint32_t n) { return static_cast<uint8_t>(is.read_bits(n)); }

}  // namespace

// Profile 2 with the high bit depth bit set reads one more bit to choose 12 or 10; every other
// profile gives 10 or 8. Profile 1 never codes mono_chrome and is always colour.
void read_color_config(sequence_header_t& sh, bitstream_t& is) {
  uint8_t high_bitdepth = bits8(is, 1);
  if (sh.seq_profile_ == 2 && high_bitdepth) {
    uint8_t twelve_bit = bits8(is, 1);
    sh.BitDepth_ = twelve_bit ? 12 : 10;
  } else {
    sh.BitDepth_ = high_bitdepth ? 10 : 8;
  }
  sh.mono_chrome_ = sh.seq_profile_ == 1 ? 0 : bits8(is, 1);
  sh.color_description_present_flag_ = bits8(is, 1);
  if (sh.color_description_present_flag_) {
    sh.color_primaries_ = is.read_bits(8);
    sh.transfer_characteristics_ = is.read_bits(8);
    sh.matrix_coefficients_ = is.read_bits(8);
  } else {
    // Without a colour description, all three fields take 2. The writer then writes none of them,
    // so these values do not come back out.
    sh.color_primaries_ = 2;
    sh.transfer_characteristics_ = 2;
    sh.matrix_coefficients_ = 2;
  }
  // Monochrome ends color_config early: no subsampling or separate_uv_delta_q bits follow, so both
  // are set here to their implied values.
  if (sh.mono_chrome_) {
    sh.color_range_ = bits8(is, 1);
    sh.subsampling_x_ = 1;
    sh.subsampling_y_ = 1;
    sh.chroma_sample_position_ = chroma_sample_position_t::UNKNOWN;
    sh.separate_uv_delta_q_ = 0;
    return;
  }
  // For this one primaries/transfer/matrix triple the syntax codes neither range nor subsampling:
  // full range and no chroma subsampling are implied.
  if (sh.color_primaries_ == 1 && sh.transfer_characteristics_ == 13 &&
      sh.matrix_coefficients_ == 0) {
    sh.color_range_ = 1;
    sh.subsampling_x_ = 0;
    sh.subsampling_y_ = 0;
  } else {
    sh.color_range_ = bits8(is, 1);
    // Subsampling is implied by profile: profile 0 is 4:2:0, profile 1 is 4:4:4. Profile 2 reads
    // it only at 12 bits, and y is read only when x is subsampled. Otherwise profile 2 gets x=1,
    // y=0.
    if (sh.seq_profile_ == 0) {
      sh.subsampling_x_ = 1;
      sh.subsampling_y_ = 1;
    } else if (sh.seq_profile_ == 1) {
      sh.subsampling_x_ = 0;
      sh.subsampling_y_ = 0;
    } else if (sh.BitDepth_ == 12) {
      sh.subsampling_x_ = bits8(is, 1);
      sh.subsampling_y_ = sh.subsampling_x_ ? bits8(is, 1) : 0;
    } else {
      sh.subsampling_x_ = 1;
      sh.subsampling_y_ = 0;
    }
    // Sample position is coded only for 4:2:0. The reserved value fails the parse.
    if (sh.subsampling_x_ && sh.subsampling_y_) {
      sh.chroma_sample_position_ = static_cast<chroma_sample_position_t>(is.read_bits(2));
      ORVEX_PARSE_CHECK(sh.chroma_sample_position_ != chroma_sample_position_t::RESERVED);
    }
  }
  sh.separate_uv_delta_q_ = bits8(is, 1);
}

// Must write exactly the bits read_color_config reads, in the same order. high_bitdepth is set for
// both 10 and 12 bits, and twelve_bit follows only in profile 2.
void write_color_config(bit_writer_t& os, sequence_header_t const& sh) {
  bool const high_bitdepth = sh.BitDepth_ > 8;
  os.write_bit(high_bitdepth);
  if (sh.seq_profile_ == 2 && high_bitdepth) os.write_bit(sh.BitDepth_ == 12);
  if (sh.seq_profile_ != 1) os.write_bit(sh.mono_chrome_);
  os.write_bit(sh.color_description_present_flag_);
  if (sh.color_description_present_flag_) {
    os.write_bits(8, sh.color_primaries_);
    os.write_bits(8, sh.transfer_characteristics_);
    os.write_bits(8, sh.matrix_coefficients_);
  }
  if (sh.mono_chrome_) {
    os.write_bit(sh.color_range_);
    return;
  }
  if (sh.color_primaries_ == 1 && sh.transfer_characteristics_ == 13 &&
      sh.matrix_coefficients_ == 0) {
    // range and subsampling are implied
  } else {
    os.write_bit(sh.color_range_);
    // For profiles 0 and 1 the subsampling is not written but implied, so the stored values must
    // already match what a reader will derive.
    if (sh.seq_profile_ == 0) {
      ORVEX_CHECK(sh.subsampling_x_ == 1);
      ORVEX_CHECK(sh.subsampling_y_ == 1);
    } else if (sh.seq_profile_ == 1) {
      ORVEX_CHECK(sh.subsampling_x_ == 0);
      ORVEX_CHECK(sh.subsampling_y_ == 0);
    } else if (sh.BitDepth_ == 12) {
      os.write_bit(sh.subsampling_x_);
      if (sh.subsampling_x_) os.write_bit(sh.subsampling_y_);
    }
    if (sh.subsampling_x_ && sh.subsampling_y_)
      os.write_bits(2, static_cast<uint32_t>(sh.chroma_sample_position_));
  }
  os.write_bit(sh.separate_uv_delta_q_);
}

// Fills sh in bitstream order. Fields the syntax omits, such as those of the reduced still picture
// header, are set to the values the syntax implies. Fields it leaves conditional without an
// implied value keep what sh already held.
void read_sequence_header_obu(sequence_header_t& sh, bitstream_t& is) {
  sh.seq_profile_ = bits8(is, 3);
  ORVEX_PARSE_CHECK(sh.seq_profile_ <= 2 && "values 3 to 7 are reserved");
  sh.still_picture_ = bits8(is, 1);
  sh.reduced_still_picture_header_ = bits8(is, 1);
  // A reduced still picture header is only allowed on a still picture.
  ORVEX_PARSE_CHECK(!sh.reduced_still_picture_header_ || sh.still_picture_);
  if (sh.reduced_still_picture_header_) {
    sh.timing_info_present_flag_ = 0;
    sh.decoder_model_info_present_flag_ = 0;
    sh.initial_display_delay_present_flag_ = 0;
    sh.operating_points_cnt_minus_1_ = 0;
    sh.operating_point_idc_[0] = 0;
    sh.seq_level_idx_[0] = bits8(is, 5);
    sh.seq_tier_[0] = 0;
    sh.decoder_model_present_for_this_op_[0] = 0;
    sh.initial_display_delay_present_for_this_op_[0] = 0;
  } else {
    sh.timing_info_present_flag_ = bits8(is, 1);
    if (sh.timing_info_present_flag_) {
      sh.num_units_in_display_tick_ = is.read_bits(32);
      sh.time_scale_ = is.read_bits(32);
      sh.equal_picture_interval_ = bits8(is, 1);
      if (sh.equal_picture_interval_) sh.num_ticks_per_picture_minus_1_ = read_uvlc(is);
      sh.decoder_model_info_present_flag_ = bits8(is, 1);
      if (sh.decoder_model_info_present_flag_) {
        sh.buffer_delay_length_minus_1_ = bits8(is, 5);
        sh.num_units_in_decoding_tick_ = is.read_bits(32);
        sh.buffer_removal_time_length_minus_1_ = bits8(is, 5);
        sh.frame_presentation_time_length_minus_1_ = bits8(is, 5);
      }
    } else {
      sh.decoder_model_info_present_flag_ = 0;
    }
    sh.initial_display_delay_present_flag_ = bits8(is, 1);
    sh.operating_points_cnt_minus_1_ = is.read_bits(5);  // at most 31: the tables hold 33
    for (uint32_t i = 0; i <= sh.operating_points_cnt_minus_1_; ++i) {
      sh.operating_point_idc_[i] = static_cast<uint16_t>(is.read_bits(12));
      sh.seq_level_idx_[i] = bits8(is, 5);
      // Tier is coded only for levels above 7; lower levels get tier 0.
      sh.seq_tier_[i] = sh.seq_level_idx_[i] > 7 ? bits8(is, 1) : 0;
      sh.decoder_model_present_for_this_op_[i] = 0;
      if (sh.decoder_model_info_present_flag_) {
        sh.decoder_model_present_for_this_op_[i] = bits8(is, 1);
        if (sh.decoder_model_present_for_this_op_[i]) {
          // buffer_delay_length_minus_1 is 5 bits, so the delays are 1 to 32 bits wide.
          uint32_t n = sh.buffer_delay_length_minus_1_ + 1u;
          sh.decoder_buffer_delay_[i] = is.read_bits(n);
          sh.encoder_buffer_delay_[i] = is.read_bits(n);
          sh.low_delay_mode_flag_[i] = bits8(is, 1);
        }
      }
      sh.initial_display_delay_present_for_this_op_[i] = 0;
      if (sh.initial_display_delay_present_flag_) {
        sh.initial_display_delay_present_for_this_op_[i] = bits8(is, 1);
        if (sh.initial_display_delay_present_for_this_op_[i])
          sh.initial_display_delay_minus_1_[i] = bits8(is, 4);
      }
    }
  }
  // Each dimension's bit count is coded minus 1 in 4 bits, so 1 to 16 bits. The value is coded
  // minus 1, so the largest is 65536.
  uint32_t frame_width_bits_minus_1 = is.read_bits(4);
  uint32_t frame_height_bits_minus_1 = is.read_bits(4);
  sh.max_frame_width_ = is.read_bits(frame_width_bits_minus_1 + 1) + 1;
  sh.max_frame_height_ = is.read_bits(frame_height_bits_minus_1 + 1) + 1;
  sh.frame_id_numbers_present_flag_ = sh.reduced_still_picture_header_ ? 0 : bits8(is, 1);
  if (sh.frame_id_numbers_present_flag_) {
    sh.delta_frame_id_length_minus_2_ = bits8(is, 4);
    sh.additional_frame_id_length_minus_1_ = bits8(is, 3);
  }
  sh.use_128x128_superblock_ = bits8(is, 1);
  sh.enable_filter_intra_ = bits8(is, 1);
  sh.enable_intra_edge_filter_ = bits8(is, 1);
  if (sh.reduced_still_picture_header_) {
    sh.enable_interintra_compound_ = 0;
    sh.enable_masked_compound_ = 0;
    sh.enable_warped_motion_ = 0;
    sh.enable_dual_filter_ = 0;
    sh.enable_order_hint_ = 0;
    sh.enable_jnt_comp_ = 0;
    sh.enable_ref_frame_mvs_ = 0;
    sh.seq_force_screen_content_tools_ = SELECT_SCREEN_CONTENT_TOOLS;
    sh.seq_force_integer_mv_ = SELECT_INTEGER_MV;
    sh.order_hint_bits_minus_1_ = 0;
  } else {
    sh.enable_interintra_compound_ = bits8(is, 1);
    sh.enable_masked_compound_ = bits8(is, 1);
    sh.enable_warped_motion_ = bits8(is, 1);
    sh.enable_dual_filter_ = bits8(is, 1);
    sh.enable_order_hint_ = bits8(is, 1);
    if (sh.enable_order_hint_) {
      sh.enable_jnt_comp_ = bits8(is, 1);
      sh.enable_ref_frame_mvs_ = bits8(is, 1);
    } else {
      sh.enable_jnt_comp_ = 0;
      sh.enable_ref_frame_mvs_ = 0;
    }
    uint8_t seq_choose_screen_content_tools = bits8(is, 1);
    // A set choose bit stores SELECT_SCREEN_CONTENT_TOOLS (2). Otherwise the next bit, 0 or 1, is
    // the forced value.
    sh.seq_force_screen_content_tools_ =
        seq_choose_screen_content_tools ? SELECT_SCREEN_CONTENT_TOOLS : bits8(is, 1);
    // Integer-MV signalling is present whenever screen content tools are not forced off, including
    // when they are left to select (2).
    if (sh.seq_force_screen_content_tools_ > 0) {
      uint8_t seq_choose_integer_mv = bits8(is, 1);
      sh.seq_force_integer_mv_ = seq_choose_integer_mv ? SELECT_INTEGER_MV : bits8(is, 1);
    } else {
      sh.seq_force_integer_mv_ = SELECT_INTEGER_MV;
    }
    sh.order_hint_bits_minus_1_ = sh.enable_order_hint_ ? bits8(is, 3) : 0;
  }
  sh.enable_superres_ = bits8(is, 1);
  sh.enable_cdef_ = bits8(is, 1);
  sh.enable_restoration_ = bits8(is, 1);
  read_color_config(sh, is);
  sh.film_grain_params_present_ = bits8(is, 1);
}

// The writer does not keep the source's field widths. Frame sizes use the fewest bits, so a
// re-written header may differ in bytes from the one read while holding the same values.
void write_sequence_header_obu(bit_writer_t& os, sequence_header_t const& sh) {
  ORVEX_CHECK(sh.seq_profile_ <= 2 && "values 3 to 7 are reserved");
  // The count is written in 5 bits, so it must stay below 32; this also keeps the loop within the
  // 33-entry tables.
  ORVEX_CHECK(sh.operating_points_cnt_minus_1_ < 32);
  os.write_bits(3, sh.seq_profile_);
  os.write_bit(sh.still_picture_);
  os.write_bit(sh.reduced_still_picture_header_);
  if (sh.reduced_still_picture_header_) {
    os.write_bits(5, sh.seq_level_idx_[0]);
  } else {
    os.write_bit(sh.timing_info_present_flag_);
    if (sh.timing_info_present_flag_) {
      os.write_bits(32, sh.num_units_in_display_tick_);
      os.write_bits(32, sh.time_scale_);
      os.write_bit(sh.equal_picture_interval_);
      if (sh.equal_picture_interval_) write_uvlc(os, sh.num_ticks_per_picture_minus_1_);
      os.write_bit(sh.decoder_model_info_present_flag_);
      if (sh.decoder_model_info_present_flag_) {
        os.write_bits(5, sh.buffer_delay_length_minus_1_);
        os.write_bits(32, sh.num_units_in_decoding_tick_);
        os.write_bits(5, sh.buffer_removal_time_length_minus_1_);
        os.write_bits(5, sh.frame_presentation_time_length_minus_1_);
      }
    }
    os.write_bit(sh.initial_display_delay_present_flag_);
    os.write_bits(5, sh.operating_points_cnt_minus_1_);
    for (uint32_t i = 0; i <= sh.operating_points_cnt_minus_1_; ++i) {
      os.write_bits(12, sh.operating_point_idc_[i]);
      os.write_bits(5, sh.seq_level_idx_[i]);
      if (sh.seq_level_idx_[i] > 7) os.write_bit(sh.seq_tier_[i]);
      if (sh.decoder_model_info_present_flag_) {
        os.write_bit(sh.decoder_model_present_for_this_op_[i]);
        if (sh.decoder_model_present_for_this_op_[i]) {
          uint32_t n = sh.buffer_delay_length_minus_1_ + 1u;
          os.write_bits(n, sh.decoder_buffer_delay_[i]);
          os.write_bits(n, sh.encoder_buffer_delay_[i]);
          os.write_bit(sh.low_delay_mode_flag_[i]);
        }
      }
      if (sh.initial_display_delay_present_flag_) {
        os.write_bit(sh.initial_display_delay_present_for_this_op_[i]);
        if (sh.initial_display_delay_present_for_this_op_[i])
          os.write_bits(4, sh.initial_display_delay_minus_1_[i]);
      }
    }
  }
  // Width and height are written minus 1, so 0 is refused. For 1920, 1919 needs 11 bits: 10 goes
  // in the 4-bit count and 1919 in 11 bits.
  ORVEX_CHECK(sh.max_frame_width_ >= 1 && sh.max_frame_height_ >= 1);
  uint32_t width_bits = bits_for(sh.max_frame_width_ - 1);
  uint32_t height_bits = bits_for(sh.max_frame_height_ - 1);
  ORVEX_CHECK(width_bits <= 16 && height_bits <= 16);
  os.write_bits(4, width_bits - 1);
  os.write_bits(4, height_bits - 1);
  os.write_bits(width_bits, sh.max_frame_width_ - 1);
  os.write_bits(height_bits, sh.max_frame_height_ - 1);
  if (!sh.reduced_still_picture_header_) os.write_bit(sh.frame_id_numbers_present_flag_);
  if (sh.frame_id_numbers_present_flag_) {
    os.write_bits(4, sh.delta_frame_id_length_minus_2_);
    os.write_bits(3, sh.additional_frame_id_length_minus_1_);
  }
  os.write_bit(sh.use_128x128_superblock_);
  os.write_bit(sh.enable_filter_intra_);
  os.write_bit(sh.enable_intra_edge_filter_);
  if (!sh.reduced_still_picture_header_) {
    os.write_bit(sh.enable_interintra_compound_);
    os.write_bit(sh.enable_masked_compound_);
    os.write_bit(sh.enable_warped_motion_);
    os.write_bit(sh.enable_dual_filter_);
    os.write_bit(sh.enable_order_hint_);
    if (sh.enable_order_hint_) {
      os.write_bit(sh.enable_jnt_comp_);
      os.write_bit(sh.enable_ref_frame_mvs_);
    }
    // SELECT_SCREEN_CONTENT_TOOLS becomes a set choose bit with no value after it; 0 or 1 becomes
    // a clear choose bit followed by that value.
    bool const choose_tools = sh.seq_force_screen_content_tools_ == SELECT_SCREEN_CONTENT_TOOLS;
    os.write_bit(choose_tools);
    if (!choose_tools) os.write_bit(sh.seq_force_screen_content_tools_);
    if (sh.seq_force_screen_content_tools_ > 0) {
      bool const choose_mv = sh.seq_force_integer_mv_ == SELECT_INTEGER_MV;
      os.write_bit(choose_mv);
      if (!choose_mv) os.write_bit(sh.seq_force_integer_mv_);
    }
    if (sh.enable_order_hint_) os.write_bits(3, sh.order_hint_bits_minus_1_);
  }
  os.write_bit(sh.enable_superres_);
  os.write_bit(sh.enable_cdef_);
  os.write_bit(sh.enable_restoration_);
  write_color_config(os, sh);
  os.write_bit(sh.film_grain_params_present_);
}

// A single 1 bit, then 0 bits up to the next byte boundary. Any other pattern fails the parse.
void read_trailing_bits(bitstream_t& is) {
  uint32_t trailing_one_bit = is.read_bit();
  ORVEX_PARSE_CHECK(trailing_one_bit);
  while (!byte_aligned(is)) {
    uint32_t trailing_zero_bit = is.read_bit();
    ORVEX_PARSE_CHECK(!trailing_zero_bit);
  }
}

void write_trailing_bits(bit_writer_t& os) {
  os.write_bit(1);
  while (!byte_aligned(os)) os.write_bit(0);
}

// The header plus its trailing bits must end exactly at the payload's last bit. Extra bytes after
// the trailing bits are refused, as is a payload that ends early.
void read(sequence_header_t& sh, uint8_t const* payload, std::size_t size) {
  bitstream_t is(payload, payload + size);
  read_sequence_header_obu(sh, is);
  read_trailing_bits(is);
  ORVEX_PARSE_CHECK(is.tell() == 8*size && "sequence header OBU size mismatch");
}

void read(metadata_t& metadata, uint8_t const* payload, std::size_t size) {
  // The two type bytes must be there. get_config_obus writes the type back high byte first,
  // followed by data_ unchanged.
  ORVEX_PARSE_CHECK(size >= 2);
  metadata.metadata_type_ = read_16(payload);
  metadata.data_.assign(payload + 2, payload + size);
}

void write_obu(std::vector<uint8_t>& out, uint8_t obu_type, std::vector<uint8_t> const& payload,
               uint8_t temporal_id, uint8_t spatial_id) {
  // Passing 0xFF for either id, as get_config_obus does, leaves out the extension header.
  bool const extension = temporal_id < 8 && spatial_id < 4;
  // The 0x02 bit is has_size_field: the OBU is always written with a LEB128 size.
  out.push_back(static_cast<uint8_t>((obu_type & 0x0F) << 3 | (extension ? 0x04 : 0) | 0x02));
  if (extension) out.push_back(static_cast<uint8_t>(temporal_id << 5 | spatial_id << 3));
  std::size_t n = payload.size();
  // Emits payload.size() as LEB128 with the fewest bytes. For example, 300 gives 0xAC 0x02, and an
  // empty payload gives the single byte 0x00.
  do {
    uint8_t byte = n & 0x7F;
    n >>= 7;
    out.push_back(n != 0 ? static_cast<uint8_t>(byte | 0x80) : byte);
  } while (n != 0);
  out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<uint8_t> av1C_t::get_config_obus() const {
  std::vector<uint8_t> out;
  // Only a capacity hint; the vector grows as needed.
  out.reserve(256 * sequence_headers_.size());
  for (sequence_header_t const& sh : sequence_headers_) {
    std::vector<uint8_t> payload;
    vector_writer sink(payload);
    bit_writer_t os(sink);
    write_sequence_header_obu(os, sh);
    write_trailing_bits(os);
    // write_trailing_bits pads to a byte, so the payload must end on a whole byte before it is
    // framed.
    ORVEX_CHECK((os.tell() & 7) == 0);
    write_obu(out, OBU_SEQUENCE_HEADER, payload, 0xFF, 0xFF);
  }
  for (metadata_t const& metadata : metadatas_) {
    std::vector<uint8_t> payload{static_cast<uint8_t>(metadata.metadata_type_ >> 8),
                                 static_cast<uint8_t>(metadata.metadata_type_)};
    payload.insert(payload.end(), metadata.data_.begin(), metadata.data_.end());
    write_obu(out, OBU_METADATA, payload, 0xFF, 0xFF);
  }
  return out;
}

void av1C_read(av1C_t& av1C, uint8_t const* payload, std::size_t size) {
  // Five bytes cover both layouts: four fixed bytes in the marker form, and version, flags and
  // delay byte in the full-box form.
  ORVEX_PARSE_CHECK(size >= 4 + 1);
  uint8_t const* const box_end = payload + size;
  uint8_t const marker = payload[0] >> 7;
  uint8_t const version = payload[0] & 0x7F;
  uint8_t const* p;
  uint8_t delay_byte;
  if (marker) {
    // The marker form packs the sequence header's profile, level, tier and colour summary into
    // bytes 1 and 2.
    av1C.seq_profile_ = payload[1] >> 5;
    av1C.seq_level_idx_0_ = payload[1] & 0x1F;
    av1C.seq_tier_0_ = payload[2] >> 7;
    av1C.high_bitdepth_ = (payload[2] >> 6) & 1;
    av1C.twelve_bit_ = (payload[2] >> 5) & 1;
    av1C.monochrome_ = (payload[2] >> 4) & 1;
    av1C.chroma_subsampling_x_ = (payload[2] >> 3) & 1;
    av1C.chroma_subsampling_y_ = (payload[2] >> 2) & 1;
    av1C.chroma_sample_position_ = payload[2] & 3;
    delay_byte = payload[3];
    p = payload + 4;
  } else {
    // The earlier full-box form: version and flags, then the delay byte.
    ORVEX_PARSE_CHECK(version == 0);
    uint32_t flags = read_24(payload + 1);
    ORVEX_PARSE_CHECK(flags == 0);
    delay_byte = payload[4];
    p = payload + 5;
  }
  // The delay value is kept only when its present bit, bit 4, is set. Otherwise
  // initial_presentation_delay_minus_one_ keeps its prior value.
  av1C.initial_presentation_delay_present_ = (delay_byte >> 4) & 1;
  if (av1C.initial_presentation_delay_present_)
    av1C.initial_presentation_delay_minus_one_ = delay_byte & 0x0F;

  obu_reader obus(p, box_end);
  // OBU types other than sequence header and metadata are stepped over without parsing their
  // payloads.
  for (auto it = obus.begin(); it != obus.end(); ++it) {
    obu_t const obu = *it;
    if (obu.obu_type() == OBU_SEQUENCE_HEADER) {
      // Sequence headers must all come before any metadata OBU, matching the order get_config_obus
      // writes.
      ORVEX_PARSE_CHECK(av1C.metadatas_.empty());
      sequence_header_t sh;
      read(sh, obu.payload(), obu.payload_size());
      av1C.sequence_headers_.push_back(sh);
    } else if (obu.obu_type() == OBU_METADATA) {
      metadata_t metadata;
      read(metadata, obu.payload(), obu.payload_size());
      av1C.metadatas_.push_back(std::move(metadata));
    }
  }

  // With version 0, including every full-box record, the summary fields come from the first
  // sequence header rather than the record's own bytes. Both 10 and 12 bits set high_bitdepth_.
  if (version == 0 && !av1C.sequence_headers_.empty()) {
    sequence_header_t const& sh = av1C.sequence_headers_.front();
    av1C.seq_profile_ = sh.seq_profile_;
    av1C.seq_level_idx_0_ = sh.seq_level_idx_[0];
    av1C.seq_tier_0_ = sh.seq_tier_[0];
    av1C.high_bitdepth_ = sh.BitDepth_ > 9;
    av1C.twelve_bit_ = sh.BitDepth_ == 12;
    av1C.monochrome_ = sh.mono_chrome_;
    av1C.chroma_subsampling_x_ = sh.subsampling_x_;
    av1C.chroma_subsampling_y_ = sh.subsampling_y_;
    av1C.chroma_sample_position_ = static_cast<uint8_t>(sh.chroma_sample_position_);
  }
}

// Takes the maximum frame dimensions of the first sequence header, and fails the parse when there
// is none.
void get_width_height(av1C_t const& av1C, uint32_t& width, uint32_t& height) {
  ORVEX_PARSE_CHECK(!av1C.sequence_headers_.empty() && "av1C config OBUs missing sequence header");
  sequence_header_t const& sh = av1C.sequence_headers_.front();
  width = sh.max_frame_width_;
  height = sh.max_frame_height_;
}

// full_range_flag_ is set only when color_range_ is exactly 1.
colr_t get_colr(av1C_t const& av1C) {
  colr_t colr;
  if (!av1C.sequence_headers_.empty()) {
    sequence_header_t const& sh = av1C.sequence_headers_.front();
    colr.colour_primaries_ = sh.color_primaries_;
    colr.transfer_characteristics_ = sh.transfer_characteristics_;
    colr.matrix_coefficients_ = sh.matrix_coefficients_;
    colr.full_range_flag_ = sh.color_range_ == 1;
  }
  return colr;
}

// Builds profile.levelTier.depth.mono.xyPos, then .primaries.transfer.matrix.range only when a
// colour description was coded. For profile 0, level 8, main tier, 10-bit 4:2:0 with position 0
// the result is "0.08M.10.0.110".
std::string output_video_codec_format(av1C_t const& av1C) {
  ORVEX_PARSE_CHECK(!av1C.sequence_headers_.empty() && "av1C config OBUs missing sequence header");
  sequence_header_t const& sh = av1C.sequence_headers_.front();
  std::string codec = single_digit_decimal(sh.seq_profile_);
  codec += '.';
  codec += double_digit_decimal(sh.seq_level_idx_[0]);
  codec += sh.seq_tier_[0] ? 'H' : 'M';
  codec += '.';
  codec += double_digit_decimal(sh.BitDepth_);
  codec += '.';
  codec += single_digit_decimal(sh.mono_chrome_);
  codec += '.';
  codec += single_digit_decimal(sh.subsampling_x_);
  codec += single_digit_decimal(sh.subsampling_y_);
  // The position digit is coded only for 4:2:0; other layouts give "0".
  codec += sh.subsampling_x_ && sh.subsampling_y_
               ? single_digit_decimal(static_cast<uint8_t>(sh.chroma_sample_position_))
               : std::string("0");
  if (sh.color_description_present_flag_) {
    codec += '.';
    codec += double_digit_decimal(static_cast<uint8_t>(sh.color_primaries_));
    codec += '.';
    codec += double_digit_decimal(static_cast<uint8_t>(sh.transfer_characteristics_));
    codec += '.';
    codec += double_digit_decimal(static_cast<uint8_t>(sh.matrix_coefficients_));
    codec += '.';
    codec += single_digit_decimal(sh.color_range_);
  }
  return codec;
}

// The whole OBU is one subsample. Its header and size-field bits are reported as the clear prefix.
// Tile group, frame and tile list OBUs get a nonzero codec_specific_parameters_; every other type
// keeps the default.
subs_t::subsample_t read(av1C_t const& /*av1C*/, obu_t const& obu) {
  subs_t::subsample_t unit;
  unit.size_ = obu.size_;
  uint32_t const type = obu.obu_type();
  if (type == OBU_TILE_GROUP || type == OBU_FRAME || type == OBU_TILE_LIST)
    unit.codec_specific_parameters_ = 0x20000000;
  unit.slice_data_offset_ = 8 * obu.header_size();
  // The sequence header is parsed only to fail on a malformed one. The parsed values are dropped.
  if (type == OBU_SEQUENCE_HEADER) {
    sequence_header_t scratch;
    read(scratch, obu.payload(), obu.payload_size());
  }
  return unit;
}

}  // namespace orvex::av1
