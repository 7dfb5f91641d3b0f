// Field readers shared by every box view: big-endian numbers, zero-terminated
// texts, four-character codes, the extended types of uuid boxes, and the
// rescaling of times between timescales.
#pragma once

#include "mp4_box_iterator.hpp"
#include "mp4_uri.hpp"
#include "mp4_util.hpp"

#include <map>
#include <iosfwd>
#include <memory>
#include <optional>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvex {

// A four-character code as the 32-bit big-endian number its letters spell.
constexpr uint32_t fourcc(char const (&s)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
}

// Codes that several units test for.
inline constexpr uint32_t FOURCC_avc1 = fourcc("avc1");
inline constexpr uint32_t FOURCC_avc3 = fourcc("avc3");
inline constexpr uint32_t FOURCC_moof = fourcc("moof");
inline constexpr uint32_t FOURCC_soun = fourcc("soun");
inline constexpr uint32_t FOURCC_vide = fourcc("vide");

inline uint8_t read_8(uint8_t const* p) { return p[0]; }

inline uint16_t read_16(uint8_t const* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t read_24(uint8_t const* p) {
  return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

inline uint32_t read_32(uint8_t const* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline uint64_t read_64(uint8_t const* p) {
  return static_cast<uint64_t>(read_32(p)) << 32 | read_32(p + 4);
}

inline uint128_t read_128(uint8_t const* p) { return {read_64(p), read_64(p + 8)}; }

// Extended types of the uuid boxes the views recognise.
inline constexpr uint128_t mp4_uuid_piff_senc{0xa2394f525a9b4f14, 0xa2446c427c648df4};
inline constexpr uint128_t mp4_uuid_piff_tenc{0x8974dbce7be74c51, 0x84f97148f9882554};
inline constexpr uint128_t mp4_uuid_piff_pssh{0xd08a4f1810f34a82, 0xb6c832d8aba183d3};
inline constexpr uint128_t mp4_uuid_tfxd{0x6d1d9b0542d544e6, 0x80e2141daff757b2};
inline constexpr uint128_t mp4_uuid_tfrf{0xd4807ef2ca394695, 0x8e5426cb9e46a79f};

// Sub-sample information: per sample (1-based index) its sub-samples.
struct subs_t {
  struct subsample_t {
    uint32_t size_ = 0;
    uint8_t priority_ = 0;
    uint8_t discardable_ = 0;
    uint32_t codec_specific_parameters_ = 0;
    uint32_t slice_data_offset_ = 0;  // in bits; not part of the box, 0 when read
  };
  using subsamples_t = std::vector<subsample_t>;
  struct entry_t {
    uint32_t sample_index_;  // 1-based
    subsamples_t subsamples_;
  };

  // Records a sample's sub-samples; a list equal to the last one stored is
  // not stored again. A size above 65535 switches to version 1.
  void insert(uint32_t sample_index, subsamples_t const& subsamples);

  uint8_t version_ = 0;
  std::vector<entry_t> entries_;
};

// The big-endian value of the n bytes at p for n = 0, 1, 2, 3, 4 or 8; any
// other n throws std::runtime_error("read_n").
uint64_t read_n(uint8_t const* p, uint32_t n);

// The text from first up to the first zero byte before last; a range
// without a zero byte is a failed check.
std::string read_string(uint8_t const* first, uint8_t const* last);
// The same rule, assigning into an existing field (the sample-entry form,
// whose failure names "Invalid zero-terminated string" as its function).
void read_string(uint8_t const* first, uint8_t const* last, std::string& text);

// a in timescale c converted to timescale b, rounded down; when b < c the
// value is first increased by 1. A result beyond 64 bits is refused
// (ORVEX_415 "Time out of range").
uint64_t rescale(uint64_t a, uint32_t b, uint32_t c);

// a * b / c with a 64-bit product; a result above 32 bits is a failed check.
uint32_t rescale_time(uint32_t a, uint32_t b, uint32_t c);

// ===================================================================== model
//
// The movie, track and fragment structures in memory: plain values that
// every stage passes around and the box writer serialises. Times are
// unsigned 64-bit counts; UINT64_MAX marks an unknown duration.

struct ftyp_t;  // the brand context of the box writers
struct sample_entry_t;
struct trak_i;
struct mdia_i;
struct minf_i;
struct stbl_i;
struct dinf_i;
struct edts_i;
struct tenc_i;
struct prft_i;
struct emsg_i;

// ------------------------------------------------------------ protection

// One protection scheme of a sample entry.
struct sinf_t {
  struct schm_t {
    uint32_t scheme_type_ = 0;
    uint16_t scheme_version_major_ = 0;
    uint16_t scheme_version_minor_ = 0;
    std::string scheme_uri_;
  };

  sinf_t() = default;
  // From the frma, schm and schi children of a sinf box. The scheme URI is
  // not read; the schi payload is kept as it is.
  sinf_t(box_reader::box_t const& frma, box_reader::box_t const& schm,
         box_reader::box_t const& schi);

  uint32_t original_format_ = 0;
  schm_t schm_;
  std::vector<uint8_t> schi_;
};

// Track encryption defaults.
struct tenc_t {
  tenc_t() = default;
  explicit tenc_t(tenc_i const& tenc);

  uint8_t version_ = 0;
  uint8_t crypt_byte_block_ = 0;
  uint8_t skip_byte_block_ = 0;
  uint8_t is_protected_ = 0;
  uint8_t per_sample_iv_size_ = 0;
  uint128_t default_kid_{0, 0};
  uint8_t constant_iv_size_ = 0;
  std::vector<uint8_t> constant_iv_;
};

// One sample's auxiliary entry in memory.
struct cenc_sample_auxiliary_data_format_t {
  struct subsample_t {
    uint16_t bytes_of_clear_data_;
    uint32_t bytes_of_protected_data_;
  };
  // Adds clear then protected bytes: clear runs are split at 65535 and
  // packed into the last pair while it has no protected bytes.
  void add_subsample(uint32_t clear, uint32_t protected_bytes);

  uint128_t iv_{0, 0};  // an 8-byte IV takes the high half
  std::vector<subsample_t> subsamples_;
};

// Record flag 0x2: the entries carry sub-sample lists.
inline constexpr uint32_t SENC_USE_SUBSAMPLE_ENCRYPTION = 0x2;

// The sample-encryption record of a track fragment or sample table: the
// flags word (version 0) and one serialised auxiliary entry per sample.
struct senc_t {
  uint32_t flags_ = 0;
  std::vector<std::vector<uint8_t>> entries_;
};

// --------------------------------------------------- descriptions, references

// One data reference: flags bit 0x1 means self-contained (empty location).
struct data_entry_t {
  data_entry_t() = default;
  explicit data_entry_t(url_t const& location) : flags_(0), location_(location) {}
  // From a url or urn child of a dref box.
  explicit data_entry_t(box_reader::box_t const& box);

  uint32_t flags_ = 1;
  std::string name_;
  url_t location_;
};

// Data references, addressed by 1-based data_reference_index.
struct dref_t {
  dref_t() = default;
  // From a data information box: one entry per child of its dref.
  explicit dref_t(dinf_i const& dinf);

  data_entry_t& operator[](uint32_t data_reference_index);
  data_entry_t const& operator[](uint32_t data_reference_index) const;
  // The index of an equal entry, else of the appended copy.
  uint32_t insert(data_entry_t const& entry);

  std::vector<data_entry_t> table_;
};

// Rewrites every location against the media URL: self-contained entries
// name the media itself, relative ones are resolved. A location that would
// leave the media's own origin (another host or scheme, a local file from a
// remote medium, any external entry of a body or data URL) is refused with
// ORVEX_415.
void resolve_dref_urls(dref_t& dref, url_t const& media_url);

// The most sample descriptions a track may list: each is parsed into an
// object far larger than its bytes, and no recording carries more than a
// few; more are refused, never cut (ffmpeg refuses the same count).
inline constexpr uint64_t max_sample_descriptions = 1024;

// Sample descriptions, addressed by 1-based sample_description_index. The
// entries are shared; copying the table (also on a move) clones each one.
struct stsd_t {
  using entry_ptr = std::shared_ptr<sample_entry_t>;

  stsd_t() = default;
  stsd_t(stsd_t const& other);
  stsd_t& operator=(stsd_t const& other);
  void swap(stsd_t& other) noexcept { sample_entries_.swap(other.sample_entries_); }

  entry_ptr& operator[](uint32_t sample_description_index);
  entry_ptr const& operator[](uint32_t sample_description_index) const;
  // The index of an equal entry (compared as audio, video or plain entry by
  // the handler type), else of the appended entry.
  uint32_t insert(uint32_t handler_type, entry_ptr entry);
  // As insert, but a compatible entry is replaced by a clone carrying the
  // larger bit rates (and, for AVC, the merged parameter sets).
  uint32_t merge(uint32_t handler_type, entry_ptr entry);

  std::vector<entry_ptr> sample_entries_;
};

// Three-way comparisons and merge predicates of sample entries.
struct audio_sample_entry_t;
struct video_sample_entry_t;
int compare_sample_entry_format(sample_entry_t const& a, sample_entry_t const& b);
int compare_sample_entry(sample_entry_t const& a, sample_entry_t const& b);
int compare_audio_sample_entry(audio_sample_entry_t const& a, audio_sample_entry_t const& b);
int compare_video_fields(video_sample_entry_t const& a, video_sample_entry_t const& b);
int compare_video_sample_entry(video_sample_entry_t const& a, video_sample_entry_t const& b);
bool merge_sample_entry_bitrates(sample_entry_t& a, sample_entry_t const& b);
bool audio_fields_equal(audio_sample_entry_t const& a, audio_sample_entry_t const& b);
bool merge_video_sample_entry(video_sample_entry_t& a, video_sample_entry_t const& b);

// --------------------------------------------------------------- the track

struct tkhd_t {
  uint32_t flags_ = 7;
  uint64_t creation_time_ = 0;
  uint64_t modification_time_ = 0;
  uint32_t track_id_ = 0;
  uint64_t duration_ = 0;
  int16_t layer_ = 0;
  int16_t alternate_group_ = 0;
  uint16_t volume_ = 0;  // 8.8
  int32_t matrix_[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
  uint32_t width_ = 0;   // 16.16
  uint32_t height_ = 0;  // 16.16
};

struct tref_t {
  struct entry_t {
    uint32_t type_;
    std::vector<uint32_t> track_ids_;
  };
  tref_t() = default;
  explicit tref_t(box_reader::box_t const& tref);
  std::vector<entry_t> entries_;
};

struct mdhd_t {
  uint64_t creation_time_ = 0;
  uint64_t modification_time_ = 0;
  uint32_t timescale_ = 10000000;
  uint64_t duration_ = 0;  // UINT64_MAX when unknown
  std::string language_ = "und";
};

struct hdlr_t {
  uint32_t handler_type_ = 0;
  std::string name_;
};

struct vmhd_t {
  uint16_t graphics_mode_ = 0;
  uint16_t opcolor_[3] = {0, 0, 0};
};
struct smhd_t {
  int16_t balance_ = 0;
};
struct sthd_t {};
struct hmhd_t {
  uint16_t max_pdu_size_ = 0;
  uint16_t avg_pdu_size_ = 0;
  uint32_t max_bitrate_ = 0;
  uint32_t avg_bitrate_ = 0;
};

// The sample tables of a track in memory. Tracks read from a file keep
// only their sample descriptions here; their tables stay in the file.
struct stbl_t {
  struct stts_entry_t {
    uint32_t sample_count_;
    uint32_t sample_delta_;
  };
  struct stsc_entry_t {
    uint32_t first_chunk_;  // from 0
    uint32_t samples_per_chunk_;
    uint32_t sample_description_index_;
  };
  struct stsz_t {
    uint32_t sample_size_ = 0;  // 0: sizes are listed
    uint32_t sample_count_ = 0;
    std::vector<uint32_t> sizes_;
  };
  struct stco_t {
    uint32_t type_ = fourcc("stco");  // or co64
    std::vector<uint64_t> offsets_;
  };
  struct ctts_entry_t {
    uint32_t sample_count_;
    int32_t offset_;
  };
  struct ctts_t {
    uint32_t version_ = 0;
    std::vector<ctts_entry_t> entries_;
  };

  stbl_t() = default;
  // The sample descriptions of a sample-table box; the other tables stay
  // empty (an AC-3 or E-AC-3 entry sets the constant sample size).
  stbl_t(stbl_i const& stbl, uint32_t handler_type);

  stsd_t stsd_;
  std::vector<stts_entry_t> stts_;
  std::vector<uint32_t> stss_;  // sample numbers from 0
  bool stss_all_sync_ = true;   // an empty stss_ means every sample is sync
  std::vector<stsc_entry_t> stsc_;
  stsz_t stsz_;
  stco_t stco_;
  ctts_t ctts_;
  subs_t subs_;
  senc_t senc_;
};

struct minf_t {
  explicit minf_t(uint32_t handler_type);
  minf_t(minf_i const& minf, uint32_t handler_type);

  std::shared_ptr<vmhd_t> vmhd_;
  std::shared_ptr<smhd_t> smhd_;
  std::shared_ptr<sthd_t> sthd_;
  std::shared_ptr<hmhd_t> hmhd_;
  dref_t dref_;
  stbl_t stbl_;
};

struct mdia_t {
  explicit mdia_t(uint32_t handler_type);
  explicit mdia_t(mdia_i const& mdia);

  mdhd_t mdhd_;
  hdlr_t hdlr_;
  std::string elng_;
  minf_t minf_;
};

struct edts_t {
  struct edit_t {
    uint64_t segment_duration_;
    int64_t media_time_;  // -1 for an empty edit
    int16_t media_rate_integer_;
    int16_t media_rate_fraction_;
  };
  edts_t() = default;
  explicit edts_t(edts_i const& edts);
  std::vector<edit_t> edits_;
};

struct udta_t {
  struct cprt_t {
    std::string language_;
    std::string notice_;
  };
  udta_t() = default;
  explicit udta_t(box_reader::box_t const& udta);
  std::vector<cprt_t> cprts_;
  // One value per scheme URI: adding a present scheme changes nothing.
  std::map<std::string, std::string> kinds_;
};

struct trak_t {
  trak_t(uint64_t creation_time, uint32_t handler_type);
  // A track from the boxes of a file (a private-text track comes out as
  // timed metadata).
  explicit trak_t(trak_i const& trak);

  tkhd_t tkhd_;
  tref_t tref_;
  mdia_t mdia_;
  edts_t edts_;
  udta_t udta_;
};

// The name every track built here gives its handler.
char const* default_handler_name(uint32_t handler_type);

// --------------------------------------------------------------- the movie

struct mvhd_t {
  uint32_t version_ = 1;
  uint32_t flags_ = 0;
  uint64_t creation_time_ = 0;
  uint64_t modification_time_ = 0;
  uint32_t timescale_ = 1;
  uint64_t duration_ = 0;
  uint32_t rate_ = 0x10000;   // 16.16
  uint16_t volume_ = 0x100;   // 8.8
  int32_t matrix_[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
  uint32_t next_track_id_ = 1;
};

struct ainf_t {
  uint32_t profile_version_ = 0x20313130;
  std::string apid_;
};

struct pssh_t {
  uint128_t system_id_{0, 0};
  std::vector<uint128_t> kids_;
  std::vector<uint8_t> data_;
};

struct trex_t {
  explicit trex_t(uint32_t track_id) : track_id_(track_id) {}
  uint32_t track_id_;
  uint32_t default_sample_description_index_ = 1;
  uint32_t default_sample_duration_ = 0;
  uint32_t default_sample_size_ = 0;
  uint32_t default_sample_flags_ = 0;
};

// Composition to decode timeline mapping ('cslg'), signed as in the box.
struct cslg_t {
  int64_t composition_to_dts_shift_ = 0;
  int64_t least_decode_to_display_delta_ = 0;
  int64_t greatest_decode_to_display_delta_ = 0;
  int64_t composition_start_time_ = 0;
  int64_t composition_end_time_ = 0;
};

// Track-extension properties: the track and its composition shifts. Other
// property boxes are not kept.
struct trep_t {
  trep_t() = default;
  explicit trep_t(uint32_t track_id) : track_id_(track_id) {}
  // Reads a 'trep' box; the first 'cslg' child counts.
  explicit trep_t(box_reader::box_t const& box);

  uint32_t track_id_ = 0;
  std::optional<cslg_t> cslg_;
};

struct mvex_t {
  uint64_t fragment_duration_ = UINT64_MAX;  // UINT64_MAX: no mehd
  std::vector<trex_t> trex_;
  std::vector<trep_t> trep_;
};

struct moov_t {
  explicit moov_t(uint64_t creation_time);

  mvhd_t mvhd_;
  ainf_t ainf_;
  std::vector<pssh_t> pssh_;
  std::vector<trak_t> traks_;
  mvex_t mvex_;
};

// A metadata box in memory.
struct meta_t {
  struct iloc_t {
    struct extent_t {
      uint64_t offset_;
      uint64_t length_;
    };
    struct item_t {
      uint32_t item_id_;
      uint16_t data_reference_index_;
      uint64_t base_offset_;
      std::vector<extent_t> extents_;
    };
    uint8_t version_ = 0;
    uint8_t offset_size_ = 0;
    uint8_t length_size_ = 0;
    uint8_t base_offset_size_ = 0;
    uint8_t index_size_ = 0;
    std::vector<item_t> items_;
  };
  explicit meta_t(uint32_t handler_type);

  hdlr_t hdlr_;
  dref_t dref_;
  iloc_t iloc_;
  std::string xml_;
};

// ----------------------------------------------------------- the fragment

inline constexpr uint32_t TFHD_BASE_DATA_OFFSET = 0x000001;
inline constexpr uint32_t TFHD_SAMPLE_DESCRIPTION_INDEX = 0x000002;
inline constexpr uint32_t TFHD_DEFAULT_SAMPLE_DURATION = 0x000008;
inline constexpr uint32_t TFHD_DEFAULT_SAMPLE_SIZE = 0x000010;
inline constexpr uint32_t TFHD_DEFAULT_SAMPLE_FLAGS = 0x000020;
inline constexpr uint32_t TFHD_DURATION_IS_EMPTY = 0x010000;
inline constexpr uint32_t TFHD_DEFAULT_BASE_IS_MOOF = 0x020000;

inline constexpr uint32_t TRUN_DATA_OFFSET = 0x000001;
inline constexpr uint32_t TRUN_FIRST_SAMPLE_FLAGS = 0x000004;
inline constexpr uint32_t TRUN_SAMPLE_DURATION = 0x000100;
inline constexpr uint32_t TRUN_SAMPLE_SIZE = 0x000200;
inline constexpr uint32_t TRUN_SAMPLE_FLAGS = 0x000400;
inline constexpr uint32_t TRUN_SAMPLE_COMPOSITION_TIME_OFFSETS = 0x000800;

struct tfhd_t {
  uint32_t flags_ = 0;
  uint32_t track_id_ = 0;
  uint64_t base_data_offset_ = 0;
  uint32_t sample_description_index_ = 0;
  uint32_t default_sample_duration_ = 0;
  uint32_t default_sample_size_ = 0;
  uint32_t default_sample_flags_ = 0;
};

struct trun_t {
  struct entry_t {
    uint32_t sample_duration_;
    uint32_t sample_size_;
    uint32_t sample_flags_;
    int32_t sample_composition_time_offset_;
  };
  trun_t(int32_t version, uint32_t flags) : version_(version), flags_(flags) {}
  // A non-zero offset sets the offsets flag; a negative one raises version 0 to 1.
  void append(uint32_t duration, uint32_t size, uint32_t flags, int32_t composition_offset);

  int32_t version_;
  uint32_t flags_;
  int32_t data_offset_ = 0;
  uint32_t first_sample_flags_ = 0;
  std::vector<entry_t> entries_;
};

struct traf_t {
  struct tfxd_t {
    uint64_t absolute_time_ = 0;
    uint64_t duration_ = 0;
  };
  struct tfrf_entry_t {
    uint64_t time_;
    uint64_t duration_;
  };
  explicit traf_t(uint32_t track_id) { tfhd_.track_id_ = track_id; }

  tfhd_t tfhd_;
  bool has_tfxd_ = false;
  tfxd_t tfxd_;
  uint64_t base_media_decode_time_ = UINT64_MAX;  // UINT64_MAX: none
  bool has_tfrf_ = false;
  std::vector<tfrf_entry_t> tfrf_;
  std::vector<uint8_t> trik_;
  subs_t subs_;
  senc_t senc_;
  std::unique_ptr<meta_t> meta_;
  std::vector<trun_t> truns_;
};

struct moof_t {
  // A new track fragment with the sample description index flag set.
  traf_t& add_traf(uint32_t track_id, uint32_t sample_description_index);

  uint32_t sequence_number_ = 0;
  // Owned on the heap: a track fragment keeps its address while it lives.
  std::vector<std::unique_ptr<traf_t>> trafs_;
};

struct prft_t {
  prft_t() = default;
  explicit prft_t(prft_i const& prft);
  uint32_t flags_ = 0;
  uint32_t reference_track_id_ = 0;
  uint64_t ntp_timestamp_ = 0;
  uint64_t media_time_ = 0;
};

inline bool operator==(prft_t const& a, prft_t const& b) {
  return a.flags_ == b.flags_ && a.reference_track_id_ == b.reference_track_id_ &&
         a.ntp_timestamp_ == b.ntp_timestamp_ && a.media_time_ == b.media_time_;
}

struct emsg_t {
  emsg_t() = default;
  // With every time in `timescale` units: version 0 adds its delta to the
  // base time, version 1 rescales its own presentation time. A message whose
  // own timescale is 0 is refused.
  emsg_t(emsg_i const& emsg, uint64_t base_media_decode_time, uint32_t timescale);
  // The form the fragment loader calls; the movie timescale takes no part.
  emsg_t(emsg_i const& emsg, uint64_t base_media_decode_time, uint32_t timescale,
         uint32_t movie_timescale)
      : emsg_t(emsg, base_media_decode_time, timescale) {
    (void)movie_timescale;
  }

  std::string scheme_id_uri_;
  std::string value_;
  uint32_t timescale_ = 0;
  uint64_t presentation_time_ = 0;
  uint64_t event_duration_ = UINT64_MAX;  // UINT64_MAX: unknown
  uint32_t id_ = 0;
  std::vector<uint8_t> message_data_;
};

// ========================================================== track helpers

// The entry of a 1-based sample description index (0 or beyond the table
// is a failed check).
sample_entry_t& get_sample_entry(trak_t const& trak, uint32_t sample_description_index);
// The same through stsd_t::operator[].
stsd_t::entry_ptr const& trak_sample_entry(trak_t const& trak, uint32_t sample_description_index);
// The handler matches and every sample entry has the format (as stored); a
// table that mixes the format with others is a failed check.
bool is_format(mdia_t const& mdia, uint32_t handler_type, uint32_t fourcc);
// Bit 0x1 of the data reference that the sample description names.
bool is_self_contained(trak_t const& trak, uint32_t sample_description_index);
// Handler 'priv', or 'text' named exactly "c35x Handler": a private-text
// track that is read as timed metadata.
bool is_c35x_track(mdia_i const& mdia);
// The JPEG output track: id 1, timescale 1, one 'jpeg' entry.
trak_t create_jpeg_trak(uint32_t width, uint32_t height, frac32_t pixel_aspect_ratio);

// Derives the tfhd defaults of a track fragment from its runs.
void traf_update(traf_t& traf);
uint64_t get_traf_duration(traf_t const& traf);
uint32_t get_trun_data_size(trun_t const& trun);
// Sorted by (flags, track id, NTP timestamp, media time), duplicates removed.
void sort_unique_prfts(std::vector<prft_t>& prfts);

// A time range [begin, end); UINT64_MAX as end is an open end.
using time_range_t = std::pair<uint64_t, uint64_t>;
// Shifts the range by the media time of the first edit that is not an empty
// leading edit; a begin of 0 and an open end stay as they are.
time_range_t apply_edit_list_offset(edts_t const& edts, time_range_t range);
std::ostream& operator<<(std::ostream& os, edts_t const& edts);
// "[begin,end>", UINT64_MAX spelled out.
std::string range_to_string(time_range_t range);
inline std::string range_to_string(uint64_t begin, uint64_t end) {
  return range_to_string(time_range_t(begin, end));
}

}  // namespace orvex
