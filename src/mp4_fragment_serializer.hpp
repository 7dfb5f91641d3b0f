// Turns a sample source into the bytes of a fragmented MP4 track: the
// initialisation segment once, then one fragment at a time, each as a new
// bucket list.
#pragma once

#include "bucket_writer.hpp"
#include "mp4_fragment_stream.hpp"
#include "mp4_writer.hpp"

namespace orvex {

class fragment_serializer_t {
 public:
  // target_duration in seconds (the driver passes 2/1).
  fragment_serializer_t(sample_source_ptr_t source, frac64_t target_duration);

  buckets_ptr_t init_segment();
  // Null once the source is exhausted.
  buckets_ptr_t next_fragment();

 private:
  buckets_ptr_t take_written();

  fragment_stream_t fragment_stream_;
  buckets_ptr_t buckets_;
  bucket_writer writer_;
  ftyp_t mp4_writer_;  // iso6
};

}  // namespace orvex
