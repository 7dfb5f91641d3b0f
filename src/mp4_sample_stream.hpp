// A cursor over a sample source: the current sample, its decode time
// (the base plus the durations taken so far: the input's own, as a sample
// before a later fragment lasts until that fragment's time,
// fragment_time_t::add), and two ways of taking it: as a full sample, or as
// a record whose bytes go to two bucket writers.
#pragma once

#include "bucket_writer.hpp"
#include "mp4_full_sample.hpp"
#include "mp4_io.hpp"
#include "mp4_optional.hpp"
#include "mp4_sample_source.hpp"

#include <cstdint>
#include <vector>

namespace orvex {

class sample_stream_t {
 public:
  // Reads the source's track, first sample and base decode time, in that
  // order.
  explicit sample_stream_t(sample_source_ptr_t source);

  bool at_end() const { return !current_.has_value(); }
  full_sample_t& current_sample();
  // The current sample, moved out; the stream advances.
  full_sample_t bump_sample();
  // The current sample as a record appended to `samples`, its bytes to the
  // two writers (positions are the writers' byte counts); advances.
  void move_sample(std::vector<sample_t>& samples, bucket_writer& data, bucket_writer& aux_data);

  sample_source_ptr_t source_;
  trak_t trak_;
  optional<full_sample_t> current_;
  uint64_t base_media_decode_time_;
  uint64_t dts_;  // of the current sample, media timescale
  int32_t first_cto_;
  uint64_t sample_count_ = 0;
};

}  // namespace orvex
