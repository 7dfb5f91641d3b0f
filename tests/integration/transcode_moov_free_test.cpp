// Through a real Apache: free boxes inside a movie box (deep in its sample
// table) change no answer, by a file, an origin and a POST, for an input
// with its movie box after its media data and for a fragmented one, and
// for a reference. A POST still holds its movie box whole, as every chunk
// repeats it: one past the bound for a box of a streamed input is refused.
// A GET of a fragmented input padded past that bound gives the pictures of
// the same input unpadded, whole and for spans.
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

// The bytes with a free box of `gap` bytes (zeros, written sparse) at
// `insert_at`, at `path`.
void write_sparse_free(std::string const& bytes, std::size_t insert_at, uint64_t gap, std::string const& path) {
  std::string header(8, '\0');
  put_be(header, 0, gap, 4);
  header.replace(4, 4, "free");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(insert_at));
  out.write(header.data(), 8);
  out.seekp(static_cast<std::streamoff>(gap - 8), std::ios::cur);
  out.write(bytes.data() + insert_at, static_cast<std::streamsize>(bytes.size() - insert_at));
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
  write_sparse_free(bytes, insert_at, gap, path);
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

// The fragmented clip with its mfra, its fragments' base data offsets
// stated absolutely (ffmpeg without default_base_moof) or counted from
// their moof.
std::string const& indexed_clip(bool absolute) {
  static std::string made[2];
  std::string& bytes = made[absolute];
  if (bytes.empty()) {
    temp_dir_t dir;
    std::string const out = dir.file("clip.mp4");
    std::string const flags = absolute ? "+frag_keyframe+empty_moov" : "+frag_keyframe+empty_moov+default_base_moof";
    if (!orvex_test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25", "-t", "2", "-c:v", "libx264",
                                 "-g", "12", "-pix_fmt", "yuv420p", "-movflags", flags, out})) {
      throw std::runtime_error("ffmpeg failed");
    }
    bytes = orvex_test::read_text_file(out);
  }
  return bytes;
}

// The bytes with a free box of `gap` bytes as the movie box's last child,
// written sparse at `path`: the offsets after it that the fragments' tfhd
// boxes and the mfra's tfra entries (version 1) state move on with it.
void write_with_padded_movie(std::string const& b, uint64_t gap, std::string const& path) {
  std::string bytes = b;
  std::size_t const moov = top_box(bytes, "moov");
  std::size_t const insert_at = moov + be_at(bytes, moov, 4);
  put_be(bytes, moov, be_at(bytes, moov, 4) + gap, 4);
  auto const move = [&](std::size_t at) {
    uint64_t const offset = be_at(bytes, at, 8);
    if (offset >= insert_at) put_be(bytes, at, offset + gap, 8);
  };
  for (std::size_t at = insert_at; at + 8 <= bytes.size(); at += be_at(bytes, at, 4)) {
    std::size_t const end = at + be_at(bytes, at, 4);
    if (bytes.compare(at + 4, 4, "moof") == 0) {
      for (std::size_t traf = at + 8; traf < end; traf += be_at(bytes, traf, 4)) {
        if (bytes.compare(traf + 4, 4, "traf") != 0) continue;
        std::size_t const tfhd = child(bytes, traf, "tfhd");
        if (be_at(bytes, tfhd + 8, 4) & 1) move(tfhd + 16);
      }
    } else if (bytes.compare(at + 4, 4, "mfra") == 0) {
      for (std::size_t tfra = at + 8; tfra < end; tfra += be_at(bytes, tfra, 4)) {
        if (bytes.compare(tfra + 4, 4, "tfra") != 0) continue;
        if (bytes[tfra + 8] != 1) throw std::runtime_error("a tfra of version 0");
        uint64_t const lengths = be_at(bytes, tfra + 16, 4);
        std::size_t const entry = 16 + ((lengths >> 4 & 3) + 1) + ((lengths >> 2 & 3) + 1) + ((lengths & 3) + 1);
        for (std::size_t e = 0; e != be_at(bytes, tfra + 20, 4); ++e) move(tfra + 24 + e * entry + 8);
      }
    }
  }
  write_sparse_free(bytes, insert_at, gap, path);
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

  // ffmpeg's framemd5 of the pictures of a GET's answer for track 1 of
  // `name` by a file or an origin, `span` ",(begin,end)" or empty; the
  // status where it is no 200.
  std::string pictures(std::string const& name, std::string const& road, std::string const& span) {
    std::string const input = road == "file" ? root_->file(name) : server_->url("/" + name);
    std::string const pipeline = "pipeline_v1(decoder((" + description_token(input) + ")" + span +
                                 "),(),encoder((" + description_token(root_->file("reference.mp4")) + ")))";
    http_answer_t const a = curl(server_->url("/t/" + pipeline + ".mp4"));
    if (a.status != 200) return "status " + std::to_string(a.status);
    std::string const out = out_.file("out" + std::to_string(++count_) + ".mp4");
    orvex_test::write_text_file(out, a.body);
    orvex_test::command_result_t const decoded =
        orvex_test::run_command({"ffmpeg", "-v", "error", "-i", out, "-f", "framemd5", "-"});
    return decoded.status == 0 ? decoded.output : "no pictures";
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

// Padded past what a chunk holds, a fragmented input streams as it does
// unpadded (it was loaded whole, judging every fragment before its first
// picture): the same pictures by a file and an origin, whole and for spans
// at its start, middle and end (a span's jump by the mfra lands on the
// fragments past the padding), whether the fragments state their base
// offsets absolutely or count them from their moof.
TEST_F(transcode_moov_free_test, a_padded_fragmented_input_gives_the_pictures_of_the_unpadded_one) {
  for (bool const absolute : {true, false}) {
    SCOPED_TRACE(absolute ? "absolute base offsets" : "offsets from the moof");
    std::string const& plain = indexed_clip(absolute);
    std::string const name = absolute ? "absolute" : "from_moof";
    orvex_test::write_text_file(root_->file(name + ".mp4"), plain);
    write_with_padded_movie(plain, uint64_t(40) << 20, root_->file(name + "_padded.mp4"));
    orvex_test::make_world_readable(root_->path_);
    std::size_t const mdhd = plain.find("mdhd") - 4;
    uint64_t const ticks = be_at(plain, mdhd + 20, 4);  // a second's, version 0
    for (double const begin : {-1.0, 0.0, 0.8, 1.6}) {
      std::string const span = begin < 0 ? std::string()
                                         : ",(" + std::to_string(uint64_t(begin * double(ticks))) + "," +
                                               std::to_string(uint64_t((begin + 0.4) * double(ticks))) + ")";
      for (char const* road : {"file", "origin"}) {
        SCOPED_TRACE(std::string(road) + (span.empty() ? ", whole" : ", span " + span));
        std::string const expected = pictures(name + ".mp4", road, span);
        ASSERT_NE(expected.find("\n0,"), std::string::npos) << expected;
        EXPECT_EQ(pictures(name + "_padded.mp4", road, span), expected);
      }
    }
  }
}

}  // namespace
