// Inputs and references from a second muxer beside ffmpeg, and the layouts
// ffmpeg writes only when asked, through a real Apache by every road an
// input takes (a file, an origin, a POST): GStreamer's mp4mux (whole and
// fragmented) and qtmux, ffmpeg with a video timescale of 10^9 and ffmpeg
// fragmented behind an empty movie box. Each answer is a 200 that ffprobe
// reads with every picture the input holds, or as much sound; a row that
// shows a fault of the library is skipped, naming it, until it is mended.
#include "integration/transcode_server.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvex_test::curl;
using orvex_test::description_token;
using orvex_test::http_answer_t;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;

constexpr int pictures = 50;  // 2 s at 25 pictures a second, 320x180

// gst-launch-1.0, quiet, ending its sources with EOS: AVC video (track 1)
// and, `with_audio`, AAC audio (track 2) into `muxer`; true when it succeeded.
bool run_gstreamer(std::string const& muxer, std::vector<std::string> const& muxer_properties, bool with_audio,
                   std::string const& out) {
  std::vector<std::string> argv = {
      "gst-launch-1.0", "-q", "-e",
      "videotestsrc", "num-buffers=" + std::to_string(pictures), "!",
      "video/x-raw,format=I420,width=320,height=180,framerate=25/1", "!",
      "x264enc", "bitrate=256", "key-int-max=25", "bframes=2", "!", "h264parse", "!", "mux."};
  if (with_audio) {
    // 94 buffers of 1024 samples: 2.005 s.
    argv.insert(argv.end(), {"audiotestsrc", "num-buffers=94", "!", "audio/x-raw,rate=48000,channels=2", "!",
                             "voaacenc", "!", "aacparse", "!", "mux."});
  }
  argv.insert(argv.end(), {muxer, "name=mux"});
  argv.insert(argv.end(), muxer_properties.begin(), muxer_properties.end());
  argv.insert(argv.end(), {"!", "filesink", "location=" + out});
  return orvex_test::run_command(argv).status == 0;
}

// AVC video (track 1) and AAC audio (track 2) by ffmpeg, with `options`
// for the layout.
bool run_ffmpeg_av(std::vector<std::string> const& options, std::string const& out) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=2",
                                   "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2",
                                   "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25",
                                   "-c:a", "aac", "-ac", "2"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(out);
  return orvex_test::run_ffmpeg(args);
}

// The media, made once per run of the test binary in a folder the server's
// user reads.
struct media_t {
  temp_dir_t dir;
  media_t() {
    bool const made =
        run_gstreamer("mp4mux", {}, true, dir.file("gst_mp4mux.mp4")) &&
        run_gstreamer("qtmux", {}, true, dir.file("gst_qtmux.mov")) &&
        // A fragment every half second behind a movie box without samples,
        // and a sync sample every second: the index (tfra) lists every
        // other fragment.
        run_gstreamer("mp4mux", {"fragment-duration=500"}, true, dir.file("gst_mp4mux_fragmented.mp4")) &&
        run_gstreamer("mp4mux", {"fragment-duration=500"}, false, dir.file("gst_mp4mux_fragmented_video.mp4")) &&
        run_ffmpeg_av({}, dir.file("ffmpeg.mp4")) &&
        run_ffmpeg_av({"-video_track_timescale", "1000000000"}, dir.file("ffmpeg_timescale_1e9.mp4")) &&
        run_ffmpeg_av({"-movflags", "frag_keyframe+empty_moov"}, dir.file("ffmpeg_fragmented.mp4"));
    if (!made) throw std::runtime_error("the muxers' media could not be made");
    orvex_test::make_world_readable(dir.path_);
  }
};

media_t const& media() {
  static media_t const made;
  return made;
}

std::string media_file(std::string const& name) { return media().dir.file(name); }

enum class road_t { file, origin, post };

char const* name_of(road_t road) {
  switch (road) {
    case road_t::file: return "file";
    case road_t::origin: return "origin";
    case road_t::post: return "POST";
  }
  return "";
}

struct row_t {
  char const* name;  // for the test's name
  char const* input;
  char const* reference;
  int track;   // of the input and of the reference alike: 1 video, 2 audio
  int status;  // what the row answers today by GET (of a file or from an origin)
  int post_status = 0;  // and by POST, where it differs
};

row_t const rows[] = {
    // Inputs from the other muxer, and layouts ffmpeg makes only when asked,
    // against an ffmpeg reference.
    {"gst_mp4mux_video", "gst_mp4mux.mp4", "ffmpeg.mp4", 1, 200},
    {"gst_mp4mux_audio", "gst_mp4mux.mp4", "ffmpeg.mp4", 2, 200},
    {"gst_qtmux_video", "gst_qtmux.mov", "ffmpeg.mp4", 1, 200},
    {"gst_qtmux_audio", "gst_qtmux.mov", "ffmpeg.mp4", 2, 200},
    // GStreamer's fragmented mp4mux (1.22) indexes only the fragments that
    // start with a sync sample, and ends the audio track's index with an
    // entry at offset 0: that index is set aside, the fragments walked.
    {"gst_mp4mux_fragmented_video", "gst_mp4mux_fragmented.mp4", "ffmpeg.mp4", 1, 200},
    {"gst_mp4mux_fragmented_audio", "gst_mp4mux_fragmented.mp4", "ffmpeg.mp4", 2, 200},
    // The same index of sync fragments alone plays whole.
    {"gst_mp4mux_fragmented_video_only", "gst_mp4mux_fragmented_video.mp4", "ffmpeg.mp4", 1, 200},
    {"ffmpeg_timescale_1e9_video", "ffmpeg_timescale_1e9.mp4", "ffmpeg.mp4", 1, 200},
    {"ffmpeg_timescale_1e9_audio", "ffmpeg_timescale_1e9.mp4", "ffmpeg.mp4", 2, 200},
    {"ffmpeg_fragmented_video", "ffmpeg_fragmented.mp4", "ffmpeg.mp4", 1, 200},
    {"ffmpeg_fragmented_audio", "ffmpeg_fragmented.mp4", "ffmpeg.mp4", 2, 200},
    // The other muxer's files and those layouts as references of an ffmpeg
    // input.
    {"reference_gst_mp4mux_video", "ffmpeg.mp4", "gst_mp4mux.mp4", 1, 200},
    {"reference_gst_mp4mux_audio", "ffmpeg.mp4", "gst_mp4mux.mp4", 2, 200},
    {"reference_gst_qtmux_video", "ffmpeg.mp4", "gst_qtmux.mov", 1, 200},
    {"reference_gst_qtmux_audio", "ffmpeg.mp4", "gst_qtmux.mov", 2, 200},
    {"reference_gst_mp4mux_fragmented_video", "ffmpeg.mp4", "gst_mp4mux_fragmented.mp4", 1, 200},
    {"reference_gst_mp4mux_fragmented_audio", "ffmpeg.mp4", "gst_mp4mux_fragmented.mp4", 2, 200},
    {"reference_ffmpeg_timescale_1e9_video", "ffmpeg.mp4", "ffmpeg_timescale_1e9.mp4", 1, 200},
    {"reference_ffmpeg_fragmented_video", "ffmpeg.mp4", "ffmpeg_fragmented.mp4", 1, 200},
    {"reference_ffmpeg_fragmented_audio", "ffmpeg.mp4", "ffmpeg_fragmented.mp4", 2, 200},
};

struct param_t {
  row_t row;
  road_t road;
};

void PrintTo(param_t const& p, std::ostream* os) { *os << p.row.name << " by " << name_of(p.road); }

std::vector<param_t> params() {
  std::vector<param_t> all;
  for (row_t const& row : rows)
    for (road_t road : {road_t::file, road_t::origin, road_t::post}) all.push_back({row, road});
  return all;
}

class transcode_muxers_test : public ::testing::TestWithParam<param_t> {
 protected:
  static void SetUpTestSuite() { server_ = new transcode_server_t(media().dir.path_); }
  static void TearDownTestSuite() {
    // No worker may have died on any request of the suite.
    EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos) << server_->error_log();
    delete server_;
    server_ = nullptr;
  }

  // The answer to the row by the road, and the log lines it added.
  static http_answer_t transcode(row_t const& row, road_t road, std::string& log) {
    std::string const track = std::to_string(row.track);
    std::string const encoder =
        "),(),encoder((" + description_token(media_file(row.reference)) + "," + track + ")))";
    std::vector<std::string> extra;
    std::string pipeline;
    switch (road) {
      case road_t::file:
        pipeline = "pipeline_v1(decoder((" + description_token(media_file(row.input)) + "," + track + ")" + encoder;
        break;
      case road_t::origin:
        pipeline = "pipeline_v1(decoder((" + description_token(server_->url(std::string("/") + row.input)) + "," +
                   track + ")" + encoder;
        break;
      case road_t::post:
        extra = {"--data-binary", "@" + media_file(row.input)};
        pipeline = "pipeline_v1(streaming_decoder(" + track + encoder;
        break;
    }
    std::size_t const before = server_->error_log().size();
    http_answer_t answer = curl(server_->url("/t/" + pipeline + ".mp4"), extra);
    log = server_->error_log().substr(before);
    return answer;
  }

  static transcode_server_t* server_;
};

transcode_server_t* transcode_muxers_test::server_ = nullptr;

// The seconds of sound in a file's only stream, as ffprobe reads them.
double audio_seconds(std::string const& path) {
  auto const format = orvex_test::ffprobe_sections(path, "format", "duration");
  return format.size() == 1 ? std::stod(format[0].at("duration")) : 0;
}

// The seconds of sound in one of the media's files: its AAC frames of 1024
// samples at 48 kHz (a fragmented file may give no stream duration).
double input_audio_seconds(std::string const& name) {
  auto const s = orvex_test::ffprobe_sections(media_file(name), "stream", "nb_read_packets",
                                              {"-select_streams", "a", "-count_packets"});
  return s.size() == 1 ? std::stod(s[0].at("nb_read_packets")) * 1024 / 48000 : 0;
}

TEST_P(transcode_muxers_test, plays_every_picture_and_all_the_sound) {
  row_t const& row = GetParam().row;
  road_t const road = GetParam().road;
  std::string log;
  http_answer_t const a = transcode(row, road, log);
  int const status = road == road_t::post && row.post_status != 0 ? row.post_status : row.status;
  ASSERT_EQ(a.status, status) << log;
  if (status != 200) return;
  EXPECT_EQ(a.curl_status, 0) << log;
  EXPECT_EQ(log.find("ORVEX_500"), std::string::npos) << log;
  temp_dir_t out;
  std::string const file = out.file("out.mp4");
  orvex_test::write_text_file(file, a.body);
  auto const streams = orvex_test::ffprobe_sections(file, "stream", "codec_type,codec_name,width,height,nb_read_frames",
                                                    {"-count_frames"});
  ASSERT_EQ(streams.size(), 1u) << log;
  EXPECT_EQ(orvex_test::ffmpeg_decode(file).output, "");
  if (row.track == 1) {
    EXPECT_EQ(streams[0].at("codec_name"), "h264");
    EXPECT_EQ(streams[0].at("width") + "x" + streams[0].at("height"), "320x180");
    EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(pictures));
  } else {
    EXPECT_EQ(streams[0].at("codec_name"), "aac");
    // The input's sound (its frames, a priming one left out), up to the
    // coder's own priming and last frames more.
    double const seconds = audio_seconds(file);
    double const frame = 1024.0 / 48000;
    EXPECT_GE(seconds, input_audio_seconds(row.input) - frame) << log;
    EXPECT_LE(seconds, input_audio_seconds(row.input) + 3 * frame) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(rows, transcode_muxers_test, ::testing::ValuesIn(params()),
                         [](::testing::TestParamInfo<param_t> const& info) {
                           std::string name = std::string(info.param.row.name) + "_by_" + name_of(info.param.road);
                           for (char& c : name)
                             if (c == ' ') c = '_';
                           return name;
                         });

// Silent AAC, the smallest samples real media holds (ffmpeg's frames of
// 4 bytes mono, 6 stereo), at the edge of the records a file's bytes may
// back: fragmented by ffmpeg (sizes in the tfhd where a fragment's frames
// share one, else per sample) from a fragment a frame to a fragment a
// minute, as CMAF and by the dash muxer, by GStreamer's mp4mux, and in a
// movie box. Every road plays all of the sound.
struct silent_row_t {
  char const* name;
  int channels;
  int rate;
  int seconds;
  std::vector<std::string> layout;  // ffmpeg's options, or "gst" and mp4mux's
};

std::string silent_moov_name(int channels, int rate) {
  return "silent_moov_" + std::to_string(channels) + "_" + std::to_string(rate) + ".mp4";
}

std::vector<std::string> fragmented_every(char const* microseconds) {
  return {"-movflags", "empty_moov+default_base_moof", "-frag_duration", microseconds};
}

silent_row_t const silent_rows[] = {
    {"mono_48k_a_frame", 1, 48000, 6, fragmented_every("1")},
    {"mono_48k_1s", 1, 48000, 20, fragmented_every("1000000")},
    {"mono_48k_2s", 1, 48000, 20, fragmented_every("2000000")},
    {"mono_48k_5s", 1, 48000, 75, fragmented_every("5000000")},
    {"mono_48k_60s", 1, 48000, 75, fragmented_every("60000000")},
    {"mono_8k_1s", 1, 8000, 20, fragmented_every("1000000")},
    {"mono_96k_1s", 1, 96000, 20, fragmented_every("1000000")},
    {"stereo_8k_2s", 2, 8000, 20, fragmented_every("2000000")},
    {"stereo_48k_1s", 2, 48000, 20, fragmented_every("1000000")},
    {"stereo_96k_5s", 2, 96000, 20, fragmented_every("5000000")},
    {"mono_48k_cmaf", 1, 48000, 20, {"-movflags", "cmaf", "-frag_duration", "1000000"}},
    {"mono_48k_dash", 1, 48000, 20, {"-f", "dash", "-single_file", "1", "-seg_duration", "1"}},
    {"mono_48k_gst_mp4mux", 1, 48000, 20, {"gst", "fragment-duration=1000"}},
    {"stereo_96k_gst_mp4mux", 2, 96000, 20, {"gst", "fragment-duration=2000"}},
    {"mono_8k_moov", 1, 8000, 20, {}},
    {"mono_48k_moov", 1, 48000, 20, {}},
    {"stereo_96k_moov", 2, 96000, 20, {}},
};

// Makes one row's input in `dir`; true when it succeeded.
bool make_silent(silent_row_t const& row, temp_dir_t const& dir, std::string const& out) {
  std::string const rate = std::to_string(row.rate);
  if (!row.layout.empty() && row.layout[0] == "gst") {
    // 1024 samples a buffer, as many as the row's seconds hold.
    std::string const buffers = std::to_string(row.seconds * row.rate / 1024);
    std::vector<std::string> argv = {"gst-launch-1.0", "-q", "-e", "audiotestsrc", "wave=silence",
                                     "num-buffers=" + buffers, "samplesperbuffer=1024", "!",
                                     "audio/x-raw,rate=" + rate + ",channels=" + std::to_string(row.channels), "!",
                                     "voaacenc", "!", "aacparse", "!", "mp4mux", row.layout[1], "!",
                                     "filesink", "location=" + out};
    return orvex_test::run_command(argv).status == 0;
  }
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "anullsrc=r=" + rate + ":cl=" + (row.channels == 1 ? "mono" : "stereo"),
                                   "-t", std::to_string(row.seconds), "-c:a", "aac"};
  if (!row.layout.empty() && row.layout[0] == "-f") {
    // The dash muxer writes its single file beside its manifest.
    args.insert(args.end(), row.layout.begin(), row.layout.end());
    args.push_back(dir.file(std::string(row.name) + ".mpd"));
    return orvex_test::run_ffmpeg(args) &&
           std::rename(dir.file(std::string(row.name) + "-stream0.mp4").c_str(), out.c_str()) == 0;
  }
  args.insert(args.end(), row.layout.begin(), row.layout.end());
  args.push_back(out);
  return orvex_test::run_ffmpeg(args);
}

// The folder the server serves the silent media from; a row's input and
// reference are made there when its test first asks (one test a process).
temp_dir_t const& silent_dir() {
  static temp_dir_t const dir;
  return dir;
}

void make_silent_media(silent_row_t const& row) {
  temp_dir_t const& dir = silent_dir();
  std::string const input = dir.file(std::string(row.name) + ".mp4");
  if (!std::filesystem::exists(input) && !make_silent(row, dir, input))
    throw std::runtime_error(std::string("silent media could not be made: ") + row.name);
  // The reference of the row's rate and channels, in a movie box.
  std::string const reference = dir.file(silent_moov_name(row.channels, row.rate));
  silent_row_t const moov{"", row.channels, row.rate, 2, {}};
  if (!std::filesystem::exists(reference) && !make_silent(moov, dir, reference))
    throw std::runtime_error("a silent reference could not be made");
  orvex_test::make_world_readable(dir.path_);
}

struct silent_param_t {
  silent_row_t row;
  road_t road;
};

void PrintTo(silent_param_t const& p, std::ostream* os) { *os << p.row.name << " by " << name_of(p.road); }

std::vector<silent_param_t> silent_params() {
  std::vector<silent_param_t> all;
  for (silent_row_t const& row : silent_rows)
    for (road_t road : {road_t::file, road_t::origin, road_t::post}) all.push_back({row, road});
  return all;
}

class transcode_silent_audio_test : public ::testing::TestWithParam<silent_param_t> {
 protected:
  static void SetUpTestSuite() { server_ = new transcode_server_t(silent_dir().path_); }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos) << server_->error_log();
    delete server_;
    server_ = nullptr;
  }
  static transcode_server_t* server_;
};

transcode_server_t* transcode_silent_audio_test::server_ = nullptr;

TEST_P(transcode_silent_audio_test, plays_all_the_sound_by_every_road) {
  silent_row_t const& row = GetParam().row;
  road_t const road = GetParam().road;
  make_silent_media(row);
  temp_dir_t const& dir = silent_dir();
  std::string const name = std::string(row.name) + ".mp4";
  std::string const encoder =
      "),(),encoder((" + description_token(dir.file(silent_moov_name(row.channels, row.rate))) + ",1)))";
  std::vector<std::string> extra;
  std::string pipeline;
  switch (road) {
    case road_t::file: pipeline = "pipeline_v1(decoder((" + description_token(dir.file(name)) + ",1)" + encoder; break;
    case road_t::origin:
      pipeline = "pipeline_v1(decoder((" + description_token(server_->url("/" + name)) + ",1)" + encoder;
      break;
    case road_t::post:
      extra = {"--data-binary", "@" + dir.file(name)};
      pipeline = "pipeline_v1(streaming_decoder(1" + encoder;
      break;
  }
  std::size_t const before = server_->error_log().size();
  http_answer_t const a = curl(server_->url("/t/" + pipeline + ".mp4"), extra);
  std::string const log = server_->error_log().substr(before);
  ASSERT_EQ(a.status, 200) << log;
  EXPECT_EQ(a.curl_status, 0) << log;
  temp_dir_t out;
  std::string const file = out.file("out.mp4");
  orvex_test::write_text_file(file, a.body);
  auto const s = orvex_test::ffprobe_sections(dir.file(name), "stream", "nb_read_packets",
                                              {"-select_streams", "a", "-count_packets"});
  ASSERT_EQ(s.size(), 1u);
  double const input = std::stod(s[0].at("nb_read_packets")) * 1024 / row.rate;
  double const frame = 1024.0 / row.rate;
  double const seconds = audio_seconds(file);
  EXPECT_GE(seconds, input - frame) << log;
  EXPECT_LE(seconds, input + 3 * frame) << log;
}

INSTANTIATE_TEST_SUITE_P(rows, transcode_silent_audio_test, ::testing::ValuesIn(silent_params()),
                         [](::testing::TestParamInfo<silent_param_t> const& info) {
                           return std::string(info.param.row.name) + "_by_" + name_of(info.param.road);
                         });

}  // namespace
