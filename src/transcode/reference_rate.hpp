// What the samples of one description of a track weigh: an AVC reference
// without a bit rate is aimed at the rate its own samples show. The movie
// box's samples are read straight from its tables, with no record per
// sample; the fragments' records are those a load makes, handed out by its
// walk one fragment at a time. Memory stays that of one fragment's records
// however many samples the reference claims.
#pragma once

#include <cstdint>

namespace orvex {

struct mp4_scanner_t;

// The bytes and the ticks (of the track's media timescale) of the samples
// of one description, and how many there are.
struct description_weight_t {
  unsigned __int128 bytes = 0;
  unsigned __int128 duration = 0;
  uint64_t samples = 0;
};

// The samples of description `index` of track `track_id`: the movie box's
// (stsz sizes, stts durations, stsc for the description of each chunk)
// and the records of its fragments as a load's walk makes them
// (fragment_walk_t): a fragment the input ends inside, or whose media data
// it cuts, is left out as the load leaves it out, and what the load refuses
// is refused. Tables that contradict each other are refused (ORVEX_415)
// with the box they are in.
description_weight_t description_weight(mp4_scanner_t const& scanner, uint32_t track_id, uint32_t index);

}  // namespace orvex
