/*
 * Serializes an in-memory MP4 box tree into a memory_writer, from the file type box through sample
 * descriptions, track and movie boxes, fragments, event messages, segment indexes and WebVTT cues.
 * Nearly every box has a size function and a write function. The write function puts a header with
 * a placeholder size, writes the body, checks the byte count against the size function and patches
 * the 32-bit size word, so both functions must make the same choices for the same input. The
 * ftyp_t brand set passed everywhere decides which optional boxes appear, such as PIFF or DASH
 * protection headers and per-fragment timing boxes. Sample entries are virtual classes whose write
 * leaves the size open; stsd_write appends protection schemes and kept child boxes and then
 * patches each entry.
 */
#include "mp4_writer.hpp"

#include "mp4_error.hpp"
#include "av1_util.hpp"
#include "avc_util.hpp"
#include "dvc_util.hpp"
#include "hvc_util.hpp"
#include "mp4_io.hpp"
#include "mp4_memory_reader.hpp"
#include "mp4_piff.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_stbl_iterator.hpp"
#include "vc1_util.hpp"
#include "vpc_util.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace orvex {

namespace {

// Patches the size placeholder of a box that started at `start`.
void patch_size(memory_writer& writer, uint64_t start, uint64_t atom_size) {
  // Writes atom_size as four big-endian bytes over the box's first word, keeping its low 32 bits;
  // for example 300 becomes 00 00 01 2C. The four bytes at start must already be reserved, as
  // begin_box and brand_box_write do.
  uint8_t* at = writer.data_ + start;
  for (int i = 0; i != 4; ++i) at[i] = static_cast<uint8_t>(atom_size >> (24 - 8 * i));
}

}  // namespace

// ------------------------------------------------------------ brand context

ftyp_t::ftyp_t(ftyp_i const& ftyp)
    : major_brand_(ftyp.get_major_brand()), minor_version_(ftyp.get_minor_version()) {
  // Copies the major brand, the minor version and each compatible brand in index order from the
  // parsed box, reserving the vector once.
  uint64_t const count = ftyp.get_compatible_brand_count();
  compatible_brands_.reserve(count);
  for (uint64_t i = 0; i != count; ++i) compatible_brands_.push_back(ftyp.get_compatible_brand(i));
}

// Besides setting the major brand and minor version, appends the brand to the compatible list so
// has_brand finds it either way; calling twice with the same brand lists it twice, adding four
// bytes each time to the written box.
void ftyp_t::set_major_brand(uint32_t brand, uint32_t minor_version) {
  major_brand_ = brand;
  minor_version_ = minor_version;
  compatible_brands_.push_back(brand);
}

// True when brand is the major brand or appears anywhere in the compatible list; the writers below
// test it to choose brand-dependent boxes, so a size function and its write function must see the
// same brand set.
bool has_brand(ftyp_t const& mp4_writer, uint32_t brand) {
  return mp4_writer.major_brand_ == brand ||
         std::find(mp4_writer.compatible_brands_.begin(), mp4_writer.compatible_brands_.end(),
                   brand) != mp4_writer.compatible_brands_.end();
}

// ------------------------------------------------------------ file type box

namespace {
// Text carried in the 'free' box after 'ftyp'; only its length, 15 bytes without the terminator,
// enters the size math.
constexpr char padding_text[] = "TQV by Tallowby";  // 15 characters
// An 8-byte header plus the 15 text bytes gives 23, before alignment padding.
constexpr uint64_t padding_box_size = 8 + sizeof(padding_text) - 1;
}  // namespace

// Without padding: 16 bytes of header, major brand and minor version plus 4 per compatible brand.
// With padding, ftyp (16+4n) and the 23-byte free box are rounded up to a multiple of 64, i.e.
// (4n+39+63)/64*64; for n=3 that is 28+23=51, and (12+102)/64*64 = 64.
uint64_t ftyp_size(ftyp_t const& mp4_writer, bool pad) {
  uint64_t const n = mp4_writer.compatible_brands_.size();
  if (!pad) return 16 + 4 * n;
  return (4 * n + 102) / 64 * 64;
}

// Writes a brand box of the given type: header, major brand, minor version, then each compatible
// brand, giving 16 + 4n bytes.
void brand_box_write(uint32_t type, ftyp_t const& ftyp, memory_writer& writer) {
  uint64_t const start = writer.pos_;
  // Four placeholder bytes, overwritten by patch_size below once the length is known.
  std::memcpy(writer.reserve(4), "AWA!", 4);
  writer.write_u32(type);
  writer.write_u32(ftyp.major_brand_);
  writer.write_u32(ftyp.minor_version_);
  for (uint32_t brand : ftyp.compatible_brands_) writer.write_u32(brand);
  patch_size(writer, start, writer.pos_ - start);
}

// With pad, adds a 'free' box that ends the file header at a 64-byte boundary of the writer's
// absolute position; ftyp_size(pad) matches that only when ftyp starts at a multiple of 64, such
// as position 0.
void ftyp_write(ftyp_t const& mp4_writer, memory_writer& writer, bool pad) {
  brand_box_write(fourcc("ftyp"), mp4_writer, writer);
  if (!pad) return;
  uint64_t const start = writer.pos_;
  // Size placeholder for the 'free' box, patched once the padding is known.
  writer.write_u32(0);
  writer.write_u32(fourcc("free"));
  writer.write(reinterpret_cast<uint8_t const*>(padding_text),
               reinterpret_cast<uint8_t const*>(padding_text) + sizeof(padding_text) - 1);
  // Bytes needed to reach the next multiple of 64, or 0 when already aligned; at position 51 this
  // is 13. Each padding byte holds that count as its value.
  uint8_t const n = static_cast<uint8_t>((64 - writer.pos_ % 64) % 64);
  writer.fill(n, n);
  // The free box length is its 23 fixed bytes plus the padding.
  patch_size(writer, start, padding_box_size + n);
}

// ------------------------------------------------------------ sample entries
//
// A sample entry's write checks its size but leaves the size placeholder:
// the sample description writer patches it once the protection schemes
// and extra boxes have been appended.

namespace {

// Records where a box starts and writes its header; callers later patch the size at that position,
// so the header's size word must be its first four bytes.
uint64_t begin_box(memory_writer& writer, uint32_t type) {
  uint64_t const start = writer.pos_;
  box_header_write(type, writer);
  return start;
}

// The size checks count one byte after each string, so write_str emits the text followed by a
// single terminating byte; every size function below adds 1 per string for it.
void write_text(memory_writer& writer, std::string const& text) { writer.write_str(text); }

// Copies the raw bytes verbatim with no length prefix.
void write_bytes(memory_writer& writer, std::vector<uint8_t> const& bytes) {
  writer.write(bytes);
}

// A 'btrt' box is written only when either bitrate is nonzero; a buffer size alone does not bring
// it in.
bool has_bitrate(sample_entry_t const& entry) {
  return entry.max_bitrate_ != 0 || entry.avg_bitrate_ != 0;
}

// The PCM formats whose header fields are the stream's own description.
bool is_pcm_format(uint32_t format) {
  // For these formats the sample size field comes from the stream; audio_sample_entry_t::write
  // uses this to choose between the real sample size and 16.
  switch (format) {
    case fourcc("lpcm"):
    case fourcc("ipcm"):
    case fourcc("fpcm"):
    case fourcc("sowt"):
    case fourcc("twos"):
    case fourcc("raw "):
    case fourcc("in24"):
    case fourcc("in32"):
    case fourcc("fl32"):
    case fourcc("fl64"):
      return true;
    default:
      return false;
  }
}


}  // namespace

// Configuration boxes. Their size functions are named in the size checks,
// so they live in the namespace, not in an anonymous one.

static uint64_t btrt_size(ftyp_t const&, sample_entry_t const&) { return 20; }

// Holds buffer size, max bitrate and average bitrate as 32-bit values: 8 header bytes plus 12
// gives the fixed 20.
static void btrt_write(ftyp_t const& mp4_writer, sample_entry_t const& sample_entry,
                       memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("btrt"));
  writer.write_u32(sample_entry.buffer_size_);
  writer.write_u32(sample_entry.max_bitrate_);
  writer.write_u32(sample_entry.avg_bitrate_);
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK(btrt_size(mp4_writer, sample_entry) == atom_size);
  patch_size(writer, start, atom_size);
}

static uint64_t pasp_size(ftyp_t const&, video_sample_entry_t const&) { return 16; }

// Pixel aspect ratio as two 32-bit values; the entries write it only when they differ, so 1:1
// needs no box.
static void pasp_write(ftyp_t const& mp4_writer, video_sample_entry_t const& sample_entry,
                       memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("pasp"));
  writer.write_u32(sample_entry.pasp_.x_);
  writer.write_u32(sample_entry.pasp_.y_);
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK(pasp_size(mp4_writer, sample_entry) == atom_size);
  patch_size(writer, start, atom_size);
}

// Only 'nclx' can be written; another type has no size of its own.
static uint64_t colr_size(ftyp_t const&, colr_t const& colr) {
  // 19 = 8 header + 4 colour type + 2+2+2 coefficients + 1 flag byte; 12 covers only the header
  // and the type.
  return colr.colour_type_ == fourcc("nclx") ? 19 : 12;
}

static void colr_write(ftyp_t const& mp4_writer, colr_t const& colr, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("colr"));
  writer.write_u32(colr.colour_type_);
  // Any other colour type fails the check here, after its type word, so the 12-byte size never has
  // to match a full body.
  if (colr.colour_type_ != fourcc("nclx")) ORVEX_CHECK(!"Unsupported colour_type");
  writer.write_u16(static_cast<uint16_t>(colr.colour_primaries_));
  writer.write_u16(static_cast<uint16_t>(colr.transfer_characteristics_));
  writer.write_u16(static_cast<uint16_t>(colr.matrix_coefficients_));
  // The full-range flag is the top bit of the last byte; the other seven bits are zero.
  writer.write_u8(colr.full_range_flag_ ? 0x80 : 0x00);
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK(colr_size(mp4_writer, colr) == atom_size);
  patch_size(writer, start, atom_size);
}

// No box for an unspecified or BT.709 'nclx' description.
static bool colr_needed(colr_t const& colr) {
  // Values 1 and 2 count as plain: primaries 1, transfer 2 and matrix 1 skip the box, while any
  // other value in one of the three, such as 9, writes it.
  auto const plain = [](uint32_t v) { return v == 1 || v == 2; };
  return !(colr.colour_type_ == fourcc("nclx") && plain(colr.colour_primaries_) &&
           plain(colr.transfer_characteristics_) && plain(colr.matrix_coefficients_));
}

static uint64_t av1C_size(ftyp_t const&, av1::av1C_t const& av1C) {
  // 8 header bytes + 4 fixed configuration bytes + the configuration OBUs as stored.
  return 12 + av1C.get_config_obus().size();
}

static void av1C_write(ftyp_t const& mp4_writer, av1::av1C_t const& av1C, memory_writer& writer) {
  // The delay has a 4-bit field, so delay-minus-one must be 0..15 when present; absent delays are
  // not checked.
  ORVEX_CHECK(!av1C.initial_presentation_delay_present_ ||
              av1C.initial_presentation_delay_minus_one_ < 16);
  uint64_t const start = begin_box(writer, fourcc("av1C"));
  // 0x81 packs the marker bit and version 1.
  writer.write_u8(0x81);
  // Profile in the top 3 bits, level in the low 5; the level is masked but the profile is not.
  writer.write_u8(static_cast<uint8_t>(av1C.seq_profile_ << 5 | (av1C.seq_level_idx_0_ & 0x1F)));
  writer.write_u8(static_cast<uint8_t>(
      (av1C.seq_tier_0_ & 1) << 7 | (av1C.high_bitdepth_ & 1) << 6 | (av1C.twelve_bit_ & 1) << 5 |
      (av1C.monochrome_ & 1) << 4 | (av1C.chroma_subsampling_x_ & 1) << 3 |
      (av1C.chroma_subsampling_y_ & 1) << 2 | (av1C.chroma_sample_position_ & 3)));
  // The presence flag is bit 4 and the delay sits in the low nibble; without a delay the whole
  // byte is zero.
  writer.write_u8(av1C.initial_presentation_delay_present_
                      ? static_cast<uint8_t>(0x10 | av1C.initial_presentation_delay_minus_one_)
                      : 0x00);
  write_bytes(writer, av1C.get_config_obus());
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK(av1C_size(mp4_writer, av1C) == atom_size);
  patch_size(writer, start, atom_size);
}

static uint64_t avcC_size(ftyp_t const&, avc::avcC_t const& avcC) {
  // 8 header bytes plus the stored record, which avcC_write copies verbatim.
  return 8 + avcC.get_fourcc_data().size();
}

static void avcC_write(ftyp_t const& mp4_writer, avc::avcC_t const& avcC, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("avcC"));
  write_bytes(writer, avcC.get_fourcc_data());
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK(avcC_size(mp4_writer, avcC) == atom_size);
  patch_size(writer, start, atom_size);
}

static uint64_t hvcC_size(ftyp_t const&, hvc::hvcC_t const& hvcC) {
  // 31 = 8 header + 23 fixed configuration bytes; each parameter-set array adds 1 type byte, 2
  // count bytes and its NAL bytes as stored, so one array holding 40 bytes gives 31 + 43 = 74.
  uint64_t size = 31;
  for (hvc::hvcC_array_t const& array : hvcC.arrays_) size += 3 + array.nalus_.size();
  return size;
}

static void hvcC_write(ftyp_t const& mp4_writer, hvc::hvcC_t const& hvcC, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("hvcC"));
  writer.write_u8(hvcC.configuration_version_);
  // Profile space in the top 2 bits, tier flag as 0x20, profile idc in the low 5 bits.
  writer.write_u8(static_cast<uint8_t>((hvcC.general_profile_space_ & 3) << 6 |
                                       (hvcC.general_tier_flag_ ? 0x20 : 0) |
                                       (hvcC.general_profile_idc_ & 0x1F)));
  writer.write_u32(hvcC.general_profile_compatibility_flags_);
  // Six bytes of constraint indicator flags copied from the fixed array.
  writer.write(hvcC.general_constraint_indicator_flags_,
               hvcC.general_constraint_indicator_flags_ + 6);
  writer.write_u8(hvcC.general_level_idc_);
  // Reserved high bits are set to ones here and in the next four fields; values are OR-ed in
  // without masking, so each must fit its low bits.
  writer.write_u16(static_cast<uint16_t>(0xF000 | hvcC.min_spatial_segmentation_idc_));
  writer.write_u8(static_cast<uint8_t>(0xFC | hvcC.parallelism_type_));
  writer.write_u8(static_cast<uint8_t>(0xFC | hvcC.chroma_format_));
  writer.write_u8(static_cast<uint8_t>(0xF8 | hvcC.bit_depth_luma_minus8_));
  writer.write_u8(static_cast<uint8_t>(0xF8 | hvcC.bit_depth_chroma_minus8_));
  writer.write_u16(hvcC.avg_frame_rate_);
  // Frame-rate constancy (2 bits), temporal layers (3), nesting flag (1) and length size minus one
  // (2) share this byte.
  writer.write_u8(static_cast<uint8_t>((hvcC.constant_frame_rate_ & 3) << 6 |
                                       (hvcC.num_temporal_layers_ & 7) << 3 |
                                       (hvcC.temporal_id_nested_ & 1) << 2 |
                                       (hvcC.length_size_minus_one_ & 3)));
  // numOfArrays is one byte.
  ORVEX_CHECK(hvcC.arrays_.size() <= 255);
  writer.write_u8(static_cast<uint8_t>(hvcC.arrays_.size()));
  for (hvc::hvcC_array_t const& array : hvcC.arrays_) {
    writer.write_u8(static_cast<uint8_t>((array.array_completeness_ ? 0x80 : 0) |
                                         (array.nal_unit_type_ & 0x3F)));
    // num_nalus_ is written as stored, apart from the byte vector's length; the size function
    // counts only the bytes.
    writer.write_u16(array.num_nalus_);
    write_bytes(writer, array.nalus_);
  }
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK(hvcC_size(mp4_writer, hvcC) == atom_size);
  patch_size(writer, start, atom_size);
}

// 32 = 8 header + 2 version bytes + 2 bytes of profile, level and flags + 1 compatibility byte +
// 19 reserved zero bytes.
static uint64_t dvcC_size(ftyp_t const&, dvc::dvcC_t const&) { return 32; }

static void dvcC_write(ftyp_t const& mp4_writer, dvc::dvcC_t const& dvcC, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("dvcC"));
  writer.write_u8(dvcC.dv_version_major_);
  writer.write_u8(dvcC.dv_version_minor_);
  // Packs profile (7 bits), level (6) and the three presence flags into 16 bits.
  writer.write_u16(static_cast<uint16_t>((dvcC.dv_profile_ & 0x7F) << 9 |
                                         (dvcC.dv_level_ & 0x3F) << 3 |
                                         (dvcC.rpu_present_flag_ & 1) << 2 |
                                         (dvcC.el_present_flag_ & 1) << 1 |
                                         (dvcC.bl_present_flag_ & 1)));
  // The compatibility id fills the high nibble; the low nibble stays zero.
  writer.write_u8(static_cast<uint8_t>(dvcC.dv_bl_signal_compatibility_id_ << 4));
  // Reserved bytes, all zero, bringing the body to 24.
  writer.fill(19, 0);
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK(dvcC_size(mp4_writer, dvcC) == atom_size);
  patch_size(writer, start, atom_size);
}

// Only the advanced profile has a representation here.
static uint64_t dvc1_size(ftyp_t const&, video_sample_entry_t const& sample_entry) {
  // Needs the dvc1 member and the advanced profile, or the check fails. 15 = 8 header + 3 flag
  // bytes + 4 frame rate, followed by the stored sequence and entry-point header bytes.
  vc1::dvc1_t const* const dvc1 = sample_entry.dvc1_.get();
  ORVEX_CHECK(dvc1->profile_ == vc1::profile_t::ADVANCED);
  return 15 + dvc1->seqhdr_ephdr.size();
}

static void dvc1_write(ftyp_t const& mp4_writer, video_sample_entry_t const& sample_entry,
                       memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("dvc1"));
  vc1::dvc1_t const* const dvc1 = sample_entry.dvc1_.get();
  // Same condition as in dvc1_size, reported under that function's name.
  ORVEX_CHECK_IN(dvc1->profile_ == vc1::profile_t::ADVANCED, "orvex::dvc1_size");
  // Profile in the high nibble and level in bits 1-3; bit 0 is zero.
  writer.write_u8(static_cast<uint8_t>(dvc1->profile_ << 4 | (dvc1->level_ & 7) << 1));
  writer.write_u8(static_cast<uint8_t>((dvc1->advanced_level_ & 7) << 5 | (dvc1->cbr_ & 1) << 4));
  writer.write_u8(static_cast<uint8_t>(
      (dvc1->no_interlace_ & 1) << 5 | (dvc1->no_multiple_seq_ & 1) << 4 |
      (dvc1->no_multiple_entry_ & 1) << 3 | (dvc1->no_slice_code_ & 1) << 2 |
      (dvc1->no_bframe_ & 1) << 1));
  writer.write_u32(dvc1->framerate_);
  write_bytes(writer, dvc1->seqhdr_ephdr);
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK(dvc1_size(mp4_writer, sample_entry) == atom_size);
  patch_size(writer, start, atom_size);
}

namespace {

// MPEG-4 Visual decoder configuration: it starts with a visual object
// sequence, visual object, video object or video object layer start code.
// Such a track must not be labelled MPEG-2 (0x65), or readers decode it as
// MPEG-2 video.
bool is_mpeg4_visual_config(std::vector<uint8_t> const& config) {
  // Needs the start code prefix 00 00 01 and one code byte: 00 00 01 B0 or 00 00 01 20 return
  // true, 00 00 01 B3 returns false, and anything shorter than 4 bytes is false.
  if (config.size() < 4 || config[0] != 0 || config[1] != 0 || config[2] != 1) return false;
  uint8_t const code = config[3];
  return code <= 0x2F || code == 0xB0 || code == 0xB5;
}

// A descriptor length in the fewest groups of 7 bits.
unsigned descriptor_length_size(uint64_t length) {
  // 127 needs 1 byte, 200 needs 2, 20000 needs 3; the limit below keeps lengths under 2^28 so 4
  // always suffices.
  return length < 128 ? 1 : length < 16384 ? 2 : length < 2097152 ? 3 : 4;
}

void write_descriptor_header(memory_writer& writer, uint8_t tag, uint64_t length) {
  writer.write_u8(tag);
  // Writes the 7-bit groups most significant first, with 0x80 on all but the last; 200 becomes
  // 0x81 0x48.
  for (unsigned i = descriptor_length_size(length); i-- > 0;) {
    writer.write_u8(static_cast<uint8_t>((length >> (7 * i) & 0x7F) | (i != 0 ? 0x80 : 0)));
  }
}

// A descriptor length has at most four groups of 7 bits.
constexpr uint64_t descriptor_length_limit = uint64_t{1} << 28;

// A whole descriptor: tag, length and what it holds.
uint64_t descriptor_size(uint64_t length) { return 1 + descriptor_length_size(length) + length; }

// The lengths of an esds's descriptors, from the decoder configuration they
// carry: each is sized from what it holds, so a configuration of any size a
// descriptor can hold is written whole. One that cannot be held is refused
// by name: it was never read from an esds.
struct esds_lengths_t {
  uint64_t config_;  // DecoderConfigDescriptor: 13 bytes and the DecoderSpecificInfo
  uint64_t es_;      // ES_Descriptor: 3 bytes, the two above and the SLConfigDescriptor
};

// An empty configuration leaves out the DecoderSpecificInfo entirely. For 2 configuration bytes:
// info descriptor 1+1+2 = 4, config_ = 17, es_ = 3 + (1+1+17) + 3 = 25, and the whole esds box is
// 12 + 27 = 39 bytes.
esds_lengths_t esds_lengths(std::vector<uint8_t> const& info) {
  uint64_t const info_size = info.empty() ? 0 : descriptor_size(info.size());
  esds_lengths_t lengths;
  lengths.config_ = 13 + info_size;
  lengths.es_ = 3 + descriptor_size(lengths.config_) + descriptor_size(1);
  // Only es_ is checked because it contains the other lengths, so if it fits four 7-bit groups
  // they do too.
  ORVEX_MEDIA_CHECK(lengths.es_ < descriptor_length_limit,
                    "esds box: a decoder configuration of " + std::to_string(info.size()) +
                        " bytes is longer than its descriptor can hold");
  return lengths;
}

}  // namespace

static uint64_t esds_size(ftyp_t const&, sample_entry_t const& sample_entry) {
  // 12 = box header and full-box word; the rest is the ES_Descriptor with its own tag and length
  // bytes.
  return 12 + descriptor_size(esds_lengths(sample_entry.codec_private_data_).es_);
}

static void esds_write(ftyp_t const& mp4_writer, sample_entry_t const& sample_entry, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("esds"));
  // Version and flags, all zero.
  writer.write_u32(0);
  uint32_t const format = sample_entry.get_original_fourcc();
  // Defaults for any other format: object type 0 and a stream type byte with only its low reserved
  // bit set.
  uint8_t object_type = 0x00;
  uint8_t stream_type = 0x01;
  // The stream type byte carries the type in its upper six bits with the reserved low bit set,
  // giving 0x15 for audio and 0x11 for visual.
  if (format == fourcc("mp4a")) {
    object_type = 0x40;
    stream_type = 0x15;
  } else if (format == fourcc("mp4v")) {
    // MPEG-4 Visual configurations get 0x20; anything else, including an empty configuration, is
    // labelled 0x65.
    object_type = is_mpeg4_visual_config(sample_entry.codec_private_data_) ? 0x20 : 0x65;
    stream_type = 0x11;
  }
  std::vector<uint8_t> const& info = sample_entry.codec_private_data_;
  esds_lengths_t const lengths = esds_lengths(info);
  // Lengths come from esds_lengths, as in esds_size, so the written headers and the size agree
  // byte for byte.
  write_descriptor_header(writer, 3, lengths.es_);
  writer.write_u16(0);  // ES_ID
  writer.write_u8(0);
  write_descriptor_header(writer, 4, lengths.config_);
  writer.write_u8(object_type);
  writer.write_u8(stream_type);
  // Buffer size takes a 24-bit field; the two bitrates take 32 bits each.
  writer.write_u24(sample_entry.buffer_size_);
  writer.write_u32(sample_entry.max_bitrate_);
  writer.write_u32(sample_entry.avg_bitrate_);
  if (!info.empty()) {
    write_descriptor_header(writer, 5, info.size());
    write_bytes(writer, info);
  }
  // SLConfigDescriptor with length 1 and predefined value 2: 3 bytes in all, the
  // descriptor_size(1) counted in es_.
  write_descriptor_header(writer, 6, 1);
  writer.write_u8(2);
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK(esds_size(mp4_writer, sample_entry) == atom_size);
  patch_size(writer, start, atom_size);
}

// A box around the entry's configuration bytes.
static uint64_t private_box_size(sample_entry_t const& sample_entry) {
  // 8 header bytes plus the configuration bytes, which are copied unchanged.
  return 8 + sample_entry.codec_private_data_.size();
}
// These five boxes all wrap the same codec_private_data_; the macro below needs a name##_size per
// box for its check.
static uint64_t dac3_size(ftyp_t const&, sample_entry_t const& e) { return private_box_size(e); }
static uint64_t dec3_size(ftyp_t const&, sample_entry_t const& e) { return private_box_size(e); }
static uint64_t ddts_size(ftyp_t const&, sample_entry_t const& e) { return private_box_size(e); }
static uint64_t udts_size(ftyp_t const&, sample_entry_t const& e) { return private_box_size(e); }
static uint64_t wfex_size(ftyp_t const&, sample_entry_t const& e) { return private_box_size(e); }

// Generates name_write for each box, using the macro argument as the four-character type and the
// entry's private bytes as the body.
#define ORVEX_PRIVATE_BOX_WRITE(name)                                                        \
  static void name##_write(ftyp_t const& mp4_writer, sample_entry_t const& sample_entry,   \
                           memory_writer& writer) {                                        \
    uint64_t const start = begin_box(writer, fourcc(#name));                               \
    write_bytes(writer, sample_entry.codec_private_data_);                                 \
    uint64_t const atom_size = writer.pos_ - start;                                        \
    ORVEX_CHECK(name##_size(mp4_writer, sample_entry) == atom_size);                       \
    patch_size(writer, start, atom_size);                                                  \
  }
ORVEX_PRIVATE_BOX_WRITE(dac3)
ORVEX_PRIVATE_BOX_WRITE(dec3)
ORVEX_PRIVATE_BOX_WRITE(ddts)
ORVEX_PRIVATE_BOX_WRITE(udts)
ORVEX_PRIVATE_BOX_WRITE(wfex)
#undef ORVEX_PRIVATE_BOX_WRITE

static uint64_t mime_size(ftyp_t const&, std::string const& content_type) {
  // 13 = 8 header + 4 version and flags + 1 terminator after the text.
  return 13 + content_type.size();
}

static void mime_write(ftyp_t const& mp4_writer, std::string const& content_type,
                       memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("mime"));
  writer.write_u32(0);
  write_text(writer, content_type);
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK(mime_size(mp4_writer, content_type) == atom_size);
  patch_size(writer, start, atom_size);
}

// Same layout as 'mime': full-box word and terminated text.
static uint64_t uri__size(ftyp_t const&, std::string const& uri_box) { return 13 + uri_box.size(); }

static void uri__write(ftyp_t const& mp4_writer, std::string const& uri_box, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("uri "));
  writer.write_u32(0);
  write_text(writer, uri_box);
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK(uri__size(mp4_writer, uri_box) == atom_size);
  patch_size(writer, start, atom_size);
}

static uint64_t vttC_size(ftyp_t const&, wvtt_sample_entry_t const& sample_entry) {
  // 8 header bytes plus the configuration text with no terminator, unlike the string boxes above.
  return 8 + sample_entry.config_.size();
}

static void vttC_write(ftyp_t const& mp4_writer, wvtt_sample_entry_t const& sample_entry,
                       memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("vttC"));
  auto const* text = reinterpret_cast<uint8_t const*>(sample_entry.config_.data());
  writer.write(text, text + sample_entry.config_.size());
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK(vttC_size(mp4_writer, sample_entry) == atom_size);
  patch_size(writer, start, atom_size);
}

// The entry count is one byte: more records have no representation.
static uint64_t amhp_size(ftyp_t const&, adobe_mux_hint_sample_entry_t const& amhp) {
  // Each record is 3 bytes; 13 = 8 header + 4 full-box word + 1 count byte, so 2 records make 19.
  ORVEX_CHECK(amhp.records_.size() <= 255);
  return 13 + 3 * amhp.records_.size();
}

static void amhp_write(ftyp_t const& mp4_writer, adobe_mux_hint_sample_entry_t const& amhp,
                       memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("amhp"));
  writer.write_u32(0);
  writer.write_u8(static_cast<uint8_t>(amhp.records_.size()));
  // Copies exactly the first three bytes of each record.
  for (auto const& record : amhp.records_) writer.write(record.data(), record.data() + 3);
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK(amhp_size(mp4_writer, amhp) == atom_size);
  patch_size(writer, start, atom_size);
}

// Common entry header: 8 box header bytes, 6 reserved, 2 for the data reference index.
uint64_t sample_entry_t::size(ftyp_t const& /*mp4_writer*/) const { return 16; }

// Writes the common header and returns its length without patching the size; each derived write
// calls this first, and stsd_write later patches the whole entry.
uint64_t sample_entry_t::write(ftyp_t const& mp4_writer, memory_writer& writer) const {
  uint64_t const start = writer.pos_;
  // The size word written here is a placeholder; stsd_write overwrites it after the protection
  // schemes and extra boxes.
  box_header_write(fourcc_, writer);
  writer.fill(6, 0);
  writer.write_u16(static_cast<uint16_t>(data_reference_index_));
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK(sample_entry_t::size(mp4_writer) == atom_size);
  return atom_size;
}

// Each class writes the common header through the base, then its own
// fields, and checks the whole against its size.
#define ORVEX_ENTRY_WRITE_END()                          \
  uint64_t const atom_size = writer.pos_ - start;        \
  ORVEX_CHECK(this->size(mp4_writer) == atom_size);      \
  return atom_size

// ---- visual

uint64_t video_sample_entry_t::size(ftyp_t const& mp4_writer) const {
  // 86 = 16 common header + 70 visual fields. A 'btrt' is counted only for formats in the first
  // cases; mp4v (its esds holds the bitrates), vc-1 and unknown formats get none. This switch must
  // list the same cases as write's.
  uint64_t size = 86;
  bool btrt = has_bitrate(*this);
  switch (get_original_fourcc()) {
    case fourcc("av01"):
      // Each codec needs its configuration member; a missing one fails the check here.
      ORVEX_CHECK(av1C_);
      size += av1C_size(mp4_writer, *av1C_);
      break;
    case fourcc("avc1"):
    case fourcc("avc3"):
      ORVEX_CHECK(avcC_);
      size += avcC_size(mp4_writer, *avcC_);
      break;
    case fourcc("dva1"):
    case fourcc("dvav"):
      ORVEX_CHECK(avcC_);
      ORVEX_CHECK(dvcC_);
      // Dolby Vision over AVC carries both 'avcC' and 'dvcC', in that order in write.
      size += avcC_size(mp4_writer, *avcC_) + dvcC_size(mp4_writer, *dvcC_);
      break;
    case fourcc("hev1"):
    case fourcc("hvc1"):
      ORVEX_CHECK(hvcC_);
      size += hvcC_size(mp4_writer, *hvcC_);
      break;
    case fourcc("dvh1"):
    case fourcc("dvhe"):
      ORVEX_CHECK(hvcC_);
      ORVEX_CHECK(dvcC_);
      size += hvcC_size(mp4_writer, *hvcC_) + dvcC_size(mp4_writer, *dvcC_);
      break;
    case fourcc("vp08"):
    case fourcc("vp09"):
    case fourcc("vp10"):
      ORVEX_CHECK(vpcC_);
      // The 'vpcC' size and writer come from vpc_util.
      size += vpc::vpcC_size(*vpcC_);
      break;
    case fourcc("mp4v"):
      size += esds_size(mp4_writer, *this);
      btrt = false;
      break;
    case fourcc("vc-1"):
      ORVEX_CHECK(dvc1_);
      size += dvc1_size(mp4_writer, *this);
      btrt = false;
      break;
    default:
      btrt = false;
  }
  if (btrt) size += btrt_size(mp4_writer, *this);
  // A 'pasp' is emitted only for non-square ratios: x=4, y=3 adds 16 bytes, 1:1 adds none.
  if (pasp_.x_ != pasp_.y_) size += pasp_size(mp4_writer, *this);
  // An 'nclx' holding only 1s and 2s adds nothing; any other description adds a 'colr' of 19
  // bytes, or 12 for other colour types.
  if (colr_needed(colr_)) size += colr_size(mp4_writer, colr_);
  return size;
}

uint64_t video_sample_entry_t::write(ftyp_t const& mp4_writer, memory_writer& writer) const {
  uint64_t const start = writer.pos_;
  sample_entry_t::write(mp4_writer, writer);
  // Pre-defined and reserved fields, all zero.
  writer.fill(16, 0);
  writer.write_u16(width_);
  writer.write_u16(height_);
  writer.write_u32(horiz_resolution_);
  writer.write_u32(vert_resolution_);
  // Reserved field, zero.
  writer.write_u32(0);
  writer.write_u16(frame_count_);
  // The compressor name is a counted string in 32 bytes: a length byte, at most 31 characters,
  // then zeros. A 10-character name writes 10, the 10 bytes and 21 zeros; a 40-character name is
  // cut to 31.
  std::size_t const name_size = std::min<std::size_t>(compressor_name_.size(), 31);
  writer.write_u8(static_cast<uint8_t>(name_size));
  auto const* name = reinterpret_cast<uint8_t const*>(compressor_name_.data());
  writer.write(name, name + name_size);
  writer.fill(31 - name_size, 0);
  writer.write_u16(depth_);
  // Pre-defined field holding -1 as 16 bits.
  writer.write_u16(0xFFFF);

  // Same decisions as size, and the boxes go in its order: codec configuration, then btrt, pasp
  // and colr.
  bool btrt = has_bitrate(*this);
  switch (get_original_fourcc()) {
    case fourcc("av01"):
      av1C_write(mp4_writer, *av1C_, writer);
      break;
    case fourcc("avc1"):
    case fourcc("avc3"):
      avcC_write(mp4_writer, *avcC_, writer);
      break;
    case fourcc("dva1"):
    case fourcc("dvav"):
      avcC_write(mp4_writer, *avcC_, writer);
      dvcC_write(mp4_writer, *dvcC_, writer);
      break;
    case fourcc("hev1"):
    case fourcc("hvc1"):
      hvcC_write(mp4_writer, *hvcC_, writer);
      break;
    case fourcc("dvh1"):
    case fourcc("dvhe"):
      hvcC_write(mp4_writer, *hvcC_, writer);
      dvcC_write(mp4_writer, *dvcC_, writer);
      break;
    case fourcc("vp08"):
    case fourcc("vp09"):
    case fourcc("vp10"):
      vpc::vpcC_write(*vpcC_, writer);
      break;
    case fourcc("mp4v"):
      esds_write(mp4_writer, *this, writer);
      btrt = false;
      break;
    case fourcc("vc-1"):
      dvc1_write(mp4_writer, *this, writer);
      btrt = false;
      break;
    default:
      btrt = false;
  }
  // Optional boxes follow in the order size counts them; a change here must be mirrored there or
  // the final check fails.
  if (btrt) btrt_write(mp4_writer, *this, writer);
  if (pasp_.x_ != pasp_.y_) pasp_write(mp4_writer, *this, writer);
  if (colr_needed(colr_)) colr_write(mp4_writer, colr_, writer);
  ORVEX_ENTRY_WRITE_END();
}

// ---- audio

namespace {

// The configuration box of an audio format, or 0 for none ('owma' keeps
// whole boxes in its bytes and is handled apart).
uint32_t audio_config_box(uint32_t format) {
  // Tested in order; a format matching none gets no configuration box, and 'owma' is handled in
  // the entry methods.
  if (format == fourcc("ac-3")) return fourcc("dac3");
  if (is_ddts_format(format)) return fourcc("ddts");
  if (format == fourcc("dtsx")) return fourcc("udts");
  if (format == fourcc("ec-3")) return fourcc("dec3");
  if (format == fourcc("wma ")) return fourcc("wfex");
  if (format == fourcc("mp4a")) return fourcc("esds");
  return 0;
}

// AC-3 and E-AC-3 entries say 2 channels (their configuration box holds the
// layout); every other entry says what the stream has, or a mono Opus or
// PCM track would be announced as stereo.
bool writes_own_channel_count(uint32_t format) {
  return format != fourcc("ac-3") && format != fourcc("ec-3");
}

// Readers take the byte order and sign of 'lpcm' samples only from a
// QuickTime version 2 sound description; the plain layout makes them guess
// (big-endian). That layout adds 36 bytes to the body.
bool writes_sound_version_2(audio_sample_entry_t const& entry) {
  // Needs both the 'lpcm' format and stored PCM flags; without flags an 'lpcm' entry uses the
  // plain 20-byte body.
  return entry.get_original_fourcc() == fourcc("lpcm") && entry.pcm_flags_.has_value();
}

// The version 2 body is 56 bytes against 20 for the plain one.
constexpr uint64_t sound_version_2_extra = 36;

// The body of a version 2 sound description after the common entry header:
// the old fields hold fixed values and the real ones follow.
void write_sound_version_2(audio_sample_entry_t const& entry, memory_writer& writer) {
  // Version 2 with fixed old fields: 3 channels, 16 bits, compression id -2, packet size 0 and a
  // rate of 1.0, as read by layout-aware readers.
  writer.write_u16(2);  // version
  writer.fill(6, 0);    // revision level, vendor
  writer.write_u16(3);
  writer.write_u16(16);
  writer.write_u16(0xFFFE);  // compression id -2
  writer.write_u16(0);
  writer.write_u32(0x00010000);
  // 8 + 28 + 36 = 72, which is the whole entry: 16 common bytes plus the 56-byte body.
  writer.write_u32(8 + 28 + sound_version_2_extra);  // sizeOfStructOnly, from the box start
  // The sample rate is stored as the bit pattern of a 64-bit double.
  writer.write_u64(std::bit_cast<uint64_t>(static_cast<double>(entry.get_samplerate())));
  uint32_t const channels = entry.get_channel_count();
  uint32_t const bits = entry.get_sample_size();
  writer.write_u32(channels);
  writer.write_u32(0x7F000000);
  writer.write_u32(bits);
  writer.write_u32(*entry.pcm_flags_);
  // One frame per packet, so bytes per packet is channels times whole bytes per sample: 2 channels
  // of 24 bits give 6.
  writer.write_u32(channels * ((bits + 7) / 8));  // bytes per packet: one frame
  writer.write_u32(1);                            // frames per packet
}

}  // namespace

// 36 = 16 common + 20 sound fields (8 reserved, channels, sample size, two zero words, 4-byte
// rate). A configuration box adds its length, 'owma' adds its raw stored bytes, and a version 2
// 'lpcm' entry adds 36.
uint64_t audio_sample_entry_t::size(ftyp_t const& mp4_writer) const {
  uint32_t const format = get_original_fourcc();
  uint32_t const box = audio_config_box(format);
  if (box == fourcc("esds")) return 36 + esds_size(mp4_writer, *this);
  if (box != 0) return 36 + private_box_size(*this);
  if (format == fourcc("owma")) return 36 + codec_private_data_.size();
  if (writes_sound_version_2(*this)) return 36 + sound_version_2_extra;
  return 36;
}

uint64_t audio_sample_entry_t::write(ftyp_t const& mp4_writer, memory_writer& writer) const {
  uint64_t const start = writer.pos_;
  // All choices below use the original format, as size does.
  uint32_t const format = get_original_fourcc();
  sample_entry_t::write(mp4_writer, writer);
  // The version 2 layout replaces the whole body and no configuration box follows, matching size's
  // 36 + 36.
  if (writes_sound_version_2(*this)) {
    write_sound_version_2(*this, writer);
    ORVEX_ENTRY_WRITE_END();
  }
  writer.fill(8, 0);
  writer.write_u16(writes_own_channel_count(format) ? static_cast<uint16_t>(get_channel_count())
                                                   : 2);
  // PCM entries describe the samples themselves; the others say 16 bits.
  writer.write_u16(is_pcm_format(format) ? static_cast<uint16_t>(get_sample_size()) : 16);
  writer.write_u16(0);
  writer.write_u16(0);
  // The rate field is 16.16 fixed point with 16 integer bits, so the integer part must be at most
  // 65535.
  uint32_t rate = get_samplerate();
  // DTS entries announce a base rate: multiples of 24000 become 48000, of 22050 become 44100, of
  // 16000 become 32000. So 96000 gives 48000 and 88200 gives 44100; other rates stay.
  if (is_ddts_format(format)) {
    rate = rate % 24000 == 0 ? 48000 : rate % 22050 == 0 ? 44100 : rate % 16000 == 0 ? 32000 : rate;
  }
  while (rate > 65535) rate /= 2;
  writer.write_u32(rate << 16);

  // The same box choice as in size; 'owma' bytes already hold whole boxes and go in without a
  // header of their own.
  switch (audio_config_box(format)) {
    case fourcc("dac3"): dac3_write(mp4_writer, *this, writer); break;
    case fourcc("ddts"): ddts_write(mp4_writer, *this, writer); break;
    case fourcc("udts"): udts_write(mp4_writer, *this, writer); break;
    case fourcc("dec3"): dec3_write(mp4_writer, *this, writer); break;
    case fourcc("wfex"): wfex_write(mp4_writer, *this, writer); break;
    case fourcc("esds"): esds_write(mp4_writer, *this, writer); break;
    default:
      if (format == fourcc("owma")) write_bytes(writer, codec_private_data_);
  }
  ORVEX_ENTRY_WRITE_END();
}

// ---- text, subtitles, metadata, hint, unknown

uint64_t simple_text_sample_entry_t::size(ftyp_t const&) const {
  // 18 = 16 common header + one terminator after each of the two strings; "utf-8" and "text/plain"
  // give 18 + 5 + 10 = 33.
  return 18 + content_encoding_.size() + mime_format_.size();
}

uint64_t simple_text_sample_entry_t::write(ftyp_t const& mp4_writer, memory_writer& writer) const {
  uint64_t const start = writer.pos_;
  sample_entry_t::write(mp4_writer, writer);
  write_text(writer, content_encoding_);
  write_text(writer, mime_format_);
  ORVEX_ENTRY_WRITE_END();
}

// Same layout and arithmetic as the simple text entry: two terminated strings after the common
// header.
uint64_t text_subtitle_sample_entry_t::size(ftyp_t const&) const {
  return 18 + content_encoding_.size() + mime_format_.size();
}

uint64_t text_subtitle_sample_entry_t::write(ftyp_t const& mp4_writer,
                                             memory_writer& writer) const {
  uint64_t const start = writer.pos_;
  sample_entry_t::write(mp4_writer, writer);
  write_text(writer, content_encoding_);
  write_text(writer, mime_format_);
  ORVEX_ENTRY_WRITE_END();
}

// 46 = 16 common + 30: 4 flags, 2 justification bytes, 4 background colour, 8 box edges, 2+2
// character range, 2 font id, 1 style, 1 size, 4 text colour.
uint64_t text_sample_entry_t::size(ftyp_t const&) const { return 46; }

uint64_t text_sample_entry_t::write(ftyp_t const& mp4_writer, memory_writer& writer) const {
  uint64_t const start = writer.pos_;
  sample_entry_t::write(mp4_writer, writer);
  writer.write_u32(display_flags_);
  // The justifications are narrowed to one byte each and the box edges to 16 bits each.
  writer.write_u8(static_cast<uint8_t>(horizontal_justification_));
  writer.write_u8(static_cast<uint8_t>(vertical_justification_));
  writer.write(background_color_rgba_.data(), background_color_rgba_.data() + 4);
  writer.write_u16(static_cast<uint16_t>(box_top_));
  writer.write_u16(static_cast<uint16_t>(box_left_));
  writer.write_u16(static_cast<uint16_t>(box_bottom_));
  writer.write_u16(static_cast<uint16_t>(box_right_));
  writer.write_u16(start_char_);
  writer.write_u16(end_char_);
  writer.write_u16(font_id_);
  writer.write_u8(face_style_flags_);
  writer.write_u8(font_size_);
  writer.write(text_color_rgba_.data(), text_color_rgba_.data() + 4);
  ORVEX_ENTRY_WRITE_END();
}

uint64_t xml_subtitle_sample_entry_t::size(ftyp_t const& mp4_writer) const {
  // 19 = 16 + three terminators; a 'mime' box follows only when a content type is set.
  uint64_t size = 19 + namespace_.size() + schema_location_.size() + auxiliary_mime_types_.size();
  if (!content_type_.empty()) size += mime_size(mp4_writer, content_type_);
  return size;
}

uint64_t xml_subtitle_sample_entry_t::write(ftyp_t const& mp4_writer,
                                            memory_writer& writer) const {
  uint64_t const start = writer.pos_;
  sample_entry_t::write(mp4_writer, writer);
  write_text(writer, namespace_);
  write_text(writer, schema_location_);
  write_text(writer, auxiliary_mime_types_);
  if (!content_type_.empty()) mime_write(mp4_writer, content_type_, writer);
  ORVEX_ENTRY_WRITE_END();
}

uint64_t xml_meta_data_sample_entry_t::size(ftyp_t const& mp4_writer) const {
  // 19 = 16 + three terminators; a 'btrt' follows only when a bitrate is nonzero.
  uint64_t size = 19 + content_encoding_.size() + namespace_.size() + schema_location_.size();
  if (has_bitrate(*this)) size += btrt_size(mp4_writer, *this);
  return size;
}

uint64_t xml_meta_data_sample_entry_t::write(ftyp_t const& mp4_writer,
                                             memory_writer& writer) const {
  uint64_t const start = writer.pos_;
  sample_entry_t::write(mp4_writer, writer);
  write_text(writer, content_encoding_);
  write_text(writer, namespace_);
  write_text(writer, schema_location_);
  if (has_bitrate(*this)) btrt_write(mp4_writer, *this, writer);
  ORVEX_ENTRY_WRITE_END();
}

uint64_t uri_meta_sample_entry_t::size(ftyp_t const& mp4_writer) const {
  // The common header plus the 'uri ' box; a 'btrt' follows only when a bitrate is nonzero.
  uint64_t size = 16 + uri__size(mp4_writer, uri_);
  if (has_bitrate(*this)) size += btrt_size(mp4_writer, *this);
  return size;
}

uint64_t uri_meta_sample_entry_t::write(ftyp_t const& mp4_writer, memory_writer& writer) const {
  uint64_t const start = writer.pos_;
  sample_entry_t::write(mp4_writer, writer);
  uri__write(mp4_writer, uri_, writer);
  if (has_bitrate(*this)) btrt_write(mp4_writer, *this, writer);
  ORVEX_ENTRY_WRITE_END();
}

uint64_t wvtt_sample_entry_t::size(ftyp_t const& mp4_writer) const {
  // The common header plus the 'vttC' box and nothing else.
  return 16 + vttC_size(mp4_writer, *this);
}

uint64_t wvtt_sample_entry_t::write(ftyp_t const& mp4_writer, memory_writer& writer) const {
  uint64_t const start = writer.pos_;
  sample_entry_t::write(mp4_writer, writer);
  vttC_write(mp4_writer, *this, writer);
  ORVEX_ENTRY_WRITE_END();
}

uint64_t adobe_mux_hint_sample_entry_t::size(ftyp_t const& mp4_writer) const {
  // 22 = 16 common + version, highest compatible version and max packet size at 2 bytes each.
  return 22 + amhp_size(mp4_writer, *this);
}

uint64_t adobe_mux_hint_sample_entry_t::write(ftyp_t const& mp4_writer,
                                              memory_writer& writer) const {
  uint64_t const start = writer.pos_;
  sample_entry_t::write(mp4_writer, writer);
  writer.write_u16(hint_track_version_);
  writer.write_u16(highest_compatible_version_);
  writer.write_u16(max_packet_size_);
  amhp_write(mp4_writer, *this, writer);
  ORVEX_ENTRY_WRITE_END();
}

// The body bytes kept from reading are written back unchanged after the common header.
uint64_t unknown_sample_entry_t::size(ftyp_t const&) const { return 16 + body_.size(); }

uint64_t unknown_sample_entry_t::write(ftyp_t const& mp4_writer, memory_writer& writer) const {
  uint64_t const start = writer.pos_;
  sample_entry_t::write(mp4_writer, writer);
  write_bytes(writer, body_);
  ORVEX_ENTRY_WRITE_END();
}

#undef ORVEX_ENTRY_WRITE_END

// ------------------------------------------------------------ movie and track
//
// Each box: a size function, and a write function that puts the
// placeholder, writes the body, checks the count against the size function
// and patches the size word.

// Ends the box that began at `start`: the check names the size function.
#define ORVEX_BOX_END(size_call)                  \
  do {                                            \
    uint64_t const atom_size = writer.pos_ - start; \
    ORVEX_CHECK(size_call == atom_size);          \
    patch_size(writer, start, atom_size);         \
  } while (0)

namespace {

// True when v fits an unsigned 32-bit field, at most 4,294,967,295.
bool fits_32(uint64_t v) { return v <= UINT32_MAX; }

// Version 1 when a time or duration needs 64 bits.
uint8_t time_version(uint64_t creation, uint64_t modification, uint64_t duration) {
  // A duration of 5,000,000,000 forces version 1 for the whole box, widening creation,
  // modification and duration together.
  return fits_32(creation) && fits_32(modification) && fits_32(duration) ? 0 : 1;
}

// Full-box word: the version byte and the low 24 bits of flags.
void write_full(memory_writer& writer, uint8_t version, uint32_t flags) {
  writer.write_u8(version);
  writer.write_u24(flags & 0xFFFFFF);
}

// The width follows the version the caller picked: 8 bytes for version 1, otherwise the low 32
// bits.
void write_time(memory_writer& writer, uint8_t version, uint64_t value) {
  if (version == 1) {
    writer.write_u64(value);
  } else {
    writer.write_u32(static_cast<uint32_t>(value));
  }
}

// Nine entries, each written as its 32-bit pattern.
void write_matrix(memory_writer& writer, int32_t const (&matrix)[9]) {
  for (int32_t v : matrix) writer.write_u32(static_cast<uint32_t>(v));
}

// Three letters, each minus 0x60 in 5 bits, modulo 2^16.
uint16_t pack_language(std::string const& language) {
  // Letters beyond the string's end count as 0x60 and so pack as 0; "und" packs 21, 14 and 4 into
  // 0x55C4.
  uint32_t packed = 0;
  for (std::size_t i = 0; i != 3; ++i) {
    uint32_t const letter = i < language.size() ? static_cast<uint8_t>(language[i]) : 0x60;
    packed = packed << 5 | ((letter - 0x60) & 0x1F);
  }
  return static_cast<uint16_t>(packed);
}

// The declaration line of the XML writer: the 'ccff' metadata box's text.
constexpr char ccff_xml[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// Builds the metadata box that moov carries under the ccff brand: handler type 'cfmd', a handler
// name and the XML declaration. moov_size and moov_write each build their own, with the same
// content.
meta_t ccff_meta() {
  meta_t meta(fourcc("cfmd"));
  meta.hdlr_.name_ = "Required Metadata";
  meta.xml_ = ccff_xml;
  return meta;
}

}  // namespace

static uint64_t mvhd_size(ftyp_t const&, mvhd_t const& mvhd) {
  // Version 0 is 108 bytes: 8 header, 4 full-box word, three 4-byte times plus a 4-byte timescale,
  // 4 rate, 2 volume, 10 reserved, 36 matrix, 24 predefined, 4 next track id. Version 1 widens the
  // three times: 120.
  return time_version(mvhd.creation_time_, mvhd.modification_time_, mvhd.duration_) ? 120 : 108;
}

static void mvhd_write(ftyp_t const& mp4_writer, mvhd_t const& mvhd, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("mvhd"));
  // The version is chosen again from the same fields, so it matches mvhd_size.
  uint8_t const version = time_version(mvhd.creation_time_, mvhd.modification_time_, mvhd.duration_);
  write_full(writer, version, mvhd.flags_);
  write_time(writer, version, mvhd.creation_time_);
  write_time(writer, version, mvhd.modification_time_);
  writer.write_u32(mvhd.timescale_);
  write_time(writer, version, mvhd.duration_);
  writer.write_u32(mvhd.rate_);
  writer.write_u16(mvhd.volume_);
  writer.fill(10, 0);
  write_matrix(writer, mvhd.matrix_);
  writer.fill(24, 0);
  writer.write_u32(mvhd.next_track_id_);
  ORVEX_BOX_END(mvhd_size(mp4_writer, mvhd));
}

// 17 = 8 header + 4 full-box word + 4 profile version + 1 terminator after the identifier.
static uint64_t ainf_size(ftyp_t const&, ainf_t const& ainf) { return 17 + ainf.apid_.size(); }

static void ainf_write(ftyp_t const& mp4_writer, ainf_t const& ainf, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("ainf"));
  write_full(writer, 0, 0);
  writer.write_u32(ainf.profile_version_);
  write_text(writer, ainf.apid_);
  ORVEX_BOX_END(ainf_size(mp4_writer, ainf));
}

// The protection system header body shared by 'pssh' and the PIFF box.
static uint64_t pssh_body_size(pssh_t const& pssh) {
  // 4 full-box word + 16 system id + (4 count + 16 per key id, only when there are key ids) + 4
  // data length + data. Two key ids and 10 data bytes give 4+16+36+4+10 = 70.
  return 4 + 16 + (pssh.kids_.empty() ? 0 : 4 + 16 * pssh.kids_.size()) + 4 + pssh.data_.size();
}

static void pssh_body_write(pssh_t const& pssh, memory_writer& writer) {
  // Version 1 exactly when key ids are listed, matching the size function's branch.
  write_full(writer, pssh.kids_.empty() ? 0 : 1, 0);
  writer.write_u64(pssh.system_id_.first);
  writer.write_u64(pssh.system_id_.second);
  if (!pssh.kids_.empty()) {
    writer.write_u32(static_cast<uint32_t>(pssh.kids_.size()));
    for (uint128_t const& kid : pssh.kids_) {
      writer.write_u64(kid.first);
      writer.write_u64(kid.second);
    }
  }
  // Data length as 32 bits, then the data bytes.
  writer.write_u32(static_cast<uint32_t>(pssh.data_.size()));
  write_bytes(writer, pssh.data_);
}

// A plain 8-byte header around the shared body.
static uint64_t dash_pssh_size(pssh_t const& pssh) { return 8 + pssh_body_size(pssh); }

static void dash_pssh_write(pssh_t const& pssh, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("pssh"));
  pssh_body_write(pssh, writer);
  ORVEX_BOX_END(dash_pssh_size(pssh));
}

// 24 = 8 header + 16-byte extended type naming the PIFF form.
static uint64_t piff_pssh_size(ftyp_t const&, pssh_t const& pssh) {
  return 24 + pssh_body_size(pssh);
}

static void piff_pssh_write(ftyp_t const& mp4_writer, pssh_t const& pssh, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("uuid"));
  // The uuid box's 16 identifying bytes, high half first.
  writer.write_u64(mp4_uuid_piff_pssh.first);
  writer.write_u64(mp4_uuid_piff_pssh.second);
  pssh_body_write(pssh, writer);
  ORVEX_BOX_END(piff_pssh_size(mp4_writer, pssh));
}

static uint64_t tkhd_size(ftyp_t const&, tkhd_t const& tkhd) {
  // Version 0 is 92 bytes: 8 header, 4 full-box word, 4+4 times, 4 track id, 4 reserved, 4
  // duration, 8 reserved, 2 layer, 2 group, 2 volume, 2 reserved, 36 matrix, 4 width, 4 height.
  // Version 1 adds 12.
  return time_version(tkhd.creation_time_, tkhd.modification_time_, tkhd.duration_) ? 104 : 92;
}

static void tkhd_write(ftyp_t const& mp4_writer, tkhd_t const& tkhd, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("tkhd"));
  uint8_t const version = time_version(tkhd.creation_time_, tkhd.modification_time_, tkhd.duration_);
  write_full(writer, version, tkhd.flags_);
  write_time(writer, version, tkhd.creation_time_);
  write_time(writer, version, tkhd.modification_time_);
  writer.write_u32(tkhd.track_id_);
  writer.write_u32(0);
  write_time(writer, version, tkhd.duration_);
  writer.fill(8, 0);
  // Layer and alternate group keep their 16-bit two's-complement patterns.
  writer.write_u16(static_cast<uint16_t>(tkhd.layer_));
  writer.write_u16(static_cast<uint16_t>(tkhd.alternate_group_));
  writer.write_u16(tkhd.volume_);
  writer.write_u16(0);
  write_matrix(writer, tkhd.matrix_);
  writer.write_u32(tkhd.width_);
  writer.write_u32(tkhd.height_);
  ORVEX_BOX_END(tkhd_size(mp4_writer, tkhd));
}

static uint64_t tref_size(ftyp_t const&, tref_t const& tref) {
  // 8 header plus, per reference type, an 8-byte child header and 4 bytes per track id; one type
  // with 2 ids gives 24.
  uint64_t size = 8;
  for (tref_t::entry_t const& entry : tref.entries_) size += 8 + 4 * entry.track_ids_.size();
  return size;
}

static void tref_write(ftyp_t const& mp4_writer, tref_t const& tref, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("tref"));
  for (tref_t::entry_t const& entry : tref.entries_) {
    // Each reference type is its own child box, patched directly since its length is plain.
    uint64_t const type_start = begin_box(writer, entry.type_);
    for (uint32_t id : entry.track_ids_) writer.write_u32(id);
    patch_size(writer, type_start, writer.pos_ - type_start);
  }
  ORVEX_BOX_END(tref_size(mp4_writer, tref));
}

static uint64_t elst_size(ftyp_t const&, std::vector<edts_t::edit_t> const& edits) {
  // Always version 1: 16 = 8 header + 4 full-box word + 4 count; each edit is 20 = 8 duration + 8
  // media time + 2 + 2 rate parts.
  return 16 + 20 * edits.size();
}

static void elst_write(ftyp_t const& mp4_writer, std::vector<edts_t::edit_t> const& edits,
                       memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("elst"));
  write_full(writer, 1, 0);
  writer.write_u32(static_cast<uint32_t>(edits.size()));
  for (edts_t::edit_t const& edit : edits) {
    writer.write_u64(edit.segment_duration_);
    // The media time keeps its two's-complement bits, so -1 becomes all ones.
    writer.write_u64(static_cast<uint64_t>(edit.media_time_));
    writer.write_u16(static_cast<uint16_t>(edit.media_rate_integer_));
    writer.write_u16(static_cast<uint16_t>(edit.media_rate_fraction_));
  }
  ORVEX_BOX_END(elst_size(mp4_writer, edits));
}

static uint64_t edts_size(ftyp_t const& mp4_writer, edts_t const& edts) {
  // 'edts' holds nothing but the edit list.
  return 8 + elst_size(mp4_writer, edts.edits_);
}

static void edts_write(ftyp_t const& mp4_writer, edts_t const& edts, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("edts"));
  elst_write(mp4_writer, edts.edits_, writer);
  ORVEX_BOX_END(edts_size(mp4_writer, edts));
}

static uint64_t mdhd_size(ftyp_t const&, mdhd_t const& mdhd) {
  // Version 0 is 32 bytes: 8 header, 4 full-box word, 4+4 times, 4 timescale, 4 duration, 2
  // language, 2 predefined. Version 1 adds 12.
  return time_version(mdhd.creation_time_, mdhd.modification_time_, mdhd.duration_) ? 44 : 32;
}

static void mdhd_write(ftyp_t const& mp4_writer, mdhd_t const& mdhd, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("mdhd"));
  uint8_t const version = time_version(mdhd.creation_time_, mdhd.modification_time_, mdhd.duration_);
  write_full(writer, version, 0);
  write_time(writer, version, mdhd.creation_time_);
  write_time(writer, version, mdhd.modification_time_);
  writer.write_u32(mdhd.timescale_);
  write_time(writer, version, mdhd.duration_);
  writer.write_u16(pack_language(mdhd.language_));
  writer.write_u16(0);
  ORVEX_BOX_END(mdhd_size(mp4_writer, mdhd));
}

// 33 = 8 header + 4 full-box word + 4 predefined + 4 handler type + 12 reserved + 1 terminator
// after the name.
static uint64_t hdlr_size(ftyp_t const&, hdlr_t const& hdlr) { return 33 + hdlr.name_.size(); }

static void hdlr_write(ftyp_t const& mp4_writer, hdlr_t const& hdlr, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("hdlr"));
  write_full(writer, 0, 0);
  writer.write_u32(0);
  writer.write_u32(hdlr.handler_type_);
  writer.fill(12, 0);
  write_text(writer, hdlr.name_);
  ORVEX_BOX_END(hdlr_size(mp4_writer, hdlr));
}

// 13 = 8 + 4 + 1 terminator after the language tag.
static uint64_t elng_size(ftyp_t const&, std::string const& elng) { return 13 + elng.size(); }

static void elng_write(ftyp_t const& mp4_writer, std::string const& elng, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("elng"));
  write_full(writer, 0, 0);
  write_text(writer, elng);
  ORVEX_BOX_END(elng_size(mp4_writer, elng));
}

static uint64_t vmhd_size(ftyp_t const&, vmhd_t const&) { return 20; }

// Always flags 1; 20 = 8 + 4 + 2 graphics mode + 6 for the three opcolor values.
static void vmhd_write(ftyp_t const& mp4_writer, vmhd_t const& vmhd, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("vmhd"));
  write_full(writer, 0, 1);
  writer.write_u16(vmhd.graphics_mode_);
  for (uint16_t c : vmhd.opcolor_) writer.write_u16(c);
  ORVEX_BOX_END(vmhd_size(mp4_writer, vmhd));
}

static uint64_t smhd_size(ftyp_t const&, smhd_t const&) { return 16; }

// 16 = 8 + 4 + 2 balance + 2 reserved.
static void smhd_write(ftyp_t const& mp4_writer, smhd_t const& smhd, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("smhd"));
  write_full(writer, 0, 0);
  // The balance keeps its signed 16-bit pattern.
  writer.write_u16(static_cast<uint16_t>(smhd.balance_));
  writer.write_u16(0);
  ORVEX_BOX_END(smhd_size(mp4_writer, smhd));
}

static uint64_t hmhd_size(ftyp_t const&, hmhd_t const&) { return 28; }

// 28 = 8 + 4 + two 16-bit PDU sizes + two 32-bit bitrates + 4 reserved.
static void hmhd_write(ftyp_t const& mp4_writer, hmhd_t const& hmhd, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("hmhd"));
  write_full(writer, 0, 0);
  writer.write_u16(hmhd.max_pdu_size_);
  writer.write_u16(hmhd.avg_pdu_size_);
  writer.write_u32(hmhd.max_bitrate_);
  writer.write_u32(hmhd.avg_bitrate_);
  writer.write_u32(0);
  ORVEX_BOX_END(hmhd_size(mp4_writer, hmhd));
}

static uint64_t sthd_size(ftyp_t const&, sthd_t const&) { return 12; }

// Only the full-box word: 12 bytes.
static void sthd_write(ftyp_t const& mp4_writer, sthd_t const& sthd, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("sthd"));
  write_full(writer, 0, 0);
  ORVEX_BOX_END(sthd_size(mp4_writer, sthd));
}

// Carries no fields; it lets 'nmhd' use the same size and write signatures as the other media
// headers.
struct nmhd_t {};

static uint64_t nmhd_size(ftyp_t const&, nmhd_t const&) { return 12; }

static void nmhd_write(ftyp_t const& mp4_writer, nmhd_t const& nmhd, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("nmhd"));
  write_full(writer, 0, 0);
  ORVEX_BOX_END(nmhd_size(mp4_writer, nmhd));
}

// A data entry with neither a location nor a name still gets an (empty)
// 'url ' box: the entry count must match the boxes that follow.
static bool is_url_entry(data_entry_t const& entry) {
  // A 'url ' box is used for self-contained entries, for entries with a location, and for entries
  // with neither name nor location; only a named entry with no location and no flag becomes 'urn
  // '.
  return (entry.flags_ & 1) != 0 || !entry.location_.empty() || entry.name_.empty();
}

static std::string location_text(data_entry_t const& entry) {
  // Self-contained entries (flag bit 0 set) carry no location text.
  return (entry.flags_ & 1) != 0 ? std::string() : entry.location_.to_string();
}

static uint64_t url_size(ftyp_t const&, data_entry_t const& entry) {
  // With the flag: 12 bytes, header and full-box word. Without it: 13 plus the location, so a
  // 10-character location gives 23.
  return (entry.flags_ & 1) != 0 ? 12 : 13 + location_text(entry).size();
}

static void url_write(ftyp_t const& mp4_writer, data_entry_t const& entry, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("url "));
  // flags_ fills the whole 32-bit full-box word, so any bits above the low 24 land in the version
  // byte.
  writer.write_u32(entry.flags_);
  if ((entry.flags_ & 1) == 0) write_text(writer, location_text(entry));
  ORVEX_BOX_END(url_size(mp4_writer, entry));
}

static uint64_t urn_size(ftyp_t const&, data_entry_t const& entry) {
  // 14 = 8 + 4 + 1 terminator after the name + 1 for the empty location.
  return 14 + entry.name_.size();
}

static void urn_write(ftyp_t const& mp4_writer, data_entry_t const& entry, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("urn "));
  write_full(writer, 0, entry.flags_);
  write_text(writer, entry.name_);
  // The empty location, written as just its terminator.
  write_text(writer, "");
  ORVEX_BOX_END(urn_size(mp4_writer, entry));
}

static uint64_t dref_size(ftyp_t const& mp4_writer, dref_t const& dref) {
  // 16 = 8 + 4 full-box word + 4 entry count; each entry adds its URL or URN box, chosen by the
  // same test as dref_write.
  uint64_t size = 16;
  for (data_entry_t const& entry : dref.table_) {
    size += is_url_entry(entry) ? url_size(mp4_writer, entry) : urn_size(mp4_writer, entry);
  }
  return size;
}

static void dref_write(ftyp_t const& mp4_writer, dref_t const& dref, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("dref"));
  write_full(writer, 0, 0);
  // Every entry writes exactly one box below, so this count matches the children.
  writer.write_u32(static_cast<uint32_t>(dref.table_.size()));
  for (data_entry_t const& entry : dref.table_) {
    if (is_url_entry(entry)) {
      url_write(mp4_writer, entry, writer);
    } else {
      urn_write(mp4_writer, entry, writer);
    }
  }
  ORVEX_BOX_END(dref_size(mp4_writer, dref));
}

static uint64_t dinf_size(ftyp_t const& mp4_writer, dref_t const& dinf) {
  return 8 + dref_size(mp4_writer, dinf);
}

static void dinf_write(ftyp_t const& mp4_writer, dref_t const& dinf, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("dinf"));
  dref_write(mp4_writer, dinf, writer);
  ORVEX_BOX_END(dinf_size(mp4_writer, dinf));
}

// A sample entry with its protection schemes and kept child boxes.
static uint64_t sample_entry_size(ftyp_t const& mp4_writer, sample_entry_t const& entry) {
  // The entry's own size plus each appended 'sinf' plus the raw bytes of extra child boxes kept
  // with the entry.
  uint64_t size = entry.size(mp4_writer) + entry.extra_boxes_.size();
  for (sinf_t const& sinf : entry.protection_schemes_) size += sinf_size(mp4_writer, sinf);
  return size;
}

static uint64_t stsd_size(ftyp_t const& mp4_writer, stsd_t const& stsd) {
  // 16 = 8 + 4 + 4 entry count.
  uint64_t size = 16;
  for (stsd_t::entry_ptr const& entry : stsd.sample_entries_) {
    size += sample_entry_size(mp4_writer, *entry);
  }
  return size;
}

static void stsd_write(ftyp_t const& mp4_writer, stsd_t const& stsd, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("stsd"));
  write_full(writer, 0, 0);
  writer.write_u32(static_cast<uint32_t>(stsd.sample_entries_.size()));
  for (stsd_t::entry_ptr const& entry : stsd.sample_entries_) {
    // The entry's write leaves its size placeholder; the protection schemes and extra boxes go
    // inside the same entry, and the entry's total length is patched last.
    uint64_t const entry_start = writer.pos_;
    entry->write(mp4_writer, writer);
    for (sinf_t const& sinf : entry->protection_schemes_) sinf_write(mp4_writer, sinf, writer);
    write_bytes(writer, entry->extra_boxes_);
    patch_size(writer, entry_start, writer.pos_ - entry_start);
  }
  ORVEX_BOX_END(stsd_size(mp4_writer, stsd));
}

static uint64_t stts_size(ftyp_t const&, std::vector<stbl_t::stts_entry_t> const& stts) {
  // 16 = 8 + 4 + 4 count, plus 8 per run of sample count and delta.
  return 16 + 8 * stts.size();
}

static void stts_write(ftyp_t const& mp4_writer, std::vector<stbl_t::stts_entry_t> const& stts,
                       memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("stts"));
  write_full(writer, 0, 0);
  writer.write_u32(static_cast<uint32_t>(stts.size()));
  for (stbl_t::stts_entry_t const& e : stts) {
    writer.write_u32(e.sample_count_);
    writer.write_u32(e.sample_delta_);
  }
  ORVEX_BOX_END(stts_size(mp4_writer, stts));
}

static uint64_t ctts_size(ftyp_t const&, stbl_t::ctts_t const& ctts) {
  // 16 fixed bytes plus 8 per entry: sample count and offset.
  return 16 + 8 * ctts.entries_.size();
}

static void ctts_write(ftyp_t const& mp4_writer, stbl_t::ctts_t const& ctts, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("ctts"));
  // The stored version is written as is; offsets go out as their 32-bit patterns.
  write_full(writer, static_cast<uint8_t>(ctts.version_), 0);
  writer.write_u32(static_cast<uint32_t>(ctts.entries_.size()));
  for (stbl_t::ctts_entry_t const& e : ctts.entries_) {
    writer.write_u32(e.sample_count_);
    writer.write_u32(static_cast<uint32_t>(e.offset_));
  }
  ORVEX_BOX_END(ctts_size(mp4_writer, ctts));
}

static uint64_t stsc_size(ftyp_t const&, std::vector<stbl_t::stsc_entry_t> const& stsc) {
  // 16 fixed bytes plus 12 per entry: first chunk, samples per chunk, description index.
  return 16 + 12 * stsc.size();
}

static void stsc_write(ftyp_t const& mp4_writer, std::vector<stbl_t::stsc_entry_t> const& stsc,
                       memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("stsc"));
  write_full(writer, 0, 0);
  writer.write_u32(static_cast<uint32_t>(stsc.size()));
  for (stbl_t::stsc_entry_t const& e : stsc) {
    // Chunks are held 0-based and written 1-based, so a stored 0 is written as 1.
    writer.write_u32(e.first_chunk_ + 1);
    writer.write_u32(e.samples_per_chunk_);
    writer.write_u32(e.sample_description_index_);
  }
  ORVEX_BOX_END(stsc_size(mp4_writer, stsc));
}

static uint64_t stsz_size(ftyp_t const&, stbl_t::stsz_t const& stsz) {
  // 20 = 8 + 4 + 4 sample size + 4 count; the per-sample table, 4 bytes each, exists only when the
  // sample size is 0.
  return 20 + (stsz.sample_size_ == 0 ? 4 * stsz.sizes_.size() : 0);
}

static void stsz_write(ftyp_t const& mp4_writer, stbl_t::stsz_t const& stsz, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("stsz"));
  write_full(writer, 0, 0);
  writer.write_u32(stsz.sample_size_);
  // sample_count_ is written as stored, apart from sizes_.size(); the size function counts only
  // the table.
  writer.write_u32(stsz.sample_count_);
  if (stsz.sample_size_ == 0) {
    for (uint32_t size : stsz.sizes_) writer.write_u32(size);
  }
  ORVEX_BOX_END(stsz_size(mp4_writer, stsz));
}

// 'co64' when the table asks for it or when an offset needs 64 bits: 32-bit
// offsets past 4 GiB would point into the wrong bytes.
static bool is_co64(stbl_t::stco_t const& stco) {
  // An offset of 5,000,000,000 exceeds 4,294,967,295 and turns the whole table into 'co64'.
  if (stco.type_ == fourcc("co64")) return true;
  return std::any_of(stco.offsets_.begin(), stco.offsets_.end(),
                     [](uint64_t offset) { return !fits_32(offset); });
}

static uint64_t stco_size(ftyp_t const&, stbl_t::stco_t const& stco) {
  // 8 bytes per offset for 'co64', 4 otherwise; 3 offsets give 40 or 28.
  return 16 + (is_co64(stco) ? 8 : 4) * stco.offsets_.size();
}

static void stco_write(ftyp_t const& mp4_writer, stbl_t::stco_t const& stco, memory_writer& writer) {
  // Decided once so the box type and every entry width agree.
  bool const co64 = is_co64(stco);
  uint64_t const start = begin_box(writer, co64 ? fourcc("co64") : fourcc("stco"));
  write_full(writer, 0, 0);
  writer.write_u32(static_cast<uint32_t>(stco.offsets_.size()));
  for (uint64_t offset : stco.offsets_) {
    if (co64) {
      writer.write_u64(offset);
    } else {
      writer.write_u32(static_cast<uint32_t>(offset));
    }
  }
  ORVEX_BOX_END(stco_size(mp4_writer, stco));
}

static uint64_t stss_size(ftyp_t const&, std::vector<uint32_t> const& stss) {
  // 16 fixed bytes plus 4 per sync sample.
  return 16 + 4 * stss.size();
}

static void stss_write(ftyp_t const& mp4_writer, std::vector<uint32_t> const& stss,
                       memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("stss"));
  write_full(writer, 0, 0);
  writer.write_u32(static_cast<uint32_t>(stss.size()));
  // Samples are held 0-based and written as 1-based numbers.
  for (uint32_t sample : stss) writer.write_u32(sample + 1);
  ORVEX_BOX_END(stss_size(mp4_writer, stss));
}

uint64_t subs_size(ftyp_t const&, subs_t const& subs) {
  // 16 = 8 + 4 + 4 count; each entry adds 6 (4 delta + 2 count), and each subsample adds 8 in
  // version 0 (2 size, priority, discardable, 4 parameters) or 10 in version 1 (4-byte size).
  // Version 0 with one entry of 3 subsamples gives 16+6+24 = 46.
  uint64_t size = 16;
  for (subs_t::entry_t const& entry : subs.entries_) {
    size += 6 + (subs.version_ == 1 ? 10 : 8) * entry.subsamples_.size();
  }
  return size;
}

void subs_write(ftyp_t const& mp4_writer, subs_t const& subs, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("subs"));
  write_full(writer, subs.version_, 0);
  writer.write_u32(static_cast<uint32_t>(subs.entries_.size()));
  // Sample indices are written as deltas from the previous entry, which assume increasing indices;
  // indices 3 and 7 write 3 and 4.
  uint32_t previous = 0;
  for (subs_t::entry_t const& entry : subs.entries_) {
    writer.write_u32(entry.sample_index_ - previous);
    previous = entry.sample_index_;
    // subsample_count is 16 bits.
    ORVEX_CHECK(entry.subsamples_.size() <= 0xFFFF);
    writer.write_u16(static_cast<uint16_t>(entry.subsamples_.size()));
    for (subs_t::subsample_t const& sub : entry.subsamples_) {
      if (subs.version_ == 1) {
        writer.write_u32(sub.size_);
      } else {
        // Version 0 keeps only the low 16 bits of each size.
        writer.write_u16(static_cast<uint16_t>(sub.size_));
      }
      writer.write_u8(sub.priority_);
      writer.write_u8(sub.discardable_);
      writer.write_u32(sub.codec_specific_parameters_);
    }
  }
  ORVEX_BOX_END(subs_size(mp4_writer, subs));
}

// The sample table holds auxiliary information when it has encryption entries.
static bool has_aux_info(senc_t const& senc) { return !senc.entries_.empty(); }

// 'stss' is left out only when its list is empty and every sample is marked sync; an empty list
// with stss_all_sync_ false writes an empty box, so no sample is sync.
static bool writes_stss(stbl_t const& stbl) { return !stbl.stss_.empty() || !stbl.stss_all_sync_; }

static uint64_t stbl_size(ftyp_t const& mp4_writer, stbl_t const& stbl) {
  // The mandatory boxes are always counted; ctts, stss, subs and the three encryption boxes only
  // under the same tests stbl_write uses.
  uint64_t size = 8 + stsd_size(mp4_writer, stbl.stsd_) + stts_size(mp4_writer, stbl.stts_) +
                  stsc_size(mp4_writer, stbl.stsc_) + stsz_size(mp4_writer, stbl.stsz_) +
                  stco_size(mp4_writer, stbl.stco_);
  if (!stbl.ctts_.entries_.empty()) size += ctts_size(mp4_writer, stbl.ctts_);
  if (writes_stss(stbl)) size += stss_size(mp4_writer, stbl.stss_);
  if (!stbl.subs_.entries_.empty()) size += subs_size(mp4_writer, stbl.subs_);
  if (has_aux_info(stbl.senc_)) {
    // Encryption entries add the auxiliary sizes, the auxiliary offsets and the sample encryption
    // box.
    size += saiz_size(mp4_writer, stbl.senc_) + saio_size(mp4_writer, stbl.senc_) +
            dash_senc_size(mp4_writer, stbl.senc_);
  }
  return size;
}

static void stbl_write(ftyp_t const& mp4_writer, stbl_t const& stbl, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("stbl"));
  // Child order: stsd, stts, ctts, stsc, stsz, stco or co64, stss, subs, then saiz, saio and senc.
  stsd_write(mp4_writer, stbl.stsd_, writer);
  stts_write(mp4_writer, stbl.stts_, writer);
  if (!stbl.ctts_.entries_.empty()) ctts_write(mp4_writer, stbl.ctts_, writer);
  stsc_write(mp4_writer, stbl.stsc_, writer);
  stsz_write(mp4_writer, stbl.stsz_, writer);
  stco_write(mp4_writer, stbl.stco_, writer);
  if (writes_stss(stbl)) stss_write(mp4_writer, stbl.stss_, writer);
  if (!stbl.subs_.entries_.empty()) subs_write(mp4_writer, stbl.subs_, writer);
  if (has_aux_info(stbl.senc_)) {
    saiz_write(mp4_writer, stbl.senc_, writer);
    saio_write(mp4_writer, stbl.senc_, writer);
    dash_senc_write(mp4_writer, stbl.senc_, writer);
  }
  ORVEX_BOX_END(stbl_size(mp4_writer, stbl));
}

static uint64_t minf_size(ftyp_t const& mp4_writer, minf_t const& minf, uint32_t handler_type) {
  // The media header is chosen by handler type: vmhd for video, smhd for sound, hmhd for hint,
  // sthd for subtitles, nmhd otherwise; the matching member must be present or the check fails.
  uint64_t size = 8 + dinf_size(mp4_writer, minf.dref_) + stbl_size(mp4_writer, minf.stbl_);
  switch (handler_type) {
    case fourcc("vide"):
      ORVEX_CHECK(minf.vmhd_);
      return size + vmhd_size(mp4_writer, *minf.vmhd_);
    case fourcc("soun"):
      ORVEX_CHECK(minf.smhd_);
      return size + smhd_size(mp4_writer, *minf.smhd_);
    case fourcc("hint"):
      ORVEX_CHECK(minf.hmhd_);
      return size + hmhd_size(mp4_writer, *minf.hmhd_);
    case fourcc("subt"):
      ORVEX_CHECK(minf.sthd_);
      return size + sthd_size(mp4_writer, *minf.sthd_);
    default:
      return size + nmhd_size(mp4_writer, nmhd_t());
  }
}

static void minf_write(ftyp_t const& mp4_writer, minf_t const& minf, uint32_t handler_type,
                       memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("minf"));
  // The same handler switch as minf_size; the header box comes before 'dinf' and 'stbl'.
  switch (handler_type) {
    case fourcc("vide"): vmhd_write(mp4_writer, *minf.vmhd_, writer); break;
    case fourcc("soun"): smhd_write(mp4_writer, *minf.smhd_, writer); break;
    case fourcc("hint"): hmhd_write(mp4_writer, *minf.hmhd_, writer); break;
    case fourcc("subt"): sthd_write(mp4_writer, *minf.sthd_, writer); break;
    default: nmhd_write(mp4_writer, nmhd_t(), writer);
  }
  dinf_write(mp4_writer, minf.dref_, writer);
  stbl_write(mp4_writer, minf.stbl_, writer);
  ORVEX_BOX_END(minf_size(mp4_writer, minf, handler_type));
}

static bool writes_elng(ftyp_t const& mp4_writer, mdia_t const& mdia) {
  // The extended language is written only with the iso9 brand and a non-empty tag.
  return !mdia.elng_.empty() && has_brand(mp4_writer, fourcc("iso9"));
}

static uint64_t mdia_size(ftyp_t const& mp4_writer, mdia_t const& mdia) {
  // 8 + mdhd + hdlr + optional elng + minf sized for the handler type held in hdlr.
  uint64_t size = 8 + mdhd_size(mp4_writer, mdia.mdhd_) + hdlr_size(mp4_writer, mdia.hdlr_) +
                  minf_size(mp4_writer, mdia.minf_, mdia.hdlr_.handler_type_);
  if (writes_elng(mp4_writer, mdia)) size += elng_size(mp4_writer, mdia.elng_);
  return size;
}

static void mdia_write(ftyp_t const& mp4_writer, mdia_t const& mdia, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("mdia"));
  mdhd_write(mp4_writer, mdia.mdhd_, writer);
  hdlr_write(mp4_writer, mdia.hdlr_, writer);
  // 'elng' sits between 'hdlr' and 'minf'.
  if (writes_elng(mp4_writer, mdia)) elng_write(mp4_writer, mdia.elng_, writer);
  minf_write(mp4_writer, mdia.minf_, mdia.hdlr_.handler_type_, writer);
  ORVEX_BOX_END(mdia_size(mp4_writer, mdia));
}

static uint64_t cprt_size(ftyp_t const&, udta_t::cprt_t const& cprt) {
  // 15 = 8 + 4 full-box word + 2 packed language + 1 terminator.
  return 15 + cprt.notice_.size();
}

static void cprt_write(ftyp_t const& mp4_writer, udta_t::cprt_t const& cprt, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("cprt"));
  write_full(writer, 0, 0);
  writer.write_u16(pack_language(cprt.language_));
  write_text(writer, cprt.notice_);
  ORVEX_BOX_END(cprt_size(mp4_writer, cprt));
}

using kind_t = std::pair<std::string const, std::string>;

static uint64_t kind_size(ftyp_t const&, kind_t const& kind) {
  // 14 = 8 + 4 + terminators after the scheme and the value.
  return 14 + kind.first.size() + kind.second.size();
}

static void kind_write(ftyp_t const& mp4_writer, kind_t const& kind, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("kind"));
  write_full(writer, 0, 0);
  write_text(writer, kind.first);
  write_text(writer, kind.second);
  ORVEX_BOX_END(kind_size(mp4_writer, kind));
}

static uint64_t udta_size(ftyp_t const& mp4_writer, udta_t const& udta) {
  uint64_t size = 8;
  for (udta_t::cprt_t const& cprt : udta.cprts_) size += cprt_size(mp4_writer, cprt);
  if (!has_brand(mp4_writer, fourcc("f4v "))) {
    for (kind_t const& kind : udta.kinds_) size += kind_size(mp4_writer, kind);
  }
  return size;
}

static void udta_write(ftyp_t const& mp4_writer, udta_t const& udta, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("udta"));
  for (udta_t::cprt_t const& cprt : udta.cprts_) cprt_write(mp4_writer, cprt, writer);
  if (!has_brand(mp4_writer, fourcc("f4v "))) {
    for (kind_t const& kind : udta.kinds_) kind_write(mp4_writer, kind, writer);
  }
  ORVEX_BOX_END(udta_size(mp4_writer, udta));
}

uint64_t trak_size(ftyp_t const& mp4_writer, trak_t const& trak) {
  uint64_t size = 8 + tkhd_size(mp4_writer, trak.tkhd_) + mdia_size(mp4_writer, trak.mdia_);
  if (!trak.tref_.entries_.empty()) size += tref_size(mp4_writer, trak.tref_);
  if (!trak.edts_.edits_.empty()) size += edts_size(mp4_writer, trak.edts_);
  // An empty udta is just its 8-byte header and is then left out; trak_write makes the same test.
  uint64_t const udta = udta_size(mp4_writer, trak.udta_);
  if (udta > 8) size += udta;
  return size;
}

void trak_write(ftyp_t const& mp4_writer, trak_t const& trak, memory_writer& writer) {
  // Child order: tkhd, tref, edts, mdia, udta.
  uint64_t const start = begin_box(writer, fourcc("trak"));
  tkhd_write(mp4_writer, trak.tkhd_, writer);
  if (!trak.tref_.entries_.empty()) tref_write(mp4_writer, trak.tref_, writer);
  if (!trak.edts_.edits_.empty()) edts_write(mp4_writer, trak.edts_, writer);
  mdia_write(mp4_writer, trak.mdia_, writer);
  if (udta_size(mp4_writer, trak.udta_) > 8) udta_write(mp4_writer, trak.udta_, writer);
  ORVEX_BOX_END(trak_size(mp4_writer, trak));
}

// 13 = 8 + 4 + terminator after the XML text.
static uint64_t xml_size(ftyp_t const&, std::string const& xml) { return 13 + xml.size(); }

static void xml_write(ftyp_t const& mp4_writer, std::string const& xml, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("xml "));
  write_full(writer, 0, 0);
  write_text(writer, xml);
  ORVEX_BOX_END(xml_size(mp4_writer, xml));
}

static uint64_t iloc_size(ftyp_t const&, meta_t::iloc_t const& iloc) {
  // Versions 1 and 2 add a 2-byte construction method per item; version 2 widens the item count
  // and ids to 4 bytes. Version 0 with sizes 4/4/0/0 and one item of one extent: 16 + (2+2+0+2) +
  // 8 = 30.
  bool const v2 = iloc.version_ == 2;
  bool const v12 = iloc.version_ == 1 || v2;
  uint64_t size = 14 + (v2 ? 4 : 2);
  for (meta_t::iloc_t::item_t const& item : iloc.items_) {
    size += (v2 ? 4 : 2) + (v12 ? 2 : 0) + 2 + iloc.base_offset_size_ + 2;
    size += item.extents_.size() *
            (iloc.offset_size_ + iloc.length_size_ + (v12 ? iloc.index_size_ : 0));
  }
  return size;
}

static void iloc_write(ftyp_t const& mp4_writer, meta_t::iloc_t const& iloc, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("iloc"));
  bool const v2 = iloc.version_ == 2;
  bool const v12 = iloc.version_ == 1 || v2;
  write_full(writer, iloc.version_, 0);
  // Offset and length sizes share one byte as nibbles; base offset and index sizes share the next.
  writer.write_u8(static_cast<uint8_t>(iloc.offset_size_ << 4 | (iloc.length_size_ & 0xF)));
  writer.write_u8(static_cast<uint8_t>(iloc.base_offset_size_ << 4 | (iloc.index_size_ & 0xF)));
  // write_bytes(n, value) writes value in n bytes, so each field width follows the sizes above,
  // and a size of 0 adds no bytes, as the size function counts.
  writer.write_bytes(v2 ? 4 : 2, iloc.items_.size());
  for (meta_t::iloc_t::item_t const& item : iloc.items_) {
    writer.write_bytes(v2 ? 4 : 2, item.item_id_);
    if (v12) writer.write_u16(0);  // construction_method 0
    writer.write_u16(item.data_reference_index_);
    writer.write_bytes(iloc.base_offset_size_, item.base_offset_);
    writer.write_u16(static_cast<uint16_t>(item.extents_.size()));
    for (meta_t::iloc_t::extent_t const& extent : item.extents_) {
      // The extent index is always 0, in index_size_ bytes.
      if (v12) writer.write_bytes(iloc.index_size_, 0);
      writer.write_bytes(iloc.offset_size_, extent.offset_);
      writer.write_bytes(iloc.length_size_, extent.length_);
    }
  }
  ORVEX_BOX_END(iloc_size(mp4_writer, iloc));
}

static bool writes_meta_dinf(meta_t const& meta) {
  // cfmd metadata never gets 'dinf'; other handlers get it whenever data entries exist.
  return meta.hdlr_.handler_type_ != fourcc("cfmd") && !meta.dref_.table_.empty();
}

uint64_t meta_size(ftyp_t const& mp4_writer, meta_t const& meta) {
  // 12 = 8 + 4 full-box word; 'hdlr' is left out when the handler type is 0.
  uint64_t size = 12;
  if (meta.hdlr_.handler_type_ != 0) size += hdlr_size(mp4_writer, meta.hdlr_);
  if (writes_meta_dinf(meta)) size += dinf_size(mp4_writer, meta.dref_);
  if (!meta.iloc_.items_.empty()) size += iloc_size(mp4_writer, meta.iloc_);
  if (!meta.xml_.empty()) size += xml_size(mp4_writer, meta.xml_);
  return size;
}

void meta_write(ftyp_t const& mp4_writer, meta_t const& meta, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("meta"));
  write_full(writer, 0, 0);
  if (meta.hdlr_.handler_type_ != 0) hdlr_write(mp4_writer, meta.hdlr_, writer);
  if (writes_meta_dinf(meta)) dinf_write(mp4_writer, meta.dref_, writer);
  if (!meta.iloc_.items_.empty()) iloc_write(mp4_writer, meta.iloc_, writer);
  if (!meta.xml_.empty()) xml_write(mp4_writer, meta.xml_, writer);
  ORVEX_BOX_END(meta_size(mp4_writer, meta));
}

// Always version 1: 8 + 4 + 8-byte duration = 20.
static uint64_t mehd_size(ftyp_t const&, uint64_t) { return 20; }

static void mehd_write(ftyp_t const& mp4_writer, uint64_t fragment_duration, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("mehd"));
  write_full(writer, 1, 0);
  writer.write_u64(fragment_duration);
  ORVEX_BOX_END(mehd_size(mp4_writer, fragment_duration));
}

// 32 = 8 + 4 + five 32-bit defaults.
static uint64_t trex_size(ftyp_t const&, trex_t const&) { return 32; }

static void trex_write(ftyp_t const& mp4_writer, trex_t const& trex, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("trex"));
  write_full(writer, 0, 0);
  writer.write_u32(trex.track_id_);
  writer.write_u32(trex.default_sample_description_index_);
  writer.write_u32(trex.default_sample_duration_);
  writer.write_u32(trex.default_sample_size_);
  writer.write_u32(trex.default_sample_flags_);
  ORVEX_BOX_END(trex_size(mp4_writer, trex));
}

// Version 1 only when a value does not fit the signed 32 bits of version 0.
static uint8_t cslg_version(cslg_t const& cslg) {
  // A composition end time of 3,000,000,000 exceeds INT32_MAX and switches all five fields to 64
  // bits.
  for (int64_t const v : {cslg.composition_to_dts_shift_, cslg.least_decode_to_display_delta_,
                          cslg.greatest_decode_to_display_delta_, cslg.composition_start_time_,
                          cslg.composition_end_time_}) {
    if (v < INT32_MIN || v > INT32_MAX) return 1;
  }
  return 0;
}

// 12 fixed bytes plus five fields at 4 bytes (32 in all) or 8 bytes (52 in all).
static uint64_t cslg_size(ftyp_t const&, cslg_t const& cslg) { return cslg_version(cslg) == 1 ? 52 : 32; }

static void cslg_write(ftyp_t const& mp4_writer, cslg_t const& cslg, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("cslg"));
  uint8_t const version = cslg_version(cslg);
  write_full(writer, version, 0);
  for (int64_t const v : {cslg.composition_to_dts_shift_, cslg.least_decode_to_display_delta_,
                          cslg.greatest_decode_to_display_delta_, cslg.composition_start_time_,
                          cslg.composition_end_time_}) {
    if (version == 1) {
      writer.write_u64(static_cast<uint64_t>(v));
    } else {
      // Version 0 keeps the low 32 bits, which for in-range values is their signed pattern.
      writer.write_u32(static_cast<uint32_t>(v));
    }
  }
  ORVEX_BOX_END(cslg_size(mp4_writer, cslg));
}

static uint64_t trep_size(ftyp_t const& mp4_writer, trep_t const& trep) {
  // 16 = 8 + 4 + 4 track id, plus an optional 'cslg'.
  return 16 + (trep.cslg_ ? cslg_size(mp4_writer, *trep.cslg_) : 0);
}

static void trep_write(ftyp_t const& mp4_writer, trep_t const& trep, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("trep"));
  write_full(writer, 0, 0);
  writer.write_u32(trep.track_id_);
  if (trep.cslg_) cslg_write(mp4_writer, *trep.cslg_, writer);
  ORVEX_BOX_END(trep_size(mp4_writer, trep));
}

static uint64_t mvex_size(ftyp_t const& mp4_writer, mvex_t const& mvex) {
  uint64_t size = 8;
  // UINT64_MAX marks an unset fragment duration, and then no 'mehd' is written.
  if (mvex.fragment_duration_ != UINT64_MAX) size += mehd_size(mp4_writer, mvex.fragment_duration_);
  for (trex_t const& trex : mvex.trex_) size += trex_size(mp4_writer, trex);
  for (trep_t const& trep : mvex.trep_) size += trep_size(mp4_writer, trep);
  return size;
}

static void mvex_write(ftyp_t const& mp4_writer, mvex_t const& mvex, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("mvex"));
  if (mvex.fragment_duration_ != UINT64_MAX) {
    mehd_write(mp4_writer, mvex.fragment_duration_, writer);
  }
  for (trex_t const& trex : mvex.trex_) trex_write(mp4_writer, trex, writer);
  for (trep_t const& trep : mvex.trep_) trep_write(mp4_writer, trep, writer);
  ORVEX_BOX_END(mvex_size(mp4_writer, mvex));
}

uint64_t moov_size(ftyp_t const& mp4_writer, moov_t const& moov) {
  // mvhd always; ainf and the cfmd meta under ccff; each pssh once per brand that writes it, so
  // under both piff and iso6 it counts twice; then each trak, and mvex only when track extends
  // exist.
  uint64_t size = 8 + mvhd_size(mp4_writer, moov.mvhd_);
  if (has_brand(mp4_writer, fourcc("ccff"))) {
    size += ainf_size(mp4_writer, moov.ainf_) + meta_size(mp4_writer, ccff_meta());
  }
  for (pssh_t const& pssh : moov.pssh_) {
    if (has_brand(mp4_writer, fourcc("piff"))) size += piff_pssh_size(mp4_writer, pssh);
    if (has_brand(mp4_writer, fourcc("iso6"))) size += dash_pssh_size(pssh);
  }
  for (trak_t const& trak : moov.traks_) size += trak_size(mp4_writer, trak);
  if (!moov.mvex_.trex_.empty()) size += mvex_size(mp4_writer, moov.mvex_);
  return size;
}

void moov_write(ftyp_t const& mp4_writer, moov_t const& moov, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("moov"));
  mvhd_write(mp4_writer, moov.mvhd_, writer);
  if (has_brand(mp4_writer, fourcc("ccff"))) {
    ainf_write(mp4_writer, moov.ainf_, writer);
    meta_write(mp4_writer, ccff_meta(), writer);
  }
  // All PIFF pssh boxes precede all DASH ones, the same total moov_size counts per pssh.
  if (has_brand(mp4_writer, fourcc("piff"))) {
    for (pssh_t const& pssh : moov.pssh_) piff_pssh_write(mp4_writer, pssh, writer);
  }
  if (has_brand(mp4_writer, fourcc("iso6"))) {
    for (pssh_t const& pssh : moov.pssh_) dash_pssh_write(pssh, writer);
  }
  for (trak_t const& trak : moov.traks_) trak_write(mp4_writer, trak, writer);
  // mvex depends only on trex entries; trep entries alone do not bring it in.
  if (!moov.mvex_.trex_.empty()) mvex_write(mp4_writer, moov.mvex_, writer);
  ORVEX_BOX_END(moov_size(mp4_writer, moov));
}

// ------------------------------------------------------------ fragments

static uint64_t mfhd_size(ftyp_t const&, uint32_t) { return 16; }

// 16 bytes: 8 + 4 + sequence number.
static void mfhd_write(ftyp_t const& mp4_writer, uint32_t mfhd, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("mfhd"));
  write_full(writer, 0, 0);
  writer.write_u32(mfhd);
  ORVEX_BOX_END(mfhd_size(mp4_writer, mfhd));
}

// Each optional field is present when its flag is set: base data offset 8 bytes, the other four 4
// each; default duration and default size give 16 + 8 = 24.
static uint64_t tfhd_size(ftyp_t const&, tfhd_t const& tfhd) {
  uint32_t const f = tfhd.flags_;
  return 16 + (f & TFHD_BASE_DATA_OFFSET ? 8 : 0) + (f & TFHD_SAMPLE_DESCRIPTION_INDEX ? 4 : 0) +
         (f & TFHD_DEFAULT_SAMPLE_DURATION ? 4 : 0) + (f & TFHD_DEFAULT_SAMPLE_SIZE ? 4 : 0) +
         (f & TFHD_DEFAULT_SAMPLE_FLAGS ? 4 : 0);
}

static void tfhd_write(ftyp_t const& mp4_writer, tfhd_t const& tfhd, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("tfhd"));
  uint32_t const f = tfhd.flags_;
  // The flags in the full-box word are the same bits that decide which fields follow.
  write_full(writer, 0, f);
  writer.write_u32(tfhd.track_id_);
  if (f & TFHD_BASE_DATA_OFFSET) writer.write_u64(tfhd.base_data_offset_);
  if (f & TFHD_SAMPLE_DESCRIPTION_INDEX) writer.write_u32(tfhd.sample_description_index_);
  if (f & TFHD_DEFAULT_SAMPLE_DURATION) writer.write_u32(tfhd.default_sample_duration_);
  if (f & TFHD_DEFAULT_SAMPLE_SIZE) writer.write_u32(tfhd.default_sample_size_);
  if (f & TFHD_DEFAULT_SAMPLE_FLAGS) writer.write_u32(tfhd.default_sample_flags_);
  ORVEX_BOX_END(tfhd_size(mp4_writer, tfhd));
}

// A 'tfdt', or a 'free' box of the same size when there is no decode time.
static uint64_t tfdt_size(ftyp_t const&, uint64_t) { return 20; }

// With UINT64_MAX the box is typed 'free' but keeps the same 20 bytes, so traf_size does not
// change.
static void tfdt_write(ftyp_t const& mp4_writer, uint64_t tfdt, memory_writer& writer) {
  uint64_t const start = begin_box(writer, tfdt == UINT64_MAX ? fourcc("free") : fourcc("tfdt"));
  write_full(writer, 1, 0);
  writer.write_u64(tfdt);
  ORVEX_BOX_END(tfdt_size(mp4_writer, tfdt));
}

// 12 = 8 + 4; the trick-play bytes follow as stored.
static uint64_t trik_size(ftyp_t const&, std::vector<uint8_t> const& trik) {
  return 12 + trik.size();
}

static void trik_write(ftyp_t const& mp4_writer, std::vector<uint8_t> const& trik,
                       memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("trik"));
  write_full(writer, 0, 0);
  write_bytes(writer, trik);
  ORVEX_BOX_END(trik_size(mp4_writer, trik));
}

// Fields counted from the flag bits: an unknown bit in the two low bytes
// makes the size disagree with what is written.
static uint64_t trun_size(ftyp_t const&, trun_t const& trun) {
  // Flags 0x000301 (data offset; duration and size per sample) give one header field and two entry
  // fields: 16 + 4 + 8 per sample, so 10 samples make 100.
  unsigned const header_fields = std::popcount(trun.flags_ & 0xFF);
  unsigned const entry_fields = std::popcount((trun.flags_ >> 8) & 0xFF);
  return 16 + 4 * header_fields + 4 * entry_fields * static_cast<uint64_t>(trun.entries_.size());
}

static void trun_write(ftyp_t const& mp4_writer, trun_t const& trun, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("trun"));
  uint32_t const f = trun.flags_;
  // Under the piff brand the version is written as 0; otherwise the stored version is used.
  uint8_t const version = has_brand(mp4_writer, fourcc("piff")) ? 0 : static_cast<uint8_t>(trun.version_);
  write_full(writer, version, f);
  writer.write_u32(static_cast<uint32_t>(trun.entries_.size()));
  // The data offset and composition offsets go out as their 32-bit patterns, so negative values
  // keep two's complement.
  if (f & TRUN_DATA_OFFSET) writer.write_u32(static_cast<uint32_t>(trun.data_offset_));
  if (f & TRUN_FIRST_SAMPLE_FLAGS) writer.write_u32(trun.first_sample_flags_);
  for (trun_t::entry_t const& e : trun.entries_) {
    if (f & TRUN_SAMPLE_DURATION) writer.write_u32(e.sample_duration_);
    if (f & TRUN_SAMPLE_SIZE) writer.write_u32(e.sample_size_);
    if (f & TRUN_SAMPLE_FLAGS) writer.write_u32(e.sample_flags_);
    if (f & TRUN_SAMPLE_COMPOSITION_TIME_OFFSETS) {
      writer.write_u32(static_cast<uint32_t>(e.sample_composition_time_offset_));
    }
  }
  ORVEX_BOX_END(trun_size(mp4_writer, trun));
}

// 44 = 8 + 16 extended type + 4 full-box word + 8 absolute time + 8 duration.
static uint64_t tfxd_size() { return 44; }

static void tfxd_write(traf_t::tfxd_t const& tfxd, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("uuid"));
  writer.write_u64(mp4_uuid_tfxd.first);
  writer.write_u64(mp4_uuid_tfxd.second);
  write_full(writer, 1, 0);
  writer.write_u64(tfxd.absolute_time_);
  writer.write_u64(tfxd.duration_);
  ORVEX_BOX_END(tfxd_size());
}

// The entry count is one byte.
static uint64_t tfrf_size(ftyp_t const&, std::vector<traf_t::tfrf_entry_t> const& tfrf) {
  ORVEX_CHECK(tfrf.size() <= 255);
  // 29 = 8 + 16 + 4 + 1 count; 16 per entry for two 64-bit values, so 2 entries give 61.
  return 29 + 16 * tfrf.size();
}

static void tfrf_write(ftyp_t const& mp4_writer, std::vector<traf_t::tfrf_entry_t> const& tfrf,
                       memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("uuid"));
  writer.write_u64(mp4_uuid_tfrf.first);
  writer.write_u64(mp4_uuid_tfrf.second);
  write_full(writer, 1, 0);
  writer.write_u8(static_cast<uint8_t>(tfrf.size()));
  for (traf_t::tfrf_entry_t const& e : tfrf) {
    writer.write_u64(e.time_);
    writer.write_u64(e.duration_);
  }
  ORVEX_BOX_END(tfrf_size(mp4_writer, tfrf));
}

static uint64_t traf_size(ftyp_t const& mp4_writer, traf_t const& traf) {
  // Brands decide the children: tfdt only with iso6, trik with ccff and data, saiz/saio/senc with
  // iso6, the PIFF senc with piff, tfxd and tfrf with isml.
  uint64_t size = 8 + tfhd_size(mp4_writer, traf.tfhd_);
  bool const iso6 = has_brand(mp4_writer, fourcc("iso6"));
  if (iso6) size += tfdt_size(mp4_writer, traf.base_media_decode_time_);
  if (has_brand(mp4_writer, fourcc("ccff")) && !traf.trik_.empty()) {
    size += trik_size(mp4_writer, traf.trik_);
  }
  for (trun_t const& trun : traf.truns_) size += trun_size(mp4_writer, trun);
  if (!traf.subs_.entries_.empty()) size += subs_size(mp4_writer, traf.subs_);
  if (has_aux_info(traf.senc_)) {
    if (iso6) {
      size += saiz_size(mp4_writer, traf.senc_) + saio_size(mp4_writer, traf.senc_) +
              dash_senc_size(mp4_writer, traf.senc_);
    }
    if (has_brand(mp4_writer, fourcc("piff"))) size += piff_senc_size(mp4_writer, traf.senc_);
  }
  if (has_brand(mp4_writer, fourcc("isml"))) {
    if (traf.has_tfxd_) size += tfxd_size();
    if (traf.has_tfrf_) size += tfrf_size(mp4_writer, traf.tfrf_);
  }
  if (traf.meta_) size += meta_size(mp4_writer, *traf.meta_);
  return size;
}

static void traf_write(ftyp_t const& mp4_writer, traf_t const& traf, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("traf"));
  // Child order: tfhd, tfdt, trik, each trun, subs, saiz, saio, senc, PIFF senc, tfxd, tfrf, meta.
  tfhd_write(mp4_writer, traf.tfhd_, writer);
  bool const iso6 = has_brand(mp4_writer, fourcc("iso6"));
  if (iso6) tfdt_write(mp4_writer, traf.base_media_decode_time_, writer);
  if (has_brand(mp4_writer, fourcc("ccff")) && !traf.trik_.empty()) {
    trik_write(mp4_writer, traf.trik_, writer);
  }
  for (trun_t const& trun : traf.truns_) trun_write(mp4_writer, trun, writer);
  if (!traf.subs_.entries_.empty()) subs_write(mp4_writer, traf.subs_, writer);
  if (has_aux_info(traf.senc_)) {
    if (iso6) {
      saiz_write(mp4_writer, traf.senc_, writer);
      saio_write(mp4_writer, traf.senc_, writer);
      dash_senc_write(mp4_writer, traf.senc_, writer);
    }
    if (has_brand(mp4_writer, fourcc("piff"))) piff_senc_write(mp4_writer, traf.senc_, writer);
  }
  if (has_brand(mp4_writer, fourcc("isml"))) {
    if (traf.has_tfxd_) tfxd_write(traf.tfxd_, writer);
    if (traf.has_tfrf_) tfrf_write(mp4_writer, traf.tfrf_, writer);
  }
  if (traf.meta_) meta_write(mp4_writer, *traf.meta_, writer);
  ORVEX_BOX_END(traf_size(mp4_writer, traf));
}

uint64_t moof_size(ftyp_t const& mp4_writer, moof_t const& moof) {
  // 8 header + 16-byte mfhd + each traf.
  uint64_t size = 8 + mfhd_size(mp4_writer, moof.sequence_number_);
  for (auto const& traf : moof.trafs_) size += traf_size(mp4_writer, *traf);
  return size;
}

void moof_write(ftyp_t const& mp4_writer, moof_t const& moof, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("moof"));
  mfhd_write(mp4_writer, moof.sequence_number_, writer);
  for (auto const& traf : moof.trafs_) traf_write(mp4_writer, *traf, writer);
  ORVEX_BOX_END(moof_size(mp4_writer, moof));
}

// ------------------------------------------------------------ events

uint64_t emsg_size(emsg_t const& emsg, int version) {
  // Version 0: 30 = 8 + 4 + 16 for timescale, delta, duration and id + 2 terminators. Version 1:
  // 34 = 8 + 4 + 4 timescale + 8 time + 4 duration + 4 id + 2 terminators.
  uint64_t const texts = emsg.scheme_id_uri_.size() + emsg.value_.size() + emsg.message_data_.size();
  return (version == 0 ? 30 : 34) + texts;
}

namespace {

// a * b / c for c != 0 and a result known to fit 64 bits, without an
// intermediate product beyond 64 bits.
uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c) {
  // Both factors below 2^32 keep the product within 64 bits. Otherwise a is split into quotient
  // and remainder of c: a=10^10, b=3, c=1000 gives 3*10,000,000 + 3*0/1000 = 30,000,000.
  if (a <= UINT32_MAX && b <= UINT32_MAX) return a * b / c;
  return b * (a / c) + b * (a % c) / c;
}

}  // namespace

// Puts delta and duration over the smallest common timescale: each is reduced as a fraction of
// timescale and n becomes the least common multiple of the reduced denominators. Delta
// 6,000,000,000 and duration 2000 at timescale 1000 reduce to 6,000,000/1 and 2/1, so n = 1 and
// the results are 6,000,000 and 2 at timescale 1.
void reduce_emsg(uint64_t& presentation_time_delta, uint64_t& event_duration, uint32_t& timescale) {
  ORVEX_CHECK(timescale != 0);
  fraction_t<uint64_t, uint64_t> delta(presentation_time_delta, timescale);
  delta.reduce();
  uint64_t n = delta.y_;
  fraction_t<uint64_t, uint64_t> duration(event_duration, timescale);
  // UINT64_MAX marks an unknown duration; it is left as is and only delta's reduced denominator
  // sets n.
  if (event_duration != UINT64_MAX) {
    duration.reduce();
    fraction_t<uint64_t, uint64_t> g(delta.y_, duration.y_);
    g.reduce();  // delta.y_ / gcd and duration.y_ / gcd
    // duration.y_ times delta.y_/gcd is the least common multiple of the two denominators.
    n = duration.y_ * g.x_;
  }
  presentation_time_delta = mul_div(delta.x_, n, delta.y_);
  if (event_duration != UINT64_MAX) {
    event_duration = mul_div(duration.x_, n, duration.y_);
    // Each halving keeps the ratio but drops a low bit; the loop ends at 0xFFFFFFFE so a real
    // duration never equals the 0xFFFFFFFF unknown marker, and the check fails if the timescale
    // reaches 0.
    while (event_duration > 0xFFFFFFFE) {
      presentation_time_delta >>= 1;
      event_duration >>= 1;
      n >>= 1;
      ORVEX_CHECK(n != 0 && "timescale");
    }
  }
  timescale = static_cast<uint32_t>(n);
}

void emsg_write0(emsg_t const& emsg, memory_writer& writer, uint64_t base_media_decode_time) {
  uint64_t const start = begin_box(writer, fourcc("emsg"));
  write_full(writer, 0, 0);
  write_text(writer, emsg.scheme_id_uri_);
  write_text(writer, emsg.value_);
  // The delta is unsigned, so the event must not start before the fragment's decode time.
  ORVEX_CHECK(emsg.presentation_time_ >= base_media_decode_time);
  uint64_t presentation_time_delta = emsg.presentation_time_ - base_media_decode_time;
  uint64_t event_duration = emsg.event_duration_;
  uint32_t timescale = emsg.timescale_;
  // Values that already fit are written unchanged with the original timescale; reduction happens
  // only when one does not.
  bool const direct = presentation_time_delta <= UINT32_MAX &&
                      (event_duration < (uint64_t{1} << 32) || event_duration == UINT64_MAX);
  if (!direct) {
    reduce_emsg(presentation_time_delta, event_duration, timescale);
    ORVEX_CHECK(timescale >= 1 && timescale <= UINT32_MAX);
    ORVEX_CHECK(presentation_time_delta <= UINT32_MAX);
    ORVEX_CHECK(event_duration < UINT32_MAX);
  }
  writer.write_u32(timescale);
  writer.write_u32(static_cast<uint32_t>(presentation_time_delta));
  // An unknown duration is written as 0xFFFFFFFF.
  writer.write_u32(event_duration == UINT64_MAX ? UINT32_MAX : static_cast<uint32_t>(event_duration));
  writer.write_u32(emsg.id_);
  write_bytes(writer, emsg.message_data_);
  int const version = 0;
  ORVEX_BOX_END(emsg_size(emsg, version));
}

// Always version 1: 32 = 8 + 4 + 4 track id + 8 NTP timestamp + 8 media time.
uint64_t prft_size(prft_t const&) { return 32; }

void prft_write(prft_t const& prft, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("prft"));
  write_full(writer, 1, prft.flags_);
  writer.write_u32(prft.reference_track_id_);
  writer.write_u64(prft.ntp_timestamp_);
  writer.write_u64(prft.media_time_);
  ORVEX_BOX_END(prft_size(prft));
}

// ------------------------------------------------------------ segment index

static bool sidx_version_1(sidx_t const& sidx) {
  // Either 64-bit value switches both fields to 8 bytes.
  return !fits_32(sidx.earliest_presentation_time_) || !fits_32(sidx.first_offset_);
}

uint64_t sidx_size(sidx_t const& sidx) {
  // reference_count is 16 bits.
  ORVEX_CHECK(sidx.references_.size() <= 0xFFFF);
  // Version 0: 32 = 8 + 4 + 4 id + 4 timescale + 4 + 4 + 2 reserved + 2 count; version 1 adds 8.
  // Each reference is 12 bytes.
  return (sidx_version_1(sidx) ? 40 : 32) + 12 * sidx.references_.size();
}

void sidx_write(sidx_t const& sidx, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("sidx"));
  uint8_t const version = sidx_version_1(sidx) ? 1 : 0;
  write_full(writer, version, 0);
  writer.write_u32(sidx.reference_id_);
  writer.write_u32(sidx.timescale_);
  write_time(writer, version, sidx.earliest_presentation_time_);
  write_time(writer, version, sidx.first_offset_);
  writer.write_u16(0);
  writer.write_u16(static_cast<uint16_t>(sidx.references_.size()));
  for (sidx_t::reference_t const& r : sidx.references_) {
    // Rotates right by one: bit 0 of size_ becomes the top bit and the rest shifts down, so 2001
    // writes the top bit set with 1000 below it.
    writer.write_u32(r.size_ >> 1 | r.size_ << 31);
    writer.write_u32(r.duration_);
    // sap_ holds the starts-with-SAP flag in bit 0, the SAP type in bits 1-3 and the delta time
    // from bit 4; they move to bit 31, bits 28-30 and the low 28 bits.
    writer.write_u32((r.sap_ & 1) << 31 | ((r.sap_ >> 1) & 7) << 28 | ((r.sap_ >> 4) & 0x0FFFFFFF));
  }
  ORVEX_BOX_END(sidx_size(sidx));
}

// ------------------------------------------------------------ WebVTT cues

static uint64_t boxstring_size(std::string const& boxstring) { return 8 + boxstring.size(); }

// The string's bytes with no terminator follow the header: 8 + length.
static void boxstring_write(uint32_t type, std::string const& boxstring, memory_writer& writer) {
  uint64_t const start = begin_box(writer, type);
  auto const* text = reinterpret_cast<uint8_t const*>(boxstring.data());
  writer.write(text, text + boxstring.size());
  ORVEX_BOX_END(boxstring_size(boxstring));
}

uint64_t vttc_size(vttc_t const& vttc) {
  // The payload is required; 16 = vttc header + payl header. iden and sttg each add 8 plus their
  // text only when set, and vsid adds 12 when the source id is nonzero.
  ORVEX_CHECK(!vttc.payload_.empty());
  uint64_t size = 16 + vttc.payload_.size();
  if (!vttc.id_.empty()) size += 8 + vttc.id_.size();
  if (!vttc.settings_.empty()) size += 8 + vttc.settings_.size();
  if (vttc.source_id_ != 0) size += 12;
  return size;
}

void vttc_write(vttc_t const& vttc, memory_writer& writer) {
  ORVEX_CHECK_IN(!vttc.payload_.empty(), "orvex::vttc_size");
  uint64_t const start = begin_box(writer, fourcc("vttc"));
  // Child order: iden, sttg, payl, vsid.
  if (!vttc.id_.empty()) boxstring_write(fourcc("iden"), vttc.id_, writer);
  if (!vttc.settings_.empty()) boxstring_write(fourcc("sttg"), vttc.settings_, writer);
  boxstring_write(fourcc("payl"), vttc.payload_, writer);
  if (vttc.source_id_ != 0) {
    // 'vsid' is patched directly: 8 header + 4 id.
    uint64_t const vsid = begin_box(writer, fourcc("vsid"));
    writer.write_u32(vttc.source_id_);
    patch_size(writer, vsid, writer.pos_ - vsid);
  }
  ORVEX_BOX_END(vttc_size(vttc));
}

#undef ORVEX_BOX_END

}  // namespace orvex
