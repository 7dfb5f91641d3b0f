// Recordings of unusual shape and damaged ones at the decoders, through a
// real Apache, by every road an input takes (a file, an origin with and
// without Range, a POST): valid ones play with every picture they hold
// (counted by ffprobe), damaged ones answer with their status and reason.
#include "integration/transcode_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using orvex_test::curl;
using orvex_test::description_token;
using orvex_test::http_answer_t;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;

std::string input_path(std::string const& name) {
  // The repository's own fixtures, or the inputs made once per build.
  std::string const fixture = orvex_test::served_fixture(name);
  return std::filesystem::exists(fixture) ? fixture : std::string(ORVEX_DECODER_INPUTS_DIR) + "/" + name;
}

struct row_t {
  char const* input;
  char const* filters;
  char const* reference;
  int status;
  // Pictures (or, for audio, the duration in hundredths of a second) of a
  // 200; -1: not counted.
  int count;
  // What the error log must hold for the request: the reason, or the
  // warning that says what was left out.
  char const* log;
};

// Valid recordings play whole, or from what can be decoded, with a warning.
row_t const plays[] = {
    {"src.mp4", "", "ref_320x180.mp4", 200, 50, ""},
    {"mid_gop.mp4", "", "ref_320x180.mp4", 200, 25, "left out the 18 pictures before the first sync sample"},
    {"grow.mp4", "", "ref_320x180.mp4", 200, 50, "restarting the decoder"},
    {"grow.mp4", "resize(320,180)", "ref_320x180.mp4", 200, 50, "restarting the decoder"},
    {"tail1.mp4", "", "ref_320x180.mp4", 200, 50, "the last 1 bytes are shorter than a NAL unit's 4-byte length"},
    {"tail3.mp4", "", "ref_320x180.mp4", 200, 50, "the last 3 bytes are shorter than a NAL unit's 4-byte length"},
    {"first_empty.mp4", "", "ref_320x180.mp4", 200, 49, "holds no slice (0 bytes), left out"},
    {"no_slice.mp4", "", "ref_320x180.mp4", 200, 48, "2 samples left out in all"},
    {"audio.mp4", "", "audio.mp4", 200, 205, ""},
    {"aac_zero.mp4", "", "audio.mp4", 200, 205, "does not decode"},
    {"aac_ff.mp4", "", "audio.mp4", 200, 205, "does not decode"},
};

// Damaged ones, and valid ones of a kind the engine does not decode.
row_t const refusals[] = {
    {"nal_past_end.mp4", "", "ref_320x180.mp4", 415, -1, "bytes of the sample follow its 4-byte length"},
    {"no_picture.mp4", "", "ref_320x180.mp4", 415, -1, "the track holds no picture to decode"},
    {"wide.mp4", "resize(320,180)", "ref_320x180.mp4", 501, -1, "larger than the largest picture decoded"},
    {"avc_high422_intra.mp4", "resize(320,180)", "ref_320x180.mp4", 501, -1, "4:2:2 pictures"},
    {"avc_high444_intra.mp4", "resize(320,180)", "ref_320x180.mp4", 501, -1, "4:4:4 pictures"},
    {"aac_aot1.mp4", "", "audio.mp4", 501, -1, "audio object type 1 is not decoded"},
    {"aac_aot4.mp4", "", "audio.mp4", 501, -1, "audio object type 4 is not decoded"},
    {"aac_aot17.mp4", "", "audio.mp4", 501, -1, "audio object type 17 is not decoded"},
    {"aac_ch0.mp4", "", "audio.mp4", 415, -1, "AudioSpecificConfig is damaged"},
    {"aac_rate13.mp4", "", "audio.mp4", 415, -1, "sampling frequency index 13 is reserved"},
};

enum class road_t { file, origin, origin_without_range, post };

char const* name_of(road_t road) {
  switch (road) {
    case road_t::file: return "file";
    case road_t::origin: return "origin";
    case road_t::origin_without_range: return "origin without Range";
    case road_t::post: return "POST";
  }
  return "";
}

class decoder_input_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new temp_dir_t;
    std::vector<row_t> rows(std::begin(plays), std::end(plays));
    rows.insert(rows.end(), std::begin(refusals), std::end(refusals));
    for (row_t const& row : rows) {
      served(row.input);
      served(row.reference);
    }
    server_ = new transcode_server_t(root_->path_);
  }
  // The input or reference copied where the server's user reads it (it may
  // not reach the build tree), once.
  static std::string served(char const* name) {
    std::string const path = root_->file(name);
    if (!std::filesystem::exists(path)) {
      std::filesystem::copy_file(input_path(name), path);
      orvex_test::make_world_readable(root_->path_);
    }
    return path;
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos);
    delete server_;
    delete root_;
  }

  // The answer to the row by the road, and the log lines it added.
  http_answer_t transcode(row_t const& row, road_t road, std::string& log) {
    std::string const reference = description_token(served(row.reference));
    std::string const encoder = "),(" + std::string(row.filters) + "),encoder((" + reference + ")))";
    std::string input = served(row.input);
    std::vector<std::string> extra;
    std::unique_ptr<orvex_test::virtual_http_server_t> origin;
    switch (road) {
      case road_t::file: break;
      case road_t::origin: input = server_->url(std::string("/") + row.input); break;
      case road_t::origin_without_range: {
        std::string const bytes = orvex_test::read_text_file(input);
        origin = std::make_unique<orvex_test::virtual_http_server_t>(
            bytes.size(), std::vector<orvex_test::virtual_http_server_t::piece_t>{{0, bytes}}, false);
        input = origin->url(std::string("/") + row.input);
        break;
      }
      case road_t::post: extra = {"--data-binary", "@" + input}; break;
    }
    std::string const pipeline = road == road_t::post
                                     ? "pipeline_v1(streaming_decoder(1" + encoder
                                     : "pipeline_v1(decoder((" + description_token(input) + ")" + encoder;
    std::size_t const before = server_->error_log().size();
    http_answer_t answer = curl(server_->url("/t/" + pipeline + ".mp4"), extra);
    log = server_->error_log().substr(before);
    return answer;
  }

  static temp_dir_t* root_;
  static transcode_server_t* server_;
};

temp_dir_t* decoder_input_test::root_ = nullptr;
transcode_server_t* decoder_input_test::server_ = nullptr;

constexpr road_t roads[] = {road_t::file, road_t::origin, road_t::origin_without_range, road_t::post};

TEST_F(decoder_input_test, valid_recordings_play_every_picture_they_can) {
  temp_dir_t out;
  for (row_t const& row : plays) {
    for (road_t road : roads) {
      SCOPED_TRACE(std::string(row.input) + " " + row.filters + " by " + name_of(road));
      std::string log;
      http_answer_t const a = transcode(row, road, log);
      ASSERT_EQ(a.status, row.status) << log;
      EXPECT_EQ(a.curl_status, 0) << log;
      EXPECT_NE(log.find(row.log), std::string::npos) << log;
      EXPECT_EQ(log.find("ORVEX_500"), std::string::npos) << log;
      // The last picture keeps its length, also when decoding started late.
      EXPECT_EQ(log.find("output frame pts out of order"), std::string::npos) << log;
      std::string const file = out.file("out.mp4");
      orvex_test::write_text_file(file, a.body);
      auto const streams = orvex_test::ffprobe_sections(file, "stream", "codec_type,nb_read_frames,duration",
                                                        {"-count_frames"});
      ASSERT_EQ(streams.size(), 1u);
      if (streams[0].at("codec_type") == "video") {
        EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(row.count));
      } else {
        // A concealed frame keeps its place: the answer lasts as long.
        auto const format = orvex_test::ffprobe_sections(file, "format", "duration");
        ASSERT_EQ(format.size(), 1u);
        EXPECT_NEAR(std::stod(format[0].at("duration")) * 100, row.count, 1);  // a frame is 2.13
      }
    }
  }
}

TEST_F(decoder_input_test, damaged_or_undecodable_recordings_are_refused_with_their_reason) {
  for (row_t const& row : refusals) {
    for (road_t road : roads) {
      SCOPED_TRACE(std::string(row.input) + " by " + name_of(road));
      std::string log;
      http_answer_t const a = transcode(row, road, log);
      EXPECT_EQ(a.status, row.status) << log;
      EXPECT_NE(log.find(row.log), std::string::npos) << log;
    }
  }
}

// Pictures that grow past the reference, with nothing to bring them down:
// the first ones play, the larger ones end the answer with the reason.
TEST_F(decoder_input_test, pictures_that_grow_past_the_reference_end_the_answer) {
  row_t const row = {"grow.mp4", "", "ref_avc_160x96.mp4", 400, -1,
                     "a picture of 320x180 is larger than the reference's 160x96 picture"};
  for (road_t road : roads) {
    SCOPED_TRACE(name_of(road));
    std::string log;
    http_answer_t const a = transcode(row, road, log);
    EXPECT_TRUE(a.status == 400 || (a.status == 200 && a.curl_status != 0)) << a.status << log;
    EXPECT_NE(log.find(row.log), std::string::npos) << log;
  }
}

}  // namespace
