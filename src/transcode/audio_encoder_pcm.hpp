// The PCM encoder at the end of an audio chain whose target is lpcm: cuts
// the 16-bit sound it pulls into samples of 1024 frames (little-endian,
// interleaved) and is the sample source of the output track.
#pragma once

#include "audio_base.hpp"
#include "mp4_sample_source.hpp"

namespace orvex::audio {

// Refuses, before any library is opened, a target of no channels or a rate
// of 0 (ORVEX_415, the reference's bytes), and one of more channels than the
// decoders give, 8 (ORVEX_NOT_IMPLEMENTED).
void check_pcm_encoder_target(audio_sample_entry_t const& target);

// Checks the target (check_pcm_encoder_target) first.
sample_source_ptr_t make_pcm_encoder(session_t session, filter_ptr_t input,
                                     audio_sample_entry_t const& target);

}  // namespace orvex::audio
