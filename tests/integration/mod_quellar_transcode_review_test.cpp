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
#include <cstdio>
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
  // Sends `head` (the request line and headers, without the blank line)
  // and then `body`.
  raw_client_t(uint16_t port, std::string const& head, std::string const& body = {}, int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    std::string const request = head + "Host: 127.0.0.1\r\nConnection: close\r\n\r\n" + body;
    if (connected_) connected_ = send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
  }
  ~raw_client_t() { close(fd_); }
  raw_client_t(raw_client_t const&) = delete;
  raw_client_t& operator=(raw_client_t const&) = delete;

  bool connected() const { return connected_; }
  // Ends the sending side only: the client could still read.
  void half_close() { shutdown(fd_, SHUT_WR); }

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
    ffmpeg({"-i", media_->file("long.mp4"), "-t", "3", "-c", "copy", "-movflags",
            "+frag_keyframe+empty_moov+default_base_moof", media_->file("fragmented.mp4")});
    ffmpeg({"-i", media_->file("long.mp4"), "-t", "2", "-c", "copy", media_->file("short.mp4")});
    // A small send buffer: a client that reads slowly holds the server's
    // sends back at once.
    server_ = new transcode_server_t(media_->path_, "SendBufferSize 8192\n");
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos) << server_->error_log();
    delete server_;
    delete media_;
  }

  static std::string streaming_jpeg_pipeline_path() {
    return "/t/pipeline_v1(streaming_decoder(1),(),encoder((" +
           orvex_test::description_token(media_->file("ref_jpeg.mov")) + "))).mp4";
  }

  // The fragmented clip up to `extra` bytes into its moof number `moof`
  // (counted from 0).
  static std::string fragmented_prefix(std::size_t moof, std::size_t extra) {
    std::string const whole = orvex_test::read_text_file(media_->file("fragmented.mp4"));
    std::size_t seen = 0;
    for (std::size_t at = 0; whole.size() - at >= 8;) {
      std::size_t const size = std::size_t(uint8_t(whole[at])) << 24 | std::size_t(uint8_t(whole[at + 1])) << 16 |
                               std::size_t(uint8_t(whole[at + 2])) << 8 | uint8_t(whole[at + 3]);
      if (whole.compare(at + 4, 4, "moof") == 0 && seen++ == moof) return whole.substr(0, at + extra);
      if (size < 8) break;
      at += size;
    }
    ADD_FAILURE() << "no moof " << moof;
    return whole;
  }

  static std::string get(std::string const& path) { return "GET " + path + " HTTP/1.1\r\n"; }

  static std::string jpeg_pipeline_path(char const* input) {
    return "/t/pipeline_v1(decoder((" + orvex_test::description_token(media_->file(input)) + ")),(),encoder((" +
           orvex_test::description_token(media_->file("ref_jpeg.mov")) + "))).mp4";
  }

  // Waits up to `seconds` for the error log to hold `text` (after its
  // first `from` bytes).
  static bool log_shows(std::string const& text, int seconds, std::size_t from = 0) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    do {
      if (server_->error_log().find(text, from) != std::string::npos) return true;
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

TEST_F(module_review_test, a_client_that_hangs_up_mid_answer_stops_the_transcode_and_is_logged_as_gone) {
  std::string const path = jpeg_pipeline_path("long.mp4");
  {
    raw_client_t client(server_->apache_.port(), get(path));
    ASSERT_TRUE(client.connected());
    ASSERT_GE(client.read(40000).size(), 40000u);
  }
  // The writer's failing pass stops the engine rather than letting it run
  // to the end of the clip, and the request is logged as the client's
  // leaving, not as a failure of the server's.
  EXPECT_TRUE(log_shows("transcode_process(" + path + ") returned: ORVEX_408 client connection aborted", 30))
      << server_->error_log();
  EXPECT_EQ(server_->error_log().find("transcode_writer failure"), std::string::npos);
  EXPECT_EQ(curl(server_->url(path)).status, 200);
}

TEST_F(module_review_test, a_client_that_hangs_up_stops_the_input_being_fetched) {
  // An origin that ignores Range and trickles a 1 GiB input (a file type
  // box, then one box over nearly all the rest): the scan reads on towards
  // the header after it while nothing has been written to the client yet.
  uint64_t const size = uint64_t(1) << 30;
  std::string head = std::string("\0\0\0\x10", 4) + "ftypisom" + std::string(4, '\0') + std::string("\x3f\xff\0\0", 4) + "free";
  orvex_test::virtual_http_server_t origin(size, {{0, head}}, false, 65536);
  std::string const path = "/t/pipeline_v1(decoder((" + orvex_test::description_token(origin.url("/slow.mp4")) +
                           ")),(),encoder((" + orvex_test::description_token(media_->file("ref_jpeg.mov")) + "))).mp4";
  auto const wait_for = [](auto condition) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return condition();
  };
  {
    raw_client_t client(server_->apache_.port(), get(path));
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(wait_for([&] { return origin.bytes_sent() > 3 * 65536; }));
  }
  // The transfer stops at its next progress check, not when the origin is done.
  EXPECT_TRUE(wait_for([&] { return origin.open_connections() == 0; }));
  EXPECT_LT(origin.bytes_sent(), size / 16);
  EXPECT_TRUE(log_shows("transcode_process(" + path + ") returned: ORVEX_408 client connection aborted", 30))
      << server_->error_log();
}

TEST_F(module_review_test, a_client_that_leaves_a_job_of_little_output_stops_it) {
  // A local input of 800 s and one picture every 100 s: nothing leaves for
  // the client while the job runs, and no input is fetched from elsewhere.
  // An upscale and back makes each frame cost what a large picture would,
  // so that the whole job takes far longer than the wait for its line: a
  // fraction of a second on an idle machine (the next sample, the job's
  // end), seconds on two busy cores, bounded at twenty.
  ffmpeg({"-stream_loop", "39", "-i", media_->file("long.mp4"), "-c", "copy", media_->file("long800.mp4")});
  std::string const path = "/t/pipeline_v1(decoder((" + orvex_test::description_token(media_->file("long800.mp4")) +
                           ")),(resize(1280,720),resize(320,180),interval((100,1))),encoder((" +
                           orvex_test::description_token(media_->file("ref_jpeg.mov")) + "))).mp4";
  std::string const aborted = "transcode_process(" + path + ") returned: ORVEX_408 client connection aborted";
  // A client that half-closes counts as gone, as for every other input.
  for (bool const half : {false, true}) {
    SCOPED_TRACE(half ? "half-closes" : "closes");
    std::size_t const seen = server_->error_log().size();
    {
      raw_client_t client(server_->apache_.port(), get(path));
      ASSERT_TRUE(client.connected());
      // Gone once the job runs: its encoder has taken the first picture. That
      // is the job's own work (opening, a first picture decoded and scaled),
      // so the wait for it is only a limit on how long a failure takes.
      ASSERT_TRUE(log_shows("video_encoder_jpg_mfx: width=", 120, seen)) << server_->error_log().substr(seen);
      if (half) {
        client.half_close();
        EXPECT_TRUE(log_shows(aborted, 20, seen)) << server_->error_log();
      }
    }
    if (!half) {
      EXPECT_TRUE(log_shows(aborted, 20, seen)) << server_->error_log();
    }
  }
}

// The body of an HTTP/1.1 answer, its chunked framing undone.
std::string answer_body(std::string const& answer) {
  std::size_t at = answer.find("\r\n\r\n");
  if (at == std::string::npos) return {};
  at += 4;
  if (answer.find("Transfer-Encoding: chunked") == std::string::npos) return answer.substr(at);
  std::string body;
  for (;;) {
    std::size_t const line_end = answer.find("\r\n", at);
    if (line_end == std::string::npos) return body;
    std::size_t const size = std::stoul(answer.substr(at, line_end - at), nullptr, 16);
    if (size == 0) return body;
    body += answer.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
}

TEST_F(module_review_test, a_body_sent_in_one_byte_chunks_gives_the_same_output) {
  // Each chunk is a read of its own for the server's input filters; the
  // reader takes along what has arrived, and the output is the same.
  std::string const path = streaming_jpeg_pipeline_path();
  std::string const clip = orvex_test::read_text_file(media_->file("fragmented.mp4"));
  std::string tiny;
  for (char const c : clip) tiny += std::string("1\r\n") + c + "\r\n";
  tiny += "0\r\n\r\n";
  std::string const head = "POST " + path + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", clip.size());
  raw_client_t whole(server_->apache_.port(), head, size + clip + "\r\n0\r\n\r\n");
  std::string const expected = answer_body(whole.read());
  ASSERT_GT(expected.size(), 1000u);
  raw_client_t pieces(server_->apache_.port(), head, tiny);
  EXPECT_TRUE(answer_body(pieces.read()) == expected);
}

TEST_F(module_review_test, a_failure_before_the_first_fragment_sends_its_status_and_nothing_it_made) {
  // The stream breaks where its third chunk begins (a box header below its
  // own size; a stream merely cut off would end well): two seconds of
  // pictures are not yet one fragment, so only the initialisation segment
  // was written, and it stays.
  std::string const cut = fragmented_prefix(2, 0) + std::string("\0\0\0\x02", 4) + std::string(100, 'x');
  temp_dir_t dir;
  orvex_test::write_text_file(dir.file("cut.mp4"), cut);
  std::size_t const log_before = server_->error_log().size();
  http_answer_t const a = curl(server_->url(streaming_jpeg_pipeline_path()), {"--data-binary", "@" + dir.file("cut.mp4")});
  EXPECT_EQ(a.status, 415);  // the input's fault
  EXPECT_EQ(a.curl_status, 0);  // a whole response, of an error
  EXPECT_EQ(a.headers.at("x-transcode"), "version=1.10.24 (21847)");
  EXPECT_EQ(a.body, "");
  std::string const log = server_->error_log().substr(log_before);
  EXPECT_NE(log.find("transcode_process_streaming(" + streaming_jpeg_pipeline_path() + ") returned: ORVEX_415 "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("forcing protocol error"), std::string::npos) << log;
  // The module names what it claims: the core has no request without a
  // file name to complain of.
  EXPECT_EQ(server_->error_log().find("AH00029"), std::string::npos) << server_->error_log();
}

TEST_F(module_review_test, a_refusal_of_a_long_url_keeps_its_reason_in_the_log) {
  // The server cuts an error-log line at 8192 bytes: a description of about
  // 7.5 kB that is refused (400) shows the start of its URI, its length and
  // the whole reason, at the server's default level.
  transcode_server_t const server(media_->path_, {}, {}, orvex_test::default_log_level);
  std::string const path = "/t/pipeline_v1(decoder((" + std::string(7500, 'a') + ")),(),nonsense).mp4";
  http_answer_t const a = curl(server.url(path));
  EXPECT_EQ(a.status, 400);
  std::string const log = server.error_log();
  std::size_t const line = log.find("transcode_process(/t/pipeline_v1(decoder((aaaa");
  ASSERT_NE(line, std::string::npos) << log;
  std::string const text = log.substr(line, log.find('\n', line) - line);
  EXPECT_LT(text.size(), 2000u) << text;
  EXPECT_NE(text.find("... (" + std::to_string(path.size()) + " bytes)) returned: ORVEX_400 "), std::string::npos)
      << text;
}

TEST_F(module_review_test, a_client_that_hangs_up_mid_body_is_logged_as_gone_and_a_broken_body_as_a_failure) {
  // The body announces far more than it sends before the client goes away.
  std::string const path = streaming_jpeg_pipeline_path();
  std::string const sent = fragmented_prefix(1, 100);
  std::size_t const from = server_->error_log().size();
  {
    raw_client_t client(server_->apache_.port(),
                        "POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(sent.size() * 10) + "\r\n",
                        sent);
    ASSERT_TRUE(client.connected());
  }
  EXPECT_TRUE(log_shows("transcode_process_streaming(" + path + ") returned: ORVEX_408 client connection aborted", 30))
      << server_->error_log().substr(from);
  EXPECT_NE(server_->error_log().find("ap_get_brigade returned", from), std::string::npos);
  // A client that stays and breaks its chunked body has not gone: the
  // request fails as the server's.
  std::size_t const broken_from = server_->error_log().size();
  raw_client_t broken(server_->apache_.port(), "POST " + path + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n",
                      "10\r\n" + sent.substr(0, 16) + "\r\nzz\r\n");
  ASSERT_TRUE(broken.connected());
  EXPECT_TRUE(log_shows("transcode_process_streaming(" + path + ") returned: ORVEX_500 ", 30, broken_from))
      << server_->error_log().substr(broken_from);
  EXPECT_EQ(curl(server_->url(jpeg_pipeline_path("long.mp4")), {"-I"}).status, 200);
}

TEST_F(module_review_test, a_slow_reader_gets_the_same_bytes_as_a_fast_one) {
  // A small receive window and pauses keep the server's sends blocked, so
  // that the passes wait on the client and the last piece is still queued
  // when the handler returns.
  std::string const path = jpeg_pipeline_path("short.mp4");
  raw_client_t fast(server_->apache_.port(), get(path));
  std::string const expected = fast.read();
  std::size_t const body = expected.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  ASSERT_NE(expected.find("200 OK"), std::string::npos);

  raw_client_t slow(server_->apache_.port(), get(path), {}, 4096);
  std::string got;
  while (got.size() < expected.size()) {
    std::string const& so_far = slow.read(got.size() + 4096);
    if (so_far.size() == got.size()) break;
    got = so_far;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  got = slow.read();
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got.compare(got.find("\r\n\r\n"), std::string::npos, expected, body, std::string::npos) == 0);
}

// The "[module:level]" tag of the first log line holding `text`, or "" for
// none.
std::string tag_of_line_with(std::string const& log, std::string const& text) {
  std::size_t const at = log.find(text);
  if (at == std::string::npos) return "";
  std::size_t const line = log.rfind('\n', at) + 1;
  std::size_t const open = log.find("] [", line);
  if (open == std::string::npos || open > at) return "";
  return log.substr(open + 2, log.find(']', open + 2) - open - 1);
}

TEST_F(module_review_test, library_lines_reach_the_error_log_at_their_levels_and_info_only_when_the_module_logs_debug) {
  std::string const filters = "(grayscale_logo(logo.png,10,10))";
  auto const path = [&](char const* folder) {
    return std::string(folder) + "pipeline_v1(decoder((" + orvex_test::description_token(media_->file("short.mp4")) +
           "))," + filters + ",encoder((" + orvex_test::description_token(media_->file("ref_jpeg.mov")) + "))).mp4";
  };
  char const warning[] = "] logo URL logo.png ignored. Using default grayscale logo.";
  char const info[] = "] Intel QuickSync (";
  // The level that applies to the module for the request decides: its own,
  // a section's, or else the server's. Below debug the library runs at
  // verbosity 0: its warnings come through, its info lines are not made.
  struct row_t {
    char const* config;
    char const* folder;
    bool info;
  } const rows[] = {
      {"LogLevel info quellar_transcode:info\n", "/t/", false},
      {"LogLevel debug quellar_transcode:info\n", "/t/", false},
      {"LogLevel info quellar_transcode:debug\n", "/t/", true},
      {"LogLevel info quellar_transcode:info\n<Location /t/loud>\n  LogLevel quellar_transcode:debug\n</Location>\n",
       "/t/loud/", true},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(std::string(row.config) + row.folder);
    transcode_server_t server(media_->path_, row.config);
    EXPECT_EQ(curl(server.url(path(row.folder))).status, 200);
    std::string const log = server.error_log();
    EXPECT_EQ(tag_of_line_with(log, warning), "[quellar_transcode:warn]") << log;
    EXPECT_EQ(tag_of_line_with(log, info), row.info ? "[quellar_transcode:info]" : "") << log;
  }
  // Lines the library makes whatever its verbosity keep their own level.
  EXPECT_EQ(curl(server_->url(path("/t/"))).status, 200);
  EXPECT_EQ(tag_of_line_with(server_->error_log(), "] MAP("), "[quellar_transcode:trace1]");
}

}  // namespace
