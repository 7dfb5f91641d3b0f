// The AAC encoder at the end of an audio chain: encodes the 16-bit sound it
// pulls with fdk-aac (loaded at run time) and is the sample source of the
// output track, whose sample description is a copy of the target's. It runs
// only when the library reproduces the target's AudioSpecificConfig exactly.
#pragma once

#include "audio_base.hpp"
#include "mp4_sample_source.hpp"

namespace orvex::audio {

sample_source_ptr_t make_aac_encoder(session_t session, filter_ptr_t input,
                                     audio_sample_entry_t const& target);

// The text of an fdk-aac encoder result.
char const* aac_encoder_error_string(int error);

}  // namespace orvex::audio
