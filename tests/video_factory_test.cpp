// Session choice of the video factories.
#include "transcode/video_factory.hpp"

#include <gtest/gtest.h>

#include "avc_clip_source.hpp"
#include "mp4_io.hpp"
#include "mp4_options.hpp"
#include "mp4_sample_entry.hpp"
#include "request_context.hpp"
#include "test_checks.hpp"
#include "transcode/codec_table.hpp"

#include <cstring>
#include <deque>

namespace orvex::video {
namespace {

// options_parse must accept each query before get_mfx_implementation is asked. The result comes
// from the last of transcode_hw, transcode_sw and transcode_auto in the query. A value after the
// key is ignored, so transcode_hw=0 still gives 2. Names match exactly and by case, and a name
// that appears only as a value, as in x=transcode_hw, gives 0.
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

// Passing 1 yields a software session. Copies of the shared session keep it open: MFXClose is
// logged only when the last copy is reset, and then once.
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

TEST(video_factory, encoder_by_target_code) {
  orvex_test::request_context_t log(3);
  auto session = create_mfx_session(log.context_, 0);
  // Builds a fresh source on each call, since every create_encoder call takes its source. The
  // source holds one 64x48 NV12 frame with luma 100 and neutral chroma at pts 0, then an end
  // frame.
  auto frames = [] {
    std::deque<frame_t> queue;
    queue.emplace_back(64, 48, 0, 25, make_nv12_buffer(64, 48, 100, 128, 128), false);
    queue.emplace_back(1, 25);
    return create_frame_queue(std::move(queue));
  };
  // Zero is refused like any other code that is not encoded, and its reason prints it as
  // 0x00000000.
  for (uint32_t code : {fourcc("hvc1"), fourcc("avc3"), uint32_t{0}}) {
    video_sample_entry_t target(code);
    expect_error([&] { create_encoder(session, frames(), target, 50); }, ORVEX_NOT_IMPLEMENTED,
                 "the reference is " + not_encoded_reason(code));
  }
  EXPECT_EQ(not_encoded_reason(fourcc("hev1")), "'hev1': HEVC references are not encoded");
  EXPECT_EQ(fourcc_to_string(0), "0x00000000");
  // The jpeg target carries the fields that the encoder logs: width, height and the 16/15 pixel
  // aspect, shown as sar.
  video_sample_entry_t jpeg(fourcc("jpeg"));
  jpeg.width_ = 64;
  jpeg.height_ = 48;
  jpeg.pasp_ = frac32_t(16, 15);
  // Drops the lines logged so far, so the check below sees only this encoder's line.
  log.take_lines();
  auto encoder = create_encoder(session, frames(), jpeg, 42);
  EXPECT_EQ(log.take_lines("video_encoder_jpg_mfx"),
            std::vector<std::string>{"video_encoder_jpg_mfx: width=64 height=48 sar=16/15 quality=42"});
  // The one input frame becomes a sample.
  EXPECT_TRUE(encoder->read_sample());
}

TEST(video_factory, decoder_by_first_description) {
  orvex_test::request_context_t log(0);
  auto session = create_mfx_session(log.context_, 0);
  expect_check_failure([&] { create_decoder(session, nullptr); }, "sample_source != nullptr",
                       "orvex::video::create_decoder");
  orvex_test::avc_clip_t const clip = orvex_test::make_avc_clip(
      "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 2 -pix_fmt yuv420p -c:v libx264");
  for (uint32_t code : {fourcc("avc3"), fourcc("encv"), fourcc("hvc1"), fourcc("jpeg")}) {
    auto entry = std::make_shared<video_sample_entry_t>(code);
    // The entries replace the clip's own sample descriptions, so the decoder meets the listed code
    // as description 1.
    auto source = std::make_unique<orvex_test::avc_clip_source_t>(clip, 0,
                                                                  std::vector<sample_entry_ptr>{entry});
    expect_error([&] { create_decoder(session, std::move(source)); }, ORVEX_NOT_IMPLEMENTED,
                 "sample description 1 of the input's track is " + not_decoded_reason(code));
  }
  EXPECT_EQ(not_decoded_reason(fourcc("hvc1")), "'hvc1': HEVC input is not decoded");
  EXPECT_EQ(not_decoded_reason(fourcc("avc3")),
            "'avc3': AVC input with parameter sets in the samples is not decoded");
  EXPECT_EQ(not_decoded_reason(fourcc("encv")), "'encv', not a codec this engine handles");
  auto audio = std::make_shared<audio_sample_entry_t>(fourcc("mp4a"));
  // A description of another kind is refused in words, never cast.
  try {
    create_decoder(session, std::make_unique<orvex_test::avc_clip_source_t>(clip, 0, std::vector<sample_entry_ptr>{audio}));
    // Reached only if create_decoder returns instead of throwing.
    ADD_FAILURE() << "an audio description was taken for a video one";
  } catch (orvex::exception const& e) {
    EXPECT_EQ(e.code_, ORVEX_415);
    EXPECT_STREQ(e.what(), "sample description 1 of the input's track is 'mp4a', not a visual sample entry");
  }
  // With no entries given, the clip keeps its own description, which is decoded; the first frame
  // pulled has the clip's 64-pixel width.
  auto decoder = create_decoder(session, std::make_unique<orvex_test::avc_clip_source_t>(clip, 0));
  EXPECT_EQ((*decoder)().width_, 64u);
}

// The factories take what the codec table says and nothing else: each
// visual code's verdict through them is the table's.
TEST(video_factory, verdicts_are_the_codec_tables) {
  orvex_test::request_context_t log(0);
  auto session = create_mfx_session(log.context_, 0);
  orvex_test::avc_clip_t const clip = orvex_test::make_avc_clip(
      "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 2 -pix_fmt yuv420p -c:v libx264");
  for (uint32_t const code : {fourcc("avc1"), fourcc("avc3"), fourcc("hev1"), fourcc("hvc1"), fourcc("jpeg"),
                              fourcc("mp4a"), fourcc("vp09"), fourcc("encv")}) {
    // Names the code on every failure raised within this iteration.
    SCOPED_TRACE(fourcc_to_string(code));
    auto entry = std::make_shared<video_sample_entry_t>(code);
    if (code == fourcc("avc1")) entry = nullptr;  // the clip's own description, with its record
    std::vector<sample_entry_ptr> entries;
    // A null entry leaves the list empty, so the clip's own description stands.
    if (entry) entries.push_back(entry);
    bool decoded = true;
    try {
      create_decoder(session, std::make_unique<orvex_test::avc_clip_source_t>(clip, 0, entries));
    } catch (orvex::exception const& e) {
      // Any error code other than ORVEX_NOT_IMPLEMENTED is reported here but still counts as not
      // decoded.
      EXPECT_EQ(e.code_, ORVEX_NOT_IMPLEMENTED) << e.what();
      decoded = false;
    }
    EXPECT_EQ(decoded, codec_decoded(code, codec_kind_t::video));
    video_sample_entry_t target(code);
    target.width_ = 64;
    target.height_ = 48;
    bool encoded = true;
    try {
      check_encoder_target(target);
    } catch (orvex::exception const& e) {
      // A code the table encodes may still be refused for its fields
      // (this target has no record), never as a codec.
      encoded = e.what() != "the reference is " + not_encoded_reason(code);
    }
    // codec_encoded is checked first, so find_codec is only dereferenced for codes the table
    // encodes. A code that is encoded but of another kind must still be refused as a video target.
    EXPECT_EQ(encoded, codec_encoded(code) && find_codec(code)->kind == codec_kind_t::video);
  }
}

}  // namespace
}  // namespace orvex::video
