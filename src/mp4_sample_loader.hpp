// Loading a track's samples from the boxes of an input: the samples the
// movie box lists (progressive files), the byte ranges that hold a track's
// movie fragments, and the samples of each movie fragment.
//
// Every count read from a table is bounded by the bytes that back it before
// records are made: records grow as entries are read, a sample whose bytes
// would lie past the end of the input is refused, and a table that describes
// fewer samples than another is an error, never a read past its end.
#pragma once

#include "mp4_fragment_reader.hpp"
#include "mp4_fragment_times.hpp"
#include "mp4_full_sample.hpp"
#include "mp4_io.hpp"
#include "mp4_optional.hpp"
#include "output_bucket.hpp"
#include "mp4_stbl_iterator.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

struct mp4_process_context_t;

namespace orvex {

struct mp4_scanner_t;

// Records one load may make for samples whose data lie in another resource
// (an external data reference), where the input's size bounds nothing: far
// more than any real track holds (a day of 48 kHz audio frames).
inline constexpr uint64_t max_external_records = uint64_t(1) << 22;

// How many sample records the input's bytes can back, by one rule for a
// movie box's samples (the bytes their data may lie in) and a movie
// fragment's (the fragment's own bytes, from its first box to the next
// fragment's, the same bytes a stream's chunk holds of it): one record per
// bytes_per_record bytes. A record costs far more than that in memory, so
// a table of a few bytes that claims millions of samples is refused rather
// than held. Real tracks of the smallest samples (silent AAC frames of 4
// bytes, all of one size, whose entries cost nothing) stay within it; a
// table of samples smaller than that (a sample per PCM frame) is not
// loaded.
inline constexpr uint64_t bytes_per_record = 4;
inline constexpr uint64_t records_backed_by(uint64_t bytes) { return bytes / bytes_per_record; }

// Sees a track's records as a load reads them from its tables (a movie
// box's, a fragment's), in decode order and before any of them is handed
// out, so that what a table shows is judged before the answer it would
// start: it refuses the input by throwing. Called batch after batch with
// the track the records belong to; one watch sees one input, in order.
using table_watch_t = std::function<void(trak_t const& trak, std::span<sample_t const> records)>;

// The samples the movie box lists for the track within the span, with the
// base decode time (UINT64_MAX when none is returned). `data_limit` bounds
// every sample's end position (the input size when the data lies in it),
// and the bytes that samples of a constant size cover; UINT64_MAX (data
// elsewhere) caps their number at max_external_records instead.
std::pair<uint64_t, samples_t> get_samples_moov(moov_i const& moov, uint32_t track_id,
                                                time_range_t timespan,
                                                uint64_t data_limit = UINT64_MAX);

// Gives the records [first, end) (sample numbers first + 1 ...) the
// sub-sample lists of a subs box; `records` is the record of sample first.
void read_subs(box_reader::box_t const& subs, sample_t* records, uint32_t first, uint32_t end);

// One byte range of the input holding whole movie fragments.
struct fragment_range_t {
  uint64_t time_;  // the first fragment's tfra time; UINT64_MAX when unknown
  uint64_t pos_;
  uint64_t size_;
};

// The ranges that hold the track's fragments within the span: from the
// track's tfra, else from a segment index of the track (and everything
// after what it indexes, when the span runs past that), else everything
// after the movie box. Offsets past the end of the input are refused.
std::vector<fragment_range_t> create_chunks(mp4_process_context_t& context,
                                            mp4_scanner_t const& scanner, trak_t const& trak,
                                            time_range_t timespan);

// The defaults a movie fragment starts with (the track's trex values).
struct fragment_defaults_t {
  uint32_t default_sample_duration_ = 0;
  uint32_t default_sample_size_ = 0;
  uint32_t default_sample_flags_ = 0;
};

// The track's samples of one movie fragment and the decode time of its first
// track fragment of the track (UINT64_MAX when it has none). `sample` is the
// running sample (its pos_ the moof's position on entry); `data_limit`
// (the input's size) bounds the end positions of the samples whose data
// reference is self-contained, and stands for the fragment's bytes that
// back its records (records_backed_by); a track fragment whose data lie
// elsewhere is bounded by max_external_records. `stored_dref`, when given, are the data references
// as the file stores them (before they were resolved against the media
// URL): they tell whether a fragment's data lie in this input.
std::pair<uint64_t, samples_t> get_samples_moof(mp4_process_context_t& context, trak_t const& trak,
                                                moof_i const& moof, sample_t& sample,
                                                fragment_defaults_t& defaults,
                                                uint32_t& data_start_distance,
                                                uint64_t data_limit = UINT64_MAX,
                                                dref_t const* stored_dref = nullptr);

// Appends one record per run entry of the track fragment, then applies its
// sdtp box. The new records may number at most records_backed_by(data_limit)
// (the records of `samples` with them max_external_records when it is
// UINT64_MAX).
void add_samples_traf(samples_t& samples, mp4_process_context_t& context, traf_i const& traf,
                      sample_t& sample, fragment_defaults_t const& defaults, uint32_t handler_type,
                      uint32_t data_start_distance, uint64_t data_limit = UINT64_MAX);

// The tfdt (or tfxd) time of the track fragment, else the running time.
// A tfxd time is signed: the first fragment time a track gives fixes
// `shift` (UINT64_MAX: not yet), what every fragment time is moved on by,
// so that a track whose first fragment starts before 0 starts at 0; a
// later time before the track's start is damaged (ORVEX_415). The first
// form reads one fragment alone.
uint64_t get_traf_decode_time(mp4_process_context_t& context, traf_i const& traf,
                              sample_t const& sample);
uint64_t get_traf_decode_time(mp4_process_context_t& context, traf_i const& traf, sample_t const& sample,
                              uint64_t& shift);

// ------------------------------------------------------------- indexes

// Where the fragments a walk meets start, for an index's entries to be
// held against, by a file's load and a stream's chunks alike: a fragment
// starts at its moof and at every box that leads up to it, back to the
// media data before them. Real files stay far below the bounds kept;
// past them no entry is judged.
class fragment_starts_t {
 public:
  // A box the walk met (offsets in the input, in order).
  void box(uint64_t at, uint32_t type);
  // The walk jumped from `from` to `to` (a seek by the index): it met
  // nothing there, and entries there are not judged.
  void pass(uint64_t from, uint64_t to);
  // Whether an entry names a start the walk met (or the walk met more
  // starts than are kept, or passed over its place, and it is not judged).
  bool names(uint64_t entry) const;
  // Refuses (ORVEX_415) an entry that names no start the walk met: a
  // fragment duplicated or dropped makes the two disagree.
  void check(uint64_t entry) const;
  // Where the starts met stop being final: the first box met since the last
  // media data that a moof may still make a start (`end`, the end of the
  // boxes met, when none is). An entry before it can be judged now.
  uint64_t settled_before(uint64_t end) const { return leading_.empty() ? end : leading_.front(); }

  static constexpr std::size_t max_starts = std::size_t{1} << 20;
  static constexpr std::size_t max_leading = 1024;

 private:
  std::vector<uint64_t> starts_;
  std::vector<uint64_t> leading_;  // since the last media data
  bool too_many_ = false;
  uint64_t passed_from_ = 0;  // the bytes a jump passed over
  uint64_t passed_to_ = 0;
};

// Whether an index can name the track's fragments: every entry between the
// movie box's end and the mfra (`mfra_at`), in offset order. An entry that
// names no fragment is damage of the index alone, not of the media (one
// muxer ends a track's tfra with an entry at offset 0): the index is set
// aside, with a warning, and the fragments are found by walking the input.
// `warn` logs it (at warning level), once per index and road.
bool index_usable(mp4_process_context_t& context, tfra_i const& tfra, uint64_t movie_end, uint64_t mfra_at,
                  bool warn);

// A box the input ends inside (at `box_at`, offsets in the input) is a
// recording cut off there, unless an index lists a fragment after its
// start (`entries`, sorted): then the input went on, and the box's size
// is damaged (ORVEX_415).
void check_cut_against_index(uint64_t box_at, std::vector<uint64_t> const& entries);

// ------------------------------------------------------------- loading

// How a load names what it leaves out of an input cut off inside a
// fragment, in its one warning: the label that starts it, and where the
// scanned bytes stand in the input, for the offsets of that warning and of
// a refusal of damaged sizes (a stream's chunk holds the stream's
// bytes from input_start_ on at scanned_start_).
struct left_out_report_t {
  char const* label_ = "mp4_sample_loader";
  uint64_t scanned_start_ = 0;
  uint64_t input_start_ = 0;

  // A scanned offset as an offset in the input, as messages give it.
  uint64_t in_input(uint64_t scanned) const {
    return scanned >= scanned_start_ ? input_start_ + (scanned - scanned_start_) : scanned;
  }
  // An offset in the input (as an index names it) as a scanned offset.
  uint64_t in_scan(uint64_t input) const {
    return input >= input_start_ ? scanned_start_ + (input - input_start_) : input;
  }
};

// What loading fragments reads from the movie box besides the track, read
// when first needed (as the load of a whole file reads it) and then kept.
class movie_defaults_t {
 public:
  // The view must outlive this.
  movie_defaults_t(moov_i const& moov, uint32_t track_id);
  // The running sample a load starts with (the trex description index) and
  // the track's trex defaults.
  std::pair<sample_t, fragment_defaults_t> const& trex();
  // Whether the movie has a track of that id.
  bool has_track(uint32_t track_id) const;
  // The default sample size of any track's trex (0 without one).
  uint32_t default_sample_size(uint32_t track_id) const;

 private:
  moov_i const& moov_;
  uint32_t track_id_;
  optional<std::pair<sample_t, fragment_defaults_t>> trex_;
};

// Loads the later chunks of a stream, each the stream's preamble and then
// one fragment (mp4_chunk_stream_t), from what its first chunk's movie box
// gave: the movie box is not read again, and the samples it lists itself
// came with the first chunk only. Each load costs its fragment, not the
// movie box.
class stream_chunk_loader_t {
 public:
  // The track of the scanned first chunk (loaded before with load_samples
  // and an empty URL, which gave `first_chunk_fragment`: the next fragment
  // must follow it as in a whole file's load).
  stream_chunk_loader_t(mp4_scanner_t const& first_chunk, uint32_t track_id,
                        fragment_time_t first_chunk_fragment = {});
  stream_chunk_loader_t(stream_chunk_loader_t const&) = delete;
  stream_chunk_loader_t& operator=(stream_chunk_loader_t const&) = delete;
  // The track's samples of the fragment in a later chunk, normalised as
  // load_samples normalises a table over the whole span; the scan may be
  // one that starts after the chunk's preamble (only positions are read
  // before the fragment). `composition_shift` receives what folding the edit list
  // took off every composition offset.
  fragment_samples_t load(mp4_process_context_t& context, mp4_scanner_t const& chunk, int64_t& composition_shift,
                          left_out_report_t const& report = {});
  // How long the sample an earlier chunk gave its holder lasts where it was
  // written as 0 ticks: after the chunk last loaded, or, `stream_ended`, at
  // the stream's end (fragment_time_t::held_sample_lasts); 0: not decided.
  uint32_t held_sample_lasts(bool stream_ended) const { return last_fragment_.held_sample_lasts(stream_ended); }
  // The stream jumped over fragments (fragment_time_t::jumped).
  void jumped() { last_fragment_.jumped(); }
  // What the walk reads of the fragment at `offset` of `input` (a scan of
  // the whole stream, whose index a jump consults) as a chunk of it would
  // be read after the chunks so far: the track's records (flags, times,
  // positions in `input`), its decode time and whether it states it. The
  // stream's own state does not move. Damage there throws.
  struct peeked_t {
    samples_t samples_;
    uint64_t base_ = UINT64_MAX;
    bool timed_ = false;
  };
  peeked_t peek(mp4_process_context_t& context, mp4_scanner_t const& input, uint64_t offset);

 private:
  buckets_ptr_t moov_box_;
  moov_i moov_;
  trak_t trak_;  // as loading made it, before the edit list is folded
  dref_t stored_dref_;
  movie_defaults_t movie_;
  trak_t working_;  // trak_ as the steps after loading change it
  bool text_;       // timed text, rebuilt through a table of its own
  bool protected_;  // some description is protected
  fragment_time_t last_fragment_;  // the last chunk's, for the next to follow
};

// The most edits a loaded track presents; a longer list presents its first
// ones (with a warning).
inline constexpr std::size_t max_presented_edits = 4096;

// One track of a scanned input as a sample table: loaded, edit list folded
// into the samples, based at the first sample and cut to the span (which
// may be shifted by the edit list first). The table's byte lists share the
// input's payloads and the context's handlers. `composition_shift`, when
// given, receives what folding the edit list took off every composition
// offset (as `remove_edits` returns it). The table's track is then left with
// the edit list as its samples present it: one entry per edit that shows
// media, in order, its media time where it starts among the samples'
// presentation times (composition shift taken off; counted from the first
// sample's decode time, may be below 0) and its duration in the media
// timescale (0: to the end). Empty edits are left out (a leading one is the
// first decode time already); a list that presents every sample as loaded
// is empty. `last_fragment`, when given, receives the times of the input's
// last fragment with samples of the track (for a stream's next chunk), and
// the input is then not the whole track: a last sample that lasts 0 ticks
// stays so for the next chunk's time to end. Otherwise it is the track's
// last and lasts as long as the sample before it.
sample_table_t load_samples(mp4_process_context_t& context, mp4_scanner_t const& scanner, uint32_t track_id,
                            url_t const& url, time_range_t& timespan, int64_t* composition_shift = nullptr,
                            left_out_report_t const& report = {}, fragment_time_t* last_fragment = nullptr);
// Where a walk over a track's fragments (fragment_walk_t) stands between
// two fragments, and what it carries there: enough for a later walk to go
// on from it as the first would have.
struct fragment_resume_t {
  std::size_t range_ = 0;  // of the ranges walked
  uint64_t offset_ = 0;    // of the fragment's first box
  sample_t sample_;        // the running sample
  fragment_time_t previous_;
  uint64_t records_before_ = 0;  // fragment records made before it
  bool fragment_seen_ = false;
};

// The rest of a track's records after the first page of a paged load
// (load_samples_paged), loaded a page at a time as they are asked for: the
// movie box's table where it holds more than a page (page_records records
// a page, read on through its views), then the fragments. The first walk
// judged every record already: a later page's walk says nothing again and
// decides as it did. A page of fragments ends at the first fragment start
// after it holds page_records records, so one holds at most that many plus
// one fragment's.
class fragment_pager_t {
 public:
  struct walk_t;
  explicit fragment_pager_t(std::unique_ptr<walk_t> walk);
  ~fragment_pager_t();
  fragment_pager_t(fragment_pager_t const&) = delete;
  fragment_pager_t& operator=(fragment_pager_t const&) = delete;

  // Whether every page has been loaded.
  bool done() const;
  // The next page's samples, their composition offsets brought to the
  // first page's (what folding the edit list took off); empty at the end.
  fragment_samples_t next(mp4_process_context_t& context);
  // How long the last sample of an earlier page lasts where it was written
  // as 0 ticks: after the page last loaded, or, `track_ended` (once done()
  // with no sample after it), as the track's last
  // (fragment_time_t::held_sample_lasts); 0: not decided.
  uint32_t held_sample_lasts(bool track_ended) const;

  // For a seek: the records of the movie box's table that no page has
  // held yet, without their bytes, a batch at a time (composition offsets
  // shifted as pages shift them); empty once they are passed. Reading them
  // moves nothing the pages read.
  class table_ahead_t {
   public:
    table_ahead_t();
    table_ahead_t(table_ahead_t&&) noexcept;
    ~table_ahead_t();
    samples_t next(std::size_t max);

   private:
    friend class fragment_pager_t;
    struct state_t;
    std::unique_ptr<state_t> state_;
  };
  table_ahead_t table_ahead() const;
  // The bytes of `records` (of this track's table), by reference, in order.
  buckets_ptr_t bytes_of(mp4_process_context_t& context, samples_t const& records) const;
  // The next page starts `n` records further into the movie box's table,
  // which must hold them; those passed are not read again.
  void skip_table(uint64_t n);

 private:
  std::unique_ptr<walk_t> walk_;
};

// What a paged load gives: the table as load_samples gives it over the
// whole timeline, holding only the first page of the records (the movie
// box's, then the fragments'), and the pager of the rest (null when the
// table is whole).
struct paged_table_t {
  sample_table_t first_;
  std::unique_ptr<fragment_pager_t> rest_;
};

// The records a page of a file's movie box table holds, or of its
// fragments (and one fragment more): real tracks of hours fit one page, and
// keep every seek the whole table offers; a track of more records is held
// a page at a time, as a stream's chunks are.
inline constexpr std::size_t page_records = std::size_t{1} << 20;

// load_samples over the whole timeline for a file, its records a page at a
// time: the first walk judges every record of the movie box's table and
// every fragment (each refusal is made before anything is handed out) and
// keeps the first page. Timed text and protected tracks are loaded whole.
//
// `watch`, when given, sees every record of the track once, in order, before
// anything is handed out: the first walk's records as it reads them (the
// later pages' loads pass them on unwatched), or the whole table's.
paged_table_t load_samples_paged(mp4_process_context_t& context, std::unique_ptr<mp4_scanner_t const> scanner,
                                 uint32_t track_id, url_t const& url, std::size_t page = page_records,
                                 table_watch_t watch = {});

// The table before normalisation; `previous`, when given, receives the
// times of its last fragment with samples of the track.
sample_table_t load_sample_info(mp4_process_context_t& context, mp4_scanner_t const& scanner, url_t const& url,
                                uint32_t track_id, time_range_t timespan, left_out_report_t const& report = {});
sample_table_t load_sample_info(mp4_process_context_t& context, mp4_scanner_t const& scanner, url_t const& url,
                                uint32_t track_id, time_range_t timespan, left_out_report_t const& report,
                                fragment_time_t& previous);
// The data and auxiliary bytes of the samples, in sample order, by reference.
std::pair<buckets_ptr_t, buckets_ptr_t> gather_sample_data(mp4_process_context_t& context, buckets_t* input,
                                                           trak_t const& trak, samples_t const& samples);
// A composition offset less `shift` (what folding an edit list takes off,
// or brings a stream's later chunk to its first one's): one that leaves 32
// bits is damaged input (ORVEX_415), the same on every road.
int32_t shifted_composition_offset(int32_t cto, int64_t shift);
// Folds the track's edit list into the samples' composition offsets and
// returns the amount taken off every offset (the edit's media time, plus the
// first sample's offset when the samples start at decode time 0).
int64_t remove_edits(mp4_process_context_t& context, sample_table_t& table, fragment_samples_t& fragment_samples);

}  // namespace orvex
