#include "transcode/video_timespan_filter.hpp"

#include <gtest/gtest.h>

#include "frame_test_util.hpp"
#include "request_context.hpp"
#include "test_checks.hpp"

namespace orvex::video {
namespace {

using namespace test;

std::vector<uint64_t> steps(uint64_t first, uint64_t step, int count) {
  std::vector<uint64_t> out;
  for (int i = 0; i != count; ++i) out.push_back(first + step * i);
  return out;
}

TEST(video_timespan_filter, keeps_the_half_open_span) {
  struct case_t {
    uint64_t begin, end;
    std::vector<uint64_t> kept;
    uint64_t end_pts;
  } const cases[] = {
      {1000, 3000, {1000, 2000}, 3000},
      // An end below begin is raised to begin: nothing passes.
      {3000, 1000, {}, 3000},
      {0, UINT64_MAX, {0, 1000, 2000, 3000}, 0},
      // Starting before and ending after the stream.
      {0, 10000, {0, 1000, 2000, 3000}, 0},
      {500, 2500, {1000, 2000}, 3000},
      {5000, 6000, {}, 0},
  };
  for (auto const& c : cases) {
    auto filter = create_timespan_filter(frames_at({0, 1000, 2000, 3000}), c.begin, c.end);
    auto const out = drain(*filter);
    EXPECT_EQ(ptss_of(out), c.kept) << c.begin << "-" << c.end;
    // A frame at or past the end becomes a 0 x 0 end frame with its pts.
    EXPECT_EQ(out.back().pts_, c.end_pts);
    EXPECT_EQ(out.back().width_, 0u);
    EXPECT_EQ(out.back().timescale_, c.end_pts ? 1000u : 1u);
  }
}

TEST(video_timespan_filter, gives_the_input_end_it_is_told) {
  // The end frame of an input that ends takes the given time, raised above
  // the last frame's; a frame at the span's end keeps its own.
  struct case_t {
    uint64_t end;
    optional<uint64_t> input_end;
    std::vector<uint64_t> kept;
    uint64_t end_pts;
  } const cases[] = {
      {UINT64_MAX, 5000, {1000, 2000, 3000}, 5000},
      {UINT64_MAX, 3000, {1000, 2000, 3000}, 3001},
      {UINT64_MAX, {}, {1000, 2000, 3000}, 0},
      {2500, 5000, {1000, 2000}, 3000},
  };
  for (auto const& c : cases) {
    auto filter = create_timespan_filter(frames_at({0, 1000, 2000, 3000}), 1000, c.end,
                                         std::make_shared<optional<uint64_t>>(c.input_end));
    auto const out = drain(*filter);
    EXPECT_EQ(ptss_of(out), c.kept);
    EXPECT_EQ(out.back().pts_, c.end_pts) << c.end;
    EXPECT_EQ(out.back().width_, 0u);
  }
}

TEST(video_timespan_filter, refuses_missing_input) {
  try {
    create_timespan_filter(nullptr, 0, 1);
    ADD_FAILURE() << "no exception";
  } catch (exception const& e) {
    EXPECT_EQ(e.code_, ORVEX_500);
    EXPECT_NE(std::string(e.what()).find("'input != nullptr' in video_timespan_filter.cpp"),
              std::string::npos)
        << e.what();
  }
}

// Each window's frames follow the window before without a gap; frames
// outside every window are dropped, and the end frame closes the last
// window shown. Windows that start at or past the input's end show nothing:
// one warning names them, and a list of only such windows is refused.
TEST(video_edit_filter, presents_each_window_in_turn) {
  std::vector<uint64_t> const frames = steps(0, 1000, 10);  // 0 .. 9000, input end at 10000
  struct case_t {
    char const* name;
    std::vector<edit_window_t> windows;
    std::vector<uint64_t> kept;
    uint64_t end_pts;
    char const* warning = nullptr;  // the one expected, if any
  } const cases[] = {
      {"one window keeps its times", {{3000, UINT64_MAX, 3000}}, {3000, 4000, 5000, 6000, 7000, 8000, 9000}, 10000},
      {"two windows", {{0, 2000, 0}, {6000, 8000, 2000}}, {0, 1000, 2000, 3000}, 4000},
      {"a window that ends between frames", {{0, 1500, 0}, {6500, 8000, 1500}}, {0, 1000, 2000}, 3000},
      {"the input ends inside the last window", {{0, 1000, 0}, {8000, 20000, 1000}}, {0, 1000, 2000}, 3000},
      {"the input ends before the last window", {{0, 1000, 0}, {20000, 30000, 1000}}, {0}, 1000,
       "edit list: 1 of 2 edits start at or after the media's end at 10 s and show nothing"},
      {"a window at the end shows nothing", {{0, 1000, 0}, {10000, 30000, 1000}}, {0}, 1000,
       "edit list: 1 of 2 edits start at or after the media's end at 10 s and show nothing"},
      // One pass: what lies behind the previous window is not shown again.
      {"a window that goes back", {{4000, 6000, 0}, {0, 5000, 2000}, {7000, 8000, 7000}},
       {0, 1000, 7000}, 8000},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    orvex_test::request_context_t request(2);
    auto filter = create_edit_filter(request.context_, frames_at(frames), c.windows,
                                     std::make_shared<optional<uint64_t>>(uint64_t{10000}));
    auto const out = drain(*filter);
    EXPECT_EQ(ptss_of(out), c.kept);
    EXPECT_EQ(out.back().width_, 0u);
    EXPECT_EQ(out.back().pts_, c.end_pts);
    std::vector<std::string> const lines = request.take_lines("edit list");
    EXPECT_EQ(lines, c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
  }
  // Windows that all start at or past the input's end show none of it.
  for (std::vector<edit_window_t> const& windows :
       {std::vector<edit_window_t>{{20000, UINT64_MAX, 20000}},
        std::vector<edit_window_t>{{10000, 11000, 0}, {UINT64_MAX - 1, UINT64_MAX, 1000}}}) {
    orvex_test::request_context_t request(2);
    auto filter = create_edit_filter(request.context_, frames_at(frames), windows,
                                     std::make_shared<optional<uint64_t>>(uint64_t{10000}));
    expect_error(
        [&] { drain(*filter); }, ORVEX_415,
        "edit list shows none of the media: every edit starts at or after its end at 10 s (the first at " +
            std::string(windows[0].begin_ == 20000 ? "20" : "10") + " s)");
  }
}

TEST(video_interval_filter, keeps_one_frame_per_interval) {
  uint64_t const big = uint64_t{1} << 63;
  struct case_t {
    char const* name;
    frac64_t interval;
    std::vector<uint64_t> frames;
    uint32_t timescale;
    std::vector<uint64_t> kept;
  } const cases[] = {
      {"1 s at 25 fps", {1, 1}, steps(0, 1, 80), 25, {0, 25, 50, 75}},
      {"1/2 s from 1 s at 90 kHz", {1, 2}, steps(90000, 3600, 40), 90000,
       {90000, 136800, 180000, 226800}},
      {"1/3 s in ms, off the grid", {1, 3}, steps(10, 40, 20), 1000, {10, 370, 690}},
      {"numerator 0", {0, 1}, {3, 4, 5}, 1, {3, 4, 5}},
      {"denominator 0", {1, 0}, {3, 4, 5}, 1, {3}},
      {"0/0", {0, 0}, {3, 4, 5}, 1, {3, 4, 5}},
      // Behind a gap the frames pass one per call until the points catch up.
      {"gap", {1, 1}, {0, 1, 2, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 2,
       {0, 2, 10, 11, 12, 13, 14, 15, 16, 18, 20}},
      // pts x 3 wraps 64 bits: the points must not.
      {"late pts", {1, 3}, steps(big, 30000, 4), 90000, steps(big, 30000, 4)},
      {"late pts, 2/3 s", {2, 3}, steps(big, 30000, 5), 90000, {big, big + 60000, big + 120000}},
      // Points near 2^64 seconds and denominators near 2^64, exact.
      {"huge interval", {UINT64_MAX, 1}, {0, 1, UINT64_MAX}, 1, {0, UINT64_MAX}},
      {"huge interval and timescale", {UINT64_MAX, UINT32_MAX}, {0, 1, UINT64_MAX - 1, UINT64_MAX},
       UINT32_MAX, {0, UINT64_MAX}},
      {"huge denominators", {1, UINT32_MAX}, steps(UINT64_MAX - 3, 1, 3), UINT32_MAX,
       steps(UINT64_MAX - 3, 1, 3)},
  };
  for (auto const& c : cases) {
    auto filter = create_interval_filter(frames_at(c.frames, c.timescale), c.interval);
    EXPECT_EQ(ptss_of(drain(*filter)), c.kept) << c.name;
  }
}

}  // namespace
}  // namespace orvex::video
