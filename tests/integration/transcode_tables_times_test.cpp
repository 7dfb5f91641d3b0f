// Sample tables whose times do not advance, samples written as lasting 0
// ticks, fragments without a tfdt or timed before 0 and tracks whose
// handler type does not
// match their description, through a real Apache at the level users run it,
// by GET of a file and by POST: damaged timing and mislabelled tracks are
// refused with what was refused, valid tables and ffmpeg's ismv play whole,
// every picture at the time ffprobe reads in the input.
#include "integration/transcode_server.hpp"
#include "zero_tick_edits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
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

void put_u32(std::string& b, std::size_t at, uint32_t v) {
  for (int i = 0; i != 4; ++i) b[at + std::size_t(i)] = char(v >> (24 - 8 * i));
}

// Where the only box of `type` starts (its size field).
std::size_t box_at(std::string const& b, std::string const& type) {
  std::size_t const at = b.find(type);
  EXPECT_NE(at, std::string::npos) << type;
  EXPECT_EQ(b.find(type, at + 1), std::string::npos) << type;
  return at == std::string::npos ? 0 : at - 4;
}

// A copy whose stts (ffmpeg's: one entry) gives every sample delta 0, or
// only the last when `last_only`: its entry split as two.
std::string with_zero_deltas(std::string b, bool last_only) {
  std::size_t const stts = box_at(b, "stts");
  EXPECT_EQ(u32_at(b, stts + 12), 1u) << "one stts entry expected";
  if (!last_only) {
    put_u32(b, stts + 20, 0);
    return b;
  }
  // Two entries in place of one: the box, and every box holding it, grows
  // by 8; chunk offsets move with the media data after the movie box.
  uint32_t const count = u32_at(b, stts + 16);
  std::string entry(8, '\0');
  put_u32(entry, 0, 1);
  put_u32(b, stts + 16, count - 1);
  b.insert(stts + 24, entry);
  put_u32(b, stts + 12, 2);
  put_u32(b, stts, u32_at(b, stts) + 8);
  for (char const* type : {"moov", "trak", "mdia", "minf", "stbl"}) {
    std::size_t const at = b.rfind(type, stts) - 4;
    put_u32(b, at, u32_at(b, at) + 8);
  }
  std::size_t const stco = box_at(b, "stco");
  for (uint32_t i = 0, n = u32_at(b, stco + 12); i != n; ++i) {
    std::size_t const at = stco + 16 + 4 * std::size_t(i);
    if (u32_at(b, at) > stts) put_u32(b, at, u32_at(b, at) + 8);
  }
  return b;
}

// A fragmented copy (ffmpeg's, durations in each tfhd and the trex) whose
// samples all last 0 ticks.
std::string with_zero_durations(std::string b) {
  std::size_t const trex = box_at(b, "trex");
  put_u32(b, trex + 20, 0);  // default_sample_duration
  for (std::size_t at = b.find("tfhd"); at != std::string::npos; at = b.find("tfhd", at + 1)) {
    uint32_t const flags = u32_at(b, at + 4) & 0xffffff;
    EXPECT_NE(flags & 0x08, 0u) << "a tfhd default duration expected";
    std::size_t field = at + 12;
    if (flags & 0x01) field += 8;
    if (flags & 0x02) field += 4;
    put_u32(b, field, 0);
  }
  for (std::size_t at = b.find("trun"); at != std::string::npos; at = b.find("trun", at + 1))
    EXPECT_EQ(u32_at(b, at + 4) & 0x100, 0u) << "no duration per sample expected";
  return b;
}

// The track's handler type (in its hdlr box, 8 bytes after the box type)
// changed from `from` to `to`.
std::string with_handler(std::string b, std::string const& from, std::string const& to) {
  std::size_t const at = box_at(b, "hdlr" + std::string(8, '\0') + from) + 4;
  b.replace(at + 12, 4, to);
  return b;
}

struct answer_t {
  int status = 0;
  std::string log;   // the lines the request added
  std::string path;  // the body, written out
};

class tables_times_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new temp_dir_t;
    auto const make = [](std::string const& name, std::vector<std::string> args) {
      args.push_back(media_->file(name));
      EXPECT_TRUE(orvex_test::run_ffmpeg(args)) << name;
      return orvex_test::read_text_file(media_->file(name));
    };
    auto const put = [](std::string const& name, std::string const& bytes) {
      orvex_test::write_text_file(media_->file(name), bytes);
    };
    std::vector<std::string> const video = {"-f", "lavfi", "-i", "testsrc=size=128x96:rate=25:duration=2",
                                            "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt",
                                            "yuv420p"};
    std::vector<std::string> const audio = {"-f", "lavfi", "-i", "sine=d=3", "-c:a", "aac"};
    std::string const progressive = make("progressive.mp4", video);
    std::string const fragmented =
        make("fragmented.mp4", orvex_test::joined(video, {"-movflags", "frag_keyframe+empty_moov+default_base_moof"}));
    std::string const sound = make("sound.mp4", audio);
    make("ref_avc.mp4", video);
    make("ref_aac.mp4", audio);
    make("ismv_aac.ismv", orvex_test::joined(audio, {"-f", "ismv"}));
    make("ismv_avc.ismv", orvex_test::joined(video, {"-f", "ismv"}));

    put("stts_zero.mp4", with_zero_deltas(progressive, false));
    put("stts_last_zero.mp4", with_zero_deltas(progressive, true));
    put("trun_zero.mp4", with_zero_durations(fragmented));
    // A track fragment's last picture of 0 ticks (ffmpeg writes the tfhd's
    // default: the run is given a duration per sample first): the next
    // fragment at its true time, at the picture's own decode time, a tick
    // before it; the last fragment's last picture.
    namespace e = orvex_test::zero_tick_edits;
    e::bytes_v const frag(fragmented.begin(), fragmented.end());
    uint32_t const d = e::default_duration(frag, 0, 1);
    auto const put_bytes = [&put](std::string const& name, e::bytes_v const& b) {
      put(name, std::string(b.begin(), b.end()));
    };
    put_bytes("trun_last_zero_then_true.mp4", e::with_last_zero_then(frag, 0, 1, 0));
    put_bytes("trun_last_zero_then_same.mp4", e::with_last_zero_then(frag, 0, 1, d));
    put_bytes("trun_last_zero_then_before.mp4", e::with_last_zero_then(frag, 0, 1, d + 1));
    put_bytes("trun_track_last_zero.mp4", e::with_last_zero(frag, 1, 1));
    // Five fragments (or more) of pictures and of sound, with the tfdt (an optional
    // box) left out: of every fragment, of all but the first, of the first
    // only; and a later tfdt that goes back to 0 after two without.
    std::string const pictures5 = make(
        "fragments.mp4", {"-f", "lavfi", "-i", "testsrc=size=128x96:rate=25:duration=2", "-c:v", "libx264",
                          "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", "-movflags",
                          "frag_keyframe+empty_moov+default_base_moof"});
    std::string const sound5 =
        make("sound_fragments.mp4", {"-f", "lavfi", "-i", "sine=d=2", "-c:a", "aac", "-frag_duration", "400000",
                                     "-movflags", "empty_moov+default_base_moof"});
    for (auto const& [name, bytes] : {std::pair{std::string("fragments"), pictures5},
                                      std::pair{std::string("sound_fragments"), sound5}}) {
      e::bytes_v const b(bytes.begin(), bytes.end());
      e::bytes_v none = b, first_only = b;
      std::vector<e::top_box_t> const top = e::boxes_of(b);
      std::size_t const moofs =
          std::size_t(std::count_if(top.begin(), top.end(), [](e::top_box_t const& box) { return box.type == "moof"; }));
      EXPECT_GE(moofs, 5u) << name;
      for (std::size_t n = 0; n != moofs; ++n) {
        none = e::without_tfdt(none, n, 1);
        if (n != 0) first_only = e::without_tfdt(first_only, n, 1);
      }
      put_bytes(name + "_no_tfdt.mp4", none);
      put_bytes(name + "_first_tfdt.mp4", first_only);
      put_bytes(name + "_later_tfdt.mp4", e::without_tfdt(b, 0, 1));
      put_bytes(name + "_tfdt_back.mp4", e::with_decode_time(e::without_tfdt(e::without_tfdt(b, 0, 1), 1, 1), 2, 1, 0));
    }
    put("vide_as_soun.mp4", with_handler(progressive, "vide", "soun"));
    put("soun_as_vide.mp4", with_handler(sound, "soun", "vide"));
    orvex_test::make_world_readable(media_->path_);
    server_ = new transcode_server_t(media_->path_, {}, {}, orvex_test::default_log_level);
  }
  static void TearDownTestSuite() {
    // No worker may have died on any request of the suite.
    EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos) << server_->error_log();
    delete server_;
    delete media_;
  }

  // A transcode of `input` with `reference`, by GET of the file (through
  // the server's HTTP when `over_http`) or by POST of its bytes.
  static answer_t transcode(std::string const& input, std::string const& reference, bool post, temp_dir_t& out,
                            bool over_http = false, std::string const& origin_url = {}) {
    std::string const encoder =
        "),(),encoder((" + description_token(media_->file(reference)) + ")))";
    std::string const source = !origin_url.empty() ? origin_url
                               : over_http         ? server_->url("/" + input)
                                                   : media_->file(input);
    std::string const pipeline = post ? "pipeline_v1(streaming_decoder(1" + encoder
                                      : "pipeline_v1(decoder((" + description_token(source) + ")" + encoder;
    std::vector<std::string> extra;
    if (post) extra = {"--data-binary", "@" + media_->file(input)};
    std::size_t const before = server_->error_log().size();
    http_answer_t const a = curl(server_->url("/t/" + pipeline + ".mp4"), extra);
    answer_t answer{a.status, server_->error_log().substr(before),
                    out.file(input + (post                   ? ".post"
                                      : !origin_url.empty() ? ".origin"
                                      : over_http           ? ".http"
                                                            : ".get"))};
    orvex_test::write_text_file(answer.path, a.body);
    return answer;
  }

  static temp_dir_t* media_;
  static transcode_server_t* server_;
};

temp_dir_t* tables_times_test::media_ = nullptr;
transcode_server_t* tables_times_test::server_ = nullptr;

// The frames ffprobe counts in a file, and their stream's duration in s.
std::pair<uint64_t, double> probe(std::string const& path) {
  auto const s = orvex_test::ffprobe_sections(path, "stream", "nb_read_frames,duration", {"-count_frames"});
  if (s.empty()) return {0, 0};
  std::string const n = s.front().at("nb_read_frames");
  std::string const d = s.front().at("duration");
  bool const counted = !n.empty() && n.find_first_not_of("0123456789") == std::string::npos;
  bool const timed = !d.empty() && d.find_first_not_of("0123456789.") == std::string::npos;
  return {counted ? std::stoull(n) : 0, timed ? std::stod(d) : 0};
}

struct row_t {
  char const* input;
  char const* reference;
  int status;
  uint64_t frames;   // of a 200 (0: as many as ffprobe reads in the input)
  char const* line;  // a refusal's result line holds it
};

void check(tables_times_test* /*unused*/, row_t const& row, answer_t const& a, std::string const& input_path) {
  EXPECT_EQ(a.status, row.status) << a.log;
  EXPECT_EQ(a.log.find("ORVEX_500"), std::string::npos) << a.log;
  if (row.status != 200) {
    EXPECT_NE(a.log.find(") returned: "), std::string::npos) << a.log;
    EXPECT_NE(a.log.find(row.line), std::string::npos) << a.log;
    return;
  }
  uint64_t const expected = row.frames != 0 ? row.frames : probe(input_path).first;
  EXPECT_EQ(probe(a.path).first, expected) << a.log;
}

// A picture's presentation time and how long it lasts, in seconds.
struct timed_t {
  double pts;
  double duration;
};

double seconds(orvex_test::ffprobe_fields_t const& f, char const* key) {
  auto const it = f.find(key);
  bool const given = it != f.end() && !it->second.empty() && it->second != "N/A";
  return given ? std::stod(it->second) : NAN;
}

// The video pictures of a file as ffprobe presents them, in presentation
// order from time 0: from its packets, or its decoded frames (`frames`).
std::vector<timed_t> pictures(std::string const& path, bool frames) {
  auto const s = orvex_test::ffprobe_sections(path, frames ? "frame" : "packet", "pts_time,duration_time",
                                              {"-select_streams", "v:0"});
  std::vector<timed_t> out;
  for (auto const& f : s) out.push_back({seconds(f, "pts_time"), seconds(f, "duration_time")});
  std::sort(out.begin(), out.end(), [](timed_t const& a, timed_t const& b) { return a.pts < b.pts; });
  double const first = out.empty() ? 0 : out.front().pts;
  for (timed_t& t : out) t.pts -= first;
  return out;
}

// The input's pictures as ffprobe presents them, each lasting until the
// next, the last as long as the one before.
std::vector<timed_t> as_presented(std::string const& path) {
  std::vector<timed_t> t = pictures(path, true);
  for (std::size_t i = 0; i + 1 < t.size(); ++i) t[i].duration = t[i + 1].pts - t[i].pts;
  if (t.size() >= 2) t.back().duration = t[t.size() - 2].duration;
  return t;
}

}  // namespace

// Decode times that never advance (every stts delta 0; in fragments,
// every duration 0) are damaged timing, refused before any picture on
// both roads; a table whose last sample alone lasts 0 ticks still plays.
TEST_F(tables_times_test, decode_times_that_do_not_advance_are_refused) {
  row_t const rows[] = {
      {"stts_zero.mp4", "ref_avc.mp4", 415, 0,
       "stts box: the sample at decode time 0 lasts 0 ticks, so the sample after it has the same decode time: "
       "decode times that do not increase are damaged"},
      {"trun_zero.mp4", "ref_avc.mp4", 415, 0,
       "trun box: the sample at decode time 0 lasts 0 ticks, so the sample after it has the same decode time"},
      {"stts_last_zero.mp4", "ref_avc.mp4", 200, 50, ""},
      {"progressive.mp4", "ref_avc.mp4", 200, 50, ""},
  };
  temp_dir_t out;
  for (row_t const& row : rows) {
    for (bool const post : {false, true}) {
      SCOPED_TRACE(std::string(row.input) + (post ? " by POST" : " by GET"));
      check(this, row, transcode(row.input, row.reference, post, out), media_->file(row.input));
    }
  }
}

// A picture written as lasting 0 ticks (a track fragment's last, the
// track's last in a fragment or an stts) keeps every picture at the time
// ffprobe reads in the input, by GET of a file, GET through HTTP and POST,
// without a warning: each lasts until the next, the last as long as the one
// before. The next fragment at its true time retimes no picture (no
// "output frame pts out of order"), and the track's last lasts more than a
// tick, with no warning that blames the input. A next fragment at the
// 0-tick picture's decode time or before is refused, not played.
TEST_F(tables_times_test, pictures_of_0_ticks_keep_every_time_or_are_refused) {
  struct zero_row_t {
    char const* input;
    char const* refusal;  // nullptr: plays
  } const rows[] = {
      {"fragmented.mp4", nullptr},
      {"trun_last_zero_then_true.mp4", nullptr},
      {"trun_track_last_zero.mp4", nullptr},
      {"stts_last_zero.mp4", nullptr},
      {"trun_last_zero_then_same.mp4",
       "lasts 0 ticks, so the sample after it has the same decode time: decode times that do not increase are "
       "damaged"},
      {"trun_last_zero_then_before.mp4", "lasts 0 ticks, and the track fragment after it starts before it"},
  };
  temp_dir_t out;
  for (zero_row_t const& row : rows) {
    std::vector<timed_t> const expected = row.refusal ? std::vector<timed_t>() : as_presented(media_->file(row.input));
    if (!row.refusal) {
      ASSERT_EQ(expected.size(), 50u) << row.input;
    }
    for (int road : {0, 1, 2}) {
      SCOPED_TRACE(std::string(row.input) + (road == 0 ? " by GET" : road == 1 ? " by GET through HTTP" : " by POST"));
      answer_t const a = transcode(row.input, "ref_avc.mp4", road == 2, out, road == 1);
      if (row.refusal) {
        EXPECT_EQ(a.status, 415) << a.log;
        EXPECT_NE(a.log.find("trun box: the sample at decode time "), std::string::npos) << a.log;
        EXPECT_NE(a.log.find(row.refusal), std::string::npos) << a.log;
        continue;
      }
      ASSERT_EQ(a.status, 200) << a.log;
      EXPECT_EQ(a.log, "");
      std::vector<timed_t> const got = pictures(a.path, false);
      ASSERT_EQ(got.size(), expected.size()) << a.log;
      for (std::size_t i = 0; i != got.size(); ++i) {
        EXPECT_NEAR(got[i].pts, expected[i].pts, 0.0005) << "picture " << i;
        EXPECT_NEAR(got[i].duration, expected[i].duration, 0.0005) << "picture " << i;
      }
    }
  }
}

// The packets of a file's first stream as ffprobe reads them: each one's
// presentation time and duration, in seconds as it prints them.
std::vector<std::string> packet_times(std::string const& path) {
  std::vector<std::string> out;
  for (auto const& p : orvex_test::ffprobe_sections(path, "packet", "pts_time,duration_time", {"-select_streams", "0"}))
    out.push_back(p.at("pts_time") + "+" + p.at("duration_time"));
  return out;
}

// Five fragments without a tfdt (the box is optional: a fragment without
// one starts where the one before ended), of pictures and of sound, with
// the tfdt left out of every fragment, of all but the first, or of the
// first only, play by every road (a file, an origin with and without
// Range, POST) as the input with its tfdts plays: the same packets at the
// same times, every picture at the time ffprobe reads in the input; a
// POST's second fragment, a chunk of its own, starts where the first ended
// and is not refused ("its decode time 0 lies before the end of the
// fragment before (5120)"). A tfdt that goes back after fragments timed by
// their durations alone is refused by every road.
TEST_F(tables_times_test, fragments_without_tfdt_play_alike_by_every_road) {
  temp_dir_t out;
  for (char const* name : {"fragments", "sound_fragments"}) {
    bool const video = name == std::string("fragments");
    std::string const reference = video ? "ref_avc.mp4" : "ref_aac.mp4";
    answer_t const written = transcode(name + std::string(".mp4"), reference, false, out);
    ASSERT_EQ(written.status, 200) << written.log;
    std::vector<std::string> const expected = packet_times(written.path);
    ASSERT_FALSE(expected.empty());
    for (char const* variant : {"_no_tfdt", "_first_tfdt", "_later_tfdt", "_tfdt_back"}) {
      std::string const input = name + std::string(variant) + ".mp4";
      bool const refused = variant == std::string("_tfdt_back");
      std::string const bytes = orvex_test::read_text_file(media_->file(input));
      // The independent reader reads the input's times as written.
      if (!refused) {
        EXPECT_EQ(packet_times(media_->file(input)), packet_times(media_->file(name + std::string(".mp4")))) << input;
      }
      for (int road : {0, 1, 2, 3}) {
        static char const* const roads[] = {" by GET", " by GET through HTTP", " by GET from an origin ignoring Range",
                                            " by POST"};
        SCOPED_TRACE(input + roads[road]);
        orvex_test::virtual_http_server_t no_ranges(bytes.size(), {{0, bytes}}, false);
        answer_t const a =
            transcode(input, reference, road == 3, out, road == 1, road == 2 ? no_ranges.url("/" + input) : "");
        if (refused) {
          EXPECT_EQ(a.status, 415) << a.log;
          EXPECT_NE(a.log.find(": its decode time 0 goes back (the fragment before starts at "), std::string::npos)
              << a.log;
          continue;
        }
        ASSERT_EQ(a.status, 200) << a.log;
        EXPECT_EQ(a.log, "");
        EXPECT_EQ(packet_times(a.path), expected);
        if (video) {
          std::vector<timed_t> const in = as_presented(media_->file(input));
          std::vector<timed_t> const got = pictures(a.path, false);
          ASSERT_EQ(in.size(), 50u);
          ASSERT_EQ(got.size(), in.size());
          for (std::size_t i = 0; i != got.size(); ++i) EXPECT_NEAR(got[i].pts, in[i].pts, 0.0005) << "picture " << i;
        }
      }
    }
  }
}

// ffmpeg's ismv: AAC whose first fragment starts before 0 (its tfxd time
// is negative: the encoder's priming) plays every frame from time 0, as
// ffprobe presents it: one frame (1024 samples at 44.1 kHz) more than the
// same sound in an mp4, whose edit list leaves the priming out. Its AVC
// plays whole.
TEST_F(tables_times_test, ismv_plays_whole) {
  temp_dir_t out;
  for (bool const post : {false, true}) {
    SCOPED_TRACE(post ? "by POST" : "by GET");
    answer_t const ismv = transcode("ismv_aac.ismv", "ref_aac.mp4", post, out);
    answer_t const mp4 = transcode("sound.mp4", "ref_aac.mp4", post, out);
    ASSERT_EQ(ismv.status, 200) << ismv.log;
    ASSERT_EQ(mp4.status, 200) << mp4.log;
    EXPECT_EQ(ismv.log, "");
    auto const [ismv_frames, ismv_seconds] = probe(ismv.path);
    auto const [mp4_frames, mp4_seconds] = probe(mp4.path);
    EXPECT_EQ(ismv_frames, mp4_frames + 1);
    EXPECT_NEAR(ismv_seconds - mp4_seconds, 1024 / 44100.0, 0.001);
    check(this, {"ismv_avc.ismv", "ref_avc.mp4", 200, 50, ""}, transcode("ismv_avc.ismv", "ref_avc.mp4", post, out),
          media_->file("ismv_avc.ismv"));
  }
}

// A track whose handler type says the other kind than its description
// (video relabelled sound and back), as input or reference, is named as
// the mismatch it is, as unknown handler types are.
TEST_F(tables_times_test, a_handler_type_that_does_not_match_its_description_is_named) {
  row_t const rows[] = {
      {"vide_as_soun.mp4", "ref_avc.mp4", 415, 0,
       "the input track's handler type \"soun\" does not hold its \"avc1\" samples (sample description 1; they need \"vide\")"},
      {"soun_as_vide.mp4", "ref_aac.mp4", 415, 0,
       "the input track's handler type \"vide\" does not hold its \"mp4a\" samples (sample description 1; they need \"soun\")"},
      {"progressive.mp4", "vide_as_soun.mp4", 415, 0,
       "the reference track's handler type \"soun\" does not hold its \"avc1\" samples (sample description 1; they need \"vide\")"},
      {"sound.mp4", "soun_as_vide.mp4", 415, 0,
       "the reference track's handler type \"vide\" does not hold its \"mp4a\" samples (sample description 1; they need \"soun\")"},
  };
  temp_dir_t out;
  for (row_t const& row : rows) {
    for (bool const post : {false, true}) {
      SCOPED_TRACE(std::string(row.input) + " with " + row.reference + (post ? " by POST" : " by GET"));
      check(this, row, transcode(row.input, row.reference, post, out), media_->file(row.input));
    }
  }
}
