/*
 * Reads, checks and writes MPEG-4 AudioSpecificConfig records held in audio_specific_config_t.
 * get_audio_specific_config reads the core type, sampling frequency and channel configuration,
 * then any explicitly signalled SBR/PS extension, then the GA or MPEG-1/2 specific part, and
 * finally any backward-compatible sync-word extension at the end of the data. aac_config_damage
 * inspects a parsed configuration and returns the first reason it cannot be used, or an empty
 * string. write_audio_specific_config writes only the core fields plus backward-compatible SBR/PS
 * sync extensions, padded to a whole byte.
 */
#include "aac_util.hpp"

#include "mp4_bit_writer.hpp"
#include "mp4_error.hpp"
#include "mp4_memory_reader.hpp"

#include <array>

namespace {

// Indexed by the 4-bit sampling_frequency_index, for example 4 gives 44100; 13 and 14 map to 0
// here, and 15 is the escape whose rate is read explicitly instead.
constexpr std::array<uint32_t, 16> sampling_frequencies = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
    16000, 12000, 11025, 8000,  7350,  0,     0,     0};

// Indexed by channel_configuration, for example 7 gives 8 channels; 0 and 8 to 15 give 0, and
// get_coded_channel_count handles 11 to 14 on its own.
constexpr std::array<uint32_t, 16> channel_counts = {0, 1, 2, 3, 4, 5, 6, 8,
                                                     0, 0, 0, 0, 0, 0, 0, 0};

constexpr uint32_t sync_extension_sbr = 0x2B7;
constexpr uint32_t sync_extension_ps = 0x548;

// These object types carry a GASpecificConfig after the common header.
bool is_ga_specific(uint32_t type) {
  return (type >= 1 && type <= 4) || type == 6 || type == 7 || type == 17 ||
         (type >= 19 && type <= 23);
}

bool is_mpeg_1_2(uint32_t type) { return type >= 32 && type <= 34; }

// A 5-bit value of 31 escapes to 32 plus 6 more bits, so 31 followed by 10 gives 42; results range
// from 0 to 95.
uint32_t read_object_type(orvex::bitstream_t& is) {
  uint32_t type = is.read_bits(5);
  return type == 31 ? 32 + is.read_bits(6) : type;
}

// An index and, for the escape 15, the explicit 24-bit frequency.
void read_frequency(orvex::bitstream_t& is, uint32_t& index, uint32_t& frequency) {
  // Indexes 13 and 14 yield 0 from the table; aac_config_damage reports them as reserved.
  index = is.read_bits(4);
  frequency = index == 15 ? is.read_bits(24) : sampling_frequencies[index];
}

// The channels of a program_config_element (ISO/IEC 14496-3 4.4.1.1); its
// byte alignment counts from the configuration's first bit.
void read_program_config(orvex::bitstream_t& is, orvex::aac_program_config_t& pce) {
  is.read_bits(4 + 2 + 4);  // element_instance_tag, object_type, sampling_frequency_index
  uint32_t const front = is.read_bits(4), side = is.read_bits(4), back = is.read_bits(4);
  uint32_t const lfe = is.read_bits(2), assoc = is.read_bits(3), cc = is.read_bits(4);
  if (is.read_bits(1)) is.read_bits(4);  // mono_mixdown_element_number
  if (is.read_bits(1)) is.read_bits(4);  // stereo_mixdown_element_number
  if (is.read_bits(1)) is.read_bits(3);  // matrix_mixdown_idx, pseudo_surround_enable
  // Each element adds two channels when its is_cpe bit is set and one otherwise, followed by a
  // 4-bit tag; one CPE and one SCE give 3.
  auto const channels = [&](uint32_t elements) {
    uint32_t count = 0;
    for (uint32_t i = 0; i != elements; ++i) {
      count += is.read_bits(1) ? 2 : 1;  // is_cpe
      is.read_bits(4);
    }
    return count;
  };
  uint32_t const front_channels = channels(front);
  uint32_t const side_channels = channels(side);
  uint32_t const back_channels = channels(back);
  // LFE and associated-data elements carry a 4-bit tag each; coupling-channel elements carry a
  // 1-bit flag plus a 4-bit tag.
  for (uint32_t i = 0; i != lfe + assoc; ++i) is.read_bits(4);
  for (uint32_t i = 0; i != cc; ++i) is.read_bits(5);
  // Rounds the bit index up to a multiple of 8, for example 45 becomes 48. This works because the
  // reader starts at the configuration's first byte.
  is.index_ = (is.index_ + 7) & ~7u;
  uint32_t const comment = is.read_bits(8);
  for (uint32_t i = 0; i != comment; ++i) is.read_bits(8);
  // The element is assigned only after every field has been read, so a read that throws leaves
  // program_config_ unassigned.
  pce = {true, front_channels, side_channels, back_channels, lfe};
}

// Only the frame length and, for channel configuration 0, the program config
// element change what the configuration reports; the rest is stepped over.
// A configuration that ends inside its program config element is read as
// far as it goes (the codec policies refuse it, the sample entries still
// read its rate).
bool read_ga_specific_config(orvex::bitstream_t& is, orvex::audio_specific_config_t& config) {
  uint32_t const type = config.audio_object_type_;
  config.frame_length_flag_ = is.read_bits(1);
  if (is.read_bits(1)) is.read_bits(14);  // dependsOnCoreCoder: coreCoderDelay
  uint32_t extension_flag = is.read_bits(1);
  // The flag is set before reading, so aac_config_damage still learns that an element was expected
  // even when reading it fails.
  if (config.channel_configuration_ == 0) {
    config.has_program_config_ = true;
    try {
      read_program_config(is, config.program_config_);
    } catch (orvex::exception const&) {
      // Returning false makes the caller return at once, skipping the sync-extension search.
      return false;
    }
  }
  if (type == 6 || type == 20) is.read_bits(3);  // layerNr
  // These fields follow only when extensionFlag is set, and their widths depend on the core type.
  if (extension_flag) {
    if (type == 22) is.read_bits(5 + 11);  // numOfSubFrame, layer_length
    if (type == 17 || type == 19 || type == 20 || type == 23) is.read_bits(3);
    is.read_bits(1);  // extensionFlag3
  }
  return true;
}

}  // namespace

// Outside the anonymous namespace so that a failed check names it plainly.
static void get_mpeg_1_2_specific_config(orvex::bitstream_t& is) {
  // The parse fails unless the extension bit is 0.
  uint32_t extension = is.read_bits(1);
  ORVEX_PARSE_CHECK(!extension);
}

namespace orvex {

// Indexes 13 to 15 give 0, as does any index of 16 or above.
uint32_t aac_sampling_frequency(uint32_t index) {
  return index < sampling_frequencies.size() ? sampling_frequencies[index] : 0;
}

// Only the first 13 entries are searched, so the zero entries never match; 22050 gives 7, while 0
// or an unlisted rate such as 50000 gives the escape 15.
uint32_t aac_sampling_frequency_index(uint32_t frequency) {
  for (uint32_t i = 0; i != 13; ++i)
    if (sampling_frequencies[i] == frequency) return i;
  return 15;
}

audio_specific_config_t::audio_specific_config_t(uint32_t object_type, uint32_t sample_rate,
                                                 uint32_t channel_configuration)
    : audio_object_type_(object_type),
      sampling_frequency_(sample_rate),
      channel_configuration_(channel_configuration) {
  // Object types 5 and 29 are stored as core 2 with SBR, with PS added for 29. sample_rate is
  // taken as the core rate and the SBR rate is doubled, so 24000 gives an extension of 48000 at
  // index 3.
  if (object_type == 5 || object_type == 29) {
    extension_audio_object_type_ = 5;
    sbr_present_flag_ = 1;
    ps_present_flag_ = object_type == 29 ? 1 : -1;
    audio_object_type_ = 2;
    extension_sampling_frequency_ = 2 * sample_rate;
    extension_sampling_frequency_index_ = aac_sampling_frequency_index(extension_sampling_frequency_);
  }
  sampling_frequency_index_ = aac_sampling_frequency_index(sample_rate);
}

// Reverses the constructor's folding: core 2 reports 29 with PS and 5 with SBR.
uint32_t audio_specific_config_t::get_audio_object_type() const {
  if (audio_object_type_ != 2) return audio_object_type_;
  if (ps_present_flag_ == 1) return 29;
  if (sbr_present_flag_ == 1) return 5;
  return 2;
}

uint32_t audio_specific_config_t::get_channel_count() const {
  return channel_configuration_ < channel_counts.size() ? channel_counts[channel_configuration_] : 0;
}

// With SBR present, the output rate is the extension rate, not the core rate.
uint32_t audio_specific_config_t::get_sample_rate() const {
  return sbr_present_flag_ == 1 ? extension_sampling_frequency_ : sampling_frequency_;
}

audio_specific_config_t get_audio_specific_config(std::vector<uint8_t> const& data) {
  // An empty record is rejected before any bit is read.
  ORVEX_PARSE_CHECK(!data.empty() && "Missing AudioSpecificConfig");
  bitstream_t is(data.data(), data.data() + data.size());
  audio_specific_config_t config;

  config.audio_object_type_ = read_object_type(is);
  read_frequency(is, config.sampling_frequency_index_, config.sampling_frequency_);
  config.channel_configuration_ = is.read_bits(4);

  // Explicit (hierarchical) signalling: the extension comes first, the core
  // type follows.
  if (config.audio_object_type_ == 5 || config.audio_object_type_ == 29) {
    config.extension_audio_object_type_ = 5;
    config.sbr_present_flag_ = 1;
    config.ps_present_flag_ = config.audio_object_type_ == 29 ? 1 : -1;
    config.sbr_signalling_ = aac_signalling_t::explicit_type;
    if (config.ps_present_flag_ == 1) config.ps_signalling_ = aac_signalling_t::explicit_type;
    // In explicit signalling, the extension rate precedes the core object type.
    read_frequency(is, config.extension_sampling_frequency_index_,
                   config.extension_sampling_frequency_);
    config.audio_object_type_ = read_object_type(is);
  }

  // Object types that are neither GA nor MPEG-1/2 have no specific part read, so the sync-word
  // search starts right after the header.
  if (is_ga_specific(config.audio_object_type_)) {
    if (!read_ga_specific_config(is, config)) return config;
  } else if (is_mpeg_1_2(config.audio_object_type_))
    get_mpeg_1_2_specific_config(is);

  // Backward-compatible signalling: sync words after the core configuration.
  if (config.extension_audio_object_type_ != 5 && bits_to_decode(is) >= 16) {
    // The 11 bits are consumed even when they do not match; the configuration is then returned as
    // read so far.
    if (is.read_bits(11) != sync_extension_sbr) return config;
    config.extension_audio_object_type_ = read_object_type(is);
    // An extension type other than 5 stops the parse, leaving sbr_present_flag_ unchanged.
    if (config.extension_audio_object_type_ != 5) return config;
    config.sbr_present_flag_ = static_cast<int32_t>(is.read_bits(1));
    if (config.sbr_present_flag_ == 1) {
      config.sbr_signalling_ = aac_signalling_t::sync_extension;
      read_frequency(is, config.extension_sampling_frequency_index_,
                     config.extension_sampling_frequency_);
      // At least 12 bits are needed: 11 for the PS sync word and 1 for its flag.
      if (bits_to_decode(is) >= 12 && is.read_bits(11) == sync_extension_ps) {
        config.ps_present_flag_ = static_cast<int32_t>(is.read_bits(1));
        if (config.ps_present_flag_ == 1) config.ps_signalling_ = aac_signalling_t::sync_extension;
      }
    }
  }
  return config;
}

// Channel configuration 0 counts channels from the program config element only if that element was
// fully read; 11 to 14 have fixed counts; every other value goes through the table.
uint32_t audio_specific_config_t::get_coded_channel_count() const {
  switch (channel_configuration_) {
    case 0: return has_program_config_ && program_config_.read_ ? program_config_.get_channel_count() : 0;
    case 11: return 7;
    case 12: case 14: return 8;
    case 13: return 24;
    default: return get_channel_count();
  }
}

// An empty name means no label is printed, so 6 gives "channel configuration 6 (5.1)". Only
// configuration 0 with a fully read element lists its channel counts.
std::string audio_specific_config_t::describe_layout() const {
  static constexpr char const* names[16] = {"",    "mono", "stereo", "3.0", "4.0", "5.0", "5.1", "7.1",
                                            "",    "",     "",       "6.1", "7.1", "22.2", "7.1 with top front", ""};
  std::string text = "channel configuration " + std::to_string(channel_configuration_);
  if (channel_configuration_ < 16 && names[channel_configuration_][0] != '\0')
    return text + " (" + names[channel_configuration_] + ")";
  if (channel_configuration_ != 0 || !has_program_config_ || !program_config_.read_) return text;
  aac_program_config_t const& pce = program_config_;
  return text + " with a program config element of " + std::to_string(pce.front_) + " front, " +
         std::to_string(pce.side_) + " side, " + std::to_string(pce.back_) + " back and " +
         std::to_string(pce.lfe_) + " LFE channels";
}

namespace {

std::string frequency_damage(char const* what, uint32_t index, uint32_t frequency) {
  if (index == 13 || index == 14) return std::string(what) + " index " + std::to_string(index) + " is reserved";
  if (index == 15 && frequency == 0) return std::string("its explicit ") + what + " is 0";
  return {};
}

}  // namespace

// The checks run in order and the first failure is returned; core types 5 or 29 appear here only
// when explicit signalling was followed by a second 5 or 29.
std::string aac_config_damage(audio_specific_config_t const& config) {
  // 0, 18 and those past 45 are reserved; 31 is the escape itself.
  uint32_t const type = config.audio_object_type_;
  if (type == 0 || type == 18 || type == 31 || type > 45)
    return "audio object type " + std::to_string(type) + " is reserved";
  // The core after SBR or PS signalled first: SBR and PS extend a core, they
  // are none.
  if (type == 5 || type == 29) return "audio object type " + std::to_string(type) + " as the core of SBR";
  std::string why = frequency_damage("sampling frequency", config.sampling_frequency_index_,
                                     config.sampling_frequency_);
  // The SBR rate is checked only when the core rate passed.
  if (why.empty() && config.sbr_present_flag_ == 1)
    why = frequency_damage("SBR sampling frequency", config.extension_sampling_frequency_index_,
                           config.extension_sampling_frequency_);
  if (!why.empty()) return why;
  uint32_t const channels = config.channel_configuration_;
  if ((channels >= 8 && channels <= 10) || channels == 15)
    return "channel configuration " + std::to_string(channels) + " is reserved";
  if (config.has_program_config_) {
    if (!config.program_config_.read_) return "it ends inside its program config element";
    if (config.program_config_.get_channel_count() == 0) return "its program config element names no channel";
  }
  // Parametric stereo needs a mono core, so channel configuration 2, with 2 channels, is reported.
  if (config.ps_present_flag_ == 1 && config.get_coded_channel_count() != 1)
    return "parametric stereo over " + config.describe_layout() + ": its core must be mono (1)";
  return {};
}

// SBR and PS are always written as backward-compatible sync extensions, even if they were read
// through explicit signalling.
std::vector<uint8_t> write_audio_specific_config(audio_specific_config_t const& config) {
  // Fields wider than their syntax would be cut silently into another record.
  ORVEX_CHECK(config.audio_object_type_ < 32 + 64);
  ORVEX_CHECK(config.sampling_frequency_index_ < 16);
  ORVEX_CHECK(config.channel_configuration_ < 16);
  ORVEX_CHECK(config.extension_sampling_frequency_index_ < 16);

  // The largest record is 103 bits, which rounds up to 13 bytes, so 32 bytes is always enough.
  uint8_t buffer[32];
  mem_writer_t sink(buffer, buffer + sizeof buffer);
  bit_writer_t os(sink);

  uint32_t type = config.audio_object_type_;
  if (type >= 32) {
    os.write_bits(5, 31);
    os.write_bits(6, type - 32);
  } else {
    os.write_bits(5, type);
  }
  os.write_bits(4, config.sampling_frequency_index_);
  if (config.sampling_frequency_index_ == 15) {
    ORVEX_CHECK(config.sampling_frequency_ < (1u << 24));
    os.write_bits(24, config.sampling_frequency_);
  }
  os.write_bits(4, config.channel_configuration_);

  // GA types write frameLengthFlag, dependsOnCoreCoder and extensionFlag as 0, and no program
  // config element is written.
  if (is_ga_specific(type))
    os.write_bits(3, 0);  // frameLengthFlag, dependsOnCoreCoder, extensionFlag
  else if (is_mpeg_1_2(type))
    os.write_bits(1, 0);

  if (config.sbr_present_flag_ == 1 || config.ps_present_flag_ == 1) {
    // Only a recognised extension is written; any other read is dropped.
    ORVEX_CHECK(config.extension_audio_object_type_ < 32);
    os.write_bits(11, sync_extension_sbr);
    os.write_bits(5, config.extension_audio_object_type_);
    // Only the low bit of sbr_present_flag_ is written.
    os.write_bits(1, static_cast<uint32_t>(config.sbr_present_flag_) & 1);
    if (config.sbr_present_flag_ != 0) {
      os.write_bits(4, config.extension_sampling_frequency_index_);
      if (config.extension_sampling_frequency_index_ == 15) {
        ORVEX_CHECK(config.extension_sampling_frequency_ < (1u << 24));
        os.write_bits(24, config.extension_sampling_frequency_);
      }
    }
    // The PS sync word and its flag follow the SBR fields inside the same extension.
    if (config.ps_present_flag_ == 1) {
      os.write_bits(11, sync_extension_ps);
      os.write_bits(1, 1);
    }
  }
  while (!byte_aligned(os)) os.write_bit(0);
  return {buffer, sink.current_};
}

}  // namespace orvex
