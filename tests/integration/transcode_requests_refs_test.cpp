// Requests, references and inputs through a real Apache at the level users
// run it, by every road the media takes (a file, an origin with and without
// Range, a POST): valid media is served whatever muxer wrote it, damaged
// media is refused alike on every road with what was refused, and the
// request's own numbers are checked against what the codec takes.
#include "integration/transcode_server.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using orvex_test::curl;
using orvex_test::description_token;
using orvex_test::http_answer_t;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;
using orvex_test::virtual_http_server_t;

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

struct box_t {
  std::string type;
  std::size_t offset;
  std::size_t size;
};

// The top-level boxes of a file's bytes (32-bit sizes only, as our muxers
// write small files).
std::vector<box_t> top_level_boxes(std::string const& bytes) {
  std::vector<box_t> boxes;
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    auto const* p = reinterpret_cast<unsigned char const*>(bytes.data() + at);
    std::size_t const size = std::size_t(p[0]) << 24 | std::size_t(p[1]) << 16 | std::size_t(p[2]) << 8 | p[3];
    if (size < 8) break;
    boxes.push_back({bytes.substr(at + 4, 4), at, size});
    at += size;
  }
  return boxes;
}

uint64_t read_be(std::string const& bytes, std::size_t at, std::size_t n) {
  uint64_t value = 0;
  for (std::size_t i = 0; i != n; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

void write_be(std::string& bytes, std::size_t at, std::size_t n, uint64_t value) {
  for (std::size_t i = n; i-- != 0; value >>= 8) bytes[at + i] = static_cast<char>(value & 0xff);
}

// The bytes with `inserted` put in at `at`, the moof offsets of the
// trailing mfra's tfra boxes after it moved along.
std::string inserted_before(std::string const& bytes, std::size_t at, std::string const& inserted) {
  std::string out = bytes.substr(0, at) + inserted + bytes.substr(at);
  std::vector<box_t> const boxes = top_level_boxes(out);
  if (boxes.empty() || boxes.back().type != "mfra") return out;
  for (std::size_t t = boxes.back().offset + 8; t + 8 <= out.size();) {
    std::size_t const size = read_be(out, t, 4);
    if (size < 8) break;
    if (out.compare(t + 4, 4, "tfra") == 0) {
      bool const wide = out[t + 8] == 1;
      uint64_t const lengths = read_be(out, t + 16, 4);
      std::size_t const numbers = ((lengths >> 4 & 3) + 1) + ((lengths >> 2 & 3) + 1) + ((lengths & 3) + 1);
      std::size_t const field = wide ? 8 : 4;
      uint64_t const entries = read_be(out, t + 20, 4);
      for (uint64_t e = 0; e != entries; ++e) {
        std::size_t const offset_at = t + 24 + e * (2 * field + numbers) + field;
        uint64_t const moof = read_be(out, offset_at, field);
        if (moof >= at) write_be(out, offset_at, field, moof + inserted.size());
      }
    }
    t += size;
  }
  return out;
}

// The bytes with `to` written over the only occurrence of `from`.
std::string replaced_once(std::string bytes, std::string const& from, std::string const& to) {
  std::size_t const at = bytes.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(bytes.find(from, at + 1), std::string::npos) << from;
  if (at != std::string::npos) bytes.replace(at, from.size(), to);
  return bytes;
}

// The bytes with the track's handler type (in its hdlr box, 8 bytes after
// the box type) changed from `from` to `to`.
std::string with_handler(std::string bytes, std::string const& from, std::string const& to) {
  return replaced_once(std::move(bytes), "hdlr" + std::string(8, '\0') + from, "hdlr" + std::string(8, '\0') + to);
}

uint64_t count_frames(std::string const& body, temp_dir_t const& dir) {
  std::string const path = dir.file("answer.mp4");
  orvex_test::write_text_file(path, body);
  auto const s = orvex_test::ffprobe_sections(path, "stream", "nb_read_frames", {"-count_frames"});
  // An error body holds no stream (or one ffprobe cannot count).
  if (s.empty()) return 0;
  std::string const n = s.front().at("nb_read_frames");
  return n.find_first_not_of("0123456789") == std::string::npos && !n.empty() ? std::stoull(n) : 0;
}

struct row_t {
  char const* input;
  char const* reference;
  char const* filters;
  char const* encoder_args;
  int status;
  // The pictures of the answer: those of a 200, none for a refusal.
  uint64_t pictures;
  // What the log must hold: the request's result line names what was refused.
  char const* log;
};

class requests_refs_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new temp_dir_t;
    auto const fixture = [](std::string const& name) {
      return orvex_test::read_text_file(orvex_test::served_fixture(name));
    };
    auto const put = [](std::string const& name, std::string const& bytes) {
      orvex_test::write_text_file(media_->file(name), bytes);
    };
    for (char const* name : {"video_only.mp4", "audio_only.mp4", "ref_avc_160x96.mp4", "ref_jpeg_320x180.mov"})
      put(name, fixture(name));
    put("aac_ref.mp4", fixture("sample_entries/mp4a.mp4"));
    put("empty.mp4", "");
    put("one.mp4", std::string(1, '\0'));

    // References without a bit rate: ffmpeg's fragmented layout (no btrt),
    // its init segment alone, and progressive files of GStreamer's two
    // muxers and of ffmpeg with their btrt boxes made free boxes.
    std::string const frag = media_->file("frag.mp4");
    orvex_test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x96:rate=25:duration=2", "-c:v", "libx264",
                            "-pix_fmt", "yuv420p", "-movflags", "frag_keyframe+empty_moov", frag});
    std::string const frag_bytes = orvex_test::read_text_file(frag);
    EXPECT_EQ(frag_bytes.find("btrt"), std::string::npos);
    for (box_t const& box : top_level_boxes(frag_bytes)) {
      if (box.type != "moof") continue;
      put("init.mp4", frag_bytes.substr(0, box.offset));
      break;
    }
    for (char const* muxer : {"mp4mux", "qtmux"}) {
      std::string const made = media_->file(std::string("gst_") + muxer + "_btrt.mp4");
      orvex_test::command_result_t const r = orvex_test::run_command(
          {"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=25", "!",
           "video/x-raw,width=160,height=96,framerate=25/1", "!", "openh264enc", "!", "h264parse", "!", muxer, "!",
           "filesink", "location=" + made});
      EXPECT_EQ(r.status, 0) << r.output;
      put(std::string("gst_") + muxer + ".mp4", replaced_once(orvex_test::read_text_file(made), "btrt", "free"));
    }
    std::string const ref = fixture("ref_avc_160x96.mp4");
    put("ffmpeg_no_btrt.mp4", replaced_once(ref, "btrt", "free"));
    // Damaged btrt: an average of 0 beside the maximum it gives (96000).
    put("btrt_avg0.mp4", replaced_once(ref, std::string("\0\0\xdd\xe0", 4), std::string(4, '\0')));
    put("ref_vidX.mp4", with_handler(ref, "vide", "vidX"));

    // Inputs whose track handler type is unknown.
    put("vidX.mp4", with_handler(fixture("video_only.mp4"), "vide", "vidX"));
    put("souX.mp4", with_handler(fixture("audio_only.mp4"), "soun", "souX"));

    // A fragmented input of four 25-picture fragments with a styp before
    // the third: of its own 24 bytes, and with bit 30 of its size set (a
    // size past the input's end, over two fragments and the index).
    std::string const four = media_->file("four.mp4");
    orvex_test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x96:rate=25:duration=4", "-c:v", "libx264",
                            "-pix_fmt", "yuv420p", "-g", "25", "-movflags", "frag_keyframe+empty_moov+default_base_moof", four});
    std::string const four_bytes = orvex_test::read_text_file(four);
    std::size_t moofs = 0;
    for (box_t const& box : top_level_boxes(four_bytes)) {
      if (box.type != "moof" || ++moofs != 3) continue;
      std::string const styp = std::string("\0\0\0\x18styp", 8) + "msdh" + std::string(4, '\0') + "msdhmsix";
      styp_at_ = box.offset;
      std::string with_styp = inserted_before(four_bytes, box.offset, styp);
      put("styp.mp4", with_styp);
      // Cut off inside the third fragment's moof: a recording whose whole
      // fragments still play.
      put("styp_cut.mp4", with_styp.substr(0, box.offset + styp.size() + 100));
      with_styp[box.offset] = '\x40';
      put("styp_bit30.mp4", with_styp);
    }
    EXPECT_EQ(moofs, 4u);
    orvex_test::make_world_readable(media_->path_);
    server_ = new transcode_server_t(media_->path_, {}, {}, orvex_test::default_log_level);
  }
  static void TearDownTestSuite() {
    // No worker may have died on any request of the suite.
    EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos) << server_->error_log();
    delete server_;
    delete media_;
  }

  // The URL of a file of the media folder as the road reaches it (a POST
  // reads its input from the file); `origin` keeps the origin without
  // Range alive.
  static std::string reached(std::string const& name, road_t road, std::unique_ptr<virtual_http_server_t>& origin) {
    switch (road) {
      case road_t::file:
      case road_t::post: return media_->file(name);
      case road_t::origin: return server_->url("/" + name);
      case road_t::origin_without_range: {
        std::string const bytes = orvex_test::read_text_file(media_->file(name));
        origin = std::make_unique<virtual_http_server_t>(
            bytes.size(), std::vector<virtual_http_server_t::piece_t>{{0, bytes}}, false);
        return origin->url("/" + name);
      }
    }
    return {};
  }

  // The answer to a transcode of `input` (by the road) with `reference`
  // (by `reference_road`, a POST's reference by file), and the log lines
  // it added.
  static http_answer_t transcode(std::string const& input, road_t road, std::string const& reference,
                                 road_t reference_road, std::string const& filters, std::string const& encoder_args,
                                 std::string& log) {
    std::unique_ptr<virtual_http_server_t> input_origin;
    std::unique_ptr<virtual_http_server_t> reference_origin;
    std::string const encoder = "),(" + filters + "),encoder((" +
                                description_token(reached(reference, reference_road, reference_origin)) + ")" +
                                encoder_args + "))";
    std::string const input_url = reached(input, road, input_origin);
    std::vector<std::string> extra;
    if (road == road_t::post) extra = {"--data-binary", "@" + input_url};
    std::string const pipeline = road == road_t::post
                                     ? "pipeline_v1(streaming_decoder(1" + encoder
                                     : "pipeline_v1(decoder((" + description_token(input_url) + ")" + encoder;
    std::size_t const before = server_->error_log().size();
    http_answer_t answer = curl(server_->url("/t/" + pipeline + ".mp4"), extra);
    log = server_->error_log().substr(before);
    return answer;
  }

  // The row by the roads its input and reference take: its status, its
  // pictures, and a result line that names what was refused ("{styp}" in
  // it stands for where styp.mp4 has its styp); never a 500.
  static void check(row_t const& row, road_t road, road_t reference_road, temp_dir_t const& out) {
    SCOPED_TRACE(std::string(row.input) + " by " + name_of(road) + ", " + row.reference + " by " +
                 name_of(reference_road) + ", " + row.filters + row.encoder_args);
    std::string log;
    http_answer_t const a =
        transcode(row.input, road, row.reference, reference_road, row.filters, row.encoder_args, log);
    EXPECT_EQ(a.status, row.status) << log;
    EXPECT_EQ(count_frames(a.body, out), row.pictures) << log;
    if (row.status != 200) {
      std::string expected = row.log;
      if (std::size_t const at = expected.find("{styp}"); at != std::string::npos)
        expected.replace(at, 6, std::to_string(styp_at_));
      EXPECT_NE(log.find(") returned: "), std::string::npos) << log;
      EXPECT_NE(log.find(expected), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("ORVEX_500"), std::string::npos) << log;
  }

  static temp_dir_t* media_;
  static transcode_server_t* server_;
  static std::size_t styp_at_;  // where styp.mp4 has its styp
};

temp_dir_t* requests_refs_test::media_ = nullptr;
transcode_server_t* requests_refs_test::server_ = nullptr;
std::size_t requests_refs_test::styp_at_ = 0;

constexpr road_t every_road[] = {road_t::file, road_t::origin, road_t::origin_without_range, road_t::post};


// Inputs by every road, empty and 1-byte ones among them: refused with
// the same status and reason wherever they come from, and before any
// picture is answered.
TEST_F(requests_refs_test, inputs_are_answered_alike_on_every_road) {
  row_t const rows[] = {
      {"empty.mp4", "ref_avc_160x96.mp4", "", "", 415, 0, "is empty: 0 bytes hold no media"},
      {"one.mp4", "ref_avc_160x96.mp4", "", "", 415, 0, "returned: ORVEX_MISSING_PREAMBLE input: a box header is cut short"},
      {"vidX.mp4", "ref_avc_160x96.mp4", "resize(160,96)", "", 415, 0,
       "the input track's handler type \"vidX\" does not hold its \"avc1\" samples"},
      {"souX.mp4", "aac_ref.mp4", "", "", 415, 0,
       "the input track's handler type \"souX\" does not hold its \"mp4a\" samples"},
      // A size past the input's end over fragments: refused before any
      // picture, by the stream's reader as by a file's scan.
      {"styp_bit30.mp4", "ref_avc_160x96.mp4", "", "", 415, 0, "box at offset {styp}"},
      {"styp.mp4", "ref_avc_160x96.mp4", "", "", 200, 100, ""},
      {"styp_cut.mp4", "ref_avc_160x96.mp4", "", "", 200, 50, ""},
  };
  temp_dir_t out;
  for (row_t const& row : rows)
    for (road_t road : every_road) check(row, road, road_t::file, out);
}

// References without a bit rate (fragmented, an init segment alone, btrt
// left out) by every road a reference takes, with the input by file and
// by POST: a valid one is aimed at the rate its samples show; one with no
// samples says what it lacks (501); a damaged or empty one is refused.
TEST_F(requests_refs_test, references_without_a_bit_rate_are_served_and_damaged_ones_refused) {
  row_t const rows[] = {
      {"video_only.mp4", "frag.mp4", "resize(160,96)", "", 200, 100, ""},
      {"video_only.mp4", "gst_mp4mux.mp4", "resize(160,96)", "", 200, 100, ""},
      {"video_only.mp4", "gst_qtmux.mp4", "resize(160,96)", "", 200, 100, ""},
      {"video_only.mp4", "ffmpeg_no_btrt.mp4", "resize(160,96)", "", 200, 100, ""},
      {"video_only.mp4", "init.mp4", "resize(160,96)", "", 501, 0,
       "avc1 reference: no bit rate to aim at: it has no btrt box, and no samples of its description"},
      {"video_only.mp4", "btrt_avg0.mp4", "resize(160,96)", "", 415, 0,
       "avc1 reference: an average bit rate of 0 beside a maximum of 96000"},
      {"video_only.mp4", "empty.mp4", "resize(160,96)", "", 415, 0, "empty.mp4 is empty: 0 bytes hold no media"},
      {"video_only.mp4", "one.mp4", "resize(160,96)", "", 415, 0, "returned: ORVEX_MISSING_PREAMBLE reference: a box header is cut short"},
      {"video_only.mp4", "ref_vidX.mp4", "resize(160,96)", "", 415, 0,
       "the reference track's handler type \"vidX\" does not hold its \"avc1\" samples"},
  };
  temp_dir_t out;
  for (row_t const& row : rows)
    for (road_t reference_road : {road_t::file, road_t::origin, road_t::origin_without_range})
      for (road_t road : {road_t::file, road_t::post}) check(row, road, reference_road, out);
}

// The request's JPEG quality is checked against the 1 to 100 the encoder
// takes, by GET and POST; the ends of that range still encode.
TEST_F(requests_refs_test, jpeg_quality_outside_what_the_encoder_takes_is_a_bad_request) {
  row_t const rows[] = {
      {"video_only.mp4", "ref_jpeg_320x180.mov", "pts((0))", ",1,0", 400,
       0, "encoder quality 0: the JPEG encoder takes 1 to 100"},
      {"video_only.mp4", "ref_jpeg_320x180.mov", "pts((0))", ",1,101", 400, 0,
       "encoder quality 101: the JPEG encoder takes 1 to 100"},
      {"video_only.mp4", "ref_jpeg_320x180.mov", "pts((0))", ",1,4294967295", 400, 0,
       "encoder quality 4294967295: the JPEG encoder takes 1 to 100"},
      {"video_only.mp4", "ref_jpeg_320x180.mov", "pts((0))", ",1,1", 200, 1, ""},
      {"video_only.mp4", "ref_jpeg_320x180.mov", "pts((0))", ",1,100", 200, 1, ""},
  };
  temp_dir_t out;
  for (row_t const& row : rows)
    for (road_t road : {road_t::file, road_t::post}) check(row, road, road_t::file, out);
}

// An origin that closes the connection inside the body: the status stays
// 400, and the request's result line names what the origin did, not the
// bare code.
TEST_F(requests_refs_test, an_origin_cut_off_mid_body_is_named_in_the_result_line) {
  std::string const bytes = orvex_test::read_text_file(media_->file("video_only.mp4"));
  std::string const reference = description_token(media_->file("ref_avc_160x96.mp4"));
  for (bool const ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "with Range" : "without Range");
    virtual_http_server_t origin(bytes.size(), {{0, bytes}}, ranges);
    origin.cut_next_answer(4000);
    std::string const url = origin.url("/cut.mp4");
    std::size_t const before = server_->error_log().size();
    http_answer_t const a = curl(server_->url("/t/pipeline_v1(decoder((" + description_token(url) +
                                              ")),(resize(160,96)),encoder((" + reference + "))).mp4"));
    std::string const log = server_->error_log().substr(before);
    EXPECT_EQ(a.status, 400) << log;
    EXPECT_NE(log.find(") returned: ORVEX_IO_HTTP_ERROR 0 " + url + " ("), std::string::npos) << log;
    EXPECT_EQ(log.find("ORVEX_IO_HTTP_ERROR ORVEX_IO_HTTP_ERROR"), std::string::npos) << log;
  }
}

// An origin that drips the input below the least average speed is given up
// after the speed rule's 30 s, named so in the result line. (The wait is
// the rule's own; a busy machine only makes the origin slower.)
TEST_F(requests_refs_test, an_origin_too_slow_is_named_in_the_result_line) {
  std::string const bytes = orvex_test::read_text_file(media_->file("video_only.mp4"));
  virtual_http_server_t origin(bytes.size() + 1000000, {{0, bytes}}, true, 2000);
  std::string const url = origin.url("/slow.mp4");
  std::size_t const before = server_->error_log().size();
  http_answer_t const a = curl(server_->url("/t/pipeline_v1(decoder((" + description_token(url) +
                                            ")),(resize(160,96)),encoder((" +
                                            description_token(media_->file("ref_avc_160x96.mp4")) + "))).mp4"));
  std::string const log = server_->error_log().substr(before);
  EXPECT_EQ(a.status, 400) << log;
  EXPECT_NE(log.find(") returned: ORVEX_IO_HTTP_ERROR 0 " + url +
                     " (too slow: under 16384 bytes a second on average after 30000 ms)"),
            std::string::npos)
      << log;
}

}  // namespace
