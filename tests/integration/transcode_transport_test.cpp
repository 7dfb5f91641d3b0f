// The module over every way a client reaches the server: HTTP/1.1, TLS,
// h2c and h2. Each answers as HTTP/1.1 does, byte for byte, and a client
// that goes (closes its connection, or resets its stream while the
// connection stays) stops the job within a fraction of a second, logged as
// gone, with 408 in the access log. A client that sends its whole body
// before it reads gets its whole answer over each, HTTP/2 too.
#include "send_first_client.hpp"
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
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using orvex_test::curl;
using orvex_test::http_answer_t;
using orvex_test::raw_request_t;
using orvex_test::send_first_answer_t;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;
using orvex_test::transport_t;
using orvex_test::transports;
using steady = std::chrono::steady_clock;

void ffmpeg(std::vector<std::string> args) { ASSERT_TRUE(orvex_test::run_ffmpeg(std::move(args))); }

// A client speaking h2c with prior knowledge on a plain socket, for what
// curl will not do: reset one stream and keep the connection.
class h2c_client_t {
 public:
  explicit h2c_client_t(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 send_all("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") &&
                 // The largest windows, so that no answer waits on a window update.
                 send_frame(settings, 0, 0, std::string("\0\x04\x7f\xff\xff\xff", 6)) &&
                 send_frame(window_update, 0, 0, std::string("\x7f\xff\0\0", 4));
  }
  ~h2c_client_t() { close(fd_); }
  h2c_client_t(h2c_client_t const&) = delete;
  h2c_client_t& operator=(h2c_client_t const&) = delete;

  bool connected() const { return connected_; }

  // A GET of `path` on stream `id`, whole in one HEADERS frame.
  bool get(uint32_t id, std::string const& path) {
    std::string block = "\x82\x86";  // :method GET, :scheme http, from the static table
    block += orvex_test::hpack_literal(4, path);        // :path
    block += orvex_test::hpack_literal(1, "127.0.0.1");  // :authority
    return send_frame(headers, end_stream | end_headers, id, block);
  }
  bool reset(uint32_t id) { return send_frame(rst_stream, 0, id, std::string("\0\0\0\x08", 4)); }  // CANCEL

  // Reads frames for up to `ms` milliseconds until stream `id` ends (a frame
  // with END_STREAM, or a reset of it); its DATA bytes, and whether it ended.
  std::pair<std::string, bool> read_stream(uint32_t id, int ms) {
    std::string data;
    auto const deadline = steady::now() + std::chrono::milliseconds(ms);
    while (steady::now() < deadline) {
      std::string head;
      if (!receive(head, 9, deadline)) break;
      uint32_t const length = uint32_t(uint8_t(head[0])) << 16 | uint32_t(uint8_t(head[1])) << 8 | uint8_t(head[2]);
      uint8_t const type = uint8_t(head[3]);
      uint8_t const flags = uint8_t(head[4]);
      uint32_t const stream = (uint32_t(uint8_t(head[5])) << 24 | uint32_t(uint8_t(head[6])) << 16 |
                               uint32_t(uint8_t(head[7])) << 8 | uint8_t(head[8])) & 0x7fffffff;
      std::string payload;
      if (!receive(payload, length, deadline)) break;
      if (type == settings && (flags & ack) == 0) send_frame(settings, ack, 0, {});
      if (stream != id) continue;
      if (type == data_frame) data += payload;
      if (type == rst_stream || ((type == data_frame || type == headers) && (flags & end_stream) != 0))
        return {data, true};
    }
    return {data, false};
  }

 private:
  static constexpr uint8_t data_frame = 0, headers = 1, rst_stream = 3, settings = 4, window_update = 8;
  static constexpr uint8_t end_stream = 1, ack = 1, end_headers = 4;

  bool send_all(std::string const& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  bool send_frame(uint8_t type, uint8_t flags, uint32_t id, std::string const& payload) {
    std::size_t const n = payload.size();
    std::string frame = {char(n >> 16), char(n >> 8), char(n), char(type), char(flags),
                         char(id >> 24), char(id >> 16), char(id >> 8), char(id)};
    return send_all(frame + payload);
  }
  bool receive(std::string& out, std::size_t n, steady::time_point deadline) {
    char buffer[16384];
    while (out.size() < n) {
      int const left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count());
      pollfd p = {fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) != 1) return false;
      ssize_t const got = recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buffer, std::size_t(got));
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
};

class transport_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new temp_dir_t;
    // A 20-second clip (whole and in fragments), 80 seconds of it for jobs
    // that run some seconds, and 800 for jobs that must run far longer than
    // the wait for their stop; the JPEG reference is a fixture.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=20", "-c:v", "libx264", "-preset",
            "veryfast", "-pix_fmt", "yuv420p", "-g", "25", media_->file("long.mp4")});
    ffmpeg({"-i", media_->file("long.mp4"), "-t", "2", "-c", "copy", media_->file("short.mp4")});
    ffmpeg({"-i", media_->file("long.mp4"), "-t", "5", "-c", "copy", media_->file("five.mp4")});
    ffmpeg({"-i", media_->file("long.mp4"), "-c", "copy", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
            media_->file("fragmented.mp4")});
    ffmpeg({"-stream_loop", "3", "-i", media_->file("long.mp4"), "-c", "copy", "-movflags",
            "+frag_keyframe+empty_moov+default_base_moof", media_->file("long80.mp4")});
    ffmpeg({"-stream_loop", "39", "-i", media_->file("long.mp4"), "-c", "copy", media_->file("long800.mp4")});
    // 80 seconds of tiny pictures in 70 kB: a body the server's socket
    // takes whole, so that the client's leaving is not queued behind bytes
    // it still sends.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x36:rate=25:duration=80", "-c:v", "libx264", "-preset", "veryfast",
            "-crf", "51", "-pix_fmt", "yuv420p", "-g", "25", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
            media_->file("small80.mp4")});
    // 4 s of noise in fragments, a few MB: a body that crosses many windows
    // of every size a client may announce, for an answer of 100 pictures.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=4", "-vf", "noise=alls=60:allf=t", "-c:v",
            "libx264", "-preset", "ultrafast", "-crf", "8", "-pix_fmt", "yuv420p", "-g", "25", "-movflags",
            "+frag_keyframe+empty_moov+default_base_moof", media_->file("busy.mp4")});
    // Streams broken where a fragment begins, by a box header below its own
    // size: at the third fragment the job fails before its first full pass,
    // at the tenth after some passes.
    std::string const whole = orvex_test::read_text_file(media_->file("fragmented.mp4"));
    for (auto const& [name, moof] : {std::pair{"cut.mp4", 2}, std::pair{"broken.mp4", 10}}) {
      int moofs = 0;
      std::size_t at = 0;
      while (whole.size() - at >= 8) {
        std::size_t const size = std::size_t(uint8_t(whole[at])) << 24 | std::size_t(uint8_t(whole[at + 1])) << 16 |
                                 std::size_t(uint8_t(whole[at + 2])) << 8 | uint8_t(whole[at + 3]);
        if (whole.compare(at + 4, 4, "moof") == 0 && moofs++ == moof) break;
        if (size < 8) break;
        at += size;
      }
      orvex_test::write_text_file(media_->file(name),
                                  whole.substr(0, at) + std::string("\0\0\0\x02", 4) + std::string(100, 'x'));
    }
    server_ = new transcode_server_t(media_->path_);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos) << server_->error_log();
    delete server_;
    delete media_;
  }

  static std::string token(std::string const& name) { return orvex_test::description_token(media_->file(name)); }
  static std::string jpeg_path(std::string const& decoder, std::string const& filters = {}) {
    return "/t/pipeline_v1(" + decoder + ",(" + filters + "),encoder((" +
           orvex_test::description_token(orvex_test::served_fixture("ref_jpeg_320x180.mov")) + "))).mp4";
  }
  static std::string file_decoder(std::string const& name) { return "decoder((" + token(name) + "))"; }

  // The wait from a client's leaving to its job's line: the job's next
  // sample, then its end, a fraction of a second on an idle machine. A job
  // that ran on would log only at the end of its input, much later.
  static constexpr int gone_within_ms = 20000;

  // Waits up to `ms` milliseconds for the error log to hold `text` after its
  // first `from` bytes; the time it took, or -1.
  static long log_shows_within(std::string const& text, std::size_t from, int ms) {
    return log_shows_within_on(*server_, text, from, ms);
  }
  static long log_shows_within_on(transcode_server_t const& server, std::string const& text, std::size_t from, int ms) {
    auto const start = steady::now();
    for (;;) {
      long const took = long(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count());
      if (server.error_log().find(text, from) != std::string::npos) return took;
      if (took > ms) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // A raw client's exchange over `transport` with `server`, and its answer's
  // body (HTTP/1.1's without its head and chunked framing).
  static send_first_answer_t exchange(transport_t const& transport, raw_request_t const& request,
                                      transcode_server_t const* server = server_) {
    bool const http2 = std::string(transport.protocol) == "HTTP/2";
    uint16_t const port = transport.tls ? server->tls_port() : server->apache_.port();
    send_first_answer_t a = http2 ? orvex_test::send_first_http2(port, transport.tls, request)
                                  : orvex_test::send_first_http1(port, transport.tls, request);
    if (!http2) a.body = orvex_test::dechunked(a.body).bytes;
    return a;
  }

  // The access log's lines after its first `from` bytes.
  static std::vector<std::string> access_lines(std::size_t from) {
    std::vector<std::string> lines;
    std::string const log = server_->access_log().substr(from);
    for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(log.substr(at, end - at));
    return lines;
  }

  static temp_dir_t* media_;
  static transcode_server_t* server_;
};

temp_dir_t* transport_test::media_ = nullptr;
transcode_server_t* transport_test::server_ = nullptr;

TEST_F(transport_test, every_transport_gives_the_answer_of_http_1_1_byte_for_byte) {
  struct row_t {
    char const* name;
    std::string path;
    std::vector<std::string> curl_args;
    int status;
  } const rows[] = {
      {"GET", jpeg_path(file_decoder("short.mp4")), {}, 200},
      {"POST", jpeg_path("streaming_decoder(1)"), {"--data-binary", "@" + media_->file("fragmented.mp4")}, 200},
      {"bad description", "/t/pipeline_v1(bad).mp4", {}, 400},
      // Its status alone: nothing it made before the failure.
      {"failing POST", jpeg_path("streaming_decoder(1)"), {"--data-binary", "@" + media_->file("cut.mp4")}, 415},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    http_answer_t reference;
    for (transport_t const& transport : transports()) {
      SCOPED_TRACE(transport.name);
      http_answer_t const a = curl(transport.url(*server_, row.path), orvex_test::joined(transport.curl_args, row.curl_args));
      EXPECT_EQ(a.curl_status, 0);
      EXPECT_EQ(a.protocol, transport.protocol);
      EXPECT_EQ(a.status, row.status);
      EXPECT_EQ(a.headers.count("x-transcode"), 1u);
      if (reference.protocol.empty()) {
        reference = a;
        if (row.status == 200) {
        EXPECT_GT(a.body.size(), 100000u);
      }
        continue;
      }
      EXPECT_EQ(a.body.size(), reference.body.size());
      EXPECT_TRUE(a.body == reference.body);
    }
  }
  std::string const log = server_->error_log();
  EXPECT_EQ(log.find("ORVEX_408"), std::string::npos) << log;
}

TEST_F(transport_test, a_failure_after_output_started_breaks_the_answer_over_every_transport) {
  std::string const path = jpeg_path("streaming_decoder(1)");
  http_answer_t reference;
  for (transport_t const& transport : transports()) {
    SCOPED_TRACE(transport.name);
    http_answer_t const a = curl(transport.url(*server_, path),
                                 orvex_test::joined(transport.curl_args, {"--data-binary", "@" + media_->file("broken.mp4")}));
    EXPECT_EQ(a.protocol, transport.protocol);
    EXPECT_EQ(a.status, 200);
    // Ended short (HTTP/1.1), or its stream reset (HTTP/2): never complete.
    EXPECT_EQ(a.curl_status, std::string(transport.protocol) == "HTTP/2" ? 92 : 18);
    EXPECT_GE(a.body.size(), 16384u);
    std::printf("[ figure ] broken answer over %s: %zu bytes\n", transport.name, a.body.size());
    if (reference.protocol.empty()) reference = a;
    // HTTP/2 resets the stream at the break and may drop the last bytes
    // it had not sent yet; what arrives is the answer of HTTP/1.1 so far.
    EXPECT_LE(a.body.size(), reference.body.size());
    EXPECT_TRUE(reference.body.compare(0, a.body.size(), a.body) == 0);
  }
}

TEST_F(transport_test, a_failure_before_the_first_fragment_answers_its_status_and_no_media_over_every_transport) {
  // The input breaks where its third fragment begins: the encoder has made
  // the init segment and two seconds of pictures, not yet a whole fragment
  // of the answer. None of it goes out, only the status, whatever the road
  // (a GET of the file; a POST with its length or chunked) and transport.
  struct row_t {
    char const* name;
    std::string path;
    std::vector<std::string> post;
    int status;
  } const rows[] = {
      {"GET", jpeg_path(file_decoder("cut.mp4")), {}, 415},
      {"POST", jpeg_path("streaming_decoder(1)"), {"--data-binary", "@" + media_->file("cut.mp4")}, 415},
      {"POST chunked", jpeg_path("streaming_decoder(1)"),
       {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + media_->file("cut.mp4")}, 415},
  };
  for (row_t const& row : rows) {
    for (transport_t const& transport : transports()) {
      SCOPED_TRACE(std::string(row.name) + ", " + transport.name);
      std::size_t const from = server_->error_log().size();
      http_answer_t const a = curl(transport.url(*server_, row.path), orvex_test::joined(transport.curl_args, row.post));
      std::string const log = server_->error_log().substr(from);
      EXPECT_EQ(a.status, row.status) << log;
      EXPECT_EQ(a.curl_status, 0);
      EXPECT_EQ(a.body.find("ftyp"), std::string::npos) << a.body.size() << " bytes";
      EXPECT_EQ(a.body.find("moov"), std::string::npos);
      EXPECT_EQ(a.body.find("moof"), std::string::npos);
      EXPECT_NE(log.find("returned: ORVEX_"), std::string::npos) << log;
    }
  }
}

TEST_F(transport_test, a_client_that_goes_stops_the_job_over_every_transport_and_is_logged_as_gone) {
  // Jobs that still run when the client goes after three seconds: one that has
  // written nothing yet (a picture every 100 s, each frame made costly by an
  // upscale and back), and ones amid their output, by GET and by POST. The
  // jobs without output would run on for a minute or more on an idle
  // machine had they not stopped (the POSTed body is small, so its frames
  // go up and back three times).
  std::string const slow_filters = "resize(1280,720),resize(320,180),interval((100,1))";
  struct row_t {
    char const* name;
    std::string decoder;
    std::string filters;
    std::vector<std::string> curl_args;
  } const rows[] = {
      {"GET, no output yet", file_decoder("long800.mp4"), slow_filters, {}},
      {"POST, no output yet", "streaming_decoder(1)",
       "resize(1920,1080),resize(64,36),resize(1920,1080),resize(64,36),resize(1920,1080),resize(64,36),"
       "interval((100,1))",
       {"--data-binary", "@" + media_->file("small80.mp4")}},
      {"GET amid its output", file_decoder("long80.mp4"), "resize(1280,720),resize(320,180)", {"--limit-rate", "100k"}},
      {"POST amid its output", "streaming_decoder(1)", "resize(1280,720),resize(320,180)",
       {"--limit-rate", "100k", "--data-binary", "@" + media_->file("long80.mp4")}},
  };
  // The transports of a row run side by side, each its own job.
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    std::string const path = jpeg_path(row.decoder, row.filters);
    std::size_t const from = server_->error_log().size();
    std::vector<http_answer_t> answers(transports().size());
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < transports().size(); ++i) {
      clients.emplace_back([&, i] {
        transport_t const& transport = transports()[i];
        answers[i] = curl(transport.url(*server_, path),
                          orvex_test::joined(orvex_test::joined(transport.curl_args, row.curl_args), {"--max-time", "3"}));
      });
    }
    for (auto& client : clients) client.join();
    for (std::size_t i = 0; i < transports().size(); ++i)
      EXPECT_EQ(answers[i].curl_status, 28) << transports()[i].name;  // its time ran out: the job still ran
    std::string const gone = "(" + path + ") returned: ORVEX_408 client connection aborted";
    auto const count = [&] {
      std::string const log = server_->error_log();
      std::size_t n = 0;
      for (std::size_t at = log.find(gone, from); at != std::string::npos; at = log.find(gone, at + 1)) ++n;
      return n;
    };
    auto const start = steady::now();
    while (count() < transports().size() && steady::now() - start < std::chrono::milliseconds(gone_within_ms))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    long const took = long(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count());
    EXPECT_EQ(count(), transports().size()) << server_->error_log().substr(from);
    std::string const log = server_->error_log().substr(from);
    EXPECT_EQ(log.find("transcode_writer failure"), std::string::npos) << log;
    EXPECT_EQ(log.find("transcode_reader failure"), std::string::npos) << log;
    std::printf("[ figure ] %s: every transport logged as gone %ld ms after its client went\n", row.name, took);
  }
}

TEST_F(transport_test, a_reset_stream_stops_its_job_and_the_connection_serves_on) {
  std::string const path = jpeg_path(file_decoder("long800.mp4"), "resize(1280,720),resize(320,180),interval((100,1))");
  std::size_t const from = server_->error_log().size();
  h2c_client_t client(server_->apache_.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.get(1, path));
  EXPECT_FALSE(client.read_stream(1, 1000).second);  // still running
  ASSERT_TRUE(client.reset(1));
  long const took = log_shows_within("transcode_process(" + path + ") returned: ORVEX_408 client connection aborted",
                                     from, gone_within_ms);
  EXPECT_GE(took, 0) << server_->error_log().substr(from);
  std::printf("[ figure ] reset stream: logged as gone %ld ms after the reset\n", took);
  // The same connection answers its next request whole.
  ASSERT_TRUE(client.get(3, jpeg_path(file_decoder("short.mp4"))));
  auto const [body, ended] = client.read_stream(3, 30000);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(body == curl(server_->url(jpeg_path(file_decoder("short.mp4")))).body);
}

TEST_F(transport_test, a_client_that_sends_its_whole_body_first_gets_the_whole_answer_over_every_transport) {
  // A body and an answer many times the 65535 bytes an HTTP/2 stream's
  // window starts with: the answer's rest must wait on the server, not the
  // client's body on the answer.
  std::string const path = jpeg_path("streaming_decoder(1)");
  std::string const body = orvex_test::read_text_file(media_->file("long80.mp4"));
  http_answer_t const reference = curl(server_->url(path), {"--data-binary", "@" + media_->file("long80.mp4")});
  ASSERT_EQ(reference.status, 200);
  ASSERT_GT(body.size(), 65535u);
  ASSERT_GT(reference.body.size(), 8u * 65535);
  for (transport_t const& transport : transports()) {
    SCOPED_TRACE(transport.name);
    std::size_t const from = server_->error_log().size();
    auto const start = steady::now();
    send_first_answer_t const a = exchange(transport, {path, body});
    double const seconds = std::chrono::duration<double>(steady::now() - start).count();
    ASSERT_TRUE(a.connected);
    EXPECT_TRUE(a.body_sent) << "the server stopped reading the body";
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(orvex_test::outcome(a), "whole");
    EXPECT_EQ(a.body.size(), reference.body.size());
    EXPECT_TRUE(a.body == reference.body);
    // HTTP/2: nothing of the answer passes while its body arrives.
    if (std::string(transport.protocol) == "HTTP/2") {
      EXPECT_EQ(a.received_while_sending, 0u);
    }
    std::string const log = server_->error_log().substr(from);
    EXPECT_EQ(log.find("returned:"), std::string::npos) << log;
    std::printf("[ figure ] client that sends first over %s: %zu bytes in %.2f s (%zu while it sent)\n",
                transport.name, a.body.size(), seconds, a.received_while_sending);
  }
}

TEST_F(transport_test, a_failure_while_a_client_that_sends_first_still_sends_ends_its_answer_at_once) {
  // The job fails at the break while 8 MB of body are still to come, in
  // seconds rather than after the server's Timeout (60 s). Over HTTP/1.1
  // output has passed meanwhile: the server reads and drops the rest of the
  // body, then the answer so far goes and ends broken. Under HTTP/2 nothing
  // has passed while the body arrives: the status goes alone, at once.
  std::string const path = jpeg_path("streaming_decoder(1)");
  std::string const broken = orvex_test::read_text_file(media_->file("broken.mp4"));
  http_answer_t const reference = curl(server_->url(path), {"--data-binary", "@" + media_->file("broken.mp4")});
  ASSERT_GE(reference.body.size(), 16384u);
  for (transport_t const& transport : transports()) {
    SCOPED_TRACE(transport.name);
    bool const http2 = std::string(transport.protocol) == "HTTP/2";
    std::size_t const from = server_->error_log().size();
    orvex_test::log_watch_t watch(server_, from, "returned: ORVEX_");
    auto const start = steady::now();
    send_first_answer_t const a = exchange(transport, {path, broken + std::string(8 << 20, '\0')});
    // From the failure to the answer's end: well within the server's
    // Timeout (60 s) that an answer waiting on the client would take.
    double const seconds = watch.seconds_since_later_of(start);
    std::string const log = server_->error_log().substr(from);
    EXPECT_LT(seconds, 30) << log;
    std::printf("[ figure ] %s: the answer ended %.3f s after the failure\n", transport.name, seconds);
    if (http2) {
      EXPECT_EQ(a.status, 415) << log;
      EXPECT_EQ(a.body, "");
      EXPECT_TRUE(a.complete || a.reset);
      EXPECT_EQ(log.find("forcing protocol error"), std::string::npos) << log;
      continue;
    }
    EXPECT_TRUE(a.body_sent) << log;
    EXPECT_EQ(a.status, 200);
    // Ended broken: the connection closed without the last chunk; what came
    // is the answer so far.
    EXPECT_EQ(orvex_test::outcome(a), "cut by the close");
    EXPECT_LE(a.body.size(), reference.body.size());
    EXPECT_TRUE(reference.body.compare(0, a.body.size(), a.body) == 0);
    EXPECT_NE(log.find("forcing protocol error"), std::string::npos) << log;
  }
}

TEST_F(transport_test, a_client_that_leaves_is_408_in_the_access_log_before_and_amid_output) {
  // A job that writes nothing for 100 s of its input (its first picture's
  // time is known only with the next one), left once its decoder has
  // started, and one left amid its output after 40000 bytes.
  char const decoder_started[] = "video_decoder_avc_mfx: switching to sample description";
  std::string const quiet = jpeg_path(file_decoder("long80.mp4"), "resize(1280,720),resize(320,180),interval((100,1))");
  std::string const busy = jpeg_path(file_decoder("long80.mp4"), "resize(1280,720),resize(320,180)");
  struct row_t {
    char const* name;
    std::string path;
    std::size_t leave_after;
  } const rows[] = {{"before output", quiet, std::string::npos}, {"amid output", busy, 40000}};
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    for (transport_t const& transport : transports()) {
      SCOPED_TRACE(transport.name);
      std::size_t const from = server_->error_log().size();
      std::size_t const access_from = server_->access_log().size();
      raw_request_t request{row.path, {}, row.leave_after};
      if (row.leave_after == std::string::npos) {
        request.leave_when = [&] { return server_->error_log().find(decoder_started, from) != std::string::npos; };
      }
      send_first_answer_t const a = exchange(transport, request);
      ASSERT_TRUE(a.connected);
      EXPECT_FALSE(a.complete);
      if (row.leave_after == std::string::npos) {
        EXPECT_EQ(a.body.size(), 0u);
      }
      ASSERT_NE(server_->error_log().find(decoder_started, from), std::string::npos) << server_->error_log().substr(from);
      auto const logged = [&] { return !access_lines(access_from).empty(); };
      auto const start = steady::now();
      while (!logged() && steady::now() - start < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::vector<std::string> const lines = access_lines(access_from);
      ASSERT_EQ(lines.size(), 1u) << server_->access_log().substr(access_from);
      EXPECT_EQ(lines[0].rfind("408 ", 0), 0u) << lines[0];
      EXPECT_NE(server_->error_log().find("returned: ORVEX_408 client connection aborted", from), std::string::npos);
    }
  }
}

TEST_F(transport_test, an_http2_client_that_takes_no_output_times_out_and_is_logged_as_a_timeout) {
  // Clients that never open the answer's window. On a server whose Timeout
  // is 2 s the client stays until the job has ended: the stall ends at the
  // Timeout (the stream's wait or the connection's, whichever comes first),
  // logged as a timeout and not as a client that left, though the client
  // closes its connection as soon as the server ends it. On a server whose
  // Timeout is 30 s the client leaves once 40000 bytes came: a client that
  // left, however long it had taken nothing.
  transcode_server_t const short_timeout(media_->path_, "Timeout 2\n");
  transcode_server_t const long_timeout(media_->path_, "Timeout 30\n");
  std::string const path = jpeg_path(file_decoder("long80.mp4"), "resize(1280,720),resize(320,180)");
  std::string const done = "transcode_process(" + path + ") returned: ORVEX_";
  std::string const timeout = done + "408 the client took no output for the server's Timeout (2 s)";
  std::string const left = done + "408 client connection aborted";
  struct row_t {
    char const* name;
    transcode_server_t const* server;
    std::size_t leave_after;
    std::string const& logged;
    std::string const& not_logged;
  } const rows[] = {{"stays", &short_timeout, std::string::npos, timeout, left},
                    {"leaves", &long_timeout, 40000, left, timeout}};
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    for (transport_t const& transport : transports()) {
      if (std::string(transport.protocol) != "HTTP/2") continue;
      SCOPED_TRACE(transport.name);
      std::size_t const from = row.server->error_log().size();
      raw_request_t request{path, {}, row.leave_after};
      request.take_answer = false;
      request.idle_seconds = 30;
      request.leave_when = [&] { return row.server->error_log().find(done, from) != std::string::npos; };
      send_first_answer_t const a = exchange(transport, request, row.server);
      // The stream's reset or the client's leaving may come before the line.
      auto const start = steady::now();
      while (!request.leave_when() && steady::now() - start < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::string const log = row.server->error_log().substr(from);
      EXPECT_FALSE(a.complete);
      EXPECT_LE(a.body.size(), 65535u);
      EXPECT_NE(log.find(row.logged), std::string::npos) << log;
      EXPECT_EQ(log.find(row.not_logged), std::string::npos) << log;
    }
  }
}

TEST_F(transport_test, a_client_that_reads_slowly_but_steadily_gets_its_whole_answer_over_every_transport) {
  // A server whose Timeout is 2 s, with a send buffer a third of which a
  // client taking 96 kB a second empties only in about 3 s (the core's own
  // wait lasts until a third is free), and clients that read the answer of
  // megabytes at that steady pace, a few kilobytes every few tens of
  // milliseconds: none ever takes nothing for two seconds (ten times the
  // longest gap between the bytes it takes, and the server's look at them,
  // on an idle machine), so each gets its answer whole. Their pace is the
  // only clock. Under HTTP/2 the wait is
  // mod_http2's, for the client's window updates, which the connection's own
  // thread must turn into room for the stream: its server's Timeout is 5 s,
  // so that a busy machine's delay of that thread is not read as the client's.
  transcode_server_t const http1(media_->path_, "Timeout 2\nSendBufferSize 425984\n");
  transcode_server_t const http2(media_->path_, "Timeout 5\nSendBufferSize 212992\n");
  std::string const path = jpeg_path(file_decoder("five.mp4"));
  http_answer_t const reference = curl(server_->url(path));
  ASSERT_EQ(reference.status, 200);
  ASSERT_GT(reference.body.size(), 2u << 20);
  std::size_t const from1 = http1.error_log().size(), from2 = http2.error_log().size();
  std::vector<send_first_answer_t> answers(transports().size());
  std::vector<std::thread> clients;
  auto const start = steady::now();
  for (std::size_t i = 0; i < transports().size(); ++i) {
    clients.emplace_back([&, i] {
      raw_request_t request{path};
      request.read_rate = 96 * 1024;
      bool const h2 = std::string(transports()[i].protocol) == "HTTP/2";
      answers[i] = exchange(transports()[i], request, h2 ? &http2 : &http1);
    });
  }
  for (auto& client : clients) client.join();
  double const seconds = std::chrono::duration<double>(steady::now() - start).count();
  std::string const log = http1.error_log().substr(from1) + http2.error_log().substr(from2);
  for (std::size_t i = 0; i < transports().size(); ++i) {
    SCOPED_TRACE(transports()[i].name);
    send_first_answer_t const& a = answers[i];
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.size(), reference.body.size());
    EXPECT_TRUE(a.body == reference.body);
  }
  EXPECT_EQ(log.find("returned: ORVEX_"), std::string::npos) << log;
  std::printf("[ figure ] %zu bytes at 96 kB/s over every transport in %.1f s\n", reference.body.size(), seconds);
}

TEST_F(transport_test, posts_of_long_bodies_share_one_http2_connection_and_all_complete) {
  // POSTs at once on one connection, from a client that keeps HTTP/2's first
  // windows (65535 bytes for each stream and for the connection) and opens
  // the answers' windows as they come: four alike, and a short body beside a
  // long one, whose short answer comes while the other body still arrives.
  // (A client that opens no window of a connection until its long bodies
  // have gone may stall its own uploads there once one answer has filled the
  // connection's window, as with any handler in Apache.)
  std::string const path = jpeg_path("streaming_decoder(1)");
  std::vector<std::string> const names = {"fragmented.mp4", "long80.mp4"};
  std::vector<std::string> bodies;
  std::vector<std::string> references;
  for (std::string const& name : names) {
    bodies.push_back(orvex_test::read_text_file(media_->file(name)));
    ASSERT_GT(bodies.back().size(), 65535u);
    http_answer_t const reference = curl(server_->url(path), {"--data-binary", "@" + media_->file(name)});
    ASSERT_EQ(reference.status, 200);
    references.push_back(reference.body);
  }
  std::vector<std::vector<std::size_t>> const cases = {{0, 0, 0, 0}, {0, 1}};
  for (transport_t const& transport : transports()) {
    if (std::string(transport.protocol) != "HTTP/2") continue;
    for (std::vector<std::size_t> const& streams : cases) {
      SCOPED_TRACE(std::string(transport.name) + ", " + std::to_string(streams.size()) + " streams");
      std::size_t const from = server_->error_log().size();
      uint16_t const port = transport.tls ? server_->tls_port() : server_->apache_.port();
      std::vector<raw_request_t> requests;
      for (std::size_t const which : streams) requests.emplace_back(path, bodies[which]);
      requests.front().read_while_sending = true;
      std::vector<send_first_answer_t> const answers = orvex_test::send_first_http2_streams(port, transport.tls, requests);
      for (std::size_t i = 0; i < answers.size(); ++i) {
        send_first_answer_t const& a = answers[i];
        std::string const& reference = references[streams[i]];
        EXPECT_TRUE(a.body_sent) << "the server stopped reading a body";
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(orvex_test::outcome(a), "whole");
        EXPECT_EQ(a.body.size(), reference.size());
        EXPECT_TRUE(a.body == reference);
      }
      std::string const log = server_->error_log().substr(from);
      EXPECT_EQ(log.find("returned:"), std::string::npos) << log;
    }
  }
}

TEST_F(transport_test, an_http2_post_gets_its_whole_answer_whatever_window_its_client_announces) {
  // Under HTTP/2 a POST's answer waits for its own body: a client that sends
  // first and grants no window for the answer until its body has gone
  // still sends it whole, whatever first window it announced (a multiple of
  // 16 KiB below 64 KiB, the default, 16 MiB), in its preface or after the
  // request's head, with or without the body's length; and so does one that
  // reads while it sends. Each answer is HTTP/1.1's, byte for byte.
  std::string const path = jpeg_path("streaming_decoder(1)");
  std::string const body = orvex_test::read_text_file(media_->file("busy.mp4"));
  ASSERT_GT(body.size(), 3000000u);
  http_answer_t const reference = curl(server_->url(path), {"--data-binary", "@" + media_->file("busy.mp4")});
  ASSERT_EQ(reference.status, 200);
  uint32_t const windows[] = {8192, 16384, 32768, 49152, 65535, 16u << 20};
  std::size_t const from = server_->error_log().size();
  int row = 0;
  for (transport_t const& transport : transports()) {
    if (std::string(transport.protocol) != "HTTP/2") continue;
    for (uint32_t const window : windows) {
      for (bool const read_while_sending : {false, true}) {
        // The ways to announce and to frame the body, in turn over the rows.
        bool const after_headers = row % 2 == 1, with_length = row / 2 % 2 == 0;
        ++row;
        SCOPED_TRACE(std::string(transport.name) + ", window " + std::to_string(window) +
                     (after_headers ? " after the head" : " in the preface") +
                     (with_length ? ", with length" : ", without length") +
                     (read_while_sending ? ", reads while sending" : ", sends first"));
        raw_request_t request(path, body);
        request.initial_window = window;
        request.window_after_headers = after_headers;
        request.content_length = with_length;
        request.read_while_sending = read_while_sending;
        send_first_answer_t const a = exchange(transport, request);
        EXPECT_TRUE(a.body_sent) << "the server stopped reading the body";
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(orvex_test::outcome(a), "whole");
        EXPECT_EQ(a.body.size(), reference.body.size());
        EXPECT_TRUE(a.body == reference.body);
        // Nothing of the answer passes while its body arrives.
        EXPECT_EQ(a.received_while_sending, 0u);
      }
    }
  }
  std::string const log = server_->error_log().substr(from);
  EXPECT_EQ(log.find("returned:"), std::string::npos) << log;
}

TEST_F(transport_test, a_post_refused_before_its_body_is_read_reaches_clients_that_send_first_over_http2) {
  // Refusals made before the body is read, with bodies many times the
  // windows: the status reaches a client that sends its whole body first,
  // and curl, with the stream ended rather than reset.
  std::string const body = orvex_test::read_text_file(media_->file("long80.mp4"));
  ASSERT_GT(body.size(), 4u * 65535);
  struct row_t {
    char const* name;
    std::string path;
    int status;
  } const rows[] = {
      {"malformed description", "/t/pipeline_v1(bad).mp4", 400},
      {"missing reference",
       "/t/pipeline_v1(streaming_decoder(1),(),encoder((" + token("missing.mov") + "))).mp4", 404},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    for (transport_t const& transport : transports()) {
      if (std::string(transport.protocol) != "HTTP/2") continue;
      SCOPED_TRACE(transport.name);
      send_first_answer_t const a = exchange(transport, {row.path, body});
      EXPECT_EQ(a.status, row.status);
      EXPECT_EQ(orvex_test::outcome(a), "whole");
      EXPECT_FALSE(a.reset);
      http_answer_t const c = curl(transport.url(*server_, row.path),
                                   orvex_test::joined(transport.curl_args, {"--data-binary", "@" + media_->file("long80.mp4")}));
      EXPECT_EQ(c.curl_status, 0);
      EXPECT_EQ(c.status, row.status);
    }
  }
}

TEST_F(transport_test, the_body_dropped_after_an_answer_is_decided_is_bounded_over_http2) {
  // Where one request may hold at most 1000000 bytes of answer, the server
  // drops no more body than that once the answer is decided: an early
  // refusal goes to the client at once, and a client that keeps sending a
  // longer body has its stream reset after as much, the worker free; one
  // within it has its body read to the end.
  transcode_server_t const server(media_->path_, {}, {"QUELLAR_TRANSCODE_SPOOL_LIMIT=1000000"});
  std::string const path = "/t/pipeline_v1(bad).mp4";
  for (transport_t const& transport : transports()) {
    if (std::string(transport.protocol) != "HTTP/2") continue;
    SCOPED_TRACE(transport.name);
    std::size_t const from = server.error_log().size();
    raw_request_t request{path, std::string(4000000, 'x')};
    request.keep_sending_after_answer = true;
    send_first_answer_t const a = exchange(transport, request, &server);
    EXPECT_EQ(a.status, 400);
    EXPECT_FALSE(a.body_sent);
    EXPECT_TRUE(a.reset);
    EXPECT_GE(log_shows_within_on(server, "the rest of the request body exceeds 1000000 bytes", from, 20000), 0)
        << server.error_log().substr(from);
    raw_request_t within{path, std::string(500000, 'x')};
    within.keep_sending_after_answer = true;
    send_first_answer_t const w = exchange(transport, within, &server);
    EXPECT_TRUE(w.body_sent);
    EXPECT_EQ(w.status, 400) << server.error_log().substr(from);
    EXPECT_EQ(orvex_test::outcome(w), "whole");
  }
}

TEST_F(transport_test, streams_the_server_refuses_are_told_apart_from_answers_cut_and_the_others_come_whole) {
  // A server that runs two streams of a connection at once gets four before
  // the client has its settings, a GET and a POST of a body longer than its
  // window in turn: it answers the first two whole and refuses the others
  // unprocessed (reset as refused; streams above a GOAWAY's last stream id
  // are alike). The client stops their bodies and reports them as refused,
  // not as answers cut.
  transcode_server_t const server(media_->path_, "H2MaxSessionStreams 2\n");
  std::string const get = jpeg_path(file_decoder("short.mp4"));
  std::string const post = jpeg_path("streaming_decoder(1)");
  std::string const body = orvex_test::read_text_file(media_->file("fragmented.mp4"));
  ASSERT_GT(body.size(), 65535u);
  std::string const references[] = {curl(server.url(get)).body,
                                    curl(server.url(post), {"--data-binary", "@" + media_->file("fragmented.mp4")}).body};
  for (transport_t const& transport : transports()) {
    if (std::string(transport.protocol) != "HTTP/2") continue;
    SCOPED_TRACE(transport.name);
    std::size_t const access_from = server.access_log().size();
    std::vector<raw_request_t> requests;
    for (int i = 0; i < 4; ++i) requests.emplace_back(i % 2 == 0 ? get : post, i % 2 == 0 ? "" : body);
    requests.front().read_while_sending = true;
    uint16_t const port = transport.tls ? server.tls_port() : server.apache_.port();
    std::vector<send_first_answer_t> const answers = orvex_test::send_first_http2_streams(port, transport.tls, requests);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE(i);
      send_first_answer_t const& a = answers[i];
      if (i < 2) {
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(orvex_test::outcome(a), "whole");
        EXPECT_TRUE(a.body == references[i % 2]) << a.body.size() << " of " << references[i % 2].size();
      } else {
        EXPECT_EQ(orvex_test::outcome(a), "refused");
        EXPECT_EQ(a.status, 0);
        EXPECT_TRUE(a.body.empty()) << a.body.size() << " bytes";
      }
    }
    // A request's line is written once mod_http2 lets go of it, which may
    // come after its client has the answer's end.
    auto const logged = [&] {
      std::string const log = server.access_log().substr(access_from);
      return std::count(log.begin(), log.end(), '\n');
    };
    for (auto const start = steady::now(); logged() < 2 && steady::now() - start < std::chrono::seconds(60);)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(logged(), 2) << server.access_log().substr(access_from);
  }
}

}  // namespace
