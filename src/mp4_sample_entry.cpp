/*
 * Reads the sample entries of an MP4 'stsd' box into typed sample entry objects and derives codec
 * facts from their configuration data. stsd_parse_sample_entry picks a class from the handler type
 * and box code through create_sample_entry, and reads the data reference index. It then hands the
 * payload to the parser for that kind: visual, audio, text, subtitle or metadata. Each parser
 * reads its fixed fields, gathers child boxes through sample_entry_children_t, applies 'sinf' and
 * 'btrt' through apply_common_children, and passes the codec configuration to
 * set_codec_private_data, which checks it before it changes derived fields. The audio getters
 * later answer from the stored bytes by the entry's original format, and owned_record lets copies
 * of a video entry share parsed records until one is edited.
 */
#include "mp4_sample_entry.hpp"

#include "aac_util.hpp"
#include "av1_util.hpp"
#include "avc_util.hpp"
#include "dts_util.hpp"
#include "dtsx_util.hpp"
#include "dvc_util.hpp"
#include "ec3_util.hpp"
#include "hvc_util.hpp"
#include "mp4_error.hpp"
#include "mp4_memory_reader.hpp"
#include "mp4_io.hpp"
#include "mp4_memory_writer.hpp"
#include "mp4_stbl_iterator.hpp"
#include "vc1_util.hpp"
#include "vpc_util.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace orvex {

namespace {

// Codes compared at more than one place below, kept as named constants; fourcc is usable in case
// labels, so the switches below take it directly.
constexpr uint32_t FOURCC_urim = fourcc("urim");
constexpr uint32_t FOURCC_vpcC = fourcc("vpcC");
constexpr uint32_t FOURCC_wvtt = fourcc("wvtt");

// Default compressor name that a new visual entry gets from its code. Codes not listed here, such
// as 'avc2', 'avc4', 'mp4v' or 'encv', get an empty name.
char const* compressor_name_of(uint32_t f) {
  switch (f) {
    case fourcc("av01"): return "AOM Coding";
    case fourcc("avc1"):
    case fourcc("avc3"): return "AVC Coding";
    case fourcc("dva1"):
    case fourcc("dvav"):
    case fourcc("dvh1"):
    case fourcc("dvhe"): return "DOVI Coding";
    case fourcc("hev1"):
    case fourcc("hvc1"): return "HEVC Coding";
    case fourcc("jpeg"): return "JPEG Coding";
    case fourcc("ovc1"):
    case fourcc("vc-1"): return "VC-1 Coding";
    case fourcc("vp08"):
    case fourcc("vp09"):
    case fourcc("vp10"): return "VPC Coding";
    default: return "";
  }
}

// Little-endian readers, used here only for WAVEFORMATEX fields. For example, the bytes 0x01 0x02
// read as 0x0201, which is 513.
uint16_t read_16_le(uint8_t const* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Each byte is widened to 32 bits before its shift, so byte 3 shifted by 24 cannot overflow a
// signed int when its top bit is set.
uint32_t read_32_le(uint8_t const* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Copies a box's payload, without the box header, into a vector of its own, so the setters below
// do not depend on the 'stsd' buffer.
std::vector<uint8_t> payload_bytes(box_t const& box) {
  uint8_t const* first = box.get_payload_data();
  return std::vector<uint8_t>(first, first + box.get_payload_size());
}

// The protection scheme box: one 'frma' and as many 'schi' as 'schm'
// children (a scheme without them fails when the absent box is read).
struct sinf_i : container_i {
  explicit sinf_i(box_t const& box)
      : container_i(box_reader(box)), frma_(end()), schm_(end()), schi_(end()) {
    // These are counts, not flags: a second 'frma' raises has_frma to 2 and is refused below,
    // while the iterator keeps the last one seen.
    int has_frma = 0;
    int has_schm = 0;
    int has_schi = 0;
    for (auto it = begin(); it != end(); ++it) {
      switch (box_type(*it)) {
        case fourcc("frma"): frma_ = it; ++has_frma; break;
        case fourcc("schm"): schm_ = it; ++has_schm; break;
        case fourcc("schi"): schi_ = it; ++has_schi; break;
      }
    }
    // A 'sinf' without 'frma' or with two of them is refused here, before get_original_fourcc
    // could read a missing or ambiguous original format.
    ORVEX_MEDIA_CHECK(has_frma == 1, "sinf box: exactly one frma box is needed, and there is none or more than one");
    // Only the counts must match: two 'schm' with two 'schi' pass, and the iterators then hold the
    // last of each.
    ORVEX_MEDIA_CHECK(has_schm == has_schi, "sinf box: a schm box needs a schi box beside it, and a schi box a schm box");
  }
  // Each points at the last child of its type, or at end() when there is none.
  box_iterator frma_, schm_, schi_;
};

// The small child boxes of sample entries, each checked before it is read.
struct btrt_i : leaf_i {
  // The 12 bytes hold the three 32-bit values that apply_common_children reads at offsets 0, 4 and
  // 8.
  explicit btrt_i(box_t const& box) : leaf_i(box) {
    ORVEX_MEDIA_CHECK(size_ >= 12, "btrt box: its size does not hold its fields");
  }
};

struct pasp_i : leaf_i {
  // The 8 bytes hold two 32-bit spacings: horizontal at offset 0 and vertical at offset 4.
  explicit pasp_i(box_t const& box) : leaf_i(box) {
    ORVEX_MEDIA_CHECK(size_ >= 8, "pasp box: its size does not hold its fields");
  }
  // A zero spacing throws here, so a 'pasp' box never puts a zero into pasp_;
  // apply_pixel_aspect_ratio and get_display_aspect_ratio divide by these values.
  uint32_t get_hspacing() const {
    uint32_t const sarx = read_32(data_);
    ORVEX_MEDIA_CHECK(sarx, "pasp box: its hSpacing is 0");
    return sarx;
  }
  uint32_t get_vspacing() const {
    uint32_t const sary = read_32(data_ + 4);
    ORVEX_MEDIA_CHECK(sary, "pasp box: its vSpacing is 0");
    return sary;
  }
};

// The first 4 bytes are the colour type, which stsd_parse_vide compares with 'nclx' before it
// calls get_nclx.
struct colr_i : leaf_i {
  explicit colr_i(box_t const& box) : leaf_i(box) {
    ORVEX_MEDIA_CHECK(size_ >= 4, "colr box: its size does not hold its fields");
  }
  uint32_t get_colour_type() const { return read_32(data_); }
  // Only 'nclx' is read; its code points and range flag need 11 bytes.
  colr_t get_nclx() const {
    // 11 bytes: the 4-byte type, three 16-bit code points, and the byte that carries the range
    // flag.
    ORVEX_MEDIA_CHECK(size_ >= 11, "colr box: its size does not hold its fields");
    colr_t colr;
    // Set explicitly, since only an 'nclx' box ever reaches this reader.
    colr.colour_type_ = fourcc("nclx");
    colr.colour_primaries_ = read_16(data_ + 4);
    colr.transfer_characteristics_ = read_16(data_ + 6);
    colr.matrix_coefficients_ = read_16(data_ + 8);
    // The range flag is the top bit of byte 10; the other seven bits are ignored.
    colr.full_range_flag_ = (data_[10] & 0x80) != 0;
    return colr;
  }
};

// A full box whose payload is a zero-terminated text ('mime', 'uri ').
std::string read_full_box_string(box_t const& box) {
  // The first 4 payload bytes are the full box version and flags. The text starts after them and
  // is bounded by the payload end.
  uint8_t const* data = box.get_payload_data();
  return read_string(data + 4, data + box.get_payload_size());
}

// The 5 bytes are the version and flags plus at least the text's terminator. stsd_parse_subt
// builds mime_i only for this check, before read_full_box_string runs.
struct mime_i : leaf_i {
  explicit mime_i(box_t const& box) : leaf_i(box) {
    ORVEX_MEDIA_CHECK(size_ >= 5, "mime box: its size does not hold its fields");
  }
};

// The same check for the 'uri ' box, made by stsd_parse_meta before it reads the URI.
struct uri__i : leaf_i {
  explicit uri__i(box_t const& box) : leaf_i(box) {
    ORVEX_MEDIA_CHECK(size_ >= 5, "uri_ box: its size does not hold its fields");
  }
};

// The protection scheme and the bit rates, read by every kind but 'tx3g'.
void apply_common_children(sample_entry_t& entry, sample_entry_children_t const& sample_description) {
  // last is the children's end iterator, and a slot equal to it means that child is absent.
  auto const last = sample_description.last;
  if (sample_description.sinf_ != last) {
    sinf_i const sinf(*sample_description.sinf_);
    // Each call appends one scheme. get_original_fourcc reads the original format of the front
    // scheme, so this call has to run before any switch on that format.
    entry.protection_schemes_.emplace_back(*sinf.frma_, *sinf.schm_, *sinf.schi_);
  }
  // For 'mp4a' and 'mp4v', esds_read runs after this and overwrites these three values. For audio
  // entries, set_codec_private_data may overwrite the two rates as well, for example the average
  // rate of 'ac-3'.
  if (sample_description.btrt_ != last) {
    btrt_i const btrt(*sample_description.btrt_);
    entry.buffer_size_ = read_32(btrt.data_);
    entry.max_bitrate_ = read_32(btrt.data_ + 4);
    entry.avg_bitrate_ = read_32(btrt.data_ + 8);
  }
}

// One descriptor of an 'esds': tag, then a length of 1 to 4 bytes of 7
// bits. The payload must lie within [first, last).
struct descriptor_t {
  // A descriptor read by read_descriptor.
  uint8_t tag() const { return tag_; }

  // The first byte of the descriptor.
  uint8_t tag_;
  // Points into the buffer the descriptor was read from; it owns nothing.
  uint8_t const* payload_;
  // The decoded length, at most 28 bits because at most four 7-bit groups are read.
  uint32_t size_;
};

// Each length byte adds 7 bits, and a set top bit means another byte follows; reading stops after
// the fourth byte in any case. For example, 03 80 80 80 22 gives tag 3, length 0x22 (34), and a
// payload starting 5 bytes in.
descriptor_t read_descriptor(uint8_t const* first, uint8_t const* last) {
  // The descriptor needs at least the tag and one length byte.
  ORVEX_MEDIA_CHECK(last - first >= 2, "esds box: its size does not hold its fields");
  descriptor_t d{first[0], nullptr, 0};
  uint8_t const* p = first + 1;
  for (int i = 0; i != 4; ++i) {
    ORVEX_MEDIA_CHECK(p != last, "esds box: its size does not hold its fields");
    uint8_t const byte = *p++;
    d.size_ = d.size_ << 7 | (byte & 0x7F);
    if (!(byte & 0x80)) break;
  }
  // The comparison is made in 64 bits, so a length near 2^28 cannot wrap; the whole payload must
  // end by last.
  ORVEX_MEDIA_CHECK(d.size_ <= static_cast<uint64_t>(last - p), "esds box: its size does not hold its fields");
  d.payload_ = p;
  return d;
}

}  // namespace

// ------------------------------------------------------------ owned records

template <typename T>
owned_record<T>::owned_record(owned_record const& other) = default;

// The members below are defaulted in this file and explicitly instantiated further down for the
// record types the video entry holds.
template <typename T>
owned_record<T>::owned_record(owned_record&& other) noexcept = default;

template <typename T>
owned_record<T>& owned_record<T>::operator=(owned_record const& other) = default;

template <typename T>
owned_record<T>& owned_record<T>::operator=(owned_record&& other) noexcept = default;

template <typename T>
owned_record<T>::~owned_record() = default;

template <typename T>
void owned_record<T>::reset(T* p) {
  // Takes ownership of the raw pointer; callers pass record.release() from a unique_ptr, once
  // parsing and checks have passed.
  p_.reset(p);
}

// Copy-on-write access. Copies of an owned_record share one record, and edit first gives this
// holder a copy of its own when the record is shared, so the other holders keep the old values.
template <typename T>
T& owned_record<T>::edit() {
  // Calling edit on an empty record is a checked error, not a default-constructed record.
  ORVEX_CHECK(p_ != nullptr);
  // Only holders can copy the pointer: a count of 1 seen here stays 1.
  if (p_.use_count() != 1) p_ = std::make_shared<T>(std::as_const(*p_));
  // After a copy, this holder is the only owner of the record it returns.
  return *p_;
}

// The six record types for which the template members above are instantiated.
template struct owned_record<av1::av1C_t>;
template struct owned_record<avc::avcC_t>;
template struct owned_record<vc1::dvc1_t>;
template struct owned_record<dvc::dvcC_t>;
template struct owned_record<hvc::hvcC_t>;
template struct owned_record<vpc::vpcC_t>;

// ------------------------------------------------------------ classes

bool is_ddts_format(uint32_t format) {
  // The six codes whose configuration comes in a 'ddts' box. 'dtsx' is not among them; it uses
  // 'udts'.
  switch (format) {
    case fourcc("dts+"):
    case fourcc("dts-"):
    case fourcc("dtsc"):
    case fourcc("dtse"):
    case fourcc("dtsh"):
    case fourcc("dtsl"):
      return true;
    default:
      return false;
  }
}

// The code is stored as given. create_sample_entry passes 'dfxp' for the 'TTML' and 'ttml' codes.
sample_entry_t::sample_entry_t(uint32_t code) : fourcc_(code) {}
sample_entry_t::sample_entry_t(sample_entry_t const& other) = default;
sample_entry_t& sample_entry_t::operator=(sample_entry_t const& other) = default;
sample_entry_t::~sample_entry_t() = default;

// For a protected entry such as 'encv' or 'enca', this is the format named by the first scheme's
// 'frma'. Every codec switch in this file goes through it rather than through fourcc_.
uint32_t sample_entry_t::get_original_fourcc() const {
  return protection_schemes_.empty() ? fourcc_ : protection_schemes_.front().original_format_;
}

// The compressor name starts from the code; stsd_parse_vide later replaces it with the name stored
// in the entry.
video_sample_entry_t::video_sample_entry_t(uint32_t code)
    : sample_entry_t(code), compressor_name_(compressor_name_of(code)) {}

// clone copies the concrete class through its copy constructor. A cloned video entry therefore
// shares its owned records until one side edits them.
#define ORVEX_SAMPLE_ENTRY_CLONE(cls) \
  std::unique_ptr<sample_entry_t> cls::clone() const { return std::make_unique<cls>(*this); }
ORVEX_SAMPLE_ENTRY_CLONE(video_sample_entry_t)
ORVEX_SAMPLE_ENTRY_CLONE(audio_sample_entry_t)
ORVEX_SAMPLE_ENTRY_CLONE(plain_text_sample_entry_t)
ORVEX_SAMPLE_ENTRY_CLONE(simple_text_sample_entry_t)
ORVEX_SAMPLE_ENTRY_CLONE(wvtt_sample_entry_t)
ORVEX_SAMPLE_ENTRY_CLONE(text_sample_entry_t)
ORVEX_SAMPLE_ENTRY_CLONE(hint_sample_entry_t)
ORVEX_SAMPLE_ENTRY_CLONE(adobe_mux_hint_sample_entry_t)
ORVEX_SAMPLE_ENTRY_CLONE(subtitle_sample_entry_t)
ORVEX_SAMPLE_ENTRY_CLONE(xml_subtitle_sample_entry_t)
ORVEX_SAMPLE_ENTRY_CLONE(text_subtitle_sample_entry_t)
ORVEX_SAMPLE_ENTRY_CLONE(meta_data_sample_entry_t)
ORVEX_SAMPLE_ENTRY_CLONE(xml_meta_data_sample_entry_t)
ORVEX_SAMPLE_ENTRY_CLONE(uri_meta_sample_entry_t)
ORVEX_SAMPLE_ENTRY_CLONE(unknown_sample_entry_t)
#undef ORVEX_SAMPLE_ENTRY_CLONE

namespace {

// Codes whose entry box is laid out as a visual entry wherever they stand.
bool is_video_code(uint32_t code) {
  // Used by create_sample_entry to refuse a visual code under a sound handler. 'encv' is included,
  // so a protected visual entry under 'soun' also stays unknown.
  switch (code) {
    case fourcc("av01"): case fourcc("avc1"): case fourcc("avc2"): case fourcc("avc3"): case fourcc("avc4"):
    case fourcc("dva1"): case fourcc("dvav"): case fourcc("dvh1"): case fourcc("dvhe"): case fourcc("encv"):
    case fourcc("hev1"): case fourcc("hvc1"): case fourcc("jpeg"): case fourcc("mp4v"): case fourcc("ovc1"):
    case fourcc("vc-1"): case fourcc("vp08"): case fourcc("vp09"): case fourcc("vp10"):
      return true;
    default:
      return false;
  }
}

// Codes whose entry box is laid out as an audio entry wherever they stand.
bool is_audio_code(uint32_t code) {
  // 'enca' and the six 'ddts' codes count as audio, so none of them is read with the visual layout
  // under a 'vide' handler.
  switch (code) {
    case fourcc("ac-3"): case fourcc("ac-4"): case fourcc("alac"): case fourcc("dtsx"): case fourcc("ec-3"):
    case fourcc("enca"): case fourcc("fLaC"): case fourcc("fpcm"): case fourcc("ipcm"): case fourcc("lpcm"):
    case fourcc("mp4a"): case fourcc("Opus"): case fourcc("sowt"): case fourcc("twos"): case fourcc("wma "):
      return true;
    default:
      return is_ddts_format(code);
  }
}

}  // namespace

// For example, ('vide', 'avc1') gives a video entry, ('soun', 'avc1') and ('vide', 'mp4a') give
// unknown entries, and ('vide', 'abcd') gives a video entry, because only audio codes are refused
// there.
sample_entry_ptr create_sample_entry(uint32_t handler_type, uint32_t code) {
  switch (handler_type) {
    // A code of the other kind under a handler type (a relabelled track)
    // is not read by the handler's layout, whose fields would misplace
    // every box after them: it stays unknown, and whoever needs the
    // samples names the mismatch.
    case fourcc("vide"):
      // A code listed as audio under 'vide' falls to the unknown entry at the end.
      if (is_audio_code(code)) break;
      return std::make_shared<video_sample_entry_t>(code);
    case fourcc("soun"):
      if (is_video_code(code)) break;
      return std::make_shared<audio_sample_entry_t>(code);
    case fourcc("hint"):
      // The only hint code with its own class; any other hint code is unknown.
      if (code == fourcc("rtmp")) return std::make_shared<adobe_mux_hint_sample_entry_t>(code);
      break;
    case fourcc("meta"):
      if (code == fourcc("metx")) return std::make_shared<xml_meta_data_sample_entry_t>(code);
      if (code == FOURCC_urim) return std::make_shared<uri_meta_sample_entry_t>(code);
      break;
    case fourcc("sbtl"):
      if (code == fourcc("csei")) return std::make_shared<plain_text_sample_entry_t>(code);
      break;
    case fourcc("subt"):
      if (code == fourcc("sbtt")) return std::make_shared<text_subtitle_sample_entry_t>(code);
      if (code == fourcc("stpp")) return std::make_shared<xml_subtitle_sample_entry_t>(code);
      break;
    case fourcc("text"):
      switch (code) {
        case fourcc("TTML"):
        case fourcc("dfxp"):
        case fourcc("ttml"):
          // All three spellings become one entry with the code 'dfxp', so the original code is not
          // kept.
          return std::make_shared<plain_text_sample_entry_t>(fourcc("dfxp"));
        case fourcc("stxt"):
          return std::make_shared<simple_text_sample_entry_t>(code);
        case fourcc("tx3g"):
          return std::make_shared<text_sample_entry_t>(code);
        case FOURCC_wvtt:
          return std::make_shared<wvtt_sample_entry_t>(code);
      }
      break;
  }
  return std::make_shared<unknown_sample_entry_t>(code);
}

// ------------------------------------------------------------ audio configuration

namespace {

// The WAVEFORMATEX of a 'wma ' configuration: 18 bytes, then cbSize more.
void check_wfex(std::vector<uint8_t> const& priv_data) {
  // 18 bytes are the fixed part. cbSize at offset 16 counts the bytes that must follow it: 20
  // bytes with a cbSize of 2 pass, and a cbSize of 3 fails.
  ORVEX_MEDIA_CHECK(priv_data.size() >= 18, "wfex box: its size does not hold its fields");
  uint8_t const* const buffer = priv_data.data();
  uint8_t const* const box_end = buffer + priv_data.size();
  // cbSize is little-endian, like every WAVEFORMATEX field.
  uint64_t const private_size = read_16_le(buffer + 16);
  ORVEX_MEDIA_CHECK(buffer + 18 + private_size <= box_end, "wfex box: its size does not hold its fields");
}

// Wrappers that build the codec readers from a vector; each one throws when its reader refuses the
// bytes.
dac3_t make_dac3(std::vector<uint8_t> const& bytes) { return dac3_t(bytes.data(), bytes.size()); }

ddts_t make_ddts(std::vector<uint8_t> const& bytes) {
  return ddts_t(ddts_i(bytes.data(), bytes.size()));
}

udts_t make_udts(std::vector<uint8_t> const& bytes) {
  return udts_t(udts_i(bytes.data(), bytes.size()));
}

}  // namespace

// Returns the channel count read from the new bytes. Bit rates, bytes and channel count change
// only when every step succeeds.
unsigned audio_sample_entry_t::set_codec_private_data(uint32_t format,
                                                      std::vector<uint8_t> const& bytes) {
  // Validate and derive into locals first: a refused configuration changes
  // nothing.
  uint32_t max_bitrate = max_bitrate_;
  // Formats without a branch below keep both rates unchanged.
  uint32_t avg_bitrate = avg_bitrate_;
  if (format == fourcc("ac-3")) {
    // Only the average rate comes from 'dac3'; the maximum keeps its value.
    avg_bitrate = dac3_bitrate(make_dac3(bytes));
  } else if (is_ddts_format(format)) {
    // ddts_i is built before the raw reads at offsets 4 and 8; if its constructor throws, they
    // never run.
    ddts_i const ddts(bytes.data(), bytes.size());
    // The 32-bit values at offsets 4 and 8 of the 'ddts' payload become the maximum and average
    // rates.
    max_bitrate = read_32(bytes.data() + 4);
    avg_bitrate = read_32(bytes.data() + 8);
  } else if (format == fourcc("dtsx")) {
    // Only the maximum rate comes from 'udts'; the average keeps its value.
    max_bitrate = make_udts(bytes).get_max_bitrate();
  } else if (format == fourcc("ec-3")) {
    // dec3_t is built before bytes 0 and 1 are read; if its constructor throws, the reads below
    // never run.
    dec3_t const dec3(bytes.data(), bytes.size());
    // 13 bits: all of byte 0 and the top five bits of byte 1. For example, 0x01 0x80 gives 32 + 16
    // = 48, and both rates become 48000.
    uint32_t const data_rate = static_cast<uint32_t>(bytes[0]) << 5 | bytes[1] >> 3;
    max_bitrate = avg_bitrate = data_rate * 1000;
  } else if (format == fourcc("wma ")) {
    check_wfex(bytes);
    // nAvgBytesPerSec comes from the file: saturate rather than wrap.
    uint64_t const bits = static_cast<uint64_t>(read_32_le(bytes.data() + 8)) * 8;
    avg_bitrate = static_cast<uint32_t>(std::min<uint64_t>(bits, UINT32_MAX));
  }

  // The new bytes are stored first, because get_channel_count reads codec_private_data_ and not
  // its argument.
  std::vector<uint8_t> previous = std::exchange(codec_private_data_, bytes);
  unsigned channel_count;
  try {
    // The channel count follows the entry's original format, not the format argument. When the
    // reader of that format refuses the bytes, the previous bytes are put back.
    channel_count = get_channel_count();
  } catch (...) {
    codec_private_data_ = std::move(previous);
    throw;
  }
  // Reached only after validation and the channel count have both succeeded.
  max_bitrate_ = max_bitrate;
  avg_bitrate_ = avg_bitrate;
  // Stored in 16 bits.
  channel_count_ = static_cast<uint16_t>(channel_count);
  return channel_count;
}

// Formats without a reader here, and 'wma ' data shorter than 18 bytes, return the channel_count_
// read from the entry's own fields.
unsigned audio_sample_entry_t::get_channel_count() const {
  uint32_t const format = get_original_fourcc();
  std::vector<uint8_t> const& bytes = codec_private_data_;
  switch (format) {
    case fourcc("ac-3"): return dac3_channel_count(make_dac3(bytes));
    case fourcc("ec-3"): return dec3_channel_count(dec3_t(bytes.data(), bytes.size()));
    case fourcc("dtsx"): return orvex::get_channel_count(make_udts(bytes));
    case fourcc("mp4a"): return get_audio_specific_config(bytes).get_channel_count();
    case fourcc("wma "):
      // nChannels sits at offset 2 of the WAVEFORMATEX.
      if (bytes.size() >= 18) return read_16_le(bytes.data() + 2);
      return channel_count_;
  }
  // Checked after the switch because is_ddts_format covers six codes at once.
  if (is_ddts_format(format)) return make_ddts(bytes).get_channel_count();
  return channel_count_;
}

// Formats without a reader here return the samplerate_ read from the entry's fields, which may be
// the rate of a version 2 sound description.
unsigned audio_sample_entry_t::get_samplerate() const {
  uint32_t const format = get_original_fourcc();
  std::vector<uint8_t> const& bytes = codec_private_data_;
  switch (format) {
    case fourcc("ac-3"): return dac3_sample_rate(make_dac3(bytes));
    case fourcc("ec-3"): return dec3_sample_rate(dec3_t(bytes.data(), bytes.size()));
    case fourcc("dtsx"): return udts_sample_rate(make_udts(bytes));
    case fourcc("mp4a"): return get_audio_specific_config(bytes).get_sample_rate();
    case fourcc("wma "):
      // nSamplesPerSec sits at offset 4 of the WAVEFORMATEX.
      if (bytes.size() >= 18) return read_32_le(bytes.data() + 4);
      return samplerate_;
  }
  if (is_ddts_format(format)) {
    // ddts_i is built before the raw read at offset 0; if its constructor throws, the read never
    // runs.
    ddts_i const ddts(bytes.data(), bytes.size());
    return read_32(bytes.data());  // DTSSamplingFrequency
  }
  return samplerate_;
}

unsigned audio_sample_entry_t::get_sample_size() const {
  if (get_original_fourcc() == fourcc("wma ") && codec_private_data_.size() >= 18) {
    // wBitsPerSample sits at offset 14 of the WAVEFORMATEX.
    return read_16_le(codec_private_data_.data() + 14);
  }
  // A zero sample size reads as 16.
  return sample_size_ != 0 ? sample_size_ : 16;
}

// Compressed formats answer 1 or their frame size; the others answer two bytes per channel, so a
// stereo 'mp4a' answers 4.
unsigned audio_sample_entry_t::get_packet_size() const {
  uint32_t const format = get_original_fourcc();
  std::vector<uint8_t> const& bytes = codec_private_data_;
  switch (format) {
    case fourcc("ac-3"): return dac3_frame_size(make_dac3(bytes));
    case fourcc("ec-3"): return dec3_frame_size(dec3_t(bytes.data(), bytes.size()));
    case fourcc("dtsx"): make_udts(bytes); return 1;
    case fourcc("mp4a"):
      // The audio specific config is consulted only when at least 2 bytes are stored; otherwise
      // the size falls back to channels times 2.
      if (bytes.size() >= 2 && get_audio_specific_config(bytes).get_audio_object_type() == 34) {
        return 1;
      }
      return get_channel_count() * 2;
    case fourcc("wma "):
      // nBlockAlign sits at offset 12 of the WAVEFORMATEX.
      if (bytes.size() >= 18) return read_16_le(bytes.data() + 12);
      return get_channel_count() * 2;
  }
  // ddts_i is built only so that stored bytes its constructor refuses throw here rather than
  // answering 1.
  if (is_ddts_format(format)) {
    ddts_i const ddts(bytes.data(), bytes.size());
    return 1;
  }
  return get_channel_count() * 2;
}

// Formats without a fixed or decodable frame length answer 0.
unsigned audio_sample_entry_t::get_samples_per_frame() const {
  uint32_t const format = get_original_fourcc();
  std::vector<uint8_t> const& bytes = codec_private_data_;
  switch (format) {
    // The 'dac3' bytes are parsed only to check them; the answer is always 1536.
    case fourcc("ac-3"): make_dac3(bytes); return 1536;
    case fourcc("ec-3"): return 1536;
    case fourcc("dtsc"):
    case fourcc("dtse"):
    case fourcc("dtsh"):
    case fourcc("dtsl"): return make_ddts(bytes).get_samples_per_frame();
    case fourcc("dts+"):
    // These two codes parse their 'ddts' bytes but answer 0.
    case fourcc("dts-"): make_ddts(bytes); return 0;
    // The low two bits of byte 0 choose a multiple of 512: for example, 0x02 gives 512 << 2 =
    // 2048.
    case fourcc("dtsx"): make_udts(bytes); return 512u << (bytes[0] & 3);
    case fourcc("mp4a"):
      // Object type 34 answers 1152; every other object type answers 1024.
      return get_audio_specific_config(bytes).get_audio_object_type() == 34 ? 1152 : 1024;
  }
  return 0;
}

// ------------------------------------------------------------ video configuration

namespace {

// The box a visual entry's configuration record of the format comes in.
std::string record_box_name(uint32_t format) {
  // Names the box in error messages raised while reading a record of the format.
  switch (format) {
    case fourcc("av01"): return "av1C box";
    case fourcc("avc1"): case fourcc("avc3"): return "avcC box";
    case fourcc("hev1"): case fourcc("hvc1"): return "hvcC box";
    default: return "configuration record";
  }
}

// Why bytes given as an AVC record that did not read are not one at all,
// or nothing where their header is an AVC record's: the reader's own
// reason then stands.
std::string not_an_avc_record(std::vector<uint8_t> const& bytes) {
  // Empty text means the header looks like an AVC record, and the reader's own reason is kept.
  if (bytes.size() < 7)
    return std::to_string(bytes.size()) + " bytes: too short for its header (7 bytes at least)";
  // configurationVersion must be exactly 1.
  if (bytes[0] != 1) {
    return "the record is not an AVC configuration (configurationVersion " + std::to_string(bytes[0]) +
           ", where 1 is the only one)";
  }
  // The profiles of the AVC standard (144, withdrawn, is still written).
  static constexpr uint8_t profiles[] = {44, 66, 77, 83, 86, 88, 100, 110, 118, 122, 128, 134, 135, 138, 139, 144, 244};
  // For example, a profile byte of 77 is found in the list and passes, while 99 is not found and
  // gives a reason.
  if (std::find(std::begin(profiles), std::end(profiles), bytes[1]) == std::end(profiles)) {
    return "the record is not an AVC configuration (AVCProfileIndication " + std::to_string(bytes[1]) +
           " names no AVC profile)";
  }
  return {};
}

}  // namespace

// A reason found inside the record names the record's box.
void video_sample_entry_t::set_codec_private_data(uint32_t format,
                                                  std::vector<uint8_t> const& bytes) try {
  // The av01 and avc cases parse into a local record and run every check before any member
  // changes, so a refused record leaves the entry as it was.
  switch (format) {
    case fourcc("av01"): {
      auto record = std::make_unique<av1::av1C_t>();
      av1::av1C_read(*record, bytes.data(), bytes.size());
      colr_t const colr = av1::get_colr(*record);
      // Seeded with the entry's current size before the record's reader sets them.
      uint32_t width = width_;
      uint32_t height = height_;
      av1::get_width_height(*record, width, height);
      // The entry's size fields are 16 bits: a larger picture is refused,
      // never wrapped into a small one that would be written back.
      ORVEX_MEDIA_CHECK(width <= 65535 && height <= 65535, "the configuration record gives a picture wider or taller than 65535");
      // The record is handed over only after the size check has passed.
      av1C_.reset(record.release());
      // av01 keeps its raw bytes, while the avc case below stores none. For 'dva1' and 'dvav',
      // codec_private_data_ is therefore left holding the 'dvcC' bytes.
      codec_private_data_ = bytes;
      colr_ = colr;
      width_ = static_cast<uint16_t>(width);
      height_ = static_cast<uint16_t>(height);
      break;
    }
    case fourcc("avc1"):
    case fourcc("avc3"): {
      auto record = std::make_unique<avc::avcC_t>();
      avc::avcC_read(*record, bytes.data(), bytes.size());
      frac32_t const sar = avc::get_sar(*record);
      colr_t const colr = avc::get_colr(*record);
      uint32_t width = width_;
      uint32_t height = height_;
      avc::get_width_height(*record, width, height);
      ORVEX_MEDIA_CHECK(width <= 65535 && height <= 65535, "the configuration record gives a picture wider or taller than 65535");
      avcC_.reset(record.release());
      pasp_ = sar;
      colr_ = colr;
      width_ = static_cast<uint16_t>(width);
      height_ = static_cast<uint16_t>(height);
      break;
    }
    case fourcc("hev1"):
    case fourcc("hvc1"): {
      auto record = std::make_unique<hvc::hvcC_t>();
      // Only bytes whose first byte, the configuration version, is 1 are read. Otherwise an empty
      // record is stored, and codec_private_data_, pasp_ and colr_ keep their values.
      if (!bytes.empty() && bytes[0] == 1) {
        hvc::hvcC_read(*record, bytes.data(), bytes.size());
        frac32_t const sar = hvc::get_sar(*record);
        colr_t const colr = hvc::get_colr(*record);
        codec_private_data_ = bytes;
        pasp_ = sar;
        colr_ = colr;
      }
      // Stored in both cases, so get_nal_unit_length finds a record even when the bytes were not
      // read.
      hvcC_.reset(record.release());
      break;
    }
    case fourcc("mp4v"):
      // MPEG-4 visual bytes are stored as they are, with no parse.
      codec_private_data_ = bytes;
      break;
    case fourcc("ovc1"): {
      auto record = std::make_unique<vc1::dvc1_t>();
      // The bytes are taken as the sequence header directly, without dvc1_read.
      record->seqhdr_ephdr = bytes;
      pasp_ = vc1::get_sar(*record);
      dvc1_.reset(record.release());
      // The entry's code becomes 'vc-1'. stsd_parse_vide relies on this: its 'vc-1' case asks for
      // no 'dvc1' box when 'ovc1' data were read.
      fourcc_ = fourcc("vc-1");
      break;
    }
    case fourcc("vc-1"): {
      auto record = std::make_unique<vc1::dvc1_t>();
      // Plain 'vc-1' data come from a 'dvc1' box and are parsed.
      vc1::dvc1_read(*record, bytes.data(), bytes.size());
      pasp_ = vc1::get_sar(*record);
      dvc1_.reset(record.release());
      break;
    }
    case fourcc("vp08"):
    case fourcc("vp09"):
    case fourcc("vp10"): {
      auto record = std::make_unique<vpc::vpcC_t>();
      // The bytes may be a whole 'vpcC' box, whose 32-bit size equals the byte count and whose
      // type is 'vpcC', or only its payload. For example, 20 bytes starting 00 00 00 14 'vpcC' are
      // a whole box.
      bool const whole_box = bytes.size() >= 8 && read_32(bytes.data()) == bytes.size() &&
                             read_32(bytes.data() + 4) == FOURCC_vpcC;
      if (whole_box) {
        box_t const box = *box_reader(bytes.data(), bytes.size()).begin();
        // The type was just compared in whole_box, so this check can only fail if the box reader
        // sees a different box.
        ORVEX_CHECK_FAILS_(ORVEX_500, box_type(box) == FOURCC_vpcC, "box.type() == FOURCC_vpcC",
                           ::orvex::throw_check_failed, "orvex::create_video_sample_entry_vpcC");
        // A whole box is read from its payload, and colour is taken only in the payload-only
        // branch below.
        vpc::vpcC_read(*record, box.get_payload_data(), box.get_payload_size());
      } else {
        vpc::vpcC_read(*record, bytes.data(), bytes.size());
        colr_ = vpc::get_colr(*record);
      }
      vpcC_.reset(record.release());
      break;
    }
  }
} catch (exception const& e) {
  // The header that shows bytes are no AVC record at all says more than
  // where within them the reader stopped.
  if (format == fourcc("avc1") || format == fourcc("avc3")) {
    // The reason is replaced only when the reader failed with a 415-class code and the header
    // check finds one. For example, a first byte of 0 gives "avcC box: the record is not an AVC
    // configuration (configurationVersion 0, ...)".
    if (std::string const words = not_an_avc_record(bytes); !words.empty() && error_code_http_status(e.code_) == 415)
      throw exception(ORVEX_415, record_box_name(format) + ": " + words);
  }
  // Any other failure is rethrown with the record's box name.
  rethrow_within(e, record_box_name(format));
}

// The record and bytes are stored before the layer check, so when that check throws, the entry
// already holds them.
void video_sample_entry_t::set_dvcC(std::vector<uint8_t> const& bytes) {
  auto record = std::make_unique<dvc::dvcC_t>();
  dvc::dvcC_read(*record, bytes.data(), bytes.size());
  // Both the RPU flag and the base-layer flag must be set.
  bool const single_track = record->rpu_present_flag_ && record->bl_present_flag_;
  dvcC_.reset(record.release());
  codec_private_data_ = bytes;
  ORVEX_MEDIA_CHECK(single_track, "dvcC box: its layers are not in this one track");
}

unsigned video_sample_entry_t::get_nal_unit_length() const {
  switch (get_original_fourcc()) {
    case fourcc("avc1"):
    case fourcc("avc3"):
    case fourcc("dva1"):
    case fourcc("dvav"):
      ORVEX_CHECK(avcC_ && "Missing avcC record");
      // The AVC record's NAL length is returned as stored.
      return avcC_->nal_unit_length_;
    case fourcc("dvh1"):
    case fourcc("dvhe"):
    case fourcc("hev1"):
    case fourcc("hvc1"):
      ORVEX_CHECK(hvcC_ && "Missing hvcC record");
      // HEVC stores the length minus one: a stored 3 gives 4 bytes.
      return hvcC_->length_size_minus_one_ + 1u;
    default:
      return 0;
  }
}

void video_sample_entry_t::apply_pixel_aspect_ratio(uint32_t& width, uint32_t& height) const {
  // Spacings may be set by any caller; a zero one would divide by zero.
  ORVEX_CHECK(pasp_.x_ != 0 && pasp_.y_ != 0);
  // Only one side is stretched, the one the ratio enlarges: width when x >= y, otherwise height.
  // Neither side is ever shrunk.
  if (pasp_.x_ >= pasp_.y_) {
    width = rescale_time(width, pasp_.x_, pasp_.y_);
  } else {
    height = rescale_time(height, pasp_.y_, pasp_.x_);
  }
}

frac32_t video_sample_entry_t::get_display_aspect_ratio() const {
  // With a zero side there is no ratio; 0:1 is returned before pasp_ is checked.
  if (width_ == 0 || height_ == 0) return frac32_t(0, 1);
  ORVEX_CHECK(pasp_.x_ != 0 && pasp_.y_ != 0);
  // Reduced first so that the products below stay small. For example, 720x576 reduces to 5:4, and
  // with 4:3 spacing the result is 20:12, which reduces to 5:3.
  frac32_t r(width_, height_);
  r.reduce();
  // Products of a 16-bit side and a 32-bit spacing need 48 bits.
  fraction_t<uint64_t, uint64_t> d(static_cast<uint64_t>(r.x_) * pasp_.x_,
                                   static_cast<uint64_t>(r.y_) * pasp_.y_);
  d.reduce();
  // Both terms are halved together until each fits 16 bits, which keeps the ratio approximately.
  // For example, 200000:3 becomes 100000:1 and then 50000:0.
  while (d.x_ > 0xFFFF || d.y_ > 0xFFFF) {
    d.x_ >>= 1;
    d.y_ >>= 1;
  }
  // Halving a very uneven ratio can empty the smaller term: 1 is the
  // nearest ratio the 16-bit terms can carry.
  d.x_ = std::max<uint64_t>(d.x_, 1);
  // In that example the y term becomes 1, giving 50000:1.
  d.y_ = std::max<uint64_t>(d.y_, 1);
  return frac32_t(static_cast<uint32_t>(d.x_), static_cast<uint32_t>(d.y_));
}

// ------------------------------------------------------------ parsing

sample_entry_children_t::sample_entry_children_t(uint8_t const* first, uint64_t size, bool keep_others) {
  // Each slot holds the last child of its type, or last when there is none, so a later duplicate
  // overrides an earlier one.
  box_reader const reader(first, size);
  last = reader.end();
  // Every slot starts at last, so a test against last tells whether the child was seen.
  for (auto* slot : {&av1C_, &avcC_, &btrt_, &clap_, &colr_, &dac3_, &ddts_, &dec3_, &dvc1_,
                     &dvcC_, &esds_, &hvcC_, &mime_, &pasp_, &sinf_, &srat_, &udts_, &uri__,
                     &vpcC_, &vttC_, &wave_, &wfex_}) {
    *slot = last;
  }
  for (auto it = reader.begin(); it != last; ++it) {
    box_t const box = *it;
    // A box whose size is below 8 is skipped outright: it is neither slotted nor kept.
    if (box.size_ < 8) continue;
    box_reader::const_iterator* slot = nullptr;
    switch (box_type(box)) {
      case fourcc("av1C"): slot = &av1C_; break;
      case fourcc("avcC"): slot = &avcC_; break;
      case fourcc("btrt"): slot = &btrt_; break;
      case fourcc("clap"): slot = &clap_; break;
      case fourcc("colr"): slot = &colr_; break;
      case fourcc("dac3"): slot = &dac3_; break;
      case fourcc("ddts"): slot = &ddts_; break;
      case fourcc("dec3"): slot = &dec3_; break;
      case fourcc("dvc1"): slot = &dvc1_; break;
      case fourcc("dvcC"): slot = &dvcC_; break;
      case fourcc("esds"): slot = &esds_; break;
      case fourcc("hvcC"): slot = &hvcC_; break;
      case fourcc("mime"): slot = &mime_; break;
      case fourcc("pasp"): slot = &pasp_; break;
      case fourcc("sinf"): slot = &sinf_; break;
      case fourcc("srat"): slot = &srat_; break;
      case fourcc("udts"): slot = &udts_; break;
      case fourcc("uri "): slot = &uri__; break;
      case fourcc("vpcC"): slot = &vpcC_; break;
      case fourcc("vttC"): slot = &vttC_; break;
      case fourcc("wave"): slot = &wave_; break;
      case fourcc("wfex"): slot = &wfex_; break;
    }
    if (slot != nullptr) {
      *slot = it;
    } else if (keep_others) {
      // Unlisted boxes are copied whole into extra_boxes; only stsd_parse_soun asks for them.
      extra_boxes.insert(extra_boxes.end(), box.data_, box.data_ + box.size_);
    }
  }
}

void stsd_parse_vide(video_sample_entry_t& entry, uint8_t const* payload, uint64_t size) {
  // 78 bytes: the 8-byte SampleEntry header and the 70-byte visual body that follows it.
  ORVEX_MEDIA_CHECK(size >= 78, "VisualSampleEntry box: its size does not hold its fields");
  // These offsets count from the payload start, reserved bytes included.
  entry.width_ = read_16(payload + 24);
  entry.height_ = read_16(payload + 26);
  entry.horiz_resolution_ = read_32(payload + 28);
  entry.vert_resolution_ = read_32(payload + 32);
  entry.frame_count_ = read_16(payload + 40);
  // The name field is 32 bytes: a count above 31 would run into depth.
  uint8_t const name_size = std::min<uint8_t>(payload[42], 31);
  // The name is taken by its count byte and not by a terminator. For example, a count of 40 takes
  // 31 bytes.
  entry.compressor_name_.assign(payload + 43, payload + 43 + name_size);
  entry.depth_ = read_16(payload + 74);

  // VC-1 of the 'ovc1' kind: 112 bytes after the body, then the sequence
  // header up to the end or, when protected, up to the 'sinf' that names it.
  uint8_t const* const buffer = payload + 78;
  // Stays null for every entry without 'ovc1' data; later steps test it for that.
  uint8_t const* ovc1_end = nullptr;
  if (entry.fourcc_ == fourcc("ovc1")) {
    ovc1_end = payload + size;
  } else if (entry.fourcc_ == fourcc("encv") && size >= 206) {
    // A match needs the 'sinf' type at p, the 'frma' type at p+8 and 'ovc1' at p+12, so 16 bytes
    // must follow p.
    for (uint64_t p = 190; p + 16 < size; ++p) {
      if (read_32(payload + p) == fourcc("sinf") && read_32(payload + p + 8) == fourcc("frma") &&
          read_32(payload + p + 12) == fourcc("ovc1")) {
        // p is the position of the type, so the 'sinf' box starts 4 bytes earlier, at its size
        // field, and the 'ovc1' data end there.
        ovc1_end = payload + p - 4;
        break;
      }
    }
  }
  uint8_t const* children = buffer;
  if (ovc1_end != nullptr) {
    // The 112 bytes after the body must be present before the header that follows them.
    ORVEX_MEDIA_CHECK(ovc1_end - buffer >= 112, "ovc1 box: its size does not hold its fields");
    entry.set_codec_private_data(fourcc("ovc1"), std::vector<uint8_t>(payload + 190, ovc1_end));
    // Child boxes are read only from after the 'ovc1' data, never from inside them.
    children = ovc1_end;
  }

  // Visual entries keep no unknown children.
  sample_entry_children_t const sample_description(children, payload + size - children);
  auto const last = sample_description.last;
  // This must run before the switch: it fills the protection schemes, which get_original_fourcc
  // reads for a protected entry.
  apply_common_children(entry, sample_description);

  switch (entry.get_original_fourcc()) {
    case fourcc("av01"):
      ORVEX_MEDIA_CHECK(sample_description.av1C_ != last, "the entry has no av1C box");
      entry.set_codec_private_data(fourcc("av01"), payload_bytes(*sample_description.av1C_));
      break;
    case fourcc("avc1"):
    case fourcc("avc3"):
      ORVEX_MEDIA_CHECK(sample_description.avcC_ != last, "the entry has no avcC box");
      entry.set_codec_private_data(entry.get_original_fourcc(),
                                   payload_bytes(*sample_description.avcC_));
      break;
    case fourcc("dva1"):
    case fourcc("dvav"):
      ORVEX_MEDIA_CHECK(sample_description.avcC_ != last, "the entry has no avcC box");
      ORVEX_MEDIA_CHECK(sample_description.dvcC_ != last, "the entry has no dvcC box");
      // The AVC path stores no bytes, so after set_dvcC, codec_private_data_ holds the 'dvcC'
      // payload.
      entry.set_codec_private_data(fourcc("avc1"), payload_bytes(*sample_description.avcC_));
      entry.set_dvcC(payload_bytes(*sample_description.dvcC_));
      break;
    case fourcc("dvh1"):
    case fourcc("dvhe"):
      ORVEX_MEDIA_CHECK(sample_description.hvcC_ != last, "the entry has no hvcC box");
      ORVEX_MEDIA_CHECK(sample_description.dvcC_ != last, "the entry has no dvcC box");
      // 'dvcC' is set first; when the 'hvcC' reads as version 1, its bytes then replace the 'dvcC'
      // bytes in codec_private_data_.
      entry.set_dvcC(payload_bytes(*sample_description.dvcC_));
      entry.set_codec_private_data(fourcc("hvc1"), payload_bytes(*sample_description.hvcC_));
      break;
    case fourcc("hev1"):
    case fourcc("hvc1"):
      ORVEX_MEDIA_CHECK(sample_description.hvcC_ != last, "the entry has no hvcC box");
      entry.set_codec_private_data(entry.get_original_fourcc(),
                                   payload_bytes(*sample_description.hvcC_));
      break;
    case fourcc("mp4v"): {
      ORVEX_MEDIA_CHECK(sample_description.esds_ != last, "the entry has no esds box");
      // The esds payload yields the decoder-specific bytes, and for a visual entry also its buffer
      // size and rates.
      box_t const esds = *sample_description.esds_;
      entry.set_codec_private_data(
          fourcc("mp4v"), esds_read(entry, esds.get_payload_data(), esds.get_payload_size()));
      break;
    }
    case fourcc("vc-1"):
      // An 'ovc1' entry has already been turned into 'vc-1' with its header set, so it needs no
      // 'dvc1' box.
      if (ovc1_end == nullptr) {
        ORVEX_MEDIA_CHECK(sample_description.dvc1_ != last, "the entry has no dvc1 box");
        entry.set_codec_private_data(fourcc("vc-1"), payload_bytes(*sample_description.dvc1_));
      }
      break;
    case fourcc("vp08"):
    case fourcc("vp09"):
    case fourcc("vp10"):
      ORVEX_MEDIA_CHECK(sample_description.vpcC_ != last, "the entry has no vpcC box");
      entry.set_codec_private_data(entry.get_original_fourcc(),
                                   payload_bytes(*sample_description.vpcC_));
      break;
  }

  // Applied after the configuration record, so a 'pasp' box overrides the ratio an 'avcC', 'hvcC'
  // or 'dvc1' gave.
  if (sample_description.pasp_ != last) {
    pasp_i const pasp(*sample_description.pasp_);
    uint32_t const h_spacing = pasp.get_hspacing();
    entry.pasp_ = frac32_t(h_spacing, pasp.get_vspacing());
  }
  // Likewise a 'colr' box overrides the record's colour, but only when its type is 'nclx'; other
  // types are ignored.
  if (sample_description.colr_ != last) {
    colr_i const colr(*sample_description.colr_);
    if (colr.get_colour_type() == fourcc("nclx")) entry.colr_ = colr.get_nclx();
  }
}

namespace {

// The fields of a QuickTime version 2 sound description at payload offsets
// 32 to 63: rate (a 64-bit float), channels, bits per channel and format
// flags. Values our entry cannot hold are ignored, all of them, so such an
// entry reads as it always did.
void parse_sound_version_2(audio_sample_entry_t& entry, uint8_t const* payload) {
  // The 64-bit value read at offset 32 is taken bit for bit as a double.
  double const rate = std::bit_cast<double>(read_64(payload + 32));
  uint32_t const channels = read_32(payload + 40);
  uint32_t const bits = read_32(payload + 48);
  // Written so that NaN is refused too.
  if (!(rate >= 1 && rate <= double(UINT32_MAX))) return;
  // Channel counts or bit depths above 16 bits leave every field unchanged.
  if (channels > UINT16_MAX || bits > UINT16_MAX) return;
  // The rate is rounded to the nearest integer: 44100.4 gives 44100.
  entry.samplerate_ = static_cast<uint32_t>(std::lround(rate));
  entry.channel_count_ = static_cast<uint16_t>(channels);
  entry.sample_size_ = static_cast<uint16_t>(bits);
  // pcm_flags_ is set only when the other fields were accepted.
  entry.pcm_flags_ = read_32(payload + 52);
}

}  // namespace

void stsd_parse_soun(uint8_t stsd_version, audio_sample_entry_t& entry, uint8_t const* payload,
                     uint64_t size) {
  // 28 bytes: the 8-byte header and the 20 bytes of the version 0 sound body.
  ORVEX_MEDIA_CHECK(size >= 28, "AudioSampleEntry box: its size does not hold its fields");
  // These offsets count from the payload start, reserved bytes included.
  entry.channel_count_ = read_16(payload + 16);
  entry.sample_size_ = read_16(payload + 18);
  // The rate is a 16.16 fixed-point value, and only its integer part is kept: 0xAC440000 gives
  // 44100.
  entry.samplerate_ = read_32(payload + 24) >> 16;

  // QuickTime sound descriptions 1 and 2 extend the body; their fields
  // must lie inside the entry.
  uint64_t body_end = 28;
  // The sound version at offset 8 is honoured only under an 'stsd' of version 0.
  if (stsd_version == 0) {
    uint16_t const sound_version = read_16(payload + 8);
    if (sound_version == 1) {
      // Version 1 adds four 32-bit fields, so the body ends at 44.
      body_end = 44;
      ORVEX_MEDIA_CHECK(size >= body_end, "AudioSampleEntry box: its size does not hold its fields");
    } else if (sound_version == 2) {
      body_end = 32;  // up to the structure size, counted from the box start
      ORVEX_MEDIA_CHECK(size >= body_end, "AudioSampleEntry box: its size does not hold its fields");
      // The structure size sits at offset 28 and counts from the box start, 8 bytes before the
      // payload.
      uint32_t const struct_size = read_32(payload + 28);
      // At least 36, so that the body never ends before the 28 bytes already read.
      ORVEX_MEDIA_CHECK(struct_size >= 8 + 28, "AudioSampleEntry box: its size does not hold its fields");
      // For example, a structure size of 72 ends the body at payload offset 64, which is just long
      // enough for the version 2 fields.
      body_end = struct_size - 8;
      ORVEX_MEDIA_CHECK(size >= body_end, "AudioSampleEntry box: its size does not hold its fields");
      // The old fields hold fixed values (3 channels at 1 Hz); the real
      // ones follow, when the structure is long enough to hold them.
      if (body_end >= 64) parse_sound_version_2(entry, payload);
    }
  }

  // An inline WAVEFORMATEX after the body: 18 bytes plus cbSize.
  std::vector<uint8_t> wfex;
  // Set for 'owma', or for 'enca' with the marker below; the bytes come right after the body.
  bool inline_wfex = false;
  // 'owma' becomes 'wma ', and its WAVEFORMATEX is read inline.
  if (entry.fourcc_ == fourcc("owma")) {
    entry.fourcc_ = fourcc("wma ");
    inline_wfex = true;
  } else if (entry.fourcc_ == fourcc("enca") && size >= 31 && body_end + 2 <= size &&
             read_16_le(payload + body_end) == 0x0162) {
    inline_wfex = true;
  }
  uint64_t children = body_end;
  if (inline_wfex) {
    // With fewer than 18 bytes left, UINT64_MAX makes the check below fail. For example, with a
    // body ending at 28, 60 bytes and a cbSize of 10, the data end at 56 and children start there.
    uint64_t const wfex_end =
        size - body_end >= 18 ? body_end + 18 + read_16_le(payload + body_end + 16) : UINT64_MAX;
    ORVEX_MEDIA_CHECK(wfex_end <= size, "wfex box: its size does not hold its fields");
    wfex.assign(payload + body_end, payload + wfex_end);
    children = wfex_end;
  }

  // Audio entries keep their unknown children, which later go to extra_boxes_.
  sample_entry_children_t sample_description(payload + children, size - children, true);
  auto const last = sample_description.last;
  apply_common_children(entry, sample_description);

  // Read after apply_common_children, so 'enca' gives the format its 'frma' names.
  uint32_t const format = entry.get_original_fourcc();
  std::vector<uint8_t> bytes;
  if (format == fourcc("ac-3")) {
    ORVEX_MEDIA_CHECK(sample_description.dac3_ != last, "the entry has no dac3 box");
    bytes = payload_bytes(*sample_description.dac3_);
  } else if (is_ddts_format(format)) {
    ORVEX_MEDIA_CHECK(sample_description.ddts_ != last, "the entry has no ddts box");
    bytes = payload_bytes(*sample_description.ddts_);
  } else if (format == fourcc("dtsx")) {
    ORVEX_MEDIA_CHECK(sample_description.udts_ != last, "the entry has no udts box");
    bytes = payload_bytes(*sample_description.udts_);
  } else if (format == fourcc("ec-3")) {
    ORVEX_MEDIA_CHECK(sample_description.dec3_ != last, "the entry has no dec3 box");
    bytes = payload_bytes(*sample_description.dec3_);
  } else if (format == fourcc("mp4a")) {
    // QuickTime may nest the 'esds' in a 'wave' box. When a 'wave' is present, exactly one 'esds'
    // inside it is needed, and a top-level 'esds' is ignored.
    box_reader::const_iterator esds_it = sample_description.esds_;
    if (sample_description.wave_ != last) {
      // The reader walks the children of the 'wave' box.
      box_reader const wave(*sample_description.wave_);
      int has_esds = 0;
      for (auto it = wave.begin(); it != wave.end(); ++it) {
        if (box_type(*it) == fourcc("esds")) {
          ++has_esds;
          esds_it = it;
        }
      }
      // A second 'esds' inside 'wave' is refused even though the iterator would simply keep the
      // last one.
      ORVEX_MEDIA_CHECK(has_esds == 1, "exactly one esds box is needed, and there is none or more than one");
    } else {
      ORVEX_MEDIA_CHECK(sample_description.esds_ != last, "the entry has no esds box");
    }
    box_t const esds = *esds_it;
    bytes = esds_read(entry, esds.get_payload_data(), esds.get_payload_size());
  } else if (format == fourcc("wma ") && !inline_wfex) {
    // Without inline data, 'wma ' takes its WAVEFORMATEX from a 'wfex' child.
    ORVEX_MEDIA_CHECK(sample_description.wfex_ != last, "the entry has no wfex box");
    bytes = payload_bytes(*sample_description.wfex_);
  } else if (inline_wfex) {
    // Reached for 'owma' and for 'enca' with inline data; the inline bytes are the configuration
    // whatever the original format.
    bytes = std::move(wfex);
  }

  // Formats without a branch above leave bytes empty, and set_codec_private_data stores them as
  // empty.
  entry.extra_boxes_ = std::move(sample_description.extra_boxes);
  // The parsed format is passed explicitly, but the channel count inside follows
  // get_original_fourcc, which gives the same format here.
  entry.set_codec_private_data(format, bytes);
}

// Also used for visual 'mp4v' entries. It fills buffer size and rates on the entry and returns the
// decoder-specific bytes.
std::vector<uint8_t> esds_read(sample_entry_t& entry, uint8_t const* payload, uint64_t size) {
  // 9 bytes: 4 of version and flags, plus the smallest ES_Descriptor with a 1-byte length and 3
  // bytes of body.
  ORVEX_MEDIA_CHECK(size >= 9, "esds box: its size does not hold its fields");
  uint8_t const* const end = payload + size;
  constexpr uint8_t MP4_ELEMENTARY_STREAM_DESCRIPTOR_TAG = 3;
  constexpr uint8_t MP4_DECODER_CONFIG_DESCRIPTOR_TAG = 4;
  constexpr uint8_t MP4_DECODER_SPECIFIC_DESCRIPTOR_TAG = 5;

  // The descriptor starts after the full box's 4 bytes of version and flags.
  descriptor_t first = read_descriptor(payload + 4, end);
  ORVEX_MEDIA_CHECK(first.tag() == MP4_ELEMENTARY_STREAM_DESCRIPTOR_TAG, "esds box: it does not start with an ES_Descriptor");
  std::vector<uint8_t> result;
  // A length of 3 holds only the 2-byte ES_ID and the flags byte: there is no decoder
  // configuration, and the result is empty.
  if (first.size_ == 3) return result;
  ORVEX_MEDIA_CHECK(first.size_ > 3, "esds box: its size does not hold its fields");
  uint8_t const* const es_end = first.payload_ + first.size_;
  // The nested descriptor starts after those 3 bytes and must end within the ES_Descriptor.
  first = read_descriptor(first.payload_ + 3, es_end);
  ORVEX_MEDIA_CHECK(first.tag() == MP4_DECODER_CONFIG_DESCRIPTOR_TAG,
                    "esds box: its ES_Descriptor holds no DecoderConfigDescriptor");
  // 13 bytes: the object type, one byte that is not read, a 24-bit buffer size and two 32-bit
  // rates.
  ORVEX_MEDIA_CHECK(first.size_ >= 13, "esds box: its size does not hold its fields");
  uint8_t const* const config = first.payload_;
  uint8_t const object_type_indication = config[0];
  // These overwrite any values a 'btrt' child set earlier.
  entry.buffer_size_ = read_24(config + 2);
  entry.max_bitrate_ = read_32(config + 5);
  entry.avg_bitrate_ = read_32(config + 9);
  // Anything beyond 13 bytes is read as the next descriptor, and only a tag of 5 is kept.
  if (first.size_ != 13) {
    descriptor_t const info = read_descriptor(config + 13, config + first.size_);
    if (info.tag_ == MP4_DECODER_SPECIFIC_DESCRIPTOR_TAG) {
      result.assign(info.payload_, info.payload_ + info.size_);
    }
  }
  // Also reached when a tag 5 descriptor has length 0.
  if (result.empty()) {
    uint32_t audio_object_type = 0;
    // An object type indication not listed leaves audio_object_type at 0, and the result stays
    // empty.
    switch (object_type_indication) {
      case 0x40:
      case 0x67: audio_object_type = 2; break;
      case 0x66: audio_object_type = 1; break;
      case 0x68: audio_object_type = 3; break;
      case 0x69:
      case 0x6B: audio_object_type = 34; break;
    }
    // Made up from the entry's rate and channels, which only an audio entry
    // has: a visual entry (mp4v) naming an audio object type gets none.
    auto const* audio = dynamic_cast<audio_sample_entry_t const*>(&entry);
    // For example, 0x40 on a 44100 Hz stereo audio entry builds a config of object type 2 from
    // those values.
    if (audio_object_type != 0 && audio != nullptr) {
      // The entry's channel count becomes a 4-bit channel configuration.
      ORVEX_MEDIA_CHECK(audio->channel_count_ < 16, "esds box: its channel configuration is 16 or more");
      result = write_audio_specific_config(
          audio_specific_config_t(audio_object_type, audio->samplerate_, audio->channel_count_));
    }
  }
  return result;
}

namespace {

// The 3GPP timed-text fields, in their order from payload offset 8.
void parse_tx3g(text_sample_entry_t& entry, uint8_t const* payload, uint64_t size) {
  // 8 bytes of SampleEntry header and 30 bytes of fields, up to the text colour.
  ORVEX_MEDIA_CHECK(size >= 8 + 30, "TextSampleEntry box: its size does not hold its fields");
  uint8_t const* p = payload + 8;
  entry.display_flags_ = read_32(p);
  // The justifications are signed bytes.
  entry.horizontal_justification_ = static_cast<int8_t>(p[4]);
  entry.vertical_justification_ = static_cast<int8_t>(p[5]);
  // The colours are copied as 4 raw bytes in RGBA order.
  std::copy(p + 6, p + 10, entry.background_color_rgba_.begin());
  entry.box_top_ = static_cast<int16_t>(read_16(p + 10));
  entry.box_left_ = static_cast<int16_t>(read_16(p + 12));
  entry.box_bottom_ = static_cast<int16_t>(read_16(p + 14));
  entry.box_right_ = static_cast<int16_t>(read_16(p + 16));
  entry.start_char_ = read_16(p + 18);
  entry.end_char_ = read_16(p + 20);
  entry.font_id_ = read_16(p + 22);
  entry.face_style_flags_ = p[24];
  entry.font_size_ = p[25];
  std::copy(p + 26, p + 30, entry.text_color_rgba_.begin());
}

// Reads a zero-terminated text at p and returns the position after it.
uint8_t const* read_text(uint8_t const* p, uint8_t const* last, std::string& text) {
  // For example, "utf-8" followed by its terminator at p returns p + 6.
  read_string(p, last, text);
  return p + text.size() + 1;
}

}  // namespace

void stsd_parse_text(plain_text_sample_entry_t& plain_text_sample_entry, uint8_t const* payload,
                     uint64_t size) {
  uint8_t const* const last_byte = payload + size;
  // Children start after the 8-byte SampleEntry header unless text fields come first.
  uint8_t const* children = payload + 8;
  if (plain_text_sample_entry.fourcc_ == fourcc("stxt")) {
    // 10 bytes leave room for the two terminators of two empty texts.
    ORVEX_MEDIA_CHECK(size >= 8 + 2, "SimpleTextSampleEntry box: its size does not hold its fields");
    // The reference cast throws if the entry is not of that class; create_sample_entry makes
    // 'stxt' entries of it.
    auto& stxt = dynamic_cast<simple_text_sample_entry_t&>(plain_text_sample_entry);
    children = read_text(children, last_byte, stxt.content_encoding_);
    children = read_text(children, last_byte, stxt.mime_format_);
  }
  sample_entry_children_t const sample_description(children, last_byte - children);
  apply_common_children(plain_text_sample_entry, sample_description);
  if (sample_description.vttC_ != sample_description.last) {
    // The code is checked first, so the cast below only meets entries created as 'wvtt'.
    ORVEX_MEDIA_CHECK(plain_text_sample_entry.fourcc_ == FOURCC_wvtt, "a plain text sample entry is not 'wvtt'");
    boxstring_i const vttC(*sample_description.vttC_);
    // The 'vttC' text is stored as the configuration.
    dynamic_cast<wvtt_sample_entry_t&>(plain_text_sample_entry).config_ = vttC.get_text();
  }
}

void stsd_parse_subt(subtitle_sample_entry_t& entry, uint8_t const* payload, uint64_t size) {
  uint8_t const* const last_byte = payload + size;
  uint8_t const* children = payload + 8;
  // create_sample_entry makes subtitle entries only for 'stpp' and 'sbtt', the two codes handled
  // here.
  if (entry.fourcc_ == fourcc("stpp")) {
    // 11 bytes leave room for the three terminators of three empty texts.
    ORVEX_MEDIA_CHECK(size >= 8 + 3, "XMLSubtitleSampleEntry box: its size does not hold its fields");
    auto& stpp = dynamic_cast<xml_subtitle_sample_entry_t&>(entry);
    children = read_text(children, last_byte, stpp.namespace_);
    children = read_text(children, last_byte, stpp.schema_location_);
    children = read_text(children, last_byte, stpp.auxiliary_mime_types_);
    // For 'stpp', the children are read here for 'mime' and read again at the end for 'sinf' and
    // 'btrt'.
    sample_entry_children_t const sample_description(children, last_byte - children);
    if (sample_description.mime_ != sample_description.last) {
      mime_i const mime(*sample_description.mime_);
      // mime_i is built only for its size check before the text is read.
      stpp.content_type_ = read_full_box_string(*sample_description.mime_);
    }
  } else if (entry.fourcc_ == fourcc("sbtt")) {
    // 10 bytes leave room for two terminators.
    ORVEX_MEDIA_CHECK(size >= 8 + 2, "TextSubtitleSampleEntry box: its size does not hold its fields");
    auto& sbtt = dynamic_cast<text_subtitle_sample_entry_t&>(entry);
    children = read_text(children, last_byte, sbtt.content_encoding_);
    children = read_text(children, last_byte, sbtt.mime_format_);
  } else {
    // Any other code fails as an internal check, not as a media error.
    ORVEX_CHECK(!"Unknown fourcc");
  }
  // Children are read from wherever the texts ended.
  apply_common_children(entry, sample_entry_children_t(children, last_byte - children));
}

void stsd_parse_meta(meta_data_sample_entry_t& meta_data_sample_entry, uint8_t const* payload,
                     uint64_t size) {
  uint8_t const* const last_byte = payload + size;
  uint8_t const* children = payload + 8;
  // Only the content encoding is required; the namespace and schema location are read only while
  // bytes remain.
  if (meta_data_sample_entry.fourcc_ == fourcc("metx")) {
    auto& metx = dynamic_cast<xml_meta_data_sample_entry_t&>(meta_data_sample_entry);
    children = read_text(children, last_byte, metx.content_encoding_);
    if (children != last_byte) children = read_text(children, last_byte, metx.namespace_);
    if (children != last_byte) children = read_text(children, last_byte, metx.schema_location_);
  } else if (meta_data_sample_entry.fourcc_ != FOURCC_urim) {
    // Apart from 'metx' and 'urim', create_sample_entry makes no metadata entries.
    ORVEX_CHECK(!"Unknown fourcc");
  }
  sample_entry_children_t const sample_description(children, last_byte - children);
  apply_common_children(meta_data_sample_entry, sample_description);
  // A 'uri ' child is accepted only on a 'urim' entry; on any other it is a media error.
  if (sample_description.uri__ != sample_description.last) {
    ORVEX_MEDIA_CHECK(meta_data_sample_entry.fourcc_ == FOURCC_urim, "a URI metadata sample entry is not 'urim'");
    uri__i const uri(*sample_description.uri__);
    dynamic_cast<uri_meta_sample_entry_t&>(meta_data_sample_entry).uri_ =
        read_full_box_string(*sample_description.uri__);
  }
}

sample_entry_ptr stsd_parse_sample_entry(uint8_t stsd_version, box_t const& box,
                                         uint32_t handler_type) {
  // The class comes from the handler type and the box's own code, before any byte is read.
  sample_entry_ptr entry = create_sample_entry(handler_type, box_type(box));
  uint8_t const* const payload = box.get_payload_data();
  uint64_t const size = box.get_payload_size();
  // Six reserved bytes and the data reference index come first.
  ORVEX_MEDIA_CHECK(size >= 8, "SampleEntry box: its size does not hold its fields");
  // The first 6 payload bytes are reserved; the index follows them.
  uint16_t const data_reference_index = read_16(payload + 6);
  // An index of 0 is stored as 1.
  entry->data_reference_index_ = data_reference_index != 0 ? data_reference_index : 1;

  // Dispatch goes by the created class, so an unknown entry under any handler keeps its raw body.
  sample_entry_t* const e = entry.get();
  if (auto* video = dynamic_cast<video_sample_entry_t*>(e)) {
    stsd_parse_vide(*video, payload, size);
  } else if (auto* audio = dynamic_cast<audio_sample_entry_t*>(e)) {
    stsd_parse_soun(stsd_version, *audio, payload, size);
  } else if (auto* plain_text = dynamic_cast<plain_text_sample_entry_t*>(e)) {
    stsd_parse_text(*plain_text, payload, size);
  } else if (auto* tx3g = dynamic_cast<text_sample_entry_t*>(e)) {
    parse_tx3g(*tx3g, payload, size);
  } else if (auto* subtitle = dynamic_cast<subtitle_sample_entry_t*>(e)) {
    stsd_parse_subt(*subtitle, payload, size);
  } else if (auto* meta = dynamic_cast<meta_data_sample_entry_t*>(e)) {
    stsd_parse_meta(*meta, payload, size);
  } else if (auto* unknown = dynamic_cast<unknown_sample_entry_t*>(e)) {
    // The body after the 8-byte header is kept as it is.
    unknown->body_.assign(payload + 8, payload + size);
  }
  // The entry returned is shared, as created by create_sample_entry.
  return entry;
}

}  // namespace orvex
