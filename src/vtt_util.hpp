// WebVTT in ISO media: the rewrite of a sample so that every cue box carries
// a source identifier derived from its content, which lets the pieces of a
// cue that a cut splits over several samples be recognised as one cue.
#pragma once

#include "output_bucket.hpp"

namespace orvex {

// Replaces the list of one 'wvtt' sample by the same boxes in which every
// 'vttc' without a 'vsid' gets one: the FNV-1a hash of its payload and
// settings. Other boxes are kept by reference.
void vtt_sample_rewrite(buckets_ptr_t& sample);

}  // namespace orvex
