// Whole transcodes through a real Apache: pipelines over local, HTTP and data
// inputs, every video filter, the audio encoders and a POSTed stream, with
// each answer checked by readers nobody here wrote.
#include "integration/transcode_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using orvex_test::curl;
using orvex_test::description_token;
using orvex_test::ffprobe_fields_t;
using orvex_test::ffmpeg_rms_level;
using orvex_test::ffprobe_sections;
using orvex_test::http_answer_t;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;

std::string fixture(std::string const& name) { return orvex_test::served_fixture(name); }

std::string base64(std::vector<uint8_t> const& bytes) {
  static char const digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= uint32_t(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= bytes[i + 2];
    out += digits[v >> 18 & 63];
    out += digits[v >> 12 & 63];
    out += i + 1 < bytes.size() ? digits[v >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? digits[v & 63] : '=';
  }
  return out;
}

std::string pipeline(std::string const& input, std::string const& filters, std::string const& reference,
                     std::string const& encoder_args = "", std::string const& decoder_args = "") {
  return "pipeline_v1(decoder((" + description_token(input) + ")" + decoder_args + "),(" + filters + "),encoder((" +
         description_token(reference) + ")" + encoder_args + "))";
}

std::string streaming_pipeline(std::string const& track, std::string const& filters, std::string const& reference) {
  return "pipeline_v1(streaming_decoder(" + track + "),(" + filters + "),encoder((" +
         description_token(reference) + ")))";
}

// The luma plane of the first picture, as ffmpeg decodes it.
std::string first_picture_luma(std::string const& path) {
  return orvex_test::run_command({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-frames:v", "1", "-f", "rawvideo",
                                  "-pix_fmt", "gray", "-"})
      .output;
}

// The top-level boxes of a file, in order.
std::vector<std::string> top_level_boxes(std::vector<uint8_t> const& bytes) {
  std::vector<std::string> types;
  for (size_t at = 0; bytes.size() - at >= 8;) {
    uint64_t size = uint64_t(bytes[at]) << 24 | uint64_t(bytes[at + 1]) << 16 | uint64_t(bytes[at + 2]) << 8 |
                    bytes[at + 3];
    types.emplace_back(reinterpret_cast<char const*>(&bytes[at + 4]), 4);
    if (size < 8 || size > bytes.size() - at) {
      types.push_back("<bad size>");
      break;
    }
    at += size;
  }
  return types;
}

// The parameter sets of the first avcC record in a file: the record's four
// header bytes, then each SPS and PPS as raw bytes.
struct avcC_record_t {
  std::vector<uint8_t> header;
  std::vector<std::vector<uint8_t>> sps, pps;
};

avcC_record_t read_avcC(std::vector<uint8_t> const& file) {
  avcC_record_t record;
  std::string const text(file.begin(), file.end());
  size_t const at = text.find("avcC");
  if (at == std::string::npos || at < 4) return record;
  size_t const box_size = size_t(file[at - 4]) << 24 | size_t(file[at - 3]) << 16 | size_t(file[at - 2]) << 8 |
                          file[at - 1];
  if (box_size < 15 || box_size - 4 > file.size() - at) return record;
  std::vector<uint8_t> const body(file.begin() + at + 4, file.begin() + at - 4 + box_size);
  record.header.assign(body.begin(), body.begin() + 4);
  size_t pos = 5;
  auto sets = [&](size_t count, std::vector<std::vector<uint8_t>>& out) {
    for (size_t i = 0; i != count && pos + 2 <= body.size(); ++i) {
      size_t const n = size_t(body[pos]) << 8 | body[pos + 1];
      pos += 2;
      if (n > body.size() - pos) return;
      out.emplace_back(body.begin() + pos, body.begin() + pos + n);
      pos += n;
    }
  };
  if (pos < body.size()) sets(body[pos++] & 0x1f, record.sps);
  if (pos < body.size()) sets(body[pos++], record.pps);
  return record;
}

class transcode_media_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new temp_dir_t;
    std::filesystem::copy_file(fixture("video_only.mp4"), root_->file("video_only.mp4"));
    server_ = new transcode_server_t(root_->path_);
  }
  static void TearDownTestSuite() {
    // No worker may have died on any request of the suite.
    EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos) << server_->error_log();
    delete server_;
    delete root_;
  }

  // GETs the description (or POSTs with `extra`) and keeps the body in a file.
  http_answer_t transcode(std::string const& description, std::vector<std::string> const& extra = {}) {
    http_answer_t answer = curl(server_->url("/t/" + description + ".mp4"), extra);
    output_ = out_.file("out" + std::to_string(++count_) + ".mp4");
    orvex_test::write_text_file(output_, answer.body);
    return answer;
  }

  // A fragmented MP4 answer: the header, an init segment, then fragments.
  void expect_fragmented_mp4(http_answer_t const& a) {
    EXPECT_EQ(a.status, 200) << server_->error_log();
    EXPECT_EQ(a.curl_status, 0);
    EXPECT_EQ(a.headers.count("x-transcode"), 1u);
    std::vector<std::string> const boxes = top_level_boxes({a.body.begin(), a.body.end()});
    ASSERT_GE(boxes.size(), 4u);
    EXPECT_EQ(boxes[0], "ftyp");
    size_t const moof = std::find(boxes.begin(), boxes.end(), "moof") - boxes.begin();
    EXPECT_EQ(std::count(boxes.begin(), boxes.begin() + moof, "moov"), 1);
    ASSERT_LT(moof, boxes.size()) << "no fragment";
    for (size_t i = moof; i < boxes.size(); ++i) EXPECT_EQ(boxes[i], (i - moof) % 2 == 0 ? "moof" : "mdat") << i;
    EXPECT_EQ((boxes.size() - moof) % 2, 0u);
  }

  // The one stream of the output, frames counted.
  ffprobe_fields_t stream(std::string const& entries) { return stream_of(output_, entries); }
  static ffprobe_fields_t stream_of(std::string const& path, std::string const& entries) {
    auto const s = ffprobe_sections(path, "stream", entries, {"-count_frames"});
    return s.size() == 1 ? s[0] : ffprobe_fields_t{};
  }

  // ffmpeg, GStreamer and mp4box.js read the H.264 output without a complaint.
  void expect_clean_h264() {
    auto const ff = orvex_test::ffmpeg_decode(output_);
    EXPECT_EQ(ff.status, 0);
    EXPECT_EQ(ff.output, "");
    auto const gst = orvex_test::gstreamer_decode_h264(output_);
    EXPECT_EQ(gst.status, 0) << gst.output;
    if (auto const box = orvex_test::mp4box_check(output_)) {
      EXPECT_EQ(box->status, 0) << box->output;
      EXPECT_NE(box->output.find("\"fragmented\":true"), std::string::npos) << box->output;
    }
  }

  static temp_dir_t* root_;
  static transcode_server_t* server_;
  temp_dir_t out_;
  std::string output_;
  int count_ = 0;
};

temp_dir_t* transcode_media_test::root_ = nullptr;
transcode_server_t* transcode_media_test::server_ = nullptr;

}  // namespace

// The same clip from a file, from the server itself over HTTP and inline in a
// data URL: every reader takes the output, which carries the reference's
// codec record with the encoder's parameter sets beside its own.
TEST_F(transcode_media_test, video_from_file_http_and_data_url) {
  std::string const reference = fixture("ref_avc_160x96.mp4");
  std::vector<uint8_t> const small = temp_dir_t::read_file(fixture("avc_main.mp4"));
  // An origin that ignores Range, serving a file smaller than the first
  // piece read: it answers 200 with the whole file.
  std::string const whole = orvex_test::read_text_file(fixture("video_only.mp4"));
  orvex_test::virtual_http_server_t no_ranges(whole.size(), {{0, whole}}, false);
  struct row_t {
    char const* name;
    std::string input;
    int frames;
    char const* duration;
  } const rows[] = {
      {"file", fixture("video_only.mp4"), 100, "4.000000"},
      {"http", server_->url("/video_only.mp4"), 100, "4.000000"},
      {"http ignoring Range", no_ranges.url("/video_only.mp4"), 100, "4.000000"},
      {"data", "data:video/mp4;base64," + base64(small), 5, "0.200000"},
  };
  avcC_record_t const ref = read_avcC(temp_dir_t::read_file(reference));
  ASSERT_EQ(ref.sps.size(), 1u);
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    http_answer_t const a = transcode(pipeline(r.input, "resize(160,96)", reference));
    expect_fragmented_mp4(a);
    ffprobe_fields_t const s = stream("codec_name,codec_tag_string,width,height,nb_read_frames,duration");
    EXPECT_EQ(s.at("codec_tag_string"), "avc1");
    EXPECT_EQ(s.at("width"), "160");
    EXPECT_EQ(s.at("height"), "96");
    EXPECT_EQ(s.at("nb_read_frames"), std::to_string(r.frames));
    EXPECT_EQ(s.at("duration"), r.duration);
    expect_clean_h264();
    avcC_record_t const out = read_avcC({a.body.begin(), a.body.end()});
    EXPECT_EQ(out.header, ref.header);
    ASSERT_GE(out.sps.size(), 1u);
    EXPECT_EQ(out.sps[0], ref.sps[0]);
    EXPECT_LE(out.sps.size(), 2u);
    ASSERT_GE(out.pps.size(), 1u);
    EXPECT_EQ(out.pps[0], ref.pps[0]);
    EXPECT_LE(out.pps.size(), 2u);
  }
}

// A file padded past the first 64 KiB piece read with a free box, served
// by an origin that ignores Range.
std::vector<orvex_test::virtual_http_server_t::piece_t> padded(std::string const& file, uint64_t& size) {
  uint32_t const free_size = 70000;
  std::string const header = {0, static_cast<char>(free_size >> 16), static_cast<char>(free_size >> 8 & 0xff),
                              static_cast<char>(free_size & 0xff), 'f', 'r', 'e', 'e'};
  size = file.size() + free_size;
  return {{0, file}, {file.size(), header}};
}

// Origins without a length or at fault. One that ignores Range and sends no
// length (close-delimited or chunked) is read as it sends: 200, by GET (the
// input) and by POST (the encoder's reference, read by URL). One that
// answers a range other than the one asked for is the input's fault: 400,
// never a 500.
TEST_F(transcode_media_test, origins_without_a_length_or_answering_another_range) {
  using framing_t = orvex_test::virtual_http_server_t::framing_t;
  std::string const reference = fixture("ref_avc_160x96.mp4");
  uint64_t video_size = 0;
  uint64_t ref_size = 0;
  auto const video = padded(orvex_test::read_text_file(fixture("video_only.mp4")), video_size);
  auto const ref = padded(orvex_test::read_text_file(reference), ref_size);
  std::vector<std::string> const post = {"-T", fixture("av_fragmented.mp4"), "-X", "POST", "-H",
                                         "Transfer-Encoding: chunked"};
  for (framing_t const framing : {framing_t::close, framing_t::chunked}) {
    SCOPED_TRACE(static_cast<int>(framing));
    orvex_test::virtual_http_server_t input(video_size, video, false);
    orvex_test::virtual_http_server_t ref_origin(ref_size, ref, false);
    input.send_without_length(framing);
    ref_origin.send_without_length(framing);
    expect_fragmented_mp4(transcode(pipeline(input.url("/v.mp4"), "resize(160,96)", reference)));
    EXPECT_EQ(stream("nb_read_frames").at("nb_read_frames"), "100");
    expect_fragmented_mp4(transcode(streaming_pipeline("1", "resize(160,96)", ref_origin.url("/r.mp4")), post));
    EXPECT_EQ(stream("nb_read_frames").at("nb_read_frames"), "100");
  }
  std::string const elsewhere = orvex_test::scripted_http_server_t::answer(
      "HTTP/1.1 206 Partial Content", "Content-Range: bytes 100-199/200000\r\n", std::string(100, 'x'));
  orvex_test::scripted_http_server_t origins({{elsewhere}, {elsewhere}});
  EXPECT_EQ(transcode(pipeline(origins.url("/v.mp4"), "", reference)).status, 400) << server_->error_log();
  EXPECT_EQ(transcode(streaming_pipeline("1", "", origins.url("/r.mp4")), post).status, 400);
}

// An origin that answers in 64 KiB blocks, as a block cache does, gives the
// transcode of one that answers the ranges asked, with as many requests; one
// whose total is twice the file's length is the input's fault: 400 with the
// reason in the error log.
TEST_F(transcode_media_test, block_cache_origins_and_a_wrong_total) {
  std::string const reference = fixture("ref_avc_160x96.mp4");
  uint64_t size = 0;
  auto const video = padded(orvex_test::read_text_file(fixture("video_only.mp4")), size);
  std::vector<int> requests;
  std::vector<uint64_t> sent;
  // Blocks of 48 KiB: the first 64 KiB read comes as two, the whole file.
  for (uint64_t const block : {0, 49152}) {
    SCOPED_TRACE(block);
    orvex_test::virtual_http_server_t origin(size, video, true);
    origin.answer_in_blocks(block);
    expect_fragmented_mp4(transcode(pipeline(origin.url("/v.mp4"), "resize(160,96)", reference)));
    EXPECT_EQ(stream("nb_read_frames").at("nb_read_frames"), "100");
    requests.push_back(origin.requests());
    sent.push_back(origin.bytes_sent());
  }
  EXPECT_EQ(requests[0], requests[1]);
  EXPECT_GT(sent[1], sent[0]) << "no answer was larger than asked";

  // A fragmented file is read to the end the total gives.
  uint64_t fragmented_size = 0;
  auto const fragmented = padded(orvex_test::read_text_file(fixture("av_fragmented.mp4")), fragmented_size);
  orvex_test::virtual_http_server_t twice(fragmented_size, fragmented, true);
  twice.announce_total(2 * fragmented_size);
  EXPECT_EQ(transcode(pipeline(twice.url("/f.mp4"), "resize(160,96)", reference)).status, 400);
  EXPECT_NE(server_->error_log().find("returned: ORVEX_IO_HTTP_ERROR HTTP answer for a range not asked for"),
            std::string::npos)
      << server_->error_log();
}

// An origin that does not know its total yet ("bytes A-B/*") is read as one
// without a length: a progressive and a fragmented file play whole, and a
// reference read by URL serves a POST. A total that is no number is the
// origin's fault: 400 with the line in the error log, never the 415 of
// damaged media.
TEST_F(transcode_media_test, origins_of_unknown_or_malformed_total) {
  std::string const reference = fixture("ref_avc_160x96.mp4");
  for (char const* name : {"video_only.mp4", "av_fragmented.mp4"}) {
    SCOPED_TRACE(name);
    uint64_t size = 0;
    auto const pieces = padded(orvex_test::read_text_file(fixture(name)), size);
    orvex_test::virtual_http_server_t origin(size, pieces, true);
    origin.announce_total_text("*");
    expect_fragmented_mp4(transcode(pipeline(origin.url("/live.mp4"), "resize(160,96)", reference)));
    EXPECT_EQ(stream("nb_read_frames").at("nb_read_frames"), "100");
  }
  // The encoder's reference, read by URL for a POST.
  uint64_t ref_size = 0;
  auto const ref = padded(orvex_test::read_text_file(reference), ref_size);
  orvex_test::virtual_http_server_t ref_origin(ref_size, ref, true);
  ref_origin.announce_total_text("*");
  std::vector<std::string> const post = {"-T", fixture("av_fragmented.mp4"), "-X", "POST", "-H",
                                         "Transfer-Encoding: chunked"};
  expect_fragmented_mp4(transcode(streaming_pipeline("1", "resize(160,96)", ref_origin.url("/r.mp4")), post));
  EXPECT_EQ(stream("nb_read_frames").at("nb_read_frames"), "100");
  uint64_t size = 0;
  auto const pieces = padded(orvex_test::read_text_file(fixture("av_fragmented.mp4")), size);
  orvex_test::virtual_http_server_t origin(size, pieces, true);
  origin.announce_total_text("x147488");
  EXPECT_EQ(transcode(pipeline(origin.url("/f.mp4"), "resize(160,96)", reference)).status, 400);
  EXPECT_NE(server_->error_log().find("returned: ORVEX_IO_HTTP_ERROR HTTP answer with a malformed Content-Range: "
                                      "bytes 0-65535/x147488 (asked for bytes=0-65535)"),
            std::string::npos)
      << server_->error_log();
}

// A fragmented file POSTed in chunked transfer: read as the chain pulls it,
// its second fragment on the first one's timeline.
TEST_F(transcode_media_test, posted_fragmented_stream) {
  std::vector<std::string> const post = {"-T", fixture("av_fragmented.mp4"), "-X", "POST", "-H",
                                         "Transfer-Encoding: chunked"};
  expect_fragmented_mp4(transcode(streaming_pipeline("1", "resize(160,96)", fixture("ref_avc_160x96.mp4")), post));
  ffprobe_fields_t const s = stream("width,height,nb_read_frames,start_time,duration");
  EXPECT_EQ(s.at("width"), "160");
  EXPECT_EQ(s.at("height"), "96");
  EXPECT_EQ(s.at("nb_read_frames"), "100");
  EXPECT_EQ(s.at("start_time"), "0.000000");
  EXPECT_EQ(s.at("duration"), "4.000000");
  // One picture every 40 ms throughout, across the input's fragments.
  auto const packets = ffprobe_sections(output_, "packet", "duration");
  ASSERT_EQ(packets.size(), 100u);
  for (auto const& p : packets) EXPECT_EQ(p.at("duration"), "512");
  expect_clean_h264();

  expect_fragmented_mp4(
      transcode(streaming_pipeline("2", "", fixture("sample_entries/mp4a.mp4")), post));
  EXPECT_EQ(stream("codec_name").at("codec_name"), "aac");
  EXPECT_EQ(orvex_test::ffmpeg_decode(output_).output, "");
}

// ffmpeg's fragmented files whose movie box lists the first fragment's
// samples, with no mfra (a recording cut off before its end) or an empty
// one (smooth streaming): every frame is read by a GET, not only the movie
// box's ten.
TEST_F(transcode_media_test, indexless_fragmented_files_give_every_frame) {
  for (char const* name : {"moov_frag_no_trailer.mp4", "moov_frag_isml.mp4"}) {
    SCOPED_TRACE(name);
    std::filesystem::copy_file(std::string(ORVEX_FRAGMENT_LAYOUTS_DIR "/") + name, root_->file(name),
                               std::filesystem::copy_options::overwrite_existing);
    orvex_test::make_world_readable(root_->path_);
    expect_fragmented_mp4(transcode(pipeline(root_->file(name), "resize(160,96)", fixture("ref_avc_160x96.mp4"))));
    EXPECT_EQ(stream("nb_read_frames").at("nb_read_frames"), "50");
  }
}

// The pictures of a clip made by make-edit-lists.sh as ffmpeg presents a
// file: the number each one shows, and its time in seconds.
struct shown_t {
  std::vector<int> numbers;
  std::vector<double> times;
};

shown_t shown_pictures(std::string const& path) {
  shown_t shown;
  std::string const raw = orvex_test::run_command({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-fps_mode",
                                                   "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"})
                              .output;
  std::size_t const width = 128, height = 96, frame = width * height * 3 / 2;
  for (std::size_t at = 0; raw.size() - at >= frame; at += frame) {
    // Eight bars of 16 columns, the lowest bit left: light is 1.
    double bars[8] = {};
    for (std::size_t i = 0; i != width * height; ++i) bars[i % width / 16] += static_cast<uint8_t>(raw[at + i]);
    int number = 0;
    for (int b = 0; b != 8; ++b)
      if (bars[b] / (16 * height) > 125) number |= 1 << b;
    shown.numbers.push_back(number);
  }
  for (auto const& f : ffprobe_sections(path, "frame", "pts_time")) shown.times.push_back(std::stod(f.at("pts_time")));
  return shown;
}

// The numbers of the runs [first, last] given, in order.
std::vector<int> numbers(std::vector<std::pair<int, int>> const& runs) {
  std::vector<int> out;
  for (auto const& [first, last] : runs)
    for (int n = first; n <= last; ++n) out.push_back(n);
  return out;
}

// Clips with edit lists give, by GET and by POST, the pictures ffmpeg
// presents, at its times from where the first edit starts: every edit's
// media time and duration, the second edit's pictures right after the
// first's; an empty edit still starts the track late. A span selects by
// the output's times.
TEST_F(transcode_media_test, edit_lists_give_the_pictures_players_show) {
  struct row_t {
    char const* name;
    std::string span;          // in the track's timescale, 12800
    std::size_t count;         // of the pictures expected
    std::vector<int> numbers;  // empty: those ffmpeg presents from the file
    double start;              // the output's first time
  } const rows[] = {
      {"no_edits.mp4", "", 150, {}, 0},
      {"source.mp4", "", 150, {}, 0},
      {"empty_edit.mp4", "", 150, {}, 0.5},
      {"two_edits.mp4", "", 50, {}, 0},
      // The edit starts at 0.3 s, within the picture shown from 0.28 s.
      {"trimmed.mp4", "", 67, {}, 0.32},
      // 0.8 s to 1.2 s of the output: the end of the first edit, the start
      // of the second.
      {"two_edits.mp4", ",(10240,15360)", 10, numbers({{20, 24}, {100, 104}}), 0.8},
  };
  for (row_t const& row : rows) {
    std::string const input = root_->file(row.name);
    std::filesystem::copy_file(std::string(ORVEX_EDIT_LISTS_DIR "/") + row.name, input,
                               std::filesystem::copy_options::overwrite_existing);
    orvex_test::make_world_readable(root_->path_);
    shown_t const played = shown_pictures(input);
    std::vector<int> const expected = row.numbers.empty() ? played.numbers : row.numbers;
    ASSERT_EQ(expected.size(), row.count) << row.name;
    std::vector<std::string> const post = {"-T", input, "-X", "POST", "-H", "Transfer-Encoding: chunked"};
    for (bool const posted : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + row.span + (posted ? " POST" : " GET"));
      expect_fragmented_mp4(posted ? transcode(streaming_pipeline("1" + row.span, "", input), post)
                                   : transcode(pipeline(input, "", input, "", row.span)));
      shown_t const out = shown_pictures(output_);
      ASSERT_EQ(out.numbers.size(), expected.size());
      // The coder blurs a bar of a picture here and there (most after a
      // cut): most pictures read as their number, and nearly all within
      // 16 of it, never as pictures a second away (a wrong edit, or the
      // pictures of the wrong second).
      std::size_t same = 0, near = 0;
      for (std::size_t k = 0; k != expected.size(); ++k) {
        same += out.numbers[k] == expected[k];
        near += std::abs(out.numbers[k] - expected[k]) <= 16;
      }
      EXPECT_GE(same * 10, expected.size() * 7) << testing::PrintToString(out.numbers);
      EXPECT_GE(near * 100, expected.size() * 95) << testing::PrintToString(out.numbers);
      ASSERT_EQ(out.times.size(), expected.size());
      EXPECT_NEAR(out.times[0], row.start, 1e-3);
      // ffmpeg's times for the same pictures, moved to the output's start.
      if (row.numbers.empty()) {
        for (std::size_t k = 0; k != out.times.size(); ++k)
          EXPECT_NEAR(out.times[k] - out.times[0], played.times[k] - played.times[0], 1e-3) << k;
      }
      expect_clean_h264();
    }
  }
}

// Sound with an edit list, by GET and POST: ffmpeg's priming edit is
// dropped as before, and two edits of a second each give two seconds.
TEST_F(transcode_media_test, edit_lists_give_the_sound_players_play) {
  for (char const* name : {"audio.mp4", "audio_two_edits.mp4"}) {
    std::string const input = root_->file(name);
    std::filesystem::copy_file(std::string(ORVEX_EDIT_LISTS_DIR "/") + name, input,
                               std::filesystem::copy_options::overwrite_existing);
    orvex_test::make_world_readable(root_->path_);
    double const played = std::stod(stream_of(input, "duration").at("duration"));
    std::vector<std::string> const post = {"-T", input, "-X", "POST", "-H", "Transfer-Encoding: chunked"};
    std::string const reference = fixture("sample_entries/mp4a.mp4");
    for (bool const posted : {false, true}) {
      SCOPED_TRACE(std::string(name) + (posted ? " POST" : " GET"));
      expect_fragmented_mp4(posted ? transcode(streaming_pipeline("1", "", reference), post)
                                   : transcode(pipeline(input, "", reference)));
      // Up to the coder's last frames more.
      double const duration = std::stod(stream("duration").at("duration"));
      EXPECT_GE(duration, played);
      EXPECT_LE(duration, played + 0.07);
      EXPECT_EQ(orvex_test::ffmpeg_decode(output_).output, "");
    }
  }
}

// Edit lists by GET of a file and by POST give what ffprobe shows: the same
// two seconds of sound whether the track's timescale is its sample rate or
// twice it; an edit list that lies wholly past the media shows none of it,
// the input's fault (415, with the reason), for video and sound alike; one
// edit past the media beside one that plays shows what the other covers,
// and the log names the one left out.
TEST_F(transcode_media_test, edit_lists_at_any_timescale_and_past_the_media) {
  struct row_t {
    char const* name;
    bool sound;
    int status;
    std::string frames_or_log;  // a 200's video frames (empty for sound), else the refusal in the log
  } const rows[] = {
      {"audio_two_edits.mp4", true, 200, ""},
      {"audio_two_edits_96k.mp4", true, 200, ""},
      {"partly_past_end.mp4", false, 200, "25"},
      {"past_end.mp4", false, 415,
       "returned: ORVEX_415 edit list shows none of the media: every edit starts at or after its end at 6 s "
       "(the first at 600 s)"},
      {"audio_past_end.mp4", true, 415,
       "returned: ORVEX_415 edit list shows none of the media: every edit starts at or after its end at "},
  };
  for (row_t const& row : rows) {
    std::string const input = root_->file(row.name);
    std::filesystem::copy_file(std::string(ORVEX_EDIT_LISTS_DIR "/") + row.name, input,
                               std::filesystem::copy_options::overwrite_existing);
    orvex_test::make_world_readable(root_->path_);
    std::string const reference = row.sound ? fixture("sample_entries/mp4a.mp4") : input;
    std::vector<std::string> const post = {"-T", input, "-X", "POST", "-H", "Transfer-Encoding: chunked"};
    for (bool const posted : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (posted ? " POST" : " GET"));
      std::size_t const log_before = server_->error_log().size();
      http_answer_t const a = posted ? transcode(streaming_pipeline("1", "", reference), post)
                                     : transcode(pipeline(input, "", reference));
      std::string const log = server_->error_log().substr(log_before);
      if (row.status != 200) {
        EXPECT_EQ(a.status, row.status) << log;
        EXPECT_NE(log.find(row.frames_or_log), std::string::npos) << log;
        continue;
      }
      expect_fragmented_mp4(a);
      if (row.sound) {
        // ffprobe's two seconds, up to the coder's last frames more.
        double const duration = std::stod(stream("duration").at("duration"));
        EXPECT_GE(duration, 2.0);
        EXPECT_LE(duration, 2.07);
        continue;
      }
      EXPECT_EQ(stream_of(input, "nb_read_frames").at("nb_read_frames"), row.frames_or_log);
      EXPECT_EQ(stream("nb_read_frames").at("nb_read_frames"), row.frames_or_log);
      EXPECT_NE(log.find("edit list: 1 of 2 edits start at or after the media's end at 6 s and show nothing"),
                std::string::npos)
          << log;
    }
  }
}

// A recording cut off inside a fragment, POSTed: the frames of the movie box
// and of every complete fragment, and one warning naming the bytes left
// out. A last box of size 0 runs to the end of the body.
TEST_F(transcode_media_test, posted_recording_cut_off_inside_a_fragment) {
  std::string const file =
      orvex_test::read_text_file(std::string(ORVEX_FRAGMENT_LAYOUTS_DIR "/") + "moov_frag_no_trailer.mp4");
  // The movie box lists the first ten frames; four fragments of ten follow.
  std::vector<std::pair<std::size_t, std::size_t>> moofs;
  std::size_t last_box = 0;
  for (std::size_t at = 0; at + 8 <= file.size();) {
    std::size_t size = 0;
    for (std::size_t i = 0; i != 4; ++i) size = size << 8 | static_cast<uint8_t>(file[at + i]);
    if (file.compare(at + 4, 4, "moof") == 0) moofs.emplace_back(at, size);
    last_box = at;
    at += size;
  }
  ASSERT_EQ(moofs.size(), 4u);
  std::string to_end = file;
  to_end.replace(last_box, 4, std::string(4, '\0'));
  struct row_t {
    char const* what;
    std::string body;
    int frames;
    std::string warning;
  };
  auto const left_out = [&](std::size_t size, std::size_t start) {
    return "incomplete fragment left out: " + std::to_string(size - start) + " bytes at offset " +
           std::to_string(start);
  };
  std::size_t const inside_first = moofs[0].first + 20;
  std::size_t const inside_mdat = moofs[1].first + moofs[1].second + 30;
  row_t const rows[] = {
      {"inside the first moof", file.substr(0, inside_first), 10, left_out(inside_first, moofs[0].first)},
      {"inside the third fragment's mdat", file.substr(0, inside_mdat), 20, left_out(inside_mdat, moofs[1].first)},
      {"a last box of size 0", to_end, 50, ""},
  };
  for (row_t const& r : rows) {
    SCOPED_TRACE(r.what);
    std::string const body = out_.file("body" + std::to_string(count_) + ".mp4");
    orvex_test::write_text_file(body, r.body);
    std::size_t const log_before = server_->error_log().size();
    expect_fragmented_mp4(transcode(streaming_pipeline("1", "resize(160,96)", fixture("ref_avc_160x96.mp4")),
                                    {"-T", body, "-X", "POST", "-H", "Transfer-Encoding: chunked"}));
    EXPECT_EQ(stream("nb_read_frames").at("nb_read_frames"), std::to_string(r.frames));
    std::string const log = server_->error_log().substr(log_before);
    std::size_t warnings = 0;
    for (std::size_t at = 0; (at = log.find("incomplete fragment left out", at)) != std::string::npos; ++at) ++warnings;
    EXPECT_EQ(warnings, r.warning.empty() ? 0u : 1u) << log;
    if (!r.warning.empty()) {
      EXPECT_NE(log.find(r.warning), std::string::npos) << log;
    }
  }
}

// The same recording cut off inside a fragment (still being written, or
// interrupted): a GET gives the movie box's frames and those of every whole
// fragment, and the log names the bytes left out. A cut inside its first
// moof and one inside a later moof are both cuts: neither is refused (415)
// as missing bytes or as sample data beyond the end of the input.
TEST_F(transcode_media_test, a_recording_cut_off_inside_a_fragment_gives_its_whole_fragments) {
  std::vector<uint8_t> const whole =
      orvex_test::temp_dir_t::read_file(std::string(ORVEX_FRAGMENT_LAYOUTS_DIR "/") + "moov_frag_no_trailer.mp4");
  std::vector<std::size_t> moofs;
  for (std::size_t at = 0; whole.size() - at >= 8;) {
    if (std::string(reinterpret_cast<char const*>(&whole[at + 4]), 4) == "moof") moofs.push_back(at);
    at += std::size_t(whole[at]) << 24 | std::size_t(whole[at + 1]) << 16 | std::size_t(whole[at + 2]) << 8 | whole[at + 3];
  }
  ASSERT_EQ(moofs.size(), 4u);
  for (std::size_t const moof : {0, 2}) {
    SCOPED_TRACE(moof);
    std::size_t const cut = moofs[moof] + 100;
    std::string const name = "cut" + std::to_string(moof) + ".mp4";
    orvex_test::write_text_file(root_->file(name), std::string(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
    orvex_test::make_world_readable(root_->path_);
    expect_fragmented_mp4(transcode(pipeline(root_->file(name), "resize(160,96)", fixture("ref_avc_160x96.mp4"))));
    EXPECT_EQ(stream("nb_read_frames").at("nb_read_frames"), std::to_string(10 * (moof + 1)));
    EXPECT_NE(server_->error_log().find("mp4_sample_loader: incomplete fragment left out: 100 bytes at offset " +
                                        std::to_string(moofs[moof])),
              std::string::npos);
  }
}

// Each video filter once, all but the JPEG row encoded at the reference's
// 160x96. The input is 100 frames at 25 fps in a 1/12800 timescale.
TEST_F(transcode_media_test, video_filters) {
  std::string const input = fixture("video_only.mp4");
  std::string const avc = fixture("ref_avc_160x96.mp4");
  std::string seven_logos;
  for (int i = 0; i != 7; ++i) seven_logos += ",grayscale_logo(logo.png,10,10)";
  struct row_t {
    std::string filters;
    std::string reference;
    std::string encoder_args;
    char const* codec;
    char const* size;  // width x height
    size_t frames;
    char const* first_pts;
    std::vector<std::string> key_pts;  // pictures that must be key frames, besides the first
    std::string decoder_args = "";
  } const rows[] = {
      {"resize(160,96,16,8,128,80)", avc, "", "h264", "160x96", 100, "0", {}},
      {"resize(80,48),tile(2,2)", avc, "", "h264", "160x96", 25, "0", {}},
      {"resize(160,96),grayscale_logo(logo.png,10,10)", avc, "", "h264", "160x96", 100, "0", {}},
      {"resize(160,96),keyframe((30720,12800))", avc, "", "h264", "160x96", 100, "0", {"12800", "30720"}},
      {"resize(160,96),pts((0,2560,5120))", avc, "", "h264", "160x96", 3, "0", {}},
      {"resize(160,96),timespan((12800,25600))", avc, "", "h264", "160x96", 25, "12800", {}},
      // The decoder clause's span: the same cut, straight after the decoder.
      {"resize(160,96)", avc, "", "h264", "160x96", 50, "12800", {}, ",(12800,38400)"},
      // A JPEG thumbnail a second: every picture is a key frame.
      {"interval((1,1)),resize(64,48)", fixture("sample_entries/jpeg.mov"), ",1,50", "mjpeg", "64x48", 4, "0",
       {"0", "12800", "25600", "38400"}},
      // Pictures smaller than the JPEG reference: the track says their size,
      // and every picture decodes whole (not as two fields of the reference).
      {"interval((1,1)),resize(64,64)", fixture("ref_jpeg_320x180.mov"), "", "mjpeg", "64x64", 4, "0", {}},
      // Seven logos after a resize count at the resize's size and fit the
      // filters' memory.
      {"interval((1,1)),resize(1920,1080)" + seven_logos, fixture("ref_jpeg_320x180.mov"), "", "mjpeg",
       "1920x1080", 4, "0", {}},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.filters + r.decoder_args);
    expect_fragmented_mp4(transcode(pipeline(input, r.filters, r.reference, r.encoder_args, r.decoder_args)));
    ffprobe_fields_t const s = stream("codec_name,width,height");
    EXPECT_EQ(s.at("codec_name"), r.codec);
    EXPECT_EQ(s.at("width") + "x" + s.at("height"), r.size);
    EXPECT_EQ(orvex_test::ffmpeg_decode(output_).output, "");
    auto const frames = ffprobe_sections(output_, "frame", "pts,key_frame");
    ASSERT_EQ(frames.size(), r.frames);
    EXPECT_EQ(frames[0].at("pts"), r.first_pts);
    EXPECT_EQ(frames[0].at("key_frame"), "1");
    std::vector<std::string> keys;
    for (auto const& f : frames)
      if (f.at("key_frame") == "1") keys.push_back(f.at("pts"));
    for (auto const& pts : r.key_pts) EXPECT_NE(std::find(keys.begin(), keys.end(), pts), keys.end()) << pts;
  }
}

// Filters whose pictures would pass the memory a description may hold are
// refused before the input is read: two resizes to 8K.
TEST_F(transcode_media_test, filters_beyond_their_picture_memory_are_a_bad_request) {
  http_answer_t const a = transcode(pipeline(root_->file("missing.mp4"), "resize(8192,4320),resize(8192,4320)",
                                             fixture("ref_jpeg_320x180.mov")));
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(server_->error_log().find("bytes of pictures, more than the 402653184 a description may"),
            std::string::npos);
}

// The placement rectangle of a resize: the picture inside, black around it.
TEST_F(transcode_media_test, resize_places_the_picture_in_its_rectangle) {
  expect_fragmented_mp4(
      transcode(pipeline(fixture("video_only.mp4"), "resize(160,96,16,8,128,80)", fixture("ref_avc_160x96.mp4"))));
  std::string const luma = first_picture_luma(output_);
  ASSERT_EQ(luma.size(), 160u * 96u);
  auto at = [&](int x, int y) { return static_cast<uint8_t>(luma[static_cast<size_t>(y) * 160 + x]); };
  for (auto [x, y] : {std::pair{2, 2}, {157, 2}, {2, 93}, {157, 93}, {80, 3}, {8, 48}})
    EXPECT_LT(at(x, y), 24) << x << "," << y;  // black, give or take the coding
  int bright = 0;
  for (int y = 12; y < 84; ++y)
    for (int x = 20; x < 140; ++x) bright += at(x, y) > 64;
  EXPECT_GT(bright, 72 * 120 / 2);  // the test pattern, mostly bright
}

// Picture sizes from a description or a reference are made or refused as a
// bad request, never a server error: NV12 pictures are made of 2x2 blocks, so
// a resize to an odd or empty side is refused when the description is read;
// an odd placement, a one-pixel crop and the tiniest sizes are made.
TEST_F(transcode_media_test, odd_and_tiny_picture_sizes_are_made_or_refused_as_bad_requests) {
  std::string const input = fixture("video_only.mp4");
  std::string const avc = fixture("ref_avc_160x96.mp4");
  std::string const jpeg = fixture("ref_jpeg_320x180.mov");
  struct row_t {
    std::string input, filters, reference;
    int status;
    char const* size_or_log;  // width x height of the output, or the refusal's text
  } const rows[] = {
      {input, "resize(3,5)", avc, 400, "resize(3,5): width and height must be even and at least 2"},
      {input, "resize(1,2)", avc, 400, "resize(1,2): width and height must be even and at least 2"},
      {input, "resize(33,17)", jpeg, 400, "resize(33,17): width and height must be even and at least 2"},
      {input, "resize(4097,3)", jpeg, 400, "resize(4097,3): width and height must be even and at least 2"},
      {input, "tile(0,1)", jpeg, 400, "tile(0,1): columns and rows must be at least 1"},
      {input, "grayscale_logo(logo.png,0,0,20,10)", avc, 400,
       "grayscale_logo: luma key minimum 20 is above the maximum 10"},
      // An odd-sized monochrome reference: its chroma format is refused first.
      {input, "pts((0)),resize(32,16)", fixture("ref_avc_gray_33x17.mp4"), 501,
       "monochrome (4:0:0) references are not encoded"},
      // Known before decoding to be larger than the AVC reference's picture.
      {input, "resize(320,180)", avc, 400,
       "the filters make 320x180 pictures, larger than the reference's 160x96 picture"},
      // Two frames each. An AVC output keeps the reference's size, the
      // picture top-left on black.
      {input, "pts((0,512)),resize(2,2)", avc, 200, "160x96"},
      {input, "pts((0,512)),resize(2,2)", jpeg, 200, "2x2"},
      {input, "pts((0,512)),resize(2,4320)", jpeg, 200, "2x4320"},
      // An odd row with an odd height; a crop one pixel wide, one pixel high.
      {input, "pts((0,512)),resize(160,96,0,1,160,95)", avc, 200, "160x96"},
      {input, "pts((0,512)),resize(160,96,3,5,1,1)", avc, 200, "160x96"},
      // A picture so narrow that the scaled logo would have no rows.
      {fixture("avc_12x12.mp4"), "resize(160,96),grayscale_logo(logo.png,0,0)", avc, 200, "160x96"},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.filters);
    http_answer_t const a = transcode(pipeline(r.input, r.filters, r.reference));
    EXPECT_EQ(a.status, r.status) << server_->error_log();
    if (a.status != r.status) continue;
    if (r.status != 200) {
      EXPECT_NE(server_->error_log().find(r.size_or_log), std::string::npos) << server_->error_log();
      continue;
    }
    expect_fragmented_mp4(a);
    ffprobe_fields_t const s = stream("width,height");
    EXPECT_EQ(s.at("width") + "x" + s.at("height"), r.size_or_log);
    EXPECT_EQ(orvex_test::ffmpeg_decode(output_).output, "");
  }
}

// A refusal's status is the request's or the input's, and its log line says
// what was found: a web page where the input should be, an input larger than
// the AVC reference with nothing to bring it down. An input as large as the
// reference still transcodes.
TEST_F(transcode_media_test, refusals_say_what_they_found) {
  std::string const page = "<!DOCTYPE html>\n<html><body>Not here</body></html>\n";
  orvex_test::write_text_file(root_->file("page.html"), page);
  std::string const avc = fixture("ref_avc_160x96.mp4");
  struct row_t {
    std::string input, reference;
    int status;
    std::string log;
  } const rows[] = {
      // Apache's error log doubles the backslash of the escaped line feed.
      {server_->url("/page.html"), avc, 415,
       "returned: ORVEX_MISSING_FTYP input: the first box ('CTYP') is not an ftyp box: the input starts "
       "\"<!DOCTYP\""},
      {fixture("video_only.mp4"), avc, 400,
       "returned: ORVEX_400 the input's 320x180 pictures are larger than the reference's 160x96 picture: "
       "an AVC output keeps the reference's picture size"},
      {fixture("video_only.mp4"), fixture("video_only.mp4"), 200, ""},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.input);
    http_answer_t const a = transcode(pipeline(r.input, "", r.reference));
    EXPECT_EQ(a.status, r.status) << server_->error_log();
    if (r.status == 200) {
      expect_fragmented_mp4(a);
      continue;
    }
    EXPECT_NE(server_->error_log().find(r.log), std::string::npos) << server_->error_log();
  }
}

// Sound: AAC to AAC as the reference describes it, to 16-bit PCM, and to
// other rates through the sample-rate filter; every output plays about as
// loud as the input.
TEST_F(transcode_media_test, audio) {
  std::string const input = fixture("audio_only.mp4");
  double const input_level = ffmpeg_rms_level({"-i", input});
  struct row_t {
    char const* name;
    std::string filters, reference;
    char const* code;  // the sample entry's
    char const* codec;  // as ffprobe names it
    char const* sample_rate;
    char const* channels;
  } const rows[] = {
      {"aac", "", fixture("sample_entries/mp4a.mp4"), "mp4a", "aac", "48000", "2"},
      {"44.1 kHz", "samplerate((44100,48000))", fixture("audio_configs.mp4") + ",2", "mp4a", "aac", "44100", "2"},
      {"8 kHz mono", "samplerate((8000,48000))", fixture("audio_configs.mp4"), "mp4a", "aac", "8000", "1"},
      {"pcm", "", fixture("ref_lpcm.mov"), "lpcm", "pcm_s16le", "48000", "2"},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    std::string reference = r.reference, track;
    if (size_t const comma = reference.find(','); comma != std::string::npos) {
      track = reference.substr(comma);
      reference.resize(comma);
    }
    std::string description = pipeline(input, r.filters, reference);
    if (!track.empty()) description.replace(description.rfind(")))"), 3, track + ")))");
    expect_fragmented_mp4(transcode(description));
    ffprobe_fields_t const s = stream("codec_name,codec_tag_string,sample_rate,channels,duration");
    EXPECT_EQ(s.at("codec_tag_string"), r.code);
    // PCM is read as little-endian, the order its bytes are stored in.
    EXPECT_EQ(s.at("codec_name"), r.codec);
    EXPECT_EQ(s.at("sample_rate"), r.sample_rate);
    EXPECT_EQ(s.at("channels"), r.channels);
    // The input's 4 s, give or take the coder's delay and last frame.
    double const duration = std::stod(s.at("duration"));
    EXPECT_GE(duration, 3.99);
    EXPECT_LE(duration, 4.4);
    EXPECT_EQ(orvex_test::ffmpeg_decode(output_).output, "");
    if (auto const box = orvex_test::mp4box_check(output_)) {
      EXPECT_EQ(box->status, 0) << box->output;
    }
    // Within a few dB (the decoder's mono downmix has a gain of its own);
    // bytes read in the wrong order play as loud noise, a broken chain as
    // silence.
    EXPECT_NEAR(ffmpeg_rms_level({"-i", output_}), input_level, 4.0);
  }
}
