// The sample-rate filter of an audio chain: converts 16-bit sound by a fixed
// ratio (numerator / denominator = output rate / input rate) with
// libsamplerate, loaded at run time.
#pragma once

#include "audio_base.hpp"
#include "pipeline_config.hpp"

namespace orvex::audio {

filter_ptr_t create_samplerate_filter(session_t session, filter_ptr_t input, uint32_t channels,
                                      samplerate_filter_config_t const& config);

}  // namespace orvex::audio
