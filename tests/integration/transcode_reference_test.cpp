// The request and its reference are judged before any codec library opens:
// references whose bytes no encoder can be set up from answer 415 (or 501
// for valid media we do not make) with what was refused, requests whose
// parts do not fit each other answer 400, and neither kills the worker: a
// long transcode in the same process (Apache runs -X) completes whole.
// Filter times past the input's end answer the pictures found and a warning.
#include "integration/transcode_server.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using orvex_test::curl;
using orvex_test::description_token;
using orvex_test::http_answer_t;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;

std::string fixture(std::string const& name) { return orvex_test::served_fixture(name); }

std::string pipeline(std::string const& input, std::string const& filters, std::string const& reference,
                     std::string const& encoder_args = "", std::string const& decoder_args = "") {
  return "pipeline_v1(decoder((" + description_token(input) + ")" + decoder_args + "),(" + filters +
         "),encoder((" + description_token(reference) + ")" + encoder_args + "))";
}

// A copy of a fixture with `bytes` written over it where `after` (which must
// occur once) ends, `offset` bytes further on.
std::string edited(std::string const& name, std::string const& after, std::size_t offset,
                   std::vector<uint8_t> const& bytes, std::string const& to) {
  std::string file = orvex_test::read_text_file(fixture(name));
  std::size_t const at = file.find(after);
  EXPECT_NE(at, std::string::npos) << name;
  EXPECT_EQ(file.find(after, at + 1), std::string::npos) << name;
  for (std::size_t i = 0; i != bytes.size(); ++i) file[at + after.size() + offset + i] = char(bytes[i]);
  orvex_test::write_text_file(to, file);
  return to;
}

// A copy of the file at `path` with its btrt's maximum and average bit rates
// set (big-endian, after its buffer size).
std::string with_btrt(std::string const& path, uint32_t max, uint32_t avg, std::string const& to) {
  std::string file = orvex_test::read_text_file(path);
  std::size_t const at = file.find("btrt");
  EXPECT_NE(at, std::string::npos) << path;
  for (int i = 0; i != 4; ++i) {
    file[at + 8 + i] = char(max >> (24 - 8 * i));
    file[at + 12 + i] = char(avg >> (24 - 8 * i));
  }
  orvex_test::write_text_file(to, file);
  return to;
}

// A copy of the file at `path` whose btrt box is a free box.
std::string without_btrt(std::string const& path, std::string const& to) {
  std::string file = orvex_test::read_text_file(path);
  std::size_t const at = file.find("btrt");
  EXPECT_NE(at, std::string::npos) << path;
  if (at != std::string::npos) file.replace(at, 4, "free");
  orvex_test::write_text_file(to, file);
  return to;
}

// The bit rates of the NAL HRD parameters of every SPS in a file's AVC
// track, as ffmpeg's header trace reads them.
std::vector<uint64_t> hrd_bit_rates(std::string const& path) {
  std::istringstream lines(orvex_test::run_command({"ffmpeg", "-nostdin", "-v", "info", "-i", path, "-c:v", "copy",
                                                    "-bsf:v", "trace_headers", "-f", "null", "-"})
                               .output);
  std::vector<uint64_t> rates;
  uint64_t scale = 0;
  for (std::string line; std::getline(lines, line);) {
    uint64_t const value = line.empty() ? 0 : std::strtoull(line.substr(line.rfind('=') + 1).c_str(), nullptr, 10);
    if (line.find(" bit_rate_scale ") != std::string::npos) scale = value;
    if (line.find(" bit_rate_value_minus1[0] ") != std::string::npos) rates.push_back((value + 1) << (6 + scale));
  }
  return rates;
}

uint64_t count_frames(std::string const& body, temp_dir_t const& dir, std::string const& name) {
  std::string const path = dir.file(name);
  orvex_test::write_text_file(path, body);
  auto const s = orvex_test::ffprobe_sections(path, "stream", "nb_read_frames", {"-count_frames"});
  return s.empty() ? 0 : std::stoull(s.front().at("nb_read_frames"));
}

class transcode_reference_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new temp_dir_t;
    // A long input for the transcode that runs beside the refusals, and a
    // reference whose SPS is wider than the encoder takes.
    orvex_test::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=30", "-ac", "2", "-ar", "48000",
                            "-c:a", "aac", media_->file("long.mp4")});
    orvex_test::run_ffmpeg({"-f", "lavfi", "-i", "color=size=8208x16:rate=25:duration=0.04", "-c:v", "libx264",
                            "-pix_fmt", "yuv420p", media_->file("ref_avc_8208.mp4")});
    // References whose levels allow more than 65,535 kbps: Main 5.1 with
    // NAL HRD parameters of its own (20 Mbit/s), and High 6.2.
    orvex_test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x96:rate=25:duration=0.4", "-c:v", "libx264",
                            "-profile:v", "main", "-level", "5.1", "-b:v", "2M", "-maxrate", "20M", "-bufsize", "20M",
                            "-x264-params", "nal-hrd=vbr", "-pix_fmt", "yuv420p", media_->file("ref_avc_51.mp4")});
    orvex_test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x96:rate=25:duration=0.4", "-c:v", "libx264",
                            "-profile:v", "high", "-level", "6.2", "-pix_fmt", "yuv420p", media_->file("ref_avc_62.mp4")});
    // Two pictures of 1000 seconds each (25 a second in the SPS): its
    // samples show some 7 bits a second.
    orvex_test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x96:rate=25:duration=0.08", "-c:v", "libx264",
                            "-profile:v", "main", "-pix_fmt", "yuv420p", media_->file("ref_avc_two.mp4")});
    orvex_test::run_ffmpeg({"-i", media_->file("ref_avc_two.mp4"), "-c", "copy", "-bsf:v",
                            "setts=ts=N*1000/TB:duration=1000/TB", media_->file("ref_avc_slow.mp4")});
    orvex_test::make_world_readable(media_->path_);
    server_ = new transcode_server_t(media_->path_);
  }
  static void TearDownTestSuite() {
    // No worker may have died on any request of the suite.
    EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos) << server_->error_log();
    delete server_;
    delete media_;
  }

  static http_answer_t transcode(std::string const& description, std::vector<std::string> const& extra = {}) {
    return curl(server_->url("/t/" + description + ".mp4"), extra);
  }

  static temp_dir_t* media_;
  static transcode_server_t* server_;
};

temp_dir_t* transcode_reference_test::media_ = nullptr;
transcode_server_t* transcode_reference_test::server_ = nullptr;

// A row per byte edit of a fixture reference: each is refused with what it
// refused, while a 30-second transcode in the same worker (held back by a
// slow client) runs on and completes whole. The unedited references of each
// kind still transcode.
TEST_F(transcode_reference_test, references_no_encoder_takes_are_refused_while_a_long_transcode_completes) {
  std::string const aac = "sample_entries/mp4a.mp4";
  // The AudioSpecificConfig's five bytes follow its descriptor's header.
  std::string const asc = std::string("\x05\x80\x80\x80\x05", 5);
  std::string const lpcm = "ref_lpcm.mov";
  std::string const avc = "ref_avc_160x96.mp4";
  auto out = [](char const* name) { return media_->file(name); };
  std::string const audio = fixture("audio_only.mp4");
  std::string const video = fixture("video_only.mp4");
  struct row_t {
    char const* name;
    std::string input, reference;
    int status;
    char const* log;
  } const rows[] = {
      {"reserved rate index 13", audio, edited(aac, asc, 0, {0x16, 0x90}, out("r13.mp4")), 415,
       "sampling frequency index 13 is reserved"},
      {"reserved rate index 14", audio, edited(aac, asc, 0, {0x17, 0x10}, out("r14.mp4")), 415,
       "sampling frequency index 14 is reserved"},
      // Index 15 with 24 bits of rate: 0, then 48000 and 50000 written out.
      {"escape-coded rate 0", audio, edited(aac, asc, 0, {0x17, 0x80, 0x00, 0x00, 0x10}, out("r0.mp4")), 415,
       "AudioSpecificConfig is damaged: its explicit sampling frequency is 0"},
      {"escape-coded 48000", audio, edited(aac, asc, 0, {0x17, 0x80, 0x5d, 0xc0, 0x10}, out("r48.mp4")), 415,
       "sampling frequency 48000 escape-coded"},
      {"escape-coded 50000", audio, edited(aac, asc, 0, {0x17, 0x80, 0x61, 0xa8, 0x10}, out("r50.mp4")), 415,
       "sampling frequency 50000 escape-coded"},
      {"channel configuration 0", audio, edited(aac, asc, 0, {0x11, 0x80}, out("c0.mp4")), 415,
       "mp4a reference: the AudioSpecificConfig is damaged: it ends inside its program config element"},
      {"channel configuration 15", audio, edited(aac, asc, 0, {0x11, 0xf8}, out("c15.mp4")), 415,
       "mp4a reference: the AudioSpecificConfig is damaged: channel configuration 15 is reserved"},
      // The sound description's 16.16 rate, and its channel count.
      {"lpcm rate 0", audio, edited(lpcm, "lpcm", 24, {0, 0, 0, 0}, out("l0.mov")), 415,
       "lpcm reference: a sample rate of 0"},
      {"lpcm 0 channels", audio, edited(lpcm, "lpcm", 16, {0, 0}, out("lc0.mov")), 415,
       "lpcm reference: a channel count of 0"},
      // btrt's average bit rate.
      {"btrt average 0", video, edited(avc, "btrt", 8, {0, 0, 0, 0}, out("b0.mp4")), 415,
       "avc1 reference: an average bit rate of 0"},
      {"pasp overflow", video, edited(avc, "pasp", 0, {0xff, 0xff, 0xff, 0x00}, out("p.mp4")), 415,
       "pixel aspect ratio 4294967040:1 stretches a 160x96 picture"},
      {"SPS wider than 8192", video, media_->file("ref_avc_8208.mp4"), 415, "picture size 8208x16"},
      {"aac", audio, fixture(aac), 200, ""},
      {"lpcm", audio, fixture(lpcm), 200, ""},
      {"avc", video, fixture(avc), 200, ""},
      {"jpeg", video, fixture("ref_jpeg_320x180.mov"), 200, ""},
  };
  // The long transcode: a slow client keeps it running while the rows are asked.
  http_answer_t long_answer;
  std::thread long_transcode([&] {
    long_answer = transcode(pipeline(media_->file("long.mp4"), "", fixture(aac)), {"--limit-rate", "64k"});
  });
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    std::size_t const from = server_->error_log().size();
    // The 320x180 video input is brought down to the AVC references' picture.
    http_answer_t const a = transcode(pipeline(r.input, r.input == video ? "resize(160,96)" : "", r.reference));
    EXPECT_EQ(a.status, r.status) << server_->error_log().substr(from);
    if (r.status != 200) {
      EXPECT_NE(server_->error_log().find(r.log, from), std::string::npos) << server_->error_log().substr(from);
    } else {
      EXPECT_EQ(a.curl_status, 0);
      EXPECT_GT(count_frames(a.body, *media_, "valid.mp4"), 0u);
    }
  }
  long_transcode.join();
  EXPECT_EQ(long_answer.status, 200);
  EXPECT_EQ(long_answer.curl_status, 0);
  // 30 s at 48 kHz in frames of 1024: the whole input, give or take the
  // coder's delay.
  EXPECT_GE(count_frames(long_answer.body, *media_, "long_out.mp4"), 29u * 48000 / 1024);
}

// A reference's btrt sets the output's rate at any rate its level allows,
// past what one 16-bit kbps field holds and with any average under its
// peak: the output keeps the reference's
// btrt, and the encoder's own SPS declares the peak in its HRD parameters
// beside the reference's SPS (20 Mbit/s). A rate beyond the level, or
// beyond every level, is the reference's fault.
TEST_F(transcode_reference_test, a_reference_sets_any_rate_its_level_allows) {
  std::string const video = fixture("video_only.mp4");
  std::string const main51 = media_->file("ref_avc_51.mp4");
  std::string const high62 = media_->file("ref_avc_62.mp4");
  auto out = [](char const* name) { return media_->file(name); };
  struct row_t {
    char const* name;
    std::string reference;
    uint32_t max, avg;
    int status;
    char const* log;
    uint64_t declared;  // the encoder's HRD bit rate, where the reference has HRD parameters
  } const rows[] = {
      {"80.5 Mbit/s peak at Main 5.1", with_btrt(main51, 80500000, 60000000, out("m51.mp4")), 80500000, 60000000,
       200, "", 80500000},
      {"200 Mbit/s at High 6.2", with_btrt(high62, 0, 200000000, out("h62.mp4")), 0, 200000000, 200, "", 0},
      // Averages under what the fields hold beside their multiplier's step
      // take the smallest step.
      {"3,999 bit/s beside a 200 Mbit/s peak at Main 5.1", with_btrt(main51, 200000000, 3999, out("m51_low.mp4")),
       200000000, 3999, 200, "", 200000000},
      {"999 bit/s without a peak", with_btrt(main51, 0, 999, out("m51_999.mp4")), 0, 999, 200, "", 0},
      // Without a btrt, samples that show under 1 kbps are aimed at 1 kbps.
      {"no btrt, samples of 7 bit/s", without_btrt(media_->file("ref_avc_slow.mp4"), out("slow_no_btrt.mp4")), 0,
       1000, 200, "", 0},
      {"beyond Main 5.1", with_btrt(main51, 0, 300000000, out("m51_over.mp4")), 0, 300000000, 415,
       "video_encoder_avc: bit rate 300000000/0 is beyond the 288000 kbps the reference's level 51 allows", 0},
      {"beyond every level", with_btrt(high62, 0xFFFFFFFF, 0xFFFFFFF0, out("h62_over.mp4")), 0xFFFFFFFF, 0xFFFFFFF0,
       415, "is beyond the 1200000 kbps the reference's level 62 allows", 0},
  };
  orvex_test::make_world_readable(media_->path_);
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    std::size_t const from = server_->error_log().size();
    http_answer_t const a = transcode(pipeline(video, "resize(160,96)", r.reference));
    ASSERT_EQ(a.status, r.status) << server_->error_log().substr(from);
    if (r.status != 200) {
      EXPECT_NE(server_->error_log().find(r.log, from), std::string::npos) << server_->error_log().substr(from);
      continue;
    }
    EXPECT_EQ(a.curl_status, 0);
    EXPECT_EQ(count_frames(a.body, *media_, "rated.mp4"), 100u);
    std::size_t const btrt = a.body.find("btrt");
    ASSERT_NE(btrt, std::string::npos);
    auto const u32 = [&](std::size_t at) {
      return uint32_t(uint8_t(a.body[at])) << 24 | uint32_t(uint8_t(a.body[at + 1])) << 16 |
             uint32_t(uint8_t(a.body[at + 2])) << 8 | uint8_t(a.body[at + 3]);
    };
    EXPECT_EQ(u32(btrt + 8), r.max);
    EXPECT_EQ(u32(btrt + 12), r.avg);
    if (r.declared != 0) {
      std::vector<uint64_t> const rates = hrd_bit_rates(media_->file("rated.mp4"));
      ASSERT_EQ(rates.size(), 2u);
      EXPECT_NEAR(double(rates[0]), 20e6, 64);
      EXPECT_NEAR(double(rates[1]), double(r.declared), 64);
    }
  }
}

// The request's parts that do not fit each other are its own mistake (400),
// said in words; so is a description index the reference lacks.
TEST_F(transcode_reference_test, requests_whose_parts_do_not_fit_are_bad_requests) {
  std::string const audio = fixture("audio_only.mp4");
  std::string const video = fixture("video_only.mp4");
  std::string const aac = fixture("sample_entries/mp4a.mp4");
  std::string const avc = fixture("ref_avc_160x96.mp4");
  struct row_t {
    char const* name;
    std::string description;
    char const* log;
  } const rows[] = {
      {"AAC track, AVC reference", pipeline(audio, "", avc),
       "the input's \"mp4a\" and the reference's \"avc1\": an audio track needs an audio reference"},
      {"AVC track, AAC reference", pipeline(video, "", aac),
       "the input's \"avc1\" and the reference's \"mp4a\": a video track needs a video reference"},
      {"span on audio", pipeline(audio, "", aac, "", ",(0,48000)"),
       "a decoder time span on the audio input \"mp4a\": spans cut video only"},
      {"description index", pipeline(video, "", avc, ",5"),
       "the encoder asks for sample description 5 of a reference that has 1"},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    std::size_t const from = server_->error_log().size();
    EXPECT_EQ(transcode(r.description).status, 400) << server_->error_log().substr(from);
    EXPECT_NE(server_->error_log().find(r.log, from), std::string::npos) << server_->error_log().substr(from);
  }
}

// Filter times the input never reaches (its last picture is at 50688 of
// 12800): the pictures found, and a warning naming the times met by none,
// by GET of a file and by POST alike.
TEST_F(transcode_reference_test, filter_times_past_the_end_answer_what_was_found_with_a_warning) {
  std::string const video = fixture("video_only.mp4");
  std::string const avc = fixture("ref_avc_160x96.mp4");
  std::vector<std::string> const post = {"-T", video, "-X", "POST", "-H", "Transfer-Encoding: chunked"};
  struct row_t {
    std::string filters;
    uint64_t frames;
    char const* warning;
  } const rows[] = {
      {"keyframe((25600,51200,60000)),resize(160,96)", 100,
       "keyframe filter: the input has no picture at 51200, 60000 (timescale 12800); no key frame was forced there"},
      {"pts((12800,51200)),resize(160,96)", 1,
       "pts filter: the input has no picture at 51200 (timescale 12800); nothing was output for it"},
  };
  for (auto const& r : rows) {
    for (bool const by_post : {false, true}) {
      SCOPED_TRACE(r.filters + (by_post ? " POST" : " GET"));
      std::size_t const from = server_->error_log().size();
      std::string const description =
          by_post ? "pipeline_v1(streaming_decoder(1),(" + r.filters + "),encoder((" + description_token(avc) + ")))"
                  : pipeline(video, r.filters, avc);
      http_answer_t const a = transcode(description, by_post ? post : std::vector<std::string>{});
      EXPECT_EQ(a.status, 200) << server_->error_log().substr(from);
      EXPECT_EQ(a.curl_status, 0);
      EXPECT_EQ(count_frames(a.body, *media_, "filtered.mp4"), r.frames);
      EXPECT_NE(server_->error_log().find(r.warning, from), std::string::npos) << server_->error_log().substr(from);
    }
  }
}

}  // namespace
