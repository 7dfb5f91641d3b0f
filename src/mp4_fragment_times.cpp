/*
 * Checks the timing rules of samples and carries fragment_time_t's record from one fragment or
 * load to the next. add ends the previous last sample at the new records' first decode time. It
 * writes the corrected duration into the list, or into closed_before_ when an earlier load holds
 * that sample, then records the new last sample. placed_at and last_sample_lasts read that record.
 */
#include "mp4_fragment_times.hpp"

#include "mp4_error.hpp"

#include <string>
#include <utility>

namespace orvex {

void check_sample_time(uint64_t dts, uint32_t duration, int32_t cto, char const* box, bool followed) {
  // A duration of 0 is accepted only for a sample nothing follows.
  if (duration == 0 && followed) {
    throw exception(ORVEX_415, std::string(box) + " box: the sample at decode time " + std::to_string(dts) +
                                   " lasts 0 ticks, so the sample after it has the same decode time: decode times "
                                   "that do not increase are damaged");
  }
  // 2^31 or more is read as a negative duration written unsigned.
  if (duration > uint32_t{INT32_MAX}) {
    throw exception(ORVEX_415, std::string(box) + " box: the sample at decode time " + std::to_string(dts) +
                                   " has a duration of " + std::to_string(duration) + ", out of range");
  }
  // Negating in 64 bits avoids overflow at INT32_MIN; dts 10 with cto -11 is refused, while cto
  // -10 presents at 0.
  if (cto < 0 && uint64_t(-int64_t{cto}) > dts) {
    throw exception(ORVEX_415, std::string(box) + " box: the sample at decode time " + std::to_string(dts) +
                                   " has a composition offset of " + std::to_string(cto) +
                                   ", which presents it before time 0");
  }
}

namespace {

// How long the sample at decode time `at`, written as lasting 0 ticks in
// `box`, lasts when the track's next sample starts at `start`: the gap, so
// every picture keeps its time. A start at its decode time or before it
// gives two samples one decode time, or runs time back; a gap of 2^31 ticks
// or more is out of a duration's range: 415 either way.
uint32_t lasts_until(uint64_t at, char const* box, uint64_t start) {
  // Passing start == at as `followed` reports two samples at one decode time with
  // check_sample_time's message.
  check_sample_time(at, 0, 0, box, start == at);
  std::string const sample =
      std::string(box) + " box: the sample at decode time " + std::to_string(at) + " lasts 0 ticks";
  if (start < at) {
    throw exception(ORVEX_415, sample + ", and the track fragment after it starts before it, at decode time " +
                                   std::to_string(start) + ": decode times that do not increase are damaged");
  }
  uint64_t const gap = start - at;
  if (gap > uint64_t{INT32_MAX}) {
    throw exception(ORVEX_415, sample + " up to the track fragment after it, at decode time " +
                                   std::to_string(start) + ": a duration of " + std::to_string(gap) +
                                   ", out of range");
  }
  return static_cast<uint32_t>(gap);
}

}  // namespace

void fragment_time_t::add(samples_t& samples, std::size_t first_new, char const* box) {
  if (first_new >= samples.size()) return;
  if (last_dts_ != UINT64_MAX) {
    uint64_t const start = samples[first_new].dts_;
    uint32_t lasts = 0;
    if (last_duration_ == 0) {
      lasts = lasts_until(last_dts_, last_box_, start);
    } else if (start > last_dts_ && start - last_dts_ <= uint64_t{INT32_MAX}) {
      lasts = static_cast<uint32_t>(start - last_dts_);
    }
    if (lasts != 0 && lasts != last_duration_) {
      last_duration_ = lasts;
      if (first_new != 0) {
        samples[first_new - 1].duration_ = lasts;
      } else {
        // first_new 0 means the sample being ended belongs to an earlier load, so its duration is
        // handed out through closed_before_.
        closed_before_ = lasts;
      }
    }
  }
  // With one record, the one before it is the previous last sample, using its possibly corrected
  // duration.
  before_last_duration_ = samples.size() >= 2 ? samples[samples.size() - 2].duration_ : last_duration_;
  sample_t const& last = samples.back();
  last_duration_ = last.duration_;
  last_dts_ = last.dts_;
  last_box_ = box;
  // next_start_ saturates at UINT64_MAX rather than wrapping.
  next_start_ = last.dts_ > UINT64_MAX - last.duration_ ? UINT64_MAX : last.dts_ + last.duration_;
}

uint64_t fragment_time_t::placed_at(uint64_t start) const {
  if (last_dts_ == UINT64_MAX || last_duration_ == 0) return start;
  // This follows add's own condition, so a fragment is placed where add could end the sample
  // before it.
  if (start > last_dts_ && start - last_dts_ <= uint64_t{INT32_MAX}) return start;
  return next_start_;
}

uint32_t fragment_time_t::last_sample_lasts() const {
  // The previous duration is used only for a last sample written as 0 ticks whose end fits in 64
  // bits.
  if (last_dts_ == UINT64_MAX || last_duration_ != 0 || last_dts_ > UINT64_MAX - before_last_duration_) return 0;
  return before_last_duration_;
}

void end_last_sample(fragment_time_t const& times, samples_t& samples) {
  if (samples.empty()) return;
  samples.back().duration_ = duration_once_ended(samples.back().duration_, times.last_sample_lasts());
}

}  // namespace orvex
