// Keeps only the frames at listed times and ends the stream after the last.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "transcode/video_base.hpp"

namespace orvex::video {

struct pts_filter_t : frame_source_t {
  // Takes over the input; the times are sorted, repeated ones kept.
  pts_filter_t(std::unique_ptr<frame_source_t> input, std::vector<uint64_t> ptss,
               filter_warning_t warn = {});
  frame_t operator()() override;

 private:
  void end();

  std::unique_ptr<frame_source_t> input_;
  std::vector<uint64_t> ptss_;
  std::vector<uint64_t>::const_iterator next_pts_;
  filter_warning_t warn_;
  // Times the frames passed by, said once when the stream ends.
  std::vector<uint64_t> unmet_;
  uint32_t timescale_ = 0;
};

// Passes the frames whose pts are listed (in the frames' own timescale), each
// once. The first frame after the last listed time ends the stream, keeping its
// size and pts, and the input is released there, so the rest of the input is
// never decoded. A listed time that no frame carries (between two frames, or
// past the last) passes nothing; the stream's end says such times through
// warn, once.
std::unique_ptr<frame_source_t> create_pts_filter(std::unique_ptr<frame_source_t> input,
                                                  std::vector<uint64_t> ptss,
                                                  filter_warning_t warn = {});

}  // namespace orvex::video
