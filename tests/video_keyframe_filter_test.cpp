#include "transcode/video_keyframe_filter.hpp"

#include <gtest/gtest.h>

#include "frame_test_util.hpp"
#include "test_checks.hpp"

namespace orvex::video {
namespace {

using namespace test;

char const* const ctor = "orvex::video::keyframe_filter_t::keyframe_filter_t";

std::vector<uint64_t> marked(std::vector<frame_t> const& frames) {
  std::vector<uint64_t> out;
  for (auto const& f : frames)
    if (!f.empty() && f.keyframe_) out.push_back(f.pts_);
  return out;
}

TEST(video_keyframe_filter, marks_listed_times) {
  struct case_t {
    std::vector<uint64_t> frames, list, marked;
  } const cases[] = {
      // Sorted, and one frame consumes both repetitions of 1000.
      {{0, 1000, 2000, 3000}, {2000, 1000, 1000}, {1000, 2000}},
      {{0, 1000, 2000}, {}, {}},
      {{0, 1000, 2000}, {0, 2000}, {0, 2000}},
  };
  for (auto const& c : cases) {
    auto filter = create_keyframe_filter(frames_at(c.frames), c.list);
    auto const out = drain(*filter);
    EXPECT_EQ(ptss_of(out), c.frames);
    EXPECT_EQ(marked(out), c.marked);
  }
}

TEST(video_keyframe_filter, keeps_a_flag_that_arrives_set) {
  std::deque<frame_t> frames;
  frames.push_back(make_frame(5, 1000, 4, 2, 16, true));
  auto filter = create_keyframe_filter(create_frame_queue(std::move(frames)), {});
  EXPECT_TRUE((*filter)().keyframe_);
}

TEST(video_keyframe_filter, unmet_time_fails_at_the_end) {
  for (std::vector<uint64_t> list : {std::vector<uint64_t>{1500}, {1000, 5000}}) {
    auto filter = create_keyframe_filter(frames_at({1000, 2000}), list);
    EXPECT_EQ((*filter)().pts_, 1000u);
    EXPECT_EQ((*filter)().pts_, 2000u);
    expect_check_failure([&] { (*filter)(); }, "next_pts_ == ptss_.end()",
                         "orvex::video::keyframe_filter_t::operator()");
  }
}

TEST(video_keyframe_filter, refuses_missing_input) {
  expect_check_failure([] { keyframe_filter_t(nullptr, {}); }, "input", ctor);
}

}  // namespace
}  // namespace orvex::video
