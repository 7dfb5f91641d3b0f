// The index of the top-level boxes of one ISO media input held in a bucket
// list: one walk from the start that records where the boxes the sample
// loader needs begin, keeps the movie box resident (without the free and
// skip boxes inside it, which hold nothing a load uses), and finds a trailing
// movie-fragment random-access box through its mfro trailer. A stream's
// later chunks, which repeat its preamble, are scanned from the end of the
// preamble with what the first chunk's walk met up to there.
#pragma once

#include "mp4_error.hpp"
#include "mp4_util.hpp"
#include "output_bucket.hpp"

#include <array>
#include <vector>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct mp4_process_context_t;

namespace orvex {

// A box header as stored: size 0 runs to the end of the input.
struct box_preamble_t {
  uint32_t type_ = 0;
  uint64_t size_ = 0;
  uint32_t preamble_size_ = 0;  // 8 or 16; 0 while not read
};

// Decodes the header in the `available` bytes at data.
box_preamble_t read_box_preamble(uint8_t const* data, uint64_t available);

// 'emsg', 'moof', 'prft' and 'styp' begin a fragment (a stream's chunk):
// its moof, or a box that leads up to it.
bool starts_chunk(uint32_t type);

// The bytes of a whole movie fragment's header (a moof whose first box is
// an mfhd) that a box holding one shows.
inline constexpr std::size_t fragment_header_bytes = 16;
// Where the first such header starts in `n` bytes, or n when none does.
std::size_t fragment_header_in(uint8_t const* bytes, std::size_t n);
// The first bytes of a box that may hold no fragment (one that leads a
// fragment or comes before the fragments, media data past their samples)
// looked at for one: a size that ran past whole fragments holds the next
// one's header there.
inline constexpr uint64_t bytes_looked_at_for_a_fragment = 65536;

// The rule for the mfra an input's trailing mfro names (`size` bytes, the
// input's last), read from box headers only, through `header_at(offset)`:
// an mfra of that size (or of size 0), of at most 4096 boxes, its one mfro
// its last; else ORVEX_415 with the reason. Shared by the scan of a file and
// the chunks of a stream, so that both refuse the same bytes.
void check_named_mfra(uint64_t size, uint64_t input_size,
                      std::function<box_preamble_t(uint64_t offset)> const& header_at);

// Bytes as text for a message: printable ASCII as it is, every other byte
// (and the quote and backslash) as \xNN, so that no byte of the input can
// break a log line.
std::string printable_bytes(uint8_t const* bytes, uint64_t n);

// A box running past the end of the input: the scan's own failure.
[[noreturn, gnu::cold]] inline void throw_box_beyond_input(uint32_t type, uint64_t size, uint64_t missing) {
  throw exception(ORVEX_PREMATURE_END_OF_BOX, fourcc_to_string(type) + " box: its size " + std::to_string(size) +
                                                  " runs " + std::to_string(missing) +
                                                  " bytes past the end of the input");
}

// The input's first box, judged from the `n` bytes its header starts with
// (all of the input's when it is shorter), the same for a file as for a
// request body that is still arriving, so that both refuse the same bytes
// with the same reason: it is an ftyp (or a segment's styp) whose size holds
// its header, does not claim every byte of the input (no moov box could
// follow) and is no larger than a box before the moov box may be.
void judge_first_box(uint8_t const* bytes, uint64_t n);

// The most bytes of boxes one scan holds in memory, all of them together:
// the resident movie box (its boxes but free and skip ones) and mfra box,
// what the load keeps (event messages,
// producer times), and beside them a box read whole from the input
// (read_box); real files stay far below.
inline constexpr uint64_t mp4_scanner_max_resident_box = 256u << 20;

// A trailing mfra up to this size is read in one piece and held (its
// headers would cost a read each from a remote input); a larger one stays
// in the input, its tfra boxes read one at a time as a load needs them.
inline constexpr uint64_t mp4_scanner_mfra_in_memory = 16u << 20;

// A walk over an input's boxes, fragments or index (the mfra, its tfra
// boxes and their entries) asks whether the request's client has gone once
// per this many steps: a read of a box header, or of up to 4096 bytes of a
// box, and an index entry visited count one each. The question costs a
// system call in the module; a count costs nothing, and bounds what a walk
// does for a client that has left as much on a fast machine as on a slow one.
inline constexpr uint64_t mp4_scanner_steps_per_question = 4096;

struct mp4_scanner_t {
  struct const_iterator {
    const_iterator() = default;
    const_iterator(mp4_scanner_t const* scanner, uint64_t offset)
        : scanner_(scanner), offset_(offset) {}
    // The box header, read on first use (at most 16 bytes).
    box_preamble_t const& operator*() const;
    box_preamble_t const* operator->() const { return &**this; }
    // The next box; a box of size 0 runs to the end. A box that does not
    // fit the rest of the input is refused as the scan refuses it: a size
    // that wraps the offset would step back and walk in a circle.
    const_iterator& operator++() {
      box_preamble_t const& preamble = **this;
      uint64_t const rest = scanner_->filesize_ - offset_;
      if (preamble.size_ > rest) throw_box_beyond_input(preamble.type_, preamble.size_, preamble.size_ - rest);
      offset_ = preamble.size_ == 0 ? scanner_->filesize_ : offset_ + preamble.size_;
      preamble_ = box_preamble_t();
      return *this;
    }
    bool operator==(const_iterator const& other) const { return offset_ == other.offset_; }

    mp4_scanner_t const* scanner_ = nullptr;
    uint64_t offset_ = 0;
    mutable box_preamble_t preamble_;
  };

  // The boxes a walk has met, by type.
  struct counts_t {
    uint32_t moovs = 0, moofs = 0, mdats = 0, sidxs = 0, mfras = 0, uuids = 0;
  };

  // Where a walk stood right after the input's first movie box: the end of
  // a stream's preamble (the boxes up to that movie box, which every chunk
  // of the stream repeats in its first bytes).
  struct preamble_t {
    uint64_t size_ = 0;
    std::array<uint64_t, 11> slots_{};  // as the slots below; UINT64_MAX for none
    counts_t counts_;
    bool mvex_ = false;  // the movie box declares fragments
  };

  // How a scan takes a trailing mfro that names no mfra it can end (the
  // refusals of check_named_mfra): thrown at once, or, for a scan whose
  // index is only a hint (a file read as a stream, which judges that
  // trailer if it reads to it), kept as trailer_fault() with no mfra found.
  enum class trailer_t { judged, hint };

  // Scans the whole input; every failure is thrown (but the trailer's, as
  // `trailer` says).
  mp4_scanner_t(mp4_process_context_t& context, buckets_ptr_t buckets, trailer_t trailer = trailer_t::judged);
  // Scans the input up to its first fragment (or the end of a file without
  // any), leaving its tail unread: mfra_ stays end() until find_index().
  // What a request asks of the movie box is judged before the index is
  // read, which may be far larger than the movie box and far away.
  struct movie_first_t {};
  static constexpr movie_first_t movie_first{};
  mp4_scanner_t(mp4_process_context_t& context, buckets_ptr_t buckets, movie_first_t);
  // Reads the tail of a scan made movie_first: a trailing mfra its mfro
  // names is checked and recorded in mfra_ (its faults taken as `trailer`
  // says). Once only; nothing for a scan whose walk met an mfra or found no
  // fragments.
  void find_index(trailer_t trailer = trailer_t::judged);
  // Scans a later chunk of the stream whose first chunk gave `preamble`:
  // the walk starts after the preamble, which is neither read nor checked
  // again, and records what a scan of the whole chunk records. A chunk
  // holds no mfra (the chunk stream drops them): its trailer is not sought.
  mp4_scanner_t(mp4_process_context_t& context, buckets_ptr_t buckets, preamble_t const& preamble);
  mp4_scanner_t(mp4_scanner_t const&) = delete;
  mp4_scanner_t& operator=(mp4_scanner_t const&) = delete;

  const_iterator begin() const { return const_iterator(this, 0); }
  // Needs an input of known size.
  const_iterator end() const;
  // Whether the ftyp box lists the brand among its compatible brands.
  bool has_brand(uint32_t brand) const;
  // A copy of the box's bytes; the input list keeps its bytes. The movie
  // box at moov_ comes as the scan holds it, without its free and skip
  // boxes (a share of one copy, not read again). A box not
  // in memory yet that does not fit what is left of the budget is refused
  // (ORVEX_415) before it is read; `kept`: keep() counted it already. A
  // small box of an unread range comes through the header window, so that
  // a run of them costs a read per window, not per box.
  buckets_ptr_t read_box(const_iterator const& it, bool kept = false) const;
  // Counts what the load keeps of the box at `it` (boxes it holds until a
  // later one is read, and the records built from them) against the same
  // budget, before a byte of it is read: `copies` times the box's size
  // plus `record` bytes. Refuses (ORVEX_415) what does not fit: a run of
  // many small boxes as well as a few large ones.
  void keep(const_iterator const& it, uint32_t copies, uint64_t record) const;
  // What the walk had met at the end of the first movie box.
  preamble_t preamble() const;
  // The refusal a trailer_t::hint scan kept of its trailing mfro; empty
  // for none. judge_trailer throws it, as a judged scan would have.
  std::string const& trailer_fault() const { return trailer_fault_; }
  void judge_trailer() const;
  // Lets go of the resident movie box, for a scan kept only for its
  // fragment index; reading the movie box after this is our own fault.
  void drop_movie();
  // Bytes of movie and mfra boxes held, and bytes the load keeps (keep()).
  uint64_t resident() const { return resident_; }
  uint64_t kept() const { return kept_; }
  // The tfra boxes of the mfra at mfra_ (none without one), in order, each
  // known by its header and track id alone: a load reads the ones it needs
  // one at a time, and an index far larger than the media's own boxes is
  // never held whole. An mfra without exactly one mfro is refused.
  struct tfra_at_t {
    const_iterator box_;
    uint32_t track_id_;
  };
  std::vector<tfra_at_t> tfras() const;
  // Copies the n bytes of the input at `offset` into out, reading only
  // them (a window at a time), not the range of the file or origin around
  // them.
  void read_bytes(uint64_t offset, uint64_t n, uint8_t* out) const;
  // Whether the input ends inside the box at `it`, its header included;
  // a header that is whole but malformed is not judged here. `type`, when
  // given, receives the box type (0 when the input ends inside the header).
  bool ends_inside(const_iterator const& it, uint32_t* type = nullptr) const;
  // Counts `steps` of a walk over the input toward the next question
  // whether the client has gone, and asks it once they add up to
  // mp4_scanner_steps_per_question: ORVEX_408 once the client has gone.
  // Reads of the input count themselves; a walk over what one read brought
  // (index entries) counts its own.
  void count_steps(uint64_t steps) const;

  mp4_process_context_t& context_;
  buckets_ptr_t buckets_;
  uint64_t filesize_;
  const_iterator ftyp_, uuid_, bloc_, moov_, styp_, prft_, emsg_, sidx_, moof_, mdat_, mfra_;
  // A recording cut off inside its first fragment: where the box starts,
  // after a movie box that declares fragments, inside which the input
  // ends (the walk stops there), or for a stream's chunk, where the boxes
  // that lead a fragment start when no moof follows them; filesize_ when
  // the walk met none.
  uint64_t cut_;
  // Where the boxes that lead a fragment (styp, prft, emsg) start, met
  // after the movie box and before any moof; filesize_ for none.
  uint64_t leading_;

 private:
  std::array<const_iterator*, 11> slots() {
    return {&ftyp_, &uuid_, &bloc_, &moov_, &styp_, &prft_, &emsg_, &sidx_, &moof_, &mdat_, &mfra_};
  }
  // Records one box by its type.
  void record(const_iterator const& it, counts_t& counts);

  // Records the boxes from `it` on up to the one that ends the walk, which
  // it returns (end() when the input ends first): a fragment, an index or an
  // mfra once a movie box was met, or media data when `media_data_ends`.
  const_iterator walk(const_iterator it, counts_t& counts, bool media_data_ends);
  // After the first walk: a movie box that declares fragments has the walk
  // go on past media data to the first fragment, index or mfra.
  // Gives whether the movie box in moov_ then declares fragments.
  bool walk_to_fragments(const_iterator stop, counts_t& counts, bool mvex);
  // Refuses the mfra of `size` bytes that the trailing mfro names unless
  // it is one that ends with that mfro, its only one; past its first few
  // boxes it is read in one piece (it fits what is left of the budget).
  // Its tfra boxes are recorded on the way (tfras_).
  void check_trailing_mfra(uint64_t size);
  // Whether the movie box at the iterator declares fragments (an mvex box).
  bool declares_fragments(const_iterator const& moov) const;
  // Makes the movie box at `it` (`size` bytes, read from the input)
  // resident without its free and skip boxes: their headers are walked
  // first, the budget is charged with what is left, and only that is read.
  void read_movie(const_iterator const& it, uint64_t size);
  // What the boxes in [begin, end) of the movie box (at `depth`) keep
  // (kept_children), and that copy written at `out` (copy_children), which
  // returns the end of what it wrote.
  uint64_t kept_children(uint64_t begin, uint64_t end, int depth) const;
  uint8_t* copy_children(uint64_t begin, uint64_t end, int depth, uint8_t* out) const;
  // Copies the n bytes of the input at offset into out, a bounded read at a time.
  void copy_input(uint64_t offset, uint64_t n, uint8_t* out) const;
  bool child_header(uint64_t at, uint64_t end, box_preamble_t& child) const;

  // The bytes [offset, offset + size) of the input, cut from a clone.
  buckets_ptr_t range(uint64_t offset, uint64_t size) const;
  // The node of buckets_ that holds the byte at offset, and the offset of
  // its first byte; null past the end or behind a node of unknown size.
  bucket_t* locate(uint64_t offset, uint64_t& start) const;
  // Copies the n bytes at offset into out; false where a size is unknown.
  // Every call counts its steps (count_steps).
  bool peek(uint64_t offset, uint64_t n, uint8_t* out) const;
  // Copies the n bytes at `at` of one bucket, whose first byte is at
  // `start` in the input, into out.
  void copy_bytes(bucket_t* bucket, uint64_t start, uint64_t at, uint64_t n, uint8_t* out) const;
  // Counts a box of `size` bytes that is to be made resident against the
  // scan's one budget for them; refuses it when it does not fit.
  void hold(box_preamble_t const& box, uint64_t size);
  // The refusal of a box too large for what is left of the budget.
  [[noreturn]] void refuse_to_hold(box_preamble_t const& box, uint64_t size) const;
  // Whether the `size` bytes from `at` in `bucket` on are in memory already
  // (a resident movie box, a stream chunk), so that reading them holds
  // nothing more.
  bool held(bucket_t const* bucket, uint64_t at, uint64_t size) const;

  // Where the last lookup ended: walks go front to back, so the next one
  // starts here rather than at the head. Cleared when buckets_ is reshaped.
  mutable bucket_t* cursor_ = nullptr;
  mutable uint64_t cursor_start_ = 0;
  // Taken when the walk passes the first movie box.
  preamble_t preamble_;
  // The last unread range read for headers: input offset and bytes, and
  // the size of the next window.
  mutable std::shared_ptr<io_buf> window_;
  mutable uint64_t window_at_ = 0;
  mutable uint64_t window_size_ = 0;
  // The movie box as held, its free and skip boxes left out and the sizes
  // of the boxes around them fixed up; null while the movie box is the
  // input's own bytes in memory (a stream chunk's preamble).
  buckets_ptr_t movie_;
  bool movie_dropped_ = false;
  std::string trailer_fault_;
  // While the movie box is made resident from a copy read whole: that copy,
  // which stands for the input's bytes at movie_read_at_.
  mutable uint8_t const* movie_read_ = nullptr;
  uint64_t movie_read_at_ = 0;
  uint64_t movie_read_size_ = 0;
  // Bytes of movie and mfra boxes made resident so far.
  uint64_t resident_ = 0;
  // Bytes the load keeps (keep()), beside them.
  mutable uint64_t kept_ = 0;
  // Steps counted since the client was last asked after.
  mutable uint64_t unasked_ = 0;
  // Whether the walk goes on past media data to fragments: a later movie
  // box is then skipped (the movie is the one before the media data).
  bool past_media_data_ = false;
  // Whether find_index() has a trailing mfra to look for.
  bool index_sought_ = false;
  // The tfra boxes of the trailing mfra, met by its check: tfras() hands
  // them out without walking the mfra again. Where it stays in the input,
  // what the check's read window held of each tfra (the box, or its head)
  // is kept from there (tfra_heads_, beside tfras_, null where nothing is
  // kept; counted in resident_), so that no byte of it is fetched twice.
  std::vector<tfra_at_t> tfras_;
  std::vector<buckets_ptr_t> tfra_heads_;
  // What tfra_heads_ keeps of the tfra box at `offset`, or null.
  buckets_t const* tfra_head(uint64_t offset) const;
  uint64_t tfra_held_ = 0;  // bytes of tfra_heads_
  bool tfras_recorded_ = false;
  bool tfra_too_short_ = false;
};

}  // namespace orvex
