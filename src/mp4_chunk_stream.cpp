#include "mp4_chunk_stream.hpp"

#include "mp4_error.hpp"
#include "mp4_io.hpp"
#include "mp4_optional.hpp"
#include "mp4_process.hpp"
#include "mp4_sample_loader.hpp"
#include "mp4_scanner.hpp"
#include "mp4_stbl_iterator.hpp"
#include "mp4_util.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace orvex {

namespace {

constexpr uint32_t FOURCC_mdat = fourcc("mdat");
constexpr uint32_t FOURCC_mfra = fourcc("mfra");
constexpr uint32_t FOURCC_moov = fourcc("moov");

// Debug lines are built only at verbosity 4 and above.
bool debugging(mp4_process_context_t const& context) { return context.verbose_ >= 4; }

uint64_t bucket_count(buckets_t const* list) {
  uint64_t n = 0;
  for (bucket_t const* b = list->head_->next(); b != list->head_; b = b->next()) ++n;
  return n;
}

constexpr uint32_t FOURCC_sidx = fourcc("sidx");

// Where the stream's first segment index (a sidx before the first moof, the
// one a file's load reads) lists fragments: offsets in the stream, sorted,
// one each. The sidx starts at `at`; an entry no offset can reach is left
// out, as entries past a file's end are.
std::vector<uint64_t> indexed_fragments(stream_box_t const& sidx_box, uint64_t at) {
  buckets_ptr_t const clone = buckets_clone(sidx_box.buckets_.get());
  sidx_i const sidx(clone.get());
  std::vector<uint64_t> entries;
  uint64_t const first = at + sidx_box.size_;
  uint64_t const first_offset = sidx.get_first_offset();
  if (first_offset > UINT64_MAX / 2 - first) return entries;
  for (sidx_i::const_iterator k = sidx.begin(); k != sidx.end(); ++k) {
    entries.push_back(first + first_offset + k.offset_);
  }
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  return entries;
}

}  // namespace

// A stream whose fragments follow its movie box: one chunk per fragment.
class fragmenter_t final : public mp4_chunk_stream_t::impl_t {
 public:
  fragmenter_t(mp4_process_context_t& context, buckets_ptr_t preamble, buckets_ptr_t movie_data,
               stream_box_t next_box, mp4_box_stream_t stream, uint64_t movie_end,
               std::unique_ptr<stream_spool_t> spool)
      : context_(context),
        movie_end_(movie_end),
        preamble_(std::move(preamble)),
        movie_data_(std::move(movie_data)),
        next_box_(std::move(next_box)),
        stream_(std::move(stream)),
        spool_(std::move(spool)) {
    stream_.pass_large_indexes();
  }

  // What was met between the movie box and the first fragment: where the
  // boxes there stood (a fragment starts at those that lead up to it, as in
  // a file's walk) and the entries of a sidx among them
  // (`indexed_fragments`), each held against the fragments as the stream
  // passes it.
  void met(fragment_starts_t starts, optional<std::vector<uint64_t>> index) {
    starts_ = std::move(starts);
    if (!index) return;
    indexed_ = std::move(*index);
    indexed_met_ = true;
  }

  buckets_ptr_t read() override {
    if (movie_data_) {
      // Positions in the movie box count from the stream's start: its data
      // follow the preamble as they did there.
      buckets_ptr_t chunk = buckets_clone(preamble_.get());
      bucket_list_splice(splice_source(movie_data_.get()), splice_target(chunk.get()));
      movie_data_.reset();
      if (debugging(context_)) {
        log_debug(context_, "fragmenter_t: returning chunk of size " + std::to_string(buckets_size(chunk.get())));
      }
      place_.in_chunk_ = place_.in_stream_ = buckets_size(preamble_.get());
      return chunk;
    }
    if (next_box_.size_ == 0) return nullptr;
    // Where this chunk's own boxes start in the input.
    place_.in_stream_ = stream_.position() - next_box_.bytes();
    buckets_ptr_t chunk = buckets_create();
    bucket_writer writer(chunk.get(), 0);
    stored_ = 0;
    uint64_t const preamble_size = buckets_size(preamble_.get());
    place_.in_chunk_ = preamble_size;
    if (debugging(context_)) {
      log_debug(context_, "fragmenter_t: copying preamble to chunk (size: " + std::to_string(preamble_size) + ")");
    }
    writer.append(buckets_clone(preamble_.get()));
    ORVEX_CHECK(next_box_.cut_short_ || starts_chunk(next_box_.type()));

    // The boxes that lead up to the fragment, its moof, then its data and
    // whatever else comes before the next chunk starts. A box the input
    // ends inside is the chunk's last: the loader tells a fragment cut off
    // from a damaged one, by the rule it applies to the same bytes in a
    // file.
    bool moof = false;
    while (next_box_.size_ != 0) {
      if (moof && starts_chunk(next_box_.type())) break;
      if (next_box_.cut_short_) {
        // What arrived of it may end with the input's mfro (judged when it
        // was read ahead, unless it starts the chunk).
        if (!tail_checked_) check_tail(next_box_, stream_.position());
        append_box(context_, writer, "chunk", std::move(next_box_), &stored_);
        next_box_ = stream_box_t();
        break;
      }
      // Where fragments start, for the indexes to be judged by, as a file's
      // load judges them.
      uint64_t const at = stream_.position() - next_box_.bytes();
      if (next_box_.type() == FOURCC_sidx && !indexed_met_ && !moof_met_) {
        indexed_ = indexed_fragments(next_box_, at);
        indexed_met_ = true;
      }
      starts_.box(at, next_box_.type());
      judge_index(starts_.settled_before(stream_.position()));
      moof = moof || next_box_.type() == FOURCC_moof;
      moof_met_ = moof_met_ || moof;
      take(writer);
    }

    // Boxes appended by reference cost a bucket each where a dropped box
    // (an mfra) breaks a run, and the stream's pieces may be small. Every
    // walk over the chunk (each of its sample ranges looked up from the
    // front) pays its bucket count: past about one per 32 KiB the fragment
    // is copied into one bucket.
    uint64_t const fragment_size = writer.bytes_written() - preamble_size;
    if (stored_ == 0 && bucket_count(chunk.get()) > 16 + fragment_size / 32768) {
      buckets_ptr_t const head = buckets_split(chunk.get(), preamble_size);
      buckets_flatten(chunk.get());
      bucket_list_splice(splice_source(chunk.get()), splice_target(head.get()));
      bucket_list_splice(splice_source(head.get()), splice_target(chunk.get()));
    }

    if (debugging(context_)) {
      log_debug(context_,
                "fragmenter_t: returning chunk of size " + std::to_string(writer.bytes_written()));
    }
    return chunk;
  }

  bool skip_to(uint64_t offset) override {
    // Only between fragments, to a box past the one read ahead.
    if (movie_data_ || next_box_.size_ == 0 || next_box_.cut_short_) return false;
    uint64_t const at = stream_.position() - next_box_.bytes();
    if (offset < stream_.position()) return false;
    stream_.skip(offset - stream_.position());
    // Nothing there was met: the indexes are not held against it.
    starts_.pass(at, offset);
    while (judged_ != indexed_.size() && indexed_[judged_] < offset) ++judged_;
    read_ahead();
    if (next_box_.size_ != 0 && !next_box_.cut_short_ && !starts_chunk(next_box_.type())) {
      throw exception(ORVEX_415, "an index lists a fragment at offset " + std::to_string(offset) +
                                     ", where none starts");
    }
    return true;
  }

 private:
  // Places the box ahead in the chunk (an mfra is dropped) and reads the next.
  void take(bucket_writer& writer) {
    uint64_t const box_end = stream_.position();
    if (next_box_.type() != FOURCC_mfra || next_box_.cut_short_) {
      stream_box_t box = std::move(next_box_);
      read_ahead();
      if (next_box_.size_ == 0) check_tail(box, box_end);
      append_box(context_, writer, "chunk", std::move(box), &stored_);
      return;
    }
    stream_box_t mfra = std::move(next_box_);
    read_ahead();
    if (next_box_.size_ == 0 && check_tail(mfra, box_end)) check_index(mfra, box_end - mfra.size_);
    skip_box(context_, std::move(mfra));
  }

  // Reads the box ahead. One the input ends inside is judged at once, by
  // the index the input may end with, before the chunk it follows is handed
  // on: a size past the input's end over fragments the index lists is
  // damage, refused before their pictures are made, as a file's scan
  // refuses it before any.
  void read_ahead() {
    next_box_ = stream_.read_box();
    tail_checked_ = next_box_.cut_short_;
    if (next_box_.cut_short_) check_tail(next_box_, stream_.position());
  }

  // The index's entries before `settled` (where the stream's fragment
  // starts are final) must each name one. Those among the boxes after the
  // last fragment are not judged, as a file's load walks no further.
  void judge_index(uint64_t settled) {
    while (judged_ != indexed_.size() && indexed_[judged_] < settled) starts_.check(indexed_[judged_++]);
  }

  // The box that ends the stream (`end` its end) may end with the input's
  // trailing mfro, whatever its type: the mfra it names is refused as the
  // scan of the same bytes in a file refuses it. True when that mfra is
  // the box itself. The box's own buckets stay as they are (read through a
  // clone), so that it still joins the bytes around it.
  bool check_tail(stream_box_t const& last, uint64_t end) const {
    uint64_t const size = last.bytes();
    // A box cut short is a recording cut off there, unless the index before
    // the fragments lists one after its start.
    if (last.cut_short_) check_cut_against_index(end - size, indexed_before(end));
    if (size < 16) return false;
    buckets_ptr_t const clone = buckets_clone(last.buckets_.get());
    uint8_t const* const mfro = buckets_flatten(clone.get(), size - 16, 16);
    if (read_32(mfro + 4) != fourcc("mfro")) return false;
    // One naming more than the input, or more than a scan holds, is ignored
    // there too.
    uint64_t const named = read_32(mfro + 12);
    if (named < 16 || named > end || named > mp4_scanner_max_resident_box) return false;
    uint64_t const last_at = end - size;
    // The bytes of the box from where the mfra would start.
    uint64_t const held = std::min(named, size);
    uint8_t const* const bytes = buckets_flatten(clone.get(), size - held, held);
    uint64_t const bytes_at = end - held;
    check_named_mfra(named, end, [&](uint64_t offset) {
      // Before this box lies another, no mfra of that size.
      if (offset < bytes_at) return box_preamble_t();
      return read_box_preamble(bytes + (offset - bytes_at), end - offset);
    });
    if (named == size) return true;
    if (!last.cut_short_) return false;
    // The mfra lies inside a box the input ends inside: one of its entries
    // after that box's start shows that the input went on past it, so its
    // size is damaged, not cut off (as a file's load finds).
    buckets_ptr_t const list = buckets_create();
    buckets_push_back(list.get(), bucket_heap_create(bytes, named).release());
    mfra_i const mfra(list.get());
    std::vector<uint64_t> entries = indexed_before(end);
    for (box_iterator t = mfra.tfra_; t != mfra.end(); t = mfra.next(t, fourcc("tfra"))) {
      tfra_i const tfra(*t);
      for (tfra_i::const_iterator k = tfra.begin(); k != tfra.end(); ++k) {
        if ((*k).moof_offset_ < end) entries.push_back((*k).moof_offset_);
      }
    }
    std::sort(entries.begin(), entries.end());
    check_cut_against_index(last_at, entries);
    return false;
  }

  // The trailing mfra's entries before it must name where a fragment the
  // stream gave started, as a file's load requires of its index: a
  // fragment duplicated or dropped makes them disagree. An index set aside
  // (`index_usable`) is not held against them, as in a file.
  void check_index(stream_box_t const& mfra_box, uint64_t mfra_at) const {
    mfra_i const mfra(mfra_box.buckets_.get());
    for (box_iterator t = mfra.tfra_; t != mfra.end(); t = mfra.next(t, fourcc("tfra"))) {
      tfra_i const tfra(*t);
      if (!index_usable(context_, tfra, movie_end_, mfra_at, true)) continue;
      for (tfra_i::const_iterator k = tfra.begin(); k != tfra.end(); ++k) {
        if ((*k).moof_offset_ < mfra_at) starts_.check((*k).moof_offset_);
      }
    }
  }

  // The index's entries inside the input that arrived (before `end`).
  std::vector<uint64_t> indexed_before(uint64_t end) const {
    return {indexed_.begin(), std::lower_bound(indexed_.begin(), indexed_.end(), end)};
  }

  mp4_chunk_stream_t::place_t place() const override { return place_; }

  mp4_process_context_t& context_;
  uint64_t movie_end_;  // in the stream: where the preamble's movie box ended as stored
  buckets_ptr_t preamble_;
  buckets_ptr_t movie_data_;  // the boxes after the movie box that hold media data, until read
  stream_box_t next_box_;
  mp4_box_stream_t stream_;
  // Where the stream's large media data go as they arrive (stream_ holds
  // its address).
  std::unique_ptr<stream_spool_t> spool_;
  mp4_chunk_stream_t::place_t place_;  // of the last chunk
  // Where the fragments so far started.
  fragment_starts_t starts_;
  // The cut-short box ahead was judged when it was read.
  bool tail_checked_ = false;
  // Bytes of stored media data in the chunk being made: they stay in the
  // file or on the origin, and are not copied into one bucket.
  uint64_t stored_ = 0;
  // Where the sidx before the fragments lists them, and how many of those
  // entries were judged.
  std::vector<uint64_t> indexed_;
  std::size_t judged_ = 0;
  bool indexed_met_ = false;
  bool moof_met_ = false;
};

// A stream without fragments: everything is one chunk.
class all_buckets_t final : public mp4_chunk_stream_t::impl_t {
 public:
  all_buckets_t(mp4_process_context_t& context, buckets_ptr_t preamble)
      : context_(context), preamble_(std::move(preamble)) {}

  buckets_ptr_t read() override {
    if (preamble_ && debugging(context_)) {
      log_debug(context_, "all_buckets_t: returning all buckets (size: " +
                              std::to_string(buckets_size(preamble_.get())) + ")");
    }
    return std::move(preamble_);
  }

 private:
  mp4_process_context_t& context_;
  buckets_ptr_t preamble_;
};

namespace {

// The stream ended inside a box that no fragment follows: every byte that
// arrived is one chunk, which the scanner judges as the same bytes from a
// file.
std::unique_ptr<mp4_chunk_stream_t::impl_t> whole_input(mp4_process_context_t& context, buckets_ptr_t preamble,
                                                       bucket_writer& writer, stream_box_t last,
                                                       uint64_t* stored = nullptr) {
  append_box(context, writer, "preamble", std::move(last), stored);
  return std::make_unique<all_buckets_t>(context, std::move(preamble));
}

// The input's first box, judged from its header alone while the rest still
// arrives, by the rule the scan of the same bytes from a file applies:
// other media, a web page or noise are refused after their first bytes,
// not after the whole body.
void judge_header(stream_box_t const& header, uint64_t) {
  uint64_t const n = header.bytes();
  buckets_ptr_t const clone = buckets_clone(header.buckets_.get());
  judge_first_box(buckets_flatten(clone.get(), 0, n), n);
}

// A box after the movie box and before the fragments holds none: a moof
// among its first bytes shows a size that ran past whole fragments, which
// dropping the box would pass over (the walk of the same bytes refuses it).
void check_holds_no_fragment(stream_box_t const& box, uint64_t at) {
  uint64_t const n = std::min(box.bytes(), box.preamble_size_ + bytes_looked_at_for_a_fragment);
  if (box.stored_ || n <= box.preamble_size_) return;
  buckets_ptr_t const clone = buckets_clone(box.buckets_.get());
  uint8_t const* const bytes = buckets_flatten(clone.get(), box.preamble_size_, n - box.preamble_size_);
  std::size_t const p = fragment_header_in(bytes, n - box.preamble_size_);
  if (p == n - box.preamble_size_) return;
  throw exception(ORVEX_415, fourcc_to_string(box.type()) + " box at offset " + std::to_string(at) +
                                 " runs past the boxes after it, but a moof box starts inside it at offset " +
                                 std::to_string(at + box.preamble_size_ + p));
}

// The boxes after the movie box up to the first fragment, read from the
// stream onto the preamble (its first `movie_end` bytes the boxes up to
// the movie box), and the chunks from there. The movie box ended at
// `movie_end_in_stream` in the stream, and the stream's bytes from there
// up to where it stands were passed over unread (none for a stream read
// from its start).
std::unique_ptr<mp4_chunk_stream_t::impl_t> fragments_after_movie(mp4_process_context_t& context,
                                                                  mp4_box_stream_t stream, buckets_ptr_t preamble,
                                                                  bucket_writer& writer, uint64_t movie_end,
                                                                  uint64_t movie_end_in_stream) {
  // After the movie box, media data that arrive in memory past a window go
  // to disk as they arrive (before it, nothing tells what they hold: they
  // stay under the bound). A request body is the client's to keep within
  // the disk's bound; an origin's is not.
  auto spool = std::make_unique<stream_spool_t>(context, stream.streamed());
  stream.spool_media_data(spool.get());
  uint64_t stored = 0;  // bytes of spooled media data in the preamble

  bool media_data = false;  // among the boxes after the movie box
  // The first sidx before the fragments: where it lists them.
  optional<std::vector<uint64_t>> index;
  fragment_starts_t starts;
  if (stream.position() != movie_end_in_stream) starts.pass(movie_end_in_stream, stream.position());
  for (;;) {
    stream_box_t box = stream.read_box();
    if (box.size_ == 0) break;
    if (starts_chunk(box.type()) || (box.cut_short_ && box.type() == 0)) {
      if (debugging(context)) {
        log_debug(context, "mp4_chunk_stream_t: removing boxes after moov from preamble");
      }
      // Boxes between the movie box and the first fragment are dropped,
      // unless media data lie among them: the samples the movie box lists
      // are read from there, in a chunk of their own before the fragments.
      buckets_ptr_t kept = buckets_split(preamble.get(), movie_end);
      // Every chunk shares the preamble: one bucket, so that sharing it and
      // reading its movie box cost the same however it arrived.
      buckets_flatten(kept.get());
      if (!media_data) preamble.reset();
      auto fragmenter = std::make_unique<fragmenter_t>(context, std::move(kept), std::move(preamble),
                                                       std::move(box), std::move(stream), movie_end_in_stream,
                                                       std::move(spool));
      fragmenter->met(std::move(starts), std::move(index));
      return fragmenter;
    }
    if (box.cut_short_) return whole_input(context, std::move(preamble), writer, std::move(box), &stored);
    media_data = media_data || box.type() == FOURCC_mdat;
    uint64_t const at = stream.position() - box.size_;
    if (box.type() != FOURCC_mdat) check_holds_no_fragment(box, at);
    if (box.type() == FOURCC_sidx && !index) index = indexed_fragments(box, at);
    starts.box(at, box.type());
    append_box(context, writer, "preamble", std::move(box), &stored);
  }
  if (debugging(context)) {
    log_debug(context, "mp4_chunk_stream_t: no chunks found - using all buckets in preamble");
  }
  return std::make_unique<all_buckets_t>(context, std::move(preamble));
}

std::unique_ptr<mp4_chunk_stream_t::impl_t> create_chunk_stream_impl(mp4_process_context_t& context,
                                                                     buckets_ptr_t input) {
  mp4_box_stream_t stream(std::move(input));
  buckets_ptr_t preamble = buckets_create();
  bucket_writer writer(preamble.get(), 0);

  for (uint64_t boxes = 0;; ++boxes) {
    stream_box_t box = boxes == 0 ? stream.read_box(judge_header) : stream.read_box();
    // The input's fault, as a file without a movie box is; an empty one is
    // told as an empty file is.
    if (box.size_ == 0 && stream.position() == 0)
      throw exception(ORVEX_415, "the request body is empty: 0 bytes hold no media");
    if (box.size_ == 0) throw exception(ORVEX_415, "end of stream expecting moov box");
    // The input ends inside a box before its fragments: the file is read
    // as a whole, as it would be from a disk.
    if (box.cut_short_) return whole_input(context, std::move(preamble), writer, std::move(box));
    bool const moov = box.type() == FOURCC_moov;
    // Every chunk repeats these boxes.
    if (!moov && boxes == max_boxes_before_moov) {
      throw exception(ORVEX_415, "more than " + std::to_string(max_boxes_before_moov) +
                                     " boxes before the moov box");
    }
    append_box(context, writer, "preamble", std::move(box));
    if (moov) break;
  }
  uint64_t const movie_end = writer.bytes_written();
  return fragments_after_movie(context, std::move(stream), std::move(preamble), writer, movie_end, movie_end);
}

// A stream whose preamble a scan of the input gave: the input is read from
// the start's offset on, the bytes before it passed over unread.
std::unique_ptr<mp4_chunk_stream_t::impl_t> create_chunk_stream_impl(mp4_process_context_t& context,
                                                                     buckets_ptr_t input, scanned_start_t start) {
  ORVEX_CHECK(start.preamble_ != nullptr && buckets_size(start.preamble_.get()) <= max_stream_box_size);
  ORVEX_CHECK(start.movie_end_ <= start.offset_);
  mp4_box_stream_t stream(std::move(input));
  // The scan saw the input reach that far.
  ORVEX_CHECK(stream.skip(start.offset_) == start.offset_);
  bucket_writer writer(start.preamble_.get(), 0);
  uint64_t const movie_end = writer.bytes_written();
  return fragments_after_movie(context, std::move(stream), std::move(start.preamble_), writer, movie_end,
                               start.movie_end_);
}

}  // namespace

void append_box(mp4_process_context_t& context, bucket_writer& writer, std::string_view name,
                stream_box_t box, uint64_t* stored) {
  if (debugging(context)) {
    log_debug(context, "appending box of type " + fourcc_to_string(box.type()) + " to " +
                           std::string(name) + " (size: " + std::to_string(box.size_) + ")");
  }
  uint64_t const held = writer.bytes_written() - (stored ? *stored : 0);
  if (stored && box.stored_) {
    *stored += box.size_;
  } else if (box.size_ > max_stream_box_size - held) {
    throw exception(ORVEX_415, fourcc_to_string(box.type()) + " box: with the boxes before it in its chunk, more "
                                   "than the " + std::to_string(max_stream_box_size) + " bytes a chunk may hold");
  }
  // By range: a box that continues the last one's bytes extends its bucket,
  // so many small boxes cost a bucket per piece of the stream, not per box.
  writer.write(box.buckets_.get(), 0, box.size_);
}

void skip_box(mp4_process_context_t& context, stream_box_t box) {
  if (debugging(context)) {
    log_debug(context, "skipping box of type " + fourcc_to_string(box.type()) + " (size: " +
                           std::to_string(box.size_) + ")");
  }
}

mp4_chunk_stream_t::mp4_chunk_stream_t(mp4_process_context_t& context, buckets_ptr_t input)
    : impl_(create_chunk_stream_impl(context, std::move(input))) {}

mp4_chunk_stream_t::mp4_chunk_stream_t(mp4_process_context_t& context, buckets_ptr_t input, scanned_start_t start)
    : impl_(create_chunk_stream_impl(context, std::move(input), std::move(start))) {}

mp4_chunk_stream_t::mp4_chunk_stream_t(mp4_chunk_stream_t&&) noexcept = default;

mp4_chunk_stream_t::~mp4_chunk_stream_t() = default;

buckets_ptr_t mp4_chunk_stream_t::read() { return impl_ ? impl_->read() : nullptr; }

bool mp4_chunk_stream_t::skip_to(uint64_t offset) { return impl_ && impl_->skip_to(offset); }

mp4_chunk_stream_t::place_t mp4_chunk_stream_t::last_chunk_place() const { return impl_ ? impl_->place() : place_t(); }

}  // namespace orvex
