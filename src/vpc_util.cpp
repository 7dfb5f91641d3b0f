/*
 * Parses and writes the VP codec configuration record, and reads just enough of a VP9 frame's
 * uncompressed header to find where it ends. vpcC_read accepts both record layouts, while
 * vpcC_write always emits version 1 and checks its output length against vpcC_size. In the vp9
 * part, read walks the header syntax through small helpers that mostly consume and discard bits,
 * keeping only the fields that later frames or the caller need. frame_state_t carries the eight
 * reference frame sizes from one call to the next, so an inter frame's size depends on the frames
 * read before it.
 */
#include "vpc_util.hpp"

#include "mp4_memory_reader.hpp"

#include <algorithm>

namespace orvex::vpc {

void vpcC_read(vpcC_t& vpcC, uint8_t const* payload, std::size_t size) {
  ORVEX_PARSE_CHECK_IN(size >= 4, "Invalid vpcC box");
  uint8_t const* const box_end = payload + size;
  uint8_t const version = payload[0];
  // The first four bytes are version and flags. Only the version byte is looked at, and both
  // layouts start after them.
  uint8_t const* p = payload + 4;
  size -= 4;
  uint32_t codec_init_size;
  // Version 1 stores profile and level, then a byte packing bit depth (4 bits), chroma subsampling
  // (3) and full range (1), then one byte each for primaries, transfer and matrix, then a 16-bit
  // data size: 8 bytes in all.
  if (version != 0) {
    ORVEX_PARSE_CHECK_IN(size >= 8, "Invalid VPCodecConfigurationRecord box");
    vpcC.profile_ = p[0];
    vpcC.level_ = p[1];
    vpcC.bit_depth_ = p[2] >> 4;
    vpcC.chroma_subsampling_ = (p[2] >> 1) & 7;
    vpcC.video_full_range_flag_ = p[2] & 1;
    vpcC.colour_primaries_ = p[3];
    vpcC.transfer_characteristics_ = p[4];
    vpcC.matrix_coefficients_ = p[5];
    codec_init_size = read_16(p + 6);
    p += 8;
  } else {
    // Version 0 packs its colour fields into nibbles and bits over 6 bytes and has no matrix
    // coefficients, so matrix_coefficients_ keeps whatever value the record already had.
    ORVEX_PARSE_CHECK_IN(size >= 6, "Invalid VPCodecConfigurationRecord box");
    vpcC.profile_ = p[0];
    // The stored level is scaled by ten into the one-byte field, so 3 becomes 30. The product is
    // truncated to 8 bits.
    vpcC.level_ = static_cast<uint8_t>(p[1] * 10);
    vpcC.bit_depth_ = p[2] >> 4;
    vpcC.colour_primaries_ = p[2] & 0x0F;
    vpcC.chroma_subsampling_ = p[3] >> 4;
    vpcC.transfer_characteristics_ = (p[3] >> 1) & 7;
    vpcC.video_full_range_flag_ = p[3] & 1;
    codec_init_size = read_16(p + 4);
    p += 6;
  }
  // Compared as a count of bytes left, so that no pointer past the payload is formed.
  ORVEX_CHECK_FAILS_(ORVEX_415, codec_init_size <= static_cast<std::size_t>(box_end - p),
                     "p + codec_init_size <= box_end", ::orvex::throw_check_failed,
                     "Invalid codecInitializationDataSize in VPCodecConfigurationRecord");
}

uint32_t vpcC_size(vpcC_t const& vpcC) {
  // The 20 fixed bytes are an 8-byte box header, 4 bytes of version and flags, and the 8 field
  // bytes of version 1. The initialisation data comes on top of these.
  return static_cast<uint32_t>(vpcC.codec_initialization_data_.size()) + 20;
}

void vpcC_write(vpcC_t const& vpcC, memory_writer& writer) {
  // The data length must fit the 16-bit size field written below.
  ORVEX_CHECK(vpcC.codec_initialization_data_.size() <= UINT16_MAX);
  uint64_t const start = writer.pos_;
  // The header is written with a size still to be filled. The returned pointer to its size field
  // is patched once the real length is known, and the check against vpcC_size keeps the two
  // layouts in step.
  uint8_t* size_field = box_header_write(fourcc("vpcC"), writer);
  writer.write_u32(0x01000000);  // version 1, flags 0
  writer.write_u8(vpcC.profile_);
  writer.write_u8(vpcC.level_);
  writer.write_u8(static_cast<uint8_t>(vpcC.bit_depth_ << 4 | vpcC.chroma_subsampling_ << 1 |
                                       vpcC.video_full_range_flag_));
  writer.write_u8(static_cast<uint8_t>(vpcC.colour_primaries_));
  writer.write_u8(static_cast<uint8_t>(vpcC.transfer_characteristics_));
  writer.write_u8(static_cast<uint8_t>(vpcC.matrix_coefficients_));
  writer.write_u16(static_cast<uint16_t>(vpcC.codec_initialization_data_.size()));
  writer.write(vpcC.codec_initialization_data_);
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK(vpcC_size(vpcC) == atom_size);
  memory_writer(size_field, 4).write_u32(static_cast<uint32_t>(atom_size));
}

colr_t get_colr(vpcC_t const& vpcC) {
  colr_t colr;
  colr.colour_primaries_ = vpcC.colour_primaries_;
  colr.transfer_characteristics_ = vpcC.transfer_characteristics_;
  colr.matrix_coefficients_ = vpcC.matrix_coefficients_;
  colr.full_range_flag_ = vpcC.video_full_range_flag_ != 0;
  return colr;
}

std::string output_video_codec_format(vpcC_t const& vpcC) {
  std::string codec = double_digit_decimal(vpcC.profile_);
  codec += '.';
  codec += double_digit_decimal(vpcC.level_);
  codec += '.';
  codec += double_digit_decimal(vpcC.bit_depth_);
  // The short three-field form is used only when every optional field has its default: chroma 1,
  // the three colour codes 1 and full range 0. Otherwise all five are appended; for example,
  // primaries 9 with every other field at its default still adds five fields after profile, level
  // and depth.
  if (vpcC.chroma_subsampling_ != 1 || vpcC.colour_primaries_ != 1 ||
      vpcC.transfer_characteristics_ != 1 || vpcC.matrix_coefficients_ != 1 ||
      vpcC.video_full_range_flag_) {
    for (uint32_t value : {uint32_t{vpcC.chroma_subsampling_}, vpcC.colour_primaries_,
                           vpcC.transfer_characteristics_, vpcC.matrix_coefficients_,
                           uint32_t{vpcC.video_full_range_flag_}}) {
      codec += '.';
      // Saturated, so that a value past a byte fails the two-digit check.
      codec += double_digit_decimal(static_cast<uint8_t>(std::min<uint32_t>(value, 255)));
    }
  }
  return codec;
}

}  // namespace orvex::vpc

namespace orvex::vp9 {

namespace {

constexpr uint8_t KEY_FRAME = 0;
constexpr uint8_t CS_RGB = 7;
constexpr uint32_t MIN_TILE_WIDTH_B64 = 4;
constexpr uint32_t MAX_TILE_WIDTH_B64 = 64;

// Reads n bits and keeps the low byte. Every caller here passes at most 8.
uint8_t f(bitstream_t& is, uint32_t n) { return static_cast<uint8_t>(is.read_bits(n)); }

// su(n): n bits of magnitude, then the sign.
int8_t su(bitstream_t& is, uint32_t n) {
  // With n = 4, the bits 0101 followed by a sign bit of 1 give -5.
  int value = static_cast<int>(is.read_bits(n));
  return static_cast<int8_t>(is.read_bit() ? -value : value);
}

// Its checks are reported as the frame reader's own.
void frame_sync_code(bitstream_t& is) {
  uint32_t frame_sync_byte_0 = is.read_bits(8);
  ORVEX_PARSE_CHECK_IN(frame_sync_byte_0 == 0x49, "orvex::vp9::read");
  uint32_t frame_sync_byte_1 = is.read_bits(8);
  ORVEX_PARSE_CHECK_IN(frame_sync_byte_1 == 0x83, "orvex::vp9::read");
  uint32_t frame_sync_byte_2 = is.read_bits(8);
  ORVEX_PARSE_CHECK_IN(frame_sync_byte_2 == 0x42, "orvex::vp9::read");
}

// Only consumes the colour bits and stores none. Profiles 2 and 3 carry the bit-depth bit, and
// profiles 1 and 3 the extra subsampling or reserved bits.
void color_config(frame_state_t const& state, bitstream_t& is) {
  if (state.profile_ >= 2) is.read_bit();  // ten_or_twelve_bit
  uint8_t color_space = f(is, 3);
  if (color_space != CS_RGB) {
    is.read_bit();  // color_range
    if (state.profile_ == 1 || state.profile_ == 3) is.read_bits(3);  // subsampling, reserved
  } else if (state.profile_ == 1 || state.profile_ == 3) {
    is.read_bit();  // reserved_zero
  }
}

void compute_image_size(frame_state_t& state) {
  // Sizes in 8-pixel mode-info units and in 64-pixel superblocks, rounded up. A width of 1920
  // gives MiCols 240 and Sb64Cols 30.
  state.MiCols_ = (state.FrameWidth_ + 7) >> 3;
  state.MiRows_ = (state.FrameHeight_ + 7) >> 3;
  state.Sb64Cols_ = (state.MiCols_ + 7) >> 3;
  state.Sb64Rows_ = (state.MiRows_ + 7) >> 3;
}

void frame_size(frame_state_t& state, bitstream_t& is) {
  // The stored values are minus one, so sizes run from 1 to 65536.
  state.FrameWidth_ = is.read_bits(16) + 1;
  state.FrameHeight_ = is.read_bits(16) + 1;
  compute_image_size(state);
}

void render_size(bitstream_t& is) {
  if (is.read_bit()) is.read_bits(32);  // render_width_minus_1, render_height_minus_1
}

void frame_size_with_refs(frame_state_t& state, bitstream_t& is) {
  uint32_t found_ref = 0;
  // The first set found_ref bit takes that reference's size and stops the loop, so the remaining
  // found_ref bits are not read. If no bit is set, an explicit size follows in the stream.
  for (uint32_t i = 0; i < 3; ++i) {
    found_ref = is.read_bit();
    if (found_ref) {
      state.FrameWidth_ = state.RefFrameWidth_[state.ref_frame_idx_[i]];
      state.FrameHeight_ = state.RefFrameHeight_[state.ref_frame_idx_[i]];
      break;
    }
  }
  if (found_ref == 0)
    frame_size(state, is);
  else
    compute_image_size(state);
  render_size(is);
}

void loop_filter_params(bitstream_t& is) {
  is.read_bits(6 + 3);  // loop_filter_level, loop_filter_sharpness
  uint32_t loop_filter_delta_enabled = is.read_bit();
  // There are six optional deltas, four for references and two for modes. Each one present takes 7
  // bits through su.
  if (loop_filter_delta_enabled && is.read_bit()) {  // loop_filter_delta_update
    for (uint32_t i = 0; i < 4 + 2; ++i)  // ref deltas, then mode deltas
      if (is.read_bit()) su(is, 6);
  }
}

void quantization_params(frame_state_t& state, bitstream_t& is) {
  state.base_q_idx_ = f(is, 8);
  int8_t* const deltas[] = {&state.delta_q_y_dc_, &state.delta_q_uv_dc_, &state.delta_q_uv_ac_};
  for (int8_t* delta_q : deltas) *delta_q = is.read_bit() ? su(is, 4) : 0;
}

void read_prob(bitstream_t& is) {
  if (is.read_bit()) is.read_bits(8);
}

void segmentation_params(bitstream_t& is) {
  // Each feature value takes its listed bits plus a sign bit where signed. Feature 0 takes 9 bits
  // after its flag, and feature 3 takes none.
  static constexpr uint32_t segmentation_feature_bits[4] = {8, 6, 2, 0};
  static constexpr uint32_t segmentation_feature_signed[4] = {1, 1, 0, 0};
  if (!is.read_bit()) return;  // segmentation_enabled
  if (is.read_bit()) {         // segmentation_update_map
    for (uint32_t i = 0; i < 7; ++i) read_prob(is);
    uint32_t segmentation_temporal_update = is.read_bit();
    if (segmentation_temporal_update)
      for (uint32_t i = 0; i < 3; ++i) read_prob(is);
  }
  if (is.read_bit()) {  // segmentation_update_data
    is.read_bit();      // segmentation_abs_or_delta_update
    for (uint32_t i = 0; i < 8; ++i)
      for (uint32_t j = 0; j < 4; ++j)
        if (is.read_bit())  // feature_enabled
          is.read_bits(segmentation_feature_bits[j] + segmentation_feature_signed[j]);
  }
}

void tile_info(frame_state_t const& state, bitstream_t& is) {
  // minLog2 and maxLog2 bound the number of increment bits. For Sb64Cols 30, minLog2 stays 0 and
  // maxLog2 climbs to 3 (30 >> 3 = 3 < 4) and is lowered to 2. At most two increment bits are then
  // read, fewer if a 0 comes first.
  uint32_t minLog2 = 0;
  while ((MAX_TILE_WIDTH_B64 << minLog2) < state.Sb64Cols_) ++minLog2;
  uint32_t maxLog2 = 1;
  while ((state.Sb64Cols_ >> maxLog2) >= MIN_TILE_WIDTH_B64) ++maxLog2;
  --maxLog2;
  for (uint32_t tile_cols_log2 = minLog2; tile_cols_log2 < maxLog2; ++tile_cols_log2)
    if (!is.read_bit()) break;  // increment_tile_cols_log2
  if (is.read_bit()) is.read_bit();  // tile_rows_log2, increment_tile_rows_log2
}

}  // namespace

subs_t::subsample_t read(frame_state_t& state, uint8_t const* frame, std::size_t size) {
  // The frame length must fit the 32-bit size of the returned record.
  ORVEX_PARSE_CHECK(size <= UINT32_MAX);
  bitstream_t is(frame, frame + size);
  uint32_t frame_marker = is.read_bits(2);
  ORVEX_PARSE_CHECK(frame_marker == 2);
  uint8_t profile_low_bit = f(is, 1);
  uint8_t profile_high_bit = f(is, 1);
  // The low profile bit comes first in the stream.
  state.profile_ = static_cast<uint8_t>(profile_high_bit << 1 | profile_low_bit);
  if (state.profile_ == 3) is.read_bit();  // reserved_zero
  state.show_existing_frame_ = f(is, 1);
  // A frame that only shows an earlier one has no further header. Its refresh flags of 0 leave the
  // reference sizes untouched, and its header size is 0.
  if (state.show_existing_frame_) {
    state.frame_to_show_map_idx_ = f(is, 3);
    state.refresh_frame_flags_ = 0;
    state.header_size_in_bytes_ = 0;
  } else {
    state.frame_type_ = f(is, 1);
    state.show_frame_ = f(is, 1);
    state.error_resilient_mode_ = f(is, 1);
    bool frame_is_intra;
    if (state.frame_type_ == KEY_FRAME) {
      frame_sync_code(is);
      color_config(state, is);
      frame_size(state, is);
      render_size(is);
      // A key frame replaces all eight reference slots.
      state.refresh_frame_flags_ = 0xFF;
      state.intra_only_ = 0;
      frame_is_intra = true;
    } else {
      state.intra_only_ = state.show_frame_ ? 0 : f(is, 1);
      frame_is_intra = state.intra_only_;
      state.reset_frame_context_ = state.error_resilient_mode_ ? 0 : f(is, 2);
      if (state.intra_only_) {
        frame_sync_code(is);
        // An intra-only frame of profile 0 carries no colour config.
        if (state.profile_ > 0) color_config(state, is);
        state.refresh_frame_flags_ = f(is, 8);
        frame_size(state, is);
        render_size(is);
      } else {
        state.refresh_frame_flags_ = f(is, 8);
        for (uint32_t i = 0; i < 3; ++i) {
          state.ref_frame_idx_[i] = f(is, 3);
          state.ref_frame_sign_bias_[i] = f(is, 1);
        }
        frame_size_with_refs(state, is);
        state.allow_high_precision_mv_ = f(is, 1);
        if (!is.read_bit()) is.read_bits(2);  // is_filter_switchable, raw_interpolation_filter
      }
    }
    if (!state.error_resilient_mode_) {
      state.refresh_frame_context_ = f(is, 1);
      state.frame_parallel_decoding_mode_ = f(is, 1);
    } else {
      state.refresh_frame_context_ = 0;
      state.frame_parallel_decoding_mode_ = 1;
    }
    // The index is always read to keep the bit position, then forced to 0 for intra or
    // error-resilient frames.
    state.frame_context_idx_ = f(is, 2);
    if (frame_is_intra || state.error_resilient_mode_) state.frame_context_idx_ = 0;
    loop_filter_params(is);
    quantization_params(state, is);
    segmentation_params(is);
    tile_info(state, is);
    // This is the size of the compressed header that follows. It is recorded, while the clear
    // region returned below ends before that header.
    state.header_size_in_bytes_ = static_cast<uint16_t>(is.read_bits(16));
  }
  // The header is padded to a byte boundary with zero bits, and a one bit here is rejected.
  while (!byte_aligned(is)) {
    uint32_t zero_bit = is.read_bit();
    ORVEX_PARSE_CHECK(zero_bit == 0);
  }
  // Each set refresh flag copies this frame's size into that slot for later frames, so flags 0x05
  // update slots 0 and 2.
  for (uint32_t i = 0; i < 8; ++i) {
    if (state.refresh_frame_flags_ & (1u << i)) {
      state.RefFrameWidth_[i] = state.FrameWidth_;
      state.RefFrameHeight_[i] = state.FrameHeight_;
    }
  }
  subs_t::subsample_t unit;
  unit.size_ = static_cast<uint32_t>(size);
  // The position after alignment marks the end of the uncompressed header, while the record's size
  // covers the whole frame.
  unit.slice_data_offset_ = is.tell();
  return unit;
}

}  // namespace orvex::vp9
