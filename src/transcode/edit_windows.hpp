// The edit list of a loaded track as the spans of its samples it presents:
// one rule for the video and the audio chain, whichever road (a file, an
// origin or a posted stream) the input came by.
#pragma once

#include <cstdint>
#include <vector>

#include "mp4_io.hpp"

struct mp4_process_context_t;

namespace orvex {

// What one edit presents: the frames from begin (inclusive) to end
// (exclusive), their times moved to start there. UINT64_MAX as end: to the
// end of the media.
struct edit_window_t {
  uint64_t begin_;
  uint64_t end_;
  uint64_t start_;
};

// The windows of the edit list a loaded track presents (as load_samples
// leaves it: media times from the first sample's decode time, durations in
// the media timescale), on the samples' timeline from `base`, in `units`
// ticks per second: the media `timescale` rescaled exactly, each bound
// rounded up, so that a frame at tick i is inside a window when its time is
// (a track's timescale need not be its sample rate). Each edit's frames
// follow those of the one before without a gap, and the first keeps its own
// times. Nothing is presented before 0; a window past 64 bits is cut there,
// and none follows one that lasts to the end. Empty: no edit list. An edit
// list that presents nothing at all (every edit before the media, or past
// 64 bits of it) is refused, 415.
std::vector<edit_window_t> edit_windows(edts_t const& edts, uint64_t base, uint32_t timescale, uint32_t units);

// Judged once the media is known to end at `media_end` (the first tick past
// its last frame, in the windows' `units`): an edit list none of whose
// windows starts inside the media shows nothing of it, 415; windows that
// start past its end are named in one warning, and the rest still play.
void check_edits_reach_media(mp4_process_context_t& context, std::vector<edit_window_t> const& windows,
                             uint64_t media_end, uint32_t units);

}  // namespace orvex
