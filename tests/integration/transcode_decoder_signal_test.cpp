// What the AVC decoder learns from its input, through a real Apache: the
// range of the pictures, which decides how the JPEG encoder codes them, and
// the decoding library's messages about damaged slices, which go to the
// request's log instead of flooding the server's error log.
#include "transcode_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using orvex_test::curl;
using orvex_test::http_answer_t;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;

void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "quiet", "-y"});
  ASSERT_EQ(orvex_test::run_command(args).status, 0);
}

constexpr int ramp_width = 160, ramp_height = 32;

// Luma of the ramp at column c: 0 to 249 from left to right.
int ramp(int c) { return c * 250 / ramp_width; }

class decoder_signal_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new temp_dir_t;
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=0.04", "-c:v", "mjpeg", "-tag:v", "jpeg",
            "-f", "mov", media_->file("ref_jpeg.mov")});
    // The same samples (a horizontal ramp 0..249, two pictures) tagged full
    // range, as phones record, and video range; read raw, so that nothing
    // converts them on the way.
    std::string picture;
    for (int r = 0; r != ramp_height; ++r)
      for (int c = 0; c != ramp_width; ++c) picture.push_back(char(ramp(c)));
    picture.append(std::size_t{ramp_width} * ramp_height / 2, char(128));
    orvex_test::write_text_file(media_->file("ramp.yuv"), picture + picture);
    for (std::string const format : {"yuvj420p", "yuv420p"})
      ffmpeg({"-f", "rawvideo", "-pix_fmt", format, "-s", std::to_string(ramp_width) + "x" + std::to_string(ramp_height),
              "-r", "25", "-i", media_->file("ramp.yuv"), "-c:v", "libx264", "-crf", "4", "-pix_fmt", format,
              media_->file(format + ".mp4")});
    // One picture, then thousands of access units of one 12-byte slice of
    // noise each: the decoding library has something to say about each.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-frames:v", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-bsf:v",
            "h264_metadata=aud=insert", "-f", "h264", media_->file("one.h264")});
    std::string stream = orvex_test::read_text_file(media_->file("one.h264"));
    uint32_t seed = 1;
    for (int i = 0; i != slices; ++i) {
      stream.append("\0\0\0\1\x09\xf0\0\0\1\x41", 10);
      for (int b = 0; b != 11; ++b) {
        seed = seed * 1103515245 + 12345;
        stream.push_back(static_cast<char>(seed >> 16));
      }
    }
    orvex_test::write_text_file(media_->file("noise.h264"), stream);
    ffmpeg({"-f", "h264", "-r", "25", "-i", media_->file("noise.h264"), "-c", "copy", media_->file("noise.mp4")});
    orvex_test::make_world_readable(media_->path_);
    // The module at the server's level: the library runs quiet.
    server_ = new transcode_server_t(media_->path_, "LogLevel info quellar_transcode:info\n");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete media_;
  }

  static std::string jpeg_url(transcode_server_t const& server, char const* input) {
    return server.url("/t/pipeline_v1(decoder((" + orvex_test::description_token(media_->file(input)) +
                      ")),(),encoder((" + orvex_test::description_token(media_->file("ref_jpeg.mov")) + "))).mp4");
  }

  static constexpr int slices = 3000;
  static temp_dir_t* media_;
  static transcode_server_t* server_;
};

temp_dir_t* decoder_signal_test::media_ = nullptr;
transcode_server_t* decoder_signal_test::server_ = nullptr;

// Full-range samples come out as they went in; video-range ones are
// expanded to the full range a JPEG picture is read in.
TEST_F(decoder_signal_test, jpeg_pictures_keep_a_full_range_input) {
  for (auto [input, full] : {std::pair{"yuvj420p.mp4", true}, {"yuv420p.mp4", false}}) {
    SCOPED_TRACE(input);
    http_answer_t const a = curl(jpeg_url(*server_, input));
    ASSERT_EQ(a.status, 200);
    temp_dir_t dir;
    orvex_test::write_text_file(dir.file("out.mp4"), a.body);
    // Both read in full range: the JPEG picture as it is coded.
    ffmpeg({"-i", dir.file("out.mp4"), "-frames:v", "1", "-pix_fmt", "gray", "-f", "rawvideo", dir.file("out.gray")});
    std::string const luma = orvex_test::read_text_file(dir.file("out.gray"));
    ASSERT_EQ(luma.size(), std::size_t{ramp_width} * ramp_height);
    double sum = 0;
    for (std::size_t i = 0; i != luma.size(); ++i) {
      int const source = ramp(int(i % ramp_width));
      int const expected = full ? source : std::clamp((source - 16) * 255 / 219, 0, 255);
      sum += std::abs(int(uint8_t(luma[i])) - expected);
    }
    EXPECT_LT(sum / double(luma.size()), 2.0);
  }
}

std::size_t count_of(std::string const& text, std::string const& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// At the default level one request of thousands of damaged slices adds a
// line or two to the error log; with the module's own level at debug each
// message comes through the request's log.
TEST_F(decoder_signal_test, decoder_messages_stay_out_of_the_error_log) {
  std::size_t const before = server_->error_log().size();
  http_answer_t const a = curl(jpeg_url(*server_, "noise.mp4"));
  EXPECT_EQ(a.status, 200);
  std::string const added = server_->error_log().substr(before);
  EXPECT_LT(added.size(), 2000u) << added;
  EXPECT_EQ(count_of(added, "video_decoder_avc_mfx: the decoder reported "), 1u) << added;
  EXPECT_EQ(count_of(added, "[h264 @"), 0u);  // the library's own form on stderr

  transcode_server_t debug(media_->path_, "LogLevel info quellar_transcode:debug\n");
  EXPECT_EQ(curl(jpeg_url(debug, "noise.mp4")).status, 200);
  std::string const log = debug.error_log();
  EXPECT_GT(count_of(log, "video_decoder_avc_mfx: decoder: "), std::size_t{slices});
  EXPECT_EQ(count_of(log, "video_decoder_avc_mfx: the decoder reported "), 1u);
}

}  // namespace
