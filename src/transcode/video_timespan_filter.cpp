#include "transcode/video_timespan_filter.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "mp4_error.hpp"
#include "mp4_optional.hpp"
#include "mp4_process.hpp"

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
                        std::shared_ptr<optional<uint64_t> const> input_end, filter_warning_t warn,
                        std::string name)
      : input_(std::move(input), std::move(input_end)),
        begin_(begin),
        end_(std::max(begin, end)),
        warn_(std::move(warn)),
        name_(std::move(name)) {}

  frame_t operator()() override {
    frame_t frame = input_.next();
    while (!frame.empty() && frame.pts_ < begin_) {
      timescale_ = frame.timescale_;
      frame = input_.next();
    }
    if (!frame.empty()) timescale_ = frame.timescale_;
    if (!frame.empty() && frame.pts_ < end_) {
      passed_ = true;
      return frame;
    }
    // The span held no picture: the answer is empty, and says why.
    if (!passed_ && warn_) {
      warn_(name_ + ": the input has no picture from " + std::to_string(begin_) + " to " +
            (end_ == UINT64_MAX ? std::string("its end") : std::to_string(end_)) + " (timescale " +
            std::to_string(timescale_ ? timescale_ : frame.timescale_) + "); nothing was output");
      warn_ = nullptr;
    }
    return frame.empty() ? frame : frame_t(frame.pts_, frame.timescale_);
  }

  ended_input_t input_;
  uint64_t begin_;
  uint64_t end_;
  filter_warning_t warn_;
  std::string name_;
  bool passed_ = false;  // a picture inside the span
  uint32_t timescale_ = 0;  // of the pictures, for the warning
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
      if (!frame.empty() && frame.retimed_) retimed_ = true;
      if (current_ == windows_.size()) {
        warn_hidden();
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
        warn_hidden();
        uint64_t const end = std::min(frame.pts_, window.end_);
        return frame_t(window.start_ + (end > window.begin_ ? end - window.begin_ : 0), frame.timescale_);
      }
      timescale_ = frame.timescale_;
      if (frame.pts_ < window.begin_) {
        ++hidden_;
        continue;
      }
      frame.pts_ = window.start_ + (frame.pts_ - window.begin_);
      return frame;
    }
  }

  // An edit that hides pictures is meant to, unless the track's times are
  // not presentation times: then the pictures it hid may be real ones, and
  // the log says how many went.
  void warn_hidden() {
    if (hidden_ == 0 || !retimed_ || warned_) return;
    warned_ = true;
    log_warning(context_, "video_edit_filter: " + std::to_string(hidden_) +
                              " pictures were left out before an edit's start, in a track whose times are not in "
                              "presentation order (the decoder gave pictures later times): the edit list may hide "
                              "pictures it was not meant to");
  }

  mp4_process_context_t& context_;
  ended_input_t input_;
  std::vector<edit_window_t> windows_;
  std::size_t current_ = 0;
  bool judged_ = false;
  uint32_t timescale_ = 0;  // of the frames, for the judgement's text
  uint64_t hidden_ = 0;     // pictures before a window's start
  bool retimed_ = false;    // a picture the decoder retimed came through
  bool warned_ = false;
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

struct output_times_t : frame_source_t {
  explicit output_times_t(std::unique_ptr<frame_source_t> input) : input_(std::move(input)) {
    ORVEX_CHECK(input_ != nullptr);
  }

  frame_t operator()() override {
    if (!current_) current_ = pull();
    // Nobody pulls after the end frame.
    if (current_->empty()) return std::move(*current_);
    if (!ahead_) ahead_ = pull();
    // Times that do not go forward in one timescale are the encoder's to
    // refuse.
    bool const forward = ahead_->pts_ > current_->pts_ && ahead_->timescale_ == current_->timescale_;
    if (!forward || ahead_->pts_ - current_->pts_ <= UINT32_MAX) {
      frame_t out = std::move(*current_);
      current_ = std::move(ahead_);
      ahead_.reset();
      samples_ = 1;
      return out;
    }
    if (samples_ == max_picture_samples) {
      throw exception(ORVEX_415, "the picture at " + std::to_string(current_->pts_) + " (timescale " +
                                     std::to_string(current_->timescale_) + ") shows until " +
                                     std::to_string(ahead_->pts_) + ": longer than " +
                                     std::to_string(max_picture_samples) +
                                     " samples can say; the input's times are damaged");
    }
    // The picture is written again where a sample's duration runs out.
    frame_t out = *current_;
    current_->pts_ += UINT32_MAX;
    current_->keyframe_ = false;
    ++samples_;
    return out;
  }

  // The next frame in the output's timescale, later than the one before.
  frame_t pull() {
    frame_t frame = (*input_)();
    uint64_t const pts = frame.pts_;
    if (frame.timescale_ > max_output_timescale) {
      frame.pts_ = static_cast<uint64_t>(u128(frame.pts_) * max_output_timescale / frame.timescale_);
      frame.timescale_ = max_output_timescale;
      // Rounding never joins two frames the input kept apart.
      if (last_ && pts > last_->first && frame.pts_ <= last_->second) frame.pts_ = last_->second + 1;
    }
    last_ = std::pair(pts, frame.pts_);
    return frame;
  }

  std::unique_ptr<frame_source_t> input_;
  optional<frame_t> current_;  // the next to give, or to give again
  optional<frame_t> ahead_;    // the one after it: where its picture ends
  optional<std::pair<uint64_t, uint64_t>> last_;  // the last frame's time, as read and as given
  uint32_t samples_ = 1;  // the current picture is given as
};

std::unique_ptr<frame_source_t> create_output_times(std::unique_ptr<frame_source_t> input) {
  return std::make_unique<output_times_t>(std::move(input));
}

std::unique_ptr<frame_source_t> create_timespan_filter(
    std::unique_ptr<frame_source_t> input, uint64_t begin, uint64_t end,
    std::shared_ptr<optional<uint64_t> const> input_end, filter_warning_t warn, std::string name) {
  return std::make_unique<video_timespan_filter>(std::move(input), begin, end, std::move(input_end),
                                                 std::move(warn), std::move(name));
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
