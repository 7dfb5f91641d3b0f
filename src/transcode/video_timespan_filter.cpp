#include "transcode/video_timespan_filter.hpp"

#include <algorithm>
#include <utility>

#include "mp4_error.hpp"
#include "mp4_optional.hpp"

namespace orvex::video {

// The input's frames, its end frame at `input_end` when that is known.
struct ended_input_t {
  ended_input_t(std::unique_ptr<frame_source_t> input, std::shared_ptr<optional<uint64_t> const> input_end)
      : input_end_(std::move(input_end)) {
    ORVEX_CHECK(input != nullptr);
    input_ = std::move(input);
  }

  frame_t next() {
    frame_t frame = (*input_)();
    if (!frame.empty()) {
      last_pts_ = frame.pts_;
    } else if (input_end_ && *input_end_) {
      frame.pts_ = last_pts_ && **input_end_ <= *last_pts_ ? *last_pts_ + 1 : **input_end_;
    }
    return frame;
  }

  std::unique_ptr<frame_source_t> input_;
  std::shared_ptr<optional<uint64_t> const> input_end_;
  optional<uint64_t> last_pts_;  // of the input's last frame
};

struct video_timespan_filter : frame_source_t {
  video_timespan_filter(std::unique_ptr<frame_source_t> input, uint64_t begin, uint64_t end,
                        std::shared_ptr<optional<uint64_t> const> input_end)
      : input_(std::move(input), std::move(input_end)), begin_(begin), end_(std::max(begin, end)) {}

  frame_t operator()() override {
    frame_t frame = input_.next();
    while (!frame.empty() && frame.pts_ < begin_) frame = input_.next();
    if (frame.empty() || frame.pts_ < end_) return frame;
    return frame_t(frame.pts_, frame.timescale_);
  }

  ended_input_t input_;
  uint64_t begin_;
  uint64_t end_;
};

struct video_edit_filter : frame_source_t {
  video_edit_filter(mp4_process_context_t& context, std::unique_ptr<frame_source_t> input,
                    std::vector<edit_window_t> windows, std::shared_ptr<optional<uint64_t> const> input_end)
      : context_(context), input_(std::move(input), std::move(input_end)), windows_(std::move(windows)) {
    ORVEX_CHECK(!windows_.empty());
  }

  frame_t operator()() override {
    for (;;) {
      frame_t frame = input_.next();
      // Windows passed are not come back to: one decoding pass.
      while (current_ != windows_.size() && !frame.empty() && frame.pts_ >= windows_[current_].end_) ++current_;
      if (current_ == windows_.size()) {
        edit_window_t const& last = windows_.back();
        return frame_t(last.start_ + (last.end_ - last.begin_), frame.timescale_);
      }
      edit_window_t const& window = windows_[current_];
      if (frame.empty()) {
        // The input ended inside the window, or before it: what it
        // presented so far ends there, and windows past it show nothing.
        if (!judged_) {
          judged_ = true;
          check_edits_reach_media(context_, windows_, frame.pts_, timescale_ ? timescale_ : frame.timescale_);
        }
        uint64_t const end = std::min(frame.pts_, window.end_);
        return frame_t(window.start_ + (end > window.begin_ ? end - window.begin_ : 0), frame.timescale_);
      }
      timescale_ = frame.timescale_;
      if (frame.pts_ < window.begin_) continue;
      frame.pts_ = window.start_ + (frame.pts_ - window.begin_);
      return frame;
    }
  }

  mp4_process_context_t& context_;
  ended_input_t input_;
  std::vector<edit_window_t> windows_;
  std::size_t current_ = 0;
  bool judged_ = false;
  uint32_t timescale_ = 0;  // of the frames, for the judgement's text
};

namespace {

using u128 = unsigned __int128;

u128 gcd(u128 a, u128 b) {
  while (b != 0) a = std::exchange(b, a % b);
  return a;
}

// A point in time in seconds, num / den. Sums are formed in 128 bits; a
// numerator that would not fit stands for a point past every frame: with the
// reduced denominator below 2^64 such a point lies beyond 2^64 seconds, later
// than any pts / timescale.
struct time_point_t {
  u128 num_;
  u128 den_;
  bool beyond_ = false;

  // this + x / y, reduced; a denominator of 0 stays 0 (the point of an
  // interval with denominator 0 lies past every frame).
  void advance(frac64_t interval) {
    if (beyond_) return;
    u128 const den = den_ * interval.y_;  // below 2^64 x 2^32
    u128 const part = den_ * interval.x_;  // below 2^64 x 2^64
    u128 scaled;
    u128 num;
    if (__builtin_mul_overflow(num_, u128{interval.y_}, &scaled) ||
        __builtin_add_overflow(part, scaled, &num)) {
      beyond_ = true;
      return;
    }
    if (num == 0) {
      num_ = 0;
      den_ = 1;
      return;
    }
    u128 const g = gcd(num, den);
    num_ = num / g;
    den_ = den / g;
  }

  // pts / timescale < this, compared crosswise.
  bool after(uint64_t pts, uint32_t timescale) const {
    if (beyond_) return true;
    u128 lhs;
    u128 rhs;
    // The denominator divides the first timescale times the interval's
    // denominator, so pts x den fits; num x timescale may not, and is then larger.
    if (__builtin_mul_overflow(u128{pts}, den_, &lhs)) return false;
    if (__builtin_mul_overflow(num_, u128{timescale}, &rhs)) return true;
    return lhs < rhs;
  }
};

}  // namespace

struct video_interval_filter : frame_source_t {
  video_interval_filter(std::unique_ptr<frame_source_t> input, frac64_t interval)
      : input_(std::move(input)), interval_(interval) {}

  frame_t operator()() override {
    frame_t frame = (*input_)();
    if (!next_point_) next_point_ = time_point_t{frame.pts_, frame.timescale_};
    while (!frame.empty() && next_point_->after(frame.pts_, frame.timescale_))
      frame = (*input_)();
    next_point_->advance(interval_);
    return frame;
  }

  std::unique_ptr<frame_source_t> input_;
  frac64_t interval_;
  optional<time_point_t> next_point_;
};

std::unique_ptr<frame_source_t> create_timespan_filter(
    std::unique_ptr<frame_source_t> input, uint64_t begin, uint64_t end,
    std::shared_ptr<optional<uint64_t> const> input_end) {
  return std::make_unique<video_timespan_filter>(std::move(input), begin, end, std::move(input_end));
}

std::unique_ptr<frame_source_t> create_edit_filter(mp4_process_context_t& context,
                                                   std::unique_ptr<frame_source_t> input,
                                                   std::vector<edit_window_t> windows,
                                                   std::shared_ptr<optional<uint64_t> const> input_end) {
  return std::make_unique<video_edit_filter>(context, std::move(input), std::move(windows), std::move(input_end));
}

std::unique_ptr<frame_source_t> create_interval_filter(std::unique_ptr<frame_source_t> input,
                                                       frac64_t interval) {
  return std::make_unique<video_interval_filter>(std::move(input), interval);
}

}  // namespace orvex::video
