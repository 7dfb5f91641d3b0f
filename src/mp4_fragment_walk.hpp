// The walk of a track's movie fragments (fragment_walk_t), and the few
// rules the movie box's load shares with it.
#pragma once

#include "mp4_sample_loader.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace orvex {

// One walk over a track's movie fragments in ranges of a scanned input
// (create_chunks), a fragment at a time, the same for every reader of
// them: a whole load, each page of a paged load, a stream's chunk, a
// reference's weigher. Every rule of a fragment is read here once: the
// trex and tfhd defaults, the records its bytes can back
// (records_backed_by), its times (fragment_time_t), and its data judged
// against the input's end. A fragment the input ends inside is handed out
// cut, without records, and the walk ends there.
class fragment_walk_t {
 public:
  // A fragment the walk read (offsets of the scan).
  struct fragment_t {
    uint64_t start = 0;          // its first box
    uint64_t moof = 0;           // its moof box; the boxes before it lead it (styp, prft, emsg)
    uint64_t base = UINT64_MAX;  // decode time of its first track fragment of the track; UINT64_MAX: none
    bool timed = false;          // that track fragment states its decode time (tfdt, tfxd)
    std::size_t records = 0;     // the records it appended
    std::size_t empty = 0;       // all of them, when every one is a sample of 0 bytes; else 0
    bool cut = false;            // the input ends inside it: no records, the walk's last
  };

  // A walk over `ranges` (which must outlive it) from `at`: the first
  // range's start and the running sample the load starts with, or where an
  // earlier walk stood (`here`). `previous` holds the times of the track's
  // samples before (the caller's, carried on fragment by fragment);
  // `movie_records`, the movie box's records the caller holds, counted with
  // the walk's against the cap on records whose data lie elsewhere.
  fragment_walk_t(mp4_process_context_t& context, mp4_scanner_t const& scanner, trak_t const& trak,
                  dref_t const& stored_dref, movie_defaults_t& movie, std::vector<fragment_range_t> const& ranges,
                  fragment_resume_t const& at, fragment_time_t& previous, left_out_report_t const& report,
                  uint64_t movie_records = 0);
  ~fragment_walk_t();
  fragment_walk_t(fragment_walk_t const&) = delete;
  fragment_walk_t& operator=(fragment_walk_t const&) = delete;

  // Steps to the next fragment's first box, judging the boxes before it:
  // false where the walk ends (its ranges walked, or the input's end leaves
  // the rest out: incomplete()).
  bool to_fragment();
  // Where the walk stands, at the fragment to_fragment found: what a later
  // walk resumes from.
  fragment_resume_t here() const;
  // Reads that fragment, appending the track's records to `samples`, whose
  // last record (the fragment before's last sample) its time ends
  // (fragment_time_t::add).
  fragment_t read(samples_t& samples);
  // Where the input's end leaves the rest out (a recording cut off or still
  // being written): the cut fragment's first box, or a box cut short after
  // the last whole fragment; UINT64_MAX for none.
  uint64_t incomplete() const;
  // Where the fragments met start, for an index's entries to be held against.
  fragment_starts_t const& starts() const;

 private:
  struct state_t;
  std::unique_ptr<state_t> state_;
};

// Rules the movie box's load shares with the walk.

// A sample's bytes must lie inside the data they are read from (up to
// `data_limit`); ORVEX_415 naming `function` otherwise.
void check_sample_data(uint64_t pos, uint32_t size, uint64_t data_limit, char const* function);

// The data reference that a sample description names, or null when the
// index names no description or no reference: such samples fail where
// their bytes are read, so they bound nothing.
data_entry_t const* data_reference_of(minf_t const& minf, dref_t const& dref, uint32_t index);

// Whether the input holds a box header at `offset`: a whole header of a
// size no smaller than itself and a type of letters, digits and spaces.
bool box_header_at(mp4_scanner_t const& scanner, uint64_t offset);

}  // namespace orvex
