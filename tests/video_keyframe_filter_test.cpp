/*
 * Tests for the filter that sets the key-frame flag on frames whose pts appears in a list of
 * times. frames_at supplies frames at given pts and drain pulls the filter to its end frame. Every
 * frame passes through with its pts unchanged. Listed times that no picture meets raise one
 * warning, given once the input has ended. A flag that is already set is kept, and a null input
 * fails the constructor's check.
 */
#include "transcode/video_keyframe_filter.hpp"

#include <gtest/gtest.h>

#include "frame_test_util.hpp"
#include "test_checks.hpp"

namespace orvex::video {
namespace {

using namespace test;

// The qualified constructor name that a failed input check reports.
char const* const ctor = "orvex::video::keyframe_filter_t::keyframe_filter_t";

// Collects the pts of each non-empty frame that leaves with its key flag set, so a flagged end
// frame is not counted.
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
    // No frame is dropped or added: the pictures' pts are exactly the input's, whichever ones were
    // marked.
    EXPECT_EQ(ptss_of(out), c.frames);
    EXPECT_EQ(marked(out), c.marked);
  }
}

// A frame made with the key flag already set stays key even when the list is empty.
TEST(video_keyframe_filter, keeps_a_flag_that_arrives_set) {
  std::deque<frame_t> frames;
  frames.push_back(make_frame(5, 1000, 4, 2, 16, true));
  auto filter = create_keyframe_filter(create_frame_queue(std::move(frames)), {});
  EXPECT_TRUE((*filter)().keyframe_);
}

TEST(video_keyframe_filter, unmet_times_mark_nothing_and_are_said_once_at_the_end) {
  struct case_t {
    std::vector<uint64_t> list, marked;
    std::string warning;
  } const cases[] = {
      // Between two frames: the later mark still happens.
      {{1500, 2000}, {2000}, "keyframe filter: the input has no picture at 1500 (timescale 1000); "
                             "no key frame was forced there"},
      // Past the last frame, repeated: said once.
      {{1000, 5000, 5000, 9000}, {1000},
       "keyframe filter: the input has no picture at 5000, 9000 (timescale 1000); "
       "no key frame was forced there"},
      {{0, 1000}, {1000}, "keyframe filter: the input has no picture at 0 (timescale 1000); "
                          "no key frame was forced there"},
  };
  for (auto const& c : cases) {
    std::vector<std::string> warnings;
    // The third argument receives the warnings. Each case expects exactly one warning, naming
    // every unmet time once and in order, whether it lies between two frames, past the last one or
    // before the first.
    auto filter = create_keyframe_filter(frames_at({1000, 2000}), c.list,
                                         [&](std::string const& w) { warnings.push_back(w); });
    auto const out = drain(*filter);
    EXPECT_EQ(ptss_of(out), (std::vector<uint64_t>{1000, 2000}));
    EXPECT_EQ(marked(out), c.marked);
    EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
  }
  // Every time met: nothing said.
  std::vector<std::string> warnings;
  // Only 2000 is listed and a frame meets it, so the sink must stay empty.
  drain(*create_keyframe_filter(frames_at({1000, 2000}), {2000},
                                [&](std::string const& w) { warnings.push_back(w); }));
  EXPECT_TRUE(warnings.empty());
}

TEST(video_keyframe_filter, refuses_missing_input) {
  // A null input is refused in the constructor, before any frame is pulled.
  expect_check_failure([] { keyframe_filter_t(nullptr, {}); }, "input", ctor);
}

}  // namespace
}  // namespace orvex::video
