/*
 * Tests how a filter list in description syntax becomes a chain of frame sources. Text is read
 * into filter configs through a viewbuf. append_video_filters or append_audio_filters then wraps a
 * source with one stage per config, in the order written. Video cases drain the chain and check
 * timestamps, sizes, keyframe flags and logo pixels, while audio cases count the frames pulled
 * from a sine source. Refusals must come as ORVEX_400 with their message, and a null tail must
 * fail a check that names the appender's constructor. Each fixture's session writes into its own
 * log context, which some tests read back.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "audio_test_util.hpp"
#include "frame_test_util.hpp"
#include "mp4_io.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_streambuf.hpp"
#include "mp4_util.hpp"
#include "request_context.hpp"
#include "test_checks.hpp"
#include "transcode/mfx_internal.hpp"
#include "transcode/video_factory.hpp"
#include "transcode/transcode_process.hpp"

namespace orvex {
namespace {

using namespace video::test;
using video::frame_t;

// The text must be one parenthesized list, such as "(resize(2,2))"; "()" parses to an empty list.
filter_configs_t parse_filters(std::string const& text) {
  viewbuf in(text.c_str());
  return read_filter_configs(in);
}

// The video chain takes this as the input track's description, and logos are sized from its width
// and pixel aspect, not from the frames they are drawn on.
video_sample_entry_t make_entry(uint16_t width, uint16_t height, frac32_t pasp = {1, 1}) {
  video_sample_entry_t entry(fourcc("avc1"));
  entry.width_ = width;
  entry.height_ = height;
  entry.pasp_ = pasp;
  return entry;
}

class transcode_process_filters : public ::testing::Test {
 protected:
  std::unique_ptr<video::frame_source_t> chain(std::unique_ptr<video::frame_source_t> input,
                                               std::string const& filters,
                                               video_sample_entry_t const& entry) {
    return append_video_filters(std::move(input), session_, entry, parse_filters(filters));
  }

  // Declared before session_ because members are built in declaration order, and the session is
  // made from this context.
  orvex_test::request_context_t log_{0};
  std::shared_ptr<mfx_session_impl_t> session_ = video::create_mfx_session(log_.context_, 0);
  video_sample_entry_t const entry_ = make_entry(640, 360);
};

class transcode_process_audio_filters : public ::testing::Test {
 protected:
  // Unfiltered, the two-channel source yields 4800 frames, as the first case of
  // samplerate_stages_in_order expects.
  audio::filter_ptr_t chain(std::string const& filters) {
    return append_audio_filters(std::make_unique<orvex_test::sine_source_t>(2, 48000, 1000.0,
                                                                            4800, 1024),
                                session_, 2, parse_filters(filters));
  }

  orvex_test::request_context_t log_{0};
  audio::session_t session_ = std::make_shared<audio::session_impl_t>(log_.context_);
};

// Stages compose in order: (1,2) halves 4800 to 2400, and a following (3,1) triples that to 7200.
TEST_F(transcode_process_audio_filters, samplerate_stages_in_order) {
  struct case_t {
    std::string filters;
    size_t frames;
  } const cases[] = {
      {"()", 4800},
      {"(samplerate((1,2)))", 2400},
      {"(samplerate((1,2)),samplerate((3,1)))", 7200},
  };
  for (auto const& c : cases) {
    auto tail = chain(c.filters);
    // pull_all returns samples of both channels together, so half its size is the frame count,
    // which may be 2 frames off.
    EXPECT_NEAR(double(orvex_test::pull_all(*tail, 2).size() / 2), double(c.frames), 2.0)
        << c.filters;
  }
}

// Each video filter follows a valid audio stage, so the refusal comes from that filter, and its
// message names the text before the first '('.
TEST_F(transcode_process_audio_filters, refuses_video_filters) {
  for (std::string const filter : {"pts((0))", "tile(1,1)", "resize(2,2)", "grayscale_logo(~sl,0,0)",
                                   "color_logo(~sl,0,0)", "keyframe((0))", "interval((1,1))",
                                   "timespan()"}) {
    std::string const name = filter.substr(0, filter.find('('));
    expect_error([&] { chain("(samplerate((1,1))," + filter + ")"); }, ORVEX_400,
                 "Can't create " + name + " filter for audio track");
  }
  // A null tail is refused by a check on "tail" inside the audio appender's constructor, not by a
  // thrown 400.
  expect_check_failure(
      [&] { append_audio_filters(nullptr, session_, 2, {}); }, "tail",
      "orvex::audio_filter_appender_t::audio_filter_appender_t");
}

// An empty list adds no stage, so the very same object comes back instead of a wrapper.
TEST_F(transcode_process_filters, empty_list_returns_the_tail_itself) {
  auto input = frames_at({0});
  video::frame_source_t* const raw = input.get();
  EXPECT_EQ(chain(std::move(input), "()", entry_).get(), raw);
}

// Each time filter, alone and in sequence, on frames at 0, 1000, ..., 9000.
TEST_F(transcode_process_filters, time_filters_in_the_order_written) {
  struct case_t {
    std::string filters;
    std::vector<uint64_t> kept;
  } const cases[] = {
      {"(pts((3000,1000)))", {1000, 3000}},
      {"(timespan((2000,5000)))", {2000, 3000, 4000}},
      {"(timespan())", {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000}},
      {"(interval((3,1)))", {0, 3000, 6000, 9000}},
      // Order matters: the span first, then every third second of what is left.
      {"(timespan((2000,9000)),interval((3,1)))", {2000, 5000, 8000}},
      {"(interval((3,1)),timespan((2000,9000)))", {3000, 6000}},
  };
  std::vector<uint64_t> ten;
  for (uint64_t i = 0; i != 10; ++i) ten.push_back(i * 1000);
  for (auto const& c : cases) {
    auto tail = chain(frames_at(ten), c.filters, entry_);
    // ptss_of keeps only the timestamps of what drain pulled until the chain ran dry.
    EXPECT_EQ(ptss_of(drain(*tail)), c.kept) << c.filters;
  }
}

TEST_F(transcode_process_filters, keyframe_and_tile) {
  // Four frames come out as three, the first 8 wide; the keyframe stage runs before the tile
  // stage.
  auto tail = chain(frames_at({0, 1000, 2000, 3000}), "(keyframe((2000)),tile(2,1,7))", entry_);
  auto const out = drain(*tail);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].width_, 8u);
  EXPECT_FALSE(out[0].keyframe_);
  EXPECT_TRUE(out[1].keyframe_);  // the mosaic takes its first frame's flag
  EXPECT_EQ(out[1].pts_, 2000u);
}

TEST_F(transcode_process_filters, two_resizes_run_in_the_order_written) {
  std::deque<frame_t> frames;
  frames.push_back(make_frame(0, 25, 320, 180));
  // One 320 x 180 frame goes through 160 x 90 and then the six-argument resize, which leaves 64 x
  // 48.
  auto tail = chain(video::create_frame_queue(std::move(frames)),
                    "(resize(160,90),resize(64,48,0,4,64,40))", entry_);
  frame_t const out = (*tail)();
  EXPECT_EQ(out.width_, 64u);
  EXPECT_EQ(out.height_, 48u);
  // An empty frame marks the end of the chain's output.
  EXPECT_TRUE((*tail)().empty());
}

// samplerate is an audio filter, and the color logo is refused even when another stage comes
// first.
TEST_F(transcode_process_filters, refusals) {
  struct case_t {
    std::string filters, message;
  } const cases[] = {
      {"(samplerate((1,2)))", "Can't create samplerate filter for video track"},
      {"(color_logo(~sl.png,0,0))", "color logo filtering not implemented"},
      {"(pts((0)),color_logo(~sl.png,0,0))", "color logo filtering not implemented"},
  };
  for (auto const& c : cases)
    expect_error([&] { chain(frames_at({0}), c.filters, entry_); }, ORVEX_400, c.message);
  // As with audio, a null video tail fails the check in the video appender's constructor.
  expect_check_failure([&] { chain(nullptr, "()", entry_); }, "tail",
                       "orvex::video_filter_appender_t::video_filter_appender_t");
  // A failing factory passes through: the resize filter's own check.
  EXPECT_THROW(chain(frames_at({0}), "(resize(0,2))", entry_), exception);
}

// A logo takes the size of the input's description, whatever frame it is
// drawn on: a description 34000 wide makes each logo 8128 x 2444, and a
// chain that passed as logos on 64 x 64 frames is refused before it is
// built. The same chain over a 640-wide description builds.
TEST_F(transcode_process_filters, logos_count_at_the_size_the_description_gives_them) {
  std::string logos = "resize(64,64)";
  // Fourteen logos after a resize: over the 34000-wide description their pictures pass the
  // 402653184-byte limit, while over the 640-wide entry_ they do not.
  for (int i = 0; i != 14; ++i) logos += ",grayscale_logo(~sl.png,0,0)";
  expect_error([&] { chain(frames_at({0}), "(" + logos + ")", make_entry(34000, 64)); }, ORVEX_400,
               "the filters would hold 470663424 bytes of pictures, more than the 402653184 a "
               "description may");
  EXPECT_TRUE(log_.lines_.empty());  // refused before the first logo
  EXPECT_TRUE(chain(frames_at({0}), "(" + logos + ")", entry_));
}

// The logo is scaled for the input track's picture, not for what a resize
// before it makes, and drawn where the record says.
TEST_F(transcode_process_filters, grayscale_logo_draws_the_scaled_default_logo) {
  std::deque<frame_t> frames;
  frames.push_back(make_frame(0, 25, 1280, 720));
  // The resize keeps the 1280 x 720 frame, but entry_ is 640 wide, so the logo is sized for 640.
  auto tail = chain(video::create_frame_queue(std::move(frames)),
                    "(resize(1280,720),grayscale_logo(http:~s~sh~slogo.png,100,50))", entry_);
  // The http URL is not fetched; one warning is logged and the default grayscale logo is used.
  EXPECT_EQ(log_.levels_, std::vector<int32_t>{LOG_LEVEL_WARNING});
  EXPECT_EQ(log_.take_lines(), std::vector<std::string>{
                                   "logo URL http://h/logo.png ignored. Using default grayscale logo."});
  frame_t const out = (*tail)();
  ASSERT_EQ(out.width_, 1280u);
  // The bounding box of every byte above 20 in the first 1280 x 720 bytes of the frame finds where
  // the logo's lettering was drawn.
  uint32_t min_x = UINT32_MAX, max_x = 0, min_y = UINT32_MAX, max_y = 0;
  for (uint32_t y = 0; y != 720; ++y) {
    for (uint32_t x = 0; x != 1280; ++x) {
      if (out.data_[size_t{y} * 1280 + x] <= 20) continue;
      min_x = std::min(min_x, x), max_x = std::max(max_x, x);
      min_y = std::min(min_y, y), max_y = std::max(max_y, y);
    }
  }
  // 640 wide: a 154 x 46 logo at (100, 50); the lettering lies inside it.
  EXPECT_GE(min_x, 100u);
  EXPECT_LT(max_x, 100u + 154);
  EXPECT_GE(min_y, 50u);
  EXPECT_LT(max_y, 50u + 46);
  // A span of more than 100 columns shows that lettering was drawn, not a stray pixel.
  EXPECT_GT(max_x - min_x, 100u);
}

// Widths 1152 to 1408 all give 306 x 92, while 1151 and 1409 fall outside that band; a 4:3 pixel
// aspect narrows only the width, from 306 to 230.
TEST_F(transcode_process_filters, default_logo_sizes) {
  struct case_t {
    uint32_t width, h_spacing, v_spacing, logo_width, logo_height;
  } const cases[] = {
      {1152, 1, 1, 306, 92},  {1280, 1, 1, 306, 92},   {1408, 1, 1, 306, 92},
      {1151, 1, 1, 276, 82},  {1409, 1, 1, 336, 102},  {1920, 1, 1, 460, 138},
      {640, 1, 1, 154, 46},   {320, 1, 1, 76, 24},     {3840, 1, 1, 918, 276},
      {1280, 4, 3, 230, 92},  {720, 16, 11, 118, 52},  {720, 8, 9, 172, 46},
      // 306 x 1920 x 2^30 is far beyond 32 bits; the ratio is still 2:1.
      {1920, 1u << 31, 1u << 30, 230, 138},
      {1920, 1u << 30, 1u << 31, 460, 70},
      // A side that rounds to nothing keeps one 2x2 block.
      {12, 1, 1, 2, 2},       {13, 1, 1, 4, 2},        {4, 1, 1, 2, 2},
      {0, 1, 1, 2, 2},        {1280, 1000, 1, 2, 92},  {1280, 1, 1000, 306, 2},
  };
  for (auto const& c : cases) {
    // The height argument is 0, so each case varies only the width and the pixel spacing.
    frame_t const logo = make_scaled_default_logo(session_, c.width, 0, c.h_spacing, c.v_spacing);
    EXPECT_EQ(logo.width_, c.logo_width) << c.width << " " << c.h_spacing << ":" << c.v_spacing;
    EXPECT_EQ(logo.height_, c.logo_height) << c.width << " " << c.h_spacing << ":" << c.v_spacing;
    // The data hold one and a half bytes per pixel, for example 154 x 46 x 3 / 2 = 10626 bytes.
    EXPECT_EQ(logo.data_.size(), size_t{c.logo_width} * c.logo_height * 3 / 2);
  }
  // A zero in either spacing, or in both, is refused with 415, and the message spells out the
  // ratio, for example "Invalid pixel aspect ratio 0:1".
  for (auto [a, b] : {std::pair{0u, 1u}, {1u, 0u}, {0u, 0u}}) {
    expect_error([&] { make_scaled_default_logo(session_, 1280, 720, a, b); }, ORVEX_415,
                 "Invalid pixel aspect ratio " + std::to_string(a) + ":" + std::to_string(b));
  }
}

}  // namespace
}  // namespace orvex
