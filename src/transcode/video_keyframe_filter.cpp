/*
 * Passes its input's frames through unchanged, except that a frame whose pts equals a listed time
 * gets keyframe_ set. One iterator walks the sorted times alongside the frames, which assumes
 * frames arrive in rising pts order. Times skipped past, and at the input's end those never
 * reached, are handed once to warn_unmet_times.
 */
#include "transcode/video_keyframe_filter.hpp"

#include <algorithm>
#include <utility>

#include "mp4_error.hpp"

namespace orvex::video {

keyframe_filter_t::keyframe_filter_t(std::unique_ptr<frame_source_t> input,
                                     std::vector<uint64_t> ptss, filter_warning_t warn)
    : ptss_(std::move(ptss)), warn_(std::move(warn)) {
  ORVEX_CHECK(input);
  input_ = std::move(input);
  // Sorting lets a single forward pass match times to frames: {40, 0, 40} becomes {0, 40, 40}, and
  // the frame at pts 40 consumes both 40s.
  std::sort(ptss_.begin(), ptss_.end());
  next_pts_ = ptss_.begin();
}

frame_t keyframe_filter_t::operator()() {
  frame_t frame = (*input_)();
  if (frame.empty()) {
    unmet_.insert(unmet_.end(), next_pts_, ptss_.cend());
    // With the iterator at the end and unmet_ emptied by the exchange, a further call after the
    // end warns about nothing again.
    next_pts_ = ptss_.cend();
    warn_unmet_times(warn_, "keyframe", std::exchange(unmet_, {}), timescale_,
                     "no key frame was forced there");
    return frame;
  }
  // Kept so that the warning at the end gives the times in the frames' own units.
  timescale_ = frame.timescale_;
  // Times the frames have passed by carry no picture.
  for (; next_pts_ != ptss_.end() && *next_pts_ < frame.pts_; ++next_pts_) unmet_.push_back(*next_pts_);
  // One frame consumes every repetition of its time.
  for (; next_pts_ != ptss_.end() && *next_pts_ == frame.pts_; ++next_pts_)
    frame.keyframe_ = true;
  return frame;
}

std::unique_ptr<frame_source_t> create_keyframe_filter(std::unique_ptr<frame_source_t> input,
                                                       std::vector<uint64_t> ptss,
                                                       filter_warning_t warn) {
  return std::make_unique<keyframe_filter_t>(std::move(input), std::move(ptss), std::move(warn));
}

}  // namespace orvex::video
