/*
 * Splits an Annex B byte stream into NAL units and reads the H.264 syntax the runtime needs: SPS
 * fields, PPS and slice ids, and the Media SDK profile and level values. An internal RBSP bit
 * reader handles emulation prevention and records any failure in a sticky flag, so parsers can
 * read a whole run of fields and check that flag once. read_sps reports how far it got, which lets
 * parse_sps demand a whole SPS while parse_sps_size accepts one that is sound only up to its
 * picture size. A table of level limits is searched by CodecLevel.
 */
#include "mfxsw_h264.hpp"

#include <mfx/mfxstructures.h>

#include <algorithm>
#include <array>

namespace mfxsw {

// Scans for 00 00 01. Each unit runs from the byte after one start code to the next start code or
// the end of data, with trailing zero bytes trimmed. A unit that trims to nothing is dropped.
std::vector<nal_unit_t> split_annexb(std::span<const uint8_t> data) {
  std::vector<nal_unit_t> units;
  size_t const n = data.size();
  size_t begin = 0;       // first byte of the current unit
  size_t code_at = 0;     // offset of its start code
  bool open = false;
  auto close_unit = [&](size_t end) {
    // Trimming drops the leading zero of a following four-byte start code as well as any padding
    // zeros.
    while (end > begin && data[end - 1] == 0)
      --end;
    if (end > begin)
      units.push_back({data.subspan(begin, end - begin), code_at});
  };
  for (size_t i = 0; i + 2 < n;) {
    // A third byte above 1 cannot end a start code at i, i+1 or i+2, so three positions are
    // skipped at once.
    if (data[i + 2] > 1) {
      i += 3;
    } else if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (open)
        close_unit(i);
      // A zero just before 00 00 01 makes this a four-byte start code, and its offset points at
      // that zero.
      code_at = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
      begin = i + 3;
      open = true;
      i += 3;
    } else {
      ++i;
    }
  }
  if (open)
    close_unit(n);
  return units;
}

namespace {

// MSB-first reader over the RBSP of a NAL unit: emulation prevention bytes
// are skipped, and reading past the end sets failed_ and yields zero bits.
class rbsp_reader_t {
public:
  explicit rbsp_reader_t(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint32_t bit() {
    if (bit_ == 0 && !next_byte())
      return 0;
    --bit_;
    return (cur_ >> bit_) & 1;
  }
  uint32_t bits(unsigned n) {
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i)
      v = (v << 1) | bit();
    return v;
  }
  // Exp-Golomb; values that cannot be H.264 syntax (more than 31 leading
  // zeros) fail the reader.
  uint32_t ue() {
    unsigned zeros = 0;
    // Once the reader has failed, bit() returns 0 forever, so the failed_ test is what ends this
    // loop on truncated input.
    while (bit() == 0) {
      if (failed_ || ++zeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    uint64_t const v = (uint64_t{1} << zeros) - 1 + bits(zeros);
    // A result above 0xfffffffe fails the reader, so every returned value fits uint32_t with room
    // for a + 1.
    return v > 0xfffffffe ? (failed_ = true, 0) : static_cast<uint32_t>(v);
  }
  int64_t se() {
    uint32_t const k = ue();
    // Odd codes map to positive values and even codes to non-positive ones: 1 gives 1, 2 gives -1,
    // 3 gives 2, 0 gives 0.
    return (k & 1) ? static_cast<int64_t>(k / 2) + 1 : -static_cast<int64_t>(k / 2);
  }
  bool failed() const { return failed_; }

private:
  bool next_byte() {
    if (pos_ >= bytes_.size()) {
      failed_ = true;
      return false;
    }
    // A 03 after two zero bytes is an emulation prevention byte. It is dropped and the zero run
    // restarts.
    if (zeros_ >= 2 && bytes_[pos_] == 3) {
      zeros_ = 0;
      if (++pos_ >= bytes_.size()) {
        failed_ = true;
        return false;
      }
    }
    cur_ = bytes_[pos_++];
    zeros_ = cur_ == 0 ? zeros_ + 1 : 0;
    bit_ = 8;
    return true;
  }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  unsigned zeros_ = 0;
  uint32_t cur_ = 0;
  unsigned bit_ = 0;
  bool failed_ = false;
};

// Walks delta_scale values only to reach the next syntax element. A delta outside -128..127 fails.
// Once next reaches 0, no further deltas are read for the rest of the list.
bool skip_scaling_list(rbsp_reader_t& r, unsigned size) {
  int64_t last = 8, next = 8;
  for (unsigned j = 0; j < size; ++j) {
    if (next != 0) {
      int64_t const delta = r.se();
      if (delta < -128 || delta > 127)
        return false;
      // The + 256 keeps the sum non-negative before the modulo. For last 8 and delta -10, next =
      // 254.
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return !r.failed();
}

bool skip_hrd(rbsp_reader_t& r) {
  // If ue() fails it returns 0, giving cpb_cnt 1. The later reads then fail as well, so the
  // failure still surfaces through r.failed().
  uint32_t const cpb_cnt = r.ue() + 1;
  if (cpb_cnt > 32)
    return false;
  r.bits(8);  // bit_rate_scale, cpb_size_scale
  for (uint32_t i = 0; i < cpb_cnt && !r.failed(); ++i) {
    r.ue();
    r.ue();
    r.bit();
  }
  // The four 5-bit length fields that end the HRD parameters.
  r.bits(20);
  return !r.failed();
}

// Indexed by aspect_ratio_idc. Entry 0 (unspecified) is 0:0.
constexpr std::array<std::array<uint16_t, 2>, 17> sar_table{{
  {0, 0}, {1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
  {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3}, {3, 2}, {2, 1},
}};

// Fills the VUI fields of sps and skips the rest. Reads run on after a failure and are judged once
// by the final r.failed(). HRD counts out of range and a max_dec_frame_buffering above 16 fail at
// once.
bool parse_vui(rbsp_reader_t& r, sps_t& sps) {
  sps.vui_ = true;
  if (r.bit()) {  // aspect_ratio_info_present_flag
    uint32_t const idc = r.bits(8);
    if (idc == 255) {
      sps.sar_width_ = r.bits(16);
      sps.sar_height_ = r.bits(16);
    } else if (idc < sar_table.size()) {
      sps.sar_width_ = sar_table[idc][0];
      sps.sar_height_ = sar_table[idc][1];
    }
  }
  if (r.bit())  // overscan_info_present_flag
    r.bit();
  sps.video_signal_ = r.bit();
  if (sps.video_signal_) {
    sps.video_format_ = r.bits(3);
    sps.full_range_ = r.bit();
    sps.colour_description_ = r.bit();
    if (sps.colour_description_) {
      sps.colour_primaries_ = r.bits(8);
      sps.transfer_characteristics_ = r.bits(8);
      sps.matrix_coefficients_ = r.bits(8);
    }
  }
  if (r.bit()) {  // chroma_loc_info_present_flag
    r.ue();
    r.ue();
  }
  sps.timing_ = r.bit();
  if (sps.timing_) {
    sps.num_units_in_tick_ = r.bits(32);
    sps.time_scale_ = r.bits(32);
    sps.fixed_frame_rate_ = r.bit();
  }
  sps.nal_hrd_ = r.bit();
  if (sps.nal_hrd_ && !skip_hrd(r))
    return false;
  sps.vcl_hrd_ = r.bit();
  if (sps.vcl_hrd_ && !skip_hrd(r))
    return false;
  if (sps.nal_hrd_ || sps.vcl_hrd_)
    r.bit();  // low_delay_hrd_flag
  r.bit();    // pic_struct_present_flag
  sps.bitstream_restriction_ = r.bit();
  if (sps.bitstream_restriction_) {
    r.bit();
    // The five unsigned fields from max_bytes_per_pic_denom through max_num_reorder_frames.
    for (int i = 0; i < 5; ++i)
      r.ue();
    sps.max_dec_frame_buffering_ = r.ue();
    if (sps.max_dec_frame_buffering_ > 16)  // no level has a larger picture buffer
      return false;
  }
  return !r.failed();
}

// Profiles whose SPS carries chroma format, bit depth and scaling matrix syntax. For any other
// profile, sps keeps the sps_t defaults of 4:2:0 and 8 bits.
bool has_chroma_syntax(uint32_t profile_idc) {
  switch (profile_idc) {
  case 100: case 110: case 122: case 244: case 44: case 83: case 86:
  case 118: case 128: case 138: case 139: case 134: case 135:
    return true;
  default:
    return false;
  }
}

// How far an SPS was read: not to its picture size, to its picture size
// only (what follows is damaged or outside H.264), or whole.
enum class sps_read_t { none, size, whole };

// sps is reset to defaults before parsing. When the result is none, it may still hold the fields
// read before the stop.
sps_read_t read_sps(std::span<const uint8_t> nal, sps_t& sps) {
  constexpr sps_read_t none = sps_read_t::none;
  constexpr sps_read_t size = sps_read_t::size;
  // Four bytes is the NAL header plus profile, constraint and level bytes.
  if (nal.size() < 4 || (nal[0] & 0x1f) != NAL_SPS)
    return none;
  sps = sps_t{};
  rbsp_reader_t r(nal.subspan(1));
  sps.profile_idc_ = r.bits(8);
  sps.constraint_flags_ = r.bits(8);
  sps.level_idc_ = r.bits(8);
  sps.id_ = r.ue();
  if (sps.id_ > 31)
    return none;
  bool separate_colour_plane = false;
  if (has_chroma_syntax(sps.profile_idc_)) {
    sps.chroma_format_idc_ = r.ue();
    if (sps.chroma_format_idc_ > 3)
      return none;
    if (sps.chroma_format_idc_ == 3)
      separate_colour_plane = r.bit();
    uint32_t const luma_minus8 = r.ue(), chroma_minus8 = r.ue();
    if (luma_minus8 > 6 || chroma_minus8 > 6)
      return none;
    sps.bit_depth_luma_ = luma_minus8 + 8;
    sps.bit_depth_chroma_ = chroma_minus8 + 8;
    r.bit();  // qpprime_y_zero_transform_bypass_flag
    if (r.bit()) {  // seq_scaling_matrix_present_flag
      // The first 6 lists are 4x4 (16 entries) and the rest are 8x8 (64 entries). 4:4:4 carries 6
      // of the 8x8 kind instead of 2.
      unsigned const lists = sps.chroma_format_idc_ != 3 ? 8 : 12;
      for (unsigned i = 0; i < lists; ++i)
        if (r.bit() && !skip_scaling_list(r, i < 6 ? 16 : 64))
          return none;
    }
  }
  if (r.ue() > 12)  // log2_max_frame_num_minus4
    return none;
  uint32_t const poc_type = r.ue();
  if (poc_type == 0) {
    if (r.ue() > 12)
      return none;
  } else if (poc_type == 1) {
    // delta_pic_order_always_zero_flag, offset_for_non_ref_pic and offset_for_top_to_bottom_field,
    // then one offset per reference frame in the cycle.
    r.bit();
    r.se();
    r.se();
    uint32_t const cycle = r.ue();
    if (cycle > 255)
      return none;
    for (uint32_t i = 0; i < cycle && !r.failed(); ++i)
      r.se();
  } else if (poc_type != 2) {
    return none;
  }
  sps.max_num_ref_frames_ = r.ue();
  r.bit();  // gaps_in_frame_num_value_allowed_flag
  uint32_t const width_mbs = r.ue();
  uint32_t const map_units = r.ue();
  sps.frame_mbs_only_ = r.bit();
  if (r.failed())
    return none;
  // 1 << 16 macroblocks is far beyond any picture a Media SDK field can hold:
  // such a size is kept as one that fails every size check.
  sps.width_mbs_ = std::min(width_mbs, uint32_t{0xffff}) + 1;
  // The clamps cap each side at 65536 macroblocks, so width() and height() stay within uint32_t
  // (65536 * 16). A field-coded stream counts map units per field, hence the doubling.
  sps.height_mbs_ = (std::min(map_units, uint32_t{0x7fff}) + 1) * (sps.frame_mbs_only_ ? 1 : 2);
  if (sps.max_num_ref_frames_ > 16 || width_mbs >= 1u << 16 || map_units >= 1u << 15)
    return size;
  if (!sps.frame_mbs_only_)
    r.bit();  // mb_adaptive_frame_field_flag
  r.bit();    // direct_8x8_inference_flag
  if (r.bit()) {  // frame_cropping_flag
    uint32_t const array_type = separate_colour_plane ? 0 : sps.chroma_format_idc_;
    // Cropping values count in chroma units. For 4:2:0 progressive, a bottom offset of 4 removes 8
    // luma rows, taking 1088 to 1080. Interlaced doubles the vertical unit.
    uint32_t const unit_x = (array_type == 1 || array_type == 2) ? 2 : 1;
    uint32_t const unit_y =
      (array_type == 1 ? 2 : 1) * (sps.frame_mbs_only_ ? 1 : 2);
    // Held in 64 bits so that a sum of offsets near 2^32 times the unit cannot wrap before the
    // comparison.
    uint64_t const left = r.ue(), right = r.ue(), top = r.ue(), bottom = r.ue();
    // A crop that would leave no picture, or a negative width or height, stops at size.
    if ((left + right) * unit_x >= sps.width() || (top + bottom) * unit_y >= sps.height())
      return size;
    sps.crop_left_ = static_cast<uint32_t>(left * unit_x);
    sps.crop_right_ = static_cast<uint32_t>(right * unit_x);
    sps.crop_top_ = static_cast<uint32_t>(top * unit_y);
    sps.crop_bottom_ = static_cast<uint32_t>(bottom * unit_y);
  }
  if (r.bit() && !parse_vui(r, sps))
    return size;
  return r.failed() ? size : sps_read_t::whole;
}

}  // namespace

bool parse_sps(std::span<const uint8_t> nal, sps_t& sps) {
  return read_sps(nal, sps) == sps_read_t::whole;
}

bool parse_sps_size(std::span<const uint8_t> nal, sps_t& sps) {
  return read_sps(nal, sps) != sps_read_t::none;
}

bool parse_pps_ids(std::span<const uint8_t> nal, uint32_t& pps_id, uint32_t& sps_id) {
  if (nal.size() < 2 || (nal[0] & 0x1f) != NAL_PPS)
    return false;
  rbsp_reader_t r(nal.subspan(1));
  pps_id = r.ue();
  sps_id = r.ue();
  return !r.failed() && pps_id <= 255 && sps_id <= 31;
}

bool parse_slice_pps_id(std::span<const uint8_t> nal, uint32_t& pps_id) {
  if (nal.size() < 2 || ((nal[0] & 0x1f) != NAL_SLICE && (nal[0] & 0x1f) != NAL_IDR))
    return false;
  rbsp_reader_t r(nal.subspan(1));
  r.ue();  // first_mb_in_slice
  r.ue();  // slice_type
  pps_id = r.ue();
  return !r.failed() && pps_id <= 255;
}

uint16_t codec_profile(const sps_t& sps) {
  // Bit 0x40 of the constraint byte is constraint_set1_flag. Baseline with that flag set is
  // constrained baseline. Every other profile passes profile_idc through unchanged.
  if (sps.profile_idc_ == 66 && (sps.constraint_flags_ & 0x40))
    return MFX_PROFILE_AVC_CONSTRAINED_BASELINE;
  return static_cast<uint16_t>(sps.profile_idc_);
}

uint16_t codec_level(const sps_t& sps) {
  // Level 1b is signalled either as level_idc 9 or, in the baseline, main and extended profiles,
  // as level_idc 11 with constraint_set3_flag (0x10).
  bool const level_1b = sps.level_idc_ == 9 ||
                        (sps.level_idc_ == 11 && (sps.constraint_flags_ & 0x10) &&
                         (sps.profile_idc_ == 66 || sps.profile_idc_ == 77 || sps.profile_idc_ == 88));
  return level_1b ? uint16_t{MFX_LEVEL_AVC_1b} : static_cast<uint16_t>(sps.level_idc_);
}

namespace {

// The columns follow level_limits_t. Rows are in rank order rather than numeric order, so 9 (level
// 1b) sits between 10 and 11, and levels() relies on that order.
constexpr level_limits_t level_table[] = {
  {10, 1485, 99, 396, 64, 175},
  {9, 1485, 99, 396, 128, 350},
  {11, 3000, 396, 900, 192, 500},
  {12, 6000, 396, 2376, 384, 1000},
  {13, 11880, 396, 2376, 768, 2000},
  {20, 11880, 396, 2376, 2000, 2000},
  {21, 19800, 792, 4752, 4000, 4000},
  {22, 20250, 1620, 8100, 4000, 4000},
  {30, 40500, 1620, 8100, 10000, 10000},
  {31, 108000, 3600, 18000, 14000, 14000},
  {32, 216000, 5120, 20480, 20000, 20000},
  {40, 245760, 8192, 32768, 20000, 25000},
  {41, 245760, 8192, 32768, 50000, 62500},
  {42, 522240, 8704, 34816, 50000, 62500},
  {50, 589824, 22080, 110400, 135000, 135000},
  {51, 983040, 36864, 184320, 240000, 240000},
  {52, 2073600, 36864, 184320, 240000, 240000},
  {60, 4177920, 139264, 696320, 240000, 240000},
  {61, 8355840, 139264, 696320, 480000, 480000},
  {62, 16711680, 139264, 696320, 800000, 800000},
};

}  // namespace

std::span<const level_limits_t> levels() { return level_table; }

// Linear search by CodecLevel. Any value with no row returns nullptr.
const level_limits_t* find_level(uint16_t level) {
  for (auto const& l : level_table)
    if (l.level_ == level)
      return &l;
  return nullptr;
}

}  // namespace mfxsw
