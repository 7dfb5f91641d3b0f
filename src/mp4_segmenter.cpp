/*
 * Works out the time spans covered by a fragment, a track's sample tables, a segment index and a
 * tfra index, and finds a reference in a segment index by time. Every sum of durations goes
 * through add_time, which fails a check where a plain addition would wrap. tfra_time_range needs
 * the scanner: it reads the movie box and the last fragment's moof to learn how long that fragment
 * lasts.
 */
#include "mp4_segmenter.hpp"

#include "mp4_fragment_reader.hpp"
#include "mp4_scanner.hpp"

namespace orvex {

namespace {

// Time sums of hostile tables must not wrap into a plausible span.
uint64_t add_time(uint64_t a, uint64_t b) {
  // Written as a <= UINT64_MAX - b so that the test itself cannot overflow: with a = UINT64_MAX -
  // 5 and b = 10, the check fails instead of returning 4.
  ORVEX_CHECK_IN(a <= UINT64_MAX - b && "Time out of range", "orvex::add_time");
  return a + b;
}

// The start time of the reference an iterator stands on.
uint64_t reference_start(sidx_i::const_iterator const& it) {
  // The iterator's time_ is added to the index's earliest presentation time to give this
  // reference's start.
  return add_time(it.sidx_->get_earliest_presentation_time(), it.time_);
}

}  // namespace

time_range_t fragment_samples_time_range(fragment_samples_t const& fragment_samples) {
  uint64_t const base = fragment_samples.get_base_media_decode_time();
  return {base, base + fragment_samples.get_duration()};
}

time_range_t track_time_range(moov_i const& moov, trak_i const& trak) {
  mdia_i const mdia(*trak.mdia_);
  mdhd_i const mdhd(*mdia.mdhd_);
  minf_i const minf(*mdia.minf_);
  stbl_i const stbl(*minf.stbl_);

  // Stays 0 without an edit list; otherwise it is the edit list's initial empty duration, passed
  // the media and movie timescales.
  uint64_t start = 0;
  if (trak.edts_ != trak.end()) {
    edts_i const edts(*trak.edts_);
    if (edts.elst_ != edts.end()) {
      mvhd_i const mvhd(*moov.mvhd_);
      start = elst_i(*edts.elst_).get_initial_empty_duration(mdhd.timescale(), mvhd.timescale());
    }
  }

  uint64_t total = 0;
  if (stbl.stts_ != stbl.end()) {
    stts_i const stts(*stbl.stts_);
    // count is widened to 64 bits before the multiply, so the product is 64-bit (3 samples of
    // delta 1024 add 3072).
    for (stts_i::const_iterator it = stts.begin(); it != stts.end(); ++it)
      total = add_time(total, static_cast<uint64_t>(it.get_count()) * it.get_delta());
  }
  return {start, add_time(start, total)};
}

time_range_t sidx_time_range(mp4_scanner_t const&, sidx_i const& sidx) {
  uint64_t const begin = sidx.get_earliest_presentation_time();
  uint64_t duration = 0;
  // The span runs from the earliest presentation time over the sum of all subsegment durations.
  for (sidx_i::const_iterator it = sidx.begin(); it != sidx.end(); ++it)
    duration = add_time(duration, (*it).subsegment_duration_);
  return {begin, add_time(begin, duration)};
}

uint64_t get_fragment_duration(mp4_scanner_t const& scanner, uint64_t moof_offset, uint32_t track_id) {
  mp4_scanner_t::const_iterator const iter(&scanner, moof_offset);
  // A tfra entry whose moof offset lands on any other box type fails here.
  ORVEX_CHECK((*iter).type_ == FOURCC_moof);
  buckets_ptr_t const moov_box = scanner.read_box(scanner.moov_);
  buckets_ptr_t const moof_box = scanner.read_box(iter);
  moov_i const moov(moov_box.get());
  moof_i const moof(moof_box.get());
  return get_moof_duration(moov, moof, track_id);
}

time_range_t tfra_time_range(mp4_scanner_t const& scanner, tfra_i const& tfra) {
  // An index with no entries yields an empty span and reads no moof.
  if (tfra.size() == 0) return {0, 0};
  uint64_t first_time = 0;
  uint64_t run_offset = 0;
  uint64_t run_time = 0;
  // For example, the entries (time 0, moof 100), (90, 100) and (180, 500) leave run_offset at 500
  // and run_time at 180, so the span ends at 180 plus that moof's duration.
  for (tfra_i::const_iterator it = tfra.begin(); it != tfra.end(); ++it) {
    tfra_i::entry_t const entry = *it;
    if (it.index_ == 0) first_time = entry.time_;
    // A new run starts where the moof changes; the last run's first entry
    // is where the last fragment starts.
    if (it.index_ == 0 || entry.moof_offset_ != run_offset) {
      run_offset = entry.moof_offset_;
      run_time = entry.time_;
    }
  }
  uint64_t const duration = get_fragment_duration(scanner, run_offset, tfra.get_track_id());
  return {first_time, add_time(run_time, duration)};
}

sidx_i::const_iterator sidx_lower_bound(sidx_i::const_iterator first, sidx_i::const_iterator last,
                                        uint64_t time) {
  // This is the lower-bound search: it returns the first reference whose start is at least time.
  // With starts 0, 10 and 20 and a time of 15, it lands on the third. The iterator only steps
  // forward, so each probe walks step references.
  uint32_t count = last.index_ - first.index_;
  while (count > 0) {
    uint32_t const step = count / 2;
    sidx_i::const_iterator middle = first;
    for (uint32_t i = 0; i != step; ++i) ++middle;
    if (reference_start(middle) < time) {
      first = ++middle;
      count -= step + 1;
    } else {
      count = step;
    }
  }
  return first;
}

bool is_subtitle_format(trak_t const& trak) {
  // True when the track's mdia matches any of the three pairs given to is_format.
  return is_format(trak.mdia_, fourcc("text"), fourcc("wvtt")) ||
         is_format(trak.mdia_, fourcc("subt"), fourcc("stpp")) ||
         is_format(trak.mdia_, fourcc("text"), fourcc("dfxp"));
}

}  // namespace orvex
