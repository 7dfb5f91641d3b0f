/*
 * Builds text and numbers that describe a track's sample entries. get_codecs_string picks a branch
 * from the entry's original fourcc and appends the fields of that codec's configuration record,
 * or, for 'mp4a', the first audio object type of the codec private data. describe_track builds one
 * log line from the handler, data reference, bitrates, audio or visual properties, the codecs
 * string and each protection scheme. The audio helpers read a 'soun' track's first description to
 * get a format tag or a frame duration. Every visual branch needs its record, and record() fails a
 * media check when the record is missing.
 */
#include "ism_reader.hpp"

#include "aac_util.hpp"
#include "av1_util.hpp"
#include "avc_util.hpp"
#include "dvc_util.hpp"
#include "hvc_util.hpp"
#include "mp4_error.hpp"
#include "mp4_io.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_util.hpp"
#include "vpc_util.hpp"

#include <string>

namespace orvex {

namespace {

// Only the low byte is written, as two uppercase digits; higher bits are dropped, so 0x164 gives
// "64".
std::string hex2(uint32_t value) {
  static char const digits[] = "0123456789ABCDEF";
  return {digits[(value >> 4) & 15], digits[value & 15]};
}

// The Audio Object Type as the AudioSpecificConfig begins with it (5 bits,
// 31 escaping to 32 + 6 more bits): RFC 6381 names the first one written, so
// an explicitly signalled HE-AAC configuration reads 5 (or 29).
uint32_t first_audio_object_type(std::vector<uint8_t> const& config) {
  // Returns 0 for empty or truncated input, and the caller takes 0 to mean that no type is
  // written.
  if (config.empty()) return 0;
  uint32_t const type = config[0] >> 3;
  if (type != 31) return type;
  // Escape example: bytes 0xF8 0x20 give 31 in the top five bits, then ((0xF8 & 7) << 3) | (0x20
  // >> 5) = 1, so 32 + 1 = 33.
  if (config.size() < 2) return 0;
  return 32 + (((config[0] & 7u) << 3) | (config[1] >> 5));
}

// The formats whose samples carry length-prefixed NAL units; describe_track reports a length field
// size only for these.
bool is_avc_or_hevc(uint32_t format) {
  switch (format) {
    case fourcc("avc1"): case fourcc("avc3"): case fourcc("dva1"): case fourcc("dvav"):
    case fourcc("dvh1"): case fourcc("dvhe"): case fourcc("hev1"): case fourcc("hvc1"):
      return true;
    default:
      return false;
  }
}

// The configuration record a visual entry of the format must carry.
template <typename T>
T const* record(sample_entry_t const& entry, owned_record<T> video_sample_entry_t::*member) {
  // A non-visual entry and a visual entry without the record both leave p null, so both fail the
  // same check.
  auto const* const video = dynamic_cast<video_sample_entry_t const*>(&entry);
  T const* const p = video != nullptr ? (video->*member).get() : nullptr;
  ORVEX_MEDIA_CHECK(p != nullptr, "sample entry '" + fourcc_to_string(entry.fourcc_) +
                                      "' is not a visual entry with its configuration record");
  return p;
}

}  // namespace

std::string get_codecs_string(sample_entry_t const& entry, int format, int version) {
  uint32_t const code = entry.get_original_fourcc();
  std::string text = fourcc_to_string(code);
  if (code == fourcc("avc1") || code == fourcc("avc3")) {
    avc::avcC_t const& avcC = *record(entry, &video_sample_entry_t::avcC_);
    // The decimal form raises the level to at least 30: profile 100 with level 31 gives
    // "avc1.100.31", and level 21 gives "avc1.100.30".
    if (format == 2 && version == 1) {
      text += "." + std::to_string(avcC.profile_) + "." + std::to_string(std::max<uint32_t>(avcC.level_, 30));
    } else {
      // Hex form: profile 0x64, compatibility 0 and level 0x1F give "avc1.64001F".
      text += "." + hex2(avcC.profile_) + hex2(avcC.profile_compatibility_) + hex2(avcC.level_);
    }
  } else if (code == fourcc("hev1") || code == fourcc("hvc1")) {
    text += "." + hvc::output_video_codec_format(*record(entry, &video_sample_entry_t::hvcC_));
  } else if (code == fourcc("dva1") || code == fourcc("dvav") || code == fourcc("dvh1") ||
             code == fourcc("dvhe")) {
    text += "." + dvc::output_video_codec_format(*record(entry, &video_sample_entry_t::dvcC_));
  } else if (code == fourcc("vp08") || code == fourcc("vp09") || code == fourcc("vp10")) {
    text += "." + vpc::output_video_codec_format(*record(entry, &video_sample_entry_t::vpcC_));
  } else if (code == fourcc("av01")) {
    text += "." + av1::output_video_codec_format(*record(entry, &video_sample_entry_t::av1C_));
  } else if (code == fourcc("mp4a")) {
    uint32_t const type = first_audio_object_type(entry.codec_private_data_);
    // With no readable type, the text stays the bare "mp4a".
    if (type != 0) text += ".40." + std::to_string(type);
  }
  return text;
}

uint16_t get_audio_tag(audio_sample_entry_t const& entry) {
  uint32_t const format = entry.get_original_fourcc();
  std::vector<uint8_t> const& config = entry.codec_private_data_;
  switch (format) {
    case fourcc("mp4a"): {
      // A config shorter than two bytes takes the same tag as any object type other than 1, 2, 5
      // or 29.
      if (config.size() < 2) return 0x0055;
      uint32_t const type = get_audio_specific_config(config).audio_object_type_;
      return type == 1 || type == 2 || type == 5 || type == 29 ? 0x00FF : 0x0055;
    }
    case fourcc("ac-3"): return 0x0092;
    case fourcc("ec-3"):
    case fourcc("dts+"): case fourcc("dts-"): case fourcc("dtsc"):
    case fourcc("dtse"): case fourcc("dtsh"): case fourcc("dtsl"):
      return 0xFFFE;
    case fourcc("wma "): {
      // The first two bytes hold a little-endian tag: bytes 0x61 0x01 give 0x0161. Any tag other
      // than 0x0161 or 0x0162, or a config under 18 bytes, yields 0.
      if (config.size() < 18) return 0;
      uint16_t const tag = static_cast<uint16_t>(config[0] | config[1] << 8);
      return tag == 0x0161 || tag == 0x0162 ? tag : 0;
    }
    default: return 0;
  }
}

audio_sample_entry_t const* get_audio_sample_entry(trak_t const& trak,
                                                   uint32_t sample_description_index) {
  // Calling this on a track that is not 'soun' fails the check rather than returning null.
  ORVEX_CHECK_IN(trak.mdia_.hdlr_.handler_type_ == FOURCC_soun, "orvex::get_audio_sample_entry");
  stsd_t::entry_ptr const& entry = trak_sample_entry(trak, sample_description_index);
  return dynamic_cast<audio_sample_entry_t const*>(entry.get());
}

uint32_t get_audio_frame_duration(trak_t const& trak) {
  // Only description 1 is used. Example: 1024 samples per frame at 48000 Hz in a 48000 timescale
  // gives 1024.
  audio_sample_entry_t const* const entry = get_audio_sample_entry(trak, 1);
  if (!entry) return 0;
  uint32_t const samplerate = entry->get_samplerate();
  if (samplerate == 0) return 0;
  return rescale_time(entry->get_samples_per_frame(), trak.mdia_.mdhd_.timescale_, samplerate);
}

bool has_kind(trak_t const& trak, std::string const& scheme_id_uri) {
  // Only the presence of the scheme URI counts; the kind's value is not compared.
  return trak.udta_.kinds_.count(scheme_id_uri) != 0;
}

bool has_text_handler(trak_t const& trak) {
  uint32_t const type = trak.mdia_.hdlr_.handler_type_;
  return type == fourcc("text") || type == fourcc("subt");
}

std::string describe_track(sample_entry_t const& entry, trak_t const& trak) {
  uint32_t const handler = trak.mdia_.hdlr_.handler_type_;
  std::string text = fourcc_to_string(handler) + "/" + fourcc_to_string(entry.get_original_fourcc());
  text += " dref=" + std::to_string(entry.data_reference_index_);
  data_entry_t const& data = trak.mdia_.minf_.dref_[entry.data_reference_index_];
  // Flag bit 1 marks media in the same file, which has no location to show; otherwise only the
  // part after the last slash or backslash is added.
  if (!(data.flags_ & 1)) {
    std::string const location = data.location_.to_string();
    std::size_t const slash = location.find_last_of("/\\");
    text += " (" + (slash == std::string::npos ? location : location.substr(slash + 1)) + ")";
  }
  text += " bitrate=" + std::to_string(entry.avg_bitrate_) + "/" + std::to_string(entry.max_bitrate_);
  // An entry of another kind than its handler is described by its code alone.
  auto const* const audio_entry = dynamic_cast<audio_sample_entry_t const*>(&entry);
  auto const* const video_entry = dynamic_cast<video_sample_entry_t const*>(&entry);
  // The properties are written only when the handler and the entry class agree.
  if (handler == fourcc("soun") && audio_entry != nullptr) {
    auto const& audio = *audio_entry;
    text += " tag=" + std::to_string(get_audio_tag(audio));
    text += " samplerate=" + std::to_string(audio.get_samplerate());
    text += " channels=" + std::to_string(audio.get_channel_count());
    text += " sample_size=" + std::to_string(audio.get_sample_size());
    text += " packet_size=" + std::to_string(audio.get_packet_size());
  } else if (handler == fourcc("vide") && video_entry != nullptr) {
    auto const& video = *video_entry;
    text += " size=" + std::to_string(video.width_) + "x" + std::to_string(video.height_);
    // Width and height start from the entry, and only an avcC or av1C record can change them; crop
    // appears only when they differ.
    uint32_t width = video.width_;
    uint32_t height = video.height_;
    if (video.avcC_) {
      avc::get_width_height(*video.avcC_, width, height);
    } else if (video.av1C_) {
      av1::get_width_height(*video.av1C_, width, height);
    }
    if (width != video.width_ || height != video.height_) {
      text += " crop=" + std::to_string(width) + "x" + std::to_string(height);
    }
    frac32_t const sar = video.get_pixel_aspect_ratio();
    frac32_t const dar = video.get_display_aspect_ratio();
    text += " sar=" + std::to_string(sar.x_) + ":" + std::to_string(sar.y_);
    text += " dar=" + std::to_string(dar.x_) + ":" + std::to_string(dar.y_);
    unsigned const nal_unit_length = video.get_nal_unit_length();
    // A length of 4 is not reported, so only other sizes such as 2 show up, e.g. "
    // nal_unit_length=2".
    if (is_avc_or_hevc(video.get_original_fourcc()) && nal_unit_length != 4) {
      text += " nal_unit_length=" + std::to_string(nal_unit_length);
    }
    // Format 2 with version 4 does not match the decimal AVC case, so AVC comes out in the hex
    // form.
    text += " codecs=" + get_codecs_string(entry, 2, 4);
  }
  // One " scheme=" item is added for each protection scheme, in the order stored.
  for (sinf_t const& sinf : entry.protection_schemes_) {
    text += " scheme=" + fourcc_to_string(sinf.schm_.scheme_type_);
  }
  return text;
}

}  // namespace orvex
