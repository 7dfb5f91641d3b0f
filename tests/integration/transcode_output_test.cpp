// The response as a stream: output leaves while the transcode runs, a
// failure after it began breaks the response without harming the server,
// and transcodes run side by side.
#include "transcode_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using orvex_test::curl;
using orvex_test::http_answer_t;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;

std::string const fixtures = ORVEX_FIXTURES_DIR;

void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
  ASSERT_EQ(orvex_test::run_command(args).status, 0);
}

class output_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new temp_dir_t;
    for (char const* name : {"video_only.mp4"})
      orvex_test::write_text_file(media_->file(name), orvex_test::read_text_file(fixtures + "/" + name));
    // A reference with a 'jpeg' description and a 20-second clip, whole and
    // in one-second fragments.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=0.04", "-c:v", "mjpeg", "-tag:v", "jpeg",
            "-f", "mov", media_->file("ref_jpeg.mov")});
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=20", "-c:v", "libx264", "-preset",
            "veryfast", "-profile:v", "main", "-pix_fmt", "yuv420p", "-g", "25", "-b:v", "300k", media_->file("long.mp4")});
    ffmpeg({"-i", media_->file("long.mp4"), "-c", "copy", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
            media_->file("long_fragmented.mp4")});

    server_ = new transcode_server_t(media_->path_);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos) << server_->error_log();
    delete server_;
    delete media_;
  }

  static std::string local(char const* name) { return orvex_test::description_token(media_->file(name)); }
  static std::string pipeline(std::string const& input, std::string const& filters, std::string const& reference) {
    return server_->url("/t/pipeline_v1(decoder((" + input + ")),(" + filters + "),encoder((" + reference + "))).mp4");
  }
  // The answer's body as a file for the readers.
  static std::string save(http_answer_t const& a, temp_dir_t const& dir, char const* name) {
    std::string const path = dir.file(name);
    orvex_test::write_text_file(path, a.body);
    return path;
  }

  static temp_dir_t* media_;
  static transcode_server_t* server_;
};

temp_dir_t* output_test::media_ = nullptr;
transcode_server_t* output_test::server_ = nullptr;

void expect_clean_h264(std::string const& path, std::size_t frames) {
  auto const streams = orvex_test::ffprobe_sections(path, "stream", "codec_name,nb_read_frames", {"-count_frames"});
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("codec_name"), "h264");
  EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(frames));
  auto const decode = orvex_test::ffmpeg_decode(path);
  EXPECT_EQ(decode.status, 0);
  EXPECT_TRUE(decode.output.empty()) << decode.output;
  auto const gst = orvex_test::gstreamer_decode_h264(path);
  EXPECT_EQ(gst.status, 0) << gst.output;
  if (auto const box = orvex_test::mp4box_check(path)) {
    EXPECT_EQ(box->status, 0) << box->output;
  }
}

TEST_F(output_test, a_failure_after_output_started_breaks_the_response_and_the_server_goes_on) {
  // A stream of one-second fragments that breaks half way (a box header
  // below its own size where a fragment begins; a stream merely cut off
  // would end well): the JPEG pictures of the first fragments have left
  // before the stream fails.
  temp_dir_t dir;
  std::string const whole = orvex_test::read_text_file(media_->file("long_fragmented.mp4"));
  std::size_t at = 0;
  while (at < whole.size() / 2 || whole.compare(at + 4, 4, "moof") != 0) {
    std::size_t size = 0;
    for (std::size_t i = 0; i != 4; ++i) size = size << 8 | uint8_t(whole[at + i]);
    ASSERT_GE(size, 8u);
    at += size;
    ASSERT_LT(at + 8, whole.size());
  }
  orvex_test::write_text_file(dir.file("cut.mp4"), whole.substr(0, at) + std::string("\0\0\0\x02", 4) + whole.substr(at + 4));
  http_answer_t const a =
      curl(server_->url("/t/pipeline_v1(streaming_decoder(1),(),encoder((" + local("ref_jpeg.mov") + "))).mp4"),
           {"--data-binary", "@" + dir.file("cut.mp4")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.curl_status, 18);  // the transfer ends short
  EXPECT_GE(a.body.size(), 16384u);
  EXPECT_NE(server_->error_log().find("forcing protocol error"), std::string::npos);
  EXPECT_EQ(curl(pipeline(local("video_only.mp4"), "", local("video_only.mp4"))).status, 200);
}

// A client connection speaking raw HTTP, so that a test can stop sending a
// request body half way and see what the server answers meanwhile.
class raw_connection_t {
 public:
  explicit raw_connection_t(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~raw_connection_t() {
    if (fd_ >= 0) close(fd_);
  }
  raw_connection_t(raw_connection_t const&) = delete;
  raw_connection_t& operator=(raw_connection_t const&) = delete;

  bool connected() const { return connected_; }
  bool send_all(std::string const& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      ssize_t const n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // One HTTP chunk of a chunked request body (an empty one ends the body).
  bool send_chunk(std::string const& bytes) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return send_all(size + bytes + "\r\n");
  }
  // Reads what arrives until `at_least` bytes came, the peer closed, or
  // `seconds` passed without a byte.
  std::string receive(std::size_t at_least, int seconds) {
    std::string received;
    while (received.size() < at_least) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, seconds * 1000) <= 0) break;
      char buffer[65536];
      ssize_t const n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST_F(output_test, a_posted_stream_is_answered_before_its_body_ends) {
  // The first half of a stream of one-second fragments, with the body left
  // open: its first two-second fragments must leave at once. Output held back
  // until the input ends would send nothing here.
  std::string const body = orvex_test::read_text_file(media_->file("long_fragmented.mp4"));
  std::size_t const half = body.size() / 2;
  std::string const url =
      server_->url("/t/pipeline_v1(streaming_decoder(1),(),encoder((" + local("ref_jpeg.mov") + "))).mp4");
  std::string const path = url.substr(url.find("/t/"));
  raw_connection_t connection(server_->apache_.port());
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.send_all("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(connection.send_chunk(body.substr(0, half)));
  std::string const early = connection.receive(64 * 1024, 30);
  EXPECT_EQ(early.rfind("HTTP/1.1 200", 0), 0u) << early.substr(0, 200);
  EXPECT_GE(early.size(), 32u * 1024) << "only " << early.size() << " bytes before the body ended";

  // The rest of the body: the answer runs to its end.
  ASSERT_TRUE(connection.send_chunk(body.substr(half)));
  ASSERT_TRUE(connection.send_chunk(""));
  std::string const rest = connection.receive(SIZE_MAX, 30);
  std::string const answer = early + rest;
  ASSERT_GE(answer.size(), 5u);
  EXPECT_EQ(answer.substr(answer.size() - 5), "0\r\n\r\n");  // the last chunk of the answer
}

TEST_F(output_test, output_leaves_in_passes_of_at_most_16384_bytes_and_a_finished_fragment_at_once) {
  // Each pass ends with a flush, which the server sends as one chunk of the
  // chunked transfer: a full piece, or what has gathered when a fragment is
  // finished (the init segment waits for the first), so that a chunk
  // shorter than a piece ends where the next fragment starts, or the answer.
  temp_dir_t dir;
  std::vector<std::string> args = {"curl", "-s", "-g", "--raw", "-o", dir.file("raw"),
                                   pipeline(local("video_only.mp4"), "", local("ref_jpeg.mov"))};
  ASSERT_EQ(orvex_test::run_command(args).status, 0);
  std::string const raw = orvex_test::read_text_file(dir.file("raw"));
  std::vector<std::size_t> sizes;
  std::string body;
  for (std::size_t p = 0;;) {
    std::size_t const line_end = raw.find("\r\n", p);
    ASSERT_NE(line_end, std::string::npos);
    std::size_t const size = std::stoul(raw.substr(p, line_end - p), nullptr, 16);
    if (size == 0) break;
    sizes.push_back(size);
    body += raw.substr(line_end + 2, size);
    p = line_end + 2 + size + 2;
  }
  ASSERT_GE(sizes.size(), 3u);
  // The fragments' starts.
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; body.size() - at >= 8;) {
    std::size_t const size = std::size_t(uint8_t(body[at])) << 24 | std::size_t(uint8_t(body[at + 1])) << 16 |
                             std::size_t(uint8_t(body[at + 2])) << 8 | uint8_t(body[at + 3]);
    if (body.compare(at + 4, 4, "moof") == 0) starts.push_back(at);
    ASSERT_GE(size, 8u);
    at += size;
  }
  ASSERT_GE(starts.size(), 2u);
  EXPECT_GT(sizes[0], starts[0]) << "the init segment went alone";
  std::size_t end = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(sizes[i], 16384u);
    end += sizes[i];
    if (sizes[i] < 16384u && end < body.size()) {
      EXPECT_NE(std::find(starts.begin(), starts.end(), end), starts.end()) << "a short piece inside a fragment";
    }
  }
  // Each fragment's end is a chunk's end.
  for (std::size_t const start : starts) {
    if (start == starts[0]) continue;
    std::size_t sum = 0, i = 0;
    while (i < sizes.size() && sum < start) sum += sizes[i++];
    EXPECT_EQ(sum, start) << "a fragment's end waited for the next";
  }
}

TEST_F(output_test, eight_concurrent_transcodes_all_complete) {
  std::string const url = pipeline(local("video_only.mp4"), "resize(160,90)", local("video_only.mp4"));
  std::vector<http_answer_t> answers(8);
  std::vector<std::thread> threads;
  for (auto& a : answers) threads.emplace_back([&a, &url] { a = curl(url); });
  for (auto& t : threads) t.join();
  temp_dir_t dir;
  for (auto const& a : answers) {
    ASSERT_EQ(a.status, 200) << server_->error_log();
    expect_clean_h264(save(a, dir, "out.mp4"), 100);
  }
}

}  // namespace
