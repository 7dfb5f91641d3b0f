// Through a real Apache: free boxes inside a movie box (deep in its sample
// table) change no answer, by a file, an origin and a POST, for an input
// with its movie box after its media data and for a fragmented one, and
// for a reference. A POST still holds its movie box whole, as every chunk
// repeats it: one past the bound for a box of a streamed input is refused.
#include "integration/mp4_bytes.hpp"
#include "integration/transcode_server.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvex_test::curl;
using orvex_test::description_token;
using orvex_test::http_answer_t;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;

using orvex_test::mp4_bytes::be_at;
using orvex_test::mp4_bytes::put_be;

// Where the child box of `type` starts inside the box at `parent`.
std::size_t child(std::string const& b, std::size_t parent, std::string const& type) {
  std::size_t const end = parent + be_at(b, parent, 4);
  for (std::size_t at = parent + 8; at + 8 <= end; at += be_at(b, at, 4)) {
    if (b.compare(at + 4, 4, type) == 0) return at;
  }
  throw std::runtime_error("no " + type + " box");
}

std::size_t top_box(std::string const& b, std::string const& type) {
  for (std::size_t at = 0; at + 8 <= b.size(); at += be_at(b, at, 4)) {
    if (b.compare(at + 4, 4, type) == 0) return at;
  }
  throw std::runtime_error("no " + type + " box");
}

// The file's bytes with a free box of `gap` bytes at the end of the first
// track's sample table, written sparse at `path`: every box around it
// grows by its size.
void write_with_free(std::string const& b, uint64_t gap, std::string const& path) {
  std::string bytes = b;
  std::vector<std::size_t> path_to;
  path_to.push_back(top_box(bytes, "moov"));
  for (char const* type : {"trak", "mdia", "minf", "stbl"}) path_to.push_back(child(bytes, path_to.back(), type));
  std::size_t const stbl = path_to.back();
  std::size_t const insert_at = stbl + be_at(bytes, stbl, 4);
  for (std::size_t at : path_to) put_be(bytes, at, be_at(bytes, at, 4) + gap, 4);
  std::string header(8, '\0');
  put_be(header, 0, gap, 4);
  header.replace(4, 4, "free");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(insert_at));
  out.write(header.data(), 8);
  out.seekp(static_cast<std::streamoff>(gap - 8), std::ios::cur);
  out.write(bytes.data() + insert_at, static_cast<std::streamsize>(bytes.size() - insert_at));
}

// 2 s of 160x90 pictures, 25 a second, by ffmpeg: its movie box after the
// media data, or fragmented (a fragment per 12 pictures, no mfra).
std::string const& clip(bool fragmented) {
  static std::string made[2];
  std::string& bytes = made[fragmented];
  if (bytes.empty()) {
    temp_dir_t dir;
    std::string const out = dir.file("clip.mp4");
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25", "-t", "2",
                                     "-c:v", "libx264", "-g", "12", "-pix_fmt", "yuv420p"};
    if (fragmented) args.insert(args.end(), {"-movflags", "+frag_keyframe+empty_moov+default_base_moof+skip_trailer"});
    args.push_back(out);
    if (!orvex_test::run_ffmpeg(args)) throw std::runtime_error("ffmpeg failed");
    bytes = orvex_test::read_text_file(out);
  }
  return bytes;
}

struct answer_t {
  int status = 0;
  std::string packets;  // of a 200: each packet's pts, dts and size, as ffprobe reads them
  bool operator==(answer_t const&) const = default;
};

std::ostream& operator<<(std::ostream& out, answer_t const& a) { return out << a.status << " " << a.packets.substr(0, 80); }

class transcode_moov_free_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new temp_dir_t;
    server_ = new transcode_server_t(root_->path_, {}, {}, orvex_test::default_log_level);
    orvex_test::write_text_file(root_->file("reference.mp4"), clip(false));
    write_with_free(clip(false), uint64_t(64) << 20, root_->file("reference_free.mp4"));
    orvex_test::make_world_readable(root_->path_);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos) << server_->error_log();
    delete server_;
    delete root_;
  }

  // Track 1 of the file `name` in the served folder, by `road`, encoded
  // after the reference `reference`.
  answer_t transcode(std::string const& name, std::string const& road, std::string const& reference = "reference.mp4") {
    std::string const encoder = "),(),encoder((" + description_token(root_->file(reference)) + ")))";
    std::vector<std::string> extra;
    std::string pipeline;
    if (road == "POST") {
      extra = {"--data-binary", "@" + root_->file(name)};
      pipeline = "pipeline_v1(streaming_decoder(1" + encoder;
    } else {
      std::string const input = road == "file" ? root_->file(name) : server_->url("/" + name);
      pipeline = "pipeline_v1(decoder((" + description_token(input) + ")" + encoder;
    }
    http_answer_t const a = curl(server_->url("/t/" + pipeline + ".mp4"), extra);
    answer_t answer;
    answer.status = a.status;
    if (a.status == 200) {
      std::string const out = out_.file("out" + std::to_string(++count_) + ".mp4");
      orvex_test::write_text_file(out, a.body);
      for (auto const& p : orvex_test::ffprobe_sections(out, "packet", "pts,dts,size"))
        answer.packets += p.at("pts") + "/" + p.at("dts") + "/" + p.at("size") + " ";
    }
    return answer;
  }

  static temp_dir_t* root_;
  static transcode_server_t* server_;
  temp_dir_t out_;
  int count_ = 0;
};

temp_dir_t* transcode_moov_free_test::root_ = nullptr;
transcode_server_t* transcode_moov_free_test::server_ = nullptr;

TEST_F(transcode_moov_free_test, free_boxes_in_the_movie_box_change_no_answer) {
  for (bool const fragmented : {false, true}) {
    SCOPED_TRACE(fragmented ? "fragmented" : "movie box last");
    std::string const base = fragmented ? "fragmented.mp4" : "progressive.mp4";
    orvex_test::write_text_file(root_->file(base), clip(fragmented));
    // Within the bound for a box of a streamed input, and past it.
    for (uint64_t const gap : {uint64_t(16) << 20, uint64_t(64) << 20}) {
      write_with_free(clip(fragmented), gap, root_->file("free_" + base));
      orvex_test::make_world_readable(root_->path_);
      for (char const* road : {"file", "origin", "POST"}) {
        SCOPED_TRACE(std::string(road) + ", free box of " + std::to_string(gap) + " bytes");
        answer_t const expected = transcode(base, road);
        ASSERT_EQ(expected.status, 200);
        ASSERT_FALSE(expected.packets.empty());
        answer_t const answer = transcode("free_" + base, road);
        if (std::string(road) == "POST" && gap > (uint64_t(32) << 20)) {
          EXPECT_EQ(answer.status, 415);
        } else {
          EXPECT_EQ(answer, expected);
        }
      }
    }
  }
  // As the reference: the same encoder settings.
  orvex_test::write_text_file(root_->file("input.mp4"), clip(true));
  orvex_test::make_world_readable(root_->path_);
  EXPECT_EQ(transcode("input.mp4", "file", "reference_free.mp4"), transcode("input.mp4", "file"));
}

}  // namespace
