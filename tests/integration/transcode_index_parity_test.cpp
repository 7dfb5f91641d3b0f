// Through a real Apache at the users' log level: the same bytes get the same
// answer by a file, an origin and a POST where a segment index disagrees
// with the fragments (ffmpeg's global sidx, one referenced size edited);
// and a POSTed body that is not MP4 is refused from its first bytes, while
// the client still sends. Where a POST cannot know in time (a trailing mfra,
// met once the body has ended) the roads differ as the README says.
#include "aac_test_util.hpp"
#include "integration/mp4_bytes.hpp"
#include "integration/transcode_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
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

std::string be(uint64_t v, int n) {
  std::string s(n, '\0');
  put_be(s, 0, v, n);
  return s;
}

std::string box(std::string const& type, std::string const& payload) {
  return be(8 + payload.size(), 4) + type + payload;
}

// Where the top-level box of `type` starts (the first, or the n-th from 0).
std::size_t find_box(std::string const& b, std::string const& type, int n = 0) {
  for (std::size_t at = 0; at + 8 <= b.size(); at += be_at(b, at, 4)) {
    if (b.compare(at + 4, 4, type) == 0 && n-- == 0) return at;
  }
  throw std::runtime_error("no " + type + " box");
}

// Where the sidx's entries start, and their count.
std::pair<std::size_t, std::size_t> sidx_entries(std::string const& b) {
  std::size_t const at = find_box(b, "sidx");
  std::size_t const first = at + (b[at + 8] == 0 ? 32 : 40);
  return {first, be_at(b, first - 2, 2)};
}

// The moof offsets of the tfra of track 1: where each is written, and its width.
std::vector<std::pair<std::size_t, int>> tfra_offsets(std::string const& b) {
  std::size_t const mfra = find_box(b, "mfra");
  for (std::size_t p = mfra + 8; p < mfra + be_at(b, mfra, 4); p += be_at(b, p, 4)) {
    if (b.compare(p + 4, 4, "tfra") != 0 || be_at(b, p + 12, 4) != 1) continue;
    int const width = b[p + 8] == 1 ? 8 : 4;
    uint64_t const lengths = be_at(b, p + 16, 4);
    std::size_t const entry = 2 * width + ((lengths >> 4 & 3) + 1) + ((lengths >> 2 & 3) + 1) + ((lengths & 3) + 1);
    std::vector<std::pair<std::size_t, int>> out;
    for (std::size_t k = 0; k != be_at(b, p + 20, 4); ++k) out.push_back({p + 24 + k * entry + width, width});
    return out;
  }
  throw std::runtime_error("no tfra of track 1");
}

// ffmpeg's fragmented file behind an empty movie box with a global sidx
// (and an mfra): 3 s at 25 pictures a second in milliseconds, a fragment
// per 12 pictures. Made once per run of the test binary.
std::string const& sidx_file() {
  static std::string const made = [] {
    temp_dir_t dir;
    std::string const out = dir.file("sidx.mp4");
    if (!orvex_test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-t", "3", "-c:v", "libx264",
                                 "-g", "12", "-bf", "2", "-video_track_timescale", "1000", "-movflags",
                                 "+frag_keyframe+empty_moov+default_base_moof+global_sidx", out})) {
      throw std::runtime_error("ffmpeg failed");
    }
    return orvex_test::read_text_file(out);
  }();
  return made;
}

// The sidx's second referenced size 16 bytes too large: from the third
// entry on, the index names the inside of a moof.
std::string grown_second_size(std::string b) {
  std::size_t const entry = sidx_entries(b).first + 12;
  put_be(b, entry, be_at(b, entry, 4) + 16, 4);
  return b;
}

// The same fragments, each led by a styp, a prft and an emsg, as a live
// packager writes them: the sidx's sizes and the tfra's offsets follow.
std::string with_leading_boxes(std::string const& b) {
  std::string const leading =
      box("styp", "msdh" + be(0, 4) + "msdhmsix") + box("prft", be(0, 4) + be(1, 4) + be(0, 8) + be(0, 4)) +
      box("emsg", be(0, 4) + std::string("urn:test") + '\0' + '\0' + be(1000, 4) + be(0, 4) + be(0, 4) + be(1, 4));
  std::string out;
  std::vector<std::pair<uint64_t, uint64_t>> moved;  // a moof's offset before and after
  for (std::size_t at = 0; at < b.size(); at += be_at(b, at, 4)) {
    if (b.compare(at + 4, 4, "moof") == 0) {
      moved.push_back({at, out.size()});
      out += leading;
    }
    out += b.substr(at, be_at(b, at, 4));
  }
  auto const [first, count] = sidx_entries(out);
  for (std::size_t k = 0; k != count; ++k) put_be(out, first + 12 * k, be_at(out, first + 12 * k, 4) + leading.size(), 4);
  for (auto const& [at, width] : tfra_offsets(out)) {
    uint64_t const offset = be_at(out, at, width);
    for (auto const& m : moved)
      if (m.first == offset) put_be(out, at, m.second, width);
  }
  return out;
}

// The tfra's offsets `by` bytes early, as they stood before that many
// bytes were laid ahead of the fragments (by default the sidx): each names
// the inside of the fragment before.
std::string stale_tfra(std::string b, uint64_t by = 0) {
  if (by == 0) by = be_at(b, find_box(b, "sidx"), 4);
  for (auto const& [at, width] : tfra_offsets(b)) put_be(b, at, be_at(b, at, width) - by, width);
  return b;
}

// ffmpeg's fragmented file whose movie box holds the first fragment's
// samples in its own table (their mdat follows it), with the movie box's
// mvex taken out: fragments and their mfra follow media data that a movie
// box declaring no fragments uses. The chunk offsets and the tfra's moof
// offsets follow the bytes taken out. 3 s at 25 pictures a second, a
// fragment per 12 pictures. Made once per run of the test binary.
std::string const& moov_samples_file() {
  static std::string const made = [] {
    temp_dir_t dir;
    std::string const out = dir.file("moov_samples.mp4");
    if (!orvex_test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-t", "3", "-c:v", "libx264",
                                 "-g", "12", "-bf", "2", "-video_track_timescale", "1000", "-movflags",
                                 "+frag_keyframe+default_base_moof", out})) {
      throw std::runtime_error("ffmpeg failed");
    }
    std::string b = orvex_test::read_text_file(out);
    std::size_t const moov = find_box(b, "moov");
    std::size_t mvex = std::string::npos;
    for (std::size_t at = moov + 8; at < moov + be_at(b, moov, 4); at += be_at(b, at, 4)) {
      if (b.compare(at + 4, 4, "mvex") == 0) mvex = at;
    }
    if (mvex == std::string::npos) throw std::runtime_error("no mvex in the movie box");
    uint64_t const removed = be_at(b, mvex, 4);
    put_be(b, moov, be_at(b, moov, 4) - removed, 4);
    std::size_t const stco = b.find("stco", moov);
    if (stco == std::string::npos || stco > mvex) throw std::runtime_error("no stco in the movie box");
    for (std::size_t k = 0; k != be_at(b, stco + 8, 4); ++k) {
      put_be(b, stco + 12 + 4 * k, be_at(b, stco + 12 + 4 * k, 4) - removed, 4);
    }
    b.erase(mvex, removed);
    for (auto const& [at, width] : tfra_offsets(b)) put_be(b, at, be_at(b, at, width) - removed, width);
    return b;
  }();
  return made;
}

// A free box laid before the first fragment: the tfra's offsets follow.
std::string with_free_space_before_the_fragments(std::string b) {
  std::string const space = box("free", std::string(24, '\0'));
  for (auto const& [at, width] : tfra_offsets(b)) put_be(b, at, be_at(b, at, width) + space.size(), width);
  b.insert(find_box(b, "moof"), space);
  return b;
}

struct answer_t {
  int status = 0;
  std::string frames;  // of a 200, as ffprobe counts them
  std::string reason;  // the refusal's line, from its reason on
};

char const* const roads[] = {"file", "origin", "POST"};

class transcode_index_parity_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new temp_dir_t;
    server_ = new transcode_server_t(root_->path_, {}, {}, orvex_test::default_log_level);
    orvex_test::write_text_file(root_->file("reference.mp4"), sidx_file());
    orvex_test::make_world_readable(root_->path_);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos) << server_->error_log();
    delete server_;
    delete root_;
  }

  // Track 1 of the bytes by a file, an origin and a POST; `span` is empty
  // or ",(begin,end)" in milliseconds. The reason is the log's line from the
  // last of `reasons` found in it.
  std::vector<answer_t> every_road(std::string const& bytes, std::string const& span,
                                   std::vector<char const*> const& reasons = {"an index lists", "is not an ftyp box",
                                                                              "runs past"}) {
    std::string const name = "in" + std::to_string(++count_) + ".mp4";
    orvex_test::write_text_file(root_->file(name), bytes);
    orvex_test::make_world_readable(root_->path_);
    std::string const encoder = "),(),encoder((" + description_token(root_->file("reference.mp4")) + ")))";
    std::vector<answer_t> answers;
    for (std::string const& input : {root_->file(name), server_->url("/" + name), std::string()}) {
      std::vector<std::string> extra;
      std::string pipeline;
      if (input.empty()) {
        extra = {"--data-binary", "@" + root_->file(name)};
        pipeline = "pipeline_v1(streaming_decoder(1" + span + encoder;
      } else {
        pipeline = "pipeline_v1(decoder((" + description_token(input) + ")" + span + encoder;
      }
      std::size_t const before = server_->error_log().size();
      http_answer_t const a = curl(server_->url("/t/" + pipeline + ".mp4"), extra);
      answer_t answer;
      answer.status = a.status;
      std::string const log = server_->error_log().substr(before);
      for (char const* what : reasons) {
        std::size_t const at = log.find(what);
        if (at != std::string::npos) answer.reason = log.substr(at, log.find('\n', at) - at);
      }
      if (a.status == 200) {
        std::string const out = out_.file("out" + std::to_string(++count_) + ".mp4");
        orvex_test::write_text_file(out, a.body);
        auto const s = orvex_test::ffprobe_sections(out, "stream", "nb_read_packets", {"-count_packets"});
        if (s.size() == 1) answer.frames = s[0].at("nb_read_packets");
      }
      answers.push_back(answer);
    }
    return answers;
  }

  static temp_dir_t* root_;
  static transcode_server_t* server_;
  temp_dir_t out_;
  int count_ = 0;
};

temp_dir_t* transcode_index_parity_test::root_ = nullptr;
transcode_server_t* transcode_index_parity_test::server_ = nullptr;

TEST_F(transcode_index_parity_test, an_index_that_disagrees_with_the_fragments_gets_one_answer_on_every_road) {
  std::string const& plain = sidx_file();
  std::string const leading = with_leading_boxes(plain);
  struct row_t {
    char const* what;
    std::string bytes;
    std::string span;
    int status;
    std::string frames;  // of a 200
    // The trailing mfra is met once the input is read to its end, by a GET
    // as by a POST: the refusal then ends an answer that has started (a 200
    // cut short), named in the log, where the input is read as a stream.
    bool late = false;
  } const rows[] = {
      {"the file as ffmpeg wrote it", plain, "", 200, "75"},
      {"a fragment per leading styp, prft and emsg", leading, "", 200, "75"},
      {"a span of it", plain, ",(1000,2000)", 200, ""},
      {"the second size 16 bytes too large", grown_second_size(plain), "", 415, ""},
      {"the same with a span after it", grown_second_size(plain), ",(1000,2000)", 415, ""},
      {"the same with leading boxes", grown_second_size(leading), "", 415, ""},
      {"a stale tfra, read to the end", stale_tfra(plain), "", 415, "", true},
      // Fragments after the media data of a movie box that declares none
      // (free space between or not) are met by every road, and so is their
      // index: a GET loads such a file whole and refuses before it answers.
      {"fragments after a movie box without mvex and its own samples", moov_samples_file(), "", 200, "75"},
      {"that with a tfra 40 bytes stale", stale_tfra(moov_samples_file(), 40), "", 415, "", true},
      {"free space between those media data and the fragments",
       with_free_space_before_the_fragments(moov_samples_file()), "", 200, "75"},
      {"the same with a tfra 40 bytes stale", stale_tfra(with_free_space_before_the_fragments(moov_samples_file()), 40),
       "", 415, "", true},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<answer_t> const answers = every_road(row.bytes, row.span);
    for (std::size_t r = 0; r != answers.size(); ++r) {
      SCOPED_TRACE(roads[r]);
      EXPECT_EQ(answers[r].reason, answers[0].reason);
      if (row.late) {
        EXPECT_NE(answers[r].reason.find("an index lists a fragment at offset"), std::string::npos);
        continue;
      }
      EXPECT_EQ(answers[r].status, row.status) << answers[r].reason;
      EXPECT_EQ(answers[r].frames, answers[0].frames);
      if (!row.frames.empty()) {
        EXPECT_EQ(answers[r].frames, row.frames);
      }
      if (row.status == 415) {
        EXPECT_NE(answers[r].reason.find("an index lists a fragment at offset"), std::string::npos);
      }
    }
  }
}

// The input's end inside the first fragment after a movie box without mvex
// and its own samples: by every road a cut moof is refused (such a movie
// box makes no cut-off box a fragment), and a fragment whose media data are
// cut is left out, said, after the movie box's samples play.
TEST_F(transcode_index_parity_test, a_cut_first_fragment_after_a_movie_box_without_mvex_gets_one_answer_on_every_road) {
  std::string const& whole = moov_samples_file();
  std::size_t const moof = find_box(whole, "moof");
  struct row_t {
    char const* what;
    std::size_t size;
    int status;
    std::string frames;  // of a 200
    char const* reason;
  } const rows[] = {
      {"inside its moof", moof + 100, 415, "", "moof box: its size"},
      {"inside its media data", moof + 1000, 200, "12", "incomplete fragment left out: 1000 bytes at offset"},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<answer_t> const answers = every_road(whole.substr(0, row.size), "", {row.reason});
    for (std::size_t r = 0; r != answers.size(); ++r) {
      SCOPED_TRACE(roads[r]);
      EXPECT_EQ(answers[r].status, row.status) << answers[r].reason;
      EXPECT_EQ(answers[r].frames, row.frames);
      EXPECT_NE(answers[r].reason, "");
      EXPECT_EQ(answers[r].reason, answers[0].reason);
    }
  }
}

// A client that sends its body at a steady pace (64 KiB every 100 ms) over
// HTTP/1.1 and reads what comes meanwhile: the body's bytes sent when the
// answer's status line came (npos: none came while it sent), and the status.
struct paced_answer_t {
  std::size_t sent_when_answered = std::string::npos;
  int status = 0;
};

paced_answer_t send_paced(uint16_t port, std::string const& path, std::string const& body, std::size_t stop_after,
                          int idle_seconds = 20) {
  paced_answer_t answer;
  int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return answer;
  }
  std::string const head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string received;
  std::size_t sent = 0;
  for (int idle = 0; idle < idle_seconds * 10;) {
    if (sent < std::min(stop_after, body.size())) {
      std::size_t const n = std::min<std::size_t>(65536, std::min(stop_after, body.size()) - sent);
      ssize_t const w = ::send(fd, body.data() + sent, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) sent += std::size_t(w);
    } else {
      ++idle;  // the body has stopped: only its answer is waited for
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
      char buffer[4096];
      ssize_t const r = recv(fd, buffer, sizeof buffer, 0);
      if (r <= 0) break;
      received.append(buffer, std::size_t(r));
      if (received.find("\r\n") != std::string::npos) {
        answer.sent_when_answered = sent;
        answer.status = std::atoi(received.c_str() + received.find(' ') + 1);
        break;
      }
    }
  }
  close(fd);
  return answer;
}

TEST_F(transcode_index_parity_test, a_body_that_is_not_mp4_is_refused_from_its_first_bytes_while_it_still_arrives) {
  temp_dir_t dir;
  ASSERT_TRUE(orvex_test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-t", "2", "-c:v",
                                      "libx264", dir.file("in.mkv")}));
  std::string const mkv = orvex_test::read_text_file(dir.file("in.mkv"));
  // 16 MiB: some 25 s at this pace, where an answer at the body's end
  // would come.
  std::size_t const size = 16 << 20;
  std::string matroska;
  while (matroska.size() < size) matroska += mkv;
  std::string noise(size, '\0');
  std::mt19937 random(7);
  for (char& c : noise) c = char(random());
  std::string const path = "/t/pipeline_v1(streaming_decoder(1),(),encoder((" +
                           description_token(root_->file("reference.mp4")) + "))).mp4";
  struct row_t {
    char const* what;
    std::string const& body;
    std::size_t stop_after;  // the client sends no more after this, and waits
  } const rows[] = {
      {"Matroska", matroska, size},
      {"random bytes", noise, size},
      {"random bytes that stop after 512 KiB", noise, 512 << 10},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.what);
    std::size_t const before = server_->error_log().size();
    paced_answer_t const a = send_paced(server_->apache_.port(), path, row.body, row.stop_after);
    EXPECT_EQ(a.status, 415);
    // Within some 3 s of pacing: the answer does not wait for the body.
    EXPECT_LE(a.sent_when_answered, std::size_t{2} << 20);
    EXPECT_NE(server_->error_log().substr(before).find("is not an ftyp box: the input starts"),
              std::string::npos)
        << server_->error_log().substr(before);
  }
}

}  // namespace

// A span that ends before the last fragment: every road reads the input as
// a stream and stops at the span's end, before the mfra, and plays the span
// (the README says so).
TEST_F(transcode_index_parity_test, a_stale_tfra_after_a_span_is_not_read_by_any_road) {
  std::vector<answer_t> const answers = every_road(stale_tfra(sidx_file()), ",(1000,2000)");
  for (std::size_t r = 0; r != answers.size(); ++r) {
    SCOPED_TRACE(roads[r]);
    EXPECT_EQ(answers[r].status, 200) << answers[r].reason;
    EXPECT_EQ(answers[r].reason, "");
    EXPECT_NE(answers[r].frames, "");
    EXPECT_EQ(answers[r].frames, answers[0].frames);
  }
}

namespace {

// A seek by a GET of a fragmented file jumps by the file's index: the
// pictures it decodes must be those of every road that reads the fragments
// from the start (the same file without its index, a POST of its bytes, a
// plain copy of it), whatever the index says and wherever the span lies.

// Small recordings, made once per run of the test binary: 160x96 at 25
// pictures a second, a fragment per I picture.
// `args` ends with the file made, or names it in a last "location=".
std::string const& recording(std::string const& name, std::vector<std::string> args) {
  static std::map<std::string, std::string> made;
  auto const found = made.find(name);
  if (found != made.end()) return found->second;
  temp_dir_t dir;
  std::string const out = dir.file(name + ".mp4");
  if (args.back() == "location=") {
    args.back() += out;
  } else {
    args.push_back(out);
  }
  orvex_test::command_result_t const run = orvex_test::run_command(args);
  if (run.status != 0) throw std::runtime_error(name + ": its maker failed: " + run.output);
  return made[name] = orvex_test::read_text_file(out);
}

std::vector<std::string> ffmpeg_x264(char const* seconds, std::string const& params, std::vector<std::string> more) {
  std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=160x96:rate=25", "-t", seconds, "-pix_fmt", "yuv420p", "-c:v",
                                   "libx264", "-x264-params", params};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Pictures placed by an edit list (3 s of empty edit), in B-pyramids.
std::string const& edited() {
  return recording("edited", ffmpeg_x264("20", "keyint=25:min-keyint=25:scenecut=0:bframes=3:b-pyramid=normal",
                                         {"-output_ts_offset", "3", "-use_editlist", "1", "-movflags", "+frag_keyframe"}));
}

// Open groups of pictures, an IDR picture every 10 s: the other I pictures,
// marked sync, start a decoder only with their recovery point (kept or not).
std::string const& open_gops(bool recovery_points) {
  std::vector<std::string> more = {"-force_key_frames", "expr:gte(t,n_forced*10)", "-forced-idr", "1",
                                   "-movflags", "+frag_keyframe"};
  if (!recovery_points) more.insert(more.begin(), {"-bsf:v", "filter_units=remove_types=6"});
  return recording(recovery_points ? "open_sei" : "open_no_sei",
                   ffmpeg_x264("30", "keyint=25:min-keyint=25:scenecut=0:open-gop=1:bframes=2", more));
}

// GStreamer's fragments of a second each, B pictures, its own index.
std::string const& gstreamer() {
  return recording("gst", {"gst-launch-1.0", "-q", "-e", "videotestsrc", "num-buffers=500", "!",
                           "video/x-raw,format=I420,width=160,height=96,framerate=25/1", "!", "x264enc",
                           "key-int-max=25", "bframes=2", "!", "h264parse", "!", "mp4mux", "fragment-duration=1000",
                           "!", "filesink", "location="});
}

// The entries of the tfra of track 1: where each one's time and moof
// offset are written, and their width.
struct tfra_entry_t {
  std::size_t time_at, offset_at;
  int width;
};
std::vector<tfra_entry_t> tfra_entries(std::string const& b) {
  std::vector<tfra_entry_t> out;
  for (auto const& [at, width] : tfra_offsets(b)) out.push_back({at - width, at, width});
  return out;
}

// The index's times moved by `ticks` (not below 0).
std::string times_moved(std::string b, int64_t ticks) {
  for (tfra_entry_t const& e : tfra_entries(b)) {
    int64_t const t = int64_t(be_at(b, e.time_at, e.width)) + ticks;
    put_be(b, e.time_at, uint64_t(std::max<int64_t>(t, 0)), e.width);
  }
  return b;
}

// Each entry naming the fragment `by` entries later (the last ones the
// last fragment): in offset order still, so not set aside unread.
std::string entries_shifted(std::string b, std::size_t by) {
  std::vector<tfra_entry_t> const entries = tfra_entries(b);
  std::string const original = b;
  for (std::size_t k = 0; k != entries.size(); ++k) {
    tfra_entry_t const& named = entries[std::min(k + by, entries.size() - 1)];
    put_be(b, entries[k].offset_at, be_at(original, named.offset_at, named.width), entries[k].width);
  }
  return b;
}

// The trailing mfro naming a size `less` bytes short.
std::string mfro_short(std::string b, uint64_t less) {
  put_be(b, b.size() - 4, be_at(b, b.size() - 4, 4) - less, 4);
  return b;
}

// The pictures of ffmpeg's framemd5 lines.
std::size_t pictures_in(std::string const& framemd5) {
  std::size_t n = 0;
  for (std::size_t at = framemd5.find("\n0,"); at != std::string::npos; at = framemd5.find("\n0,", at + 1)) ++n;
  return n;
}

// The warnings of an answer's log that name the index set aside or
// disagreeing with its fragments.
std::size_t warnings_naming_the_index(std::string const& log) {
  std::size_t n = 0;
  for (std::string const what : {"the seek lands only where", "the index is set aside for the seek"}) {
    for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  }
  return n;
}

// The file without its mfra.
std::string without_index(std::string const& b) { return b.substr(0, find_box(b, "mfra")); }

TEST_F(transcode_index_parity_test, a_jump_by_the_index_decodes_the_pictures_a_read_from_the_start_does) {
  temp_dir_t work;
  // The track's timescale, for spans given in seconds.
  auto const ticks_of = [&](std::string const& bytes) {
    std::string const path = work.file("probe.mp4");
    orvex_test::write_text_file(path, bytes);
    std::string const base = orvex_test::ffprobe_sections(path, "stream", "time_base").at(0).at("time_base");
    return std::stoull(base.substr(base.find('/') + 1));
  };
  struct span_t {
    double begin, end;
    // Within a second after the movie box's own samples ffmpeg's copy is
    // no reference: ffmpeg reads the movie box's samples of this recording
    // (its edit lasts 0, as a fragmented file's does) all at one decode time
    // and drops them, so the copy's first fragment decodes out of order
    // there. Every road shows each picture, as GStreamer does (judged by
    // the test after this one), so the copy is left out.
    bool copy_compared = true;
  };
  // The edited recording presents 3 s to 23 s.
  std::vector<span_t> const edited_spans = {{4.5, 5.5, false}, {7.96, 10.04}, {8, 10}, {15, 17}, {21, 23}};
  std::vector<span_t> const before_the_end = {{4.5, 5.5, false}, {7.96, 10.04}, {8, 10}, {15, 17}};
  std::vector<span_t> const gstreamer_spans = {{0.5, 1.5}, {7.96, 10.04}, {15, 17}, {18, 20}};
  std::vector<span_t> const open = {{15, 17}, {17, 19}, {25, 27}, {9.5, 11}};
  struct row_t {
    char const* what;
    std::string bytes;
    std::string plain_of;  // what the plain copy and the road without index read
    std::vector<span_t> spans;
    bool lies = false;  // a GET's jump names the index once, in a warning
    bool copied_alike = true;  // the plain copy presents the same pictures at the same times
  };
  std::string const& e = edited();
  uint64_t const te = ticks_of(e);
  std::vector<row_t> const rows = {
      {"an empty edit, B-pyramids", e, e, edited_spans},
      {"open GOPs without recovery points", open_gops(false), open_gops(false), open, false, false},
      {"open GOPs with recovery points", open_gops(true), open_gops(true), open, false, false},
      {"GStreamer's fragments", gstreamer(), gstreamer(), gstreamer_spans, false, false},
      {"index times 5 s early", times_moved(e, -5 * int64_t(te)), e, edited_spans, true},
      {"index times 5 s late", times_moved(e, 5 * int64_t(te)), e, edited_spans, true},
      {"index entries naming the fragment five later", entries_shifted(e, 5), e, edited_spans, true},
      // Read to its end, a stream judges that trailer as a POST does.
      {"an mfro 100 bytes short", mfro_short(e, 100), e, before_the_end, true},
      // No mfro to find the index by: nothing to name, nothing refused
      // before the stream reaches the cut.
      {"an mfra cut short", e.substr(0, e.size() - 20), e, before_the_end},
  };
  std::string const encoder = "),(),encoder((" + description_token(root_->file("reference.mp4")) + ")))";
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.what);
    std::string const name = "jump" + std::to_string(++count_);
    orvex_test::write_text_file(root_->file(name + ".mp4"), row.bytes);
    orvex_test::write_text_file(root_->file(name + "_no_index.mp4"), without_index(row.plain_of));
    // ffmpeg's copy keeps the recording's 3 s offset only with its own
    // times (-copyts), and then presents the same pictures at the same times.
    std::vector<std::string> copy = {"-i", root_->file(name + "_no_index.mp4"), "-c", "copy",
                                     root_->file(name + "_plain.mp4")};
    if (row.copied_alike) copy.insert(copy.begin(), "-copyts");
    ASSERT_TRUE(orvex_test::run_ffmpeg(copy));
    orvex_test::make_world_readable(root_->path_);
    // The copy has a timescale of its own.
    uint64_t const ticks = ticks_of(row.bytes);
    uint64_t const plain_ticks = ticks_of(orvex_test::read_text_file(root_->file(name + "_plain.mp4")));
    std::size_t named_by_jumps = 0;
    for (span_t const& s : row.spans) {
      SCOPED_TRACE(std::to_string(s.begin) + " s to " + std::to_string(s.end) + " s");
      struct road_t {
        char const* what;
        std::string input;  // empty: a POST of the row's bytes
        bool loaded = false;
        bool jumps = false;  // by the row's index
      } const roads_here[] = {
          {"POST", ""},
          {"file", root_->file(name + ".mp4"), false, true},
          {"origin", server_->url("/" + name + ".mp4"), false, true},
          {"file without index", root_->file(name + "_no_index.mp4")},
          {"plain copy", root_->file(name + "_plain.mp4"), true},
      };
      std::string reference;
      for (road_t const& road : roads_here) {
        if (road.loaded && !s.copy_compared) continue;
        SCOPED_TRACE(road.what);
        uint64_t const t = road.loaded ? plain_ticks : ticks;
        std::string const span =
            ",(" + std::to_string(uint64_t(s.begin * t)) + "," + std::to_string(uint64_t(s.end * t)) + ")";
        std::vector<std::string> extra;
        std::string pipeline;
        if (road.input.empty()) {
          extra = {"--data-binary", "@" + root_->file(name + ".mp4")};
          pipeline = "pipeline_v1(streaming_decoder(1" + span + encoder;
        } else {
          pipeline = "pipeline_v1(decoder((" + description_token(road.input) + ")" + span + encoder;
        }
        std::size_t const before = server_->error_log().size();
        http_answer_t const a = curl(server_->url("/t/" + pipeline + ".mp4"), extra);
        std::string const log = server_->error_log().substr(before);
        ASSERT_EQ(a.status, 200) << log;
        // The index is named at most once, and only where it disagrees:
        // by a GET that jumps by it.
        std::size_t const named = warnings_naming_the_index(log);
        EXPECT_LE(named, row.lies && road.jumps ? 1u : 0u) << log;
        if (road.jumps) named_by_jumps += named;
        std::string const out = work.file("answer.mp4");
        orvex_test::write_text_file(out, a.body);
        orvex_test::command_result_t const pictures =
            orvex_test::run_command({"ffmpeg", "-v", "error", "-i", out, "-f", "framemd5", "-"});
        // An answer without pictures does not decode.
        std::string const decoded = pictures.status == 0 ? pictures.output : "no pictures";
        if (reference.empty()) {
          reference = decoded;
          ASSERT_NE(reference.find("\n0,"), std::string::npos) << "no picture by " << road.what;
        } else if (road.loaded && !row.copied_alike) {
          // ffmpeg's copy of the other recordings moves their first
          // pictures' times a little: the count, not the pictures, is
          // shared.
          EXPECT_EQ(pictures_in(decoded), pictures_in(reference)) << log;
        } else {
          EXPECT_EQ(decoded, reference) << log;
        }
      }
    }
    if (row.lies) {
      EXPECT_GT(named_by_jumps, 0u);
    }
  }
}


// ---- A dropout in the fragments' decode times: every fragment of the
// video track from one on 2 s later in its tfdt, and in the index, as a
// recorder that lost 2 s of pictures writes it. Every road keeps the input's
// own times: a span names the pictures the input places there, and the last
// picture before the dropout shows until it ends.

// The boxes inside the box at `at` (a full box's from `header` bytes on).
std::vector<std::size_t> children(std::string const& b, std::size_t at, std::size_t header = 8) {
  std::vector<std::size_t> out;
  for (std::size_t p = at + header; p + 8 <= at + be_at(b, at, 4); p += be_at(b, p, 4)) out.push_back(p);
  return out;
}

// Track 1's fragments whose tfdt is `from` ticks or later moved on by `by`
// ticks, and the tfra entries of the track naming them.
std::string with_dropout(std::string b, uint64_t from, uint64_t by) {
  std::vector<uint64_t> moved;  // the moofs' offsets
  for (std::size_t moof = 0; moof + 8 <= b.size(); moof += be_at(b, moof, 4)) {
    if (b.compare(moof + 4, 4, "moof") != 0) continue;
    for (std::size_t const traf : children(b, moof)) {
      if (b.compare(traf + 4, 4, "traf") != 0) continue;
      std::vector<std::size_t> const boxes = children(b, traf);
      auto const tfhd = std::find_if(boxes.begin(), boxes.end(), [&](std::size_t at) { return b.compare(at + 4, 4, "tfhd") == 0; });
      auto const tfdt = std::find_if(boxes.begin(), boxes.end(), [&](std::size_t at) { return b.compare(at + 4, 4, "tfdt") == 0; });
      if (tfhd == boxes.end() || tfdt == boxes.end() || be_at(b, *tfhd + 12, 4) != 1) continue;
      int const width = b[*tfdt + 8] == 1 ? 8 : 4;
      uint64_t const time = be_at(b, *tfdt + 12, width);
      if (time < from) continue;
      put_be(b, *tfdt + 12, time + by, width);
      moved.push_back(moof);
    }
  }
  if (moved.empty()) throw std::runtime_error("no fragment to move");
  for (tfra_entry_t const& e : tfra_entries(b)) {
    if (std::find(moved.begin(), moved.end(), be_at(b, e.offset_at, e.width)) != moved.end())
      put_be(b, e.time_at, be_at(b, e.time_at, e.width) + by, e.width);
  }
  return b;
}

// 8 s of pictures (and AAC beside them) in ffmpeg's fragments of a second,
// as `movflags` lays them out; no B pictures, so that ffmpeg's plain copy
// presents the same pictures at the same times.
std::string const& ffmpeg_av(char const* name, char const* movflags) {
  return recording(name, {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x96:rate=25", "-f",
                          "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "8", "-pix_fmt", "yuv420p",
                          "-c:v", "libx264", "-x264-params", "keyint=25:min-keyint=25:scenecut=0:bframes=0", "-c:a",
                          "aac", "-movflags", movflags});
}

TEST_F(transcode_index_parity_test, a_dropout_in_the_decode_times_stays_where_the_input_puts_it_on_every_road) {
  temp_dir_t work;
  auto const ticks_of = [&](std::string const& path, char const* stream) {
    std::string const base =
        orvex_test::ffprobe_sections(path, "stream", "time_base", {"-select_streams", stream}).at(0).at("time_base");
    return std::stoull(base.substr(base.find('/') + 1));
  };
  // Decoded pictures (or sound) of the answer for `track` of `input` (by a
  // POST of its bytes, else by GET) over `span` (empty or ",(begin,end)"),
  // or its status and log.
  auto const decoded = [&](bool post, std::string const& input, char const* track, std::string const& span,
                           std::string const& encoder) {
    std::vector<std::string> extra;
    std::string pipeline;
    if (post) {
      extra = {"--data-binary", "@" + input};
      pipeline = "pipeline_v1(streaming_decoder(" + std::string(track) + span + encoder;
    } else {
      pipeline = "pipeline_v1(decoder((" + description_token(input) + "," + track + ")" + span + encoder;
    }
    std::size_t const before = server_->error_log().size();
    http_answer_t const a = curl(server_->url("/t/" + pipeline + ".mp4"), extra);
    if (a.status != 200) return std::to_string(a.status) + " " + server_->error_log().substr(before);
    std::string const out = work.file("answer.mp4");
    orvex_test::write_text_file(out, a.body);
    orvex_test::command_result_t const run =
        orvex_test::run_command({"ffmpeg", "-v", "error", "-i", out, "-f", "framemd5", "-"});
    return run.status == 0 ? run.output : "no pictures";
  };
  std::string const video = "),(),encoder((" + description_token(root_->file("reference.mp4")) + ")))";
  struct row_t {
    char const* what;
    std::string bytes;
    bool audio;  // beside the video, in track 2
    // ffmpeg's plain copy presents the same pictures at the same times; of
    // GStreamer's B pictures it moves the first times a little: the count,
    // not the pictures, is shared.
    bool copied_alike;
    double at = 4;  // where the dropout starts, in seconds
    // Spans in the input's own time: the whole track (0 to 0), before the
    // dropout, across it, after it, and where a jump by the index lands
    // after it.
    std::vector<std::pair<double, double>> spans = {{0, 0}, {1, 2.5}, {3.5, 6.5}, {6.5, 8}, {8.5, 9.8}};
  } const rows[] = {
      {"ffmpeg, the movie box's own samples first", ffmpeg_av("av_moov", "+frag_keyframe"), true, true},
      {"ffmpeg, fragments only", ffmpeg_av("av_empty_moov", "+frag_keyframe+empty_moov+default_base_moof"), true,
       true},
      // Right after the movie box's own samples (its first second), and a
      // span within the dropout, which shows the picture before it.
      {"ffmpeg, at the first fragment after the movie box's own samples", ffmpeg_av("av_moov", "+frag_keyframe"),
       false, true, 1, {{0, 0}, {0.2, 0.9}, {0.5, 3.5}, {1.5, 2.5}, {3.5, 5}, {7, 9.8}}},
      {"GStreamer", recording("gst_8s", {"gst-launch-1.0", "-q", "-e", "videotestsrc", "num-buffers=200", "!",
                                         "video/x-raw,format=I420,width=160,height=96,framerate=25/1", "!", "x264enc",
                                         "key-int-max=25", "bframes=2", "!", "h264parse", "!", "mp4mux",
                                         "fragment-duration=1000", "!", "filesink", "location="}),
       false, false},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.what);
    std::string const name = "dropout" + std::to_string(++count_);
    std::string const original = root_->file(name + "_original.mp4");
    orvex_test::write_text_file(original, row.bytes);
    uint64_t const ticks = ticks_of(original, "v:0");
    std::string const bytes = with_dropout(row.bytes, uint64_t((row.at - 0.2) * double(ticks)), 2 * ticks);
    std::string const file = root_->file(name + ".mp4");
    orvex_test::write_text_file(file, bytes);
    orvex_test::write_text_file(root_->file(name + "_no_index.mp4"), without_index(bytes));
    ASSERT_TRUE(orvex_test::run_ffmpeg({"-copyts", "-i", root_->file(name + "_no_index.mp4"), "-c", "copy",
                                        root_->file(name + "_plain.mp4")}));
    orvex_test::make_world_readable(root_->path_);
    // ffprobe reads the dropout: 2 s more than the pictures last.
    auto const format = orvex_test::ffprobe_sections(file, "stream", "duration", {"-select_streams", "v:0"});
    ASSERT_EQ(format.size(), 1u);
    EXPECT_NEAR(std::stod(format[0].at("duration")), 10, 0.1);
    uint64_t const plain_ticks = ticks_of(root_->file(name + "_plain.mp4"), "v:0");
    for (auto const& [begin, end] : row.spans) {
      SCOPED_TRACE(std::to_string(begin) + " s to " + std::to_string(end) + " s");
      auto const span = [&](uint64_t t) -> std::string {
        if (end == 0) return "";
        return ",(" + std::to_string(uint64_t(begin * double(t))) + "," + std::to_string(uint64_t(end * double(t))) + ")";
      };
      std::string const post = decoded(true, file, "1", span(ticks), video);
      if (begin < row.at && end > row.at + 2) {
        // The last picture before the dropout shows until it ends: its
        // sample lasts 2 s longer than the others (ffprobe's durations of
        // fragments are the pictures' rate, so decode times tell it).
        double longest = 0, before = -1;
        for (auto const& packet : orvex_test::ffprobe_sections(work.file("answer.mp4"), "packet", "dts_time")) {
          double const at = std::stod(packet.at("dts_time"));
          if (before >= 0) longest = std::max(longest, at - before);
          before = at;
        }
        EXPECT_NEAR(longest, 2.04, 0.005);
      }
      EXPECT_EQ(decoded(false, file, "1", span(ticks), video), post) << "file";
      EXPECT_EQ(decoded(false, server_->url("/" + name + ".mp4"), "1", span(ticks), video), post) << "origin";
      EXPECT_EQ(decoded(false, root_->file(name + "_no_index.mp4"), "1", span(ticks), video), post)
          << "file without index";
      std::string const copy = decoded(false, root_->file(name + "_plain.mp4"), "1", span(plain_ticks), video);
      if (row.copied_alike) {
        EXPECT_EQ(copy, post) << "plain copy";
      } else {
        EXPECT_EQ(pictures_in(copy), pictures_in(post)) << "plain copy";
      }
    }
    if (!row.audio) continue;
    // The sound beside the pictures keeps every sample where it was.
    std::string const sound = "),(),encoder((" + description_token(original) + ",2)))";
    std::string const heard = decoded(false, original, "2", "", sound);
    ASSERT_NE(heard.find("\n0,"), std::string::npos) << heard;
    EXPECT_EQ(decoded(true, file, "2", "", sound), heard) << "POST";
    EXPECT_EQ(decoded(false, file, "2", "", sound), heard) << "file";
    EXPECT_EQ(decoded(false, server_->url("/" + name + ".mp4"), "2", "", sound), heard) << "origin";
  }
}

// The sound of an AAC track across a dropout 2 s long in its fragments'
// decode times: silence where the input has none, the sound after it at the
// fragment's own time, by a file, an origin and a POST alike.
TEST_F(transcode_index_parity_test, a_dropout_in_the_sound_decode_times_plays_as_silence_on_every_road) {
  uint32_t const rate = 48000;
  std::string const& clean = recording(
      "sound_8s", {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t",
                   "8", "-c:a", "aac", "-frag_duration", "1000000", "-movflags", "+empty_moov+default_base_moof"});
  std::string const name = "sound_dropout";
  orvex_test::write_text_file(root_->file(name + "_clean.mp4"), clean);
  orvex_test::write_text_file(root_->file(name + ".mp4"), with_dropout(clean, 4 * rate, 2 * rate));
  orvex_test::make_world_readable(root_->path_);
  // Where the sound resumes, in seconds of the input, by ffprobe's times.
  double resumed = 0, before = -1;
  for (auto const& packet : orvex_test::ffprobe_sections(root_->file(name + ".mp4"), "packet", "pts_time")) {
    double const at = std::stod(packet.at("pts_time"));
    if (before >= 0 && at - before > 1) resumed = at;
    before = at;
  }
  ASSERT_GT(resumed, 6);
  temp_dir_t work;
  std::string const encoder = "),(),encoder((" + description_token(root_->file(name + "_clean.mp4")) + ")))";
  auto const pcm = [&](std::string const& file) {
    std::string const raw = work.file("answer.raw");
    EXPECT_TRUE(orvex_test::run_ffmpeg({"-i", file, "-f", "s16le", "-ac", "1", raw}));
    return orvex_test::read_s16le(raw);
  };
  auto const heard = [&](std::string const& input, bool post) {
    std::vector<std::string> extra;
    std::string pipeline = "pipeline_v1(decoder((" + description_token(input) + ")" + encoder;
    if (post) {
      extra = {"--data-binary", "@" + input};
      pipeline = "pipeline_v1(streaming_decoder(1" + encoder;
    }
    http_answer_t const a = curl(server_->url("/t/" + pipeline + ".mp4"), extra);
    EXPECT_EQ(a.status, 200) << server_->error_log();
    std::string const out = work.file("answer.mp4");
    orvex_test::write_text_file(out, a.body);
    return pcm(out);
  };
  std::vector<int16_t> const reference = heard(root_->file(name + "_clean.mp4"), false);
  std::vector<int16_t> const ours = heard(root_->file(name + ".mp4"), false);
  ASSERT_NEAR(double(ours.size()), double(reference.size() + 2 * rate), 1024);
  // ffmpeg's decode of an answer leads with some of the encoder's priming:
  // where the tone starts in it against where it starts in the input.
  auto const tone_starts = [](std::vector<int16_t> const& v) {
    return std::size_t(std::find_if(v.begin(), v.end(), [](int16_t x) { return std::abs(x) > 1000; }) - v.begin());
  };
  std::size_t const lead = tone_starts(reference) - tone_starts(pcm(root_->file(name + "_clean.mp4")));
  ASSERT_LT(lead, rate / 10);
  // The encoder's frames straddle the edges: 50 ms of margin either side.
  std::size_t const margin = rate / 20, end = lead + std::size_t(resumed * rate), start = end - 2 * rate;
  auto const part = [](std::vector<int16_t> const& v, std::size_t from, std::size_t to) {
    return std::vector<int16_t>(v.begin() + std::ptrdiff_t(from), v.begin() + std::ptrdiff_t(std::min(to, v.size())));
  };
  EXPECT_GT(orvex_test::snr_db(part(reference, 0, start - margin), part(ours, 0, start - margin)), 30.0);
  std::vector<int16_t> const gap = part(ours, start + margin, end - margin);
  EXPECT_TRUE(std::all_of(gap.begin(), gap.end(), [](int16_t v) { return v == 0; }));
  EXPECT_GT(orvex_test::snr_db(part(reference, start + margin, reference.size()), part(ours, end + margin, ours.size())),
            20.0);
  EXPECT_EQ(heard(server_->url("/" + name + ".mp4"), false), ours) << "origin";
  EXPECT_EQ(heard(root_->file(name + ".mp4"), true), ours) << "POST";

  // A dropout of 2^30 ticks (six hours) gets silence for what decoded before
  // it and a minute more, then closes up, said once; nothing is refused.
  orvex_test::write_text_file(root_->file(name + "_long.mp4"), with_dropout(clean, 4 * rate, uint64_t{1} << 30));
  orvex_test::make_world_readable(root_->path_);
  std::size_t const before_log = server_->error_log().size();
  std::vector<int16_t> const closed = heard(root_->file(name + "_long.mp4"), false);
  double const decoded = (resumed - 2) * rate + 1024;  // the samples before the dropout, the priming one among them
  EXPECT_NEAR(double(closed.size()), double(reference.size()) + 60.0 * rate + decoded, 2048);
  std::string const log = server_->error_log().substr(before_log);
  std::string const warning = "audio_decoder_aac: the dropout up to decode time ";
  ASSERT_NE(log.find(warning), std::string::npos) << log;
  EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << log;
  EXPECT_NE(log.find(" (timescale 48000) is closed up by "), std::string::npos) << log;
}

}  // namespace

namespace {

// The presentation times, in seconds, of the pictures GStreamer decodes
// from `path`, whose first picture starts the recording at `start` s (the
// edit's media time is that picture's own time, and the empty edit before
// it lasts `start`).
std::vector<double> gstreamer_picture_times(std::string const& path, double start) {
  orvex_test::command_result_t const run =
      orvex_test::run_command({"gst-launch-1.0", "-v", "filesrc", "location=" + path, "!", "qtdemux", "!",
                               "h264parse", "!", "openh264dec", "!", "identity", "silent=false", "!", "fakesink"});
  if (run.status != 0) throw std::runtime_error("GStreamer failed: " + run.output);
  std::vector<double> times;
  for (std::size_t at = run.output.find("pts: "); at != std::string::npos; at = run.output.find("pts: ", at + 1)) {
    int h = 0, m = 0;
    double s = 0;
    if (std::sscanf(run.output.c_str() + at + 5, "%d:%d:%lf", &h, &m, &s) == 3) times.push_back(h * 3600 + m * 60 + s);
  }
  if (times.empty()) throw std::runtime_error("GStreamer decoded no picture: " + run.output);
  double const first = *std::min_element(times.begin(), times.end());
  for (double& t : times) t = t - first + start;
  return times;
}

}  // namespace

// ffmpeg reads the movie box's own samples of the edited recording all at
// one decode time and drops them, so neither its decode nor its copy can
// judge the spans there; GStreamer decodes every picture. Each road shows
// the pictures GStreamer places in the span, the same ones by every road.
TEST_F(transcode_index_parity_test, the_movie_box_own_samples_of_an_edited_recording_show_as_gstreamer_decodes_them) {
  temp_dir_t work;
  std::string const& e = edited();
  std::string const name = "own" + std::to_string(++count_);
  orvex_test::write_text_file(root_->file(name + ".mp4"), e);
  orvex_test::write_text_file(root_->file(name + "_no_index.mp4"), without_index(e));
  orvex_test::make_world_readable(root_->path_);
  std::vector<double> const judged = gstreamer_picture_times(root_->file(name + ".mp4"), 3);
  std::string const probe = work.file("probe.mp4");
  orvex_test::write_text_file(probe, e);
  std::string const base = orvex_test::ffprobe_sections(probe, "stream", "time_base").at(0).at("time_base");
  uint64_t const ticks = std::stoull(base.substr(base.find('/') + 1));
  std::string const encoder = "),(),encoder((" + description_token(root_->file("reference.mp4")) + ")))";
  // The movie box's own samples (3 s to 4 s), from them into the first
  // fragment, and the first second after them.
  for (auto const& [begin, end] : {std::pair{3.0, 4.0}, {3.5, 4.5}, {4.5, 5.5}}) {
    SCOPED_TRACE(std::to_string(begin) + " s to " + std::to_string(end) + " s");
    std::size_t const expected = std::size_t(
        std::count_if(judged.begin(), judged.end(), [&](double t) { return t >= begin - 1e-6 && t < end - 1e-6; }));
    ASSERT_GT(expected, 0u);
    std::string const span =
        ",(" + std::to_string(uint64_t(begin * ticks)) + "," + std::to_string(uint64_t(end * ticks)) + ")";
    std::string reference;
    for (std::string const& input : {std::string(), root_->file(name + ".mp4"), server_->url("/" + name + ".mp4"),
                                      root_->file(name + "_no_index.mp4")}) {
      SCOPED_TRACE(input.empty() ? "POST" : input);
      std::vector<std::string> extra;
      std::string pipeline;
      if (input.empty()) {
        extra = {"--data-binary", "@" + root_->file(name + ".mp4")};
        pipeline = "pipeline_v1(streaming_decoder(1" + span + encoder;
      } else {
        pipeline = "pipeline_v1(decoder((" + description_token(input) + ")" + span + encoder;
      }
      http_answer_t const a = curl(server_->url("/t/" + pipeline + ".mp4"), extra);
      ASSERT_EQ(a.status, 200);
      std::string const out = work.file("answer.mp4");
      orvex_test::write_text_file(out, a.body);
      orvex_test::command_result_t const pictures =
          orvex_test::run_command({"ffmpeg", "-v", "error", "-i", out, "-f", "framemd5", "-"});
      ASSERT_EQ(pictures.status, 0) << pictures.output;
      EXPECT_EQ(pictures_in(pictures.output), expected);
      if (reference.empty()) reference = pictures.output;
      EXPECT_EQ(pictures.output, reference);
    }
  }
}
