// Counts of the steps of walks that hostile input could make grow faster
// than the input itself, per thread. Tests bound the work a case does by
// these counts rather than by the time it takes, which depends on the
// machine; production code only adds to them.
#pragma once

#include <cstdint>

namespace orvex {

struct work_counts_t {
  uint64_t list_steps_ = 0;           // buckets passed by a seek's walk over a loaded table's list
  uint64_t movie_box_records_ = 0;    // sample records made from a movie box's tables
  uint64_t expat_calls_ = 0;          // calls that hand bytes to Expat
  uint64_t prefix_candidates_ = 0;    // prefixes tried for a namespace whose own prefix is taken
  uint64_t ttml_cue_visits_ = 0;      // cues looked at for the images they reference
  uint64_t ttml_image_visits_ = 0;    // images looked at for an id, or to write a document
  uint64_t ttml_wrapper_visits_ = 0;  // wrappers looked at to rename their prefix
  uint64_t scanner_steps_ = 0;        // of walks over a scanned input: a read of a header or of 4 KiB, an index entry
};

inline thread_local work_counts_t work_counts;

}  // namespace orvex
