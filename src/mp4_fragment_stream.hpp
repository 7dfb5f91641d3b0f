// A sample stream cut into fragments of a target duration on a fixed time
// grid: each fragment ends before the first sync sample at or after its
// grid point, or where the sample description changes.
#pragma once

#include "bucket_writer.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_sample_stream.hpp"
#include "mp4_util.hpp"

namespace orvex {

class fragment_stream_t : public sample_stream_t {
 public:
  // target_duration in seconds, not zero.
  fragment_stream_t(sample_source_ptr_t source, frac64_t target_duration);

  // The next fragment; one without samples once the stream is at its end.
  fragment_samples_t next_fragment();

  uint32_t timescale_;
  frac64_t end_;  // end of the current fragment, in seconds
  frac64_t target_duration_;
  buckets_ptr_t data_;
  bucket_writer data_writer_;
  buckets_ptr_t aux_data_;
  bucket_writer aux_data_writer_;

 private:
  // t / timescale_ against end_, exactly.
  bool before_end(uint64_t t) const;
  // Moves end_ to the first grid point after t.
  void advance_grid(uint64_t t);
};

}  // namespace orvex
