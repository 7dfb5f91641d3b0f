// The AudioSpecificConfig of MPEG-4 audio (the decoder-specific information
// of an mp4a entry's elementary stream descriptor) as a small value: read
// from bytes, built from type, rate and channel configuration, written back.
#pragma once

#include <cstdint>
#include <vector>

namespace orvex {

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
};

// Sampling frequency of a table index (0 for the reserved 13 and 14, and 15).
uint32_t aac_sampling_frequency(uint32_t index);
// The table index of a frequency, 15 when it has none.
uint32_t aac_sampling_frequency_index(uint32_t frequency);

// Empty input is a failed precondition; input shorter than its syntax is
// ORVEX_415 "Error parsing bitstream".
audio_specific_config_t get_audio_specific_config(std::vector<uint8_t> const& data);

// Refuses (ORVEX_415, naming the field and its value) a configuration with a
// rate no AAC stream has: a reserved sampling-frequency index (13 or 14), or
// an explicit (escape-coded) rate of 0, for the core or the SBR extension. A
// codec library handed such a rate divides by it.
void check_audio_specific_config(audio_specific_config_t const& config);

// SBR and PS go out through the sync extensions, padded with zero bits.
std::vector<uint8_t> write_audio_specific_config(audio_specific_config_t const& config);

}  // namespace orvex
