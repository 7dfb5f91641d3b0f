#include "mp4_writer.hpp"

#include "mp4_error.hpp"
#include "av1_util.hpp"
#include "avc_util.hpp"
#include "dvc_util.hpp"
#include "hvc_util.hpp"
#include "mp4_io.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_stbl_iterator.hpp"
#include "vc1_util.hpp"
#include "vpc_util.hpp"

#include <algorithm>
#include <cstring>

namespace orvex {

namespace {

// Patches the size placeholder of a box that started at `start`.
void patch_size(memory_writer& writer, uint64_t start, uint64_t atom_size) {
  uint8_t* at = writer.data_ + start;
  for (int i = 0; i != 4; ++i) at[i] = static_cast<uint8_t>(atom_size >> (24 - 8 * i));
}

}  // namespace

// ------------------------------------------------------------ brand context

ftyp_t::ftyp_t(ftyp_i const& ftyp)
    : major_brand_(ftyp.get_major_brand()), minor_version_(ftyp.get_minor_version()) {
  uint64_t const count = ftyp.get_compatible_brand_count();
  compatible_brands_.reserve(count);
  for (uint64_t i = 0; i != count; ++i) compatible_brands_.push_back(ftyp.get_compatible_brand(i));
}

void ftyp_t::set_major_brand(uint32_t brand, uint32_t minor_version) {
  major_brand_ = brand;
  minor_version_ = minor_version;
  compatible_brands_.push_back(brand);
}

bool has_brand(ftyp_t const& mp4_writer, uint32_t brand) {
  return mp4_writer.major_brand_ == brand ||
         std::find(mp4_writer.compatible_brands_.begin(), mp4_writer.compatible_brands_.end(),
                   brand) != mp4_writer.compatible_brands_.end();
}

// ------------------------------------------------------------ file type box

namespace {
constexpr char padding_text[] = "TQV by Tallowby";  // 15 characters
constexpr uint64_t padding_box_size = 8 + sizeof(padding_text) - 1;
}  // namespace

uint64_t ftyp_size(ftyp_t const& mp4_writer, bool pad) {
  uint64_t const n = mp4_writer.compatible_brands_.size();
  if (!pad) return 16 + 4 * n;
  return (4 * n + 102) / 64 * 64;
}

void brand_box_write(uint32_t type, ftyp_t const& ftyp, memory_writer& writer) {
  uint64_t const start = writer.pos_;
  std::memcpy(writer.reserve(4), "AWA!", 4);
  writer.write_u32(type);
  writer.write_u32(ftyp.major_brand_);
  writer.write_u32(ftyp.minor_version_);
  for (uint32_t brand : ftyp.compatible_brands_) writer.write_u32(brand);
  patch_size(writer, start, writer.pos_ - start);
}

void ftyp_write(ftyp_t const& mp4_writer, memory_writer& writer, bool pad) {
  brand_box_write(fourcc("ftyp"), mp4_writer, writer);
  if (!pad) return;
  uint64_t const start = writer.pos_;
  writer.write_u32(0);
  writer.write_u32(fourcc("free"));
  writer.write(reinterpret_cast<uint8_t const*>(padding_text),
               reinterpret_cast<uint8_t const*>(padding_text) + sizeof(padding_text) - 1);
  uint8_t const n = static_cast<uint8_t>((64 - writer.pos_ % 64) % 64);
  writer.fill(n, n);
  patch_size(writer, start, padding_box_size + n);
}

// ------------------------------------------------------------ sample entries
//
// A sample entry's write checks its size but leaves the size placeholder:
// the sample description writer patches it once the protection schemes
// and extra boxes have been appended.

namespace {

uint64_t begin_box(memory_writer& writer, uint32_t type) {
  uint64_t const start = writer.pos_;
  box_header_write(type, writer);
  return start;
}

void write_text(memory_writer& writer, std::string const& text) { writer.write_str(text); }

void write_bytes(memory_writer& writer, std::vector<uint8_t> const& bytes) {
  writer.write(bytes);
}

bool has_bitrate(sample_entry_t const& entry) {
  return entry.max_bitrate_ != 0 || entry.avg_bitrate_ != 0;
}

// The PCM formats whose header fields are the stream's own description.
bool is_pcm_format(uint32_t format) {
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
  return colr.colour_type_ == fourcc("nclx") ? 19 : 12;
}

static void colr_write(ftyp_t const& mp4_writer, colr_t const& colr, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("colr"));
  writer.write_u32(colr.colour_type_);
  if (colr.colour_type_ != fourcc("nclx")) ORVEX_CHECK(!"Unsupported colour_type");
  writer.write_u16(static_cast<uint16_t>(colr.colour_primaries_));
  writer.write_u16(static_cast<uint16_t>(colr.transfer_characteristics_));
  writer.write_u16(static_cast<uint16_t>(colr.matrix_coefficients_));
  writer.write_u8(colr.full_range_flag_ ? 0x80 : 0x00);
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK(colr_size(mp4_writer, colr) == atom_size);
  patch_size(writer, start, atom_size);
}

// No box for an unspecified or BT.709 'nclx' description.
static bool colr_needed(colr_t const& colr) {
  auto const plain = [](uint32_t v) { return v == 1 || v == 2; };
  return !(colr.colour_type_ == fourcc("nclx") && plain(colr.colour_primaries_) &&
           plain(colr.transfer_characteristics_) && plain(colr.matrix_coefficients_));
}

static uint64_t av1C_size(ftyp_t const&, av1::av1C_t const& av1C) {
  return 12 + av1C.get_config_obus().size();
}

static void av1C_write(ftyp_t const& mp4_writer, av1::av1C_t const& av1C, memory_writer& writer) {
  ORVEX_CHECK(!av1C.initial_presentation_delay_present_ ||
              av1C.initial_presentation_delay_minus_one_ < 16);
  uint64_t const start = begin_box(writer, fourcc("av1C"));
  writer.write_u8(0x81);
  writer.write_u8(static_cast<uint8_t>(av1C.seq_profile_ << 5 | (av1C.seq_level_idx_0_ & 0x1F)));
  writer.write_u8(static_cast<uint8_t>(
      (av1C.seq_tier_0_ & 1) << 7 | (av1C.high_bitdepth_ & 1) << 6 | (av1C.twelve_bit_ & 1) << 5 |
      (av1C.monochrome_ & 1) << 4 | (av1C.chroma_subsampling_x_ & 1) << 3 |
      (av1C.chroma_subsampling_y_ & 1) << 2 | (av1C.chroma_sample_position_ & 3)));
  writer.write_u8(av1C.initial_presentation_delay_present_
                      ? static_cast<uint8_t>(0x10 | av1C.initial_presentation_delay_minus_one_)
                      : 0x00);
  write_bytes(writer, av1C.get_config_obus());
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK(av1C_size(mp4_writer, av1C) == atom_size);
  patch_size(writer, start, atom_size);
}

static uint64_t avcC_size(ftyp_t const&, avc::avcC_t const& avcC) {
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
  uint64_t size = 31;
  for (hvc::hvcC_array_t const& array : hvcC.arrays_) size += 3 + array.nalus_.size();
  return size;
}

static void hvcC_write(ftyp_t const& mp4_writer, hvc::hvcC_t const& hvcC, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("hvcC"));
  writer.write_u8(hvcC.configuration_version_);
  writer.write_u8(static_cast<uint8_t>((hvcC.general_profile_space_ & 3) << 6 |
                                       (hvcC.general_tier_flag_ ? 0x20 : 0) |
                                       (hvcC.general_profile_idc_ & 0x1F)));
  writer.write_u32(hvcC.general_profile_compatibility_flags_);
  writer.write(hvcC.general_constraint_indicator_flags_,
               hvcC.general_constraint_indicator_flags_ + 6);
  writer.write_u8(hvcC.general_level_idc_);
  writer.write_u16(static_cast<uint16_t>(0xF000 | hvcC.min_spatial_segmentation_idc_));
  writer.write_u8(static_cast<uint8_t>(0xFC | hvcC.parallelism_type_));
  writer.write_u8(static_cast<uint8_t>(0xFC | hvcC.chroma_format_));
  writer.write_u8(static_cast<uint8_t>(0xF8 | hvcC.bit_depth_luma_minus8_));
  writer.write_u8(static_cast<uint8_t>(0xF8 | hvcC.bit_depth_chroma_minus8_));
  writer.write_u16(hvcC.avg_frame_rate_);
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
    writer.write_u16(array.num_nalus_);
    write_bytes(writer, array.nalus_);
  }
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK(hvcC_size(mp4_writer, hvcC) == atom_size);
  patch_size(writer, start, atom_size);
}

static uint64_t dvcC_size(ftyp_t const&, dvc::dvcC_t const&) { return 32; }

static void dvcC_write(ftyp_t const& mp4_writer, dvc::dvcC_t const& dvcC, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("dvcC"));
  writer.write_u8(dvcC.dv_version_major_);
  writer.write_u8(dvcC.dv_version_minor_);
  writer.write_u16(static_cast<uint16_t>((dvcC.dv_profile_ & 0x7F) << 9 |
                                         (dvcC.dv_level_ & 0x3F) << 3 |
                                         (dvcC.rpu_present_flag_ & 1) << 2 |
                                         (dvcC.el_present_flag_ & 1) << 1 |
                                         (dvcC.bl_present_flag_ & 1)));
  writer.write_u8(static_cast<uint8_t>(dvcC.dv_bl_signal_compatibility_id_ << 4));
  writer.fill(19, 0);
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK(dvcC_size(mp4_writer, dvcC) == atom_size);
  patch_size(writer, start, atom_size);
}

// Only the advanced profile has a representation here.
static uint64_t dvc1_size(ftyp_t const&, video_sample_entry_t const& sample_entry) {
  vc1::dvc1_t const* const dvc1 = sample_entry.dvc1_.get();
  ORVEX_CHECK(dvc1->profile_ == vc1::profile_t::ADVANCED);
  return 15 + dvc1->seqhdr_ephdr.size();
}

static void dvc1_write(ftyp_t const& mp4_writer, video_sample_entry_t const& sample_entry,
                       memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("dvc1"));
  vc1::dvc1_t const* const dvc1 = sample_entry.dvc1_.get();
  ORVEX_CHECK_IN(dvc1->profile_ == vc1::profile_t::ADVANCED, "orvex::dvc1_size");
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

// A descriptor length in the fewest groups of 7 bits.
unsigned descriptor_length_size(uint64_t length) {
  return length < 128 ? 1 : length < 16384 ? 2 : length < 2097152 ? 3 : 4;
}

void write_descriptor_header(memory_writer& writer, uint8_t tag, uint64_t length) {
  writer.write_u8(tag);
  for (unsigned i = descriptor_length_size(length); i-- > 0;) {
    writer.write_u8(static_cast<uint8_t>((length >> (7 * i) & 0x7F) | (i != 0 ? 0x80 : 0)));
  }
}

}  // namespace

static void esds_write(ftyp_t const&, sample_entry_t const& sample_entry, memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("esds"));
  writer.write_u32(0);
  uint32_t const format = sample_entry.get_original_fourcc();
  uint8_t object_type = 0x00;
  uint8_t stream_type = 0x01;
  if (format == fourcc("mp4a")) {
    object_type = 0x40;
    stream_type = 0x15;
  } else if (format == fourcc("mp4v")) {
    object_type = 0x65;
    stream_type = 0x11;
  }
  std::vector<uint8_t> const& info = sample_entry.codec_private_data_;
  uint64_t const info_size = info.empty() ? 0 : 1 + descriptor_length_size(info.size()) + info.size();
  uint64_t const config_length = 13 + info_size;
  uint64_t const config_size = 1 + descriptor_length_size(config_length) + config_length;
  uint64_t const es_length = 3 + config_size + 3;
  write_descriptor_header(writer, 3, es_length);
  writer.write_u16(0);  // ES_ID
  writer.write_u8(0);
  write_descriptor_header(writer, 4, config_length);
  writer.write_u8(object_type);
  writer.write_u8(stream_type);
  writer.write_u24(sample_entry.buffer_size_);
  writer.write_u32(sample_entry.max_bitrate_);
  writer.write_u32(sample_entry.avg_bitrate_);
  if (!info.empty()) {
    write_descriptor_header(writer, 5, info.size());
    write_bytes(writer, info);
  }
  write_descriptor_header(writer, 6, 1);
  writer.write_u8(2);
  patch_size(writer, start, writer.pos_ - start);
}

// Sized by writing into scratch: the descriptor lengths make it easy to
// get wrong twice.
static uint64_t esds_size(ftyp_t const& mp4_writer, sample_entry_t const& sample_entry) {
  uint8_t scratch[256];
  memory_writer writer(scratch, sizeof(scratch));
  esds_write(mp4_writer, sample_entry, writer);
  return writer.pos_;
}

// A box around the entry's configuration bytes.
static uint64_t private_box_size(sample_entry_t const& sample_entry) {
  return 8 + sample_entry.codec_private_data_.size();
}
static uint64_t dac3_size(ftyp_t const&, sample_entry_t const& e) { return private_box_size(e); }
static uint64_t dec3_size(ftyp_t const&, sample_entry_t const& e) { return private_box_size(e); }
static uint64_t ddts_size(ftyp_t const&, sample_entry_t const& e) { return private_box_size(e); }
static uint64_t udts_size(ftyp_t const&, sample_entry_t const& e) { return private_box_size(e); }
static uint64_t wfex_size(ftyp_t const&, sample_entry_t const& e) { return private_box_size(e); }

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
  ORVEX_CHECK(amhp.records_.size() <= 255);
  return 13 + 3 * amhp.records_.size();
}

static void amhp_write(ftyp_t const& mp4_writer, adobe_mux_hint_sample_entry_t const& amhp,
                       memory_writer& writer) {
  uint64_t const start = begin_box(writer, fourcc("amhp"));
  writer.write_u32(0);
  writer.write_u8(static_cast<uint8_t>(amhp.records_.size()));
  for (auto const& record : amhp.records_) writer.write(record.data(), record.data() + 3);
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK(amhp_size(mp4_writer, amhp) == atom_size);
  patch_size(writer, start, atom_size);
}

uint64_t sample_entry_t::size(ftyp_t const& /*mp4_writer*/) const { return 16; }

uint64_t sample_entry_t::write(ftyp_t const& mp4_writer, memory_writer& writer) const {
  uint64_t const start = writer.pos_;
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
  uint64_t size = 86;
  bool btrt = has_bitrate(*this);
  switch (get_original_fourcc()) {
    case fourcc("av01"):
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
  if (pasp_.x_ != pasp_.y_) size += pasp_size(mp4_writer, *this);
  if (colr_needed(colr_)) size += colr_size(mp4_writer, colr_);
  return size;
}

uint64_t video_sample_entry_t::write(ftyp_t const& mp4_writer, memory_writer& writer) const {
  uint64_t const start = writer.pos_;
  sample_entry_t::write(mp4_writer, writer);
  writer.fill(16, 0);
  writer.write_u16(width_);
  writer.write_u16(height_);
  writer.write_u32(horiz_resolution_);
  writer.write_u32(vert_resolution_);
  writer.write_u32(0);
  writer.write_u16(frame_count_);
  std::size_t const name_size = std::min<std::size_t>(compressor_name_.size(), 31);
  writer.write_u8(static_cast<uint8_t>(name_size));
  auto const* name = reinterpret_cast<uint8_t const*>(compressor_name_.data());
  writer.write(name, name + name_size);
  writer.fill(31 - name_size, 0);
  writer.write_u16(depth_);
  writer.write_u16(0xFFFF);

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
  if (format == fourcc("ac-3")) return fourcc("dac3");
  if (is_ddts_format(format)) return fourcc("ddts");
  if (format == fourcc("dtsx")) return fourcc("udts");
  if (format == fourcc("ec-3")) return fourcc("dec3");
  if (format == fourcc("wma ")) return fourcc("wfex");
  if (format == fourcc("mp4a")) return fourcc("esds");
  return 0;
}

bool writes_own_channel_count(uint32_t format) {
  return is_ddts_format(format) || format == fourcc("dtsx") || format == fourcc("mp4a") ||
         format == fourcc("owma") || format == fourcc("udts") || format == fourcc("wma ") ||
         is_pcm_format(format);
}

}  // namespace

uint64_t audio_sample_entry_t::size(ftyp_t const& mp4_writer) const {
  uint32_t const format = get_original_fourcc();
  uint32_t const box = audio_config_box(format);
  if (box == fourcc("esds")) return 36 + esds_size(mp4_writer, *this);
  if (box != 0) return 36 + private_box_size(*this);
  if (format == fourcc("owma")) return 36 + codec_private_data_.size();
  return 36;
}

uint64_t audio_sample_entry_t::write(ftyp_t const& mp4_writer, memory_writer& writer) const {
  uint64_t const start = writer.pos_;
  uint32_t const format = get_original_fourcc();
  sample_entry_t::write(mp4_writer, writer);
  writer.fill(8, 0);
  writer.write_u16(writes_own_channel_count(format) ? static_cast<uint16_t>(get_channel_count())
                                                   : 2);
  // PCM entries describe the samples themselves; the others say 16 bits.
  writer.write_u16(is_pcm_format(format) ? static_cast<uint16_t>(get_sample_size()) : 16);
  writer.write_u16(0);
  writer.write_u16(0);
  uint32_t rate = get_samplerate();
  if (is_ddts_format(format)) {
    rate = rate % 24000 == 0 ? 48000 : rate % 22050 == 0 ? 44100 : rate % 16000 == 0 ? 32000 : rate;
  }
  while (rate > 65535) rate /= 2;
  writer.write_u32(rate << 16);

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
  return 18 + content_encoding_.size() + mime_format_.size();
}

uint64_t simple_text_sample_entry_t::write(ftyp_t const& mp4_writer, memory_writer& writer) const {
  uint64_t const start = writer.pos_;
  sample_entry_t::write(mp4_writer, writer);
  write_text(writer, content_encoding_);
  write_text(writer, mime_format_);
  ORVEX_ENTRY_WRITE_END();
}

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

uint64_t text_sample_entry_t::size(ftyp_t const&) const { return 46; }

uint64_t text_sample_entry_t::write(ftyp_t const& mp4_writer, memory_writer& writer) const {
  uint64_t const start = writer.pos_;
  sample_entry_t::write(mp4_writer, writer);
  writer.write_u32(display_flags_);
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
  return 16 + vttC_size(mp4_writer, *this);
}

uint64_t wvtt_sample_entry_t::write(ftyp_t const& mp4_writer, memory_writer& writer) const {
  uint64_t const start = writer.pos_;
  sample_entry_t::write(mp4_writer, writer);
  vttC_write(mp4_writer, *this, writer);
  ORVEX_ENTRY_WRITE_END();
}

uint64_t adobe_mux_hint_sample_entry_t::size(ftyp_t const& mp4_writer) const {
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

uint64_t unknown_sample_entry_t::size(ftyp_t const&) const { return 16 + body_.size(); }

uint64_t unknown_sample_entry_t::write(ftyp_t const& mp4_writer, memory_writer& writer) const {
  uint64_t const start = writer.pos_;
  sample_entry_t::write(mp4_writer, writer);
  write_bytes(writer, body_);
  ORVEX_ENTRY_WRITE_END();
}

#undef ORVEX_ENTRY_WRITE_END

}  // namespace orvex
