// Choosing, cutting and renumbering the samples of a loaded track.
#include "xfrm_util.hpp"

#include "bucket_writer.hpp"
#include "mp4_error.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_process.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_time.hpp"
#include "mp4_util.hpp"
#include "vtt_util.hpp"

#include <algorithm>

#include <string>

namespace orvex {

namespace {

// t in timescale units as microseconds, in 64 bits whatever t is.
uint64_t to_microseconds(uint64_t t, uint32_t timescale) {
  // Values that fit in 32 bits are multiplied first to keep precision; larger ones are split into
  // whole seconds and a remainder so that neither product overflows, e.g. t = 90000 at timescale
  // 90000 gives 1000000.
  ORVEX_CHECK(timescale != 0);
  if (t <= 0xFFFFFFFF) return t * 1000000 / timescale;
  return (t % timescale) * 1000000 / timescale + (t / timescale) * 1000000;
}

std::string seconds_text(uint64_t t, uint32_t timescale) {
  return to_seconds_string(to_microseconds(t, timescale));
}

}  // namespace

std::string format_time(uint64_t time, uint32_t timescale) {
  uint64_t const us = to_microseconds(time, timescale);
  // Microsecond values below this threshold are shown as hh:mm:ss time and larger ones as an ISO
  // 8601 date; the raw time and timescale follow in parentheses.
  std::string const text = us < 1393677381000000ull ? to_hms_string(us) : to_iso8601(us);
  return text + "(" + std::to_string(time) + "/" + std::to_string(timescale) + ")";
}

void log_no_sync_start(mp4_process_context_t& context, sample_table_t const& table, std::size_t start) {
  // Nothing is logged below verbosity 3.
  if (context.verbose_ < 3) return;
  std::vector<sample_t> const& samples = table.fragment_samples_.samples_;
  std::size_t const begin = table.fragment_samples_.first_;
  // Walks back to the nearest sync sample, stopping at the fragment's first sample, and forward to
  // the next one, stopping at the end.
  std::size_t previous = start;
  while (previous != begin && !samples[previous].is_sync_sample()) --previous;
  std::size_t next = start;
  while (next != samples.size() && !samples[next].is_sync_sample()) ++next;
  uint32_t const timescale = table.trak_.mdia_.mdhd_.timescale_;
  uint64_t const pts = samples[start].pts();
  std::string line = fourcc_to_string(table.trak_.mdia_.hdlr_.handler_type_) +
                     " segment does not start with sync-sample. pts=" + format_time(pts, timescale);
  // Adds the sample count and the time back to the previous sync sample when one was found.
  if (previous != start) {
    line += " [-" + std::to_string(start - previous) + "]=" + seconds_text(pts - samples[previous].pts(), timescale);
  }
  // The forward distance appears only when a later sync sample exists.
  if (next != samples.size() && next != start) {
    line += " [" + std::to_string(next - start) + "]=" + seconds_text(samples[next].pts() - pts, timescale);
  }
  log_info(context, line);
}

sample_selection_t select_timespan_samples(mp4_process_context_t& context, sample_table_t const& table,
                                           time_range_t timespan) {
  std::vector<sample_t> const& samples = table.fragment_samples_.samples_;
  std::size_t const begin = table.fragment_samples_.first_;
  std::size_t const end = samples.size();

  std::size_t start = begin;
  // A zero start time keeps the fragment's first sample as the start.
  if (timespan.first != 0) {
    std::size_t s = begin;
    while (s != end && samples[s].pts() < timespan.first) ++s;
    // When no sample reaches the start time, the selection is empty at the end.
    if (s == end) return {end, end};
    start = s;
    uint64_t const s_pts = samples[s].pts();
    uint64_t const s_duration = samples[s].duration_;
    // From s, the first sample presented at or after the start, the loop looks on in decode order
    // for a sample whose presentation, taken with s's duration, covers the start time. It stops
    // once decode times reach s's presentation time, and s is kept.
    for (std::size_t i = s; i != end; ++i) {
      uint64_t const pts = samples[i].pts();
      if (timespan.first >= pts && timespan.first < pts + s_duration) {
        start = i;
        break;
      }
      if (samples[i].dts_ >= s_pts) {
        start = s;
        break;
      }
    }
  }

  std::size_t last = end;
  // UINT64_MAX means no end. Otherwise last becomes the first sample from start whose decode time
  // reaches the end time.
  if (timespan.second != UINT64_MAX) {
    last = start;
    while (last != end && samples[last].dts_ < timespan.second) ++last;
  }

  // Logged only when the fragment's first sample is a sync sample and the chosen start is not.
  if (start != begin && start != end && samples[begin].is_sync_sample() && !samples[start].is_sync_sample()) {
    log_no_sync_start(context, table, start);
  }
  // Moves start back to the nearest sync sample at or before it, never before begin.
  if (start != begin && start != end) {
    while (start != begin && !samples[start].is_sync_sample()) --start;
  }
  // Moves last back onto a sync sample, so the excluded tail starts on one.
  if (last != end && last != begin) {
    while (last != begin && !samples[last].is_sync_sample()) --last;
  }
  return {start, last};
}

void trim_fragment_samples(fragment_samples_t& fragment_samples, sample_selection_t selection) {
  auto const& samples = fragment_samples.samples_;
  // split returns the samples before the position and keeps the rest. The tail is therefore
  // dropped by keeping the returned front, and the head is split off and discarded.
  std::size_t const after = samples.size() - selection.second;
  std::size_t const before = selection.first - fragment_samples.first_;
  if (after != 0) {
    fragment_samples_t kept = fragment_samples.split(samples.begin() + static_cast<std::ptrdiff_t>(selection.second));
    fragment_samples = std::move(kept);
  }
  if (before != 0) {
    // before is counted from first_, so the position is taken from begin().
    fragment_samples.split(fragment_samples.begin() + static_cast<std::ptrdiff_t>(before));
  }
}

std::vector<uint32_t> merge_sample_descriptions(trak_t& trak) {
  minf_t& minf = trak.mdia_.minf_;
  // All old data references give way to one default entry, and every description is pointed at it
  // before merging.
  minf.dref_.table_.clear();
  uint32_t const reference = minf.dref_.insert(data_entry_t());
  stsd_t& old_table = minf.stbl_.stsd_;
  for (stsd_t::entry_ptr& entry : old_table.sample_entries_) entry->data_reference_index_ = reference;
  stsd_t merged;
  std::vector<uint32_t> indexes;
  indexes.reserve(old_table.sample_entries_.size());
  for (stsd_t::entry_ptr const& entry : old_table.sample_entries_) {
    // merge returns each description's index in the new table; e.g. old entries A, B and an A'
    // compatible with A could give {1, 2, 1}.
    indexes.push_back(merged.merge(trak.mdia_.hdlr_.handler_type_, entry));
  }
  old_table.swap(merged);
  return indexes;
}

// Not through subs_t::insert, which skips a list equal to the one before:
// the box gives a sample without an entry no sub-samples at all, so every
// sample is written, repeats included.
subs_t build_subs(std::vector<sample_t>::const_iterator first, std::vector<sample_t>::const_iterator last) {
  subs_t subs;
  subs.entries_.reserve(static_cast<std::size_t>(last - first));
  uint32_t number = 1;
  for (; first != last; ++first, ++number) {
    // A sample without a list still gets an entry, with no sub-samples.
    subs_t::subsamples_t list = first->subsamples_ ? *first->subsamples_ : subs_t::subsamples_t();
    for (subs_t::subsample_t const& subsample : list) {
      // Version 1 is needed once any sub-sample exceeds 0xFFFF bytes, the limit of the 16-bit size
      // field in version 0.
      if (subsample.size_ > 0xFFFF) subs.version_ = 1;
    }
    subs.entries_.push_back({number, std::move(list)});
  }
  return subs;
}

std::vector<subs_t::subsample_t> take_subsamples(sample_t& sample) {
  std::vector<subs_t::subsample_t> list;
  if (sample.subsamples_) list = std::move(*sample.subsamples_);
  sample.subsamples_ = optional<std::vector<subs_t::subsample_t>>();
  return list;
}

sample_table_t xfrm_splice_subtitle(sample_table_t&& table, std::vector<uint64_t> const& split_times) {
  fragment_samples_t& input = table.fragment_samples_;
  fragment_samples_t output(input.get_base_media_decode_time());
  bool cut = false;
  {
  bucket_writer writer(output.data_.get(), 0x20000);
  for (auto it = input.begin(); it != input.end(); ++it) {
    sample_t const& sample = *it;
    // Samples must carry neither auxiliary entries nor units, since every piece copies the
    // sample's bytes as they are.
    ORVEX_CHECK_IN(sample.aux_size_ == 0 && !sample.subsamples_, "orvex::xfrm_splice_subtitle");
    buckets_ptr_t bytes = buckets_split(input.data_.get(), sample.size_);
    uint64_t const t0 = sample.dts_;
    uint64_t const t1 = t0 + sample.duration_;
    // upper_bound finds the first split time after t0, and only times before t1 cut. E.g. t0 =
    // 100, duration 50, splits {90, 120, 140, 150} give pieces [100,120), [120,140) and [140,150).
    auto split = std::upper_bound(split_times.begin(), split_times.end(), t0);
    if (split != split_times.end() && *split < t1 &&
        get_sample_entry(table.trak_, sample.sample_description_index_).get_original_fourcc() == fourcc("wvtt")) {
      // A WebVTT sample is rewritten only when it is about to be cut.
      vtt_sample_rewrite(bytes);
    }
    auto const emit = [&](uint64_t dts, uint64_t duration) {
      sample_t piece = sample;
      piece.dts_ = dts;
      piece.duration_ = static_cast<uint32_t>(duration);
      uint64_t const before = writer.bytes_written();
      // Every piece gets a full copy of the bytes, rewritten or not; only dts_, duration_ and
      // size_ differ from the source sample.
      writer.write(bytes.get(), 0, buckets_size(bytes.get()));
      piece.size_ = static_cast<uint32_t>(writer.bytes_written() - before);
      output.samples_.push_back(std::move(piece));
    };
    uint64_t g = t0;
    for (; split != split_times.end() && *split < t1; ++split) {
      emit(g, *split - g);
      g = *split;
      cut = true;
    }
    // The last piece, or the whole sample when nothing cut it, runs up to t1.
    emit(g, t1 - g);
  }
  }
  // The writer's scope has closed by here. Descriptions are merged and indexes remapped only after
  // a cut, with old index k mapped through indexes[k - 1].
  if (cut) {
    std::vector<uint32_t> const indexes = merge_sample_descriptions(table.trak_);
    for (sample_t& sample : output.samples_) sample.sample_description_index_ = indexes[sample.sample_description_index_ - 1];
  }
  return sample_table_t(std::move(table.trak_), std::move(output));
}

}  // namespace orvex
