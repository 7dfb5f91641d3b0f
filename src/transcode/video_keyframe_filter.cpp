#include "transcode/video_keyframe_filter.hpp"

#include <algorithm>
#include <utility>

#include "mp4_error.hpp"

namespace orvex::video {

keyframe_filter_t::keyframe_filter_t(std::unique_ptr<frame_source_t> input,
                                     std::vector<uint64_t> ptss)
    : ptss_(std::move(ptss)) {
  ORVEX_CHECK(input);
  input_ = std::move(input);
  std::sort(ptss_.begin(), ptss_.end());
  next_pts_ = ptss_.begin();
}

frame_t keyframe_filter_t::operator()() {
  frame_t frame = (*input_)();
  if (frame.empty()) {
    ORVEX_CHECK(next_pts_ == ptss_.end());
    return frame;
  }
  // One frame consumes every repetition of its time.
  for (; next_pts_ != ptss_.end() && *next_pts_ == frame.pts_; ++next_pts_)
    frame.keyframe_ = true;
  return frame;
}

std::unique_ptr<frame_source_t> create_keyframe_filter(std::unique_ptr<frame_source_t> input,
                                                       std::vector<uint64_t> ptss) {
  return std::make_unique<keyframe_filter_t>(std::move(input), std::move(ptss));
}

}  // namespace orvex::video
