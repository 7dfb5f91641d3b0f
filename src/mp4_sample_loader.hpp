// Loading a track's samples from the boxes of an input: the samples the
// movie box lists (progressive files), the byte ranges that hold a track's
// movie fragments, and the samples of each movie fragment.
//
// Every count read from a table is bounded by the bytes that back it before
// records are made: records grow as entries are read, a sample whose bytes
// would lie past the end of the input is refused, and a table that describes
// fewer samples than another is an error, never a read past its end.
#pragma once

#include "mp4_full_sample.hpp"
#include "mp4_io.hpp"
#include "mp4_stbl_iterator.hpp"

#include <cstdint>
#include <utility>
#include <vector>

struct mp4_process_context_t;

namespace orvex {

struct mp4_scanner_t;

using samples_t = std::vector<sample_t>;

// The samples the movie box lists for the track within the span, with the
// base decode time (UINT64_MAX when none is returned). `data_limit` bounds
// every sample's end position (the input size when the data lies in it).
std::pair<uint64_t, samples_t> get_samples_moov(moov_i const& moov, uint32_t track_id,
                                                time_range_t timespan,
                                                uint64_t data_limit = UINT64_MAX);

// Gives the records [first, end) (sample numbers first + 1 ...) the
// sub-sample lists of a subs box; `records` is the record of sample first.
void read_subs(box_reader::box_t const& subs, sample_t* records, uint32_t first, uint32_t end);

}  // namespace orvex
