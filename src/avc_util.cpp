/*
 * Parses and writes H.264 (ISO/IEC 14496-10) bitstream structures for MP4 storage: length-prefixed
 * NAL units, emulation prevention, sequence and picture parameter sets, the avcC configuration
 * record, slice headers and SEI summaries. Each parameter set has one syntax template, which is
 * driven either by a reader policy that stores into members or by a writer policy that emits them,
 * so reading and writing follow the same element order. The record reader parses each stored SPS
 * and PPS, and each PPS is read against the SPS already parsed. The record writer re-encodes the
 * sets as NAL units. Slice headers need both lists, so read() and annexb_to_mp4 collect sets as
 * units arrive, and a set must come before the slices that name it.
 */
#include "avc_util.hpp"

#include "bucket_writer.hpp"
#include "mp4_bit_writer.hpp"
#include "mp4_memory_writer.hpp"
#include "mp4_util.hpp"

#include <algorithm>
#include <limits>
#include <ostream>
#include <string>
#include <type_traits>
#include <tuple>
#include <utility>

namespace orvex {

// Reads the length prefix of the NAL unit at p. last ends the sample, and first, when not null, is
// the sample's start and is used only to give an offset in messages. The bytes remaining must hold
// the whole prefix, the declared length must be nonzero, and it must fit in the bytes after the
// prefix. For example, with 4-byte prefixes and 10 bytes left, a length of 6 passes and a length
// of 7 throws ORVEX_MISSING_NAL_DATA.
uint32_t read_nal_size(uint8_t const* p, uint8_t const* last, uint32_t length_size, uint8_t const* first) {
  std::size_t const remaining = static_cast<std::size_t>(last - p);
  // Where the unit starts, for the messages: a bad length is found by
  // offset in the sample.
  auto const where = [&] {
    return first != nullptr ? " at offset " + std::to_string(p - first) + " of the sample" : std::string();
  };
  // This check comes before any subtraction, so remaining - length_size in the checks below cannot
  // wrap around.
  if (remaining < length_size)
    throw exception(ORVEX_MISSING_NAL_SIZE, "the sample ends " + std::to_string(remaining) + " bytes into the " +
                                                std::to_string(length_size) + "-byte length of a NAL unit" +
                                                where());
  // An 8-byte prefix is compared whole: cutting it to 32 bits first could
  // turn a length far past the sample into one that seems to fit.
  uint64_t const nal_size = read_n(p, length_size);
  if (nal_size == 0) throw exception(ORVEX_INVALID_NAL_SIZE, "a NAL unit" + where() + " declares 0 bytes");
  if (nal_size > remaining - length_size)
    throw exception(ORVEX_MISSING_NAL_DATA, "a NAL unit" + where() + " declares " + std::to_string(nal_size) +
                                                " bytes, but only " + std::to_string(remaining - length_size) +
                                                " bytes of the sample follow its " + std::to_string(length_size) +
                                                "-byte length");
  return static_cast<uint32_t>(nal_size);
}

// Returns an end just past the last nonzero byte, which drops the zero bytes that may follow the
// stop bit. An empty or all-zero range returns first, so callers get an empty range rather than a
// pointer outside it.
uint8_t const* strip_trailing_zeros(uint8_t const* first, uint8_t const* last) {
  while (last != first && last[-1] == 0) --last;
  return last;
}

// Copies [first, last) to out, drops each 0x03 that follows two zero bytes, and returns the end of
// what was written. zero_run counts the zeros seen just before and is carried in and out, so a
// unit split across calls is treated as one: 00 at the end of one call followed by 00 03 at the
// start of the next still drops the 03. The output is never longer than the input, so out may be
// sized to the input.
uint8_t* remove_emulation_prevention(uint8_t* out, uint8_t const* first, uint8_t const* last,
                                     uint32_t& zero_run) {
  for (; first != last; ++first) {
    uint8_t const byte = *first;
    // The count resets after a dropped byte, so in 00 00 03 00 00 03 both 0x03 bytes are removed.
    if (byte == 0x03 && zero_run == 2) {
      zero_run = 0;
      continue;
    }
    // The run keeps growing past two zeros, so the 03 in 00 00 00 03 is kept as data.
    zero_run = byte == 0 ? zero_run + 1 : 0;
    *out++ = byte;
  }
  return out;
}

namespace avc {

// Returns the byte length of the NAL header that comes before the payload. That is one byte, or
// more for the unit types listed in the switch. Throws on an empty unit and on a unit shorter than
// its own header, so callers may add the result to nal and stay inside the unit.
std::size_t nal_header_size(uint8_t const* nal, std::size_t size) {
  if (size == 0) throw_bitstream_error();
  std::size_t header = 1;
  switch (nal[0] & 0x1f) {
  case 14:
  case 20:
    header = 4;
    break;
  case 21:
    // The top bit of the second byte selects three header bytes instead of four. A one-byte unit
    // of this type takes the four-byte branch and then fails the size check below.
    header = size >= 2 && (nal[1] & 0x80) ? 3 : 4;
    break;
  }
  // A unit cut inside its own header has no payload to read.
  if (size < header) throw_bitstream_error();
  return header;
}

// Gives a reader over the payload after the header, ending at the last nonzero byte.
// nal_header_size has already ensured that payload does not pass nal + size.
rbsp_bitstream_t nal_rbsp_reader(uint8_t const* nal, std::size_t size) {
  uint8_t const* const payload = nal + nal_header_size(nal, size);
  return rbsp_bitstream_t(payload, strip_trailing_zeros(payload, nal + size));
}

namespace {

// Byte sink for basic_nal_writer_t that appends every byte it is handed to a vector.
struct vector_sink_t {
  void put(uint8_t byte) { bytes_.push_back(byte); }
  std::vector<uint8_t> bytes_;
};

}  // namespace

// Returns a copy of [first, last) passed byte by byte through basic_nal_writer_t into a vector; it
// is the counterpart of remove_emulation_prevention. The reserve is only a capacity hint, and the
// vector grows past it if the writer emits more bytes.
std::vector<uint8_t> insert_emulation_prevention(uint8_t const* first, uint8_t const* last) {
  std::size_t const n = static_cast<std::size_t>(last - first);
  vector_sink_t sink;
  sink.bytes_.reserve(n / 3 + n + 1);
  basic_nal_writer_t<vector_sink_t> writer(sink);
  for (; first != last; ++first) writer.put(*first);
  return std::move(sink.bytes_);
}

// Prints only the low 8 bits in decimal, the width of a set id, so 257 prints as 1. find_sps and
// find_pps use it to name the id they looked up.
std::string to_string(uint32_t value) { return to_decimal_string(value & 0xffu); }

}  // namespace avc
}  // namespace orvex

// ---------------------------------------------------------------------------
// Parameter sets. One description of each syntax serves reading and writing:
// the reader stores what it reads into the members, the writer writes the
// members, so that what is written back is exactly what was read.

namespace orvex {
namespace avc {
namespace {

// Where a value was read, for the words of a refusal: a parameter set and
// its id, or a slice header (no id).
struct origin_t {
  // Label that starts every refusal, for example "sequence parameter set". It is stored as a
  // pointer, so it must be a string that outlives the reader, such as a literal.
  char const* what;
  // Stays -1 until set_id reads the set's own id; a negative value leaves the id out of messages,
  // as for slice headers.
  int64_t id = -1;
};

// A value past the range its syntax element allows, refused in words: where
// it was read, the element by its name in the stream's syntax, the value and
// the bound. Every range check of the parsers ends here.
[[noreturn, gnu::cold]] void throw_past_range(origin_t origin, char const* name, int64_t value, int64_t min,
                                              int64_t max) {
  // With min 0 the bound reads "at most max", otherwise "min to max", for example "-12 to 12" for
  // chroma_qp_index_offset.
  std::string const bound =
      min == 0 ? "at most " + std::to_string(max) : std::to_string(min) + " to " + std::to_string(max);
  std::string const where = origin.id < 0 ? origin.what : std::string(origin.what) + " " + std::to_string(origin.id);
  throw exception(ORVEX_415, where + ": " + name + " " + std::to_string(value) + " is past its range (" + bound + ")");
}

// Reads a ue(v) and refuses it above max. The lower bound reported is always 0 because the code is
// unsigned.
uint32_t read_ue(rbsp_bitstream_t& is, origin_t origin, char const* name, uint32_t max) {
  uint32_t const value = is.read_ue();
  if (value > max) throw_past_range(origin, name, value, 0, max);
  return value;
}

// Reads an se(v) and refuses it outside [min, max], naming the element and the origin.
int32_t read_se(rbsp_bitstream_t& is, origin_t origin, char const* name, int32_t min, int32_t max) {
  int32_t const value = is.read_se();
  if (value < min || value > max) throw_past_range(origin, name, value, min, max);
  return value;
}

// One scaling list, each delta_scale in its range.
void read_scaling_list(rbsp_bitstream_t& is, origin_t origin, uint8_t* list, uint32_t size, uint8_t& use_default) {
  // Decodes one scaling list. Each delta moves next from the last value, modulo 256. Once next
  // reaches 0, no more deltas are read and the remaining entries repeat the last value. A 0 at the
  // first entry sets use_default and leaves the whole list at the starting value 8.
  int last = 8;
  int next = 8;
  for (uint32_t j = 0; j != size; ++j) {
    if (next != 0) {
      int32_t const delta = read_se(is, origin, "delta_scale", -128, 127);
      // Adding 256 keeps the sum non-negative before the modulo. Last 8 with delta -8 gives 0, and
      // last 8 with delta -20 gives (8 - 20 + 256) % 256 = 244.
      next = (last + delta + 256) % 256;
      // This is assigned on every delta read, so use_default ends set only when the zero came at j
      // 0.
      use_default = j == 0 && next == 0;
    }
    list[j] = static_cast<uint8_t>(next != 0 ? next : last);
    last = list[j];
  }
}

// PicSizeInMapUnits of the sequence's pictures (up to 2^64).
unsigned __int128 map_units(sps_t const& sps) {
  // After the +1, each factor can reach 2^32, and the product 2^64 does not fit in 64 bits; the
  // 128-bit product stays exact.
  return static_cast<unsigned __int128>(uint64_t(sps.pic_width_in_mbs_minus1_) + 1) *
         (uint64_t(sps.pic_height_in_map_units_minus1_) + 1);
}

// The last map unit of the sequence's pictures, as far as 32 bits reach.
uint32_t last_map_unit(sps_t const& sps) {
  // map_units is at least 1, so subtracting 1 cannot wrap. Larger counts are capped at UINT32_MAX,
  // the largest bound a ue(v) check takes, so a bound from this function never rejects a value a
  // 32-bit code can hold.
  return static_cast<uint32_t>(std::min<unsigned __int128>(map_units(sps) - 1, UINT32_MAX));
}

// Reading policy for the syntax templates. Each call decodes the next element and stores it
// through the member reference it is given, and bounded calls refuse out-of-range values by name.
// A template instantiated with this policy therefore fills a structure in stream order.
struct syntax_reader_t {
  // Lets a syntax template take different paths for reading and writing with if constexpr, as
  // pps_syntax does for the SPS lookup and the extension flag.
  static constexpr bool reading = true;

  template <class T>
  void u(uint32_t n, T& value) {
    // Reads n bits without a range check; T must be wide enough for n bits, or the cast drops the
    // high ones.
    value = static_cast<T>(is_.read_bits(n));
  }
  template <class T>
  void u(uint32_t n, T& member, char const* name, uint32_t max) {
    // The bounded form, used where n bits can hold more values than the syntax allows; for
    // example, two bits can hold 3 but weighted_bipred_idc stops at 2.
    uint32_t const value = is_.read_bits(n);
    if (value > max) throw_past_range(origin_, name, value, 0, max);
    member = static_cast<T>(value);
  }
  template <class T>
  void flag(T& value) {
    value = static_cast<T>(is_.read_bit());
  }
  // A ue(v) or se(v) without a bound of its own goes whole into its member:
  // one narrower must name its range (the overloads below).
  template <class T>
  void ue(T& value) {
    // A wider code would be truncated silently by a narrower member, so compilation fails unless
    // the member is exactly uint32_t.
    static_assert(std::is_same_v<T, uint32_t>, "a ue(v) read into a narrower member needs its range");
    value = is_.read_ue();
  }
  template <class T>
  void se(T& value) {
    static_assert(std::is_same_v<T, int32_t>, "an se(v) read into a narrower member needs its range");
    value = is_.read_se();
  }
  // A syntax element with a range: later reads take that many bits, index
  // tables by it or store it narrower, so a value past it is refused by name.
  template <class T>
  void ue(T& member, char const* name, uint32_t max) {
    // Ensures the bound fits T, so the cast below cannot truncate a value that passed read_ue.
    ORVEX_CHECK(max <= std::numeric_limits<T>::max());
    member = static_cast<T>(read_ue(is_, origin_, name, max));
  }
  template <class T>
  void se(T& member, char const* name, int32_t min, int32_t max) {
    member = static_cast<T>(read_se(is_, origin_, name, min, max));
  }
  // The set's own id, which the words of every later refusal carry.
  template <class T>
  void set_id(T& member, uint32_t max) {
    // The read's error message is labelled with the set's own label. The id is then recorded so
    // that every later refusal of this set names it.
    id(member, max, origin_.what);
    origin_.id = member;
  }
  // An id that indexes the tables of the sets a stream may have: bounded
  // here, where it is read, so that no reader of the set meets one past them.
  template <class T>
  void id(T& member, uint32_t max, char const* what) {
    // max is the largest id the set tables allow; the message names what was read and the allowed
    // range.
    uint32_t const value = is_.read_ue();
    if (value > max)
      throw exception(ORVEX_415, std::string(what) + " id " + std::to_string(value) + " is out of range 0-" +
                                     std::to_string(max));
    member = static_cast<T>(value);
  }
  void list(uint8_t* values, uint32_t size, uint8_t& use_default) {
    read_scaling_list(is_, origin_, values, size, use_default);
  }
  void trailing_bits() { read(is_, rbsp_trailing_bits{}); }

  rbsp_bitstream_t& is_;
  origin_t origin_;
};

// Writing policy for the same templates. It takes each member by value and emits it in the order
// the reader reads it. The name and bound arguments are accepted and ignored, so one template
// serves both policies; values are not checked again here.
struct syntax_writer_t {
  static constexpr bool reading = false;

  template <class T>
  void u(uint32_t n, T value) {
    os_.write_bits(n, static_cast<uint64_t>(value));
  }
  template <class T>
  void flag(T value) {
    os_.write_bit(value);
  }
  template <class T>
  void ue(T value) {
    os_.write_ue(static_cast<uint32_t>(value));
  }
  template <class T>
  void se(T value) {
    os_.write_se(static_cast<int32_t>(value));
  }
  template <class T>
  void u(uint32_t n, T value, char const*, uint32_t) {
    u(n, value);
  }
  template <class T>
  void ue(T value, char const*, uint32_t) {
    ue(value);
  }
  template <class T>
  void se(T value, char const*, int32_t, int32_t) {
    se(value);
  }
  template <class T>
  void set_id(T value, uint32_t) {
    ue(value);
  }
  template <class T>
  void id(T value, uint32_t, char const*) {
    ue(value);
  }
  // Writes a delta for every one of the size entries, each wrapped into -128..127 so that the
  // reader's modulo-256 step restores the value. For example, going from last 8 to 250 gives a
  // difference of 242, written as -14, and (8 - 14 + 256) % 256 = 250.
  void list(uint8_t const* values, uint32_t size, uint8_t use_default) {
    if (use_default) {
      // next scale 0 at the first position selects the default matrix.
      os_.write_se(-8);
      return;
    }
    int last = 8;
    for (uint32_t j = 0; j != size; ++j) {
      int delta = values[j] - last;
      if (delta > 127) delta -= 256;
      if (delta < -128) delta += 256;
      os_.write_se(delta);
      last = values[j];
    }
  }
  // Writes a stop bit of 1, then zero bits up to the next byte boundary.
  void trailing_bits() {
    os_.write_bit(1);
    while (!byte_aligned(os_)) os_.write_bit(0);
  }

  bit_writer_t& os_;
};

// Shared scaling-matrix syntax for count lists, each behind its present flag. The first six are
// 4x4 lists with 16 entries, and index i from 6 upward selects 8x8 list i - 6 with 64 entries. The
// call sites pass 6, 8 or 12.
template <class IO, class Matrix>
void scaling_lists_syntax(IO& io, Matrix& m, uint32_t count) {
  for (uint32_t i = 0; i != count; ++i) {
    io.flag(m.scaling_list_present_flag_[i]);
    if (!m.scaling_list_present_flag_[i]) continue;
    if (i < 6)
      io.list(m.scaling_list_4x4_[i].data(), 16, m.use_default_scaling_matrix_4x4_flag_[i]);
    else
      io.list(m.scaling_list_8x8_[i - 6].data(), 64, m.use_default_scaling_matrix_8x8_flag_[i - 6]);
  }
}

template <class IO, class Hrd>
void hrd_syntax(IO& io, Hrd& hrd) {
  // The bound of 31 keeps the per-schedule loop below within 32 entries.
  io.ue(hrd.cpb_cnt_minus1_, "cpb_cnt_minus1", 31);
  io.u(4, hrd.bit_rate_scale_);
  io.u(4, hrd.cpb_size_scale_);
  // The i < 32 guard also covers a record handed to the writer whose count the reader never
  // bounded.
  for (uint32_t i = 0; i <= hrd.cpb_cnt_minus1_ && i < 32; ++i) {
    io.ue(hrd.bit_rate_value_minus1_[i]);
    io.ue(hrd.cpb_size_value_minus1_[i]);
    io.flag(hrd.cbr_flag_[i]);
  }
  io.u(5, hrd.initial_cpb_removal_delay_length_minus1_);
  io.u(5, hrd.cpb_removal_delay_length_minus1_);
  io.u(5, hrd.dpb_output_delay_length_minus1_);
  io.u(5, hrd.time_offset_length_);
}

// VUI syntax. Each group of elements follows only when its present flag is set, so each flag is
// handled before the members it gates. Members behind a clear flag are neither read nor written
// and keep whatever values they held.
template <class IO, class Vui>
void vui_syntax(IO& io, Vui& vui) {
  io.flag(vui.aspect_ratio_info_present_flag_);
  if (vui.aspect_ratio_info_present_flag_) {
    io.u(8, vui.aspect_ratio_idc_);
    // An aspect_ratio_idc of 255 means the ratio follows explicitly in two 16-bit fields, as
    // get_sar reads it.
    if (vui.aspect_ratio_idc_ == 255) {
      io.u(16, vui.sar_width_);
      io.u(16, vui.sar_height_);
    }
  }
  io.flag(vui.overscan_info_present_flag_);
  if (vui.overscan_info_present_flag_) io.flag(vui.overscan_appropriate_flag_);
  io.flag(vui.video_signal_type_present_flag_);
  if (vui.video_signal_type_present_flag_) {
    io.u(3, vui.video_format_);
    io.flag(vui.video_full_range_flag_);
    io.flag(vui.colour_description_present_flag_);
    if (vui.colour_description_present_flag_) {
      io.u(8, vui.colour_primaries_);
      io.u(8, vui.transfer_characteristics_);
      io.u(8, vui.matrix_coefficients_);
    }
  }
  io.flag(vui.chroma_loc_info_present_flag_);
  if (vui.chroma_loc_info_present_flag_) {
    io.ue(vui.chroma_sample_loc_type_top_field_, "chroma_sample_loc_type_top_field", 5);
    io.ue(vui.chroma_sample_loc_type_bottom_field_, "chroma_sample_loc_type_bottom_field", 5);
  }
  io.flag(vui.timing_info_present_flag_);
  if (vui.timing_info_present_flag_) {
    io.u(32, vui.num_units_in_tick_);
    io.u(32, vui.time_scale_);
    io.flag(vui.fixed_frame_rate_flag_);
  }
  io.flag(vui.nal_hrd_parameters_present_flag_);
  if (vui.nal_hrd_parameters_present_flag_) hrd_syntax(io, vui.nal_hrd_);
  io.flag(vui.vcl_hrd_parameters_present_flag_);
  if (vui.vcl_hrd_parameters_present_flag_) hrd_syntax(io, vui.vcl_hrd_);
  // low_delay_hrd_flag is present when either HRD block is present.
  if (vui.nal_hrd_parameters_present_flag_ || vui.vcl_hrd_parameters_present_flag_)
    io.flag(vui.low_delay_hrd_flag_);
  io.flag(vui.pic_struct_present_flag_);
  io.flag(vui.bitstream_restriction_flag_);
  if (vui.bitstream_restriction_flag_) {
    io.flag(vui.motion_vectors_over_pic_boundaries_flag_);
    // These six bounds of 16 refuse larger codes here, so later users of the members never see
    // values past them.
    io.ue(vui.max_bytes_per_pic_denom_, "max_bytes_per_pic_denom", 16);
    io.ue(vui.max_bits_per_mb_denom_, "max_bits_per_mb_denom", 16);
    io.ue(vui.log2_max_mv_length_horizontal_, "log2_max_mv_length_horizontal", 16);
    io.ue(vui.log2_max_mv_length_vertical_, "log2_max_mv_length_vertical", 16);
    io.ue(vui.max_num_reorder_frames_, "max_num_reorder_frames", 16);
    io.ue(vui.max_dec_frame_buffering_, "max_dec_frame_buffering", 16);
  }
}

template <class IO, class Sps>
void sps_syntax(IO& io, Sps& sps) {
  // SPS syntax. The id goes through set_id so every later refusal names this set. Chroma format,
  // bit depths and scaling lists are present only for the profile_idc values that is_high_profile
  // accepts; for other profiles those members keep what they held.
  io.u(8, sps.profile_idc_);
  io.u(8, sps.constraint_flags_);
  io.u(8, sps.level_idc_);
  io.set_id(sps.seq_parameter_set_id_, max_sps_id);
  if (is_high_profile(sps.profile_idc_)) {
    io.ue(sps.chroma_format_idc_, "chroma_format_idc", 3);
    // separate_colour_plane_flag is present only for chroma_format_idc 3, the one format that
    // chroma_array_type can map to 0 through it.
    if (sps.chroma_format_idc_ == 3) io.flag(sps.separate_colour_plane_flag_);
    io.ue(sps.bit_depth_luma_minus8_, "bit_depth_luma_minus8", 6);
    io.ue(sps.bit_depth_chroma_minus8_, "bit_depth_chroma_minus8", 6);
    io.flag(sps.qpprime_y_zero_transform_bypass_flag_);
    io.flag(sps.seq_scaling_matrix_present_flag_);
    if (sps.seq_scaling_matrix_present_flag_)
      scaling_lists_syntax(io, sps.scaling_matrix_, sps.chroma_format_idc_ == 3 ? 12 : 8);
  }
  // Slice headers read frame_num and pic_order_cnt_lsb with these widths.
  io.ue(sps.log2_max_frame_num_minus4_, "log2_max_frame_num_minus4", 12);
  io.ue(sps.pic_order_cnt_type_, "pic_order_cnt_type", 2);
  if (sps.pic_order_cnt_type_ == 0) {
    // The bound of 12 caps pic_order_cnt_lsb at 16 bits, just as frame_num is capped above.
    io.ue(sps.log2_max_pic_order_cnt_lsb_minus4_, "log2_max_pic_order_cnt_lsb_minus4", 12);
  } else if (sps.pic_order_cnt_type_ == 1) {
    io.flag(sps.delta_pic_order_always_zero_flag_);
    io.se(sps.offset_for_non_ref_pic_);
    io.se(sps.offset_for_top_to_bottom_field_);
    // The bound of 255 limits the offset loop below to at most 255 se(v) reads.
    io.ue(sps.num_ref_frames_in_pic_order_cnt_cycle_, "num_ref_frames_in_pic_order_cnt_cycle", 255);
    for (uint32_t i = 0; i != sps.num_ref_frames_in_pic_order_cnt_cycle_; ++i)
      io.se(sps.offset_for_ref_frame_[i]);
  }
  io.ue(sps.max_num_ref_frames_, "max_num_ref_frames", 16);
  io.flag(sps.gaps_in_frame_num_value_allowed_flag_);
  // Width and height are not bounded and are stored as 32-bit values. Every user in this file
  // widens them to 64 bits before adding one, so a code of UINT32_MAX does not wrap.
  io.ue(sps.pic_width_in_mbs_minus1_);
  io.ue(sps.pic_height_in_map_units_minus1_);
  io.flag(sps.frame_mbs_only_flag_);
  if (!sps.frame_mbs_only_flag_) io.flag(sps.mb_adaptive_frame_field_flag_);
  io.flag(sps.direct_8x8_inference_flag_);
  io.flag(sps.frame_cropping_flag_);
  if (sps.frame_cropping_flag_) {
    io.ue(sps.frame_crop_left_offset_);
    io.ue(sps.frame_crop_right_offset_);
    io.ue(sps.frame_crop_top_offset_);
    io.ue(sps.frame_crop_bottom_offset_);
  }
  io.flag(sps.vui_parameters_present_flag_);
  if (sps.vui_parameters_present_flag_) vui_syntax(io, sps.vui_);
  io.trailing_bits();
}

template <class IO, class Pps>
void pps_syntax(IO& io, Pps& pps, sps_t const* sps) {
  io.set_id(pps.pic_parameter_set_id_, max_pps_id);
  io.id(pps.seq_parameter_set_id_, max_sps_id, "picture parameter set's sequence parameter set");
  // find_sps throws ORVEX_415 when the list has no SPS with this id, so the rest of the template
  // always has a valid sps.
  if constexpr (IO::reading) sps = &find_sps(*io.sps_list_, pps.seq_parameter_set_id_);
  io.flag(pps.entropy_coding_mode_flag_);
  io.flag(pps.bottom_field_pic_order_in_frame_present_flag_);
  io.ue(pps.num_slice_groups_minus1_, "num_slice_groups_minus1", 7);
  // Read, the count is bounded above; written, it is a record we were
  // handed, whose tables it indexes.
  if constexpr (!IO::reading) ORVEX_CHECK(pps.num_slice_groups_minus1_ <= 7);
  if (pps.num_slice_groups_minus1_ != 0) {
    // Runs, corners and the change rate count map units of the sequence.
    uint32_t const last_unit = last_map_unit(*sps);
    io.ue(pps.slice_group_map_type_, "slice_group_map_type", 6);
    switch (pps.slice_group_map_type_) {
    case 0:
      // Type 0 codes one run per slice group, num_slice_groups_minus1 + 1 runs in all, each
      // bounded by the last map unit.
      for (uint32_t group = 0; group <= pps.num_slice_groups_minus1_; ++group)
        io.ue(pps.run_length_minus1_[group], "run_length_minus1", last_unit);
      break;
    case 2:
      // Type 2 codes one top-left and bottom-right pair for every group except the last, so the
      // loop uses < rather than <=.
      for (uint32_t group = 0; group < pps.num_slice_groups_minus1_; ++group) {
        io.ue(pps.top_left_[group], "top_left", last_unit);
        io.ue(pps.bottom_right_[group], "bottom_right", last_unit);
      }
      break;
    case 3:
    case 4:
    case 5:
      io.flag(pps.slice_group_change_direction_flag_);
      io.ue(pps.slice_group_change_rate_minus1_, "slice_group_change_rate_minus1", last_unit);
      break;
    case 6:
      // Type 6 is delegated to the policy, so only pps_reader_t and pps_writer_t can drive this
      // template; syntax_reader_t has no slice_group_map.
      io.slice_group_map(pps, *sps);
      break;
    }
  }
  // A bound of 31 keeps these defaults within the 32 entries that read_weights uses in the weight
  // tables.
  io.ue(pps.num_ref_idx_l0_default_active_minus1_, "num_ref_idx_l0_default_active_minus1", 31);
  io.ue(pps.num_ref_idx_l1_default_active_minus1_, "num_ref_idx_l1_default_active_minus1", 31);
  io.flag(pps.weighted_pred_flag_);
  // Two bits can hold 3; the bound refuses that value.
  io.u(2, pps.weighted_bipred_idc_, "weighted_bipred_idc", 2);
  // QpBdOffsetY widens the lower bound of pic_init_qp_minus26.
  io.se(pps.pic_init_qp_minus26_, "pic_init_qp_minus26", -26 - 6 * int32_t(sps->bit_depth_luma_minus8_ & 0xff), 25);
  io.se(pps.pic_init_qs_minus26_, "pic_init_qs_minus26", -26, 25);
  io.se(pps.chroma_qp_index_offset_, "chroma_qp_index_offset", -12, 12);
  io.flag(pps.deblocking_filter_control_present_flag_);
  io.flag(pps.constrained_intra_pred_flag_);
  io.flag(pps.redundant_pic_cnt_present_flag_);
  // When reading, any payload left before the trailing bits means the extension fields follow;
  // when writing, the stored flag decides, so a written set matches the one read.
  if constexpr (IO::reading) pps.extension_flag_ = more_rbsp_data(io.is_);
  if (pps.extension_flag_) {
    io.flag(pps.transform_8x8_mode_flag_);
    io.flag(pps.pic_scaling_matrix_present_flag_);
    // The count is 6 lists, plus 2 more, or 6 more for chroma_format_idc 3, when
    // transform_8x8_mode_flag is set: 6, 8 or 12.
    if (pps.pic_scaling_matrix_present_flag_)
      scaling_lists_syntax(io, pps.scaling_matrix_,
                           6 + (sps->chroma_format_idc_ == 3 ? 6 : 2) * pps.transform_8x8_mode_flag_);
    io.se(pps.second_chroma_qp_index_offset_, "second_chroma_qp_index_offset", -12, 12);
  }
  io.trailing_bits();
}

// Bit `pos` of a map, most significant first.
void put_map_bits(std::vector<uint8_t>& map, uint64_t pos, uint32_t bits, uint32_t value) {
  // Sets the low `bits` bits of value, most significant first, starting at bit pos. It only ORs,
  // so the map must already be zeroed and large enough. For example, pos 5, bits 3 and value 5
  // (binary 101) set 0x04 and 0x01 in byte 0.
  for (uint32_t b = bits; b-- != 0; ++pos)
    if ((value >> b) & 1) map[pos / 8] |= static_cast<uint8_t>(0x80u >> (pos % 8));
}

// Returns the bytes for count entries of `bits` bits each, rounded up: 5 entries of 3 bits need 15
// bits, which is 2 bytes.
uint64_t map_bytes(uint64_t count, uint32_t bits) { return (count * bits + 7) / 8; }

// Reader with the SPS list that pps_syntax searches and the type-6 slice-group map that
// syntax_reader_t lacks.
struct pps_reader_t : syntax_reader_t {
  // The slice-group map of type 6 names one group per map unit of the
  // sequence, each in `bits` bits that must be there; it is kept as coded.
  void slice_group_map(pps_t& pps, sps_t const& sps) {
    // The map must cover exactly the sequence's map units. The comparison is done in 128 bits
    // because the SPS product can reach 2^64.
    uint32_t const size_minus1 = is_.read_ue();
    if (static_cast<unsigned __int128>(size_minus1) + 1 != map_units(sps))
      throw exception(ORVEX_415, "picture parameter set " + std::to_string(origin_.id) +
                                     ": pic_size_in_map_units_minus1 " + std::to_string(size_minus1) +
                                     " is not one less than the map units of its sequence parameter set " +
                                     std::to_string(sps.seq_parameter_set_id_) + " (" +
                                     std::to_string(uint64_t(sps.pic_width_in_mbs_minus1_) + 1) + " by " +
                                     std::to_string(uint64_t(sps.pic_height_in_map_units_minus1_) + 1) + ")");
    pps.pic_size_in_map_units_minus1_ = size_minus1;
    uint64_t const count = uint64_t(size_minus1) + 1;
    uint32_t const bits = slice_group_id_bits(pps.num_slice_groups_minus1_);
    // This check comes before the allocation, so a short unit that claims a large map fails
    // without a large allocation. count * bits fits in 64 bits because count is at most 2^32 and
    // bits at most 3.
    if (count * bits > bits_to_decode(is_))
      throw exception(ORVEX_415, "picture parameter set " + std::to_string(origin_.id) + ": its slice-group map of " +
                                     std::to_string(count) + " map units takes " + std::to_string(count * bits) +
                                     " bits, but only " + std::to_string(bits_to_decode(is_)) + " follow");
    pps.slice_group_map_.assign(map_bytes(count, bits), 0);
    for (uint64_t unit = 0; unit != count; ++unit) {
      // Each id must name an existing group; 3 bits can hold 7 even when only 5 groups exist.
      uint32_t const id = is_.read_bits(bits);
      if (id > pps.num_slice_groups_minus1_)
        throw_past_range(origin_, "slice_group_id", id, 0, pps.num_slice_groups_minus1_);
      put_map_bits(pps.slice_group_map_, unit * bits, bits, id);
    }
  }

  // The SPS list passed in by read_pps; pps_syntax looks up the PPS's SPS in it.
  std::vector<sps_t> const* sps_list_;
};

struct pps_writer_t : syntax_writer_t {
  // Writes the stored map bit-exactly: first the whole bytes, then the high bits of the last byte.
  // For example, 5 units of 3 bits make 15 bits: one full byte, then the top 7 bits of the second
  // byte, shifted right by 1.
  void slice_group_map(pps_t const& pps, sps_t const&) {
    ue(pps.pic_size_in_map_units_minus1_);
    uint64_t const count = uint64_t(pps.pic_size_in_map_units_minus1_) + 1;
    uint64_t const bits = count * slice_group_id_bits(pps.num_slice_groups_minus1_);
    // The map must be exactly as long as the unit count and the group width require, as both the
    // reader and set_slice_group_ids leave it.
    ORVEX_CHECK(pps.slice_group_map_.size() == map_bytes(count, slice_group_id_bits(pps.num_slice_groups_minus1_)));
    for (uint64_t i = 0; i != bits / 8; ++i) os_.write_bits(8, pps.slice_group_map_[i]);
    if (uint32_t const rest = bits % 8) os_.write_bits(rest, pps.slice_group_map_.back() >> (8 - rest));
  }
};

}  // namespace

// The profile_idc values whose SPS carries chroma format, bit depths and scaling matrices in
// sps_syntax. avcC_read also uses this list, with one more value, to decide whether the record's
// tail is expected.
bool is_high_profile(uint32_t profile_idc) {
  switch (profile_idc) {
  case 100: case 110: case 122: case 244: case 44: case 83: case 86:
  case 118: case 128: case 138: case 139: case 134: case 135:
    return true;
  default:
    return false;
  }
}

// Returns 0 when the colour planes are coded separately, and chroma_format_idc otherwise;
// get_width_height and the weight table use this in place of the raw format.
uint32_t chroma_array_type(sps_t const& sps) {
  return sps.separate_colour_plane_flag_ ? 0 : sps.chroma_format_idc_;
}

// Returns the width of one slice_group_id: 1 bit for up to 2 groups, 2 bits for 3 or 4, and 3 bits
// for 5 to 8. For example, num_slice_groups_minus1 3 gives 2.
uint32_t slice_group_id_bits(uint32_t num_slice_groups_minus1) {
  return num_slice_groups_minus1 >= 4 ? 3 : num_slice_groups_minus1 >= 2 ? 2 : 1;
}

// Returns the group of one map unit from the packed type-6 map, reading its bits most significant
// first. The checks keep both the unit and its bits inside the map, whatever the count fields say.
uint32_t slice_group_id(pps_t const& pps, uint32_t unit) {
  ORVEX_CHECK(unit <= pps.pic_size_in_map_units_minus1_);
  uint32_t const bits = slice_group_id_bits(pps.num_slice_groups_minus1_);
  uint64_t pos = uint64_t(unit) * bits;
  ORVEX_CHECK(pos + bits <= uint64_t(pps.slice_group_map_.size()) * 8);
  uint32_t id = 0;
  // Shifts each bit in below the previous ones: bits 1, 0, 1 give 5.
  for (uint32_t b = 0; b != bits; ++b, ++pos) id = id << 1 | ((pps.slice_group_map_[pos / 8] >> (7 - pos % 8)) & 1);
  return id;
}

// Replaces the type-6 map with one entry per element of ids and takes the map-unit count from
// ids.size(). num_slice_groups_minus1 must be set first, because it fixes the entry width and
// bounds each id.
void set_slice_group_ids(pps_t& pps, std::vector<uint8_t> const& ids) {
  ORVEX_CHECK(!ids.empty() && ids.size() - 1 <= UINT32_MAX);
  uint32_t const bits = slice_group_id_bits(pps.num_slice_groups_minus1_);
  pps.pic_size_in_map_units_minus1_ = static_cast<uint32_t>(ids.size() - 1);
  pps.slice_group_map_.assign(map_bytes(ids.size(), bits), 0);
  for (std::size_t unit = 0; unit != ids.size(); ++unit) {
    ORVEX_CHECK(ids[unit] <= pps.num_slice_groups_minus1_);
    put_map_bits(pps.slice_group_map_, uint64_t(unit) * bits, bits, ids[unit]);
  }
}

void scaling_list(rbsp_bitstream_t& is, uint8_t* list, uint32_t size, uint8_t& use_default) {
  // Public form of the scaling-list reader; its refusals are labelled "a scaling list" with no id.
  read_scaling_list(is, {"a scaling list"}, list, size, use_default);
}

sps_t read_sps(rbsp_bitstream_t& is) {
  // Reads one SPS from an RBSP reader positioned after the NAL header, as nal_rbsp_reader gives
  // it.
  sps_t sps;
  syntax_reader_t io{is, {"sequence parameter set"}};
  sps_syntax(io, sps);
  return sps;
}

pps_t read_pps(rbsp_bitstream_t& is, std::vector<sps_t> const& sps) {
  // The list must hold the SPS this PPS names. The returned PPS keeps only that SPS's id, so later
  // users look the SPS up again.
  pps_t pps;
  pps_reader_t io{{is, {"picture parameter set"}}, &sps};
  pps_syntax(io, pps, nullptr);
  return pps;
}

void write_sps(bit_writer_t& os, sps_t const& sps) {
  // Writes the SPS RBSP, trailing bits included, without a NAL header or emulation prevention;
  // to_nal adds both.
  syntax_writer_t io{os};
  sps_syntax(io, sps);
}

void write_pps(bit_writer_t& os, pps_t const& pps, sps_t const& sps) {
  // sps must be the SPS that pps names. The writer takes its chroma format and bit depth from it
  // and bounds type-6 maps by its map units.
  pps_writer_t io{{os}};
  pps_syntax(io, pps, &sps);
}

namespace {

// Refuses a set whose NAL form would not fit the 16-bit lengths that get_fourcc_data writes.
[[noreturn]] void throw_set_too_large(char const* what) {
  throw exception(ORVEX_415, std::string("a ") + what + " parameter set of more than " +
                                 std::to_string(max_nal_size) + " bytes, more than a record's length holds");
}

// The bytes of a parameter set as they are written, up to what a record's
// 16-bit length holds: a set is as large as its lists make it.
struct nal_sink_t final : writer_policy_t {
  explicit nal_sink_t(char const* what) : what_(what) {}
  // Throws before storing the byte that would pass max_nal_size, so an oversized set stops as soon
  // as it outgrows a record's length instead of after writing all of its lists.
  void put(uint8_t byte) override {
    if (bytes_.size() == max_nal_size) [[unlikely]] throw_set_too_large(what_);
    bytes_.push_back(byte);
  }
  // Names the set kind in the error message; it points at a literal passed by to_nal's callers.
  char const* what_;
  std::vector<uint8_t> bytes_;
};

// A NAL unit of a parameter set: header byte, then the RBSP, then emulation
// prevention over both.
template <class Write>
std::vector<uint8_t> to_nal(uint8_t header, char const* what, Write const& write) {
  // The sink bounds the bytes before emulation prevention is inserted. Insertion can add bytes, so
  // the result is checked again below.
  nal_sink_t sink(what);
  // The header byte goes in first and directly, so the bit writer starts on a byte boundary.
  sink.put(header);
  bit_writer_t os(sink);
  write(os);
  std::vector<uint8_t> nal = insert_emulation_prevention(sink.bytes_.data(), sink.bytes_.data() + sink.bytes_.size());
  if (nal.size() > max_nal_size) throw_set_too_large(what);
  return nal;
}

}  // namespace

std::vector<uint8_t> sps_to_nal(sps_t const& sps) {
  // The header byte 0x67 splits, as read() does, into nal_ref_idc 3 and nal_unit_type 7.
  return to_nal(0x67, "sequence", [&](bit_writer_t& os) { write_sps(os, sps); });
}

std::vector<uint8_t> pps_to_nal(pps_t const& pps, sps_t const& sps) {
  // The header byte 0x68 gives nal_ref_idc 3 and nal_unit_type 8.
  return to_nal(0x68, "picture", [&](bit_writer_t& os) { write_pps(os, pps, sps); });
}

sps_t const& find_sps(std::vector<sps_t> const& sps, uint32_t id) {
  // Returns the first SPS whose id equals the low 8 bits of id, and throws ORVEX_415 naming that
  // id when none does. The returned reference is valid only while the vector is not modified.
  for (auto const& s : sps)
    if (s.seq_parameter_set_id_ == (id & 0xff)) return s;
  throw exception(ORVEX_415, "Missing SPS id=" + to_string(id));
}

pps_t const& find_pps(std::vector<pps_t> const& pps, uint32_t id) {
  // The same lookup for a PPS by pic_parameter_set_id_.
  for (auto const& p : pps)
    if (p.pic_parameter_set_id_ == (id & 0xff)) return p;
  throw exception(ORVEX_415, "Missing PPS id=" + to_string(id));
}

namespace {

// Maps an ordering to -1, 0 or 1, the results compare and avcC_compare return.
int sign(std::strong_ordering order) { return order < 0 ? -1 : order > 0 ? 1 : 0; }

// Compares every SPS member except seq_parameter_set_id_, so two sets that differ only in id
// compare equal. add_set and merge rely on this to find an SPS that already exists under another
// id.
auto sps_key(sps_t const& s) {
  return std::tie(s.profile_idc_, s.constraint_flags_, s.level_idc_, s.chroma_format_idc_,
                  s.separate_colour_plane_flag_, s.bit_depth_luma_minus8_, s.bit_depth_chroma_minus8_,
                  s.qpprime_y_zero_transform_bypass_flag_, s.seq_scaling_matrix_present_flag_,
                  s.scaling_matrix_, s.log2_max_frame_num_minus4_, s.pic_order_cnt_type_, s.log2_max_pic_order_cnt_lsb_minus4_,
                  s.delta_pic_order_always_zero_flag_, s.offset_for_non_ref_pic_,
                  s.offset_for_top_to_bottom_field_, s.num_ref_frames_in_pic_order_cnt_cycle_,
                  s.offset_for_ref_frame_, s.max_num_ref_frames_, s.gaps_in_frame_num_value_allowed_flag_,
                  s.pic_width_in_mbs_minus1_, s.pic_height_in_map_units_minus1_, s.frame_mbs_only_flag_,
                  s.mb_adaptive_frame_field_flag_, s.direct_8x8_inference_flag_, s.frame_cropping_flag_,
                  s.frame_crop_left_offset_, s.frame_crop_right_offset_, s.frame_crop_top_offset_,
                  s.frame_crop_bottom_offset_, s.vui_parameters_present_flag_, s.vui_);
}

// As with the SPS, neither pic_parameter_set_id_ nor seq_parameter_set_id_ is part of the key;
// same_set and avcC_compare add the SPS id where it matters.
auto pps_key(pps_t const& p) {
  return std::tie(p.entropy_coding_mode_flag_, p.bottom_field_pic_order_in_frame_present_flag_,
                  p.num_slice_groups_minus1_, p.slice_group_map_type_, p.run_length_minus1_, p.top_left_,
                  p.bottom_right_, p.slice_group_change_direction_flag_, p.slice_group_change_rate_minus1_,
                  p.pic_size_in_map_units_minus1_, p.slice_group_map_, p.num_ref_idx_l0_default_active_minus1_,
                  p.num_ref_idx_l1_default_active_minus1_, p.weighted_pred_flag_, p.weighted_bipred_idc_,
                  p.pic_init_qp_minus26_, p.pic_init_qs_minus26_, p.chroma_qp_index_offset_,
                  p.deblocking_filter_control_present_flag_, p.constrained_intra_pred_flag_,
                  p.redundant_pic_cnt_present_flag_, p.extension_flag_, p.transform_8x8_mode_flag_,
                  p.pic_scaling_matrix_present_flag_, p.scaling_matrix_, p.second_chroma_qp_index_offset_);
}

}  // namespace

// HRD and VUI parameters compare by their own <=>; SPS and PPS compare by the key tuples above.
int compare(hrd_parameters_t const& a, hrd_parameters_t const& b) { return sign(a <=> b); }
int compare(vui_parameters_t const& a, vui_parameters_t const& b) { return sign(a <=> b); }
int compare(sps_t const& a, sps_t const& b) { return sign(sps_key(a) <=> sps_key(b)); }
int compare(pps_t const& a, pps_t const& b) { return sign(pps_key(a) <=> pps_key(b)); }

}  // namespace avc
}  // namespace orvex

// ---------------------------------------------------------------------------
// The configuration record.

namespace orvex {
namespace avc {
namespace {

// A failed check of the record reader: the expression as the record's
// rules state it, the function slot naming what is invalid.
#define AVCC_CHECK(expr, text, what) \
  ORVEX_CHECK_FAILS_(ORVEX_415, (expr), text, ::orvex::throw_check_failed, what)

// The next 16-bit length and that many bytes, both inside the payload.
std::pair<uint8_t const*, std::size_t> read_nal(uint8_t const*& p, uint8_t const* box_end,
                                                char const* expression, char const* what) {
  // p must not be past box_end, because left is computed as a size_t.
  std::size_t const left = static_cast<std::size_t>(box_end - p);
  // Two length bytes must remain, and the length they hold must fit in what follows them: with 5
  // bytes left, lengths up to 3 pass.
  AVCC_CHECK(left >= 2 && read_16(p) <= left - 2, expression, what);
  std::size_t const length = read_16(p);
  uint8_t const* const nal = p + 2;
  // p moves past the unit to the next length, count or tail byte.
  p = nal + length;
  return {nal, length};
}

}  // namespace

// Reads a configuration record in order: header fields, the SPS units, the PPS count and units,
// then the optional tail. Each PPS is read against the SPS parsed before it, so a PPS naming an
// SPS the record lacks throws. Parsed sets are appended to avcC's lists, which are not cleared
// first.
void avcC_read(avcC_t& avcC, uint8_t const* data, std::size_t size) {
  ORVEX_MEDIA_CHECK(size >= 7, "avcC box: " + std::to_string(size) + " bytes, fewer than the 7 of its header fields");
  uint8_t const* const box_end = data + size;
  avcC.configuration_version_ = data[0];
  avcC.profile_ = data[1];
  avcC.profile_compatibility_ = data[2];
  avcC.level_ = data[3];
  // The low two bits plus one give a length prefix of 1 to 4 bytes.
  avcC.nal_unit_length_ = static_cast<uint8_t>((data[4] & 3) + 1);
  // The low five bits allow at most 31 SPS.
  uint32_t const sps_count = data[5] & 0x1f;
  uint8_t const* p = data + 6;
  for (uint32_t i = 0; i != sps_count; ++i) {
    auto [nal, length] = read_nal(p, box_end, "p + sps_length <= box_end", "Invalid SPS in avcC box");
    // Each unit is parsed from its payload after the header byte; bytes past the last nonzero byte
    // are ignored.
    rbsp_bitstream_t is = nal_rbsp_reader(nal, length);
    avcC.sps_.push_back(read_sps(is));
  }
  // A record that ends after its SPS lacks the PPS count it must have.
  AVCC_CHECK(p != box_end, "p + 1 <= box_end", "Invalid PPS in avcC box");
  // A full byte, so up to 255 PPS.
  uint32_t const pps_count = *p++;
  for (uint32_t i = 0; i != pps_count; ++i) {
    auto [nal, length] = read_nal(p, box_end, "p + pps_length <= box_end", "Invalid PPS in avcC box");
    rbsp_bitstream_t is = nal_rbsp_reader(nal, length);
    avcC.pps_.push_back(read_pps(is, avcC.sps_));
  }
  // Writers put the tail after every profile whose SPS carries a chroma
  // format (244 included, which the record's own list predates), and after
  // the withdrawn 144.
  if ((is_high_profile(avcC.profile_) || avcC.profile_ == 144) && box_end - p >= 4) {
    // The SPS carry chroma format and bit depths; these are written only
    // when there is no SPS.
    avcC.chroma_format_ = p[0] & 3;
    avcC.bit_depth_luma_minus8_ = p[1] & 7;
    avcC.bit_depth_chroma_minus8_ = p[2] & 7;
    // These units are kept as raw bytes and not parsed; get_fourcc_data writes them back
    // unchanged.
    uint32_t const ext_count = p[3];
    p += 4;
    for (uint32_t i = 0; i != ext_count; ++i) {
      auto [nal, length] = read_nal(p, box_end, "p + sps_length <= box_end", "Invalid SPS_EXT in avcC box");
      avcC.sps_ext_.emplace_back(nal, nal + length);
    }
    // Recorded so get_fourcc_data writes the tail back only when one was read. With fewer than 4
    // bytes left the flag stays clear and the remaining bytes are not read.
    avcC.has_high_profile_tail_ = true;
  }
}

#undef AVCC_CHECK

// Builds the record bytes from the structures: the header, each SPS and PPS re-encoded as NAL
// units with 16-bit lengths, the PPS count, then the tail if has_high_profile_tail_ is set. Every
// PPS needs its SPS in sps_, and all SPS must agree on chroma format and bit depths, because the
// tail holds a single value of each.
std::vector<uint8_t> avcC_t::get_fourcc_data() const {
  // The count fields hold at most 31 SPS and 255 PPS.
  ORVEX_CHECK(sps_.size() <= max_sps_count);
  ORVEX_CHECK(pps_.size() <= max_pps_count);
  // The casts build the reserved-bit bytes by wraparound: a length of 4 gives 4 - 5 = -1, which is
  // 0xff, and one SPS gives 1 - 32 = -31, which is 0xe1.
  std::vector<uint8_t> bytes = {configuration_version_, profile_, profile_compatibility_, level_,
                                static_cast<uint8_t>(nal_unit_length_ - 5),  // 0xfc | (length - 1)
                                static_cast<uint8_t>(sps_.size() - 32)};  // 0xe0 | count
  // Writes a big-endian 16-bit length, then the unit's bytes.
  auto append = [&](std::vector<uint8_t> const& nal) {
    bytes.push_back(static_cast<uint8_t>(nal.size() >> 8));
    bytes.push_back(static_cast<uint8_t>(nal.size()));
    bytes.insert(bytes.end(), nal.begin(), nal.end());
  };
  for (auto const& sps : sps_) append(sps_to_nal(sps));
  bytes.push_back(static_cast<uint8_t>(pps_.size()));
  // find_sps throws when a PPS names an SPS that is not in the record, so a record built by hand
  // must keep the two lists consistent.
  for (auto const& pps : pps_) append(pps_to_nal(pps, find_sps(sps_, pps.seq_parameter_set_id_)));
  // Without SPS (parameter sets in the samples) the tail's values are the
  // ones the record was read with.
  uint32_t chroma_format_idc = chroma_format_;
  uint32_t bit_depth_luma_minus8 = bit_depth_luma_minus8_;
  uint32_t bit_depth_chroma_minus8 = bit_depth_chroma_minus8_;
  // With SPS present, the tail takes their values over the ones stored from reading; the checks
  // refuse SPS that disagree.
  if (!sps_.empty()) {
    chroma_format_idc = sps_.front().chroma_format_idc_;
    bit_depth_luma_minus8 = sps_.front().bit_depth_luma_minus8_;
    bit_depth_chroma_minus8 = sps_.front().bit_depth_chroma_minus8_;
    for (auto const& sps : sps_) {
      ORVEX_CHECK(sps.chroma_format_idc_ == chroma_format_idc);
      ORVEX_CHECK(sps.bit_depth_luma_minus8_ == bit_depth_luma_minus8);
      ORVEX_CHECK(sps.bit_depth_chroma_minus8_ == bit_depth_chroma_minus8);
    }
  }
  if (has_high_profile_tail_) {
    ORVEX_CHECK(sps_ext_.size() <= 255);
    // The reserved high bits are set: chroma format 1 gives 0xfd, and a bit depth of 8 (minus8 0)
    // gives 0xf8.
    bytes.push_back(static_cast<uint8_t>(0xFC | chroma_format_idc));
    bytes.push_back(static_cast<uint8_t>(0xF8 | bit_depth_luma_minus8));
    bytes.push_back(static_cast<uint8_t>(0xF8 | bit_depth_chroma_minus8));
    bytes.push_back(static_cast<uint8_t>(sps_ext_.size()));
    for (auto const& ext : sps_ext_) append(ext);
  }
  return bytes;
}

namespace {

// Accessors that let the set templates below handle SPS and PPS alike.
uint8_t id_of(sps_t const& sps) { return sps.seq_parameter_set_id_; }
uint8_t id_of(pps_t const& pps) { return pps.pic_parameter_set_id_; }
void set_id(sps_t& sps, uint8_t id) { sps.seq_parameter_set_id_ = id; }
void set_id(pps_t& pps, uint8_t id) { pps.pic_parameter_set_id_ = id; }

// SPS match on every member except the id. PPS must also share the SPS id, because that id decides
// which SPS the PPS is read against.
bool same_set(sps_t const& a, sps_t const& b) { return compare(a, b) == 0; }
bool same_set(pps_t const& a, pps_t const& b) {
  return a.seq_parameter_set_id_ == b.seq_parameter_set_id_ && compare(a, b) == 0;
}

// Adds a copy under the smallest id no entry uses, before the first entry
// with a larger id: in a list kept in id order that is its place in the
// order, and in any list the new id is unique.
template <class Set>
uint32_t insert_with_free_id(std::vector<Set>& sets, Set const& set, std::size_t max_count) {
  // With fewer than 256 entries, some id below 256 is free, which keeps the loop inside the table.
  // For example, ids 0, 1 and 3 give 2, inserted before the entry with 3, and the copy is
  // relabelled with id 2.
  ORVEX_CHECK(sets.size() < max_count);
  std::array<bool, 256> used{};
  for (auto const& s : sets) used[id_of(s)] = true;
  uint32_t id = 0;
  while (used[id]) ++id;  // fewer than 256 entries: an id is free
  auto position = std::find_if(sets.begin(), sets.end(), [&](Set const& s) { return id_of(s) > id; });
  // The copy is inserted first and relabelled afterwards, so set itself keeps its own id.
  set_id(*sets.insert(position, set), static_cast<uint8_t>(id));
  return id;
}

template <class Set>
uint32_t add_set(std::vector<Set>& sets, Set const& set, std::size_t max_count) {
  for (auto const& s : sets)
    if (same_set(s, set)) return id_of(s);
  return insert_with_free_id(sets, set, max_count);
}

}  // namespace

// These fail the check once the list holds max_sps_count or max_pps_count entries and no equal set
// is found.
uint32_t add_sps(std::vector<sps_t>& sps, sps_t const& new_sps) { return add_set(sps, new_sps, max_sps_count); }
uint32_t add_pps(std::vector<pps_t>& pps, pps_t const& new_pps) { return add_set(pps, new_pps, max_pps_count); }
uint32_t add_sps(avcC_t& avcC, sps_t const& sps) { return add_sps(avcC.sps_, sps); }
uint32_t add_pps(avcC_t& avcC, pps_t const& pps) { return add_pps(avcC.pps_, pps); }

namespace {

// The five header bytes of a record, as a comparable tuple.
auto record_header(avcC_t const& r) {
  // Used by avcC_compare and merge to compare the header fields that identify the stream.
  return std::tie(r.configuration_version_, r.profile_, r.profile_compatibility_, r.level_, r.nal_unit_length_);
}

}  // namespace

// Orders records by header fields, then the SPS lists, then the PPS lists entry by entry, then the
// tail flag, the tail values and the extension units. The result is -1, 0 or 1.
int avcC_compare(avcC_t const& a, avcC_t const& b) {
  if (int const order = sign(record_header(a) <=> record_header(b))) return order;
  // The lists compare entry by entry in stored order, so the same sets in another order compare
  // unequal, and a list that is a prefix of the other comes first.
  auto const sps_order = std::lexicographical_compare_three_way(
      a.sps_.begin(), a.sps_.end(), b.sps_.begin(), b.sps_.end(),
      [](sps_t const& x, sps_t const& y) { return compare(x, y) <=> 0; });
  if (int const order = sign(sps_order)) return order;
  auto const pps_order = std::lexicographical_compare_three_way(
      a.pps_.begin(), a.pps_.end(), b.pps_.begin(), b.pps_.end(), [](pps_t const& x, pps_t const& y) {
        // The PPS key leaves out the SPS id, so it is compared here first.
        if (auto const order = x.seq_parameter_set_id_ <=> y.seq_parameter_set_id_; order != 0) return order;
        return compare(x, y) <=> 0;
      });
  if (int const order = sign(pps_order)) return order;
  // The kept tail is written back, so records that differ in it differ;
  // its values only without SPS (equal SPS lists: both or neither have one),
  // where they are what is written.
  if (int const order = sign(a.has_high_profile_tail_ <=> b.has_high_profile_tail_)) return order;
  // The tail values count only when there is no SPS, because get_fourcc_data otherwise writes the
  // SPS's own values. The SPS lists are equal at this point, so testing a alone covers b.
  if (a.has_high_profile_tail_ && a.sps_.empty()) {
    auto const values = [](avcC_t const& r) {
      return std::tie(r.chroma_format_, r.bit_depth_luma_minus8_, r.bit_depth_chroma_minus8_);
    };
    if (int const order = sign(values(a) <=> values(b))) return order;
  }
  // The extension units compare as byte vectors.
  return sign(a.sps_ext_ <=> b.sps_ext_);
}

// Computes the picture size from the first SPS: macroblocks times 16, with the height doubled when
// fields are coded, minus the crop. With no SPS it returns ORVEX_NOP and leaves width and height
// untouched. Other SPS in the record are not consulted.
orvex_error_t get_width_height(avcC_t const& avcC, uint32_t& width, uint32_t& height) {
  if (avcC.sps_.empty()) return ORVEX_NOP;
  sps_t const& sps = avcC.sps_.front();
  // The factor is 1 when only frames are coded and 2 otherwise, since each map unit then covers
  // two macroblock rows.
  uint64_t const field_factor = 2 - (sps.frame_mbs_only_flag_ & 1);
  uint64_t w = (uint64_t(sps.pic_width_in_mbs_minus1_) + 1) * 16;
  uint64_t h = field_factor * (uint64_t(sps.pic_height_in_map_units_minus1_) + 1) * 16;
  if (sps.frame_cropping_flag_) {
    // ISO/IEC 14496-10 Table 6-1: SubWidthC and SubHeightC by chroma_format_idc.
    static constexpr uint64_t sub_width[4] = {1, 2, 2, 1};
    static constexpr uint64_t sub_height[4] = {1, 2, 1, 1};
    uint32_t const chroma = chroma_array_type(sps);
    ORVEX_PARSE_CHECK(chroma <= 3);
    // For 1920x1080 in 4:2:0 with frames only, 120 by 68 macroblocks give 1920 by 1088. A bottom
    // crop of 4 in units of 2 removes 8 rows, which leaves 1080.
    uint64_t const crop_unit_x = chroma == 0 ? 1 : sub_width[chroma];
    uint64_t const crop_unit_y = chroma == 0 ? field_factor : sub_height[chroma] * field_factor;
    uint64_t const crop_x = crop_unit_x * (uint64_t(sps.frame_crop_left_offset_) + sps.frame_crop_right_offset_);
    uint64_t const crop_y = crop_unit_y * (uint64_t(sps.frame_crop_top_offset_) + sps.frame_crop_bottom_offset_);
    // A crop that takes the whole picture or more leaves no picture.
    ORVEX_MEDIA_CHECK(crop_x < w && crop_y < h, "sequence parameter set: its frame cropping takes the whole picture");
    w -= crop_x;
    h -= crop_y;
  }
  // The subtraction has left w and h positive, so the only check left is the 32-bit range of the
  // outputs.
  ORVEX_MEDIA_CHECK(w <= UINT32_MAX && h <= UINT32_MAX, "sequence parameter set: its picture size is beyond 32 bits");
  width = static_cast<uint32_t>(w);
  height = static_cast<uint32_t>(h);
  return ORVEX_OK;
}

// Returns the sample aspect ratio from the first SPS's VUI. The result is 1:1 when there is no
// SPS, no VUI, no aspect info, an idc of 0, an idc above 16 other than 255, or an explicit term of
// 0.
frac32_t get_sar(avcC_t const& avcC) {
  frac32_t sar(1, 1);
  if (avcC.sps_.empty()) return sar;
  sps_t const& sps = avcC.sps_.front();
  vui_parameters_t const& vui = sps.vui_;
  if (!sps.vui_parameters_present_flag_ || !vui.aspect_ratio_info_present_flag_) return sar;
  // ISO/IEC 14496-10 Table E-1, aspect_ratio_idc 1 to 16.
  static constexpr uint16_t table[17][2] = {{1, 1},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                            {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                            {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};
  if (vui.aspect_ratio_idc_ == 255) {
    // A 0 in either term leaves the ratio unspecified (E.2.1), as idc 0 does.
    if (vui.sar_width_ == 0 || vui.sar_height_ == 0) return sar;
    sar = frac32_t(vui.sar_width_, vui.sar_height_);
    sar.reduce();
  } else if (vui.aspect_ratio_idc_ >= 1 && vui.aspect_ratio_idc_ <= 16) {
    // Row 0 of the table is never read, because this branch starts at idc 1; for example, idc 2
    // gives 12:11.
    sar = frac32_t(table[vui.aspect_ratio_idc_][0], table[vui.aspect_ratio_idc_][1]);
  }
  return sar;
}

namespace {

// The code points Tables E-3 to E-5 define; the others are reserved.
bool defined_primaries(uint32_t v) { return (v >= 1 && v <= 12 && v != 3) || v == 22; }
// Counts the values 1 to 18 except 3 as defined.
bool defined_transfer(uint32_t v) { return v >= 1 && v <= 18 && v != 3; }
// Counts 0 to 14 except 3 as defined.
bool defined_matrix(uint32_t v) { return v <= 14 && v != 3; }

}  // namespace

// Copies the three colour code points that the tables define, and the full-range flag, into a
// colr_t; any other code point leaves that member as colr_t constructs it. The values are taken
// whether or not the VUI flagged a colour description, so they are whatever the VUI members hold.
colr_t get_colr(vui_parameters_t const& vui) {
  colr_t colr;
  // A reserved value tells a decoder nothing it can use: unspecified.
  if (defined_primaries(vui.colour_primaries_)) colr.colour_primaries_ = vui.colour_primaries_;
  if (defined_transfer(vui.transfer_characteristics_))
    colr.transfer_characteristics_ = vui.transfer_characteristics_;
  if (defined_matrix(vui.matrix_coefficients_)) colr.matrix_coefficients_ = vui.matrix_coefficients_;
  colr.full_range_flag_ = vui.video_full_range_flag_ != 0;
  return colr;
}

colr_t get_colr(avcC_t const& avcC) {
  // With no SPS, the result is a default colr_t.
  if (avcC.sps_.empty()) return colr_t();
  return get_colr(avcC.sps_.front().vui_);
}

namespace {

// Checks the ordering rule between consecutive schedules and throws with the block's label (which)
// and the schedule index. A block with a single schedule has nothing to compare.
void check_hrd(hrd_parameters_t const& hrd, char const* which) {
  // E.2.2: each schedule's bit rate is above the one before it, its CPB no larger.
  for (uint32_t i = 1; i <= hrd.cpb_cnt_minus1_ && i < 32; ++i) {
    std::string const at = std::string(which) + " HRD parameters: schedule " + std::to_string(i) + "'s ";
    if (hrd.bit_rate_value_minus1_[i] <= hrd.bit_rate_value_minus1_[i - 1])
      throw exception(ORVEX_415, at + "bit_rate_value_minus1 " + std::to_string(hrd.bit_rate_value_minus1_[i]) +
                                     " does not exceed the one before it (" +
                                     std::to_string(hrd.bit_rate_value_minus1_[i - 1]) + ")");
    if (hrd.cpb_size_value_minus1_[i] > hrd.cpb_size_value_minus1_[i - 1])
      throw exception(ORVEX_415, at + "cpb_size_value_minus1 " + std::to_string(hrd.cpb_size_value_minus1_[i]) +
                                     " exceeds the one before it (" +
                                     std::to_string(hrd.cpb_size_value_minus1_[i - 1]) + ")");
  }
}

}  // namespace

// Refuses VUI timing with a zero tick or zero scale and checks each HRD block that is present.
// sps_syntax does not call it, so a set can be read and written without passing it.
void check_timing(vui_parameters_t const& vui) {
  if (vui.timing_info_present_flag_ && (vui.num_units_in_tick_ == 0 || vui.time_scale_ == 0))
    throw exception(ORVEX_415, "the VUI's timing gives num_units_in_tick " + std::to_string(vui.num_units_in_tick_) +
                                   " and time_scale " + std::to_string(vui.time_scale_) +
                                   ": neither may be 0");
  if (vui.nal_hrd_parameters_present_flag_) check_hrd(vui.nal_hrd_, "NAL");
  if (vui.vcl_hrd_parameters_present_flag_) check_hrd(vui.vcl_hrd_, "VCL");
}

// Maps values above 5 to 5; a 3-bit field can hold up to 7.
uint32_t video_format(vui_parameters_t const& vui) { return vui.video_format_ <= 5 ? vui.video_format_ : 5; }

}  // namespace avc
}  // namespace orvex

// ---------------------------------------------------------------------------
// Slice headers, NAL reading and Annex-B conversion.

namespace orvex {
namespace avc {
namespace {

// Slice types 5 to 9 mean the same kinds as 0 to 4, so each test reduces the value mod 5; for
// example, 6 and 1 both count as B.
bool is_p_or_sp(uint32_t slice_type) { return slice_type % 5 == 0 || slice_type % 5 == 3; }
bool is_b(uint32_t slice_type) { return slice_type % 5 == 1; }
bool is_sp(uint32_t slice_type) { return slice_type % 5 == 3; }
bool is_i_or_si(uint32_t slice_type) { return slice_type % 5 == 2 || slice_type % 5 == 4; }

// Values of a slice header are refused by name as those of a parameter set.
constexpr origin_t slice_header{"a slice header"};

// Reads past one list's modifications. Each idc below 3 carries one ue(v), and 3 ends the loop;
// idc values above 3 are refused, so the loop never spins on an unknown code.
void skip_ref_pic_list_modification(rbsp_bitstream_t& is) {
  if (!is.read_bit()) return;  // ref_pic_list_modification_flag
  for (;;) {
    uint32_t const modification_of_pic_nums_idc = read_ue(is, slice_header, "modification_of_pic_nums_idc", 3);
    if (modification_of_pic_nums_idc == 3) return;
    if (modification_of_pic_nums_idc <= 2) is.read_ue();
  }
}

// Reads past dec_ref_pic_marking. For type 5 units the two flags are kept in the header; for
// others, operations are consumed until operation 0. Operation 3 carries two values, and 5 carries
// none.
void skip_dec_ref_pic_marking(slice_header_t& header, rbsp_bitstream_t& is, uint32_t nal_unit_type) {
  if (nal_unit_type == 5) {
    header.no_output_of_prior_pics_flag_ = static_cast<uint8_t>(is.read_bit());
    header.long_term_reference_flag_ = static_cast<uint8_t>(is.read_bit());
    return;
  }
  if (!is.read_bit()) return;  // adaptive_ref_pic_marking_mode_flag
  for (;;) {
    uint32_t const operation = read_ue(is, slice_header, "memory_management_control_operation", 6);
    if (operation == 0) return;
    if (operation == 1 || operation == 3) is.read_ue();  // difference_of_pic_nums_minus1
    if (operation == 2) is.read_ue();                    // long_term_pic_num
    if (operation == 3 || operation == 6) is.read_ue();  // long_term_frame_idx
    if (operation == 4) is.read_ue();                    // max_long_term_frame_idx_plus1
  }
}

// Ceil(Log2(PicSizeInMapUnits / SliceGroupChangeRate + 1)) with the exact
// quotient: the smallest k with 2^k * rate >= map_units + rate.
uint32_t slice_group_change_cycle_bits(sps_t const& sps, pps_t const& pps) {
  // The rate is the stored minus1 value plus one, and it divides the map units in the formula
  // above.
  uint32_t const slice_group_change_rate = pps.slice_group_change_rate_minus1_ + 1;
  ORVEX_CHECK(slice_group_change_rate != 0);  // the reader bounds the rate by the map units
  unsigned __int128 const map_units =
      static_cast<unsigned __int128>(uint64_t(sps.pic_width_in_mbs_minus1_) + 1) *
      (uint64_t(sps.pic_height_in_map_units_minus1_) + 1);
  unsigned __int128 const target = map_units + slice_group_change_rate;
  // For example, 8160 map units (120 by 68) at rate 1 give a target of 8161. 2^13 = 8192 is the
  // first power that reaches it, so 13 bits are read.
  uint32_t bits = 0;
  while ((static_cast<unsigned __int128>(slice_group_change_rate) << bits) < target) ++bits;
  return bits;
}

}  // namespace

namespace {

// One list of the prediction weight table.
template <class Luma, class Chroma>
void read_weights(rbsp_bitstream_t& is, uint32_t active_minus1, bool chroma, Luma& luma_weight, Luma& luma_offset,
                  Chroma& chroma_weight, Chroma& chroma_offset) {
  // The tables hold 32 entries, the most ISO/IEC 14496-10 allows; the
  // readers of the set and the header bound the counts so.
  ORVEX_CHECK(active_minus1 < 32);
  // Entries whose flag is clear are left unchanged in the tables, so they keep whatever the
  // caller's table held.
  for (uint32_t i = 0; i <= active_minus1; ++i) {
    if (is.read_bit()) {  // luma_weight_lX_flag
      luma_weight[i] = static_cast<int8_t>(read_se(is, slice_header, "luma_weight", -128, 127));
      luma_offset[i] = static_cast<int8_t>(read_se(is, slice_header, "luma_offset", -128, 127));
    }
    if (chroma && is.read_bit()) {  // chroma_weight_lX_flag
      for (int j = 0; j != 2; ++j) {
        chroma_weight[i][j] = static_cast<int8_t>(read_se(is, slice_header, "chroma_weight", -128, 127));
        chroma_offset[i][j] = static_cast<int8_t>(read_se(is, slice_header, "chroma_offset", -128, 127));
      }
    }
  }
}

}  // namespace

void read_pred_weight_table(pred_weight_table_t& table, rbsp_bitstream_t& is, slice_header_t const& header,
                            sps_t const& sps, pps_t const& pps) {
  // The denominators are only range-checked and skipped; the table has no field that keeps them.
  read_ue(is, slice_header, "luma_log2_weight_denom", 7);
  bool const chroma = chroma_array_type(sps) != 0;
  if (chroma) read_ue(is, slice_header, "chroma_log2_weight_denom", 7);
  // The slice's own counts replace the PPS defaults only when the override flag is set.
  bool const override_counts = header.num_ref_idx_active_override_flag_ != 0;
  read_weights(is, override_counts ? header.num_ref_idx_l0_active_minus1_ : pps.num_ref_idx_l0_default_active_minus1_,
               chroma, table.luma_weight_l0_, table.luma_offset_l0_, table.chroma_weight_l0_, table.chroma_offset_l0_);
  if (is_b(header.slice_type_))
    read_weights(is, override_counts ? header.num_ref_idx_l1_active_minus1_ : pps.num_ref_idx_l1_default_active_minus1_,
                 chroma, table.luma_weight_l1_, table.luma_offset_l1_, table.chroma_weight_l1_,
                 table.chroma_offset_l1_);
}

// Parses a slice header from an RBSP reader positioned after the NAL header and fills header in
// syntax order; fields that are absent for this slice type or these sets keep their prior values.
// The PPS id selects the sets from the lists, so both must hold the slice's PPS and its SPS, or
// find_pps or find_sps throws. nal_ref_idc and nal_unit_type come from the unit's header byte.
void read_slice_header(slice_header_t& header, rbsp_bitstream_t& is, std::vector<sps_t> const& sps_list,
                       std::vector<pps_t> const& pps_list, uint32_t nal_ref_idc, uint32_t nal_unit_type) {
  // first_mb_in_slice is not checked against the picture size here.
  header.first_mb_in_slice_ = is.read_ue();
  header.slice_type_ = read_ue(is, slice_header, "slice_type", 9);
  header.pic_parameter_set_id_ = is.read_ue();
  // The PPS id is bounded before the lookup, so an id past the table range is refused by value
  // rather than as a missing set.
  if (header.pic_parameter_set_id_ > max_pps_id)
    throw exception(ORVEX_415, "a slice's picture parameter set id " + std::to_string(header.pic_parameter_set_id_) +
                                   " is out of range 0-" + std::to_string(max_pps_id));
  pps_t const& pps = find_pps(pps_list, header.pic_parameter_set_id_);
  sps_t const& sps = find_sps(sps_list, pps.seq_parameter_set_id_);
  uint32_t const slice_type = header.slice_type_;

  if (sps.separate_colour_plane_flag_) {
    header.colour_plane_id_ = is.read_bits(2);
    if (header.colour_plane_id_ > 2) throw_past_range(slice_header, "colour_plane_id", header.colour_plane_id_, 0, 2);
  }
  // The width is log2_max_frame_num_minus4 + 4 bits, at most 16 because sps_syntax bounds the
  // member to 12.
  header.frame_num_ = is.read_bits(sps.log2_max_frame_num_minus4_ + 4u);
  if (!sps.frame_mbs_only_flag_) {
    header.field_pic_flag_ = static_cast<uint8_t>(is.read_bit());
    if (header.field_pic_flag_) header.bottom_field_flag_ = static_cast<uint8_t>(is.read_bit());
  }
  // idr_pic_id is present only in type 5 units.
  if (nal_unit_type == 5) header.idr_pic_id_ = read_ue(is, slice_header, "idr_pic_id", 65535);
  // A bottom-field POC delta is coded only for frame pictures, and only when the PPS enables it.
  bool const bottom_delta = pps.bottom_field_pic_order_in_frame_present_flag_ && !header.field_pic_flag_;
  if (sps.pic_order_cnt_type_ == 0) {
    header.pic_order_cnt_lsb_ = is.read_bits(sps.log2_max_pic_order_cnt_lsb_minus4_ + 4u);
    if (bottom_delta) header.delta_pic_order_cnt_bottom_ = is.read_se();
  } else if (sps.pic_order_cnt_type_ == 1 && !sps.delta_pic_order_always_zero_flag_) {
    header.delta_pic_order_cnt_[0] = is.read_se();
    if (bottom_delta) header.delta_pic_order_cnt_[1] = is.read_se();
  }
  if (pps.redundant_pic_cnt_present_flag_) header.redundant_pic_cnt_ = read_ue(is, slice_header, "redundant_pic_cnt", 127);
  if (is_b(slice_type)) header.direct_spatial_mv_pred_flag_ = static_cast<uint8_t>(is.read_bit());
  // Only P, SP and B slices may override the reference counts, and only B slices code a count for
  // list 1.
  if (is_p_or_sp(slice_type) || is_b(slice_type)) {
    header.num_ref_idx_active_override_flag_ = static_cast<uint8_t>(is.read_bit());
    if (header.num_ref_idx_active_override_flag_) {
      header.num_ref_idx_l0_active_minus1_ = read_ue(is, slice_header, "num_ref_idx_l0_active_minus1", 31);
      if (is_b(slice_type))
        header.num_ref_idx_l1_active_minus1_ = read_ue(is, slice_header, "num_ref_idx_l1_active_minus1", 31);
    }
  }
  if (!is_i_or_si(slice_type)) {
    skip_ref_pic_list_modification(is);
    if (is_b(slice_type)) skip_ref_pic_list_modification(is);
  }
  // Weights are present for P and SP slices when weighted_pred_flag is set, and for B slices only
  // when weighted_bipred_idc is 1.
  if ((pps.weighted_pred_flag_ && is_p_or_sp(slice_type)) || (pps.weighted_bipred_idc_ == 1 && is_b(slice_type)))
    read_pred_weight_table(header.pred_weight_table_, is, header, sps, pps);
  // The marking exists only for reference units; for non-reference units the header fields it sets
  // keep their prior values.
  if (nal_ref_idc != 0) skip_dec_ref_pic_marking(header, is, nal_unit_type);
  if (pps.entropy_coding_mode_flag_ && !is_i_or_si(slice_type))
    header.cabac_init_idc_ = read_ue(is, slice_header, "cabac_init_idc", 2);
  // SliceQPY = 26 + pic_init_qp_minus26 + slice_qp_delta lies in
  // -QpBdOffsetY to 51, QSY in 0 to 51; the set's own values are bounded.
  int32_t const qp_bd_offset = 6 * int32_t(sps.bit_depth_luma_minus8_ & 0xff);
  // For example, bit depth 8 and pic_init_qp_minus26 of -4 allow deltas from -22 to 29, which
  // keeps SliceQPY within 0 to 51.
  header.slice_qp_delta_ = static_cast<int8_t>(read_se(is, slice_header, "slice_qp_delta",
                                                       -qp_bd_offset - 26 - pps.pic_init_qp_minus26_,
                                                       25 - pps.pic_init_qp_minus26_));
  if (is_sp(slice_type)) header.sp_for_switch_flag_ = static_cast<uint8_t>(is.read_bit());
  // slice_qs_delta is read for SP slices and for slice types 4 and 9, which are tested directly.
  if (is_sp(slice_type) || slice_type % 5 == 4)
    header.slice_qs_delta_ =
        read_se(is, slice_header, "slice_qs_delta", -26 - pps.pic_init_qs_minus26_, 25 - pps.pic_init_qs_minus26_);
  if (pps.deblocking_filter_control_present_flag_) {
    header.disable_deblocking_filter_idc_ = read_ue(is, slice_header, "disable_deblocking_filter_idc", 2);
    if (header.disable_deblocking_filter_idc_ != 1) {
      header.slice_alpha_c0_offset_div2_ = read_se(is, slice_header, "slice_alpha_c0_offset_div2", -6, 6);
      header.slice_beta_offset_div2_ = read_se(is, slice_header, "slice_beta_offset_div2", -6, 6);
    }
  }
  // slice_group_change_cycle is present only for map types 3 to 5, in the width computed from the
  // map units and the change rate.
  if (pps.num_slice_groups_minus1_ != 0 && pps.slice_group_map_type_ >= 3 && pps.slice_group_map_type_ <= 5)
    header.slice_group_change_cycle_ = is.read_bits(slice_group_change_cycle_bits(sps, pps));
}

namespace {

// Over the entry with the same id, else before the first with a larger one.
template <class Set>
void update_set(std::vector<Set>& sets, Set const& set) {
  // Matches by id only, so a set arriving under a known id replaces the stored contents even when
  // they differ.
  auto same = std::find_if(sets.begin(), sets.end(), [&](Set const& s) { return id_of(s) == id_of(set); });
  if (same != sets.end()) {
    *same = set;
    return;
  }
  sets.insert(std::find_if(sets.begin(), sets.end(), [&](Set const& s) { return id_of(s) > id_of(set); }), set);
}

}  // namespace

void update_sps(std::vector<sps_t>& sps, sps_t const& new_sps) { update_set(sps, new_sps); }
void update_pps(std::vector<pps_t>& pps, pps_t const& new_pps) { update_set(pps, new_pps); }

// Describes one NAL unit as a subsample entry and feeds parameter sets into avcC so that later
// slices find them. size excludes the length prefix, and the entry's size adds
// avcC.nal_unit_length_. For types 1 and 5 the slice header is parsed to find slice_data_offset_
// in bits from the unit's first byte. Types 7 and 8 replace or insert a set by id, and other types
// get only the size and flags.
subs_t::subsample_t read(avcC_t& avcC, uint8_t const* nal, std::size_t size) {
  if (size == 0) throw_bitstream_error();
  uint32_t const nal_ref_idc = (nal[0] >> 5) & 3;
  uint32_t const nal_unit_type = nal[0] & 0x1f;
  subs_t::subsample_t unit;
  unit.size_ = static_cast<uint32_t>(size + avcC.nal_unit_length_);
  if (nal_ref_idc != 0) unit.codec_specific_parameters_ |= 0x80000000;
  if (nal_unit_type >= 1 && nal_unit_type <= 5) unit.codec_specific_parameters_ |= 0x20000000;
  switch (nal_unit_type) {
  case 1:
  case 5: {
    std::size_t const header_size = nal_header_size(nal, size);
    rbsp_bitstream_t is = nal_rbsp_reader(nal, size);
    slice_header_t header;
    read_slice_header(header, is, avcC.sps_, avcC.pps_, nal_ref_idc, nal_unit_type);
    // tell() counts RBSP bits after removal of the prevention bytes, so each removed byte adds 8
    // bits back. For example, a 1-byte header, 30 header bits and one removed byte give 8 + 30 + 8
    // = 46.
    uint64_t const slice_data_offset = 8 * uint64_t(header_size) + is.tell() + 8 * uint64_t(is.emulation_prevention_count_);
    uint64_t const nal_size = size;
    ORVEX_PARSE_CHECK_IN(slice_data_offset <= nal_size * 8, "Error parsing slice_header");
    unit.slice_data_offset_ = static_cast<uint32_t>(slice_data_offset);
    break;
  }
  case 7: {
    rbsp_bitstream_t is = nal_rbsp_reader(nal, size);
    // A new SPS replaces an earlier one with the same id. PPS already stored are not parsed again
    // against it.
    update_sps(avcC.sps_, read_sps(is));
    break;
  }
  case 8: {
    rbsp_bitstream_t is = nal_rbsp_reader(nal, size);
    // The PPS is read against the SPS known at this point, so its SPS must have come earlier.
    update_pps(avcC.pps_, read_pps(is, avcC.sps_));
    break;
  }
  }
  return unit;
}

namespace {

// Rewrites the payload of one slice (after its header byte) with another
// pic_parameter_set_id. With CABAC, slice_data starts on a byte boundary:
// when the slice's parameter sets are known, the header is parsed to its
// end and its cabac_alignment_one_bits are written anew, since the new id
// may be coded in more or fewer bits than the old one.
void rewrite_slice(uint8_t const* first, uint8_t const* last, uint32_t pps_id, bucket_writer& writer,
                   avcC_t const* sets, uint8_t nal_header) {
  last = strip_trailing_zeros(first, last);
  uint32_t header_end = 0;  // in RBSP bits; 0: copy the rest as it is
  if (sets != nullptr) {
    // A separate reader for the first three fields, used only to learn the old PPS id.
    rbsp_bitstream_t peek(first, last);
    peek.read_ue();
    peek.read_ue();
    uint32_t const old_id = peek.read_ue();  // one past the ids names no set
    auto const pps = std::find_if(sets->pps_.begin(), sets->pps_.end(),
                                  [&](pps_t const& p) { return p.pic_parameter_set_id_ == old_id; });
    // Only CABAC slices are realigned. Without the sets, with an unknown PPS id, or with CAVLC,
    // header_end stays 0.
    if (pps != sets->pps_.end() && pps->entropy_coding_mode_flag_) {
      rbsp_bitstream_t is(first, last);
      slice_header_t header;
      // The NAL header byte supplies the ref_idc and type that decide the IDR and marking fields.
      read_slice_header(header, is, sets->sps_, sets->pps_, (nal_header >> 5) & 3, nal_header & 0x1f);
      header_end = is.tell();
    }
  }
  // Prevention bytes are removed so that the plain bitstream_t reads raw RBSP bits, in the same
  // units header_end was measured in.
  std::vector<uint8_t> rbsp(static_cast<std::size_t>(last - first));
  uint32_t zero_run = 0;
  rbsp.resize(static_cast<std::size_t>(remove_emulation_prevention(rbsp.data(), first, last, zero_run) - rbsp.data()));
  bitstream_t is(rbsp.data(), rbsp.data() + rbsp.size());
  nal_writer_t nal(writer);
  bit_writer_t os(nal);
  // Only the plain reader has the bulk bit copy; the Exp-Golomb codes of the
  // first three fields are read here bit by bit.
  auto read_ue = [&] {
    // For example, the bits 0 1 1 give one leading zero and then a 1 read as the value bit, so the
    // result is (2 - 1) + 1 = 2. More than 31 zeros are refused, since the shift would pass 32
    // bits.
    uint32_t zeros = 0;
    while (is.read_bit() == 0)
      if (++zeros > 31) throw_bitstream_error();
    return ((1u << zeros) - 1) + is.read_bits(zeros);
  };
  os.write_ue(read_ue());  // first_mb_in_slice
  os.write_ue(read_ue());  // slice_type
  read_ue();               // pic_parameter_set_id
  os.write_ue(pps_id);
  // Copies the rest of the header bit by bit, drops the old cabac_alignment_one_bits from the
  // input, and pads the output with one bits up to its own byte boundary.
  if (header_end != 0) {
    // The three fields just read must end no later than where the full parse ended.
    ORVEX_CHECK(is.tell() <= header_end);
    while (is.tell() != header_end) os.write_bit(is.read_bit());
    while (!byte_aligned(is)) is.read_bit();  // the old alignment
    while (!byte_aligned(os)) os.write_bit(1);
  }
  copy_rbsp_stop_align(os, is);
}

}  // namespace

void rewrite_pps_id(uint8_t const* first, uint8_t const* last, uint32_t pps_id, bucket_writer& writer) {
  // With no sets, the rest of the payload follows the new id directly, with no realignment of
  // CABAC data.
  rewrite_slice(first, last, pps_id, writer, nullptr, 0);
}

// Converts an Annex B stream into 4-byte length-prefixed units and gives every slice pps_id as its
// PPS id. SPS and PPS units are parsed into a local record and left out of the output, as are
// empty units and access unit delimiters; other units are copied unchanged. Returns where parsing
// stopped, which after the loop is last.
uint8_t const* annexb_to_mp4(uint8_t const* first, uint8_t const* last, uint32_t pps_id, bucket_writer& writer) {
  // The parameter sets met so far, which tell where CABAC slice data starts.
  avcC_t sets;
  uint8_t const* p = skip_start_code(first, last);
  while (p != last) {
    uint8_t const* const nal_end = find_start_code(p, last);
    std::size_t const size = static_cast<std::size_t>(nal_end - p);
    // An empty unit has no header byte, so type 0 sends it to the branch that drops it.
    uint32_t const nal_unit_type = size == 0 ? 0 : p[0] & 0x1f;
    if (nal_unit_type == 7 || nal_unit_type == 8) {
      // Dropped: the record carries them. A set that does not parse only
      // leaves its slices to be copied as they are.
      try {
        read(sets, p, size);
      } catch (exception const&) {
      }
    } else if (size == 0 || nal_unit_type == 9) {
      // empty, or an access unit delimiter
    } else if (nal_unit_type == 1 || nal_unit_type == 5) {
      // Four length bytes and the header byte are reserved first. The length is filled in after
      // the rewrite, because the rewritten size is not known before.
      uint8_t* const prefix = writer.reserve(5);
      prefix[4] = p[0];
      uint64_t const before = writer.bytes_written();
      rewrite_slice(p + 1, nal_end, pps_id, writer, &sets, p[0]);
      // The +1 counts the header byte, which the reserve placed before `before` was taken.
      uint64_t const length = writer.bytes_written() - before + 1;
      ORVEX_PARSE_CHECK(length <= UINT32_MAX);
      memory_writer(prefix, 4).write_u32(static_cast<uint32_t>(length));
    } else {
      ORVEX_PARSE_CHECK(size <= UINT32_MAX);
      // Other units are copied whole, so their length is known before they are written.
      memory_writer(writer.reserve(4), 4).write_u32(static_cast<uint32_t>(size));
      writer.write_bytes(p, nal_end);
    }
    // Skips the start code that ended this unit, so p lands on the next unit's header or on last.
    p = skip_start_code(nal_end, last);
  }
  return p;
}

}  // namespace avc
}  // namespace orvex

// ---------------------------------------------------------------------------
// Record merging and the text dump.

namespace orvex {
namespace avc {

// Merges rhs's parameter sets into lhs so that lhs can describe both streams. Returns false when
// the header fields or extension units differ, when a PPS id clashes, or when a list would
// overflow. The work is done on copies and committed only on success, so lhs is unchanged on
// false. Only SPS that a right PPS names are taken, and each right PPS keeps its id but is
// relinked to the equal or newly added SPS.
bool merge(avcC_t& lhs, avcC_t const& rhs) {
  if (record_header(lhs) != record_header(rhs)) return false;
  // SPS extension units name their SPS by id, which a merge may change:
  // only records with the same units can share one record.
  if (lhs.sps_ext_ != rhs.sps_ext_) return false;
  std::vector<sps_t> sps = lhs.sps_;
  std::vector<pps_t> pps = lhs.pps_;
  for (pps_t const& right_pps : rhs.pps_) {
    auto const right_sps_it = std::find_if(rhs.sps_.begin(), rhs.sps_.end(), [&](sps_t const& s) {
      return s.seq_parameter_set_id_ == right_pps.seq_parameter_set_id_;
    });
    // Each right PPS must find its SPS in rhs, as avcC_read ensures for records it parsed.
    ORVEX_CHECK(right_sps_it != rhs.sps_.end() &&
                right_sps_it->seq_parameter_set_id_ == right_pps.seq_parameter_set_id_);
    sps_t const& right_sps = *right_sps_it;
    auto const equal_sps = [&] {
      return std::find_if(sps.begin(), sps.end(), [&](sps_t const& s) { return compare(s, right_sps) == 0; });
    };
    auto const taken = std::find_if(pps.begin(), pps.end(), [&](pps_t const& p) {
      return p.pic_parameter_set_id_ == right_pps.pic_parameter_set_id_;
    });
    if (taken != pps.end()) {
      // The same PPS id stands for the same picture only with the same SPS
      // behind it.
      auto const left_sps = std::find_if(sps.begin(), sps.end(), [&](sps_t const& s) {
        return s.seq_parameter_set_id_ == taken->seq_parameter_set_id_;
      });
      // A PPS id that is already taken is accepted only when the two PPS are equal and the SPS
      // behind each is equal; otherwise the two records' ids clash.
      if (compare(*taken, right_pps) != 0 || left_sps == sps.end() || compare(*left_sps, right_sps) != 0)
        return false;
      continue;
    }
    // This is checked before the SPS insertion, so a failure leaves only the copies changed.
    if (pps.size() >= max_pps_count) return false;
    uint32_t sps_id;
    if (auto const found = equal_sps(); found != sps.end()) {
      sps_id = found->seq_parameter_set_id_;
    } else {
      if (sps.size() >= max_sps_count) return false;
      // The SPS is added under the smallest free id, which need not be the id it had in rhs; that
      // is why the PPS is relinked below.
      sps_id = insert_with_free_id(sps, right_sps, max_sps_count);
    }
    // The PPS goes in id order. Its id is free in pps, as the taken check above just showed.
    pps_t& inserted = *pps.insert(std::find_if(pps.begin(), pps.end(), [&](pps_t const& p) {
      return p.pic_parameter_set_id_ > right_pps.pic_parameter_set_id_;
    }), right_pps);
    inserted.seq_parameter_set_id_ = static_cast<uint8_t>(sps_id);
  }
  lhs.sps_ = std::move(sps);
  lhs.pps_ = std::move(pps);
  return true;
}

namespace {

// Numbers print in decimal, 8-bit members included.
template <class T>
auto num(T value) {
  // uint8_t and int8_t print as characters through ostream, so they are widened to 64-bit integers
  // to print as numbers.
  if constexpr (std::is_signed_v<T>)
    return static_cast<int64_t>(value);
  else
    return static_cast<uint64_t>(value);
}

void print_hrd(std::ostream& os, hrd_parameters_t const& hrd) {
  os << "  cpb_cnt_minus1=" << num(hrd.cpb_cnt_minus1_) << ", bit_rate_scale=" << num(hrd.bit_rate_scale_)
     << ", cpb_size_scale=" << num(hrd.cpb_size_scale_) << '\n';
  // The i < 32 guard bounds the loop even for a count the reader never checked.
  for (uint32_t i = 0; i <= hrd.cpb_cnt_minus1_ && i < 32; ++i)
    os << "  [" << i << "]=" << num(hrd.bit_rate_value_minus1_[i]) << ',' << num(hrd.cpb_size_value_minus1_[i])
       << ',' << num(hrd.cbr_flag_[i]) << '\n';
  os << "  initial_cpb_removal_delay_length_minus1=" << num(hrd.initial_cpb_removal_delay_length_minus1_) << '\n'
     << "  cpb_removal_delay_length_minus1=" << num(hrd.cpb_removal_delay_length_minus1_) << '\n'
     << "  dpb_output_delay_length_minus1=" << num(hrd.dpb_output_delay_length_minus1_) << '\n'
     << "  time_offset_length=" << num(hrd.time_offset_length_) << '\n';
}

void print_vui(std::ostream& os, vui_parameters_t const& vui) {
  // Text dump of the VUI, one group per line, printing only the elements that its flags make
  // present.
  os << "aspect_ratio_info_present_flag=" << num(vui.aspect_ratio_info_present_flag_);
  if (vui.aspect_ratio_info_present_flag_) {
    if (vui.aspect_ratio_idc_ == 255)
      os << ", sar_width=" << num(vui.sar_width_) << ", sar_height=" << num(vui.sar_height_);
    else
      os << ", aspect_ratio_idc=" << num(vui.aspect_ratio_idc_);
  }
  os << '\n' << "overscan_info_present_flag=" << num(vui.overscan_info_present_flag_);
  if (vui.overscan_info_present_flag_) os << ", overscan_appropriate_flag=" << num(vui.overscan_appropriate_flag_);
  os << '\n' << "video_signal_type_present_flag=" << num(vui.video_signal_type_present_flag_) << '\n';
  os << "chroma_loc_info_present_flag=" << num(vui.chroma_loc_info_present_flag_) << '\n';
  if (vui.chroma_loc_info_present_flag_)
    os << "  chroma_sample_loc_type_top_field=" << num(vui.chroma_sample_loc_type_top_field_) << '\n'
       << "  chroma_sample_loc_type_bottom_field=" << num(vui.chroma_sample_loc_type_bottom_field_) << '\n';
  os << "timing_info_present_flag=" << num(vui.timing_info_present_flag_) << '\n';
  if (vui.timing_info_present_flag_)
    os << "  num_units_in_tick=" << num(vui.num_units_in_tick_) << ", time_scale=" << num(vui.time_scale_)
       << ", fixed_frame_rate_flag=" << num(vui.fixed_frame_rate_flag_) << '\n';
  os << "nal_hrd_parameters_present_flag=" << num(vui.nal_hrd_parameters_present_flag_) << '\n';
  if (vui.nal_hrd_parameters_present_flag_) {
    print_hrd(os, vui.nal_hrd_);
    os << '\n';
  }
  os << "vcl_hrd_parameters_present_flag=" << num(vui.vcl_hrd_parameters_present_flag_) << '\n';
  if (vui.nal_hrd_parameters_present_flag_ || vui.vcl_hrd_parameters_present_flag_)
    os << "low_delay_hrd_flag=" << num(vui.low_delay_hrd_flag_) << '\n';
  os << "pic_struct_present_flag=" << num(vui.pic_struct_present_flag_) << '\n';
  os << "bitstream_restriction_flag=" << num(vui.bitstream_restriction_flag_) << '\n';
  if (vui.bitstream_restriction_flag_)
    os << "motion_vectors_over_pic_boundaries_flag=" << num(vui.motion_vectors_over_pic_boundaries_flag_) << '\n'
       << "max_bytes_per_pic_denom=" << num(vui.max_bytes_per_pic_denom_)
       << ", max_bits_per_mb_denom=" << num(vui.max_bits_per_mb_denom_) << '\n'
       << "log2_max_mv_length_horizontal=" << num(vui.log2_max_mv_length_horizontal_)
       << ", log2_max_mv_length_vertical=" << num(vui.log2_max_mv_length_vertical_) << '\n'
       << "num_reorder_frames=" << num(vui.max_num_reorder_frames_)
       << ", max_dec_frame_buffering=" << num(vui.max_dec_frame_buffering_) << '\n';
}

// Text dump of an SPS. The sizes in parentheses are the width and height codes plus one, times 16,
// printed without the field factor.
void print_sps(std::ostream& os, sps_t const& sps) {
  os << "profile_idc=" << num(sps.profile_idc_) << ", level_idc=" << num(sps.level_idc_)
     << ", constraint_flags=" << num(sps.constraint_flags_) << ", sps_id=" << num(sps.seq_parameter_set_id_) << '\n';
  if (is_high_profile(sps.profile_idc_)) {
    os << "chroma_format_idc=" << num(sps.chroma_format_idc_);
    if (sps.chroma_format_idc_ == 3) os << ", separate_colour_plane_flag=" << num(sps.separate_colour_plane_flag_);
    os << '\n'
       << "bit_depth_luma_minus8=" << num(sps.bit_depth_luma_minus8_)
       << ", bit_depth_chroma_minus8=" << num(sps.bit_depth_chroma_minus8_) << '\n'
       << "qpprime_y_zero_transform_bypass_flag=" << num(sps.qpprime_y_zero_transform_bypass_flag_)
       << ", seq_scaling_matrix_present_flag=" << num(sps.seq_scaling_matrix_present_flag_) << '\n';
  }
  os << "log2_max_frame_num_minus4=" << num(sps.log2_max_frame_num_minus4_)
     << ", pic_order_cnt_type=" << num(sps.pic_order_cnt_type_) << '\n';
  if (sps.pic_order_cnt_type_ == 0) {
    os << "log2_max_pic_order_cnt_lsb_minus4=" << num(sps.log2_max_pic_order_cnt_lsb_minus4_) << '\n';
  } else if (sps.pic_order_cnt_type_ == 1) {
    os << "delta_pic_order_always_zero_flag=" << num(sps.delta_pic_order_always_zero_flag_) << '\n'
       << "offset_for_non_ref_pic=" << num(sps.offset_for_non_ref_pic_) << '\n'
       << "offset_for_top_to_bottom_field=" << num(sps.offset_for_top_to_bottom_field_) << '\n'
       << "num_ref_frames_in_pic_order_cnt_cycle=" << num(sps.num_ref_frames_in_pic_order_cnt_cycle_) << '\n';
    for (uint32_t i = 0; i != sps.num_ref_frames_in_pic_order_cnt_cycle_; ++i)
      os << "offset_for_ref_frame[" << i << "]=" << num(sps.offset_for_ref_frame_[i]) << '\n';
  }
  os << "num_ref_frames=" << num(sps.max_num_ref_frames_)
     << ", gaps_in_frame_num_value_allowed_flag=" << num(sps.gaps_in_frame_num_value_allowed_flag_) << '\n';
  os << "pic_width_in_mbs_minus1=" << num(sps.pic_width_in_mbs_minus1_) << " ("
     << (uint64_t(sps.pic_width_in_mbs_minus1_) + 1) * 16 << ")"
     << ", pic_height_in_map_units_minus1=" << num(sps.pic_height_in_map_units_minus1_) << " ("
     << (uint64_t(sps.pic_height_in_map_units_minus1_) + 1) * 16 << ")" << '\n';
  os << "frame_mbs_only_flag=" << num(sps.frame_mbs_only_flag_);
  if (!sps.frame_mbs_only_flag_) os << ", mb_adaptive_frame_field_flag=" << num(sps.mb_adaptive_frame_field_flag_);
  os << '\n' << "direct_8x8_inference_flag=" << num(sps.direct_8x8_inference_flag_) << '\n';
  os << "frame_cropping_flag=" << num(sps.frame_cropping_flag_);
  if (sps.frame_cropping_flag_)
    os << ", left=" << num(sps.frame_crop_left_offset_) << ", right=" << num(sps.frame_crop_right_offset_)
       << ", top=" << num(sps.frame_crop_top_offset_) << ", bottom=" << num(sps.frame_crop_bottom_offset_);
  os << '\n' << "vui_parameters_present_flag=" << num(sps.vui_parameters_present_flag_) << '\n';
  if (sps.vui_parameters_present_flag_) print_vui(os, sps.vui_);
}

template <class Values>
void print_list(std::ostream& os, Values const& values, std::size_t count) {
  // Prints the first count entries, separated by commas.
  for (std::size_t i = 0; i != count; ++i) os << (i ? ", " : "") << num(values[i]);
}

void print_pps(std::ostream& os, pps_t const& pps) {
  os << "pps_id=" << num(pps.pic_parameter_set_id_) << ", sps_id=" << num(pps.seq_parameter_set_id_) << '\n'
     << "entropy_coding_mode_flag=" << num(pps.entropy_coding_mode_flag_) << '\n'
     << "pic_order_present_flag=" << num(pps.bottom_field_pic_order_in_frame_present_flag_) << '\n'
     << "num_slice_groups_minus1_=" << num(pps.num_slice_groups_minus1_) << '\n';
  if (pps.num_slice_groups_minus1_ != 0) {
    // Clamped to 7, so at most 8 runs and 7 rectangles are printed.
    std::size_t const groups = std::min<std::size_t>(pps.num_slice_groups_minus1_, 7);
    os << "slice_group_map_type=" << num(pps.slice_group_map_type_) << '\n';
    switch (pps.slice_group_map_type_) {
    case 0:
      os << "run_length_minus1=";
      print_list(os, pps.run_length_minus1_, groups + 1);
      os << '\n';
      break;
    case 2:
      os << "top_left, bottom_right=";
      for (std::size_t i = 0; i != groups; ++i)
        os << (i ? ", " : "") << num(pps.top_left_[i]) << ',' << num(pps.bottom_right_[i]);
      os << '\n';
      break;
    case 3:
    case 4:
    case 5:
      os << "slice_group_change_direction_flag=" << num(pps.slice_group_change_direction_flag_) << '\n'
         << "slice_group_change_rate_minus1=" << num(pps.slice_group_change_rate_minus1_) << '\n';
      break;
    case 6:
      os << "pic_size_in_map_units_minus1=" << num(pps.pic_size_in_map_units_minus1_) << '\n' << "slice_group_id=";
      // unit is 64-bit so the loop ends even when pic_size_in_map_units_minus1 is UINT32_MAX; each
      // id is decoded from the packed map.
      for (uint64_t unit = 0; unit <= pps.pic_size_in_map_units_minus1_; ++unit)
        os << (unit ? ", " : "") << slice_group_id(pps, static_cast<uint32_t>(unit));
      os << '\n';
      break;
    }
  }
  os << "num_ref_idx_l0_active_minus1=" << num(pps.num_ref_idx_l0_default_active_minus1_)
     << ", num_ref_idx_l1_active_minus1=" << num(pps.num_ref_idx_l1_default_active_minus1_) << '\n'
     << "weighted_pred_flag=" << num(pps.weighted_pred_flag_) << '\n'
     << "weighted_bipred_idc=" << num(pps.weighted_bipred_idc_) << '\n'
     << "pic_init_qp_minus26=" << num(pps.pic_init_qp_minus26_) << '\n'
     << "pic_init_qs_minus26=" << num(pps.pic_init_qs_minus26_) << '\n'
     << "chroma_qp_index_offset=" << num(pps.chroma_qp_index_offset_) << '\n'
     << "deblocking_filter_control_present_flag=" << num(pps.deblocking_filter_control_present_flag_) << '\n'
     << "constrained_intra_pred_flag=" << num(pps.constrained_intra_pred_flag_) << '\n'
     << "redundant_pic_cnt_present_flag=" << num(pps.redundant_pic_cnt_present_flag_) << '\n';
  if (pps.extension_flag_)
    os << "transform_8x8_mode_flag=" << num(pps.transform_8x8_mode_flag_) << '\n'
       << "pic_scaling_matrix_present_flag=" << num(pps.pic_scaling_matrix_present_flag_) << '\n'
       << "second_chroma_qp_index_offset=" << num(pps.second_chroma_qp_index_offset_) << '\n';
}

// Writes the bytes through encode as text, for the dump lines below.
std::string hex(std::vector<uint8_t> const& bytes) { return encode(bytes.data(), bytes.data() + bytes.size()); }

}  // namespace

// Prints the profile and level, then each SPS and PPS as the hex of its re-encoded NAL unit
// followed by its fields. find_sps throws if a PPS names an SPS that is not in the record.
std::ostream& print_avcC(std::ostream& os, avcC_t const& avcC) {
  os << "  profile=" << num(avcC.profile_) << "  level=" << num(avcC.level_) << '\n';
  for (std::size_t i = 0; i != avcC.sps_.size(); ++i) {
    os << "sps[" << i << "]: " << hex(sps_to_nal(avcC.sps_[i])) << '\n';
    print_sps(os, avcC.sps_[i]);
    os << '\n';
  }
  for (std::size_t i = 0; i != avcC.pps_.size(); ++i) {
    pps_t const& pps = avcC.pps_[i];
    os << "pps[" << i << "]: " << hex(pps_to_nal(pps, find_sps(avcC.sps_, pps.seq_parameter_set_id_))) << '\n';
    print_pps(os, pps);
    os << '\n';
  }
  return os;
}

namespace {

// The payload bytes of a NAL unit, emulation-prevention bytes skipped.
class rbsp_bytes_t {
public:
  // Forward reader over payload bytes. peek and next read *p_ without a bound, so callers test
  // at_end first, as every caller here does.
  rbsp_bytes_t(uint8_t const* first, uint8_t const* last) : p_(first), last_(last) {}
  bool at_end() const { return p_ == last_; }
  // The next byte is the last of the payload (the stop bit's).
  bool at_last() const { return last_ - p_ == 1; }
  // Steps over a pending prevention byte first, so the byte returned is the one next() will
  // return.
  uint8_t peek() {
    skip_prevention();
    return *p_;
  }
  uint8_t next() {
    skip_prevention();
    uint8_t const byte = *p_++;
    // Tracks the zero run, so skip_prevention knows when a 0x03 follows two zeros.
    zero_run_ = byte == 0 ? zero_run_ + 1 : 0;
    return byte;
  }
  // Steps over n bytes; false when fewer are left.
  bool skip(uint64_t n) {
    for (; n != 0; --n) {
      if (at_end())
        return false;
      next();
    }
    return true;
  }
  // A value coded as 0xff bytes and a last byte below 0xff (the types and
  // sizes of SEI messages); false when the unit ends inside it.
  bool read_ff_coded(uint64_t& value) {
    // Adds each byte up to the first one below 0xff: ff ff 05 gives 255 + 255 + 5 = 515.
    value = 0;
    for (;;) {
      if (at_end())
        return false;
      uint8_t const byte = next();
      value += byte;
      if (byte != 0xff)
        return true;
    }
  }

private:
  void skip_prevention() {
    // A 0x03 after two zeros is skipped unless it is the unit's last byte, where it stays as data.
    if (zero_run_ == 2 && *p_ == 0x03 && last_ - p_ > 1) {
      ++p_;
      zero_run_ = 0;
    }
  }

  uint8_t const* p_;
  uint8_t const* last_;
  uint32_t zero_run_ = 0;
};

}  // namespace

// Counts the SEI messages in one SEI NAL unit and notes whether any has payload type 6, skipping
// each payload by its size without parsing it. Units shorter than 2 bytes give an empty summary. A
// message cut short by the end of the unit ends the loop without being counted.
sei_summary_t read_sei_summary(uint8_t const* nal, std::size_t size) {
  sei_summary_t summary;
  if (size < 2)
    return summary;
  // The payload starts after the one-byte header. Trailing zeros are stripped so that the last
  // byte is the one holding the stop bit.
  rbsp_bytes_t bytes(nal + 1, strip_trailing_zeros(nal + 1, nal + size));
  // sei_message() while more_rbsp_data(): the last byte holds the stop bit.
  while (!bytes.at_end() && !(bytes.at_last() && bytes.peek() == 0x80)) {
    uint64_t type = 0;
    uint64_t payload_size = 0;
    if (!bytes.read_ff_coded(type) || !bytes.read_ff_coded(payload_size))
      break;
    if (!bytes.skip(payload_size))
      break;
    ++summary.messages_;
    // The flag is only ever set, so one message of type 6 anywhere in the unit is enough.
    summary.recovery_point_ |= type == 6;
  }
  return summary;
}

}  // namespace avc
}  // namespace orvex
