// The module at its edges: URIs that almost qualify, clients that go away
// mid-stream or read slowly, and the first pass that has not left yet when
// the engine fails.
#include "transcode_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using orvex_test::curl;
using orvex_test::http_answer_t;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;

void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
  ASSERT_EQ(orvex_test::run_command(args).status, 0);
}

// A client on a plain socket, for what curl will not do: stop reading, or
// hang up, half way through a response.
class raw_client_t {
 public:
  raw_client_t(uint16_t port, std::string const& path, int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    std::string const request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (connected_) connected_ = send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
  }
  ~raw_client_t() { close(fd_); }
  raw_client_t(raw_client_t const&) = delete;
  raw_client_t& operator=(raw_client_t const&) = delete;

  bool connected() const { return connected_; }

  // Reads until `total` bytes have come (all of them for 0) or the server
  // closes; the bytes read so far.
  std::string const& read(std::size_t total = 0) {
    char buffer[4096];
    while (total == 0 || received_.size() < total) {
      ssize_t const n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received_.append(buffer, std::size_t(n));
    }
    return received_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

class module_review_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new temp_dir_t;
    // A JPEG reference and a 20-second clip: every JPEG picture is a sync
    // sample, so fragments leave every two seconds while the clip is made.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=0.04", "-c:v", "mjpeg", "-tag:v", "jpeg",
            "-f", "mov", media_->file("ref_jpeg.mov")});
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=20", "-c:v", "libx264", "-preset",
            "veryfast", "-pix_fmt", "yuv420p", "-g", "25", media_->file("long.mp4")});
    server_ = new transcode_server_t(media_->path_);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos) << server_->error_log();
    delete server_;
    delete media_;
  }

  static std::string jpeg_pipeline_path(char const* input) {
    return "/t/pipeline_v1(decoder((" + orvex_test::description_token(media_->file(input)) + ")),(),encoder((" +
           orvex_test::description_token(media_->file("ref_jpeg.mov")) + "))).mp4";
  }

  // Waits up to `seconds` for the error log to hold `text`.
  static bool log_shows(std::string const& text, int seconds) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    do {
      if (server_->error_log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  static temp_dir_t* media_;
  static transcode_server_t* server_;
};

temp_dir_t* module_review_test::media_ = nullptr;
transcode_server_t* module_review_test::server_ = nullptr;

TEST_F(module_review_test, segments_whose_last_dot_starts_a_shorter_tail_are_declined) {
  // The tail after the last dot is compared as a whole string: a URI that
  // ends one to three bytes after its dot must not be read past its end.
  struct row_t {
    char const* path;
    int status;
  } const rows[] = {
      {"/t/pipeline.", 404},
      {"/t/pipeline.m", 404},
      {"/t/pipeline.mp", 404},
      {"/t/pipeline.mp4x", 404},
      {"/t/pipeline.mp4", 400},  // claimed; "pipeline" alone is no description
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.path);
    http_answer_t const a = curl(server_->url(r.path));
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.headers.count("x-transcode"), r.status == 400 ? 1u : 0u);
  }
}

TEST_F(module_review_test, a_client_that_hangs_up_stops_the_transcode) {
  std::string const path = jpeg_pipeline_path("long.mp4");
  {
    raw_client_t client(server_->apache_.port(), path);
    ASSERT_TRUE(client.connected());
    ASSERT_GE(client.read(40000).size(), 40000u);
  }
  // The writer's failing pass stops the engine rather than letting it run
  // to the end of the clip.
  EXPECT_TRUE(log_shows("transcode_process(" + path + ") returned: ORVEX_500 write_orvex(): transcode_writer failure", 30))
      << server_->error_log();
  EXPECT_EQ(curl(server_->url(path)).status, 200);
}

}  // namespace
