// The AAC decoder at the head of an audio chain: decodes the raw access
// units of the input track with fdk-aac (loaded at run time) into 16-bit
// buffers at the chain's channel count, dropping the priming frames (the
// first edit's media time and the library's own delay).
#pragma once

#include "audio_base.hpp"
#include "mp4_sample_source.hpp"

namespace orvex::audio {

filter_ptr_t make_aac_decoder(session_t session, sample_source_ptr_t source, uint32_t channels);

// The text of an fdk-aac decoder result, as the library's header gives it.
char const* aac_decoder_error_string(int error);

}  // namespace orvex::audio
