// The AAC decoder at the head of an audio chain: decodes the raw access
// units of the input track with fdk-aac (loaded at run time) into 16-bit
// buffers at the chain's channel count, dropping the priming frames (the
// first edit's media time and the library's own delay).
#pragma once

#include "audio_base.hpp"
#include "mp4_sample_source.hpp"

#include <cstdint>
#include <vector>

namespace orvex::audio {

filter_ptr_t make_aac_decoder(session_t session, sample_source_ptr_t source, uint32_t channels);

// Refuses an AudioSpecificConfig the decoder is not to be given: 501 for a
// valid one of a kind fdk-aac does not decode here (an object type other
// than AAC LC, HE-AAC and HE-AACv2, channel configuration 13), 415 for a
// damaged one (a reserved object type, rate index or channel configuration,
// channel configuration 0 without a whole program config element naming a
// channel, fields cut short). The decoder calls it before the library is
// loaded.
void check_aac_decoder_config(std::vector<uint8_t> const& config);

// The text of an fdk-aac decoder result, as the library's header gives it.
char const* aac_decoder_error_string(int error);

}  // namespace orvex::audio
