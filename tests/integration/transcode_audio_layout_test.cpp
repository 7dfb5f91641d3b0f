// AAC channel layouts through a real Apache, by GET and POST: every layout
// ffmpeg writes (those a channel configuration names, and those it names in a
// program config element) against mono, stereo, 5.1 and a reference of its
// own layout plays mixed to the reference's channel count or is refused by
// name (501), never 500 and never 415 for a stream that decodes; references
// of channel configurations 1 to 7 encode; request numbers libsamplerate
// refuses are the request's fault; and damaged frames (the first, a later
// one, all of them) are said in a user's log.
#include "integration/transcode_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using orvex_test::curl;
using orvex_test::description_token;
using orvex_test::http_answer_t;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;

// Half a second of tone in each layout, by ffmpeg's own options.
struct made_t {
  char const* name;
  std::vector<std::string> options;
  int channels;
};

made_t const all_made[] = {
    {"2_1", {"-af", "aformat=channel_layouts=2.1"}, 3},
    {"quad", {"-af", "aformat=channel_layouts=quad"}, 4},
    {"4_1", {"-af", "aformat=channel_layouts=4.1"}, 5},
    {"5_1side", {"-af", "aformat=channel_layouts=5.1(side)"}, 6},
    {"6_0", {"-af", "aformat=channel_layouts=6.0"}, 6},
    {"3_0back", {"-af", "aformat=channel_layouts=3.0(back)"}, 3},
    {"hexagonal", {"-af", "aformat=channel_layouts=hexagonal"}, 6},
    {"7_0", {"-af", "aformat=channel_layouts=7.0"}, 7},
    {"7_1", {"-ac", "8"}, 8},
    {"7_1wide", {"-af", "aformat=channel_layouts=7.1(wide)"}, 8},
    {"6_1", {"-af", "aformat=channel_layouts=6.1"}, 7},
    {"stereo_pce", {"-ac", "2", "-aac_pce", "1"}, 2},
    {"mono", {"-ac", "1"}, 1},
    {"stereo", {"-ac", "2"}, 2},
    {"3_0", {"-af", "aformat=channel_layouts=3.0"}, 3},
    {"4_0", {"-af", "aformat=channel_layouts=4.0"}, 4},
    {"5_0", {"-af", "aformat=channel_layouts=5.0"}, 5},
    {"5_1", {"-af", "aformat=channel_layouts=5.1"}, 6},
};

// The packets of an mp4's only track: where each one's bytes are.
std::vector<std::pair<std::size_t, std::size_t>> packets(std::string const& path) {
  auto const result = orvex_test::run_command(
      {"ffprobe", "-v", "error", "-show_entries", "packet=pos,size", "-of", "csv=p=0", path});
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    std::size_t const comma = line.find(',');
    if (comma == std::string::npos) continue;
    out.emplace_back(std::stoul(line.substr(comma + 1)), std::stoul(line.substr(0, comma)));
  }
  return out;
}

// A copy of `from` with the bytes of the packets `which` picks set to zero
// (fdk-aac does not decode a frame of zeros).
template <class Which>
void zero_packets(std::string const& from, std::string const& to, Which which) {
  std::string bytes = orvex_test::read_text_file(from);
  auto const list = packets(from);
  for (std::size_t i = 0; i != list.size(); ++i)
    if (which(i)) bytes.replace(list[i].first, list[i].second, list[i].second, '\0');
  orvex_test::write_text_file(to, bytes);
}

// The inputs and references, made once per run.
class media_t {
 public:
  media_t() {
    for (made_t const& m : all_made) {
      std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=f=440:d=0.5:r=48000"};
      args.insert(args.end(), m.options.begin(), m.options.end());
      args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k", path(m.name)});
      made_ = made_ && orvex_test::run_ffmpeg(args);
      channels_[m.name] = m.channels;
    }
    // At 48, 88.2 and 96 kHz: ffmpeg's fragmented files, and GStreamer's.
    for (char const* rate : {"48000", "88200", "96000"}) {
      made_ = made_ && orvex_test::run_ffmpeg({"-f", "lavfi", "-i", std::string("sine=f=440:d=0.5:r=") + rate, "-ac",
                                               "2", "-c:a", "aac", "-b:a", "192k", "-movflags",
                                               "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration",
                                               "100000", path(std::string("ffmpeg_frag_") + rate)});
      auto const gst = orvex_test::run_command(
          {"gst-launch-1.0", "-q", "audiotestsrc", "wave=silence", "num-buffers=40", "samplesperbuffer=1024", "!",
           std::string("audio/x-raw,rate=") + rate + ",channels=2", "!", "voaacenc", "!", "mp4mux", "!", "filesink",
           "location=" + path(std::string("gst_") + rate)});
      made_ = made_ && gst.status == 0;
    }
    // A PCM reference: the answer is the decoder's sound, frame for frame.
    std::filesystem::copy_file(orvex_test::served_fixture("ref_lpcm.mov"), path("lpcm"));
    if (!made_) return;
    zero_packets(path("stereo"), path("first_zero"), [](std::size_t i) { return i == 0; });
    zero_packets(path("stereo"), path("first_two_zero"), [](std::size_t i) { return i < 2; });
    zero_packets(path("stereo"), path("mid_zero"), [](std::size_t i) { return i == 10; });
    zero_packets(path("stereo"), path("all_zero"), [](std::size_t) { return true; });
    // The stereo configuration ffmpeg writes (LC, 48 kHz, configuration 2,
    // a sync extension without SBR) made HE-AACv2 signalled first over the
    // same stereo configuration, in as many bytes.
    std::string bytes = orvex_test::read_text_file(path("stereo"));
    std::string const lc("\x11\x90\x56\xE5\x00", 5);
    std::size_t const at = bytes.find(lc);
    made_ = made_ && at != std::string::npos && bytes.find(lc, at + 1) == std::string::npos;
    if (at != std::string::npos) bytes.replace(at, lc.size(), std::string("\xEB\x11\x88\x00\x00", 5));
    orvex_test::write_text_file(path("ps_over_stereo"), bytes);
    orvex_test::make_world_readable(dir_.path_);
  }

  std::string path(std::string const& name) const { return dir_.file(name + ".mp4"); }
  int channels(std::string const& name) const { return channels_.at(name); }
  bool ok() const { return made_; }
  std::string const& folder() const { return dir_.path_; }

 private:
  temp_dir_t dir_;
  std::map<std::string, int> channels_;
  bool made_ = true;
};

media_t const& media() {
  static media_t const m;
  return m;
}

enum class road_t { get, post };

struct answer_t {
  http_answer_t http;
  std::string log;  // the lines the request added to the error log
};

answer_t transcode(transcode_server_t const& server, std::string const& input, std::string const& reference,
                   road_t road, std::string const& filters = "") {
  std::string const encoder =
      "),(" + filters + "),encoder((" + description_token(media().path(reference)) + ")))";
  std::string const pipeline = road == road_t::post
                                   ? "pipeline_v1(streaming_decoder(1" + encoder
                                   : "pipeline_v1(decoder((" + description_token(media().path(input)) + ")" + encoder;
  std::vector<std::string> extra;
  if (road == road_t::post) extra = {"--data-binary", "@" + media().path(input)};
  std::size_t const before = server.error_log().size();
  answer_t a;
  a.http = curl(server.url("/t/" + pipeline + ".mp4"), extra);
  a.log = server.error_log().substr(before);
  return a;
}

char const* name_of(road_t road) { return road == road_t::get ? "GET" : "POST"; }

class audio_layout_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(media().ok());
    verbose_ = new transcode_server_t(media().folder());
    user_ = new transcode_server_t(media().folder(), {}, {}, orvex_test::default_log_level);
  }
  static void TearDownTestSuite() {
    for (transcode_server_t* server : {verbose_, user_}) {
      if (server == nullptr) continue;
      EXPECT_EQ(server->error_log().find("exit signal"), std::string::npos);
      delete server;
    }
    verbose_ = user_ = nullptr;
  }

  // A 200's duration, as ffprobe reads it.
  static double duration(answer_t const& a) {
    temp_dir_t out;
    std::string const file = out.file("out.mp4");
    orvex_test::write_text_file(file, a.http.body);
    auto const format = orvex_test::ffprobe_sections(file, "format", "duration");
    return format.size() == 1 ? std::stod(format[0].at("duration")) : -1;
  }

  // What a whole input of the same length gives (the encoder's delay
  // included): the stereo input, unmixed.
  static double whole_duration() {
    static double const seconds = duration(transcode(*verbose_, "stereo", "stereo", road_t::get));
    return seconds;
  }

  // A 200's single audio track: its channel count, and its duration against
  // the whole input's, less `frames_left_out` frames of 1024.
  static void expect_played(answer_t const& a, int channels, int frames_left_out = 0) {
    temp_dir_t out;
    std::string const file = out.file("out.mp4");
    orvex_test::write_text_file(file, a.http.body);
    auto const streams = orvex_test::ffprobe_sections(file, "stream", "codec_type,channels");
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("codec_type"), "audio");
    EXPECT_EQ(streams[0].at("channels"), std::to_string(channels));
    EXPECT_NEAR(duration(a), whole_duration() - frames_left_out * 1024 / 48000.0, 0.001);
    // The tone (-21 dB RMS where ffmpeg put it, often the centre alone) is
    // heard, not lost in the mix (which is normalised by its gains, so it is
    // quieter than where it came from: -30 to -38 dB).
    EXPECT_GT(orvex_test::ffmpeg_rms_level({"-i", file}), -45.0);
  }

  static transcode_server_t* verbose_;
  static transcode_server_t* user_;
};

transcode_server_t* audio_layout_test::verbose_ = nullptr;
transcode_server_t* audio_layout_test::user_ = nullptr;

constexpr road_t roads[] = {road_t::get, road_t::post};

struct layout_row_t {
  char const* input;
  char const* reference;
  int status;
  char const* log;  // what a refusal names
};

// What fdk-aac mixes: down to 1, 2 or 6 channels, out to 2, 6 or 8. A
// layout named by a program config element plays, but is no reference the
// encoder writes (it writes channel configurations 1 to 7).
#define PCE_ROWS(input)                                                                           \
  {input, "mono", 200, ""}, {input, "stereo", 200, ""}, {input, "5_1", 200, ""}, {              \
    input, input, 501, "channel configuration 0 with a program config element of"                \
  }
// Seven or eight of them: fdk-aac fails on their frames when it mixes them
// to 5.1, and only mono and stereo are mixed here.
#define PCE_ROWS_7_8(input)                                                                       \
  {input, "mono", 200, ""}, {input, "stereo", 200, ""},                                          \
      {input, "5_1", 501, "channels) is not mixed to 6 channels"}, {                             \
    input, input, 501, "channel configuration 0 with a program config element of"                \
  }
layout_row_t const layout_rows[] = {
    PCE_ROWS("2_1"),
    PCE_ROWS("quad"),
    PCE_ROWS("4_1"),
    PCE_ROWS("5_1side"),
    PCE_ROWS("6_0"),
    PCE_ROWS("3_0back"),
    PCE_ROWS("hexagonal"),
    PCE_ROWS_7_8("7_0"),
    PCE_ROWS_7_8("7_1wide"),
    PCE_ROWS_7_8("6_1"),
    PCE_ROWS("stereo_pce"),
    {"7_1", "mono", 200, ""},
    {"7_1", "stereo", 200, ""},
    {"7_1", "5_1", 200, ""},
    {"7_1", "7_1", 200, ""},
    // References of channel configurations 1 to 7, each from its own layout.
    {"mono", "mono", 200, ""},
    {"stereo", "stereo", 200, ""},
    {"3_0", "3_0", 200, ""},
    {"4_0", "4_0", 200, ""},
    {"5_0", "5_0", 200, ""},
    {"5_1", "5_1", 200, ""},
    {"mono", "7_1", 200, ""},
    {"5_1", "7_1", 200, ""},
    // Counts the library does not mix to.
    {"stereo", "3_0", 501, "channel configuration 2 (stereo) (2 channels) is not mixed to 3 channels"},
    {"5_1", "4_0", 501, "channel configuration 6 (5.1) (6 channels) is not mixed to 4 channels"},
    {"7_0", "5_0", 501,
     "channel configuration 0 with a program config element of 3 front, 2 side, 2 back and 0 LFE channels (7 "
     "channels) is not mixed to 5 channels"},
};

TEST_F(audio_layout_test, every_layout_plays_mixed_to_the_reference_or_is_refused_by_name) {
  for (layout_row_t const& row : layout_rows) {
    for (road_t road : roads) {
      SCOPED_TRACE(std::string(row.input) + " to " + row.reference + " by " + name_of(road));
      answer_t const a = transcode(*verbose_, row.input, row.reference, road);
      EXPECT_EQ(a.http.status, row.status) << a.log;
      EXPECT_EQ(a.log.find("precondition"), std::string::npos) << a.log;
      if (row.status == 200) {
        EXPECT_EQ(a.http.curl_status, 0) << a.log;
        expect_played(a, media().channels(row.reference));
      } else {
        EXPECT_NE(a.log.find(row.log), std::string::npos) << a.log;
      }
    }
  }
}

// Ratios libsamplerate does not convert by are refused before it is loaded;
// one it does still plays.
TEST_F(audio_layout_test, samplerate_ratios_the_library_refuses_are_the_requests_fault) {
  struct {
    char const* ratio;
    int status;
  } const rows[] = {
      {"(1,0)", 400}, {"(0,1)", 400}, {"(257,1)", 400}, {"(1,257)", 400}, {"(1000000,1)", 400}, {"(0,0)", 400},
      {"(48000,44100)", 200},
  };
  for (auto const& row : rows) {
    for (road_t road : roads) {
      SCOPED_TRACE(std::string(row.ratio) + " by " + name_of(road));
      answer_t const a =
          transcode(*verbose_, "stereo", "stereo", road, std::string("samplerate(") + row.ratio + ")");
      EXPECT_EQ(a.http.status, row.status) << a.log;
      if (row.status == 400) {
        EXPECT_NE(a.log.find("the ratio must be from 1/256 to 256"), std::string::npos) << a.log;
      }
      EXPECT_EQ(a.log.find("precondition"), std::string::npos) << a.log;
    }
  }
}

// Damaged frames at the level users run: a damaged start plays from the first
// frame that decodes, a later one is concealed, each said in a warning; a
// track none of whose frames decodes is refused.
TEST_F(audio_layout_test, damaged_frames_are_said_in_a_users_log) {
  struct {
    char const* input;
    int status;
    int frames_left_out;
    char const* log;
  } const rows[] = {
      // The first frame is the encoder's priming, which the edit list drops
      // anyway: the answer keeps its length.
      {"first_zero", 200, 0, "the track's first 1 frames do not decode"},
      {"first_two_zero", 200, 1, "the track's first 2 frames do not decode"},
      {"mid_zero", 200, 0, "does not decode: "},
      {"all_zero", 415, 0, "none of the track's "},
  };
  for (auto const& row : rows) {
    for (road_t road : roads) {
      SCOPED_TRACE(std::string(row.input) + " by " + name_of(road));
      answer_t const a = transcode(*user_, row.input, "stereo", road);
      EXPECT_EQ(a.http.status, row.status) << a.log;
      EXPECT_NE(a.log.find(row.log), std::string::npos) << a.log;
      if (row.status == 200) {
        EXPECT_NE(a.log.find(":warn]"), std::string::npos) << a.log;
        expect_played(a, 2, row.frames_left_out);
      }
    }
  }
}

// At 88.2 and 96 kHz as at 48, the answer holds every frame ffmpeg decodes
// from the input, the last one whole (the decoder holds back more than a
// frame at the end there): decoded to PCM, frame for frame; encoded again
// at the input's rate, in its samples' ticks after the edit that drops the
// encoder's delay, as ffprobe reads them.
TEST_F(audio_layout_test, high_rate_answers_keep_every_frame) {
  for (char const* input :
       {"ffmpeg_frag_48000", "ffmpeg_frag_88200", "ffmpeg_frag_96000", "gst_48000", "gst_88200", "gst_96000"}) {
    temp_dir_t out;
    auto const decoded = [&](std::string const& file) {
      std::string const raw = out.file("out.raw");
      EXPECT_TRUE(orvex_test::run_ffmpeg({"-i", file, "-f", "s16le", "-ac", "1", raw}));
      return static_cast<int64_t>(std::filesystem::file_size(raw) / 2);
    };
    int64_t const expected = decoded(media().path(input));
    for (road_t road : roads) {
      for (char const* reference : {"lpcm", input}) {
        SCOPED_TRACE(std::string(input) + " to " + reference + " by " + name_of(road));
        answer_t const a = transcode(*verbose_, input, reference, road);
        ASSERT_EQ(a.http.status, 200) << a.log;
        std::string const file = out.file("out.mp4");
        orvex_test::write_text_file(file, a.http.body);
        if (reference == input) {
          auto const stream = orvex_test::ffprobe_sections(file, "stream", "start_pts,duration_ts");
          ASSERT_EQ(stream.size(), 1u);
          EXPECT_EQ(std::stoll(stream[0].at("duration_ts")) + std::stoll(stream[0].at("start_pts")), expected);
        } else {
          EXPECT_EQ(decoded(file), expected);
        }
      }
    }
  }
}

// Parametric stereo declared over a stereo core: no stream has it, and the
// library starts on it and fails mid-answer. Refused before any output, as
// input and as reference alike.
TEST_F(audio_layout_test, parametric_stereo_over_a_stereo_core_is_refused_before_output) {
  struct {
    char const* input;
    char const* reference;
    char const* log;
  } const rows[] = {
      {"ps_over_stereo", "stereo", "audio_decoder_aac: the AudioSpecificConfig is damaged: parametric stereo over "
                                   "channel configuration 2 (stereo): its core must be mono (1)"},
      {"stereo", "ps_over_stereo", "mp4a reference: the AudioSpecificConfig is damaged: parametric stereo over "
                                   "channel configuration 2 (stereo): its core must be mono (1)"},
  };
  for (auto const& row : rows) {
    for (road_t road : roads) {
      SCOPED_TRACE(std::string(row.input) + " to " + row.reference + " by " + name_of(road));
      answer_t const a = transcode(*verbose_, row.input, row.reference, road);
      EXPECT_EQ(a.http.status, 415) << a.log;
      EXPECT_EQ(a.http.curl_status, 0) << a.log;
      EXPECT_NE(a.log.find(row.log), std::string::npos) << a.log;
    }
  }
}

}  // namespace
