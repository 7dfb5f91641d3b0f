// The time spans that a track, a segment index, a fragment index or a list
// of loaded samples covers, and the subtitle formats the loader splices.
// Spans are (begin, end) in the track's media timescale, except that the
// times of a segment index stay in the index's own timescale.
#pragma once

#include "mp4_io.hpp"
#include "mp4_stbl_iterator.hpp"

#include <cstdint>

namespace orvex {

struct fragment_samples_t;
struct mp4_scanner_t;
struct trak_t;

// (base, base + the remaining durations); the base is not checked.
time_range_t fragment_samples_time_range(fragment_samples_t const& fragment_samples);

// (start, start + the sum of the time-to-sample table), start being the
// track's leading empty edit in its media timescale.
time_range_t track_time_range(moov_i const& moov, trak_i const& trak);

// (earliest presentation time, that + every subsegment duration).
time_range_t sidx_time_range(mp4_scanner_t const& scanner, sidx_i const& sidx);

// (time of the first entry, start of the last fragment + its duration);
// (0, 0) without entries. The last fragment is the moof the last entry
// points at; it starts at the first entry of the final run of entries that
// share that moof offset.
time_range_t tfra_time_range(mp4_scanner_t const& scanner, tfra_i const& tfra);

// The summed sample durations of the track in the moof at that offset of
// the scanned input, with the movie's and the fragment's defaults.
uint64_t get_fragment_duration(mp4_scanner_t const& scanner, uint64_t moof_offset, uint32_t track_id);

// The first reference in [first, last) that starts at or after the time.
sidx_i::const_iterator sidx_lower_bound(sidx_i::const_iterator first, sidx_i::const_iterator last,
                                        uint64_t time);

// All entries wvtt with handler 'text', all stpp with 'subt', or all dfxp
// with 'text'.
bool is_subtitle_format(trak_t const& trak);

}  // namespace orvex
