// The AudioSpecificConfig of MPEG-4 audio (the decoder-specific information
// of an mp4a entry's elementary stream descriptor) as a small value: read
// from bytes, built from type, rate and channel configuration, written back.
// This is the one reader of it: the AAC decoder's and encoder's policies
// (what each accepts) are questions asked of the value it fills.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

// How SBR or PS came to be signalled: not at all, by the object type before
// the core's (explicit, hierarchical), or by the sync extension after the
// core configuration (backward-compatible).
enum class aac_signalling_t : uint8_t { none, explicit_type, sync_extension };

// The channels a program config element names, by position; a pair element
// counts two. `read_` is false when the configuration ends inside it.
struct aac_program_config_t {
  bool read_ = false;
  uint32_t front_ = 0;
  uint32_t side_ = 0;
  uint32_t back_ = 0;
  uint32_t lfe_ = 0;
  uint32_t get_channel_count() const { return front_ + side_ + back_ + lfe_; }
};

struct audio_specific_config_t {
  audio_specific_config_t() = default;
  // HE-AAC (5) and HE-AACv2 (29) become AAC LC with an SBR extension at twice
  // the rate, which is how they are written (backward-compatible signalling).
  audio_specific_config_t(uint32_t object_type, uint32_t sample_rate,
                          uint32_t channel_configuration);

  // 29 for parametric stereo, 5 for SBR, else the stored type.
  uint32_t get_audio_object_type() const;
  uint32_t get_channel_count() const;
  // The SBR output rate when SBR is present, else the core rate.
  uint32_t get_sample_rate() const;

  uint32_t audio_object_type_ = 0;
  uint32_t sampling_frequency_index_ = 0;
  uint32_t sampling_frequency_ = 0;
  uint32_t channel_configuration_ = 0;
  int32_t sbr_present_flag_ = -1;  // -1 not signalled
  int32_t ps_present_flag_ = -1;
  uint32_t extension_audio_object_type_ = 0;
  uint32_t extension_sampling_frequency_index_ = 0;
  uint32_t extension_sampling_frequency_ = 0;
  // Frames of 960 samples instead of 1024 (GASpecificConfig).
  uint32_t frame_length_flag_ = 0;
  aac_signalling_t sbr_signalling_ = aac_signalling_t::none;
  aac_signalling_t ps_signalling_ = aac_signalling_t::none;
  // Read for channel configuration 0 of the GASpecificConfig types.
  bool has_program_config_ = false;
  aac_program_config_t program_config_;

  // The channels the stream decodes to: those its program config element
  // names for configuration 0, else those of the configuration (7 for 11,
  // 8 for 7, 12 and 14, 24 for 13); 0 when unknown or reserved. Parametric
  // stereo is not counted (its core is what is coded).
  uint32_t get_coded_channel_count() const;
  // The layout in words, for refusals: "channel configuration 6 (5.1)", or
  // the program config element's channels by position.
  std::string describe_layout() const;
};

// Why a configuration cannot describe any AAC stream, in words ("" when it
// can): a reserved object type, rate index or channel configuration, an
// explicit rate of 0 (core or SBR), channel configuration 0 without a whole
// program config element naming a channel, parametric stereo over a core
// that is not mono. The rules both codec policies share: a library handed
// such a value divides by it or fails mid-stream.
std::string aac_config_damage(audio_specific_config_t const& config);

// Sampling frequency of a table index (0 for the reserved 13 and 14, and 15).
uint32_t aac_sampling_frequency(uint32_t index);
// The table index of a frequency, 15 when it has none.
uint32_t aac_sampling_frequency_index(uint32_t frequency);

// Empty input is a failed precondition; input shorter than its syntax is
// ORVEX_415 "Error parsing bitstream".
audio_specific_config_t get_audio_specific_config(std::vector<uint8_t> const& data);

// SBR and PS go out through the sync extensions, padded with zero bits.
std::vector<uint8_t> write_audio_specific_config(audio_specific_config_t const& config);

}  // namespace orvex
