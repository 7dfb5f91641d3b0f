// The resize filter on the software runtime, checked against ffmpeg's own
// scale and pad of the same test card.
#include "transcode/video_resize_mfx.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "mfx_test_util.hpp"
#include "request_context.hpp"
#include "test_checks.hpp"

namespace orvex::video {
namespace {

using orvex_test::ffmpeg_nv12;
using orvex_test::psnr;

constexpr uint32_t card_w = 320;
constexpr uint32_t card_h = 240;

std::vector<uint8_t> const& card() {
  static std::vector<uint8_t> const bytes = orvex_test::test_card(card_w, card_h);
  return bytes;
}

// ffmpeg's picture of the card scaled to w x h and padded to out_w x out_h at (x, y).
std::vector<uint8_t> reference(uint32_t w, uint32_t h, uint32_t out_w, uint32_t out_h, uint32_t x,
                               uint32_t y) {
  orvex_test::temp_dir_t dir;
  std::string const in = dir.file("card.nv12");
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<char const*>(card().data()), std::streamsize(card().size()));
  }
  auto n = [](uint32_t v) { return std::to_string(v); };
  return ffmpeg_nv12({"-f", "rawvideo", "-pix_fmt", "nv12", "-s", "320x240", "-i", in, "-vf",
                      "scale=" + n(w) + ":" + n(h) + ":flags=bicubic,pad=" + n(out_w) + ":" +
                          n(out_h) + ":" + n(x) + ":" + n(y) + ":black"});
}

frame_source_ptr card_queue(std::size_t count, uint32_t w = card_w, uint32_t h = card_h) {
  std::deque<frame_t> frames;
  for (std::size_t i = 0; i != count; ++i) {
    std::vector<uint8_t> bytes = card();
    if (w != card_w || h != card_h)
      bytes = make_nv12_buffer(w, h, 100, 90, 200);
    frames.emplace_back(w, h, 1000 + i * 3600, 90000, std::move(bytes), i == 0);
  }
  return create_frame_queue(std::move(frames));
}

// Every byte outside the w x h rectangle at (x, y) of a picture is black.
bool black_around(std::vector<uint8_t> const& pic, uint32_t width, uint32_t height, uint32_t x,
                  uint32_t y, uint32_t w, uint32_t h) {
  for (uint32_t r = 0; r != height; ++r)
    for (uint32_t c = 0; c != width; ++c)
      if ((r < y || r >= y + h || c < x || c >= x + w) && pic[std::size_t{r} * width + c] != 16)
        return false;
  std::size_t const chroma = std::size_t{width} * height;
  for (uint32_t r = 0; r != height / 2; ++r)
    for (uint32_t c = 0; c != width; ++c)
      if ((r < y / 2 || r >= (y + h) / 2 || c < x || c >= x + w) &&
          pic[chroma + std::size_t{r} * width + c] != 128)
        return false;
  return true;
}

void expect_close(frame_t const& out, std::vector<uint8_t> const& ref) {
  ASSERT_EQ(out.data_.size(), ref.size());
  std::size_t const luma = std::size_t{out.width_} * out.height_;
  EXPECT_GT(psnr(out.data_, ref, 0, luma), 35.0);
  EXPECT_GT(psnr(out.data_, ref, luma, luma / 2), 35.0);  // U and V in their places
}

class video_resize_mfx_test : public ::testing::Test {
protected:
  orvex_test::request_context_t log_{0};
  std::shared_ptr<mfx_session_impl_t> session_ =
      std::make_shared<mfx_session_impl_t>(log_.context_, 0);
};

TEST_F(video_resize_mfx_test, scales_into_the_placement_and_letterboxes) {
  struct {
    uint32_t x, crop_w;  // as asked; an odd x and width are taken down to even
  } const cases[] = {{80, 480}, {81, 481}};
  std::vector<uint8_t> const ref = reference(480, 360, 640, 480, 80, 60);
  for (auto const& c : cases) {
    auto filter = create_resize_filter(session_, card_queue(2), 640, 480, c.x, 60, c.crop_w, 360);
    for (int i = 0; i != 2; ++i) {
      frame_t const out = (*filter)();
      EXPECT_EQ(out.width_, 640u);
      EXPECT_EQ(out.height_, 480u);
      EXPECT_EQ(out.pts_, 1000u + i * 3600u);
      EXPECT_EQ(out.timescale_, 90000u);
      EXPECT_EQ(out.keyframe_, i == 0);
      expect_close(out, ref);
      EXPECT_TRUE(black_around(out.data_, 640, 480, 80, 60, 480, 360)) << c.x;
    }
    EXPECT_TRUE((*filter)().empty());
  }
  // Without a placement the picture fills the output.
  auto filter = create_resize_filter(session_, card_queue(1), 160, 120, 0, 0, 0, 0);
  expect_close((*filter)(), reference(160, 120, 160, 120, 0, 0));
}

// A full-range picture keeps its black and white through the scaling, its
// margins are full-range black, and the output frame says full range.
TEST_F(video_resize_mfx_test, full_range_pictures_get_full_range_margins) {
  for (uint8_t luma : {0, 255}) {
    std::deque<frame_t> frames;
    frames.emplace_back(64, 32, 0, 25, make_nv12_buffer(64, 32, luma, 128, 128), true);
    frames.back().full_range_ = true;
    auto filter = create_resize_filter(session_, create_frame_queue(std::move(frames)), 64, 64,
                                       0, 16, 32, 16);
    frame_t const out = (*filter)();
    EXPECT_TRUE(out.full_range_);
    auto at = [&](uint32_t x, uint32_t y) { return out.data_[y * 64 + x]; };
    EXPECT_EQ(at(10, 20), luma);  // inside the placement
    for (auto [x, y] : {std::pair{10u, 4u}, {40u, 20u}, {10u, 40u}})
      EXPECT_EQ(at(x, y), 0) << x << "," << y;
    EXPECT_EQ(out.data_[64 * 64 + 2 * 64 + 40], 128);
  }
}

TEST_F(video_resize_mfx_test, two_filters_share_one_session) {
  // As the logo's resize and the picture's resize of one chain do.
  auto small = create_resize_filter(session_, card_queue(2), 160, 120, 0, 0, 0, 0);
  auto large = create_resize_filter(session_, card_queue(2), 640, 480, 0, 0, 0, 0);
  std::vector<uint8_t> const small_ref = reference(160, 120, 160, 120, 0, 0);
  std::vector<uint8_t> const large_ref = reference(640, 480, 640, 480, 0, 0);
  expect_close((*small)(), small_ref);
  expect_close((*large)(), large_ref);
  expect_close((*small)(), small_ref);
  small.reset();  // closing one processing leaves the other running
  expect_close((*large)(), large_ref);
}

TEST_F(video_resize_mfx_test, end_of_stream_and_size_changes) {
  log_.context_.verbose_ = 4;
  {
    // An end-of-stream frame first: returned as it is, the Media SDK untouched.
    std::deque<frame_t> frames;
    frames.emplace_back(77, 9);
    auto filter = create_resize_filter(session_, create_frame_queue(std::move(frames)), 64, 64,
                                       0, 0, 0, 0);
    frame_t const end = (*filter)();
    EXPECT_TRUE(end.empty());
    EXPECT_EQ(end.pts_, 77u);
    EXPECT_EQ(end.timescale_, 9u);
  }
  EXPECT_TRUE(log_.take_lines("MFXVideoVPP").empty());

  std::deque<frame_t> frames;
  for (auto [w, h] : {std::pair{64u, 48u}, {64u, 48u}, {32u, 48u}, {32u, 48u}})
    frames.emplace_back(w, h, 0, 25, make_nv12_buffer(w, h, 80, 90, 100), false);
  {
    auto filter = create_resize_filter(session_, create_frame_queue(std::move(frames)), 96, 64,
                                       0, 0, 0, 0);
    for (int i = 0; i != 4; ++i)
      EXPECT_EQ((*filter)().width_, 96u);
  }
  auto const lines = log_.take_lines("MFXVideo");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "MFXVideoVPP_Init: "), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "MFXVideoVPP_Close"), 2);
}

TEST_F(video_resize_mfx_test, construction_checks_and_caps) {
  char const* const ctor = "orvex::video::mfx_resize_filter_t::mfx_resize_filter_t";
  expect_check_failure([&] { create_resize_filter(session_, nullptr, 64, 64, 0, 0, 0, 0); },
                       "input_ != nullptr", ctor);
  expect_check_failure([&] { create_resize_filter(session_, card_queue(1), 0, 64, 0, 0, 0, 0); },
                       "dst_width_ > 0 && \"Output width must be larger than 0\"", ctor);
  expect_check_failure([&] { create_resize_filter(session_, card_queue(1), 64, 0, 0, 0, 0, 0); },
                       "dst_height_ > 0 && \"Output height must be larger than 0\"", ctor);
  struct {
    uint32_t w, h, x, y, cw, ch;
    bool accepted;
  } const cases[] = {
      {8192, 4320, 0, 0, 0, 0, true},     // AVC level 6.2, the largest picture
      {65520, 65520, 0, 0, 0, 0, false},  // gigabytes per frame
      {8192, 4368, 0, 0, 0, 0, false},    // one macroblock row too many
      {16400, 16, 0, 0, 0, 0, false},     // few macroblocks, but wider than the Media SDK takes
      {640, 480, 65536, 0, 320, 240, false},  // would wrap in the 16-bit CropX
      {640, 480, 322, 0, 320, 240, false},
      {640, 480, 0, 241, 320, 240, false},
      {640, 480, 320, 240, 320, 240, true},
  };
  for (auto const& c : cases) {
    try {
      create_resize_filter(session_, card_queue(1), c.w, c.h, c.x, c.y, c.cw, c.ch);
      EXPECT_TRUE(c.accepted) << c.w << "x" << c.h << " @" << c.x << "," << c.y;
    } catch (exception const& e) {
      EXPECT_FALSE(c.accepted) << e.what();
      EXPECT_EQ(e.code_, ORVEX_400) << e.what();
    }
  }
}

// A placement on an odd row or column starts on the row or column before it;
// an odd crop width ends on whole U and V pairs but keeps at least one; an odd
// crop height stays. Each makes a whole picture, black around the placement.
TEST_F(video_resize_mfx_test, odd_placements_make_whole_pictures) {
  struct {
    uint32_t x, y, crop_w, crop_h;  // as asked
    uint32_t at_x, at_y, w, h;      // as made
  } const cases[] = {
      {0, 1, 320, 237, 0, 0, 320, 237},  // an odd row and an odd height
      {0, 3, 320, 1, 0, 2, 320, 1},
      {3, 5, 1, 1, 2, 4, 2, 1},
      {319, 0, 1, 240, 318, 0, 2, 240},
      {5, 7, 77, 33, 4, 6, 76, 33},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " " + std::to_string(c.crop_w) +
                 "x" + std::to_string(c.crop_h));
    auto filter = create_resize_filter(session_, card_queue(1), 320, 240, c.x, c.y, c.crop_w, c.crop_h);
    frame_t const out = (*filter)();
    ASSERT_EQ(out.data_.size(), 320u * 240 * 3 / 2);
    EXPECT_TRUE(black_around(out.data_, 320, 240, c.at_x, c.at_y, c.w, c.h));
    // The picture reaches the last row and column of its placement.
    auto const luma = [&](uint32_t x, uint32_t y) { return out.data_[std::size_t{y} * 320 + x]; };
    bool bottom = false, right = false;
    for (uint32_t x = c.at_x; x != c.at_x + c.w; ++x) bottom |= luma(x, c.at_y + c.h - 1) != 16;
    for (uint32_t y = c.at_y; y != c.at_y + c.h; ++y) right |= luma(c.at_x + c.w - 1, y) != 16;
    EXPECT_TRUE(bottom);
    EXPECT_TRUE(right);
  }
}

// One picture in, one out: a busy device fails the frame, nothing waits.
TEST(video_resize_mfx, busy_device_fails_the_frame) {
  static int calls = 0;
  calls = 0;
  mfx_dispatch_table_t table = mfx_dispatcher_table();
  table.MFXVideoVPP_RunFrameVPPAsync = [](mfxSession, mfxFrameSurface1*, mfxFrameSurface1*,
                                          mfxExtVppAuxData*, mfxSyncPoint*) {
    ++calls;
    return MFX_WRN_DEVICE_BUSY;
  };
  orvex_test::request_context_t log(0);
  auto session = std::make_shared<mfx_session_impl_t>(log.context_, 0, table);
  auto filter = create_resize_filter(session, card_queue(1), 160, 120, 0, 0, 0, 0);
  expect_error([&] { (*filter)(); }, ORVEX_500,
               "video_resize_mfx: Can't process frame for resizing: hardware device is busy (warning)");
  EXPECT_EQ(calls, 1);
}

// A processing that starts with a warning is running: failing the request
// still closes it, once.
TEST(video_resize_mfx, processing_started_with_a_warning_is_closed) {
  static int inits = 0;
  static int closes = 0;
  inits = closes = 0;
  static mfx_dispatch_table_t const real = mfx_dispatcher_table();
  mfx_dispatch_table_t table = real;
  table.MFXVideoVPP_Init = [](mfxSession s, mfxVideoParam* par) {
    ++inits;
    mfxStatus const status = real.MFXVideoVPP_Init(s, par);
    return status == MFX_ERR_NONE ? MFX_WRN_PARTIAL_ACCELERATION : status;
  };
  table.MFXVideoVPP_Close = [](mfxSession s) {
    ++closes;
    return real.MFXVideoVPP_Close(s);
  };
  orvex_test::request_context_t log(0);
  auto session = std::make_shared<mfx_session_impl_t>(log.context_, 0, table);
  auto filter = create_resize_filter(session, card_queue(1), 160, 120, 0, 0, 0, 0);
  expect_error([&] { (*filter)(); }, ORVEX_500,
               "Can't initialize Media SDK video processor: partial hardware acceleration (warning)");
  filter.reset();
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace orvex::video
