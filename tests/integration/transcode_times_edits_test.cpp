// Times the filters make, edit lists and spans that select nothing, through
// a real Apache at the log level users run, by GET of a file and by POST of
// the same bytes: each answer's status and the line it leaves in the log.
#include "integration/transcode_server.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using orvex_test::curl;
using orvex_test::description_token;
using orvex_test::ffprobe_sections;
using orvex_test::http_answer_t;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;

uint32_t u32_at(std::string const& b, std::size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint8_t(b[at + 3]);
}

void put_u32(std::string& b, std::size_t at, uint64_t v) {
  for (int i = 0; i != 4; ++i) b[at + i] = char(uint8_t(v >> (24 - 8 * i)));
}

// Where the movie box starts (ffmpeg writes it after the media data, so
// that it can grow without moving a sample).
std::size_t moov_at(std::string const& file) {
  for (std::size_t at = 0; file.size() - at >= 8 && u32_at(file, at) >= 8; at += u32_at(file, at)) {
    if (file.compare(at + 4, 4, "moov") == 0) return at;
  }
  ADD_FAILURE() << "no moov";
  return 0;
}

struct edit_t {
  uint32_t duration;  // movie timescale
  int32_t media_time;
  int16_t rate = 1;
  int16_t fraction = 0;
};

// A copy of an ffmpeg file with one track whose edit list holds `edits`.
std::string with_edits(std::string file, std::vector<edit_t> const& edits) {
  std::size_t const moov = moov_at(file);
  std::size_t const elst = file.find("elst", moov) - 4;
  std::string body("elst\0\0\0\0", 8);
  body.resize(12);
  put_u32(body, 8, edits.size());
  for (edit_t const& e : edits) {
    std::string entry(12, '\0');
    put_u32(entry, 0, e.duration);
    put_u32(entry, 4, uint32_t(e.media_time));
    entry[8] = char(uint16_t(e.rate) >> 8);
    entry[9] = char(uint16_t(e.rate));
    entry[10] = char(uint16_t(e.fraction) >> 8);
    entry[11] = char(uint16_t(e.fraction));
    body += entry;
  }
  std::string box(4, '\0');
  put_u32(box, 0, 4 + body.size());
  box += body;
  int64_t const growth = int64_t(box.size()) - u32_at(file, elst);
  for (char const* type : {"moov", "trak", "edts"}) {
    std::size_t const at = file.find(type, moov) - 4;
    put_u32(file, at, uint64_t(int64_t(u32_at(file, at)) + growth));
  }
  file.replace(elst, u32_at(file, elst), box);
  return file;
}

// A copy whose every sample lasts `delta` ticks (one stts entry).
std::string with_sample_deltas(std::string file, uint32_t delta) {
  std::size_t const stts = file.find("stts", moov_at(file)) - 4;
  EXPECT_EQ(u32_at(file, stts + 12), 1u) << "one stts entry expected";
  put_u32(file, stts + 20, delta);
  return file;
}

struct row_t {
  char const* name;
  std::string input;    // a file in the served folder
  std::string span;     // the decoder's, ",(begin,end)", or empty
  std::string filters;
  bool jpeg = false;    // a JPEG reference, else the input as AVC reference
  int status = 200;
  std::string line;     // the log holds it (a 200's warning, a refusal's reason)
  int frames = 0;       // of a 200; 0: an init segment only
};

class transcode_times_edits_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new temp_dir_t;
    auto const clip = [](std::string const& out, char const* seconds, std::vector<std::string> extra) {
      std::vector<std::string> args = {"-f", "lavfi", "-i", std::string("testsrc=size=128x96:rate=25:duration=") + seconds,
                                       "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "25",
                                       "-pix_fmt", "yuv420p", "-use_editlist", "1"};
      args.insert(args.end(), extra.begin(), extra.end());
      args.push_back(root_->file(out));
      ASSERT_TRUE(orvex_test::run_ffmpeg(args)) << out;
    };
    // 4 s at the usual 12800, 10 s at 10^9, 5 s for a long edit list, and
    // 3 pictures at 90 kHz made to last almost 6.6 hours each.
    clip("clip.mp4", "4", {});
    clip("ns.mp4", "10", {"-video_track_timescale", "1000000000"});
    clip("five.mp4", "5", {});
    clip("three.mp4", "0.12", {"-video_track_timescale", "90000"});
    // B-frames with their composition offsets taken away (the ctts box made
    // a free box): presentation times are decode times, and the edit that
    // made up for the reorder delay now hides real pictures.
    clip("bframes.mp4", "2", {"-bf", "2"});
    std::string bframes = orvex_test::read_text_file(root_->file("bframes.mp4"));
    std::size_t const ctts = bframes.rfind("ctts");
    ASSERT_NE(ctts, std::string::npos);
    bframes.replace(ctts, 4, "free");
    orvex_test::write_text_file(root_->file("no_ctts.mp4"), bframes);
    std::string const clip_bytes = orvex_test::read_text_file(root_->file("clip.mp4"));
    // Its edit over the three (in ms) grows with them.
    orvex_test::write_text_file(
        root_->file("hours.mp4"),
        with_edits(with_sample_deltas(orvex_test::read_text_file(root_->file("three.mp4")), 0x7FFFFFFF),
                   {{71582789, 0}}));
    struct {
      char const* name;
      std::vector<edit_t> edits;
    } const lists[] = {
        {"dwell.mp4", {{1000, 0}, {1000, 12800, 0}, {1000, 12800}}},
        {"rate2.mp4", {{2000, 0, 2}}},
        {"rate_minus1.mp4", {{2000, 25600, -1}}},
        {"rate_half.mp4", {{2000, 0, 0, -32768}}},
        {"one_empty.mp4", {{1000, -1}}},
        {"minus2.mp4", {{2000, -2}}},
        {"empty_then_second.mp4", {{500, -1}, {1000, 12800}}},
        {"one_second.mp4", {{1000, 0}}},
    };
    for (auto const& l : lists) orvex_test::write_text_file(root_->file(l.name), with_edits(clip_bytes, l.edits));
    // 5000 edits of 1 ms (12 ticks) one after another from 0: only the
    // first 4096 play, 3.84 s of the 5.
    std::vector<edit_t> many;
    for (int32_t k = 0; k != 5000; ++k) many.push_back({1, 12 * k});
    orvex_test::write_text_file(root_->file("many_edits.mp4"),
                                with_edits(orvex_test::read_text_file(root_->file("five.mp4")), many));
    orvex_test::make_world_readable(root_->path_);
    server_ = new transcode_server_t(root_->path_, {}, {}, orvex_test::default_log_level);
  }
  static void TearDownTestSuite() {
    // No worker may have died on any request of the suite.
    EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos) << server_->error_log();
    delete server_;
    delete root_;
  }

  // The row by GET (posted false) or POST; the answer's body is kept in
  // output_.
  http_answer_t ask(row_t const& row, bool posted) {
    std::string const input = root_->file(row.input);
    std::string const reference = row.jpeg ? orvex_test::served_fixture("ref_jpeg_320x180.mov") : input;
    std::string const encoder = ",(" + row.filters + "),encoder((" + description_token(reference) + ")))";
    std::string const description =
        posted ? "pipeline_v1(streaming_decoder(1" + row.span + ")" + encoder
               : "pipeline_v1(decoder((" + description_token(input) + ")" + row.span + ")" + encoder;
    std::vector<std::string> extra;
    if (posted) extra = {"-T", input, "-X", "POST", "-H", "Transfer-Encoding: chunked"};
    http_answer_t answer = curl(server_->url("/t/" + description + ".mp4"), extra);
    output_ = out_.file("out" + std::to_string(++count_) + ".mp4");
    orvex_test::write_text_file(output_, answer.body);
    return answer;
  }

  // Each row by GET and by POST: its status, its line in the log (at the
  // level users run), and a 200's pictures as ffprobe counts them.
  void run(std::vector<row_t> const& rows) {
    for (row_t const& row : rows) {
      for (bool const posted : {false, true}) {
        SCOPED_TRACE(std::string(row.name) + (posted ? " POST" : " GET"));
        std::size_t const log_before = server_->error_log().size();
        http_answer_t const a = ask(row, posted);
        std::string const log = server_->error_log().substr(log_before);
        EXPECT_EQ(a.status, row.status) << log;
        if (!row.line.empty()) {
          EXPECT_NE(log.find(row.line), std::string::npos) << log;
        }
        if (row.status != 200) continue;
        if (row.line.empty()) {
          EXPECT_EQ(log, "");
        }
        if (row.frames == 0) {
          EXPECT_NE(a.body.find("moov"), std::string::npos);
          EXPECT_EQ(a.body.find("moof"), std::string::npos) << "an init segment only";
          continue;
        }
        auto const s = ffprobe_sections(output_, "stream", "nb_read_frames", {"-count_frames"});
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].at("nb_read_frames"), std::to_string(row.frames));
        EXPECT_EQ(orvex_test::ffmpeg_decode(output_).output, "");
      }
    }
  }

  // The output as ffprobe reads it: its time base, its duration and each
  // picture's time, "time_base duration: pts_time ...".
  std::string times() const {
    auto const stream = ffprobe_sections(output_, "stream", "time_base,duration");
    if (stream.size() != 1) return "no stream";
    std::string out = stream[0].at("time_base") + " " + stream[0].at("duration") + ":";
    for (auto const& p : ffprobe_sections(output_, "packet", "pts_time")) out += " " + p.at("pts_time");
    return out;
  }

  static temp_dir_t* root_;
  static transcode_server_t* server_;
  temp_dir_t out_;
  std::string output_;
  int count_ = 0;
};

temp_dir_t* transcode_times_edits_test::root_ = nullptr;
transcode_server_t* transcode_times_edits_test::server_ = nullptr;

}  // namespace

// Pictures 5 s apart at a timescale of 10^9 (5 * 10^9 ticks, past a
// sample's 32 bits) are written at 90 kHz, for AVC and JPEG alike; at the
// usual timescales the output keeps the input's. A picture that shows for
// almost 20 hours (three samples of almost 6.6 at 90 kHz, left alone by the
// interval) is written as two samples of the same picture.
TEST_F(transcode_times_edits_test, output_times_hold_every_gap_the_filters_make) {
  run({
      {"ns interval 5 s", "ns.mp4", "", "interval((5,1))", false, 200, "", 2},
      {"ns interval 5 s to JPEG", "ns.mp4", "", "interval((5,1))", true, 200, "", 2},
      {"ns every picture", "ns.mp4", "", "", false, 200, "", 250},
      {"usual timescale interval 1 s", "clip.mp4", "", "interval((1,1))", false, 200, "", 4},
      {"six hours a picture", "hours.mp4", "", "interval((1000000,1))", true, 200, "", 2},
  });
  for (bool const posted : {false, true}) {
    SCOPED_TRACE(posted ? "POST" : "GET");
    ASSERT_EQ(ask({"", "ns.mp4", "", "interval((5,1))", false, 200, "", 2}, posted).status, 200);
    EXPECT_EQ(times(), "1/90000 10.000000: 0.000000 5.000000");
    ASSERT_EQ(ask({"", "clip.mp4", "", "interval((2,1))", false, 200, "", 2}, posted).status, 200);
    EXPECT_EQ(times(), "1/12800 4.000000: 0.000000 2.000000");
    // 3 x (2^31 - 1) ticks: a sample of 2^32 - 1 and the rest.
    ASSERT_EQ(ask({"", "hours.mp4", "", "interval((1000000,1))", true, 200, "", 2}, posted).status, 200);
    EXPECT_EQ(times(), "1/90000 71582.788233: 0.000000 47721.858833");
  }
}

// Edit lists play as a player shows them or are refused naming the edit:
// a dwell and rates other than 1 are not supported (501), an edit list of
// one empty edit shows nothing (501), a media time of -2 is damaged (415).
// Edits at rate 1, with an empty edit before them, still play; of 5000
// edits the first 4096 play, and the log says so at the default level.
TEST_F(transcode_times_edits_test, edit_lists_play_as_shown_or_are_refused_naming_the_edit) {
  run({
      {"dwell", "dwell.mp4", "", "", false, 501,
       "edit list: edit 2 of 3 is a dwell (media rate 0) holding media time 12800 for 1000 (movie timescale): "
       "holding a picture is not supported"},
      {"rate 2", "rate2.mp4", "", "", false, 501,
       "edit list: edit 1 of 1 plays at media rate 2: only edits at rate 1 are supported"},
      {"rate -1", "rate_minus1.mp4", "", "", false, 501,
       "edit list: edit 1 of 1 plays at media rate -1: only edits at rate 1 are supported"},
      {"rate 0.5", "rate_half.mp4", "", "", false, 501,
       "edit list: edit 1 of 1 plays at media rate 0.5: only edits at rate 1 are supported"},
      {"one empty edit", "one_empty.mp4", "", "", false, 501,
       "edit list: its one edit is empty (media time -1) and shows none of the media: a track that presents "
       "nothing is not supported"},
      {"media time -2", "minus2.mp4", "", "", false, 415,
       "edit list: edit 1 of 1 has media time -2: no time in the media (only -1, an empty edit, lies below 0)"},
      {"empty edit then a second", "empty_then_second.mp4", "", "", false, 200, "", 25},
      {"one second", "one_second.mp4", "", "", false, 200, "", 25},
      {"5000 edits", "many_edits.mp4", "", "", false, 200,
       "mp4_sample_loader: edit list of 5000 edits: only the first 4096 are presented", 96},
  });
}

// Pictures an edit hides in a track whose times are not presentation times
// (B-frames without composition offsets) are named at the default level,
// by GET and POST: 49 of the 50 play, and the log says one went. The
// pictures the decoder retimes take times of the track's own: every
// packet's decode time rises, presented in the order decoded, and none
// falls in the same frame of the stream's rate as another (ffmpeg, which
// rescales to that rate, names such pairs).
TEST_F(transcode_times_edits_test, pictures_an_edit_hides_in_a_track_out_of_presentation_order_are_named) {
  for (bool const posted : {false, true}) {
    SCOPED_TRACE(posted ? "POST" : "GET");
    std::size_t const log_before = server_->error_log().size();
    http_answer_t const a = ask({"", "no_ctts.mp4", "", "", false, 200, "", 49}, posted);
    std::string const log = server_->error_log().substr(log_before);
    EXPECT_EQ(a.status, 200) << log;
    EXPECT_NE(log.find("video_edit_filter: 1 pictures were left out before an edit's start, in a track whose "
                       "times are not in presentation order"),
              std::string::npos)
        << log;
    auto const s = ffprobe_sections(output_, "stream", "nb_read_frames", {"-count_frames"});
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].at("nb_read_frames"), "49");
    auto const packets = ffprobe_sections(output_, "packet", "pts,dts");
    ASSERT_EQ(packets.size(), 49u);
    for (std::size_t i = 0; i != packets.size(); ++i) {
      EXPECT_EQ(packets[i].at("pts"), packets[i].at("dts")) << i;
      if (i != 0) {
        EXPECT_GT(std::stoll(packets[i].at("dts")), std::stoll(packets[i - 1].at("dts"))) << i;
      }
    }
    EXPECT_EQ(orvex_test::ffmpeg_decode(output_).output, "");
  }
}

// Spans and filters that select nothing are the request's words not
// fitting (400, naming them); a span past the media plays nothing and says
// so (200, an init segment only); valid spans still play.
TEST_F(transcode_times_edits_test, spans_that_select_nothing_say_so) {
  run({
      {"decoder span ends before it begins", "clip.mp4", ",(25600,12800)", "", false, 400,
       "the decoder's span (25600,12800) ends before it begins: it selects nothing"},
      {"empty decoder span", "clip.mp4", ",(12800,12800)", "", false, 400,
       "the decoder's span (12800,12800) is empty: it selects nothing"},
      {"timespan ends before it begins", "clip.mp4", "", "timespan((25600,0))", false, 400,
       "timespan((25600,0)) ends before it begins: it selects nothing"},
      {"disjoint timespans", "clip.mp4", "", "timespan((0,12800)),timespan((25600,38400))", false, 400,
       "timespan((25600,38400)) shares no time with timespan((0,12800)): together they select nothing"},
      {"timespan outside the decoder's span", "clip.mp4", ",(0,12800)", "timespan((25600,38400))", false, 400,
       "timespan((25600,38400)) shares no time with the decoder's span (0,12800): together they select nothing"},
      {"interval of denominator 0", "clip.mp4", "", "interval((1,0))", false, 400,
       "interval((1,0)): a denominator of 0 is no length of time"},
      {"decoder span past the media", "clip.mp4", ",(1280000,2560000)", "", false, 200,
       "decoder span: the input has no picture from 1280000 to 2560000 (timescale 12800); nothing was output", 0},
      {"timespan past the media", "clip.mp4", "", "timespan((1280000,2560000))", false, 200,
       "timespan filter: the input has no picture from 1280000 to 2560000 (timescale 12800); nothing was output",
       0},
      {"decoder span", "clip.mp4", ",(12800,25600)", "", false, 200, "", 25},
      {"overlapping timespans", "clip.mp4", "", "timespan((0,25600)),timespan((12800,38400))", false, 200, "", 25},
      {"timespan inside the decoder's span", "clip.mp4", ",(0,38400)", "timespan((12800,25600))", false, 200, "",
       25},
  });
}
