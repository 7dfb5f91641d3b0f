// The JPEG encoder on the software runtime, its pictures read back by ffmpeg.
#include "transcode/video_encoder_jpg_mfx.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <random>

#include "mp4_io.hpp"
#include "mp4_sample_entry.hpp"
#include "output_bucket.hpp"

#include "mfx_test_util.hpp"
#include "request_context.hpp"
#include "test_checks.hpp"

namespace orvex::video {
namespace {

using orvex_test::psnr;

class video_encoder_jpg_mfx_test : public ::testing::Test {
protected:
  std::vector<uint8_t> decode(mfx_bitstream_t const& bs, uint32_t w, uint32_t h) {
    return decode(bs.Data + bs.DataOffset, bs.DataLength, w, h);
  }

  // The picture back from ffmpeg, as NV12, after checking its size.
  std::vector<uint8_t> decode(uint8_t const* data, std::size_t size, uint32_t w, uint32_t h) {
    std::string const path = dir_.file("picture.jpg");
    {
      std::ofstream f(path, std::ios::binary);
      f.write(reinterpret_cast<char const*>(data), std::streamsize(size));
    }
    auto const streams = orvex_test::ffprobe_sections(path, "stream", "codec_name,width,height");
    EXPECT_EQ(streams.size(), 1u);
    if (streams.size() == 1) {
      EXPECT_EQ(streams[0].at("codec_name"), "mjpeg");
      EXPECT_EQ(streams[0].at("width"), std::to_string(w));
      EXPECT_EQ(streams[0].at("height"), std::to_string(h));
    }
    // The picture is coded in full range: back in video range it compares
    // with the frame.
    return orvex_test::ffmpeg_nv12({"-i", path, "-vf", "scale=in_range=full:out_range=limited"});
  }

  orvex_test::temp_dir_t dir_;
  orvex_test::request_context_t log_{0};
  std::shared_ptr<mfx_session_impl_t> session_ =
      std::make_shared<mfx_session_impl_t>(log_.context_, 0);
};

TEST_F(video_encoder_jpg_mfx_test, pictures_decode_at_their_size) {
  for (auto [w, h] : {std::pair{320u, 240u}, {1282u, 722u}}) {
    frame_t const frame(w, h, 4000, 1000, orvex_test::test_card(w, h), false);
    auto const bs = encode_jpeg_picture(session_, frame, 90);
    EXPECT_EQ(bs->DecodeTimeStamp, 4000);
    EXPECT_EQ(bs->DataOffset, 0u);
    std::vector<uint8_t> const back = decode(*bs, w, h);
    std::size_t const luma = std::size_t{w} * h;
    EXPECT_GT(psnr(back, frame.data_, 0, luma), 30.0) << w << "x" << h;
    EXPECT_GT(psnr(back, frame.data_, luma, luma / 2), 30.0) << w << "x" << h;
  }
}

TEST_F(video_encoder_jpg_mfx_test, bitstream_grows_for_pictures_larger_than_raw) {
  // Noise at quality 100 codes to more bytes than the raw picture holds.
  uint32_t const w = 256, h = 256;
  std::vector<uint8_t> noise(w * h * 3 / 2);
  std::mt19937 random(7);
  for (auto& b : noise)
    b = static_cast<uint8_t>(random());
  // Growing is the design, not a fault: nothing for the server's log, a
  // record of each growth for debugging.
  for (int32_t verbose : {3, 4}) {
    log_.context_.verbose_ = verbose;
    log_.take_lines();
    auto const bs = encode_jpeg_picture(session_, frame_t(w, h, 0, 25, noise, false), 100);
    EXPECT_GT(bs->DataLength, w * h * 3 / 2 + 4096);
    // At 3 (a server's debug level) only the status lines, themselves debug records.
    if (verbose < 4) {
      for (auto const& line : log_.lines_) EXPECT_EQ(line.rfind("mfx_internal: ", 0), 0u) << line;
      for (int32_t level : log_.levels_) EXPECT_EQ(level, 4);
    } else {
      for (int32_t level : log_.levels_) EXPECT_GE(level, 4);
      EXPECT_FALSE(log_.take_lines("video_encoder_jpg_mfx: increasing bitstream size to ").empty());
    }
    decode(*bs, w, h);
  }
}

// A run of such pictures grows the stage's buffer for the first only: a
// noisy input would otherwise retry every picture.
TEST_F(video_encoder_jpg_mfx_test, a_run_of_large_pictures_grows_the_buffer_once) {
  uint32_t const w = 128, h = 128;
  std::deque<frame_t> queue;
  std::mt19937 random(11);
  for (uint64_t pts = 0; pts != 4; ++pts) {
    std::vector<uint8_t> noise(w * h * 3 / 2);
    for (auto& b : noise)
      b = static_cast<uint8_t>(random());
    queue.emplace_back(w, h, pts * 40, 1000, std::move(noise), false);
  }
  queue.emplace_back(160, 1000);
  log_.context_.verbose_ = 4;
  auto encoder = make_mfx_jpeg_encoder(session_, create_frame_queue(std::move(queue)), w, h,
                                       frac32_t(1, 1), 100);
  ASSERT_TRUE(encoder->read_sample());
  char const growth[] = "video_encoder_jpg_mfx: increasing bitstream size to ";
  EXPECT_FALSE(log_.take_lines(growth).empty());
  for (int i = 0; i != 3; ++i)
    ASSERT_TRUE(encoder->read_sample());
  EXPECT_TRUE(log_.take_lines(growth).empty());
}

// A full-range picture (as the decoder marks its frames) is coded as it is;
// a video-range one is expanded to full range.
TEST_F(video_encoder_jpg_mfx_test, range_of_the_frame_decides_the_expansion) {
  uint32_t const w = 160, h = 32;
  std::vector<uint8_t> ramp(w * h * 3 / 2, 128);
  for (uint32_t r = 0; r != h; ++r)
    for (uint32_t c = 0; c != w; ++c)
      ramp[r * w + c] = static_cast<uint8_t>(c * 250 / w);
  for (bool full : {true, false}) {
    frame_t frame(w, h, 0, 25, ramp, false);
    frame.full_range_ = full;
    auto const bs = encode_jpeg_picture(session_, frame, 95);
    std::string const path = dir_.file("ramp.jpg");
    {
      std::ofstream f(path, std::ios::binary);
      f.write(reinterpret_cast<char const*>(bs->Data), std::streamsize(bs->DataLength));
    }
    std::string const luma = dir_.file("ramp.gray");  // full range, as coded
    ASSERT_EQ(orvex_test::run_command({"ffmpeg", "-v", "error", "-y", "-i", path, "-pix_fmt", "gray",
                                       "-f", "rawvideo", luma})
                  .status,
              0);
    auto const gray = orvex_test::temp_dir_t::read_file(luma);
    ASSERT_EQ(gray.size(), std::size_t{w} * h);
    double sum = 0;
    for (std::size_t i = 0; i != std::size_t{w} * h; ++i) {
      int const expected = full ? ramp[i] : std::clamp((ramp[i] - 16) * 255 / 219, 0, 255);
      sum += std::abs(gray[i] - expected);
    }
    EXPECT_LT(sum / (w * h), 2.0) << full;
  }
}

TEST_F(video_encoder_jpg_mfx_test, refuses_sizes_the_media_sdk_cannot_take) {
  for (uint32_t side : {16400u, 65536u}) {
    frame_t const frame(side, 16, 0, 25, {}, false);
    try {
      encode_jpeg_picture(session_, frame, 90);
      ADD_FAILURE() << side;
    } catch (exception const& e) {
      EXPECT_EQ(e.code_, ORVEX_400);
    }
  }
  EXPECT_TRUE(log_.lines_.empty());  // no Media SDK call
}

// The request's quality outside the 1 to 100 the encoder takes is the
// request's fault, refused before any frame is pulled or any Media SDK call;
// the ends of the range encode.
TEST_F(video_encoder_jpg_mfx_test, qualities_outside_1_to_100_are_bad_requests) {
  frame_t const frame(64, 48, 0, 25, make_nv12_buffer(64, 48, 120, 90, 200), false);
  for (uint32_t quality : {0u, 101u, 65536u, 4294967295u}) {
    SCOPED_TRACE(quality);
    std::string const text = "encoder quality " + std::to_string(quality) + ": the JPEG encoder takes 1 to 100";
    expect_error([&] { encode_jpeg_picture(session_, frame, quality); }, ORVEX_400, text);
    // A source that fails when pulled: the check comes first.
    expect_error([&] { make_mfx_jpeg_encoder(session_, nullptr, 64, 48, frac32_t(1, 1), quality); }, ORVEX_400,
                 text);
  }
  EXPECT_TRUE(log_.lines_.empty());
  for (uint32_t quality : {1u, 100u}) EXPECT_NE(encode_jpeg_picture(session_, frame, quality), nullptr);
}

frame_source_ptr frames(std::vector<uint64_t> const& pts, uint64_t end, uint32_t w, uint32_t h) {
  std::deque<frame_t> queue;
  for (uint64_t p : pts)
    queue.emplace_back(w, h, p, 1000, make_nv12_buffer(w, h, 120, 90, 200), false);
  queue.emplace_back(end, 1000);
  return create_frame_queue(std::move(queue));
}

video_sample_entry_t const& jpeg_entry(trak_t const& trak) {
  auto const& entry = dynamic_cast<video_sample_entry_t const&>(*trak.mdia_.minf_.stbl_.stsd_[1]);
  EXPECT_EQ(entry.fourcc_, fourcc("jpeg"));
  return entry;
}

// The reference is 320 x 240 and the pictures 64 x 48: the entry and the
// track header describe the pictures, with the reference's pixel shape.
TEST_F(video_encoder_jpg_mfx_test, one_sync_sample_per_frame) {
  log_.context_.verbose_ = 3;
  auto encoder = make_mfx_jpeg_encoder(session_, frames({1000, 1040, 1080}, 1120, 64, 48), 320,
                                       240, frac32_t(4, 3), 80);
  EXPECT_EQ(encoder->get_base_media_decode_time(), 1000u);
  trak_t const& trak = encoder->trak();
  EXPECT_EQ(trak.mdia_.mdhd_.timescale_, 1000u);
  video_sample_entry_t const& entry = jpeg_entry(trak);
  EXPECT_EQ(entry.width_, 64);
  EXPECT_EQ(entry.height_, 48);
  EXPECT_EQ(entry.pasp_, frac32_t(4, 3));
  EXPECT_EQ(trak.tkhd_.width_, (64u << 16) * 4 / 3);
  EXPECT_EQ(trak.tkhd_.height_, 48u << 16);
  EXPECT_EQ(log_.take_lines("video_encoder_jpg_mfx: "),
            std::vector<std::string>{"video_encoder_jpg_mfx: width=320 height=240 sar=4/3 quality=80"});
  for (int i = 0; i != 3; ++i) {
    optional<full_sample_t> sample = encoder->read_sample();
    ASSERT_TRUE(sample);
    full_sample_t& s = *sample;
    EXPECT_EQ(s.duration_, 40u);
    EXPECT_EQ(s.cto_, 0);
    EXPECT_EQ(s.sample_description_index_, 1u);
    EXPECT_EQ(s.flags_, SAMPLE_FLAGS_I);
    uint64_t const size = buckets_size(s.data_.get());
    decode(buckets_flatten(s.data_.get()), size, 64, 48);
    EXPECT_TRUE(buckets_empty(s.aux_data_.get()));
  }
  EXPECT_FALSE(encoder->read_sample());
  EXPECT_EQ(log_.take_lines("video_encoder_jpg_mfx: encoded"),
            std::vector<std::string>{"video_encoder_jpg_mfx: encoded 3 samples"});
}

TEST_F(video_encoder_jpg_mfx_test, empty_input_and_bad_times) {
  log_.context_.verbose_ = 3;
  // Without a picture the track keeps the reference's size.
  auto empty = make_mfx_jpeg_encoder(session_, frames({}, 0, 64, 48), 320, 240, frac32_t(1, 1), 90);
  EXPECT_EQ(jpeg_entry(empty->trak()).width_, 320);
  EXPECT_FALSE(empty->read_sample());
  EXPECT_EQ(log_.take_lines("video_encoder_jpg_mfx: encoded"),
            std::vector<std::string>{"video_encoder_jpg_mfx: encoded 0 samples"});

  // A picture wider than the runtime codes as JPEG is refused when the
  // encoder is made, before any answer starts, naming the JPEG limit.
  expect_error([&] { make_mfx_jpeg_encoder(session_, frames({0}, 40, 70000, 16), 64, 48, frac32_t(1, 1), 90); },
               ORVEX_400,
               "the pictures to code as JPEG are 70000x16: the software media runtime codes JPEG pictures of at "
               "most 8192 pixels a side");
  // The runtime's own bound, one macroblock column past it.
  expect_error([&] { make_mfx_jpeg_encoder(session_, frames({0}, 40, 8208, 16), 64, 48, frac32_t(1, 1), 90); },
               ORVEX_400,
               "the pictures to code as JPEG are 8208x16: the software media runtime codes JPEG pictures of at "
               "most 8192 pixels a side");

  auto same = make_mfx_jpeg_encoder(session_, frames({40, 40}, 80, 64, 48), 64, 48, frac32_t(1, 1), 90);
  expect_check_failure([&] { same->read_sample(); }, "next_pts > current_pts",
                       "orvex::video::mfx_jpeg_encoder_t::make_sample");
  // A gap longer than a sample's duration can say (one a filter makes)
  // gives the picture again where a sample ends, up to 64 samples; a
  // longer one comes from damaged times.
  uint64_t const max32 = UINT32_MAX;
  auto gap = make_mfx_jpeg_encoder(session_, frames({40}, 40 + (1ull << 32), 64, 48), 64, 48, frac32_t(1, 1), 90);
  std::vector<uint32_t> durations;
  while (auto sample = gap->read_sample()) durations.push_back(sample->duration_);
  EXPECT_EQ(durations, (std::vector<uint32_t>{UINT32_MAX, 1}));
  auto longest = make_mfx_jpeg_encoder(session_, frames({40}, 40 + 64 * max32 + 1, 64, 48), 64, 48, frac32_t(1, 1), 90);
  for (int k = 0; k != 62; ++k) ASSERT_TRUE(longest->read_sample());
  expect_error([&] { longest->read_sample(); }, ORVEX_415,
               "the picture at " + std::to_string(40 + 63 * max32) + " (timescale 1000) shows until " +
                   std::to_string(41 + 64 * max32) + ": longer than 64 samples can say; the input's times are damaged");
  expect_check_failure(
      [&] { make_mfx_jpeg_encoder(session_, nullptr, 64, 48, frac32_t(1, 1), 90); }, "input",
      "orvex::video::mfx_jpeg_encoder_t::mfx_jpeg_encoder_t");
}

}  // namespace
}  // namespace orvex::video
