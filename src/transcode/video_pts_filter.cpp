/*
 * Passes on only the frames whose pts appear in a sorted list of wanted times, drops the rest, and
 * collects listed times that no frame carried. Once every listed time is behind, the next frame
 * becomes the end frame and the input is released, so nothing past it is decoded; end() then
 * reports the unmet times through warn.
 */
#include "transcode/video_pts_filter.hpp"

#include <algorithm>
#include <utility>

#include "mp4_error.hpp"

namespace orvex::video {

pts_filter_t::pts_filter_t(std::unique_ptr<frame_source_t> input, std::vector<uint64_t> ptss,
                           filter_warning_t warn)
    : ptss_(std::move(ptss)), warn_(std::move(warn)) {
  ORVEX_CHECK(input != nullptr);
  input_ = std::move(input);
  std::sort(ptss_.begin(), ptss_.end());
  next_pts_ = ptss_.begin();
}

void pts_filter_t::end() {
  unmet_.insert(unmet_.end(), next_pts_, ptss_.cend());
  next_pts_ = ptss_.cend();
  input_.reset();
  warn_unmet_times(warn_, "pts", std::exchange(unmet_, {}), timescale_, "nothing was output for it");
}

frame_t pts_filter_t::operator()() {
  // The input is gone once the stream has ended; nobody pulls after that.
  ORVEX_CHECK(input_ != nullptr);
  frame_t frame = (*input_)();
  for (; !frame.empty(); frame = (*input_)()) {
    timescale_ = frame.timescale_;
    // Times the frames have passed by carry no picture.
    for (; next_pts_ != ptss_.end() && *next_pts_ < frame.pts_; ++next_pts_) unmet_.push_back(*next_pts_);
    // Every listed time is behind. For example, times {10, 35} with frames 10, 30, 40 give 10,
    // drop 30, record 35 as unmet at 40, and end with 40's pts.
    if (next_pts_ == ptss_.end()) {
      frame.data_.clear();
      frame.data_.shrink_to_fit();
      end();
      return frame;
    }
    if (frame.pts_ == *next_pts_) {
      next_pts_ = std::upper_bound(next_pts_, ptss_.cend(), frame.pts_);
      return frame;
    }
  }
  end();
  return frame;
}

std::unique_ptr<frame_source_t> create_pts_filter(std::unique_ptr<frame_source_t> input,
                                                  std::vector<uint64_t> ptss,
                                                  filter_warning_t warn) {
  return std::make_unique<pts_filter_t>(std::move(input), std::move(ptss), std::move(warn));
}

}  // namespace orvex::video
