// The audio side of the codec factories: a decoder for the input track's
// first sample description and an encoder for the target's, chosen by their
// four-character codes.
#pragma once

#include "audio_base.hpp"
#include "mp4_sample_source.hpp"

namespace orvex::audio {

// "mp4a" only (the codec table's one decoded audio code): the AAC decoder
// at `channels`. Any other code is ORVEX_NOT_IMPLEMENTED naming the codec; a
// first description that is not audio is ORVEX_415.
filter_ptr_t create_decoder(session_t const& session, sample_source_ptr_t sample_source, int channels);

// Refuses, before any library is opened, a target the encoder of its code
// cannot be set up from (check_pcm_encoder_target, aac_encoder_setup);
// any other code is ORVEX_NOT_IMPLEMENTED.
void check_encoder_target(audio_sample_entry_t const& target);

// "lpcm": the PCM encoder; "mp4a": the AAC encoder; else ORVEX_NOT_IMPLEMENTED.
sample_source_ptr_t create_encoder(session_t const& session, filter_ptr_t input,
                                   audio_sample_entry_t const& target);

}  // namespace orvex::audio
