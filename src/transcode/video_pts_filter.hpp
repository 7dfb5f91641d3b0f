// Keeps only the frames at listed times and ends the stream after the last.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "transcode/video_base.hpp"

namespace orvex::video {

struct pts_filter_t : frame_source_t {
  // Takes over the input; the times are sorted, repeated ones kept.
  pts_filter_t(std::unique_ptr<frame_source_t> input, std::vector<uint64_t> ptss);
  frame_t operator()() override;

 private:
  std::unique_ptr<frame_source_t> input_;
  std::vector<uint64_t> ptss_;
  std::vector<uint64_t>::const_iterator next_pts_;
};

// Passes the frames whose pts are listed (in the frames' own timescale), each
// once. The first frame after the last listed time ends the stream, keeping its
// size and pts, and the input is released there, so the rest of the input is
// never decoded. A listed time that no frame carries fails at the end.
std::unique_ptr<frame_source_t> create_pts_filter(std::unique_ptr<frame_source_t> input,
                                                  std::vector<uint64_t> ptss);

}  // namespace orvex::video
