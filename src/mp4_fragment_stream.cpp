#include "mp4_fragment_stream.hpp"

#include "mp4_error.hpp"

#include <numeric>

namespace orvex {

namespace {

using u128 = unsigned __int128;

sample_source_ptr_t checked(sample_source_ptr_t source) {
  ORVEX_CHECK_IN(source, "orvex::fragment_stream_t::fragment_stream_t");
  return source;
}

u128 gcd128(u128 a, u128 b) {
  while (b != 0) a = std::exchange(b, a % b);
  return a;
}

}  // namespace

fragment_stream_t::fragment_stream_t(sample_source_ptr_t source, frac64_t target_duration)
    : sample_stream_t(checked(std::move(source))),
      timescale_(trak_.mdia_.mdhd_.timescale_),
      end_(dts_, timescale_),
      target_duration_(target_duration),
      data_(buckets_create()),
      data_writer_(data_.get(), 0),
      aux_data_(buckets_create()),
      aux_data_writer_(aux_data_.get(), 0) {
  ORVEX_CHECK(target_duration != frac64_t(0, 1));
  // A duration of n/0 seconds would divide by zero on the grid.
  ORVEX_CHECK(target_duration.y_ != 0);
  // Times are divided by the timescale on the grid: 0 has no seconds.
  ORVEX_CHECK(timescale_ != 0);
}

bool fragment_stream_t::before_end(uint64_t t) const {
  return mul_64x64_128(t, end_.y_) < mul_64x64_128(end_.x_, timescale_);
}

// The grid point is end_ + k * T for the smallest k with t / ts < end_ +
// k * T, found in one step: k = floor((t / ts - end_) / T) + 1. Stepping
// one T at a time would take billions of turns after a long gap.
void fragment_stream_t::advance_grid(uint64_t t) {
  if (before_end(t)) return;
  u128 const n = end_.x_;
  u128 const d = end_.y_;
  u128 const a = target_duration_.x_;
  u128 const b = target_duration_.y_;
  u128 const ts = timescale_;
  // t / ts - n / d >= 0 over the common denominator ts * d; below 2^96.
  u128 const diff = static_cast<u128>(t) * d - n * ts;
  // k = floor(diff * b / (ts * d * a)) + 1; diff * b < 2^128, ts * d * a < 2^128.
  u128 const k = diff * b / (ts * d * a) + 1;
  u128 step = 0;
  u128 numerator = 0;
  bool const overflow = __builtin_mul_overflow(k, a * d, &step) ||
                        __builtin_add_overflow(n * b, step, &numerator);
  u128 denominator = d * b;
  u128 const g = gcd128(numerator, denominator);
  numerator /= g;
  denominator /= g;
  // A decode time near 2^64 has no grid point that fits the fraction.
  ORVEX_CHECK(!overflow && numerator <= UINT64_MAX && denominator <= UINT32_MAX);
  end_ = frac64_t(static_cast<uint64_t>(numerator), static_cast<uint32_t>(denominator));
}

fragment_samples_t fragment_stream_t::next_fragment() {
  uint64_t const t0 = dts_;
  std::vector<sample_t> samples;
  data_writer_.reset();
  aux_data_writer_.reset();
  if (!at_end()) {
    advance_grid(t0);
    uint32_t const k = current_->sample_description_index_;
    while (!at_end() && current_->sample_description_index_ == k && before_end(dts_)) {
      move_sample(samples, data_writer_, aux_data_writer_);
    }
    while (!at_end() && current_->sample_description_index_ == k && !current_->is_sync_sample()) {
      move_sample(samples, data_writer_, aux_data_writer_);
    }
  }
  buckets_ptr_t data = buckets_split(data_.get(), data_writer_.bytes_written());
  buckets_ptr_t aux_data = buckets_split(aux_data_.get(), aux_data_writer_.bytes_written());
  return fragment_samples_t(t0, std::move(samples), std::move(data), std::move(aux_data));
}

}  // namespace orvex
