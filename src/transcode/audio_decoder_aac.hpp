// The AAC decoder at the head of an audio chain: decodes the raw access
// units of the input track with fdk-aac (loaded at run time) into 16-bit
// buffers at the chain's channel count, dropping the priming frames (the
// first edit's media time and the library's own delay).
#pragma once

#include "aac_util.hpp"
#include "audio_base.hpp"
#include "mp4_sample_source.hpp"

#include <cstdint>
#include <vector>

namespace orvex::audio {

filter_ptr_t make_aac_decoder(session_t session, sample_source_ptr_t source, uint32_t channels);

// The decoder's policy over an input's AudioSpecificConfig, asked before the
// library is loaded. It refuses what the decoder is not to be given: 415 for
// a damaged configuration (aac_config_damage, or fields cut short), 501 for
// a valid one it does not decode (an object type other than AAC LC, HE-AAC
// and HE-AACv2; 22.2; 960-sample frames) or a layout the library does not
// mix to the chain's `channels`. Otherwise it says how to set the library's
// output channels (-1: left alone; it takes only 1, 2, 6 and 8), and whether
// the decoder mixes down itself.
struct aac_decoder_setup_t {
  audio_specific_config_t config_;
  uint32_t coded_channels_ = 0;  // what the stream decodes to unmixed
  int min_output_channels_ = -1;
  int max_output_channels_ = -1;
  // Mixed down after the library, which fails on the frames of a layout a
  // program config element names when asked to mix it (to 1 or 2 only).
  bool own_mix_ = false;
};
aac_decoder_setup_t aac_decoder_setup(std::vector<uint8_t> const& config, uint32_t channels);

// The text of an fdk-aac decoder result, as the library's header gives it.
char const* aac_decoder_error_string(int error);

}  // namespace orvex::audio
