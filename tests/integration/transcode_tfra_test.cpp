// GStreamer's fragmented mp4mux (1.22, a video and an audio track) indexes
// only the fragments that start with a sync sample and ends the audio
// track's index with an entry at offset 0: through a real Apache, by a file,
// an origin with and without Range and a POST, that file plays every
// picture with one warning that names the index set aside; cut short it
// plays its whole fragments; an index entry among the fragments where none
// starts, or a damaged moof, is still refused.
#include "integration/transcode_server.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvex_test::curl;
using orvex_test::description_token;
using orvex_test::http_answer_t;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;

uint32_t u32_at(std::string const& b, std::size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint8_t(b[at + 3]);
}

// The offset in the file of the moof offset of the `n`-th entry (from 0) of
// the track's version-0 tfra.
std::size_t tfra_entry(std::string const& b, uint32_t track_id, std::size_t n) {
  std::size_t at = 0;
  while (b.compare(at + 4, 4, "mfra") != 0) at += u32_at(b, at);
  for (std::size_t p = at + 8; p < at + u32_at(b, at); p += u32_at(b, p)) {
    if (b.compare(p + 4, 4, "tfra") == 0 && u32_at(b, p + 12) == track_id) {
      uint32_t const lengths = u32_at(b, p + 16);
      std::size_t const entry_size = 8 + ((lengths >> 4 & 3) + 1) + ((lengths >> 2 & 3) + 1) + ((lengths & 3) + 1);
      return p + 24 + n * entry_size + 4;
    }
  }
  throw std::runtime_error("no tfra of the track");
}

// The file, made once per run of the test binary.
std::string const& gst_file() {
  static std::string const made = [] {
    temp_dir_t dir;
    std::string const out = dir.file("gst.mp4");
    bool const ok =
        orvex_test::run_command({"gst-launch-1.0", "-q", "-e", "videotestsrc", "num-buffers=50", "!",
                                 "video/x-raw,format=I420,width=320,height=180,framerate=25/1", "!", "x264enc",
                                 "bitrate=256", "key-int-max=25", "bframes=2", "!", "h264parse", "!", "mux.",
                                 "audiotestsrc", "num-buffers=94", "!", "audio/x-raw,rate=48000,channels=2", "!",
                                 "voaacenc", "!", "aacparse", "!", "mux.", "mp4mux", "name=mux",
                                 "fragment-duration=500", "!", "filesink", "location=" + out})
            .status == 0;
    if (!ok) throw std::runtime_error("gst-launch-1.0 failed");
    return orvex_test::read_text_file(out);
  }();
  return made;
}

struct answer_t {
  int status = 0;
  std::string frames;  // of a 200, as ffprobe counts them
  bool warned = false;  // of the index set aside
  std::string log;
};

class transcode_tfra_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new temp_dir_t;
    server_ = new transcode_server_t(root_->path_, {}, {}, orvex_test::default_log_level);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos) << server_->error_log();
    delete server_;
    delete root_;
  }

  // The bytes' track by every road: a file, an origin with and without
  // Range, a POST.
  std::vector<answer_t> every_road(std::string const& bytes, int track) {
    std::string const name = "in" + std::to_string(++count_) + ".mp4";
    orvex_test::write_text_file(root_->file(name), bytes);
    orvex_test::make_world_readable(root_->path_);
    orvex_test::virtual_http_server_t no_ranges(bytes.size(), {{0, bytes}}, false);
    std::vector<answer_t> answers;
    for (std::string const& input : {root_->file(name), server_->url("/" + name), no_ranges.url("/" + name),
                                     std::string()}) {
      // The undamaged file is the reference of either track.
      std::string const encoder = "),(),encoder((" + description_token(reference()) + "," + std::to_string(track) + ")))";
      std::string const t = std::to_string(track);
      std::vector<std::string> extra;
      std::string pipeline;
      if (input.empty()) {
        extra = {"--data-binary", "@" + root_->file(name)};
        pipeline = "pipeline_v1(streaming_decoder(" + t + encoder;
      } else {
        pipeline = "pipeline_v1(decoder((" + description_token(input) + "," + t + ")" + encoder;
      }
      std::size_t const before = server_->error_log().size();
      http_answer_t const a = curl(server_->url("/t/" + pipeline + ".mp4"), extra);
      answer_t answer;
      answer.status = a.status;
      answer.log = server_->error_log().substr(before);
      answer.warned = answer.log.find("tfra box of track 2 set aside") != std::string::npos;
      if (a.status == 200) {
        std::string const out = out_.file("out" + std::to_string(++count_) + ".mp4");
        orvex_test::write_text_file(out, a.body);
        auto const s = orvex_test::ffprobe_sections(out, "stream", "nb_read_packets", {"-count_packets"});
        if (s.size() == 1) answer.frames = s[0].at("nb_read_packets");
      }
      answers.push_back(answer);
    }
    return answers;
  }

  static std::string reference() {
    std::string const path = root_->file("reference.mp4");
    orvex_test::write_text_file(path, gst_file());
    return path;
  }

  static temp_dir_t* root_;
  static transcode_server_t* server_;
  temp_dir_t out_;
  int count_ = 0;
};

temp_dir_t* transcode_tfra_test::root_ = nullptr;
transcode_server_t* transcode_tfra_test::server_ = nullptr;

char const* const roads[] = {"file", "origin", "origin without Range", "POST"};

TEST_F(transcode_tfra_test, the_index_with_an_entry_at_offset_0_is_set_aside_on_every_road) {
  std::string const& file = gst_file();
  ASSERT_EQ(u32_at(file, tfra_entry(file, 2, 5)), 0u) << "the audio index no longer ends at offset 0";
  std::vector<answer_t> const video = every_road(file, 1);
  for (std::size_t r = 0; r != video.size(); ++r) {
    SCOPED_TRACE(roads[r]);
    EXPECT_EQ(video[r].status, 200) << video[r].log;
    EXPECT_EQ(video[r].frames, "50") << video[r].log;
  }
  // The audio track's own loads say so at the users' log level.
  for (answer_t const& a : every_road(file, 2)) {
    EXPECT_EQ(a.status, 200) << a.log;
    EXPECT_TRUE(a.warned) << a.log;
  }
}

TEST_F(transcode_tfra_test, cut_short_it_plays_its_whole_fragments_on_every_road) {
  std::string const& file = gst_file();
  // Inside the fourth video fragment's media data: no index is left, the
  // three whole video fragments before it play.
  std::size_t at = 0;
  int moofs = 0;
  while (!(file.compare(at + 4, 4, "moof") == 0 && ++moofs == 8)) at += u32_at(file, at);
  std::vector<answer_t> const answers = every_road(file.substr(0, at - 100), 1);
  for (std::size_t r = 0; r != answers.size(); ++r) {
    SCOPED_TRACE(roads[r]);
    EXPECT_EQ(answers[r].status, 200) << answers[r].log;
    EXPECT_EQ(answers[r].frames, answers[0].frames);
    EXPECT_NE(answers[r].log.find("incomplete fragment left out"), std::string::npos) << answers[r].log;
  }
}

TEST_F(transcode_tfra_test, damaged_fragments_are_still_refused_on_every_road) {
  std::string const& file = gst_file();
  // The video index's second entry moved into its moof: among the
  // fragments, where none starts (a fragment shifted).
  std::string shifted = file;
  std::size_t const entry = tfra_entry(file, 1, 1);
  uint32_t const moved = u32_at(file, entry) + 8;
  for (int i = 0; i != 4; ++i) shifted[entry + i] = char(moved >> (24 - 8 * i));
  for (answer_t const& a : every_road(shifted, 1)) EXPECT_EQ(a.status, 415) << a.log;
  // The first moof's type garbled.
  std::string garbled = file;
  std::size_t const moof = file.find("moof");
  garbled[moof + 3] = 'X';
  for (answer_t const& a : every_road(garbled, 1)) EXPECT_EQ(a.status, 415) << a.log;
}

}  // namespace
