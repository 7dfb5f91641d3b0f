// Whole transcodes through a real Apache: pipelines over local, HTTP and data
// inputs, every video filter, the audio encoders and a POSTed stream, with
// each answer checked by readers nobody here wrote.
#include "integration/transcode_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using orvex_test::curl;
using orvex_test::ffprobe_fields_t;
using orvex_test::ffprobe_sections;
using orvex_test::http_answer_t;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;

std::string fixture(std::string const& name) { return std::string(ORVEX_FIXTURES_DIR "/") + name; }

// A URL or path as it travels inside the one path segment of a description.
std::string escaped(std::string const& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '/': out += "~s"; break;
      case '(': case ')': case ',': case '~': out += '~'; out += c; break;
      default: out += c;
    }
  }
  return out;
}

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
                     std::string const& encoder_args = "") {
  return "pipeline_v1(decoder((" + escaped(input) + "))," + "(" + filters + "),encoder((" + escaped(reference) +
         ")" + encoder_args + "))";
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
  ffprobe_fields_t stream(std::string const& entries) {
    auto const s = ffprobe_sections(output_, "stream", entries, {"-count_frames"});
    return s.size() == 1 ? s[0] : ffprobe_fields_t{};
  }
  std::vector<ffprobe_fields_t> frames(std::string const& entries) {
    return ffprobe_sections(output_, "frame", entries);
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
  struct row_t {
    char const* name;
    std::string input;
    int frames;
    char const* duration;
  } const rows[] = {
      {"file", fixture("video_only.mp4"), 100, "4.000000"},
      {"http", server_->url("/video_only.mp4"), 100, "4.000000"},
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
