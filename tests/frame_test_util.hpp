// Synthetic frames for the video filter tests: small NV12 pictures at given
// times, and draining a frame source into a list.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "transcode/video_base.hpp"

namespace orvex::video::test {

// A w x h frame whose luma bytes all hold `luma` (chroma 128).
inline frame_t make_frame(uint64_t pts, uint32_t timescale = 1000, uint32_t w = 4,
                          uint32_t h = 2, uint8_t luma = 16, bool keyframe = false) {
  return frame_t(w, h, pts, timescale, make_nv12_buffer(w, h, luma, 128, 128), keyframe);
}

// A queue of 4 x 2 frames at the given times.
inline std::unique_ptr<frame_source_t> frames_at(std::vector<uint64_t> const& ptss,
                                                 uint32_t timescale = 1000) {
  std::deque<frame_t> frames;
  for (uint64_t pts : ptss) frames.push_back(make_frame(pts, timescale));
  return create_frame_queue(std::move(frames));
}

// Pulls up to and including the first end-of-stream frame.
inline std::vector<frame_t> drain(frame_source_t& source) {
  std::vector<frame_t> out;
  do out.push_back(source());
  while (!out.back().empty());
  return out;
}

// The pts of the frames with data, in order.
inline std::vector<uint64_t> ptss_of(std::vector<frame_t> const& frames) {
  std::vector<uint64_t> out;
  for (auto const& f : frames)
    if (!f.empty()) out.push_back(f.pts_);
  return out;
}

}  // namespace orvex::video::test
