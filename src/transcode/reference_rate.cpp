#include "transcode/reference_rate.hpp"

#include "mp4_io.hpp"
#include "mp4_memory_reader.hpp"
#include "mp4_sample_loader.hpp"
#include "mp4_scanner.hpp"
#include "mp4_stbl_iterator.hpp"

#include <algorithm>
#include <string>

namespace orvex {

namespace {

using u128 = unsigned __int128;

// The durations of consecutive samples, taken from the stts entries in
// order: a step crosses entries, never single samples.
struct stts_cursor_t {
  explicit stts_cursor_t(stts_i const& stts) : entry_(stts.begin()) {}

  // The ticks of the next `count` samples; an stts that ends first is
  // refused by its view.
  u128 take(uint64_t count) {
    u128 ticks = 0;
    while (count != 0) {
      if (left_ == 0) {
        if (started_) ++entry_;
        started_ = true;
        left_ = entry_.get_count();
        continue;
      }
      uint64_t const step = std::min(left_, count);
      ticks += u128{step} * entry_.get_delta();
      left_ -= step;
      count -= step;
    }
    return ticks;
  }

  stts_i::const_iterator entry_;
  uint64_t left_ = 0;  // samples of entry_ not yet taken
  bool started_ = false;
};

// The movie box's samples of the description: each stsc entry gives a run
// of chunks, and so a run of samples, of one description.
void add_movie_samples(stbl_i const& stbl, uint32_t index, description_weight_t& weight) {
  // A track without a time-to-sample table lists no samples (as its load).
  if (stbl.stts_ == stbl.end()) return;
  ORVEX_MEDIA_CHECK(stbl.stsz_ != stbl.end() && stbl.stsc_ != stbl.end() && stbl.stco_ != stbl.end(),
                    "stbl box: its samples are listed without their sizes or chunks (stsz, stsc, stco)");
  stsz_i const stsz(*stbl.stsz_);
  stsc_i const stsc(*stbl.stsc_);
  stco_i const stco(*stbl.stco_);
  stts_cursor_t durations{stts_i(*stbl.stts_)};
  uint64_t const n = stsz.size();
  uint64_t sample = 0;
  for (uint64_t k = 0; k != stsc.size() && sample != n; ++k) {
    stsc_i::entry_t const entry = stsc[k];
    uint64_t const next_first = k + 1 < stsc.size() ? stsc[k + 1].first_chunk_ : uint64_t{stco.size()} + 1;
    ORVEX_MEDIA_CHECK(entry.first_chunk_ >= 1 && next_first >= entry.first_chunk_,
                      "stsc box: entry " + std::to_string(k + 1) + " starts at chunk " +
                          std::to_string(entry.first_chunk_) + ", out of the order of the chunks");
    uint64_t const count =
        std::min<uint64_t>(uint64_t{entry.samples_per_chunk_} * (next_first - entry.first_chunk_), n - sample);
    u128 const ticks = durations.take(count);
    if (entry.sample_description_index_ == index) {
      if (stsz.sample_size_ != 0) {
        weight.bytes += u128{stsz.sample_size_} * count;
      } else {
        for (uint64_t i = sample; i != sample + count; ++i) weight.bytes += stsz[static_cast<uint32_t>(i)];
      }
      weight.duration += ticks;
      weight.samples += count;
    }
    sample += count;
  }
  ORVEX_MEDIA_CHECK(sample == n, "stsc box: its chunks hold " + std::to_string(sample) + " of the " +
                                     std::to_string(n) + " samples the stsz box lists");
}

// The samples of the description in the track fragments of one moof box.
// `description` is the running description index (a tfhd's lasts until
// another's); the other defaults start from the trex defaults in each moof.
void add_fragment_samples(moof_i const& moof, uint32_t track_id, uint32_t index, uint32_t& description,
                          fragment_defaults_t defaults, description_weight_t& weight) {
  for (box_iterator it = moof.traf_; it != moof.end(); it = moof.next(it, fourcc("traf"))) {
    traf_i const traf(*it);
    tfhd_i const tfhd(*traf.tfhd_);
    if (tfhd.get_track_id() != track_id) continue;
    if (tfhd.has(TFHD_SAMPLE_DESCRIPTION_INDEX)) description = tfhd.get_sample_description_index();
    if (tfhd.has(TFHD_DEFAULT_SAMPLE_DURATION)) defaults.default_sample_duration_ = tfhd.get_default_sample_duration();
    if (tfhd.has(TFHD_DEFAULT_SAMPLE_SIZE)) defaults.default_sample_size_ = tfhd.get_default_sample_size();
    if (description != index) continue;
    for (box_iterator r = traf.trun_; r != traf.end(); r = traf.next(r, fourcc("trun"))) {
      trun_i const trun(*r);
      uint32_t const count = trun.size();
      bool const sizes = trun.has(TRUN_SAMPLE_SIZE);
      bool const durations = trun.has(TRUN_SAMPLE_DURATION);
      if (!sizes) weight.bytes += u128{defaults.default_sample_size_} * count;
      if (!durations) weight.duration += u128{defaults.default_sample_duration_} * count;
      if (sizes || durations) {
        for (uint32_t i = 0; i != count; ++i) {
          if (sizes) weight.bytes += trun.get_sample_size(i);
          if (durations) weight.duration += trun.get_sample_duration(i);
        }
      }
      weight.samples += count;
    }
  }
}

}  // namespace

description_weight_t description_weight(mp4_scanner_t const& scanner, uint32_t track_id, uint32_t index) {
  mp4_scanner_t::const_iterator const last = scanner.end();
  ORVEX_CHECK_IN(scanner.moov_ != last && "mp4_scanner.moov_ != mp4_scanner.end()", "orvex::description_weight");
  buckets_ptr_t const moov_box = scanner.read_box(scanner.moov_);
  moov_i const moov(moov_box.get());
  description_weight_t weight;
  trak_i const trak = moov.find_trak(track_id);
  add_movie_samples(stbl_i(*minf_i(*mdia_i(*trak.mdia_).minf_).stbl_), index, weight);

  // One moof box at a time, summed per run: a fragment the input ends
  // inside is left out, as a load leaves it out. The walk goes on from the
  // movie box itself: the scan stops at the first fragment or index.
  movie_defaults_t movie(moov, track_id);
  uint32_t description = movie.trex().first.sample_description_index_;
  fragment_defaults_t const& trex = movie.trex().second;
  mp4_scanner_t::const_iterator after_moov = scanner.moov_;
  ++after_moov;
  for (mp4_scanner_t::const_iterator it = after_moov; it != last; ++it) {
    if (scanner.ends_inside(it)) break;
    if (it->type_ != fourcc("moof")) continue;
    buckets_ptr_t const moof_box = scanner.read_box(it);
    add_fragment_samples(moof_i(moof_box.get()), track_id, index, description, trex, weight);
  }
  return weight;
}

}  // namespace orvex
