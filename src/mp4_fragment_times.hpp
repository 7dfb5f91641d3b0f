// The timing rules of a track's samples across its fragments, one set for
// every road: the load of a whole input applies them fragment after
// fragment, a stream's chunks one chunk after another, carrying the same
// record of what came before. Where a fragment without a time of its own
// starts, how a sample written as lasting 0 ticks is ended, and how long
// the track's last such sample lasts are decided here only.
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
// starts without a time of its own, and the last sample's duration when
// it was written as 0 ticks.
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
  // The decode time of the track's last sample so far when it lasts 0
  // ticks (muxers that do not know a fragment's end write that): the next
  // track fragment's time ends it. UINT64_MAX: none open.
  uint64_t open_end_ = UINT64_MAX;
  char const* open_box_ = "trun";  // the table that gave it
  // The duration that a load gave the last sample of an earlier load (a
  // stream's chunk before) that lasted 0 ticks; 0: none.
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
  // table, `box` naming it), appended to the track's: a sample before them
  // that lasts 0 ticks lasts until their first decode time (on the record
  // before them, which the list must still hold, or through
  // `closed_before_` when an earlier load holds it; 415 when they start at
  // its decode time or before it, or 2^31 ticks or more after it), and
  // their last, if it lasts 0 ticks, stays open. The records must follow
  // each other (their own check).
  void add(samples_t& samples, std::size_t first_new, char const* box);

  // The samples so far were passed over (a seek by the index): the next
  // fragment gives its own time, and no sample before it stays open.
  void jumped() {
    open_end_ = UINT64_MAX;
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

  // What ends a sample that a holder (a source handing samples out one
  // ahead of the loads after them) still has from an earlier load, where it
  // was written as lasting 0 ticks: after a later load with samples of the
  // track, the gap to their start (`closed_before_`); with `track_ended`,
  // no sample after it, `last_sample_lasts`. 0: not decided by this load.
  uint32_t held_sample_lasts(bool track_ended) const { return track_ended ? last_sample_lasts() : closed_before_; }
};

// The duration of a sample written as lasting `written` ticks, once `lasts`
// (what add, last_sample_lasts or held_sample_lasts decided) is known: a
// written duration stands; only a 0 takes it.
constexpr uint32_t duration_once_ended(uint32_t written, uint32_t lasts) { return written != 0 ? written : lasts; }

// The track's last sample of a whole load, written as lasting 0 ticks with
// no time after it to end it, given the duration `last_sample_lasts` says.
void end_last_sample(fragment_time_t const& times, samples_t& samples);

}  // namespace orvex
