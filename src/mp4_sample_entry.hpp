// Sample entries: one sample description of a track, the box inside 'stsd'
// that names the coding format of its samples and carries the format's
// configuration. One class per kind of entry, made by create_sample_entry
// from the track's handler type and the entry's four-character code, filled
// from an entry box by stsd_parse_sample_entry and copied deeply by clone().
//
// Every format-dependent decision goes through get_original_fourcc(), so a
// protected entry ('encv', 'enca') behaves as the format it protects.
#pragma once

#include "avc_util.hpp"  // colr_t
#include "mp4_box_iterator.hpp"
#include "mp4_optional.hpp"
#include "mp4_util.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvex {

struct ftyp_t;
struct sinf_t;
struct trak_t;
class memory_writer;

namespace av1 { struct av1C_t; }
namespace avc { struct avcC_t; }
namespace dvc { struct dvcC_t; }
namespace hvc { struct hvcC_t; }
namespace vc1 { struct dvc1_t; }
namespace vpc { struct vpcC_t; }

struct sample_entry_t {
  explicit sample_entry_t(uint32_t code);
  sample_entry_t(sample_entry_t const& other);
  sample_entry_t& operator=(sample_entry_t const& other);
  virtual ~sample_entry_t() = 0;

  // A copy of the same class; parsed codec records are shared (owned_record).
  virtual std::unique_ptr<sample_entry_t> clone() const = 0;
  // The entry box (the 16-byte common header here) and its exact size.
  virtual uint64_t write(ftyp_t const& mp4_writer, memory_writer& writer) const;
  virtual uint64_t size(ftyp_t const& mp4_writer) const;

  // The format recorded by the first protection scheme, else fourcc_.
  uint32_t get_original_fourcc() const;

  uint32_t fourcc_;
  uint32_t data_reference_index_ = 1;
  std::vector<uint8_t> codec_private_data_;
  uint32_t buffer_size_ = 0;
  uint32_t max_bitrate_ = 0;
  uint32_t avg_bitrate_ = 0;
  std::vector<sinf_t> protection_schemes_;
  // Child boxes kept as read, headers included (audio entries only).
  std::vector<uint8_t> extra_boxes_;
};

using sample_entry_ptr = std::shared_ptr<sample_entry_t>;

// A parsed record, shared by the copies of its entry: a track's descriptions
// are copied per request and per stage, and a record may hold megabytes of
// parameter sets, so a copy shares it rather than copying it. It is read
// through const access only; edit() gives the entry a record of its own to
// change (copying it first when other entries share it). Absent when null.
template <typename T>
struct owned_record {
  owned_record() = default;
  owned_record(owned_record const& other);
  owned_record(owned_record&& other) noexcept;
  owned_record& operator=(owned_record const& other);
  owned_record& operator=(owned_record&& other) noexcept;
  ~owned_record();

  explicit operator bool() const { return p_ != nullptr; }
  T const& operator*() const { return *p_; }
  T const* operator->() const { return p_.get(); }
  T const* get() const { return p_.get(); }
  // Takes ownership of p (null makes the record absent).
  void reset(T* p = nullptr);
  // The record to change, this entry's alone; the record must be present.
  T& edit();

 private:
  std::shared_ptr<T> p_;
};

struct video_sample_entry_t : sample_entry_t {
  // The visual defaults, with the compressor name of the format.
  explicit video_sample_entry_t(uint32_t code);
  std::unique_ptr<sample_entry_t> clone() const override;
  uint64_t write(ftyp_t const& mp4_writer, memory_writer& writer) const override;
  uint64_t size(ftyp_t const& mp4_writer) const override;

  // Takes a decoder configuration: parses the format's record and derives
  // picture size, pixel aspect ratio and colour from it.
  void set_codec_private_data(uint32_t format, std::vector<uint8_t> const& bytes);
  // The Dolby Vision record; only single-track essence is accepted.
  void set_dvcC(std::vector<uint8_t> const& bytes);

  uint16_t get_width() const { return width_; }
  uint16_t get_height() const { return height_; }
  // The NAL length size of the AVC or HEVC record, 0 for other formats.
  unsigned get_nal_unit_length() const;
  frac32_t get_pixel_aspect_ratio() const { return pasp_; }
  // Stretches one side by the pixel aspect ratio, never shrinks.
  void apply_pixel_aspect_ratio(uint32_t& width, uint32_t& height) const;
  frac32_t get_display_aspect_ratio() const;

  uint16_t width_ = 0;
  uint16_t height_ = 0;
  uint32_t horiz_resolution_ = 0x00480000;
  uint32_t vert_resolution_ = 0x00480000;
  uint16_t frame_count_ = 1;
  std::string compressor_name_;
  uint16_t depth_ = 24;
  owned_record<av1::av1C_t> av1C_;
  owned_record<avc::avcC_t> avcC_;
  owned_record<vc1::dvc1_t> dvc1_;
  owned_record<dvc::dvcC_t> dvcC_;
  owned_record<hvc::hvcC_t> hvcC_;
  owned_record<vpc::vpcC_t> vpcC_;
  frac32_t pasp_{1, 1};  // hSpacing : vSpacing
  colr_t colr_;
};

struct audio_sample_entry_t : sample_entry_t {
  using sample_entry_t::sample_entry_t;
  std::unique_ptr<sample_entry_t> clone() const override;
  uint64_t write(ftyp_t const& mp4_writer, memory_writer& writer) const override;
  uint64_t size(ftyp_t const& mp4_writer) const override;

  // Takes a decoder configuration, derives bit rates from it and returns
  // the channel count it gives (also stored in channel_count_).
  unsigned set_codec_private_data(uint32_t format, std::vector<uint8_t> const& bytes);

  unsigned get_channel_count() const;
  unsigned get_samplerate() const;
  unsigned get_sample_size() const;
  unsigned get_packet_size() const;
  unsigned get_samples_per_frame() const;

  uint16_t channel_count_ = 2;
  uint16_t sample_size_ = 16;
  uint32_t samplerate_ = 0;  // Hz, an integer
  // The format flags of a QuickTime version 2 sound description
  // (PCM_FLAG_*). An 'lpcm' entry that has them is written in that layout,
  // the only one in which 'lpcm' says its byte order and sign; without them
  // it is written in the plain layout.
  optional<uint32_t> pcm_flags_;
};

// Format flags of a version 2 sound description; integers without
// PCM_FLAG_BIG_ENDIAN are stored least significant byte first.
constexpr uint32_t PCM_FLAG_FLOAT = 0x1;
constexpr uint32_t PCM_FLAG_BIG_ENDIAN = 0x2;
constexpr uint32_t PCM_FLAG_SIGNED_INTEGER = 0x4;
constexpr uint32_t PCM_FLAG_PACKED = 0x8;

struct plain_text_sample_entry_t : sample_entry_t {
  using sample_entry_t::sample_entry_t;
  std::unique_ptr<sample_entry_t> clone() const override;
};

struct simple_text_sample_entry_t : plain_text_sample_entry_t {
  using plain_text_sample_entry_t::plain_text_sample_entry_t;
  std::unique_ptr<sample_entry_t> clone() const override;
  uint64_t write(ftyp_t const& mp4_writer, memory_writer& writer) const override;
  uint64_t size(ftyp_t const& mp4_writer) const override;
  std::string content_encoding_;
  std::string mime_format_;
};

struct wvtt_sample_entry_t : plain_text_sample_entry_t {
  using plain_text_sample_entry_t::plain_text_sample_entry_t;
  std::unique_ptr<sample_entry_t> clone() const override;
  uint64_t write(ftyp_t const& mp4_writer, memory_writer& writer) const override;
  uint64_t size(ftyp_t const& mp4_writer) const override;
  std::string config_ = "WEBVTT";
};

// 3GPP timed text ('tx3g').
struct text_sample_entry_t : sample_entry_t {
  using sample_entry_t::sample_entry_t;
  std::unique_ptr<sample_entry_t> clone() const override;
  uint64_t write(ftyp_t const& mp4_writer, memory_writer& writer) const override;
  uint64_t size(ftyp_t const& mp4_writer) const override;

  uint32_t display_flags_ = 0;
  int8_t horizontal_justification_ = 0;
  int8_t vertical_justification_ = 0;
  std::array<uint8_t, 4> background_color_rgba_{};
  int16_t box_top_ = 0;
  int16_t box_left_ = 0;
  int16_t box_bottom_ = 0;
  int16_t box_right_ = 0;
  uint16_t start_char_ = 0;
  uint16_t end_char_ = 0;
  uint16_t font_id_ = 0;
  uint8_t face_style_flags_ = 0;
  uint8_t font_size_ = 0;
  std::array<uint8_t, 4> text_color_rgba_{};
};

struct hint_sample_entry_t : sample_entry_t {
  using sample_entry_t::sample_entry_t;
  std::unique_ptr<sample_entry_t> clone() const override;
};

struct adobe_mux_hint_sample_entry_t : hint_sample_entry_t {
  using hint_sample_entry_t::hint_sample_entry_t;
  std::unique_ptr<sample_entry_t> clone() const override;
  uint64_t write(ftyp_t const& mp4_writer, memory_writer& writer) const override;
  uint64_t size(ftyp_t const& mp4_writer) const override;

  uint16_t hint_track_version_ = 0;
  uint16_t highest_compatible_version_ = 0;
  uint16_t max_packet_size_ = 0;
  std::vector<std::array<uint8_t, 3>> records_;  // the 'amhp' entries
};

struct subtitle_sample_entry_t : sample_entry_t {
  using sample_entry_t::sample_entry_t;
  std::unique_ptr<sample_entry_t> clone() const override;
};

// 'stpp'
struct xml_subtitle_sample_entry_t : subtitle_sample_entry_t {
  using subtitle_sample_entry_t::subtitle_sample_entry_t;
  std::unique_ptr<sample_entry_t> clone() const override;
  uint64_t write(ftyp_t const& mp4_writer, memory_writer& writer) const override;
  uint64_t size(ftyp_t const& mp4_writer) const override;

  std::string namespace_ = "http://www.w3.org/ns/ttml";
  std::string schema_location_;
  std::string auxiliary_mime_types_;
  std::string content_type_;  // the 'mime' child
};

// 'sbtt'
struct text_subtitle_sample_entry_t : subtitle_sample_entry_t {
  using subtitle_sample_entry_t::subtitle_sample_entry_t;
  std::unique_ptr<sample_entry_t> clone() const override;
  uint64_t write(ftyp_t const& mp4_writer, memory_writer& writer) const override;
  uint64_t size(ftyp_t const& mp4_writer) const override;
  std::string content_encoding_;
  std::string mime_format_;
};

struct meta_data_sample_entry_t : sample_entry_t {
  using sample_entry_t::sample_entry_t;
  std::unique_ptr<sample_entry_t> clone() const override;
};

// 'metx'
struct xml_meta_data_sample_entry_t : meta_data_sample_entry_t {
  using meta_data_sample_entry_t::meta_data_sample_entry_t;
  std::unique_ptr<sample_entry_t> clone() const override;
  uint64_t write(ftyp_t const& mp4_writer, memory_writer& writer) const override;
  uint64_t size(ftyp_t const& mp4_writer) const override;
  std::string content_encoding_;
  std::string namespace_;
  std::string schema_location_;
};

// 'urim'
struct uri_meta_sample_entry_t : meta_data_sample_entry_t {
  using meta_data_sample_entry_t::meta_data_sample_entry_t;
  std::unique_ptr<sample_entry_t> clone() const override;
  uint64_t write(ftyp_t const& mp4_writer, memory_writer& writer) const override;
  uint64_t size(ftyp_t const& mp4_writer) const override;
  std::string uri_;
};

// Any entry this library does not model: its payload after the common header.
struct unknown_sample_entry_t : sample_entry_t {
  using sample_entry_t::sample_entry_t;
  std::unique_ptr<sample_entry_t> clone() const override;
  uint64_t write(ftyp_t const& mp4_writer, memory_writer& writer) const override;
  uint64_t size(ftyp_t const& mp4_writer) const override;
  std::vector<uint8_t> body_;
};

// The six DTS formats whose configuration is a 'ddts' box.
bool is_ddts_format(uint32_t format);

// A new entry of the class that the (handler type, code) pair selects; a
// code of the other kind under "vide" or "soun" (an "mp4a" under "vide")
// gives an unknown entry.
sample_entry_ptr create_sample_entry(uint32_t handler_type, uint32_t code);

// ------------------------------------------------------------ parsing

// One scan over the child boxes of an entry: the last box of each
// recognised type, and with `keep_others` every other child's bytes (boxes
// below 8 bytes are skipped); entries that drop them are not made to copy
// them, however large.
struct sample_entry_children_t {
  sample_entry_children_t(uint8_t const* first, uint64_t size, bool keep_others = false);

  box_reader::const_iterator last;
  box_reader::const_iterator av1C_, avcC_, btrt_, clap_, colr_, dac3_, ddts_, dec3_, dvc1_,
      dvcC_, esds_, hvcC_, mime_, pasp_, sinf_, srat_, udts_, uri__, vpcC_, vttC_, wave_, wfex_;
  std::vector<uint8_t> extra_boxes;
};

// The entry that one child box of 'stsd' describes. `stsd_version` is the
// stsd box's version byte.
sample_entry_ptr stsd_parse_sample_entry(uint8_t stsd_version, box_reader::box_t const& box,
                                         uint32_t handler_type);

void stsd_parse_vide(video_sample_entry_t& entry, uint8_t const* payload, uint64_t size);
void stsd_parse_soun(uint8_t stsd_version, audio_sample_entry_t& entry, uint8_t const* payload,
                     uint64_t size);
void stsd_parse_text(plain_text_sample_entry_t& entry, uint8_t const* payload, uint64_t size);
void stsd_parse_subt(subtitle_sample_entry_t& entry, uint8_t const* payload, uint64_t size);
void stsd_parse_meta(meta_data_sample_entry_t& entry, uint8_t const* payload, uint64_t size);

// Reads the stream descriptors of an 'esds' payload into the entry's buffer
// size and bit rates and returns the decoder-specific information (made up
// as an AudioSpecificConfig for MPEG audio without one).
std::vector<uint8_t> esds_read(sample_entry_t& entry, uint8_t const* payload, uint64_t size);

}  // namespace orvex
