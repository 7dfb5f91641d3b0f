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
  keyframe_filter_t(std::unique_ptr<frame_source_t> input, std::vector<uint64_t> ptss,
                    filter_warning_t warn = {});
  frame_t operator()() override;

 private:
  std::unique_ptr<frame_source_t> input_;
  std::vector<uint64_t> ptss_;
  std::vector<uint64_t>::const_iterator next_pts_;
  filter_warning_t warn_;
  // Times passed by (or beyond the end of) the input, said once at its end.
  std::vector<uint64_t> unmet_;
  uint32_t timescale_ = 0;
};

// Times are in the frames' own timescale and mark the frame of that pts. A
// time that no frame carries (between two frames, or past the last) marks
// nothing and holds up no later mark; the input's end says such times
// through warn, once.
std::unique_ptr<frame_source_t> create_keyframe_filter(std::unique_ptr<frame_source_t> input,
                                                       std::vector<uint64_t> ptss,
                                                       filter_warning_t warn = {});

}  // namespace orvex::video
