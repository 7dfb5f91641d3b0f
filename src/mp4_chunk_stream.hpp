// Cuts a fragmented MP4 byte stream of unknown length into chunks: each a
// small complete file (the stream's boxes up to and including the movie
// box, then one movie fragment with the boxes that belong to it) that the
// scanner and loader read on their own. Where media data lie between the
// movie box and the first fragment (the samples the movie box lists), they
// come first, after the movie box, as a chunk of their own. Only one chunk
// and the box read ahead are held in memory; large media data after the
// movie box that arrive in memory go to disk as they arrive
// (mp4_stream_spool), and a chunk follows once its media data have.
//
// A box the input ends inside is the last chunk's last box: the loader tells
// a recording cut off inside its last fragment (whose whole fragments it
// gives, with one warning naming the bytes left out at their offset in the
// stream) from a damaged one, as it does for the same bytes in a file. A
// stream cut off before any fragment is one chunk of everything that
// arrived.
#pragma once

#include "bucket_writer.hpp"
#include "mp4_box_stream.hpp"
#include "output_bucket.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

struct mp4_process_context_t;

namespace orvex {

// The most boxes before the movie box. Every chunk repeats them (the first
// is walked over them); real streams have a handful.
inline constexpr uint64_t max_boxes_before_moov = 1024;

// Appends a box to the preamble or a chunk, refusing to grow what it holds
// in memory past max_stream_box_size. With `stored` (the bytes of stored
// media data appended before), such media data (stream_box_t::stored_)
// are added there and count against nothing; without, they count too.
void append_box(mp4_process_context_t& context, bucket_writer& writer, std::string_view name,
                stream_box_t box, uint64_t* stored = nullptr);
// Drops a box.
void skip_box(mp4_process_context_t& context, stream_box_t box);

// Where a stream of a file or an origin starts when a scan of it read its
// movie box already: `preamble_`, the input's boxes up to the movie box with
// that one as the scan holds it (its free boxes left out), at most
// max_stream_box_size bytes; the movie box ended at `movie_end_` in the
// input as stored; the input is read from `offset_` on (not before
// movie_end_), in its own offsets, the bytes before passed over unread.
struct scanned_start_t {
  buckets_ptr_t preamble_;
  uint64_t movie_end_ = 0;
  uint64_t offset_ = 0;
};

class mp4_chunk_stream_t {
 public:
  // Where a chunk's own boxes, after its copy of the preamble, stand: at
  // in_chunk_ in the chunk and at in_stream_ in the stream.
  struct place_t {
    uint64_t in_chunk_ = 0;
    uint64_t in_stream_ = 0;
  };

  struct impl_t {
    // The next chunk, null at the end.
    virtual buckets_ptr_t read() = 0;
    // The last chunk's place; a chunk of the whole stream stands at 0.
    virtual place_t place() const { return {}; }
    // See mp4_chunk_stream_t::skip_to.
    virtual bool skip_to(uint64_t) { return false; }
    virtual ~impl_t() = default;
  };

  // Reads the preamble at once: a stream that does not reach its movie
  // box fails here.
  mp4_chunk_stream_t(mp4_process_context_t& context, buckets_ptr_t input);
  // The stream of `input` (all of it, of known size) from where `start`
  // places it: the chunks repeat start's preamble, and a chunk's place in
  // the stream is its offset in the input, as when read from the start.
  mp4_chunk_stream_t(mp4_process_context_t& context, buckets_ptr_t input, scanned_start_t start);
  mp4_chunk_stream_t(mp4_chunk_stream_t&&) noexcept;
  ~mp4_chunk_stream_t();

  // The next chunk (an owned list), null at the end.
  buckets_ptr_t read();
  // Passes over the input, unread, up to the fragment at `offset` (a
  // seek by the file's index; the input's buckets of known size), so that
  // the next chunk is that fragment's. False, and nothing passed, where
  // the stream cannot: no fragment read ahead yet, or `offset` behind the
  // stream's position. The index is not held against the bytes passed.
  // A box there that starts no fragment is refused (415).
  bool skip_to(uint64_t offset);
  // Where the last chunk read stands in the stream.
  place_t last_chunk_place() const;

 private:
  std::unique_ptr<impl_t> impl_;
};

}  // namespace orvex
