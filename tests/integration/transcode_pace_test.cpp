// Each request at its own client's pace, over HTTP/1.1, TLS, h2c and h2: a
// client that takes a large answer steadily, however slowly, gets it whole;
// under HTTP/2 no stream waits on another's body, and clients that send
// first may share one connection among many POSTs and GETs; a refused POST
// tells a client that is still sending, and the server reads a bounded rest
// of its body; a client that stops sending its body is a 408 stall, and one
// that leaves is no error of the server's.
#include "send_first_client.hpp"
#include "transcode_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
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

bool is_http2(transport_t const& transport) { return std::string(transport.protocol) == "HTTP/2"; }

class pace_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new temp_dir_t;
    auto const ffmpeg = [](std::vector<std::string> args) { ASSERT_TRUE(orvex_test::run_ffmpeg(std::move(args))); };
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=20", "-c:v", "libx264", "-preset", "veryfast",
            "-pix_fmt", "yuv420p", "-g", "25", media_->file("clip.mp4")});
    ffmpeg({"-i", media_->file("clip.mp4"), "-t", "2", "-c", "copy", media_->file("short.mp4")});
    // 80 seconds in fragments: its JPEG answer is over 30 MB.
    ffmpeg({"-stream_loop", "3", "-i", media_->file("clip.mp4"), "-c", "copy", "-movflags",
            "+frag_keyframe+empty_moov+default_base_moof", media_->file("long80.mp4")});
    ffmpeg({"-i", media_->file("clip.mp4"), "-c", "copy", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
            media_->file("fragmented.mp4")});
    // A body within the 65535 bytes every HTTP/2 stream's window starts
    // with: it arrives whole before the server reads any of it.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=2", "-c:v", "libx264", "-preset", "veryfast",
            "-crf", "40", "-pix_fmt", "yuv420p", "-g", "25", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
            media_->file("small.mp4")});
    // One so small that eight fit the 65535 bytes an HTTP/2 connection's
    // window starts with: they all go before the server reads any of them.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=1", "-c:v", "libx264", "-preset", "veryfast",
            "-crf", "51", "-pix_fmt", "yuv420p", "-g", "25", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
            media_->file("tiny.mp4")});
    // 3 s of noise in fragments, a few MB: a body many windows long, with an
    // answer of 75 pictures.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=3", "-vf", "noise=alls=60:allf=t", "-c:v",
            "libx264", "-preset", "ultrafast", "-crf", "8", "-pix_fmt", "yuv420p", "-g", "25", "-movflags",
            "+frag_keyframe+empty_moov+default_base_moof", media_->file("busy.mp4")});
    // A Timeout that a loaded machine meets: these tests judge whether
    // answers arrive whole, not how fast the jobs run. The rows about the
    // Timeout have servers of their own.
    server_ = new transcode_server_t(media_->path_, "Timeout 60\n");
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos) << server_->error_log();
    delete server_;
    delete media_;
  }

  static std::string token(std::string const& name) { return orvex_test::description_token(media_->file(name)); }
  static std::string jpeg_path(std::string const& decoder) {
    return "/t/pipeline_v1(" + decoder + ",(),encoder((" +
           orvex_test::description_token(orvex_test::served_fixture("ref_jpeg_320x180.mov")) + "))).mp4";
  }
  static std::string get_path(std::string const& name) { return jpeg_path("decoder((" + token(name) + "))"); }
  static std::string post_path() { return jpeg_path("streaming_decoder(1)"); }
  static std::string body(std::string const& name) { return orvex_test::read_text_file(media_->file(name)); }

  static send_first_answer_t exchange(transport_t const& transport, raw_request_t const& request,
                                      transcode_server_t const& server = *server_) {
    uint16_t const port = transport.tls ? server.tls_port() : server.apache_.port();
    send_first_answer_t a = is_http2(transport) ? orvex_test::send_first_http2(port, transport.tls, request)
                                                : orvex_test::send_first_http1(port, transport.tls, request);
    if (!is_http2(transport)) a.body = orvex_test::dechunked(a.body).bytes;
    return a;
  }

  // Polls `done` every 20 ms for up to `seconds`.
  template <typename F>
  static bool wait_for(F done, int seconds) {
    auto const deadline = steady::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (steady::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  static temp_dir_t* media_;
  static transcode_server_t* server_;
};

temp_dir_t* pace_test::media_ = nullptr;
transcode_server_t* pace_test::server_ = nullptr;

TEST_F(pace_test, a_steady_reader_at_half_a_megabyte_a_second_gets_an_answer_of_30_mb_whole_over_every_transport) {
  // A GET, and a POST whose client sends its whole body before it reads,
  // over each transport at once; every client then takes its answer at
  // 0.5 MB/s, a few kilobytes every few milliseconds, for a minute. Where a
  // held answer went down as one piece, a wait behind it lasted until all of
  // it had reached the client, and the Timeout cut it. The server's Timeout
  // is 30 s: half the minute the whole answer takes, and far beyond any
  // wait on a client that reads steadily, however loaded the machine.
  transcode_server_t const server(media_->path_, "Timeout 30\n");
  http_answer_t const get_reference = curl(server_->url(get_path("long80.mp4")));
  http_answer_t const post_reference =
      curl(server_->url(post_path()), {"--data-binary", "@" + media_->file("long80.mp4")});
  ASSERT_EQ(get_reference.status, 200);
  ASSERT_EQ(post_reference.status, 200);
  ASSERT_GE(get_reference.body.size(), 30u << 20);
  ASSERT_GE(post_reference.body.size(), 30u << 20);
  std::string const post_body = body("long80.mp4");
  struct client_t {
    transport_t const* transport;
    bool post;
    send_first_answer_t answer;
  };
  std::vector<client_t> clients;
  for (transport_t const& transport : transports()) {
    clients.push_back({&transport, false, {}});
    clients.push_back({&transport, true, {}});
  }
  std::vector<std::thread> threads;
  for (client_t& client : clients) {
    threads.emplace_back([&post_body, &server, c = &client] {
      raw_request_t request(c->post ? post_path() : get_path("long80.mp4"), c->post ? post_body : "");
      request.read_rate = 512 * 1024;
      request.idle_seconds = 60;
      c->answer = exchange(*c->transport, request, server);
    });
  }
  for (std::thread& t : threads) t.join();
  for (client_t const& client : clients) {
    SCOPED_TRACE(std::string(client.transport->name) + (client.post ? ", POST" : ", GET"));
    std::string const& expected = client.post ? post_reference.body : get_reference.body;
    EXPECT_EQ(client.answer.status, 200);
    EXPECT_EQ(client.answer.body.size(), expected.size());
    EXPECT_TRUE(client.answer.body == expected);
  }
  std::string const log = server.error_log();
  EXPECT_EQ(log.find("returned: ORVEX_"), std::string::npos) << log;
}

TEST_F(pace_test, a_get_on_an_http2_connection_does_not_wait_for_another_streams_body) {
  // A POST whose body pauses after 200000 bytes, and a GET beside it on the
  // same connection; the client reads as it sends. The GET's answer comes
  // whole while the other body waits; then the body goes on and the POST's
  // answer comes whole too. The body resumes only once the GET has ended,
  // however long its job takes: a GET that waited on it would never end,
  // and the client, idle, gives up.
  std::string const get = get_path("short.mp4");
  http_answer_t const get_reference = curl(server_->url(get));
  http_answer_t const post_reference =
      curl(server_->url(post_path()), {"--data-binary", "@" + media_->file("long80.mp4")});
  for (transport_t const& transport : transports()) {
    if (!is_http2(transport)) continue;
    SCOPED_TRACE(transport.name);
    std::size_t const access_from = server_->access_log().size();
    raw_request_t post(post_path(), body("long80.mp4"));
    post.read_while_sending = true;
    post.idle_seconds = 60;
    post.pause_body_after = 200000;
    post.resume_body_when = [&] { return server_->access_log().find("GET", access_from) != std::string::npos; };
    uint16_t const port = transport.tls ? server_->tls_port() : server_->apache_.port();
    std::vector<send_first_answer_t> const answers =
        orvex_test::send_first_http2_streams(port, transport.tls, {post, raw_request_t(get)});
    EXPECT_EQ(orvex_test::outcome(answers[1]), "whole") << "the GET waited on the other stream's body";
    EXPECT_EQ(answers[1].status, 200);
    EXPECT_TRUE(answers[1].body == get_reference.body);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(orvex_test::outcome(answers[0]), "whole");
    EXPECT_TRUE(answers[0].body == post_reference.body);
  }
}

TEST_F(pace_test, no_request_trims_the_heap_that_other_streams_of_its_process_allocate_from) {
  // A trim of the heap holds the allocator's lock while it walks the heap
  // (seconds on a loaded machine), and every thread that allocates waits:
  // an HTTP/2 connection's own thread among them, whose other streams then
  // take no output until their writes time out. Whether a request ends
  // alone or beside others, over HTTP/1.1 or on a shared HTTP/2
  // connection, GET or POST, refused or served, no request trims: the
  // server's calls are counted.
  temp_dir_t const counts;
  std::string const count_file = counts.file("trims");
  { std::ofstream{count_file}; }
  std::filesystem::permissions(counts.path_, std::filesystem::perms::all);
  std::filesystem::permissions(count_file, std::filesystem::perms::all);
  transcode_server_t const server(media_->path_, "Timeout 60\n",
                                  {"LD_PRELOAD=" ORVEX_COUNTED_TRIM_LIBRARY, "MALLOC_TRIM_COUNT_FILE=" + count_file});
  std::string const long_get = get_path("clip.mp4");
  std::string const refused = jpeg_path("decoder((" + token("missing.mp4") + "))");
  http_answer_t const reference = curl(server.url(long_get));
  ASSERT_EQ(reference.status, 200);
  EXPECT_EQ(curl(server.url(refused)).status, 404);
  for (transport_t const& transport : transports()) {
    if (!is_http2(transport)) continue;
    SCOPED_TRACE(transport.name);
    std::vector<raw_request_t> requests = {raw_request_t(long_get), raw_request_t(refused),
                                           raw_request_t(jpeg_path("streaming_decoder()"), body("small.mp4"))};
    for (raw_request_t& request : requests) request.idle_seconds = 60;
    std::vector<send_first_answer_t> const answers = orvex_test::send_first_http2_streams(
        transport.tls ? server.tls_port() : server.apache_.port(), transport.tls, requests);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[1].status, 404);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(orvex_test::outcome(answers[0]), "whole");
    EXPECT_TRUE(answers[0].body == reference.body) << answers[0].body.size() << " of " << reference.body.size();
    EXPECT_EQ(answers[2].status, 200);
    EXPECT_EQ(orvex_test::outcome(answers[2]), "whole");
  }
  EXPECT_EQ(std::filesystem::file_size(count_file), 0u) << "heap trims while serving";
}

TEST_F(pace_test, many_posts_and_gets_from_a_client_that_sends_first_share_one_http2_connection) {
  // A client that keeps HTTP/2's first windows and grants none for the
  // answers until every body has gone: eight POSTs on one connection (more
  // than the six streams mod_http2 runs at once), four POSTs beside four
  // GETs, all their bodies within the connection's first window, so that
  // they have gone before any answer can fill it; and four POSTs whose
  // bodies are longer than a window, eight and twelve whose bodies are many
  // windows long, sent at once from a client that opens the answers' windows
  // as they come, as HTTP libraries do. (One that opens none until bodies
  // longer than the connection's window have gone stalls its own uploads
  // once the first answers have filled that window, as beside any handler
  // that reads its body before it answers, until the Timeout.) Each answer
  // comes whole; a stream the server refused (GOAWAY) is told apart from
  // one cut short.
  struct body_t {
    std::string bytes;
    std::string answer;
  };
  std::map<std::string, body_t> bodies;
  for (char const* name : {"tiny.mp4", "fragmented.mp4", "busy.mp4"}) {
    http_answer_t const reference = curl(server_->url(post_path()), {"--data-binary", "@" + media_->file(name)});
    ASSERT_EQ(reference.status, 200);
    bodies[name] = {body(name), reference.body};
  }
  ASSERT_LT(8 * bodies["tiny.mp4"].bytes.size(), 65535u);
  ASSERT_GT(bodies["fragmented.mp4"].bytes.size(), 65535u);
  http_answer_t const get_reference = curl(server_->url(get_path("short.mp4")));
  struct row_t {
    char const* name;
    int posts;
    int gets;
    char const* body;
    bool reads_as_answers_come;
  } const rows[] = {{"eight POSTs", 8, 0, "tiny.mp4", false},
                    {"four POSTs and four GETs", 4, 4, "tiny.mp4", false},
                    {"four POSTs of long bodies", 4, 0, "fragmented.mp4", true},
                    {"eight POSTs of several MB", 8, 0, "busy.mp4", true},
                    {"twelve POSTs of several MB", 12, 0, "busy.mp4", true}};
  for (transport_t const& transport : transports()) {
    if (!is_http2(transport)) continue;
    for (row_t const& row : rows) {
      SCOPED_TRACE(std::string(transport.name) + ", " + row.name);
      std::size_t const from = server_->error_log().size();
      body_t const& post = bodies[row.body];
      std::vector<raw_request_t> requests;
      for (int i = 0; i < row.posts + row.gets; ++i) {
        bool const is_post = row.gets == 0 || i % 2 == 0;
        requests.emplace_back(is_post ? post_path() : get_path("short.mp4"), is_post ? post.bytes : "");
        requests.back().idle_seconds = 60;
      }
      requests.front().read_while_sending = row.reads_as_answers_come;
      uint16_t const port = transport.tls ? server_->tls_port() : server_->apache_.port();
      std::vector<send_first_answer_t> const answers = orvex_test::send_first_http2_streams(port, transport.tls, requests);
      for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(i);
        std::string const& expected = requests[i].body.empty() ? get_reference.body : post.answer;
        EXPECT_EQ(answers[i].status, 200);
        EXPECT_EQ(orvex_test::outcome(answers[i]), "whole");
        EXPECT_TRUE(answers[i].body == expected) << answers[i].body.size() << " of " << expected.size();
      }
      std::string const log = server_->error_log().substr(from);
      EXPECT_EQ(log.find("returned:"), std::string::npos) << log;
    }
  }
}

TEST_F(pace_test, http2_client_libraries_post_many_bodies_at_once_on_one_connection_and_get_every_answer) {
  // Python's httpx (6 at once) and node's http2 module (8 streams, its
  // session allowed the memory of 8 bodies), over h2c and h2, each answer
  // whole: its length and SHA-256 those of curl's answer over HTTP/1.1.
  // (httpx with 8 at once stalls its uploads beside any handler that reads
  // its body before it answers, a CGI script too: mod_http2 runs six
  // streams at first.)
  http_answer_t const reference = curl(server_->url(post_path()), {"--data-binary", "@" + media_->file("busy.mp4")});
  ASSERT_EQ(reference.status, 200);
  temp_dir_t dir;
  orvex_test::write_text_file(dir.file("reference"), reference.body);
  std::string const digest = orvex_test::run_command({"sha256sum", dir.file("reference")}).output.substr(0, 64);
  orvex_test::write_text_file(dir.file("posts.py"), R"(import asyncio, hashlib, sys, httpx
url, body_file, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
body = open(body_file, "rb").read()
async def main():
    async with httpx.AsyncClient(http1=url.startswith("https"), http2=True, verify=False, timeout=120,
                                 limits=httpx.Limits(max_connections=1)) as client:
        async def post():
            r = await client.post(url, content=body)
            return "%s %d %d %s" % (r.http_version, r.status_code, len(r.content), hashlib.sha256(r.content).hexdigest())
        for line in await asyncio.gather(*(post() for _ in range(n))): print(line)
asyncio.run(main())
)");
  orvex_test::write_text_file(dir.file("posts.js"), R"(const http2 = require("http2"), crypto = require("crypto"), fs = require("fs");
const [url, bodyFile, n] = process.argv.slice(2);
const body = fs.readFileSync(bodyFile), path = new URL(url).pathname;
const session = http2.connect(new URL(url).origin, {rejectUnauthorized: false, maxSessionMemory: 200});
let left = Number(n);
for (let i = 0; i < Number(n); ++i) {
  const stream = session.request({":method": "POST", ":path": path});
  const chunks = []; let status = 0;
  stream.on("response", h => { status = h[":status"]; });
  stream.on("data", c => chunks.push(c));
  stream.on("end", () => {
    const all = Buffer.concat(chunks);
    console.log("2 " + status + " " + all.length + " " + crypto.createHash("sha256").update(all).digest("hex"));
    if (--left === 0) session.close();
  });
  stream.on("error", e => { console.log("error " + e.message); if (--left === 0) session.close(); });
  stream.end(body);
}
)");
  std::string const expected_line = " 200 " + std::to_string(reference.body.size()) + " " + digest;
  struct row_t {
    char const* name;
    std::vector<std::string> command;
    int streams;
  } const rows[] = {{"httpx, 6", {"/usr/bin/python3", dir.file("posts.py")}, 6},
                    {"node, 8", {"node", dir.file("posts.js")}, 8}};
  for (row_t const& row : rows) {
    for (transport_t const& transport : transports()) {
      if (!is_http2(transport)) continue;
      SCOPED_TRACE(std::string(row.name) + ", " + transport.name);
      std::size_t const from = server_->error_log().size();
      orvex_test::command_result_t const run = orvex_test::run_command(orvex_test::joined(
          row.command, {transport.url(*server_, post_path()), media_->file("busy.mp4"), std::to_string(row.streams)}));
      EXPECT_EQ(run.status, 0) << run.output;
      int whole = 0;
      for (std::size_t at = 0; (at = run.output.find(expected_line, at)) != std::string::npos; ++at) ++whole;
      EXPECT_EQ(whole, row.streams) << run.output;
      std::string const log = server_->error_log().substr(from);
      EXPECT_EQ(log.find("returned:"), std::string::npos) << log;
    }
  }
}

TEST_F(pace_test, a_post_decided_while_its_body_arrives_tells_a_client_that_still_sends_and_reads_a_bounded_rest) {
  // A client that reads while it sends a body of 96 MB or more: a body that
  // is not MP4 (415 from its first bytes) and a missing reference (404,
  // before any of it). The status reaches the client while it still sends;
  // the server then reads at most 16 MiB more of the body and ends the
  // connection (under HTTP/2 the stream).
  std::string const junk(96u << 20, 'x');
  // What the job reads before it decides: nothing for either.
  struct row_t {
    char const* name;
    std::string path;
    std::string body;
    int status;
    uint64_t read_to_decide;
  } const rows[] = {
      {"not MP4", post_path(), junk, 415, 0},
      {"missing reference", "/t/pipeline_v1(streaming_decoder(1),(),encoder((" + token("missing.mov") + "))).mp4",
       body("small.mp4") + junk, 404, 0},
  };
  for (row_t const& row : rows) {
    for (transport_t const& transport : transports()) {
      SCOPED_TRACE(std::string(row.name) + ", " + transport.name);
      std::size_t const from = server_->error_log().size();
      uint64_t const read_before = server_->bytes_read();
      raw_request_t request(row.path, row.body);
      request.read_while_sending = true;
      request.keep_sending_after_answer = true;
      send_first_answer_t const a = exchange(transport, request);
      EXPECT_EQ(a.status, row.status);
      EXPECT_LT(a.body_sent_at_status, row.body.size()) << "the status came only once the body had gone";
      EXPECT_FALSE(a.body_sent);
      // What the server read meanwhile: the job's, the bound and the sockets' buffers.
      uint64_t const read = server_->bytes_read() - read_before;
      EXPECT_LT(read, row.read_to_decide + (16u << 20) + (8u << 20))
          << read << " bytes read\n" << server_->error_log().substr(from);
    }
  }
}

TEST_F(pace_test, a_post_refused_before_its_body_is_read_reaches_a_client_that_sends_first_over_every_transport) {
  // The body (a few MB, within what the server drops) goes whole before the
  // client reads: it gets the status, and the connection or stream ends.
  std::string const post_body = body("long80.mp4");
  std::string const path = "/t/pipeline_v1(streaming_decoder(1),(),encoder((" + token("missing.mov") + "))).mp4";
  for (transport_t const& transport : transports()) {
    SCOPED_TRACE(transport.name);
    send_first_answer_t const a = exchange(transport, raw_request_t(path, post_body));
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(orvex_test::outcome(a), "whole");
  }
}

TEST_F(pace_test, a_client_that_stops_sending_its_body_is_a_stall_and_one_that_leaves_is_no_error) {
  // On a server at Apache's default log level whose Timeout is 2 s: a client
  // that sends a third of its body and then nothing (reading all the while)
  // is ended as a stall, 408, named as such; one that leaves mid-answer is
  // 408 too, and neither writes a line at the server's default level, where
  // a client's choice is no error of the server's.
  transcode_server_t const server(media_->path_, "Timeout 2\n", {}, orvex_test::default_log_level);
  std::string const post_body = body("long80.mp4");
  // Sends a third of the body, then nothing, reading all the while, until
  // `done`.
  auto const stops_sending = [&](std::function<bool()> done) {
    raw_request_t stops(post_path(), post_body);
    stops.read_while_sending = true;
    stops.pause_body_after = post_body.size() / 3;
    stops.idle_seconds = 60;
    stops.leave_when = std::move(done);
    return stops;
  };
  for (transport_t const& transport : transports()) {
    SCOPED_TRACE(transport.name);
    std::size_t const access_from = server.access_log().size();
    std::size_t const log_from = server.error_log().size();
    exchange(transport,
             stops_sending([&] { return server.access_log().find("POST", access_from) != std::string::npos; }), server);
    ASSERT_TRUE(wait_for([&] { return server.access_log().find("POST", access_from) != std::string::npos; }, 60));
    EXPECT_EQ(server.access_log().find("408 ", access_from), access_from) << server.access_log().substr(access_from);

    std::size_t const leave_from = server.access_log().size();
    raw_request_t leaves(get_path("long80.mp4"), {}, 40000);
    exchange(transport, leaves, server);
    ASSERT_TRUE(wait_for([&] { return server.access_log().find("GET", leave_from) != std::string::npos; }, 60));
    EXPECT_EQ(server.access_log().find("408 ", leave_from), leave_from) << server.access_log().substr(leave_from);
    std::string const log = server.error_log().substr(log_from);
    EXPECT_EQ(log.find("returned:"), std::string::npos) << log;
    EXPECT_EQ(log.find("forcing protocol error"), std::string::npos) << log;
  }
  // The stall's own words, where the module's info lines are kept.
  transcode_server_t const verbose(media_->path_, "Timeout 2\n");
  for (transport_t const& transport : transports()) {
    SCOPED_TRACE(transport.name);
    std::size_t const log_from = verbose.error_log().size();
    exchange(transport,
             stops_sending([&] { return verbose.error_log().find("returned:", log_from) != std::string::npos; }),
             verbose);
    ASSERT_TRUE(wait_for([&] { return verbose.error_log().find("returned:", log_from) != std::string::npos; }, 60));
    std::string const log = verbose.error_log().substr(log_from);
    EXPECT_NE(log.find("returned: ORVEX_408 the client sent nothing of its body for the server's Timeout (2 s)"),
              std::string::npos)
        << log;
  }
}

}  // namespace
