// Full-range input through a real Apache, for every output path: the
// output's samples mean what the input's mean, in the range the output
// declares, and black that the filters paint (an empty tile, the margins of
// a resize, the box of the logo) is black in that range.
#include "transcode_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "independent_readers.hpp"

namespace {

using orvex_test::temp_dir_t;

void ffmpeg(std::vector<std::string> const& args) { ASSERT_TRUE(orvex_test::run_ffmpeg(args)); }

// Input pictures 64 x 32: black left half, white right half. Two of them
// tiled 2 x 2 leave the lower row empty; the mosaic sits 1:1 in the top
// left of a 256 x 128 output; the logo goes into the margin.
constexpr int in_w = 64, in_h = 32, out_w = 256, out_h = 128, logo_x = 140, logo_y = 80;
// The built-in logo scaled for a 256-wide picture.
constexpr int logo_w = 62, logo_h = 18;

class full_range_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new temp_dir_t;
    std::string const size = std::to_string(out_w) + "x" + std::to_string(out_h);
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25:duration=0.04", "-c:v", "mjpeg",
            "-tag:v", "jpeg", "-f", "mov", media_->file("ref_jpeg.mov")});
    // References: a video-range one, as most are, and one whose SPS says full range.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25:duration=0.2", "-c:v", "libx264",
            "-pix_fmt", "yuv420p", media_->file("ref_video.mp4")});
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25:duration=0.2", "-vf",
            "scale=out_range=full", "-color_range", "pc", "-c:v", "libx264", "-pix_fmt", "yuvj420p",
            media_->file("ref_full.mp4")});
    // The input, in both ranges, from raw samples: nothing converts them on the way.
    for (auto [name, black, white] : {std::tuple{"full", 0, 255}, {"video", 16, 235}}) {
      std::string picture;
      for (int r = 0; r != in_h; ++r)
        for (int c = 0; c != in_w; ++c) picture.push_back(char(c < in_w / 2 ? black : white));
      picture.append(std::size_t{in_w} * in_h / 2, char(128));
      std::string const raw = media_->file(std::string(name) + ".yuv");
      orvex_test::write_text_file(raw, picture + picture);
      // The full-range clip says so in its SPS, as phones' recordings do.
      std::vector<std::string> range;
      if (black == 0) range = {"-color_range", "pc"};
      std::string const format = black == 0 ? "yuvj420p" : "yuv420p";
      std::vector<std::string> args = {"-f", "rawvideo", "-pix_fmt", format, "-s",
                                       std::to_string(in_w) + "x" + std::to_string(in_h), "-r", "25", "-i", raw,
                                       "-c:v", "libx264", "-crf", "4", "-pix_fmt", format};
      args.insert(args.end(), range.begin(), range.end());
      args.push_back(media_->file(std::string(name) + ".mp4"));
      ffmpeg(args);
    }
    orvex_test::make_world_readable(media_->path_);
    server_ = new orvex_test::transcode_server_t(media_->path_);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete media_;
  }

  static std::string url(std::string const& input, std::string const& reference) {
    std::string const filters = "tile(2,2),resize(" + std::to_string(out_w) + "," + std::to_string(out_h) +
                                ",0,0," + std::to_string(2 * in_w) + "," + std::to_string(2 * in_h) +
                                "),grayscale_logo(logo.png," + std::to_string(logo_x) + "," +
                                std::to_string(logo_y) + ")";
    return server_->url("/t/pipeline_v1(decoder((" + orvex_test::description_token(media_->file(input)) +
                        ")),(" + filters + "),encoder((" +
                        orvex_test::description_token(media_->file(reference)) + "))).mp4");
  }

  static temp_dir_t* media_;
  static orvex_test::transcode_server_t* server_;
};

temp_dir_t* full_range_test::media_ = nullptr;
orvex_test::transcode_server_t* full_range_test::server_ = nullptr;

struct decoded_t {
  std::string luma;  // out_w x out_h, as coded
  std::string range;  // ffprobe's color_range of the picture: "pc" only for full range
};

decoded_t decode(std::string const& mp4, temp_dir_t const& dir) {
  decoded_t d;
  auto const frames = orvex_test::ffprobe_sections(mp4, "frame", "color_range");
  if (!frames.empty()) d.range = frames[0].at("color_range");
  // No -pix_fmt: the decoder's own samples, whatever range they are in.
  std::string const raw = dir.file("out.yuv");
  ffmpeg({"-i", mp4, "-frames:v", "1", "-f", "rawvideo", raw});
  d.luma = orvex_test::read_text_file(raw).substr(0, std::size_t{out_w} * out_h);
  return d;
}

// Mean luma of [x0, x1) x [y0, y1).
double mean(std::string const& luma, int x0, int x1, int y0, int y1) {
  double sum = 0;
  for (int y = y0; y != y1; ++y)
    for (int x = x0; x != x1; ++x) sum += uint8_t(luma[std::size_t(y) * out_w + x]);
  return sum / ((x1 - x0) * (y1 - y0));
}

// Lowest and highest luma of [x0, x1) x [y0, y1).
std::pair<int, int> extremes(std::string const& luma, int x0, int x1, int y0, int y1) {
  int low = 255, high = 0;
  for (int y = y0; y != y1; ++y)
    for (int x = x0; x != x1; ++x) {
      int const v = uint8_t(luma[std::size_t(y) * out_w + x]);
      low = std::min(low, v);
      high = std::max(high, v);
    }
  return {low, high};
}

TEST_F(full_range_test, pictures_and_painted_black_keep_their_meaning) {
  struct case_t {
    char const* input;
    char const* reference;
    int black, white;  // as coded in the output
    bool full;         // what the output says
  } const cases[] = {
      {"full.mp4", "ref_jpeg.mov", 0, 255, true},      // JPEG is full range
      {"full.mp4", "ref_video.mp4", 16, 235, false},   // mapped to video range once
      {"full.mp4", "ref_full.mp4", 0, 255, true},      // kept, and said
      {"video.mp4", "ref_full.mp4", 0, 255, true},     // expanded, and said
      {"video.mp4", "ref_jpeg.mov", 0, 255, true},     // as before
      {"video.mp4", "ref_video.mp4", 16, 235, false},  // as before
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " -> " + c.reference);
    orvex_test::http_answer_t const a = orvex_test::curl(url(c.input, c.reference));
    ASSERT_EQ(a.status, 200);
    temp_dir_t dir;
    orvex_test::write_text_file(dir.file("out.mp4"), a.body);
    decoded_t const d = decode(dir.file("out.mp4"), dir);
    ASSERT_EQ(d.luma.size(), std::size_t{out_w} * out_h);
    EXPECT_EQ(d.range == "pc", c.full) << d.range;
    // A margin of 4 from every edge, for the coding.
    EXPECT_NEAR(mean(d.luma, 4, 28, 4, 28), c.black, 2.0) << "picture's black";
    EXPECT_NEAR(mean(d.luma, 36, 60, 4, 28), c.white, 2.0) << "picture's white";
    EXPECT_NEAR(mean(d.luma, 8, 120, 36, 60), c.black, 2.0) << "empty tile";
    EXPECT_NEAR(mean(d.luma, 136, 250, 4, 60), c.black, 2.0) << "resize margin";
    EXPECT_NEAR(mean(d.luma, 8, 120, 100, 124), c.black, 2.0) << "resize margin";
    // The logo lights its letters; its dark box leaves the black as it is.
    auto const [low, high] = extremes(d.luma, logo_x, logo_x + logo_w, logo_y, logo_y + logo_h);
    EXPECT_LE(low, c.black + 2) << "logo box";
    EXPECT_GT(high, c.black + 60) << "logo letters";
  }
}

}  // namespace
