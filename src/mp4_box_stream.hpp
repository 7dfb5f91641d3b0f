// Reads one top-level box at a time from the front of a bucket list of
// unknown length (a request body arriving as a stream bucket).
#pragma once

#include "output_bucket.hpp"

#include <cstdint>

namespace orvex {

// The largest box, preamble or chunk the stream readers hold in memory.
inline constexpr uint64_t max_stream_box_size = 33554432;

// One box read from the stream; size_ 0 (and no list) is the end.
struct stream_box_t {
  uint32_t type() const { return type_; }

  uint32_t type_ = 0;  // 0 when the header held only a size field
  uint64_t size_ = 0;  // from the header (the large size when the field is 1)
  uint64_t preamble_size_ = 0;  // 4, 8 or 16 header bytes
  buckets_ptr_t buckets_;  // every byte of the box, header included
};

class mp4_box_stream_t {
 public:
  explicit mp4_box_stream_t(buckets_ptr_t input);

  // The next box, or the end record. A box above max_stream_box_size, or
  // smaller than its own header, is refused before its bytes are read; an
  // input that ends inside a box fails in the move.
  stream_box_t read_box();

 private:
  buckets_ptr_t input_;
};

}  // namespace orvex
