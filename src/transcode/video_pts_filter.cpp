#include "transcode/video_pts_filter.hpp"

#include <algorithm>
#include <utility>

#include "mp4_error.hpp"

namespace orvex::video {

pts_filter_t::pts_filter_t(std::unique_ptr<frame_source_t> input, std::vector<uint64_t> ptss)
    : ptss_(std::move(ptss)) {
  ORVEX_CHECK(input != nullptr);
  input_ = std::move(input);
  std::sort(ptss_.begin(), ptss_.end());
  next_pts_ = ptss_.begin();
}

frame_t pts_filter_t::operator()() {
  // The input is gone once the stream has ended; nobody pulls after that.
  ORVEX_CHECK(input_ != nullptr);
  frame_t frame = (*input_)();
  for (; !frame.empty(); frame = (*input_)()) {
    if (next_pts_ == ptss_.end()) {
      frame.data_.clear();
      frame.data_.shrink_to_fit();
      input_.reset();
      return frame;
    }
    if (frame.pts_ == *next_pts_) {
      next_pts_ = std::upper_bound(next_pts_, ptss_.cend(), frame.pts_);
      return frame;
    }
  }
  ORVEX_CHECK(next_pts_ == ptss_.end());
  return frame;
}

std::unique_ptr<frame_source_t> create_pts_filter(std::unique_ptr<frame_source_t> input,
                                                  std::vector<uint64_t> ptss) {
  return std::make_unique<pts_filter_t>(std::move(input), std::move(ptss));
}

}  // namespace orvex::video
