// Marks the frames at listed times as key frames, so that the encoder starts
// an IDR picture there.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "transcode/video_base.hpp"

namespace orvex::video {

struct keyframe_filter_t : frame_source_t {
  // Takes over the input; the times are sorted, repeated ones kept.
  keyframe_filter_t(std::unique_ptr<frame_source_t> input, std::vector<uint64_t> ptss);
  frame_t operator()() override;

 private:
  std::unique_ptr<frame_source_t> input_;
  std::vector<uint64_t> ptss_;
  std::vector<uint64_t>::const_iterator next_pts_;
};

// Times are in the frames' own timescale and must equal a frame's pts: a time
// that no frame carries holds up the later marks and fails at the end.
std::unique_ptr<frame_source_t> create_keyframe_filter(std::unique_ptr<frame_source_t> input,
                                                       std::vector<uint64_t> ptss);

}  // namespace orvex::video
