// The times an encoder writes (create_output_times) and the warning of a
// span that holds no picture.
#include "transcode/video_timespan_filter.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "frame_test_util.hpp"
#include "test_checks.hpp"

namespace orvex::video {
namespace {

using namespace test;

// Frames at `ptss` in `timescale`, then an end frame at `end`; the first is
// a key frame.
std::unique_ptr<frame_source_t> frames_until(std::vector<uint64_t> const& ptss, uint64_t end, uint32_t timescale) {
  std::deque<frame_t> frames;
  for (uint64_t pts : ptss) frames.push_back(make_frame(pts, timescale, 4, 2, 16, frames.empty()));
  frames.emplace_back(end, timescale);
  return create_frame_queue(std::move(frames));
}

constexpr uint64_t max32 = UINT32_MAX;

// Every gap in one sample's 32 bits: times finer than 90 kHz are written
// at 90 kHz (rounded down, never joining two frames), and a picture longer
// than 2^32 - 1 ticks is given again, not as a key frame, until the next.
TEST(output_times, every_duration_fits_a_sample) {
  struct row_t {
    char const* name;
    uint32_t timescale;
    std::vector<uint64_t> in;
    uint64_t in_end;
    uint32_t out_timescale;
    std::vector<uint64_t> out;
    uint64_t out_end;
    std::size_t keyframes;  // the first only
  } const rows[] = {
      {"usual", 12800, {0, 512, 1024}, 1536, 12800, {0, 512, 1024}, 1536, 1},
      {"90 kHz kept", 90000, {0, 3600}, 7200, 90000, {0, 3600}, 7200, 1},
      {"10^9, 5 s apart", 1000000000, {0, 5000000000, 10000000000}, 15000000000, 90000, {0, 450000, 900000},
       1350000, 1},
      {"10^9, rounding would join", 1000000000, {0, 1, 2}, 3, 90000, {0, 1, 2}, 3, 1},
      {"10^6, 29.97 fps", 1000000, {0, 33367, 66733}, 100100, 90000, {0, 3003, 6005}, 9009, 1},
      {"a gap of 1e10 at 90 kHz", 90000, {0, 10000000000}, 10000000001, 90000,
       {0, max32, 2 * max32, 10000000000}, 10000000001, 1},
      {"the end 64 samples away", 1000, {7}, 7 + 64 * max32, 1000, {}, 7 + 64 * max32, 1},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint64_t> expected = row.out;
    if (expected.empty()) {
      for (uint64_t k = 0; k != 64; ++k) expected.push_back(7 + k * max32);
    }
    auto source = create_output_times(frames_until(row.in, row.in_end, row.timescale));
    std::vector<frame_t> const out = drain(*source);
    EXPECT_EQ(ptss_of(out), expected);
    EXPECT_EQ(out.back().pts_, row.out_end);
    std::size_t keyframes = 0;
    for (frame_t const& f : out) {
      EXPECT_EQ(f.timescale_, row.out_timescale);
      keyframes += f.keyframe_;
    }
    EXPECT_EQ(keyframes, row.keyframes);
    // The copies carry the picture.
    EXPECT_EQ(out.front().data_, out[out.size() - 2].data_);
  }
  // One tick more needs a 65th sample: longer than any media lasts.
  auto source = create_output_times(frames_until({7}, 8 + 64 * max32, 1000));
  expect_error([&] { drain(*source); }, ORVEX_415,
               "the picture at " + std::to_string(7 + 63 * max32) + " (timescale 1000) shows until " +
                   std::to_string(8 + 64 * max32) + ": longer than 64 samples can say; the input's times are damaged");
}

// A span that holds no picture says so once through the warning; one that
// holds some says nothing.
TEST(video_timespan_filter, a_span_without_a_picture_warns) {
  struct row_t {
    uint64_t begin, end;
    std::vector<uint64_t> frames;
    std::vector<std::string> warnings;
  } const rows[] = {
      {5000, 6000, {0, 1000, 2000, 3000},
       {"decoder span: the input has no picture from 5000 to 6000 (timescale 1000); nothing was output"}},
      {1500, 1800, {0, 1000, 2000, 3000},
       {"decoder span: the input has no picture from 1500 to 1800 (timescale 1000); nothing was output"}},
      {5000, UINT64_MAX, {0, 1000},
       {"decoder span: the input has no picture from 5000 to its end (timescale 1000); nothing was output"}},
      {1000, 3000, {0, 1000, 2000, 3000}, {}},
      {0, UINT64_MAX, {0}, {}},
  };
  for (row_t const& row : rows) {
    std::vector<std::string> warnings;
    auto filter = create_timespan_filter(frames_at(row.frames), row.begin, row.end, nullptr,
                                         [&](std::string const& text) { warnings.push_back(text); }, "decoder span");
    drain(*filter);
    EXPECT_EQ(warnings, row.warnings) << row.begin << "-" << row.end;
  }
}

}  // namespace
}  // namespace orvex::video
