// What the encoders give a user through a real Apache at the log level users
// run, by GET of a file and by POST of the same bytes: the times of every
// sample of a variable-rate input with B pictures, a log without lines for
// what the encoders recover from, and a request for hardware this server does
// not have.
#include "integration/transcode_server.hpp"
#include "layout_edits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

using orvex_test::curl;
using orvex_test::description_token;
using orvex_test::ffprobe_sections;
using orvex_test::http_answer_t;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;

// The duration of a one-track file's last sample in decode order, from its
// stts (ffprobe leaves it out where the rate varies).
int64_t last_sample_delta(std::string const& path) {
  using orvex_test::layout_edits::u32_at;
  orvex_test::layout_edits::bytes_v const file = temp_dir_t::read_file(path);
  std::string_view const text(reinterpret_cast<char const*>(file.data()), file.size());
  std::size_t const stts = text.rfind("stts");
  if (stts == std::string_view::npos) {
    ADD_FAILURE() << "no stts in " << path;
    return 0;
  }
  uint32_t const entries = u32_at(file, stts + 8);
  return entries == 0 ? 0 : u32_at(file, stts + 12 + 8 * (entries - 1) + 4);
}

// A number of ticks ffprobe writes; -1 for what is none ("N/A").
int64_t ticks(std::string const& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c == '-' || std::isdigit(c); })
             ? std::stoll(text)
             : -1;
}

class transcode_encoder_timing_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new temp_dir_t;
    // 25 pictures a second at 12800 ticks, retimed; B pictures reorder them.
    auto const clip = [](std::string const& out, std::string const& times) {
      ASSERT_TRUE(orvex_test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-t", "0.6", "-vf",
                                          "settb=1/12800," + times, "-c:v", "libx264", "-profile:v", "main", "-bf",
                                          "2", "-g", "25", "-fps_mode", "vfr", "-enc_time_base", "1/12800",
                                          root_->file(out)}))
          << out;
    };
    clip("dropped.mp4", "select='not(eq(n,12))',setpts=PTS");
    clip("accelerating.mp4", "setpts='N*900-N*N*25'");
    clip("slowing.mp4", "setpts='N*300+N*N*40'");
    clip("burst.mp4", "setpts='trunc(N/3)*1536+mod(N,3)*128'");
    // Noise that JPEG at quality 100 codes to more than a raw picture.
    ASSERT_TRUE(orvex_test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=128x96:rate=25", "-frames:v", "5",
                                        "-vf", "noise=alls=100:allf=t", "-c:v", "libx264", "-qp", "0", "-bf", "0",
                                        root_->file("noise.mp4")}));
    orvex_test::make_world_readable(root_->path_);
    server_ = new transcode_server_t(root_->path_, {}, {}, orvex_test::default_log_level);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos) << server_->error_log();
    delete server_;
    delete root_;
  }

  // `input` transcoded by GET (posted false) or POST to the reference's kind;
  // the answer's body is kept in output_, what the request logged in log_.
  http_answer_t ask(std::string const& input, std::string const& reference, bool posted,
                    std::string const& encoder_arguments = "", std::string const& query = "",
                    std::string const& span = "") {
    std::string const in = root_->file(input);
    std::string const encoder = ",(),encoder((" + description_token(reference) + ")" + encoder_arguments + "))";
    std::string const description = posted ? "pipeline_v1(streaming_decoder(1" + span + ")" + encoder
                                           : "pipeline_v1(decoder((" + description_token(in) + ")" + span + ")" +
                                                 encoder;
    std::vector<std::string> extra;
    if (posted) extra = {"-T", in, "-X", "POST", "-H", "Transfer-Encoding: chunked"};
    std::size_t const log_before = server_->error_log().size();
    http_answer_t answer = curl(server_->url("/t/" + description + ".mp4" + query), extra);
    log_ = server_->error_log().substr(log_before);
    output_ = out_.file("out" + std::to_string(++count_) + ".mp4");
    orvex_test::write_text_file(output_, answer.body);
    return answer;
  }

  // The input's pictures in the order they show, from `begin` on, and where
  // the last stops showing: its own sample's duration after it. "pts ... end
  // E", in ticks.
  static std::string shown_in(std::string const& path, int64_t begin = 0) {
    std::vector<int64_t> pts;
    for (auto const& f : ffprobe_sections(path, "frame", "pts"))
      if (ticks(f.at("pts")) >= begin) pts.push_back(ticks(f.at("pts")));
    std::sort(pts.begin(), pts.end());
    if (pts.empty()) return "no pictures";
    std::string shown;
    for (int64_t t : pts) shown += std::to_string(t) + " ";
    return shown + "end " + std::to_string(pts.back() + last_sample_delta(path));
  }

  // The same of the output, whose samples' decode times, the sums of the
  // durations before them, must be their pictures' times (the encoder
  // reorders nothing): a sample that lasts other than its picture shows
  // as "pts(dts D)". (ffprobe gives no duration of a sample of its own.)
  std::string shown_out() const {
    std::string shown;
    for (auto const& p : ffprobe_sections(output_, "packet", "pts,dts"))
      shown += p.at("pts") + (p.at("dts") == p.at("pts") ? "" : "(dts " + p.at("dts") + ")") + " ";
    auto const stream = ffprobe_sections(output_, "stream", "duration_ts");
    return shown + "end " + (stream.size() == 1 ? stream[0].at("duration_ts") : "?");
  }

  static temp_dir_t* root_;
  static transcode_server_t* server_;
  temp_dir_t out_;
  std::string output_;
  std::string log_;
  int count_ = 0;
};

temp_dir_t* transcode_encoder_timing_test::root_ = nullptr;
transcode_server_t* transcode_encoder_timing_test::server_ = nullptr;

}  // namespace

// A variable-rate input whose B pictures the decoder puts back in order:
// every sample shows its own picture for as long as the input does (the
// encoder reorders nothing, so the samples' order is the pictures'), the
// last picture for its own sample's duration, and a valid input leaves no
// line in the log.
TEST_F(transcode_encoder_timing_test, every_picture_keeps_its_time_and_duration) {
  for (char const* input : {"dropped.mp4", "accelerating.mp4", "slowing.mp4", "burst.mp4"}) {
    ASSERT_EQ(ffprobe_sections(root_->file(input), "stream", "time_base")[0].at("time_base"), "1/12800");
    // The whole input, and a span that starts decoding at a later sync
    // sample and runs to the input's end.
    for (int64_t const begin : {0, 2560}) {
      std::string const expected = shown_in(root_->file(input), begin);
      std::string const span = begin == 0 ? "" : ",(" + std::to_string(begin) + ",1000000)";
      for (bool const posted : {false, true}) {
        SCOPED_TRACE(std::string(input) + span + (posted ? " POST" : " GET"));
        ASSERT_EQ(ask(input, root_->file(input), posted, "", "", span).status, 200) << log_;
        EXPECT_EQ(log_, "");
        ASSERT_EQ(ffprobe_sections(output_, "stream", "time_base")[0].at("time_base"), "1/12800");
        EXPECT_EQ(shown_out(), expected);
      }
    }
  }
}

// Pictures that code to more bytes than the JPEG encoder first makes room
// for: the bitstream grows, as designed, and the answer is whole; nothing of
// it belongs in the log of a server at its default level. (x264 keeps an AVC
// picture within the buffer its rate gives, down to a small picture at
// 1 kbps: the AVC encoder's growth is met only with large pictures, and its
// status line is the same as JPEG's.)
TEST_F(transcode_encoder_timing_test, a_bitstream_that_grows_writes_no_line) {
  for (bool const posted : {false, true}) {
    SCOPED_TRACE(posted ? "POST" : "GET");
    ASSERT_EQ(ask("noise.mp4", orvex_test::served_fixture("ref_jpeg_320x180.mov"), posted, ",1,100").status, 200)
        << log_;
    EXPECT_EQ(log_, "");
    auto const s = ffprobe_sections(output_, "stream", "nb_read_frames", {"-count_frames"});
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].at("nb_read_frames"), "5");
    EXPECT_EQ(orvex_test::ffmpeg_decode(output_).output, "");
  }
}

// A request for a hardware runtime this machine does not have cannot be
// served here (501, said in plain words in the log); the same request on the
// software runtime, or without a choice, is served.
TEST_F(transcode_encoder_timing_test, hardware_this_server_lacks_is_not_implemented) {
  if (std::filesystem::exists("/dev/dri")) GTEST_SKIP() << "a graphics device: the hardware runtime may serve";
  struct {
    char const* query;
    int status;
  } const rows[] = {{"?transcode_hw", 501},
                    {"?transcode_sw&transcode_hw", 501},
                    {"?transcode_hw&transcode_sw", 200},
                    {"?transcode_auto", 200},
                    {"", 200}};
  for (auto const& row : rows)
    for (bool const posted : {false, true}) {
      SCOPED_TRACE(std::string(row.query) + (posted ? " POST" : " GET"));
      http_answer_t const a = ask("dropped.mp4", root_->file("dropped.mp4"), posted, "", row.query);
      EXPECT_EQ(a.status, row.status) << log_;
      if (row.status == 200) {
        EXPECT_EQ(log_, "");
      } else {
        EXPECT_NE(log_.find("transcode_hw: no hardware media runtime on this server"), std::string::npos) << log_;
      }
    }
}
