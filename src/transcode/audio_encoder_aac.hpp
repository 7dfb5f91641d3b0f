// The AAC encoder at the end of an audio chain: encodes the 16-bit sound it
// pulls with fdk-aac (loaded at run time) and is the sample source of the
// output track, whose sample description is a copy of the target's. It runs
// only when the library reproduces the target's AudioSpecificConfig exactly.
#pragma once

#include "audio_base.hpp"
#include "mp4_sample_source.hpp"

namespace orvex::audio {

// Refuses, before any library is opened, a target the encoder cannot be set
// up from: a configuration that fails check_audio_specific_config, a rate
// outside the encoder's table or escape-coded, a channel configuration other
// than 1 to 7 (1 for parametric stereo), SBR at other than twice the core
// rate (ORVEX_415, the reference's bytes); an object type other than AAC LC,
// HE-AAC and HE-AACv2 (ORVEX_NOT_IMPLEMENTED).
void check_aac_encoder_target(audio_sample_entry_t const& target);

// Checks the target (check_aac_encoder_target) first. A library refusal of a
// checked configuration while the encoder is set up is ORVEX_NOT_IMPLEMENTED.
sample_source_ptr_t make_aac_encoder(session_t session, filter_ptr_t input,
                                     audio_sample_entry_t const& target);

// The text of an fdk-aac encoder result.
char const* aac_encoder_error_string(int error);

}  // namespace orvex::audio
