// Reads one top-level box at a time from the front of a bucket list of
// unknown length (a request body arriving as a stream bucket).
#pragma once

#include "mp4_stream_spool.hpp"
#include "output_bucket.hpp"

#include <cstdint>
#include <functional>

namespace orvex {

// The largest box, preamble or chunk the stream readers hold in memory.
inline constexpr uint64_t max_stream_box_size = 33554432;

// One box read from the stream; size_ 0 (and no list) is the end.
struct stream_box_t {
  uint32_t type() const { return type_; }
  // The bytes the box holds in the list (all of them unless cut short).
  uint64_t bytes() const { return buckets_size(buckets_.get()); }

  uint32_t type_ = 0;  // 0 when the header held only a size field
  // From the header (the large size when the field is 1); for a box whose
  // header says 0 ("to the end of the input") the bytes it ran to; for a
  // box cut short, the bytes that arrived.
  uint64_t size_ = 0;
  uint64_t preamble_size_ = 0;  // 4, 8 or 16 header bytes
  buckets_ptr_t buckets_;  // every byte of the box, header included
  // The input ended inside the box: buckets_ holds what arrived, and the
  // box is the last one.
  bool cut_short_ = false;
  // Media data whose bytes are still in a file or on an origin, or were
  // spooled to disk as they arrived: held by reference, they count against
  // no bound on what is held in memory.
  bool stored_ = false;
};

class mp4_box_stream_t {
 public:
  explicit mp4_box_stream_t(buckets_ptr_t input);

  // The next box, or the end record. A box smaller than its own header is
  // refused before its bytes are read, one above max_stream_box_size once
  // one byte past that limit of it has arrived. A
  // box of size 0 runs to the end of the input (which must come within
  // max_stream_box_size); a box the input ends inside comes back cut short.
  // Media data whose bytes are all still in a file or on an origin (a GET)
  // are under neither bound: they come back stored_, unread; so do those
  // spooled (spool_media_data).
  stream_box_t read_box();
  // The same, with the header handed to `judge` (the box's type, its size
  // as the header gives it, and its header bytes in buckets_) as soon as it
  // is whole, before anything more of the box is read: a reader that knows
  // what may come there refuses the rest unread.
  stream_box_t read_box(std::function<void(stream_box_t const& header, uint64_t size)> const& judge);

  // From now on, media data past stream_spool_threshold (or of size 0)
  // that arrive in memory go to the spool as they arrive, and come back
  // stored_, a file bucket over them: they too are under neither bound, and
  // memory holds one window of them. Null stops it.
  void spool_media_data(stream_spool_t* spool) { spool_ = spool; }

  // From now on, an mfra past max_stream_box_size is passed over a window
  // at a time as it arrives and comes back with its header alone (cut
  // short where the input ends inside it): a stream among fragments drops
  // every mfra, and one that large is never held. Its
  // children's headers are judged as they pass (check_named_mfra: 415).
  void pass_large_indexes() { pass_large_indexes_ = true; }

  // Passes over the next n bytes of the input, unread where its buckets
  // are of known size (a file, an origin); fewer when the input ends
  // first. Returns the bytes passed.
  uint64_t skip(uint64_t n);

  // Whether the input was a stream of unknown length when the reader was
  // made (a request body, standard input), not ranges of a resource.
  bool streamed() const { return streamed_; }

  // The bytes read from the input so far: the offset of the next box.
  uint64_t position() const { return position_; }

 private:
  // Passes over an mfra of `size` bytes past the bound, whose header `box`
  // holds, judging it by its children's headers as they pass.
  stream_box_t pass_index(stream_box_t box, uint64_t size);

  buckets_ptr_t input_;
  uint64_t position_ = 0;
  stream_spool_t* spool_ = nullptr;
  bool streamed_ = false;
  bool pass_large_indexes_ = false;
};

}  // namespace orvex
