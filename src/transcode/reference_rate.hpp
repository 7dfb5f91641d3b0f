// What the samples of one description of a track weigh, read straight from
// the tables that list them: an AVC reference without a bit rate is aimed
// at the rate its own samples show, and no record is made per sample for
// that, so memory stays the same however many samples the reference claims.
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
// and those of every whole movie fragment after it (trun entries, with the
// tfhd and trex defaults). Tables that contradict each other are refused
// (ORVEX_415) with the box they are in.
description_weight_t description_weight(mp4_scanner_t const& scanner, uint32_t track_id, uint32_t index);

}  // namespace orvex
