// The AAC decoder at the head of an audio chain: decodes the raw access
// units of the input track with fdk-aac (loaded at run time) into 16-bit
// buffers at the chain's channel count, dropping the priming frames (the
// first edit's media time and the library's own delay).
#pragma once

#include "aac_util.hpp"
#include "audio_base.hpp"
#include "mp4_sample_source.hpp"

#include <cstdint>
#include <string>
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

// A sample shorter than this holds no frame of sound (a channel element and
// its end take 32 bits at least): it is never given to the library, and a
// sample table that lists such sizes says so before any decoding.
inline constexpr uint64_t min_frame_bytes = 4;

// The longest run of samples that do not decode that is concealed, and how
// far all concealment may exceed what decodes, in seconds of the track.
inline constexpr uint64_t conceal_bound_seconds = 60;

// The refusal (its text, for ORVEX_415) of a run of `samples` samples in a
// row from decode time `dts` of a track of `timescale` that do not decode
// and last more than conceal_bound_seconds; `charged`: only at a frame or
// more for each sample the library was given.
std::string long_run_refusal(uint64_t samples, uint64_t dts, uint32_t timescale, bool charged);

// The text of an fdk-aac decoder result, as the library's header gives it.
char const* aac_decoder_error_string(int error);

}  // namespace orvex::audio
