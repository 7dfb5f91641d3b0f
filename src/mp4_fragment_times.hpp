// The timing rules of a track's samples across its fragments, one set for
// every road: the load of a whole input applies them fragment after
// fragment, a stream's chunks one chunk after another, carrying the same
// record of what came before. Where a fragment without a time of its own
// starts, how the sample before a fragment is ended at that fragment's own
// time (one written as lasting 0 ticks, one before a gap or a small
// overlap), and how long the track's last such sample lasts are decided
// here only.
#pragma once

#include "mp4_full_sample.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvex {

using samples_t = std::vector<sample_t>;

// A sample's times as a table gives them, one rule for every table: a
// duration of 2^31 or more is a negative one written unsigned, and no
// composition offset presents a sample before time 0. Either would run
// the timeline of every stage after the load backwards, or across days.
// Decode times increase: a sample that another of the table (or track
// fragment) follows (`followed`) lasts at least a tick; the last may last
// 0, as muxers that do not know its end write it. 415 naming `box`.
void check_sample_time(uint64_t dts, uint32_t duration, int32_t cto, char const* box, bool followed = false);

// What a track's samples so far leave for the fragment after them: when
// the last fragment with samples started and ended, where the next one
// starts without a time of its own, and the track's last sample, which the
// next fragment's time ends.
struct fragment_time_t {
  uint64_t start_ = UINT64_MAX;  // none yet
  uint64_t end_ = UINT64_MAX;
  // What the track's fragment times are moved on by (get_traf_decode_time),
  // fixed by its first fragment; UINT64_MAX: not yet.
  uint64_t shift_ = UINT64_MAX;
  // The running decode time after the track's samples so far: where a
  // track fragment without a tfdt (or tfxd) starts. UINT64_MAX: nothing
  // read yet.
  uint64_t next_start_ = UINT64_MAX;
  // The decode time of the track's last sample so far, which lasts until
  // the next track fragment's time (`last_duration_` as written, or 0 where
  // muxers that do not know a fragment's end write that). UINT64_MAX: none,
  // or passed over by a jump.
  uint64_t last_dts_ = UINT64_MAX;
  char const* last_box_ = "trun";  // the table that gave it
  // The duration that a load gave the last sample of an earlier load (a
  // stream's chunk, a page before); 0: none.
  uint32_t closed_before_ = 0;
  // The durations of the track's last sample so far and of the one before.
  uint32_t last_duration_ = 0;
  uint32_t before_last_duration_ = 0;

  // The running decode time a load starts its fragments at: where the
  // samples before it ended, else `indexed` (an index's time for the first
  // fragment; UINT64_MAX when none).
  uint64_t load_start(uint64_t indexed) const { return next_start_ != UINT64_MAX ? next_start_ : indexed; }

  // A load starts: it has ended no sample of an earlier load yet, so
  // `closed_before_` tells only what this load's first samples end.
  void start_load() { closed_before_ = 0; }

  // The records from `first_new` on, a track fragment's (or a movie box's
  // table, `box` naming it), appended to the track's. They keep their own
  // decode times, and the sample before them lasts until the first (on the
  // record before them, which the list must still hold, or through
  // `closed_before_` when an earlier load holds it), so that durations and
  // decode times tell one time line: a gap (a dropout in the recording)
  // lengthens it, a small overlap (writers' rounding) shortens it. Where
  // its duration cannot reach that time (a gap of 2^31 ticks or more from
  // its decode time, or a start at its decode time or before it) it keeps
  // its duration, and the records follow it as a stream does; a sample
  // written as lasting 0 ticks is refused there (415). Their last sample
  // is then the track's. The records must follow each other (their own
  // check).
  void add(samples_t& samples, std::size_t first_new, char const* box);

  // Where the samples so far place a track fragment whose own decode time
  // is `start`: there, unless the sample before it cannot last until it
  // (add), where it follows that sample.
  uint64_t placed_at(uint64_t start) const;

  // The samples so far were passed over (a seek by the index): the next
  // fragment gives its own time, and no sample before it is ended by it.
  void jumped() {
    last_dts_ = UINT64_MAX;
    closed_before_ = 0;
  }

  // A track fragment without samples: a fragment after it without a time
  // of its own starts at this one's, `start`.
  void add_empty(uint64_t start) { next_start_ = start; }

  // How long the track's last sample lasts where it was written as 0 ticks
  // and nothing after it ended it: as long as the one before, so that its
  // picture shows as long as the others, not for a tick; 0 when there is
  // none before, or its end would pass 64 bits.
  uint32_t last_sample_lasts() const;

  // How long a sample that a holder (a source handing samples out one
  // ahead of the loads after them) still has from an earlier load lasts:
  // after a later load with samples of the track, until their start
  // (`closed_before_`); with `track_ended`, no sample after it,
  // `last_sample_lasts`. 0: as written.
  uint32_t held_sample_lasts(bool track_ended) const { return track_ended ? last_sample_lasts() : closed_before_; }
};

// The duration of a sample written as lasting `written` ticks, once `lasts`
// (what add, last_sample_lasts or held_sample_lasts decided) is known: 0
// leaves it as written.
constexpr uint32_t duration_once_ended(uint32_t written, uint32_t lasts) { return lasts != 0 ? lasts : written; }

// The track's last sample of a whole load, written as lasting 0 ticks with
// no time after it to end it, given the duration `last_sample_lasts` says.
void end_last_sample(fragment_time_t const& times, samples_t& samples);

}  // namespace orvex
