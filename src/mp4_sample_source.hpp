// Sample sources: the pull interface every pipeline stage reads from. A
// source hands out the samples of one track, one full sample at a time, in
// decode order; the stage that pulls from a source owns it. Two input
// sources: the samples of a track loaded from a whole file, and the samples
// of one track of a fragmented stream read chunk by chunk; and a source that
// skips what a decoder need not see of either for a span.
#pragma once

#include "mp4_full_sample.hpp"
#include "mp4_optional.hpp"
#include "mp4_sample_loader.hpp"
#include "output_bucket.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct mp4_process_context_t;

namespace orvex {

struct trak_t;
struct sample_table_t;
struct paged_table_t;
struct mp4_scanner_t;
struct scanned_start_t;

struct sample_source_t {
  // The source's track; valid as long as the source lives.
  virtual trak_t const& trak() const = 0;
  // Decode time (media timescale) of the first sample the source yields.
  virtual uint64_t get_base_media_decode_time() const = 0;
  // The next sample; empty at the end.
  virtual optional<full_sample_t> read_sample() = 0;
  // Before the first read_sample: passes over the samples before a random
  // access point well before `time` (the track's decode times) where an
  // index lets the source jump there unread, or where its records tell
  // where decoding starts for a span at `time` (a table held a page at a
  // time), and gives the decode time of the next sample when it did.
  // Nothing is passed where neither says where to go.
  virtual optional<uint64_t> skip_toward(uint64_t /* time */) { return {}; }
  virtual ~sample_source_t() = default;
};

using sample_source_ptr_t = std::unique_ptr<sample_source_t>;

// Where a track's pictures stop showing: its latest presentation time plus
// the duration of its last sample in decode order, as its muxer ends the
// track's edit. For a constant rate that is the decode time after the last
// sample plus the first composition offset; where the presentation times
// step unevenly (a picture dropped, B pictures at a changing rate) only
// this keeps the last picture its duration. Times wrap as the decoders'
// do (64 bits).
class presentation_end_t {
 public:
  void add(uint64_t dts, int32_t cto, uint32_t duration) {
    __int128 const pts = static_cast<__int128>(dts) + cto;
    if (!latest_ || pts > *latest_) latest_ = pts;
    last_duration_ = duration;
  }
  optional<uint64_t> end() const {
    if (!latest_) return {};
    return static_cast<uint64_t>(*latest_ + last_duration_);
  }

 private:
  optional<__int128> latest_;
  uint32_t last_duration_ = 0;
};

// The samples of a loaded table, handed out from its first remaining one.
sample_source_ptr_t create_fragment_samples_source(sample_table_t table);

// The samples of a paged load (load_samples_paged), page after page: one
// page is held at a time. A seek over it finds its start from the records
// of the movie box's table (read again without their bytes) and goes on
// from there, the samples before it unread; in the fragments after the
// table it reads ahead, as over a stream.
sample_source_ptr_t create_paged_samples_source(mp4_process_context_t& context, paged_table_t table);

// A fragmented file's index (its mfra) for a stream of that file to jump
// by: the track's tfra, over a scan of the file kept for it alone (its
// movie box let go). Its entries are hints that the fragments they name
// confirm: a stream reads a fragment before it jumps there
// (create_streaming_buckets_source).
class fragment_index_t {
 public:
  struct entry_t {
    uint64_t time_;    // as the entry states it
    uint64_t offset_;  // of the fragment it names
  };

  fragment_index_t() = default;
  fragment_index_t(mp4_process_context_t& context, std::shared_ptr<mp4_scanner_t const> scanner, uint32_t track_id,
                   uint32_t timescale = 0)
      : context_(&context), scanner_(std::move(scanner)), track_id_(track_id), timescale_(timescale) {}
  explicit operator bool() const { return scanner_ != nullptr; }

  // The last entries of the track (at most 1024) whose time is not after
  // `time`, the latest first; none where the index names no fragment of
  // the track (no entry of it, or entries set aside: the stream judges
  // them at its end). Damage of the index throws.
  // The entries come from the track's tfra, else from the file's sidx
  // before its fragments (by_tfra says which), whose times are the track's
  // (`timescale`, its mdhd's).
  std::vector<entry_t> entries_before(uint64_t time) const;
  bool by_tfra() const;
  mp4_scanner_t const& scanner() const { return *scanner_; }
  uint32_t track_id() const { return track_id_; }

 private:
  std::vector<entry_t> sidx_entries_before(uint64_t time) const;

  mp4_process_context_t* context_ = nullptr;
  std::shared_ptr<mp4_scanner_t const> scanner_;
  uint32_t track_id_ = 0;
  uint32_t timescale_ = 0;
};

// The index of a scanned file, kept for a stream of it: empty where the
// file has neither an mfra nor a sidx before its fragments (a trailing mfro that names none is said once: the
// stream then reads from its start, and judges that mfro if it reads to
// the end).
fragment_index_t scanned_fragment_index(mp4_process_context_t& context, std::unique_ptr<mp4_scanner_t> scanner,
                                        uint32_t track_id);

// The samples of track `track_id` of a fragmented MP4 stream (a list of
// unknown length, typically one stream bucket). Reads the preamble and the
// first chunk at once; later chunks as samples are pulled. With an `index`
// (a file or an origin read as a stream), skip_toward jumps, unread, to a
// fragment ahead that the index names and that the walk, reading it as the
// stream would, confirms: its decode time, as the whole stream's samples
// would reach it (after the movie box's own samples, which start at the
// track's leading empty edit), not after the time; its first sample a sync
// sample where decoding can start (create_seeking_source's rule), the third
// such fragment back from the time, else one further back. Where none is
// confirmed, nothing is passed. An index whose entries disagree with the
// fragments they name (times, offsets, damage) is said once, as a warning.
// A `watch` sees each chunk's records of the track as the chunk is loaded,
// before any of them is handed out (the first chunk's while the source is
// made).
sample_source_ptr_t create_streaming_buckets_source(mp4_process_context_t& context, buckets_ptr_t input,
                                                    uint32_t track_id, fragment_index_t index = {},
                                                    table_watch_t watch = {});
// The same over a file or an origin whose movie box a scan read: the stream
// starts as `start` places it (mp4_chunk_stream_t), its preamble the
// scan's, the bytes between the movie box and its first needed box (free
// boxes) passed over unread.
sample_source_ptr_t create_streaming_buckets_source(mp4_process_context_t& context, buckets_ptr_t input,
                                                    scanned_start_t start, uint32_t track_id,
                                                    fragment_index_t index = {}, table_watch_t watch = {});

// The samples of `input` from where decoding must start so that every frame
// presented at or after `begin` (media timescale) decodes as it would from
// the first sample. Let the last sync sample be the last one that comes, in
// decode order, before the first sample presented after `begin` or at it
// (a sync sample presented at `begin` counting as before): decoding starts
// at the sync sample before that one (the input's start when there is
// none). Going back one sync sample more keeps open GOPs whole: pictures
// decoded after a sync sample may refer to pictures before it. For AVC a
// sync sample counts only when its access unit holds an IDR slice or a
// recovery point (a decoder that starts at another I picture may show
// nothing up to the next IDR picture): in place of one that does not,
// decoding starts at the last one before it that does (the input's start
// when there is none). Only those sync samples are read, up to their first
// slice. Every skipped sample is presented before `begin`. Over the source
// of a loaded table the start is found from its records, reading only the
// sync samples inspected back from the span, each up to what the decision
// needs through a small read of its own, and the samples before it are
// skipped unread, so the cost does not grow with the span's position. That
// walk back inspects at most 1024 sync samples and reads at most 1 MiB of
// them; past that, decoding starts at the input's start. Any other input is
// read ahead (about two groups of pictures); that look-ahead is bounded,
// and past the bound decoding starts at the earliest sync sample still
// held. Either only decodes more. The context's client-gone question is
// asked while the start is searched for (ORVEX_408 once gone).
//
// `input_end` receives, once the input has ended, the time a decoder that
// saw every sample would give its end of stream (presentation_end_t).
sample_source_ptr_t create_seeking_source(mp4_process_context_t& context, sample_source_ptr_t input,
                                          uint64_t begin, std::shared_ptr<optional<uint64_t>> input_end);

}  // namespace orvex
