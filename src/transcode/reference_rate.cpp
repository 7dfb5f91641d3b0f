#include "transcode/reference_rate.hpp"

#include "mp4_fragment_walk.hpp"
#include "mp4_io.hpp"
#include "mp4_memory_reader.hpp"
#include "mp4_sample_loader.hpp"
#include "mp4_scanner.hpp"
#include "mp4_stbl_iterator.hpp"

#include <algorithm>
#include <string>
#include <vector>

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
// of chunks, and so a run of samples, of one description. Returns the
// ticks and the number of all its samples, of every description.
description_weight_t add_movie_samples(stbl_i const& stbl, uint32_t index, description_weight_t& weight) {
  description_weight_t all;
  // A track without a time-to-sample table lists no samples (as its load).
  if (stbl.stts_ == stbl.end()) return all;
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
    all.duration += ticks;
    sample += count;
  }
  ORVEX_MEDIA_CHECK(sample == n, "stsc box: its chunks hold " + std::to_string(sample) + " of the " +
                                     std::to_string(n) + " samples the stsz box lists");
  all.samples = n;
  return all;
}

// Adds a record's bytes and ticks to the weight when it is of the description.
void add_record(sample_t const& record, uint32_t index, description_weight_t& weight) {
  if (record.sample_description_index_ != index) return;
  weight.bytes += record.size_;
  weight.duration += record.duration_;
  ++weight.samples;
}

}  // namespace

description_weight_t description_weight(mp4_scanner_t const& scanner, uint32_t track_id, uint32_t index) {
  mp4_scanner_t::const_iterator const last = scanner.end();
  ORVEX_CHECK_IN(scanner.moov_ != last && "mp4_scanner.moov_ != mp4_scanner.end()", "orvex::description_weight");
  buckets_ptr_t const moov_box = scanner.read_box(scanner.moov_);
  moov_i const moov(moov_box.get());
  description_weight_t weight;
  trak_i const trak = moov.find_trak(track_id);
  description_weight_t const movie_samples =
      add_movie_samples(stbl_i(*minf_i(*mdia_i(*trak.mdia_).minf_).stbl_), index, weight);

  // The fragments' records as the load's walk hands them out, one fragment
  // at a time: the walk holds each to the rules of the load, and a
  // fragment the input ends inside, or whose media data are cut, has none.
  // The last record is held back until the next fragment's time has ended
  // it (a sample written as lasting 0 ticks), and the track's last lasts
  // as the load ends it. The walk says nothing: the reference is not
  // loaded, only weighed.
  trak_t const loaded(trak);
  movie_defaults_t movie(moov, track_id);
  std::vector<fragment_range_t> const ranges =
      create_chunks(scanner.context_, scanner, loaded, time_range_t(0, UINT64_MAX));
  if (ranges.empty()) return weight;
  // Fragments start after the movie box's samples, as the load starts them.
  fragment_time_t previous;
  previous.start_load();
  fragment_resume_t at;
  at.offset_ = ranges.front().pos_;
  at.sample_ = movie.trex().first;
  if (movie_samples.samples != 0) {
    previous.shift_ = 0;
    previous.next_start_ =
        movie_samples.duration > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(movie_samples.duration);
  }
  at.sample_.dts_ = previous.load_start(UINT64_MAX);
  fragment_walk_t walk(scanner.context_, scanner, loaded, loaded.mdia_.minf_.dref_, movie, ranges, at, previous,
                       left_out_report_t{}, movie_samples.samples);
  samples_t records;
  while (walk.to_fragment()) {
    walk.read(records);
    if (records.size() < 2) continue;
    for (auto it = records.begin(); it != records.end() - 1; ++it) add_record(*it, index, weight);
    records.erase(records.begin(), records.end() - 1);
  }
  end_last_sample(previous, records);
  for (sample_t const& record : records) add_record(record, index, weight);
  return weight;
}

}  // namespace orvex
