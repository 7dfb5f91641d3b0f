// Session choice of the video factories.
#include "transcode/video_factory.hpp"

#include <gtest/gtest.h>

#include "mp4_options.hpp"
#include "request_context.hpp"

#include <cstring>

namespace orvex::video {
namespace {

TEST(video_factory, implementation_from_the_last_key) {
  struct {
    char const* query;
    int choice;
  } const cases[] = {
      {"", 0},
      {"transcode_hw", 2},
      {"transcode_hw&transcode_sw", 1},
      {"transcode_sw&transcode_hw", 2},
      {"transcode_hw=", 2},
      {"transcode_hw=0", 2},
      {"transcode_hw&transcode_auto", 0},
      {"Transcode_hw", 0},
      {"transcode_hwx", 0},
      {"x=transcode_hw", 0},
  };
  for (auto const& c : cases) {
    mp4_options_t* options = options_create();
    ASSERT_EQ(options_parse(options, c.query, std::strlen(c.query)), 1) << c.query;
    EXPECT_EQ(get_mfx_implementation(*options), c.choice) << c.query;
    options_destroy(options);
  }
}

TEST(video_factory, session_lives_as_long_as_its_last_holder) {
  orvex_test::request_context_t log(4);
  auto session = create_mfx_session(log.context_, 1);
  EXPECT_EQ(&mfx_session_context(session), &log.context_);
  EXPECT_EQ(session->implementation(), MFX_IMPL_SOFTWARE);
  auto holder = session;
  session.reset();
  EXPECT_TRUE(log.take_lines("MFXClose").empty());
  holder.reset();
  EXPECT_EQ(log.take_lines("MFXClose").size(), 1u);
}

}  // namespace
}  // namespace orvex::video
