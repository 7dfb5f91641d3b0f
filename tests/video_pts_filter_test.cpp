#include "transcode/video_pts_filter.hpp"

#include <gtest/gtest.h>

#include "frame_test_util.hpp"
#include "test_checks.hpp"

namespace orvex::video {
namespace {

using namespace test;

// Counts the pulls that reach the input, and whether it still lives.
struct counting_source_t : frame_source_t {
  counting_source_t(std::unique_ptr<frame_source_t> inner, int& pulls, bool& alive)
      : inner_(std::move(inner)), pulls_(pulls), alive_(alive) {
    alive_ = true;
  }
  ~counting_source_t() override { alive_ = false; }
  frame_t operator()() override {
    ++pulls_;
    return (*inner_)();
  }
  std::unique_ptr<frame_source_t> inner_;
  int& pulls_;
  bool& alive_;
};

TEST(video_pts_filter, keeps_listed_frames_and_ends_after_the_last) {
  struct case_t {
    std::vector<uint64_t> list, kept;
    uint64_t end_pts;  // of the end frame
    uint32_t end_width;
  } const cases[] = {
      // The end frame carries size and pts of the frame after the last listed.
      {{3000, 1000}, {1000, 3000}, 4000, 4},
      {{1000, 1000, 0}, {0, 1000}, 2000, 4},
      {{}, {}, 0, 4},
      // The last frame listed: the input's own end frame.
      {{4000}, {4000}, 0, 0},
  };
  for (auto const& c : cases) {
    auto filter = create_pts_filter(frames_at({0, 1000, 2000, 3000, 4000}), c.list);
    auto const out = drain(*filter);
    EXPECT_EQ(ptss_of(out), c.kept);
    EXPECT_EQ(out.back().pts_, c.end_pts);
    EXPECT_EQ(out.back().width_, c.end_width);
  }
}

TEST(video_pts_filter, releases_its_input_without_reading_further) {
  int pulls = 0;
  bool alive = false;
  auto filter = create_pts_filter(
      std::make_unique<counting_source_t>(frames_at({0, 1000, 2000, 3000}), pulls, alive),
      {1000});
  EXPECT_EQ((*filter)().pts_, 1000u);
  frame_t const end = (*filter)();
  EXPECT_TRUE(end.empty());
  EXPECT_EQ(pulls, 3);
  EXPECT_FALSE(alive);
}

TEST(video_pts_filter, unmet_times_pass_nothing_and_are_said_once_at_the_end) {
  struct case_t {
    std::vector<uint64_t> list, kept;
    std::string warning;
  } const cases[] = {
      // Past the last frame (the input's end reached).
      {{3000, 5000, 6000}, {3000},
       "pts filter: the input has no picture at 5000, 6000 (timescale 1000); nothing was output for it"},
      // Between frames: the later time still passes, and the stream ends after it.
      {{1500, 2000}, {2000}, "pts filter: the input has no picture at 1500 (timescale 1000); "
                             "nothing was output for it"},
  };
  for (auto const& c : cases) {
    std::vector<std::string> warnings;
    auto filter = create_pts_filter(frames_at({0, 1000, 2000, 3000, 4000}), c.list,
                                    [&](std::string const& w) { warnings.push_back(w); });
    auto const out = drain(*filter);
    EXPECT_EQ(ptss_of(out), c.kept);
    EXPECT_TRUE(out.back().empty());
    EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
  }
}

TEST(video_pts_filter, refuses_missing_input) {
  expect_check_failure([] { pts_filter_t(nullptr, {}); }, "input != nullptr",
                       "orvex::video::pts_filter_t::pts_filter_t");
}

}  // namespace
}  // namespace orvex::video
