// The AAC encoder at the end of an audio chain: encodes the 16-bit sound it
// pulls with fdk-aac (loaded at run time) and is the sample source of the
// output track, whose sample description is a copy of the target's. It runs
// only when the library reproduces the target's AudioSpecificConfig exactly.
#pragma once

#include "aac_util.hpp"
#include "audio_base.hpp"
#include "mp4_sample_source.hpp"

namespace orvex::audio {

// The encoder's policy over a target's AudioSpecificConfig, asked before any
// library is opened. It refuses (ORVEX_415, the reference's bytes) a
// damaged configuration (aac_config_damage, or fields cut short), a rate
// outside the encoder's table or escape-coded, SBR at other than twice the
// core rate; and (ORVEX_NOT_IMPLEMENTED, by name) an object type other than
// AAC LC, HE-AAC and HE-AACv2, a layout other than channel configurations 1
// to 7, 960-sample frames. Otherwise it gives the library's settings.
struct aac_encoder_setup_t {
  audio_specific_config_t config_;
  uint32_t audio_object_type_ = 0;  // 2, 5 or 29 (AACENC_AOT)
  uint32_t sample_rate_ = 0;        // the output rate (AACENC_SAMPLERATE)
  int channel_mode_ = 0;            // a CHANNEL_MODE of fdk-aac (AACENC_CHANNELMODE)
};
aac_encoder_setup_t aac_encoder_setup(audio_sample_entry_t const& target);

// Sets up from aac_encoder_setup first. A library refusal of a checked
// configuration while the encoder is set up is ORVEX_NOT_IMPLEMENTED.
sample_source_ptr_t make_aac_encoder(session_t session, filter_ptr_t input,
                                     audio_sample_entry_t const& target);

// The text of an fdk-aac encoder result.
char const* aac_encoder_error_string(int error);

}  // namespace orvex::audio
