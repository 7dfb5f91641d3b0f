// A POST from a client that sends its whole body before it reads the answer,
// as most HTTP libraries do: the answer it does not take meanwhile is held
// in a temporary file of the server's and follows, in order, once the client
// reads; the file goes with the request, also when the client leaves.
#include "send_first_client.hpp"
#include "transcode_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using orvex_test::chunked_body_t;
using orvex_test::curl;
using orvex_test::dechunked;
using orvex_test::dechunked_body;
using orvex_test::http_answer_t;
using orvex_test::log_watch_t;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;

// A client with small socket buffers that sends its request whole before it
// reads any byte of the answer. Each step gives up after `seconds` without
// progress, so that a server that stops reading fails the test rather than
// holding it.
class send_first_client_t {
 public:
  explicit send_first_client_t(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int const small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~send_first_client_t() { close(fd_); }
  send_first_client_t(send_first_client_t const&) = delete;
  send_first_client_t& operator=(send_first_client_t const&) = delete;

  bool connected() const { return connected_; }

  bool send_all(std::string const& bytes, int seconds = 20) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, seconds * 1000) != 1) return false;
      ssize_t const n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) return false;
      sent += std::size_t(n);
    }
    return true;
  }

  // Everything until the server closes, counted in `so_far` as it comes.
  std::string read_all(std::atomic<std::size_t>* so_far = nullptr, int seconds = 20) {
    std::string received;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, seconds * 1000) != 1) break;
      char buffer[65536];
      ssize_t const n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, std::size_t(n));
      if (so_far != nullptr) *so_far = received.size();
    }
    return received;
  }

 private:
  int fd_;
  bool connected_ = false;
};

char const held_line[] = "holding the answer in a temporary file";

class post_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new temp_dir_t;
    // The server's own temporary folder, which its user (www-data under
    // root) must be able to write.
    spool_ = new temp_dir_t;
    std::filesystem::permissions(spool_->path_, std::filesystem::perms::all);
    // A JPEG reference and 10 s of noisy pictures in one-second fragments:
    // some MB each way, far beyond what the sockets between client and
    // server hold.
    ASSERT_TRUE(orvex_test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=0.04", "-c:v",
                                        "mjpeg", "-tag:v", "jpeg", "-f", "mov", media_->file("ref_jpeg.mov")}));
    ASSERT_TRUE(orvex_test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=10", "-vf",
                                        "noise=alls=30:allf=t", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                        "yuv420p", "-g", "25", "-b:v", "3M", "-maxrate", "3M", "-bufsize", "1M",
                                        "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                                        media_->file("noisy_fragmented.mp4")}));
    server_ = new transcode_server_t(media_->path_, "<Location /t/small>\n  LimitRequestBody 3000000\n</Location>\n",
                                     {"TMPDIR=" + spool_->path_});
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos) << server_->error_log();
    delete server_;
    delete spool_;
    delete media_;
  }

  static std::string path(std::string const& folder = "/t/") {
    return folder + "pipeline_v1(streaming_decoder(1),(),encoder((" +
           orvex_test::description_token(media_->file("ref_jpeg.mov")) + "))).mp4";
  }
  static std::string head(std::size_t length) {
    return "POST " + path() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
  }

  // The server's descriptors open on a file in its temporary folder.
  static std::vector<std::string> held_files() {
    std::string const pid = orvex_test::read_text_file(server_->apache_.folder() + "/apache.pid");
    std::vector<std::string> held;
    std::error_code error;
    for (auto const& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(std::stol(pid)) + "/fd", error)) {
      std::string const target = std::filesystem::read_symlink(fd.path(), error).string();
      if (target.rfind(spool_->path_ + "/", 0) == 0) held.push_back(target);
    }
    return held;
  }

  // The bytes the server holds in its temporary files, handed out or not.
  static std::uintmax_t held_bytes() {
    std::string const pid = orvex_test::read_text_file(server_->apache_.folder() + "/apache.pid");
    std::uintmax_t bytes = 0;
    std::error_code error;
    for (auto const& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(std::stol(pid)) + "/fd", error)) {
      std::string const target = std::filesystem::read_symlink(fd.path(), error).string();
      if (target.rfind(spool_->path_ + "/", 0) != 0) continue;
      std::uintmax_t const size = std::filesystem::file_size(fd.path(), error);
      if (!error) bytes += size;
    }
    return bytes;
  }

  template <typename Condition>
  static bool wait_for(Condition condition, int seconds) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return condition();
  }

  static bool spool_folder_empty() { return std::filesystem::is_empty(spool_->path_); }

  // The body posted and curl's answer to it, which reads while it sends:
  // nothing is held for it.
  static std::string const& body() {
    static std::string const bytes = orvex_test::read_text_file(media_->file("noisy_fragmented.mp4"));
    return bytes;
  }
  static std::string const& curl_answer() {
    static std::string const answer = [] {
      std::size_t const before = server_->error_log().size();
      http_answer_t const a = curl(server_->url(path()), {"--data-binary", "@" + media_->file("noisy_fragmented.mp4")});
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.curl_status, 0);
      EXPECT_GT(a.body.size(), body().size());
      EXPECT_EQ(server_->error_log().find(held_line, before), std::string::npos);
      return a.body;
    }();
    return answer;
  }

  static temp_dir_t* media_;
  static temp_dir_t* spool_;
  static transcode_server_t* server_;
};

temp_dir_t* post_test::media_ = nullptr;
temp_dir_t* post_test::spool_ = nullptr;
transcode_server_t* post_test::server_ = nullptr;

TEST_F(post_test, a_client_that_sends_its_whole_body_before_reading_gets_the_whole_answer) {
  std::string const& expected = curl_answer();
  std::size_t const before = server_->error_log().size();
  send_first_client_t client(server_->apache_.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send_all(head(body().size()) + body())) << "the server stopped reading the body\n"
                                                             << server_->error_log().substr(before);
  std::string const answer = client.read_all();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
  EXPECT_TRUE(dechunked_body(answer) == expected) << answer.size() << " bytes of answer";
  std::string const log = server_->error_log().substr(before);
  EXPECT_NE(log.find(held_line), std::string::npos) << log;
  EXPECT_EQ(log.find("returned:"), std::string::npos) << log;

  // The file never shows in the folder, and its descriptor goes with the
  // request.
  EXPECT_TRUE(spool_folder_empty());
  EXPECT_TRUE(wait_for([] { return held_files().empty(); }, 10));
}

TEST_F(post_test, held_output_follows_while_the_body_still_arrives_once_the_client_reads) {
  // A third of the body unread, so that output is held; then the client
  // reads, and sends all but the last twentieth of its body. What was held,
  // and what the job makes of the body that follows, must reach it
  // meanwhile, not only once its body has ended. Counted, not timed: the
  // first third makes well under half of the answer (ten one-second
  // fragments of even size), all but the last twentieth far more.
  std::string const& expected = curl_answer();
  std::size_t const before = server_->error_log().size();
  send_first_client_t client(server_->apache_.port());
  ASSERT_TRUE(client.connected());
  std::size_t const third = body().size() / 3;
  std::size_t const held_back = body().size() - body().size() / 20;
  ASSERT_TRUE(client.send_all(head(body().size()) + body().substr(0, third)));
  ASSERT_TRUE(wait_for([&] { return server_->error_log().find(held_line, before) != std::string::npos; }, 20))
      << server_->error_log().substr(before);

  std::atomic<std::size_t> received{0};
  std::string answer;
  std::thread reader([&] { answer = client.read_all(&received); });
  bool const sent = client.send_all(body().substr(third, held_back - third));
  bool const followed = sent && wait_for([&] { return received > expected.size() / 2; }, 30);
  std::size_t const while_sending = received;
  bool const ended = sent && client.send_all(body().substr(held_back));
  reader.join();
  ASSERT_TRUE(sent && ended) << server_->error_log().substr(before);
  EXPECT_TRUE(followed) << while_sending << " of " << expected.size() << " bytes before the body's end";
  EXPECT_TRUE(dechunked_body(answer) == expected) << answer.size() << " bytes of answer";
}

TEST_F(post_test, a_client_that_sends_its_last_part_only_after_reading_what_was_held_gets_it_whole) {
  // The client sends all but the last twentieth of its body without reading,
  // so that the job makes most of the answer into the server's file and then
  // waits for the rest of the body; only then does the client read, and it
  // sends the rest only once all that was held has come. The held answer
  // must leave while the server waits for the body, plain and over TLS.
  // (The held size is taken once it stays put for 3 s: a job still working
  // then only makes the case easier.)
  std::string const& expected = curl_answer();
  std::size_t const held_back = body().size() - body().size() / 20;
  for (bool const tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    std::size_t const before = server_->error_log().size();
    orvex_test::raw_connection_t connection(tls ? server_->tls_port() : server_->apache_.port(), tls,
                                            tls ? "http/1.1" : nullptr);
    ASSERT_TRUE(connection.ok());
    auto const send = [&](std::string const& bytes) {
      for (std::size_t sent = 0; sent < bytes.size();) {
        long const n = connection.write_some(bytes.data() + sent, bytes.size() - sent);
        if (n < 0 || (n == 0 && !connection.wait(true, 20000, true))) return false;
        sent += std::size_t(std::max(n, 0L));
      }
      return true;
    };
    std::string answer;
    // Reads until `enough` bytes came, the server closes, or 20 s pass
    // without a byte.
    auto const read = [&](std::size_t enough) {
      char buffer[65536];
      while (answer.size() < enough) {
        long const n = connection.read_some(buffer, sizeof buffer);
        if (n < 0) return;
        if (n == 0 && !connection.wait(false, 20000)) return;
        answer.append(buffer, std::size_t(std::max(n, 0L)));
      }
    };
    ASSERT_TRUE(send(head(body().size()) + body().substr(0, held_back))) << server_->error_log().substr(before);
    std::uintmax_t held = 0;
    auto settled = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for(
        [&] {
          std::uintmax_t const now = held_bytes();
          if (now != held) {
            held = now;
            settled = std::chrono::steady_clock::now();
          }
          return held > expected.size() / 3 && std::chrono::steady_clock::now() - settled > std::chrono::seconds(3);
        },
        60))
        << held << " bytes held\n"
        << server_->error_log().substr(before);
    read(held);
    EXPECT_GE(answer.size(), held) << "of the answer held while the server waits for the body";
    ASSERT_TRUE(send(body().substr(held_back))) << server_->error_log().substr(before);
    read(std::string::npos);
    EXPECT_TRUE(dechunked_body(answer) == expected) << answer.size() << " bytes of answer";
    EXPECT_EQ(server_->error_log().find("returned:", before), std::string::npos) << server_->error_log().substr(before);
  }
}

TEST_F(post_test, a_client_that_leaves_while_its_answer_is_held_stops_the_job_and_the_file_goes) {
  // Most of the body, with more announced, and nothing read: the answer is
  // held until the client leaves.
  std::size_t const before = server_->error_log().size();
  {
    send_first_client_t client(server_->apache_.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send_all(head(body().size()) + body().substr(0, body().size() * 3 / 4)))
        << server_->error_log().substr(before);
    ASSERT_TRUE(wait_for([] { return !held_files().empty(); }, 30)) << server_->error_log().substr(before);
    EXPECT_TRUE(spool_folder_empty());
  }
  EXPECT_TRUE(wait_for(
      [&] {
        return server_->error_log().find("transcode_process_streaming(" + path() + ") returned: ORVEX_", before) !=
               std::string::npos;
      },
      10))
      << server_->error_log().substr(before);
  EXPECT_TRUE(wait_for([] { return held_files().empty(); }, 10));
  EXPECT_TRUE(spool_folder_empty());
  EXPECT_EQ(curl(server_->url(path()), {"-I"}).status, 200);
}

// A job that fails while a client that sends first still sends its body.
// The server reads and drops the rest of the body meanwhile, so the client
// can end its request, then takes what was held and the failure's end, at
// once rather than after the server's Timeout (60 s by default, as here).
// The suite's server holds at most 1 GiB; the limited one 2000000 bytes,
// and a folder that does not exist is its TMPDIR, so it holds answers in
// /tmp; the full one starts with a file size limit of 700001 bytes (as
// `ulimit -f` sets it), so its spool ends with a partial write, then EFBIG
// (the server ignores SIGXFSZ).
class post_failure_test : public post_test {
 protected:
  static constexpr rlim_t file_size_limit = 700001;

  static void SetUpTestSuite() {
    post_test::SetUpTestSuite();
    failing_ = new transcode_server_t(
        media_->path_, {}, {"TMPDIR=" + spool_->path_ + "/missing", "QUELLAR_TRANSCODE_SPOOL_LIMIT=2000000"});
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit const limited{file_size_limit, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    full_ = new transcode_server_t(media_->path_, {}, {"TMPDIR=" + spool_->path_});
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  }
  static void TearDownTestSuite() {
    for (transcode_server_t* server : {failing_, full_}) {
      if (server == nullptr) continue;
      EXPECT_EQ(server->error_log().find("exit signal"), std::string::npos) << server->error_log();
      delete server;
    }
    post_test::TearDownTestSuite();
  }

  static pid_t pid_of(transcode_server_t const* server) {
    return pid_t(std::stol(orvex_test::read_text_file(server->apache_.folder() + "/apache.pid")));
  }
  static bool holds_files(transcode_server_t const* server) {
    std::error_code error;
    for (auto const& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_of(server)) + "/fd", error))
      if (std::filesystem::read_symlink(fd.path(), error).string().find("/transcode-answer-") != std::string::npos)
        return true;
    return false;
  }

  struct outcome_t {
    bool sent = false;
    double seconds = 0;  // from the failure, or the body's end if later, to the answer's end
    std::string answer;
    std::string log;
  };
  // Sends `body` whole, then reads the answer to its end; the failure is
  // the first log line that holds `failure`.
  static outcome_t post_then_read(transcode_server_t const* server, std::string const& body,
                                  std::string const& failure = "returned: ORVEX_") {
    outcome_t out;
    std::size_t const before = server->error_log().size();
    log_watch_t watch(server, before, failure);
    send_first_client_t client(server->apache_.port());
    EXPECT_TRUE(client.connected());
    out.sent = client.send_all(head(body.size()) + body);
    auto const body_sent = log_watch_t::clock::now();
    // Patient beyond the server's Timeout, so that an answer that waits
    // for it shows as that wait.
    if (out.sent) out.answer = client.read_all(nullptr, 90);
    out.seconds = watch.seconds_since_later_of(body_sent);
    out.log = server->error_log().substr(before);
    return out;
  }

  static transcode_server_t* failing_;
  static transcode_server_t* full_;
};

transcode_server_t* post_failure_test::failing_ = nullptr;
transcode_server_t* post_failure_test::full_ = nullptr;

// The body with the size of a movie fragment box three quarters of the way
// in made smaller than its own header, and 8 MB more after it: more than the
// sockets between client and server hold, so that the client still sends
// when the job fails.
std::string broken_in_the_middle(std::string body) {
  std::size_t const at = body.find("moof", body.size() * 3 / 4);
  EXPECT_NE(at, std::string::npos);
  std::memcpy(&body[at - 4], "\0\0\0\3", 4);
  return body + std::string(8 << 20, '\0');
}

TEST_F(post_failure_test, a_failure_while_the_body_arrives_ends_the_answer_at_once_with_what_was_held) {
  std::string const& expected = curl_answer();
  struct failure_case {
    char const* what;
    transcode_server_t const* server;
    bool broken;
    char const* logged;
    std::size_t least_held;
  };
  // A partial write before the failure must not send its bytes twice.
  failure_case const cases[] = {
      {"the temporary file cannot grow", full_, false, "pwrite returned File too large", file_size_limit - 16384},
      {"the held answer reaches its limit", failing_, false,
       "the answer held for a client that does not read exceeds 2000000 bytes", 2000000 - 16384},
      {"the input breaks in the middle", server_, true, "a box: its size 3 is smaller than its 8-byte header", 8000000},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    outcome_t const out = post_then_read(c.server, c.broken ? broken_in_the_middle(body()) : body(), c.logged);
    ASSERT_TRUE(out.sent) << "the server stopped reading the body\n" << out.log;
    // Half the server's Timeout (60 s); what was held (some MB) takes a
    // second or less to leave on an idle machine, seconds on two busy cores.
    EXPECT_LT(out.seconds, 30) << out.log;
    std::printf("[ figure ] %s: the answer ended %.3f s after the failure\n", c.what, out.seconds);
    EXPECT_EQ(out.answer.rfind("HTTP/1.1 200", 0), 0u) << out.answer.substr(0, 200);
    // Every byte once and in order: a prefix of the whole answer, ended as
    // a failure ends (no last chunk), with all that was held.
    chunked_body_t const got = dechunked(out.answer);
    EXPECT_FALSE(got.ended);
    EXPECT_GE(got.bytes.size(), c.least_held) << out.log;
    EXPECT_TRUE(got.bytes.size() < expected.size() && expected.compare(0, got.bytes.size(), got.bytes) == 0)
        << got.bytes.size() << " bytes of answer";
    EXPECT_NE(out.log.find(held_line), std::string::npos) << out.log;
    EXPECT_NE(out.log.find(c.logged), std::string::npos) << out.log;
    EXPECT_NE(out.log.find("forcing protocol error"), std::string::npos) << out.log;
    EXPECT_TRUE(wait_for([&] { return !holds_files(c.server); }, 10));
  }
}

TEST_F(post_failure_test, a_temporary_folder_the_server_cannot_write_is_named_once_with_the_one_used) {
  // Two held answers (each ends at the limit), one line.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(post_then_read(failing_, body()).sent);
  std::string const log = failing_->error_log();
  std::string const line =
      "transcode_writer: the server cannot write to TMPDIR=" + spool_->path_ + "/missing; holding answers in /tmp";
  std::size_t const first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

TEST_F(post_failure_test, a_body_past_the_limit_fails_the_job_and_drops_a_client_that_sends_first_at_once) {
  // A chunked body (its length unknown up front) of the stream and 8 MB
  // more, where the body may hold 3000000 bytes: the limit is reached with
  // much of the answer held, and the client still sending.
  std::string request = "POST " + path("/t/small/") +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  std::string const bytes = body() + std::string(8 << 20, '\0');
  for (std::size_t at = 0; at < bytes.size(); at += 65536) {
    std::size_t const n = std::min<std::size_t>(65536, bytes.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    request += size + bytes.substr(at, n) + "\r\n";
  }
  request += "0\r\n\r\n";
  std::size_t const before = server_->error_log().size();
  log_watch_t watch(server_, before, "the request body exceeds LimitRequestBody");
  {
    send_first_client_t client(server_->apache_.port());
    ASSERT_TRUE(client.connected());
    // The server stops reading at the limit: the send fails or ends.
    client.send_all(request);
    auto const body_sent = log_watch_t::clock::now();
    client.read_all(nullptr, 90);
    // From the limit to the connection's end: half the server's Timeout.
    double const seconds = watch.seconds_since_later_of(body_sent);
    EXPECT_LT(seconds, 30) << server_->error_log().substr(before);
    std::printf("[ figure ] the connection ended %.3f s after the limit\n", seconds);
  }
  std::string const log = server_->error_log().substr(before);
  EXPECT_NE(log.find(held_line), std::string::npos) << log;
  EXPECT_NE(log.find("the request body exceeds LimitRequestBody (3000000 bytes)"), std::string::npos) << log;
  EXPECT_TRUE(wait_for([] { return held_files().empty(); }, 10));

  // A client that reads as it sends sees the failure too, not an answer
  // that merely ends early: no last chunk (curl: 18).
  http_answer_t const a = curl(server_->url(path("/t/small/")), {"-H", "Transfer-Encoding: chunked", "--data-binary",
                                                                "@" + media_->file("noisy_fragmented.mp4")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.curl_status, 18);

  // A body of the limit's length exactly is whole: its end comes with it.
  temp_dir_t dir;
  orvex_test::write_text_file(dir.file("at_limit.mp4"), body().substr(0, 3000000));
  std::size_t const at = server_->error_log().size();
  http_answer_t const whole = curl(server_->url(path("/t/small/")), {"--data-binary", "@" + dir.file("at_limit.mp4")});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.curl_status, 0);
  EXPECT_EQ(server_->error_log().find("LimitRequestBody", at), std::string::npos) << server_->error_log().substr(at);
}

}  // namespace
