#include "transcode/video_logo.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "frame_test_util.hpp"
#include "test_checks.hpp"

namespace orvex::video {
namespace {

using namespace test;

std::unique_ptr<frame_source_t> one_frame(frame_t frame) {
  std::deque<frame_t> frames;
  frames.push_back(std::move(frame));
  return create_frame_queue(std::move(frames));
}

// A logo of w x h whose luma bytes are given row by row (chroma neutral).
frame_t make_logo(uint32_t w, uint32_t h, std::vector<uint8_t> luma) {
  luma.resize(size_t{w} * h * 3 / 2, 128);
  return frame_t(w, h, 0, 1, std::move(luma), false);
}

// Light is added in full range and saturates at video white: a video-range
// frame keeps 16-235 under the logo, whatever it held.
TEST(video_logo, adds_luma_in_full_range) {
  struct case_t {
    uint8_t logo, frame, expected;
  } const cases[] = {
      {235, 16, 235}, {235, 235, 235}, {126, 126, 235}, {16, 126, 126}, {180, 60, 224},
      {0, 0, 16},     {0, 255, 235},   {255, 255, 235}, {126, 120, 230},
  };
  for (auto const& c : cases) {
    auto filter = create_logo_filter(one_frame(make_frame(7, 25, 2, 2, c.frame)),
                                     make_logo(2, 2, {c.logo, c.logo, c.logo, c.logo}), 0, 0,
                                     256, 256);
    frame_t const out = (*filter)();
    EXPECT_EQ(out.data_, make_nv12_buffer(2, 2, c.expected, 128, 128))
        << int(c.logo) << " on " << int(c.frame);
    EXPECT_EQ(out.pts_, 7u);
  }
}

// On a full-range frame the logo's light is added to the samples as they
// are: its black leaves every value (0 and 255 too), and the frame is never
// taken down to video range (a black frame under the logo's box stays 0).
TEST(video_logo, adds_to_full_range_frames_as_they_are) {
  struct case_t {
    uint8_t logo, frame, expected;
  } const cases[] = {
      {0, 0, 0}, {16, 0, 0}, {16, 5, 5}, {0, 255, 255}, {235, 0, 255}, {126, 10, 138}, {180, 200, 255},
  };
  for (auto const& c : cases) {
    frame_t frame = make_frame(7, 25, 2, 2, c.frame);
    frame.full_range_ = true;
    auto filter = create_logo_filter(one_frame(std::move(frame)),
                                     make_logo(2, 2, {c.logo, c.logo, c.logo, c.logo}), 0, 0,
                                     256, 256);
    frame_t const out = (*filter)();
    EXPECT_EQ(out.data_, make_nv12_buffer(2, 2, c.expected, 128, 128))
        << int(c.logo) << " on " << int(c.frame);
    EXPECT_TRUE(out.full_range_);
  }
}

TEST(video_logo, luma_key_makes_a_range_transparent) {
  // Logo values 0, 16 lie in the key [0, 16]; 17 and 235 are drawn.
  auto filter = create_logo_filter(one_frame(make_frame(0, 25, 4, 2, 100)),
                                   make_logo(4, 2, {0, 16, 17, 235, 16, 0, 235, 17}), 0, 0, 0,
                                   16);
  frame_t const out = (*filter)();
  std::vector<uint8_t> const luma(out.data_.begin(), out.data_.begin() + 8);
  EXPECT_EQ(luma, (std::vector<uint8_t>{100, 100, 101, 235, 100, 100, 235, 101}));
}

TEST(video_logo, clips_at_the_right_and_bottom_edges) {
  frame_t const logo = make_logo(100, 4, std::vector<uint8_t>(400, 235));
  struct case_t {
    uint32_t x, y;
    size_t drawn;  // luma bytes changed
  } const cases[] = {
      {1200, 0, 80 * 4}, {1280, 0, 0}, {0, 6, 100 * 2}, {0, 8, 0}, {1200, 6, 80 * 2}, {2, 2, 400},
  };
  for (auto const& c : cases) {
    auto filter = create_logo_filter(one_frame(make_frame(0, 25, 1280, 8, 16)), logo, c.x, c.y,
                                     256, 256);
    frame_t const out = (*filter)();
    size_t const changed =
        size_t(std::count(out.data_.begin(), out.data_.begin() + 1280 * 8, uint8_t{235}));
    EXPECT_EQ(changed, c.drawn) << c.x << "," << c.y;
    // Chroma is never touched.
    EXPECT_TRUE(std::all_of(out.data_.begin() + 1280 * 8, out.data_.end(),
                            [](uint8_t b) { return b == 128; }));
  }
}

TEST(video_logo, blend_averages_luma_and_chroma) {
  logo_filter_t filter(one_frame(make_frame(0, 25, 4, 2, 100)),
                       frame_t(2, 2, 0, 1, make_nv12_buffer(2, 2, 200, 60, 40), false), 2, 0, 256,
                       256, true);
  EXPECT_EQ(filter().data_, (std::vector<uint8_t>{100, 100, 150, 150, 100, 100, 150, 150,  //
                                                  128, 128, 94, 84}));
}

// An average leaves a video-range frame's range neither below (a scaled
// logo's ringing under black) nor above; a full-range frame takes 0-255.
TEST(video_logo, blend_keeps_the_frame_range) {
  struct case_t {
    bool full;
    uint8_t logo_y, logo_c, frame_y, frame_c;
    uint8_t y, c;
  } const cases[] = {
      {false, 0, 255, 16, 240, 16, 240},  {false, 255, 0, 240, 0, 235, 16},
      {false, 60, 100, 40, 140, 50, 120}, {true, 0, 255, 0, 255, 0, 255},
  };
  for (auto const& c : cases) {
    frame_t frame = make_frame(0, 25, 2, 2, c.frame_y);
    std::fill(frame.data_.begin() + 4, frame.data_.end(), c.frame_c);
    frame.full_range_ = c.full;
    logo_filter_t filter(one_frame(std::move(frame)),
                         frame_t(2, 2, 0, 1, make_nv12_buffer(2, 2, c.logo_y, c.logo_c, c.logo_c), false), 0,
                         0, 256, 256, true);
    EXPECT_EQ(filter().data_, make_nv12_buffer(2, 2, c.y, c.c, c.c)) << c.full << " " << int(c.logo_y);
  }
}

// The built-in logo on a bright video-range picture: every drawn sample
// stays within video range (summed, its lettering came out at 255).
TEST(video_logo, default_logo_stays_in_video_range) {
  auto filter = create_logo_filter(one_frame(make_frame(0, 25, 320, 96, 200)), make_default_logo(), 0, 0,
                                   256, 256);
  frame_t const out = (*filter)();
  auto const [low, high] = std::minmax_element(out.data_.begin(), out.data_.begin() + 320 * 96);
  EXPECT_EQ(*low, 200);
  EXPECT_EQ(*high, 235);
}

TEST(video_logo, end_of_stream_passes_untouched) {
  auto filter = create_logo_filter(create_frame_queue({}), make_logo(2, 2, {235}), 0, 0, 256, 256);
  frame_t const out = (*filter)();
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(out.timescale_, 1u);
}

TEST(video_logo, refusals) {
  char const* const ctor = "orvex::video::logo_filter_t::logo_filter_t";
  expect_check_failure([] { create_logo_filter(nullptr, make_logo(2, 2, {}), 0, 0, 256, 256); },
                       "input", ctor);
  expect_check_failure(
      [] { create_logo_filter(one_frame(make_frame(0)), frame_t(0, 1), 0, 0, 256, 256); },
      "!logo_.empty()", ctor);
  expect_check_failure(
      [] { create_logo_filter(one_frame(make_frame(0)), make_logo(2, 2, {}), 0, 0, 20, 10); },
      "luma_key_min_ <= luma_key_max_", ctor);
  // Bytes that do not hold the picture are neither read nor written past.
  expect_check_failure(
      [] {
        create_logo_filter(one_frame(make_frame(0)),
                           frame_t(4, 4, 0, 1, std::vector<uint8_t>(6), false), 0, 0, 256, 256);
      },
      "logo_.data_.size() == nv12_size(logo_.width_, logo_.height_)", ctor);
  auto short_frame = create_logo_filter(
      one_frame(frame_t(4, 4, 0, 1, std::vector<uint8_t>(6), false)), make_logo(2, 2, {}), 0, 0,
      256, 256);
  expect_check_failure([&] { (*short_frame)(); }, "frame.data_.size() == nv12_size(W, H)",
                       "orvex::video::logo_filter_t::overlay");
}

TEST(video_logo, default_logo) {
  frame_t const logo = make_default_logo();
  logo.sanity_check();
  EXPECT_EQ(logo.width_, 306u);
  EXPECT_EQ(logo.height_, 92u);
  EXPECT_EQ(logo.pts_, 0u);
  EXPECT_EQ(logo.timescale_, 1u);
  EXPECT_FALSE(logo.keyframe_);
  ASSERT_EQ(logo.data_.size(), 42228u);
  EXPECT_TRUE(std::all_of(logo.data_.end() - 14076, logo.data_.end(),
                          [](uint8_t b) { return b == 128; }));
  // Video black around bright lettering.
  auto const [low, high] = std::minmax_element(logo.data_.begin(), logo.data_.begin() + 28152);
  EXPECT_EQ(*low, 16);
  EXPECT_EQ(*high, 235);
}

}  // namespace
}  // namespace orvex::video
