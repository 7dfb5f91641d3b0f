#include "mp4_handler_io_http.hpp"
#include "mp4_stream_spool.hpp"

#include "handler_test_context.hpp"
#include "http_test_servers.hpp"
#include "temp_dir.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using orvex_test::apache_server_t;
using orvex_test::handler_context_t;
using orvex_test::scripted_answer_t;
using orvex_test::scripted_http_server_t;
using orvex_test::temp_dir_t;

constexpr uint64_t media_size = 200000;

using handler_ptr_t = std::unique_ptr<orvex_handler_io_t>;

handler_ptr_t open_http(handler_context_t& ctx, std::string const& url, int32_t flags = 0,
                        orvex::name_values_t headers = {}) {
  return handler_ptr_t(orvex::create_handler_io_http(&ctx.context_, orvex::url_t(url), std::move(headers), flags));
}

std::string view_text(orvex::io_buf const& view) {
  return std::string(reinterpret_cast<char const*>(view.get()), view.size_);
}

// The bytes [offset, offset + size) of the served media file.
std::string media_bytes(uint64_t offset, uint32_t size) {
  std::string bytes;
  for (uint64_t i = offset; i < offset + size; ++i) bytes += static_cast<char>(temp_dir_t::pattern(i));
  return bytes;
}

std::string property(orvex_handler_io_t& handler, char const* name) {
  std::string value;
  EXPECT_EQ(handler.get_property(name, value), 0) << name;
  return value;
}

// The lines logged at `level`.
std::vector<std::string> lines_at(handler_context_t const& ctx, int32_t level) {
  std::vector<std::string> texts;
  for (auto const& line : ctx.lines_)
    if (line.level == level) texts.push_back(line.text);
  return texts;
}

bool starts_with(std::string const& s, std::string const& head) { return s.rfind(head, 0) == 0; }

// The range texts of the GETs logged at debug level ("" for none).
std::vector<std::string> requested_ranges(handler_context_t const& ctx, std::string const& url) {
  std::vector<std::string> ranges;
  for (auto const& text : lines_at(ctx, LOG_LEVEL_DEBUG)) {
    if (!starts_with(text, "GET " + url)) continue;
    std::string const rest = text.substr(4 + url.size());
    ranges.push_back(rest.empty() ? rest : rest.substr(1));
  }
  return ranges;
}

// The library error that f throws, 0 for none.
template <typename F>
orvex::exception failure_of(F&& f) {
  try {
    f();
  } catch (orvex::exception const& e) {
    return e;
  }
  return orvex::exception(ORVEX_OK, "no failure");
}

// One Apache per test process, serving media.bin (200000 bytes) and a few
// redirects.
class http_handler_apache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new temp_dir_t;
    root_->make_file("media.bin", media_size);
    apache_ = new apache_server_t(root_->path_, {"alias"},
                                  "Redirect /moved /media.bin\n"
                                  "Redirect /loop /loop\n"
                                  "Redirect /to-file file:///etc/hostname\n"
                                  "<Location /denied>\n  Require all denied\n</Location>\n");
  }
  static void TearDownTestSuite() {
    delete apache_;
    delete root_;
  }

  void SetUp() override { ctx_.context_.verbose_ = 4; }

  static temp_dir_t* root_;
  static apache_server_t* apache_;
  handler_context_t ctx_;
};

temp_dir_t* http_handler_apache::root_ = nullptr;
apache_server_t* http_handler_apache::apache_ = nullptr;

TEST_F(http_handler_apache, single_range_answer_sets_the_size_from_content_range) {
  std::string const url = apache_->url("/media.bin");
  auto handler = open_http(ctx_, url);
  handler->prefetch({{0, 65536}});
  EXPECT_EQ(requested_ranges(ctx_, url), std::vector<std::string>{"0-65535"});
  EXPECT_EQ(handler->size(), media_size);
  ASSERT_EQ(handler->io_cached_ranges_.size(), 1u);
  EXPECT_EQ(handler->io_cached_ranges_.front()->offset_, 0u);
  EXPECT_EQ(handler->io_cached_ranges_.front()->size_, 65536u);
  EXPECT_EQ(property(*handler, "total_reads"), "1");

  auto view = handler->get_io_buf(1000, 5000);
  EXPECT_EQ(view_text(*view), media_bytes(1000, 5000));
  EXPECT_EQ(property(*handler, "total_reads"), "1") << "a covered range is not fetched again";
  // The result line goes to the debug log with the received byte count.
  auto debug = lines_at(ctx_, LOG_LEVEL_DEBUG);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "206 " + url + " (65536)"), debug.end());
  EXPECT_TRUE(lines_at(ctx_, LOG_LEVEL_ERROR).empty());
}

TEST_F(http_handler_apache, open_ended_ranges_are_sent_as_suffix_and_tail) {
  std::string const url = apache_->url("/media.bin");
  // Each on a handler that does not know the size yet.
  auto handler = open_http(ctx_, url);
  handler->prefetch({{OFFSET_END, 100}});
  auto tail = handler->get_io_buf(OFFSET_END, 100);
  EXPECT_EQ(tail->offset_, media_size - 100);
  EXPECT_EQ(view_text(*tail), media_bytes(media_size - 100, 100));
  handler = open_http(ctx_, url);
  handler->prefetch({{150000, UINT32_MAX}});
  EXPECT_EQ(requested_ranges(ctx_, url), (std::vector<std::string>{"-100", "150000-"}));
  auto rest = handler->get_io_buf(150000, UINT64_MAX);
  EXPECT_EQ(rest->size_, media_size - 150000);
  EXPECT_EQ(view_text(*rest), media_bytes(150000, media_size - 150000));
}

TEST_F(http_handler_apache, ranges_go_in_batches_of_max_ranges_and_multipart_parts_become_ranges) {
  std::string const url = apache_->url("/media.bin");
  struct row_t {
    char const* max_ranges;
    std::vector<std::string> sent;
  } const rows[] = {
      {"1", {"0-9", "100-109", "70000-70009"}},
      {"2", {"0-9,100-109", "70000-70009"}},
      {"0", {"0-9,100-109,70000-70009"}},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.max_ranges);
    ctx_.lines_.clear();
    auto handler = open_http(ctx_, url);
    EXPECT_EQ(handler->set_property("max_ranges", row.max_ranges), 0);
    handler->prefetch({{0, 10}, {100, 10}, {70000, 10}});
    EXPECT_EQ(requested_ranges(ctx_, url), row.sent);
    // Each part of a multipart answer is one cached range.
    EXPECT_EQ(handler->io_cached_ranges_.size(), 3u);
    EXPECT_EQ(property(*handler, "total_reads"), "3");
    EXPECT_EQ(handler->size(), media_size);
    for (uint64_t offset : {0, 100, 70000})
      EXPECT_EQ(view_text(*handler->get_io_buf(offset, 10)), media_bytes(offset, 10));
  }
}

TEST_F(http_handler_apache, whole_resource_with_content_length) {
  std::string const url = apache_->url("/media.bin");
  auto handler = open_http(ctx_, url);
  handler->prefetch({{0, UINT32_MAX}});
  EXPECT_EQ(requested_ranges(ctx_, url), std::vector<std::string>{""});
  EXPECT_EQ(handler->size(), media_size);
  auto view = handler->get_io_buf(0, UINT64_MAX);
  EXPECT_EQ(view->size_, media_size);
  EXPECT_EQ(view_text(*view), media_bytes(0, media_size));
}

// An origin's refusal is its status's code, named by its result line at
// error level: the status and the URL without the user information, query
// or fragment, which may carry credentials or a signature.
TEST_F(http_handler_apache, refusals_name_the_status_and_the_url_without_query_or_credentials) {
  std::string const origin = "127.0.0.1:" + std::to_string(apache_->port());
  struct row_t {
    char const* path;
    int32_t code;
    char const* status;
  } const rows[] = {
      {"/missing.bin", ORVEX_404, "404 "},
      {"/denied/media.bin", ORVEX_403, "403 "},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.path);
    ctx_.lines_.clear();
    auto handler = open_http(ctx_, "http://someone:pa55word@" + origin + r.path + "?Expires=99&sig=s1gn#frag");
    orvex::exception const failure = failure_of([&] { handler->prefetch({{0, 65536}}); });
    EXPECT_EQ(failure.code_, r.code);
    auto errors = lines_at(ctx_, LOG_LEVEL_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(failure.what(), errors[0]);
    EXPECT_TRUE(starts_with(errors[0], r.status + ("http://" + origin + r.path + " ("))) << errors[0];
    for (char const* secret : {"someone", "pa55word", "Expires", "s1gn", "frag"})
      EXPECT_EQ(errors[0].find(secret), std::string::npos) << errors[0];
    EXPECT_EQ(handler->size_, SIZE_UNKNOWN) << "an error page is not the resource";
    EXPECT_TRUE(handler->io_cached_ranges_.empty());
  }
}

TEST_F(http_handler_apache, redirects_are_followed) {
  auto handler = open_http(ctx_, apache_->url("/moved"));
  auto view = handler->get_io_buf(10, 20);
  EXPECT_EQ(view_text(*view), media_bytes(10, 20));
  EXPECT_EQ(property(*handler, "effective_url"), apache_->url("/media.bin"));
  // RFC 1123 from Apache: the file's modification time, in microseconds.
  struct stat st {};
  ASSERT_EQ(stat(root_->file("media.bin").c_str(), &st), 0);
  EXPECT_EQ(property(*handler, "last_modified"), std::to_string(uint64_t(st.st_mtime) * 1000000));
}

TEST_F(http_handler_apache, only_http_and_https_are_requested_and_followed_at_most_30_times) {
  orvex_test::closed_port_t const closed;
  struct row_t {
    std::string url;
    char const* reason;
  } const rows[] = {
      {apache_->url("/to-file"), "Protocol \"file\""},
      {apache_->url("/loop"), "Maximum (30) redirects followed"},
      {"file:///etc/hostname", "Protocol \"file\""},
      {"ftp://127.0.0.1:" + std::to_string(closed.port()) + "/x", "Protocol \"ftp\""},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.url);
    ctx_.lines_.clear();
    auto handler = open_http(ctx_, row.url);
    // The failure carries its result line, not the bare code.
    orvex::exception const failure = failure_of([&] { handler->prefetch({{0, 100}}); });
    EXPECT_EQ(failure.code_, ORVEX_IO_HTTP_ERROR);
    auto errors = lines_at(ctx_, LOG_LEVEL_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(failure.what(), errors[0]);
    EXPECT_TRUE(starts_with(errors[0], "0 " + row.url + " (")) << errors[0];
    EXPECT_NE(errors[0].find(row.reason), std::string::npos) << errors[0];
  }
}

TEST_F(http_handler_apache, secrets_never_reach_the_log) {
  ctx_.context_.verbose_ = 5;  // libcurl's own verbose lines too
  std::string const url = apache_->url("/missing.bin?X-Amz-Signature=topsecretsig&name=x");
  auto handler = open_http(ctx_, url, 0, {{"Authorization", "AWS4-HMAC-SHA256 Signature=topsecretauth"}});
  EXPECT_EQ(failure_of([&] { handler->prefetch({{0, 100}}); }).code_, ORVEX_404);
  bool header_line = false;
  bool request_line = false;
  for (auto const& line : ctx_.lines_) {
    EXPECT_EQ(line.text.find("topsecret"), std::string::npos) << line.text;
    header_line |= starts_with(line.text, "adding header=Authorization");
    request_line |= starts_with(line.text, "GET " + apache_->url("/missing.bin"));
  }
  EXPECT_TRUE(header_line);
  EXPECT_TRUE(request_line);
  EXPECT_FALSE(lines_at(ctx_, LOG_LEVEL_TRACE).empty());
}

TEST(http_handler, peer_certificates_are_verified) {
  temp_dir_t root;
  root.make_file("media.bin", 1000);
  temp_dir_t keys;
  std::string const command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                              " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 2 -keyout " +
                              keys.file("key.pem") + " -out " + keys.file("cert.pem") + " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  apache_server_t apache(root.path_, {"socache_shmcb", "ssl"},
                         "SSLEngine on\nSSLCertificateFile " + keys.file("cert.pem") +
                             "\nSSLCertificateKeyFile " + keys.file("key.pem") + "\n");
  handler_context_t ctx;
  std::string const url = "https://127.0.0.1:" + std::to_string(apache.port()) + "/media.bin";
  auto handler = open_http(ctx, url);
  // The failure carries its result line, not the bare code.
  orvex::exception const failure = failure_of([&] { handler->prefetch({{0, 100}}); });
  EXPECT_EQ(failure.code_, ORVEX_IO_HTTP_ERROR);
  auto errors = lines_at(ctx, LOG_LEVEL_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(failure.what(), errors[0]);
  EXPECT_TRUE(starts_with(errors[0], "0 " + url + " (SSL certificate problem")) << errors[0];
}

// A server certificate signed by a test CA for `san` (an openssl
// subjectAltName value); returns false when openssl fails.
bool make_ca_signed_cert(temp_dir_t const& keys, std::string const& name, std::string const& san) {
  std::string const ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::string const ca = keys.file("ca.pem");
  std::string script;
  if (!std::ifstream(ca)) {
    script += "openssl req -x509" + ec + " -subj /CN=orvex-test-ca -days 2 -addext basicConstraints=critical,CA:TRUE"
              " -addext keyUsage=critical,keyCertSign -keyout " + keys.file("ca.key") + " -out " + ca + " && ";
  }
  script += "printf 'subjectAltName=" + san + "' > " + keys.file(name + ".ext") + " && openssl req" + ec +
            " -subj /CN=server -keyout " + keys.file(name + ".key") + " -out " + keys.file(name + ".csr") +
            " && openssl x509 -req -in " + keys.file(name + ".csr") + " -CA " + ca + " -CAkey " + keys.file("ca.key") +
            " -CAcreateserial -days 2 -extfile " + keys.file(name + ".ext") + " -out " + keys.file(name + ".pem");
  return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

TEST(http_handler, host_names_are_verified_against_a_trusted_certificate) {
  temp_dir_t root;
  root.make_file("media.bin", 1000);
  temp_dir_t keys;
  ASSERT_TRUE(make_ca_signed_cert(keys, "right", "IP:127.0.0.1"));
  ASSERT_TRUE(make_ca_signed_cert(keys, "wrong", "DNS:otherhost.example"));
  for (std::string const name : {"right", "wrong"}) {
    SCOPED_TRACE(name);
    apache_server_t apache(root.path_, {"socache_shmcb", "ssl"},
                           "SSLEngine on\nSSLCertificateFile " + keys.file(name + ".pem") +
                               "\nSSLCertificateKeyFile " + keys.file(name + ".key") + "\n");
    handler_context_t ctx;
    std::string const url = "https://127.0.0.1:" + std::to_string(apache.port()) + "/media.bin";
    auto handler = open_http(ctx, url);
    handler->set_property("cainfo", keys.file("ca.pem").c_str());
    if (name == "right") {
      // Signed by the trusted CA for this host: accepted.
      handler->prefetch({{0, 100}});
      EXPECT_EQ(view_text(*handler->get_io_buf(0, 100)), media_bytes(0, 100));
      continue;
    }
    // Signed by the trusted CA, but for another host: refused.
    // The failure carries its result line, not the bare code.
    orvex::exception const failure = failure_of([&] { handler->prefetch({{0, 100}}); });
    EXPECT_EQ(failure.code_, ORVEX_IO_HTTP_ERROR);
    auto errors = lines_at(ctx, LOG_LEVEL_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(failure.what(), errors[0]);
    EXPECT_TRUE(starts_with(errors[0], "0 " + url + " (")) << errors[0];
    EXPECT_NE(errors[0].find("subject name matches"), std::string::npos) << errors[0];
  }
}

TEST(http_handler, refused_connection_is_an_http_error_with_status_0) {
  handler_context_t ctx;
  orvex_test::closed_port_t const closed;
  std::string const url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/x.mp4";
  auto handler = open_http(ctx, url);
  // The failure carries its result line, not the bare code.
  orvex::exception const failure = failure_of([&] { handler->prefetch({{0, 100}}); });
  EXPECT_EQ(failure.code_, ORVEX_IO_HTTP_ERROR);
  auto errors = lines_at(ctx, LOG_LEVEL_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(failure.what(), errors[0]);
  EXPECT_TRUE(starts_with(errors[0], "0 " + url + " (Failed to connect")) << errors[0];
  EXPECT_EQ(handler->size_, SIZE_UNKNOWN);
}

// ---- answers a well-behaved server never sends ----

std::string multipart_part(std::string const& range, std::string const& body) {
  return "\r\n--SEP\r\nContent-Type: video/mp4\r\nContent-Range: bytes " + range + "\r\n\r\n" + body;
}

std::string multipart_answer(std::string const& body) {
  return scripted_http_server_t::answer("HTTP/1.1 206 Partial Content",
                                        "Content-Type: multipart/byteranges; boundary=SEP\r\n", body);
}

TEST(http_handler, whole_resource_without_content_length) {
  scripted_http_server_t server({{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(500, 'x')}});
  handler_context_t ctx;
  auto handler = open_http(ctx, server.url("/a"));
  handler->prefetch({{0, UINT32_MAX}});
  ASSERT_EQ(handler->io_cached_ranges_.size(), 1u);
  EXPECT_EQ(handler->io_cached_ranges_.front()->size_, 500u);
  EXPECT_EQ(handler->size(), 500u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].find("Range:"), std::string::npos);
  EXPECT_NE(server.requests()[0].find("User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; "
                                      ".NET CLR 1.1.4322)\r\n"),
            std::string::npos);
}

// Only an empty resource answers a GET whole with no bytes, or cannot give
// a range from its first byte: refused as media that holds none, as an
// empty file is, wherever the read starts. A 416 that names a length, and
// an empty part, stay the origin's fault.
TEST(http_handler, an_empty_resource_is_refused_as_an_empty_file_is) {
  struct row_t {
    char const* what;
    orvex::io_range_t asked;
    std::string answer;
    int32_t code;
  } const rows[] = {
      {"an empty 200", {0, 100}, scripted_http_server_t::answer("HTTP/1.1 200 OK", "", ""), ORVEX_415},
      {"an empty 200 of the whole", {0, UINT32_MAX}, scripted_http_server_t::answer("HTTP/1.1 200 OK", "", ""),
       ORVEX_415},
      {"an empty 200 without a length", {0, 100}, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", ORVEX_415},
      {"416 of */0", {0, 65536},
       scripted_http_server_t::answer("HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */0\r\n", ""),
       ORVEX_415},
      {"416 without Content-Range", {0, 65536},
       scripted_http_server_t::answer("HTTP/1.1 416 Range Not Satisfiable", "", ""), ORVEX_415},
      {"416 of */5000", {0, 65536},
       scripted_http_server_t::answer("HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */5000\r\n", ""),
       ORVEX_416},
      {"416 of a range further on", {100, 10},
       scripted_http_server_t::answer("HTTP/1.1 416 Range Not Satisfiable", "", ""), ORVEX_416},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.what);
    scripted_http_server_t server({{row.answer}});
    handler_context_t ctx;
    auto handler = open_http(ctx, server.url("/a"));
    auto const e = failure_of([&] { handler->prefetch({row.asked}); });
    EXPECT_EQ(e.code_, row.code) << e.what();
    if (row.code == ORVEX_415) {
      EXPECT_EQ(std::string(e.what()), server.url("/a") + " is empty: 0 bytes hold no media");
      // Known empty now: a later read is refused alike without a request.
      EXPECT_EQ(handler->size(), 0u);
      auto const again = failure_of([&] { handler->prefetch({{0, 10}}); });
      EXPECT_EQ(std::string(again.what()), e.what());
      EXPECT_EQ(server.requests().size(), 1u);
    }
  }
}

TEST(http_handler, bad_gateway_is_an_http_error) {
  scripted_http_server_t server({{scripted_http_server_t::answer("HTTP/1.1 502 Bad Gateway", "", "oops")}});
  handler_context_t ctx;
  auto handler = open_http(ctx, server.url("/a"));
  // The failure carries its result line, not the bare code.
  orvex::exception const failure = failure_of([&] { handler->prefetch({{0, 100}}); });
  EXPECT_EQ(failure.code_, ORVEX_IO_HTTP_ERROR);
  auto errors = lines_at(ctx, LOG_LEVEL_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(failure.what(), errors[0]);
  EXPECT_TRUE(starts_with(errors[0], "502 " + server.url("/a") + " (4)")) << errors[0];
}

TEST(http_handler, incomplete_or_malformed_answers_fail_the_transfer) {
  std::string const part_header_8193 = "X-Long: " + std::string(8193 - 8, 'h');
  orvex::io_range_t const first_100{0, 100};
  orvex::io_range_t const whole{0, UINT32_MAX};
  struct row_t {
    char const* what;
    orvex::io_range_t asked;
    std::string answer;
    std::string message;
  } const rows[] = {
      {"body shorter than its Content-Range", {0, 1000},
       scripted_http_server_t::answer("HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-999/5000\r\n",
                                      std::string(500, 'x')),
       "HTTP answer ended early: 500 of 1000 bytes at offset 0"},
      {"multipart part cut off", first_100,
       multipart_answer(multipart_part("0-99/5000", std::string(50, 'x'))),
       "HTTP answer ended early: 50 of 100 bytes at offset 0"},
      {"connection closed before Content-Length", whole,
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'x'),
       "0 {url} (transfer closed with 500 bytes remaining to read)"},
      {"body longer than its Content-Range", {0, 10},
       scripted_http_server_t::answer("HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-9/5000\r\n",
                                      std::string(20, 'x')),
       "HTTP answer longer than its Content-Range: bytes 0-9/5000"},
      {"malformed Content-Range", first_100,
       scripted_http_server_t::answer("HTTP/1.1 206 Partial Content", "Content-Range: bytes 9-0/5000\r\n",
                                      std::string(10, 'x')),
       "HTTP answer with a malformed Content-Range: bytes 9-0/5000 (asked for bytes=0-99)"},
      {"Content-Range past its total", first_100,
       scripted_http_server_t::answer("HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-99/50\r\n",
                                      std::string(100, 'x')),
       "HTTP answer with a malformed Content-Range: bytes 0-99/50 (asked for bytes=0-99)"},
      {"an empty 206", first_100,
       scripted_http_server_t::answer("HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-99/5000\r\n", ""),
       "HTTP answer ended early: 0 of 100 bytes at offset 0"},
      {"a 4 GiB range announced, 10 bytes sent", whole,
       scripted_http_server_t::answer("HTTP/1.1 206 Partial Content",
                                      "Content-Range: bytes 0-4294967294/4294967295\r\n",
                                      std::string(10, 'x')),
       "HTTP answer ended early: 10 of 4294967295 bytes at offset 0"},
      {"Content-Length of a whole resource too large to hold, refused at the header", whole,
       "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n" + std::string(100, 'x'),
       "HTTP resource too large: Content-Length 4294967296"},
      {"multipart part without Content-Range", first_100,
       multipart_answer("\r\n--SEP\r\nContent-Type: video/mp4\r\n\r\n0123456789\r\n--SEP--\r\n"),
       "HTTP multipart part without Content-Range (asked for bytes=0-99)"},
      {"multipart header line over 8192 bytes", first_100,
       multipart_answer("\r\n--SEP\r\n" + part_header_8193 + multipart_part("0-9/5000", "0123456789").substr(7) +
                        "\r\n--SEP--\r\n"),
       "HTTP multipart header line longer than 8192 bytes (asked for bytes=0-99)"},
      {"multipart with more parts than ranges asked", {0, 10},
       multipart_answer(multipart_part("0-9/5000", "0123456789") + multipart_part("10-19/5000", "0123456789") +
                        "\r\n--SEP--\r\n"),
       "HTTP answer for a range not asked for: bytes 10-19 (asked for bytes=0-9)"},
      {"a range other than the one asked for", {100, 100},
       scripted_http_server_t::answer("HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-99/5000\r\n",
                                      std::string(100, 'x')),
       "HTTP answer for a range not asked for: bytes 0-99 (asked for bytes=100-199)"},
      {"a range that starts after the one asked for", {100, 100},
       scripted_http_server_t::answer("HTTP/1.1 206 Partial Content", "Content-Range: bytes 101-300/5000\r\n",
                                      std::string(200, 'x')),
       "HTTP answer for a range not asked for: bytes 101-300 (asked for bytes=100-199)"},
      {"a range shorter than asked, before the end", {100, 100},
       scripted_http_server_t::answer("HTTP/1.1 206 Partial Content", "Content-Range: bytes 100-149/5000\r\n",
                                      std::string(50, 'x')),
       "HTTP answer for a range not asked for: bytes 100-149 (asked for bytes=100-199)"},
      {"a suffix range placed elsewhere", {OFFSET_END, 10},
       scripted_http_server_t::answer("HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-9/5000\r\n",
                                      std::string(10, 'x')),
       "HTTP answer for a range not asked for: bytes 0-9 (asked for bytes=-10)"},
      {"a suffix range without a total", {OFFSET_END, 10},
       scripted_http_server_t::answer("HTTP/1.1 206 Partial Content", "Content-Range: bytes 4990-4999/*\r\n",
                                      std::string(10, 'x')),
       "HTTP answer for a range not asked for: bytes 4990-4999 (asked for bytes=-10)"},
      {"multipart part other than asked", first_100,
       multipart_answer(multipart_part("10-19/5000", "0123456789") + "\r\n--SEP--\r\n"),
       "HTTP answer for a range not asked for: bytes 10-19 (asked for bytes=0-99)"},
      {"multipart part shorter than asked", first_100,
       multipart_answer(multipart_part("0-49/5000", std::string(50, 'p')) + "\r\n--SEP--\r\n"),
       "HTTP answer for a range not asked for: bytes 0-49 (asked for bytes=0-99)"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.what);
    scripted_http_server_t server({{row.answer}});
    handler_context_t ctx;
    auto handler = open_http(ctx, server.url("/a"));
    auto const e = failure_of([&] { handler->prefetch({row.asked}); });
    EXPECT_EQ(e.code_, ORVEX_IO_HTTP_ERROR);
    std::string message = row.message;
    if (std::size_t const at = message.find("{url}"); at != std::string::npos)
      message.replace(at, 5, server.url("/a"));
    EXPECT_EQ(std::string(e.what()), message);
    EXPECT_TRUE(handler->io_cached_ranges_.empty());
    EXPECT_EQ(property(*handler, "total_reads"), "0");
    // The result line says what failed, never the text of errno 0.
    for (auto const& line : lines_at(ctx, LOG_LEVEL_ERROR)) EXPECT_EQ(line.find("Success"), std::string::npos) << line;
  }
}

TEST(http_handler, multipart_header_lines_up_to_8192_bytes_are_read) {
  std::string const body = "\r\n--SEP\r\nX-Long: " + std::string(8192 - 8, 'h') +
                           multipart_part("0-9/5000", "0123456789").substr(7) +
                           multipart_part("100-104/5000", "abcde") + "\r\n--SEP--\r\n";
  scripted_http_server_t server({{multipart_answer(body)}});
  handler_context_t ctx;
  auto handler = open_http(ctx, server.url("/a"));
  handler->set_property("max_ranges", "0");
  handler->prefetch({{0, 10}, {100, 5}});
  EXPECT_EQ(handler->size(), 5000u);
  EXPECT_EQ(view_text(*handler->get_io_buf(0, 10)), "0123456789");
  EXPECT_EQ(view_text(*handler->get_io_buf(100, 5)), "abcde");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].find("Range: bytes=0-9,100-104\r\n"), std::string::npos);
}

TEST(http_handler, a_redirect_answer_never_describes_the_answer_after_it) {
  // The redirect has a Content-Length of its own; the answer after it is
  // chunked, without one.
  scripted_http_server_t server({
      {"HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Type: text/plain\r\nContent-Length: 20\r\n\r\n" +
           std::string(20, 'r'),
       true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\n!!!\r\n0\r\n\r\n"},
  });
  handler_context_t ctx;
  auto handler = open_http(ctx, server.url("/first"));
  auto view = handler->get_io_buf(0, UINT64_MAX);
  EXPECT_EQ(view_text(*view), "hello!!!");
  EXPECT_EQ(handler->size(), 8u);
  EXPECT_EQ(property(*handler, "effective_url"), server.url("/next"));
}

TEST(http_handler, last_modified_other_than_rfc_1123_is_ignored) {
  for (char const* date : {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "yesterday"}) {
    SCOPED_TRACE(date);
    scripted_http_server_t server(
        {{scripted_http_server_t::answer("HTTP/1.1 200 OK", std::string("Last-Modified: ") + date + "\r\n", "abc")}});
    handler_context_t ctx;
    auto handler = open_http(ctx, server.url("/a"));
    handler->prefetch({{0, UINT32_MAX}});
    EXPECT_EQ(property(*handler, "last_modified"), "0");
    EXPECT_EQ(handler->size(), 3u);
  }
}

TEST(http_handler, a_server_ignoring_the_range_hands_over_what_its_body_holds) {
  // The first answer gives the size 1000; the later ones ignore the range
  // and send a whole resource without a length, 500 bytes: a read within
  // them is served (what was read ahead ends with the body; the first ten
  // bytes, held, are copied), one past them is refused.
  std::string const whole_500 = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(490, 'w') + "0123456789";
  scripted_http_server_t server({
      {scripted_http_server_t::answer("HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-9/1000\r\n",
                                      "0123456789"),
       true},
      {whole_500},
      {whole_500},
  });
  handler_context_t ctx;
  auto handler = open_http(ctx, server.url("/a"));
  handler->prefetch({{0, 10}});
  EXPECT_EQ(handler->size(), 1000u);
  EXPECT_EQ(view_text(*handler->get_io_buf(490, 10)), "0123456789");
  EXPECT_EQ(handler->io_cached_ranges_.back()->offset_, 0u);
  EXPECT_EQ(handler->io_cached_ranges_.back()->size_, 500u);
  EXPECT_TRUE(view_text(*handler->get_io_buf(0, 500)) == "0123456789" + std::string(480, 'w') + "0123456789");
  expect_error([&] { handler->get_io_buf(600, 10); }, ORVEX_IO_HTTP_ERROR,
               "HTTP answer ended early: 0 of 10 bytes at offset 600");
  EXPECT_EQ(handler->size(), 1000u);
}

TEST(http_handler, a_whole_resource_answer_is_cut_short_once_the_ranges_are_complete) {
  // A server that ignores Range and announces 5 GB: only the two ranges are
  // kept, and the transfer ends as soon as they are complete.
  std::string body;
  for (uint64_t i = 0; i < 300000; ++i) body += static_cast<char>(temp_dir_t::pattern(i));
  scripted_http_server_t server({{"HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n" + body}});
  handler_context_t ctx;
  ctx.context_.verbose_ = 4;
  auto handler = open_http(ctx, server.url("/big"));
  handler->set_property("max_ranges", "0");
  handler->prefetch({{100, 10}, {2000, 20}});
  ASSERT_EQ(handler->io_cached_ranges_.size(), 2u);
  EXPECT_EQ(view_text(*handler->get_io_buf(100, 10)), media_bytes(100, 10));
  EXPECT_EQ(view_text(*handler->get_io_buf(2000, 20)), media_bytes(2000, 20));
  EXPECT_EQ(handler->size(), 5000000000u);
  EXPECT_EQ(property(*handler, "total_read"), "30");
  auto const debug = lines_at(ctx, LOG_LEVEL_DEBUG);
  EXPECT_TRUE(std::any_of(debug.begin(), debug.end(),
                          [&](std::string const& l) { return starts_with(l, "200 " + server.url("/big") + " ("); }));

  // A suffix range cannot be placed in a body of unknown length.
  scripted_http_server_t endless({{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body}});
  auto other = open_http(ctx, endless.url("/e"));
  expect_error([&] { other->prefetch({{OFFSET_END, 10}}); }, ORVEX_IO_HTTP_ERROR,
               "HTTP answer without Range support or length for a suffix range");
}

// ---- an origin that ignores Range, read in pieces ----

constexpr uint64_t remote_piece = uint64_t(4) << 20;  // the handler's max_payload_size

// Patterned bytes across every MiB boundary of a resource of `size` bytes
// (zeros elsewhere), so that a byte out of place shows.
std::vector<orvex_test::virtual_http_server_t::piece_t> boundary_marks(uint64_t size) {
  std::vector<orvex_test::virtual_http_server_t::piece_t> marks;
  for (uint64_t at = uint64_t(1) << 20; at < size; at += uint64_t(1) << 20) {
    std::string bytes;
    for (uint64_t i = at - 3000; i < at + 3000; ++i) bytes += static_cast<char>(temp_dir_t::pattern(i) | 1);
    marks.push_back({at - 3000, std::move(bytes)});
  }
  return marks;
}

// Reads [offset, offset + size) through the handler and compares it with
// what the origin serves there.
void expect_remote_bytes(orvex_handler_io_t& handler, orvex_test::virtual_http_server_t const& origin,
                         uint64_t offset, uint32_t size) {
  auto const view = handler.get_io_buf(offset, size);
  ASSERT_EQ(view->size_, size) << offset;
  EXPECT_TRUE(view_text(*view) == origin.content(offset, size)) << "bytes at " << offset;
}

// Waits (at most 30 s) until the origin has no connection open.
void wait_until_closed(orvex_test::virtual_http_server_t const& origin) {
  orvex_test::wait_until([&] { return origin.open_connections() == 0; }, 30);
}

// A resource smaller than the range asked for: the range ends with the
// resource whether the origin honours Range (206 with the shorter range),
// ignores it and announces the length, or ignores it without a length (the
// body's end is the resource's).
TEST(http_handler, a_resource_smaller_than_the_range_asked_for) {
  uint64_t const size = 31269;
  std::vector<orvex_test::virtual_http_server_t::piece_t> const marks = {{0, "ftyp"}, {size - 4, "last"}};
  handler_context_t ctx;
  for (bool const ranges : {true, false}) {
    SCOPED_TRACE(ranges);
    orvex_test::virtual_http_server_t origin(size, marks, ranges);
    auto handler = open_http(ctx, origin.url("/small.mp4"));
    handler->prefetch({{0, 65536}});
    ASSERT_EQ(handler->io_cached_ranges_.size(), 1u);
    EXPECT_EQ(handler->io_cached_ranges_.front()->size_, size);
    EXPECT_EQ(handler->size(), size);
    expect_remote_bytes(*handler, origin, 0, static_cast<uint32_t>(size));
  }
  std::string const body = std::string(size - 4, 'x') + "last";
  scripted_http_server_t server({{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body}});
  auto handler = open_http(ctx, server.url("/small.mp4"));
  handler->prefetch({{0, 65536}});
  ASSERT_EQ(handler->io_cached_ranges_.size(), 1u);
  EXPECT_EQ(handler->io_cached_ranges_.front()->size_, size);
  EXPECT_EQ(view_text(*handler->get_io_buf(size - 4, 4)), "last");
  EXPECT_EQ(handler->size(), size);
  EXPECT_NE(server.requests()[0].find("Range: bytes=0-65535"), std::string::npos);
}

// An origin that ignores Range and sends no length (close-delimited or
// chunked): the first read goes on through the body, keeping what passes,
// so that the size is known; later reads, anywhere, are served from what
// it kept, without another GET.
TEST(http_handler, an_origin_without_length_or_range_support_is_read_for_its_size) {
  uint64_t const size = 3 * remote_piece / 2;
  using framing_t = orvex_test::virtual_http_server_t::framing_t;
  for (framing_t const framing : {framing_t::close, framing_t::chunked}) {
    SCOPED_TRACE(static_cast<int>(framing));
    orvex_test::virtual_http_server_t origin(size, boundary_marks(size), false);
    origin.send_without_length(framing);
    handler_context_t ctx;
    auto handler = open_http(ctx, origin.url("/n.mp4"));
    handler->prefetch({{0, 65536}});
    EXPECT_EQ(handler->size(), size);
    EXPECT_EQ(origin.requests(), 1);
    expect_remote_bytes(*handler, origin, 0, 65536);
    expect_remote_bytes(*handler, origin, size - 1000, 1000);
    expect_remote_bytes(*handler, origin, (1 << 20) - 10, 20);
    EXPECT_EQ(view_text(*handler->get_io_buf(OFFSET_END, 7)), origin.content(size - 7, 7));
    expect_remote_bytes(*handler, origin, remote_piece, size - remote_piece);
    EXPECT_EQ(origin.requests(), 1);
    EXPECT_EQ(origin.bytes_sent(), size);
    EXPECT_TRUE(lines_at(ctx, LOG_LEVEL_ERROR).empty());
  }
}

TEST(http_handler, consecutive_pieces_from_an_origin_ignoring_range_are_one_transfer) {
  uint64_t const size = 6 * remote_piece;
  orvex_test::virtual_http_server_t origin(size, boundary_marks(size), false);
  handler_context_t ctx;
  ctx.context_.verbose_ = 4;
  std::string const url = origin.url("/r.mp4");
  auto handler = open_http(ctx, url);
  ASSERT_EQ(handler->max_payload_size(), remote_piece);
  for (uint64_t at = 0; at < size; at += remote_piece) expect_remote_bytes(*handler, origin, at, remote_piece);
  // The answer is paused after each piece and resumed for the next: the
  // resource passes once (a new GET per piece would send 21 pieces).
  EXPECT_EQ(origin.requests(), 1);
  EXPECT_LE(origin.bytes_sent(), size);
  EXPECT_EQ(handler->size(), size);
  // Each read still logs its request and result lines.
  EXPECT_EQ(requested_ranges(ctx, url).size(), 6u);
  auto const debug = lines_at(ctx, LOG_LEVEL_DEBUG);
  auto const result_line = [&](std::string const& l) { return starts_with(l, "200 " + url + " ("); };
  EXPECT_EQ(std::count_if(debug.begin(), debug.end(), result_line), 6);
  EXPECT_TRUE(lines_at(ctx, LOG_LEVEL_ERROR).empty());
}

TEST(http_handler, a_paused_transfer_serves_only_reads_ahead_of_it_and_is_replaced_when_it_fails) {
  uint64_t const size = 6 * remote_piece;
  orvex_test::virtual_http_server_t origin(size, boundary_marks(size), false);
  // The first answer stops 64 KiB after the first read: the server closes
  // the connection while the transfer is paused.
  uint32_t const first = 1 << 20;
  origin.cut_next_answer(first + 65536);
  handler_context_t ctx;
  struct gone_t {
    bool gone = false;
  } client;
  ctx.context_.client_gone_data_ = &client;
  ctx.context_.client_gone_callback_ = [](void* data) -> int32_t {
    return static_cast<gone_t*>(data)->gone ? 1 : 0;
  };
  auto handler = open_http(ctx, origin.url("/r.mp4"));
  expect_remote_bytes(*handler, origin, 0, first);
  EXPECT_EQ(origin.requests(), 1);
  wait_until_closed(origin);
  ASSERT_EQ(origin.open_connections(), 0);

  // The resumed transfer ends early: a new GET serves the piece.
  expect_remote_bytes(*handler, origin, remote_piece, remote_piece);
  EXPECT_EQ(origin.requests(), 2);
  expect_remote_bytes(*handler, origin, 2 * remote_piece + 100, remote_piece);
  EXPECT_EQ(origin.requests(), 2) << "resumed";

  // Back before the paused position, within the bytes the transfer passed
  // from its start: served from them, and the transfer resumed after.
  expect_remote_bytes(*handler, origin, remote_piece / 2, 100000);
  EXPECT_EQ(origin.requests(), 2);
  expect_remote_bytes(*handler, origin, 5 * remote_piece - 10, remote_piece + 10);
  EXPECT_EQ(origin.requests(), 2) << "resumed";

  // The reader that came back read on past them, and they went: back
  // again is a new transfer, which the next read ahead resumes in turn.
  // A client gone stops a paused transfer from resuming, as any transfer.
  expect_remote_bytes(*handler, origin, first, 1000);
  // Just after it, within the chunk libcurl holds while paused.
  expect_remote_bytes(*handler, origin, first + 1000, 10);
  expect_remote_bytes(*handler, origin, first + 1010, 5000);
  EXPECT_EQ(origin.requests(), 3);
  client.gone = true;
  expect_error([&] { handler->get_io_buf(remote_piece, 1000); }, ORVEX_408, "client connection aborted");
  EXPECT_EQ(origin.requests(), 3);
  handler.reset();
  wait_until_closed(origin);
  EXPECT_EQ(origin.open_connections(), 0) << "the kept transfer goes with its handler";
}

// The descriptors of unlinked files the process holds open.
int unlinked_files_open() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t const n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::string(target, static_cast<std::size_t>(n)).find("(deleted)") != std::string::npos) ++count;
  }
  return count;
}

// A reader that comes back to the start of an origin that ignores Range
// (a stream after the scan of the input's head) goes on with the same
// transfer: the bytes it passed from byte 0 are kept, the first 32 MiB in
// memory, the rest in an unlinked file that goes with the handler. A scan
// that walked past the disk bound gave them up, and the read back is a new
// GET.
TEST(http_handler, a_read_back_to_the_start_goes_on_with_the_transfer_that_passed_it) {
  struct row_t {
    uint64_t walked;  // where the scan's last read lies
    uint64_t disk;    // the bound of the bytes kept on disk (0: the default)
    int requests;
    int files;  // files open while the handler keeps the bytes
  } const rows[] = {{300000, 0, 1, 0}, {36u << 20, 0, 1, 1}, {36u << 20, 512u << 10, 2, 0}};
  int const files_before = unlinked_files_open();
  for (row_t const& row : rows) {
    SCOPED_TRACE(std::to_string(row.walked) + " walked, disk bound " + std::to_string(row.disk));
    orvex::set_stream_spool_limit(row.disk);
    uint64_t const size = 40u << 20;
    orvex_test::virtual_http_server_t origin(size, boundary_marks(size), false);
    handler_context_t ctx;
    auto handler = open_http(ctx, origin.url("/r.mp4"));
    std::string ignored;
    handler->get_property("ranges_ignored", ignored);
    EXPECT_EQ(ignored, "0") << "nothing asked yet";
    expect_remote_bytes(*handler, origin, 0, 65536);
    expect_remote_bytes(*handler, origin, row.walked, 100);
    handler->get_property("ranges_ignored", ignored);
    EXPECT_EQ(ignored, "1");
    // The stream's pieces, from the start.
    for (uint64_t at = 0; at < 3 * remote_piece; at += 1 << 20) expect_remote_bytes(*handler, origin, at, 1 << 20);
    // And back past the memory window, to the disk's bytes.
    expect_remote_bytes(*handler, origin, (33u << 20) - 10, 1 << 20);
    EXPECT_EQ(origin.requests(), row.requests);
    EXPECT_EQ(unlinked_files_open() - files_before, row.files);
    handler.reset();
    EXPECT_EQ(unlinked_files_open(), files_before) << "the file goes with its handler";
    orvex::set_stream_spool_limit(0);
  }
  orvex_test::virtual_http_server_t origin(1 << 20, boundary_marks(1 << 20), true);
  handler_context_t ctx;
  auto handler = open_http(ctx, origin.url("/r.mp4"));
  expect_remote_bytes(*handler, origin, 0, 65536);
  std::string ignored;
  handler->get_property("ranges_ignored", ignored);
  EXPECT_EQ(ignored, "0") << "Range honoured";
}

// Bytes a read finds held already are not asked for again: a read over a
// held block asks for the runs around it, one request each, and a block
// read ahead asks only for what lies between its held head and tail.
TEST(http_handler, a_read_asks_only_for_the_bytes_not_held) {
  uint64_t const size = 4u << 20;
  orvex_test::virtual_http_server_t origin(size, boundary_marks(size), true);
  handler_context_t ctx;
  auto handler = open_http(ctx, origin.url("/r.mp4"));
  uint64_t const block = 256 << 10;
  auto const view_of = [&](uint64_t offset, uint32_t n) {
    // Held in a view, as a reader holds it while it reads on.
    auto view = handler->get_io_buf(offset, n);
    EXPECT_TRUE(view_text(*view) == origin.content(offset, n)) << "bytes at " << offset;
    return view;
  };
  auto const head = view_of(0, 100);                 // as asked: the size is not known yet
  auto const middle = view_of(6 * block + 10, 100);  // the block at 6 blocks
  auto const piece = view_of(0, 1 << 21);            // 2 MiB over both
  auto const tail = view_of(15 * block + 5, 100);    // the block at 15 blocks
  auto const ahead = view_of(15 * block - 50, 100);   // the two blocks it crosses: the second held
  using ranges_t = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(origin.asked(), (ranges_t{{0, 99},
                                       {6 * block, 7 * block - 1},
                                       {100, 6 * block - 1},
                                       {7 * block, 8 * block - 1},
                                       {15 * block, 16 * block - 1},
                                       {14 * block, 15 * block - 1}}));
}

TEST(http_handler, a_resumed_transfer_too_slow_ends_the_read_after_one_speed_window) {
  // An origin that ignores Range sends the first piece at once, then
  // trickles: the resumed transfer fails the speed rule, and the read fails
  // as a transfer never paused does, with no new GET from byte 0 (which
  // would give the origin a second window). A read that does not give up
  // is ended by its client leaving, 10 s past the window: it then fails
  // as gone (408), which tells it apart however slow the machine is.
  uint64_t const size = 3 * remote_piece;
  uint32_t const first = 1 << 20;
  auto const grace = std::chrono::milliseconds(1000);
  struct watchdog_t {
    std::chrono::steady_clock::time_point gives_up = std::chrono::steady_clock::time_point::max();
  };
  struct row_t {
    char const* name;
    uint64_t unpaced;  // the body bytes that leave at once
  } const rows[] = {{"resumed", first + 1000}, {"never paused", 0}};
  std::vector<orvex::exception> failures;
  for (row_t const& r : rows) {
    SCOPED_TRACE(r.name);
    orvex_test::virtual_http_server_t origin(size, boundary_marks(size), false, 2000);
    origin.pace_after(r.unpaced);
    handler_context_t ctx;
    watchdog_t watchdog;
    ctx.context_.client_gone_data_ = &watchdog;
    ctx.context_.client_gone_callback_ = [](void* data) -> int32_t {
      return std::chrono::steady_clock::now() >= static_cast<watchdog_t*>(data)->gives_up ? 1 : 0;
    };
    auto handler = open_http(ctx, origin.url("/slow.mp4"));
    handler->set_property("speed_grace_ms", std::to_string(grace.count()).c_str());
    if (r.unpaced != 0) expect_remote_bytes(*handler, origin, 0, first);
    auto const start = std::chrono::steady_clock::now();
    watchdog.gives_up = start + grace + std::chrono::seconds(10);
    failures.push_back(failure_of([&] { handler->get_io_buf(remote_piece, 1000); }));
    auto const took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(failures.back().code_, ORVEX_IO_HTTP_ERROR) << failures.back().what();
    EXPECT_GE(took, grace);
    std::printf("[ figure ] %s: the read failed %lld ms after the speed window\n", r.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took - grace).count()));
    EXPECT_EQ(origin.requests(), 1);
    auto const errors = lines_at(ctx, LOG_LEVEL_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(starts_with(errors[0], "0 " + origin.url("/slow.mp4") + " (")) << errors[0];
    // The failure names the speed rule, as its result line does.
    EXPECT_EQ(failures.back().what(), "0 " + origin.url("/slow.mp4") + " (too slow: under 16384 bytes a second on average after " +
                                          std::to_string(grace.count()) + " ms)");
  }
}

// The patterned bytes of a resource of `size` bytes, as one piece.
std::vector<orvex_test::virtual_http_server_t::piece_t> patterned(uint64_t size) {
  return {{0, media_bytes(0, static_cast<uint32_t>(size))}};
}

// A 206 larger than the ranges asked for (grown to blocks, several ranges
// in one, a part per block) holds them: only the bytes asked for are kept.
TEST(http_handler, ranged_answers_larger_than_asked_give_only_the_bytes_asked_for) {
  auto const range_206 = [](uint64_t first, uint64_t last, char const* total) {
    return scripted_http_server_t::answer(
        "HTTP/1.1 206 Partial Content",
        "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + total + "\r\n",
        media_bytes(first, static_cast<uint32_t>(last - first + 1)));
  };
  auto const part = [](uint64_t first, uint64_t last) {
    return multipart_part(std::to_string(first) + "-" + std::to_string(last) + "/5000",
                          media_bytes(first, static_cast<uint32_t>(last - first + 1)));
  };
  struct row_t {
    char const* what;
    orvex::io_ranges_t asked;
    std::string answer;
    orvex::io_ranges_t held;
  } const rows[] = {
      {"a block around the range", {{50, 100}}, range_206(0, 4095, "5000"), {{50, 100}}},
      {"one block for two ranges", {{10, 10}, {100, 5}}, range_206(0, 4095, "5000"), {{10, 10}, {100, 5}}},
      {"a part per block", {{10, 10}, {1100, 5}}, multipart_answer(part(0, 1023) + part(1024, 2047) + "\r\n--SEP--\r\n"),
       {{10, 10}, {1100, 5}}},
      {"a range past the end, of a block to the end", {{4990, 100}}, range_206(4096, 4999, "5000"), {{4990, 10}}},
      {"a range to the end, of unknown total", {{4990, UINT32_MAX}}, range_206(4096, 4999, "*"), {{4990, 10}}},
      {"a suffix range", {{OFFSET_END, 10}}, range_206(4096, 4999, "5000"), {{4990, 10}}},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.what);
    scripted_http_server_t server({{row.answer}});
    handler_context_t ctx;
    auto handler = open_http(ctx, server.url("/a"));
    handler->set_property("max_ranges", "0");
    handler->prefetch(row.asked);
    ASSERT_EQ(handler->io_cached_ranges_.size(), row.held.size());
    uint64_t held_bytes = 0;
    for (std::size_t i = 0; i != row.held.size(); ++i) {
      auto const& range = *std::next(handler->io_cached_ranges_.begin(), static_cast<std::ptrdiff_t>(i));
      EXPECT_EQ(range->offset_, row.held[i].first);
      EXPECT_EQ(range->size_, row.held[i].second);
      held_bytes += range->size_;
      EXPECT_EQ(view_text(*handler->get_io_buf(row.held[i].first, row.held[i].second)),
                media_bytes(row.held[i].first, row.held[i].second));
    }
    EXPECT_EQ(property(*handler, "total_read"), std::to_string(held_bytes));
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// An origin that answers in 64 KiB blocks gives the bytes, and costs the
// requests, of one that answers the ranges asked for, and the handler keeps
// the same bytes of both; the rest of each block is read, so that one
// connection serves them all.
TEST(http_handler, a_block_cache_origin_gives_the_bytes_and_requests_of_a_plain_one) {
  uint64_t const size = 5 * 65536 + 1234;
  orvex::io_ranges_t const reads = {{0, 8}, {100, 1000}, {65530, 20}, {200000, 65536}, {size - 10, 10}};
  std::vector<int> requests;
  std::vector<std::string> kept;
  for (uint64_t const block : {0, 65536}) {
    SCOPED_TRACE(block);
    orvex_test::virtual_http_server_t origin(size, patterned(size), true);
    origin.answer_in_blocks(block);
    handler_context_t ctx;
    auto handler = open_http(ctx, origin.url("/b.mp4"));
    for (auto const& [offset, n] : reads) expect_remote_bytes(*handler, origin, offset, n);
    EXPECT_EQ(handler->size(), size);
    kept.push_back(property(*handler, "total_read"));
    // A suffix range before the length is known.
    auto fresh = open_http(ctx, origin.url("/b.mp4"));
    auto const tail = fresh->get_io_buf(OFFSET_END, 16);
    EXPECT_EQ(tail->offset_, size - 16);
    EXPECT_TRUE(view_text(*tail) == origin.content(size - 16, 16));
    requests.push_back(origin.requests());
    EXPECT_EQ(origin.connections(), 2);
    EXPECT_TRUE(lines_at(ctx, LOG_LEVEL_ERROR).empty());
  }
  EXPECT_EQ(requests[0], requests[1]);
  EXPECT_EQ(kept[0], kept[1]);
}

// A walk over small boxes (a header, then its body, box after box) reads its
// origin in large ranges: at most one request per 256 KiB walked plus a
// few, and an origin that ignores Range sends the resource once, its one
// answer paused between the reads (a read that straddles the end of what
// was read ahead too). The handler holds a few ranges, never the resource.
TEST(http_handler, a_walk_over_small_boxes_reads_ahead_in_large_ranges) {
  uint64_t const size = 6 * remote_piece + 12345;
  for (bool const ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "Range honoured" : "Range ignored");
    orvex_test::virtual_http_server_t origin(size, boundary_marks(size), ranges);
    handler_context_t ctx;
    auto handler = open_http(ctx, origin.url("/walk.mp4"));
    expect_remote_bytes(*handler, origin, 0, 65536);
    uint64_t most_held = 0;
    uint32_t box = 37;
    for (uint64_t at = 65536; at < size; at += box, box = box * 7 % 4093 + 8) {
      uint32_t const body = static_cast<uint32_t>(std::min<uint64_t>(box, size - at));
      expect_remote_bytes(*handler, origin, at, std::min<uint32_t>(8, body));
      expect_remote_bytes(*handler, origin, at, body);
      uint64_t held = 0;
      for (auto const& range : handler->io_cached_ranges_) held += range->size_;
      most_held = std::max(most_held, held);
    }
    EXPECT_LE(origin.requests(), int(size / (256 << 10)) + 3);
    if (!ranges) {
      EXPECT_EQ(origin.requests(), 1);
      EXPECT_LE(origin.bytes_sent(), size);
    }
    EXPECT_LE(most_held, uint64_t(2) << 20);
    EXPECT_TRUE(lines_at(ctx, LOG_LEVEL_ERROR).empty());
  }
}

// An origin that ignores Range sends its body in pieces of odd sizes with
// pauses between them, so that the pieces end before, at and after the ends
// of the blocks read ahead: whichever piece completes a read (and pauses the
// transfer there), the reads that resume it get the resource's own bytes,
// the same as from an origin that sends it at once, with a length or
// chunked without one. Two walks side by side (box headers, and the samples
// a little behind them, straddling what was read ahead), then reads at the
// end and back.
TEST(http_handler, an_origin_ignoring_range_gives_the_same_bytes_however_its_body_is_cut) {
  uint64_t const size = 3 * (uint64_t(256) << 10) + 4321;
  std::string bytes(size, '\0');
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 0x9E3779B97F4A7C15ull) >> 56);
  std::vector<std::vector<std::size_t>> const cuts = {
      {},  // at once
      {1, 2, 3, 509, 1021, 4093, 16411},
      {(256 << 10) - 1, 1, 2, 7},
      {(256 << 10) + 1, 4096 - 1, 65536 + 3},
  };
  using framing_t = orvex_test::virtual_http_server_t::framing_t;
  for (std::size_t row = 0; row != 2 * cuts.size(); ++row) {
    auto const& cut = cuts[row / 2];
    framing_t const framing = row % 2 == 0 ? framing_t::length : framing_t::chunked;
    SCOPED_TRACE(row);
    orvex_test::virtual_http_server_t origin(size, {{0, bytes}}, false);
    origin.send_without_length(framing);
    if (!cut.empty()) origin.send_in_slices(cut, std::chrono::milliseconds(1));
    handler_context_t ctx;
    auto handler = open_http(ctx, origin.url("/cut.mp4"));
    expect_remote_bytes(*handler, origin, 0, 32);
    uint64_t behind = 32;
    uint32_t box = 101;
    for (uint64_t at = 32; at + 8 < size; at += box, box = box * 7 % 9973 + 8) {
      expect_remote_bytes(*handler, origin, at, 8);
      box = static_cast<uint32_t>(std::min<uint64_t>(box, size - at));
      // The samples of the box before, read once the header ahead is held.
      if (at > behind) expect_remote_bytes(*handler, origin, behind, static_cast<uint32_t>(at - behind));
      behind = at;
    }
    expect_remote_bytes(*handler, origin, size - 5000, 5000);
    expect_remote_bytes(*handler, origin, size - 300000, 1000);
    EXPECT_EQ(handler->size(), size);
    EXPECT_TRUE(lines_at(ctx, LOG_LEVEL_ERROR).empty());
  }
}

// A small read asks for the aligned 256 KiB block around it (less what is
// held at its start), but what is
// read ahead is the handler's choice, not the reader's need: an answer that
// holds the bytes asked for but not all of the block serves the read (the
// range holds what arrived); one without them is refused as before. A read
// far back before the last one asks for its own bytes only.
TEST(http_handler, an_answer_short_of_the_read_ahead_serves_the_read) {
  auto const range_206 = [](uint64_t first, uint64_t last) {
    return scripted_http_server_t::answer(
        "HTTP/1.1 206 Partial Content",
        "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/1000000\r\n",
        media_bytes(first, static_cast<uint32_t>(last - first + 1)));
  };
  scripted_http_server_t server({{range_206(0, 9), true},
                                 {range_206(1000, 1999), true},
                                 {range_206(600000, 600009), true},
                                 {range_206(500, 509), true},
                                 {range_206(3000, 3004), true}});
  handler_context_t ctx;
  ctx.context_.verbose_ = 4;
  std::string const url = server.url("/short");
  auto handler = open_http(ctx, url);
  handler->prefetch({{0, 10}});
  EXPECT_EQ(view_text(*handler->get_io_buf(1000, 100)), media_bytes(1000, 100));
  EXPECT_EQ(handler->io_cached_ranges_.back()->offset_, 1000u);
  EXPECT_EQ(handler->io_cached_ranges_.back()->size_, 1000u);
  EXPECT_EQ(view_text(*handler->get_io_buf(1500, 500)), media_bytes(1500, 500)) << "held";
  EXPECT_EQ(view_text(*handler->get_io_buf(600000, 10)), media_bytes(600000, 10));
  EXPECT_EQ(view_text(*handler->get_io_buf(500, 10)), media_bytes(500, 10));
  expect_error([&] { handler->get_io_buf(3000, 10); }, ORVEX_IO_HTTP_ERROR,
               "HTTP answer for a range not asked for: bytes 3000-3004 (asked for bytes=0-262143)");
  EXPECT_EQ(requested_ranges(ctx, url),
            (std::vector<std::string>{"0-9", "10-262143", "524288-786431", "500-509", "0-262143"}));
}

// A block far larger than the range asked for: the transfer ends once the
// range is complete, and the next read asks again.
TEST(http_handler, a_long_rest_after_the_bytes_asked_for_ends_the_transfer) {
  uint64_t const block = uint64_t(64) << 20;
  orvex_test::virtual_http_server_t origin(2 * block, boundary_marks(2 * block), true);
  origin.answer_in_blocks(block);
  handler_context_t ctx;
  auto handler = open_http(ctx, origin.url("/big.mp4"));
  expect_remote_bytes(*handler, origin, (1 << 20) - 100, 200);
  wait_until_closed(origin);
  EXPECT_EQ(origin.open_connections(), 0);
  EXPECT_LT(origin.bytes_sent(), block / 2) << "the rest was read";
  expect_remote_bytes(*handler, origin, block + (3 << 20) - 100, 200);
  EXPECT_EQ(origin.requests(), 2);
  // The first read, and the second with the two 256 KiB blocks it crosses.
  EXPECT_EQ(property(*handler, "total_read"), std::to_string(200 + (512 << 10)));
}

// An origin whose answers contradict each other, or its announced length,
// is at fault: the read fails with the reason, never a failed check.
TEST(http_handler, an_origin_contradicting_its_length_is_at_fault) {
  std::string const first_10 = scripted_http_server_t::answer(
      "HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-9/1000\r\n", std::string(10, 'a'));
  struct row_t {
    char const* what;
    char const* status;
    std::string second;
    std::string message;
  } const rows[] = {
      {"another total", "206",
       scripted_http_server_t::answer("HTTP/1.1 206 Partial Content", "Content-Range: bytes 10-19/2000\r\n",
                                      std::string(10, 'b')),
       "HTTP answer for a resource of another length: Content-Range: bytes 10-19/2000 after a length of 1000 "
       "(asked for bytes=10-999)"},
      {"another length of the whole resource", "200",
       scripted_http_server_t::answer("HTTP/1.1 200 OK", "", std::string(2000, 'b')),
       "HTTP answer for a resource of another length: Content-Length: 2000 after a length of 1000 "
       "(asked for bytes=10-999)"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.what);
    scripted_http_server_t server({{first_10, true}, {row.second}});
    handler_context_t ctx;
    auto handler = open_http(ctx, server.url("/a"));
    EXPECT_EQ(view_text(*handler->get_io_buf(0, 10)), std::string(10, 'a'));
    expect_error([&] { handler->get_io_buf(10, 10); }, ORVEX_IO_HTTP_ERROR, row.message);
    // The result line of the request gives the status and the reason.
    EXPECT_EQ(lines_at(ctx, LOG_LEVEL_ERROR),
              std::vector<std::string>{std::string(row.status) + " " + server.url("/a") + " (" + row.message + ")"});
  }
  // A whole resource without a length that ends before the length given
  // before, inside the range asked for (read ahead to the end, the ten
  // bytes held not asked again).
  scripted_http_server_t short_body({{first_10, true}, {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                                                         std::string(500, 'w')}});
  handler_context_t short_ctx;
  auto cut = open_http(short_ctx, short_body.url("/a"));
  cut->prefetch({{0, 10}});
  expect_error([&] { cut->get_io_buf(495, 10); }, ORVEX_IO_HTTP_ERROR,
               "HTTP answer of 500 bytes for a resource of 1000 (asked for bytes=10-999)");

  // A total twice the real length: the range past the real end comes back
  // empty under a Content-Range that ends before it starts.
  uint64_t const size = 200000;
  orvex_test::virtual_http_server_t origin(size, patterned(size), true);
  origin.announce_total(2 * size);
  handler_context_t ctx;
  auto handler = open_http(ctx, origin.url("/twice.mp4"));
  expect_remote_bytes(*handler, origin, 0, 1000);
  EXPECT_EQ(handler->size(), 2 * size);
  expect_error([&] { handler->get_io_buf(OFFSET_END, 16); }, ORVEX_IO_HTTP_ERROR,
               "HTTP answer with a malformed Content-Range: bytes 262144-199999/400000 "
               "(asked for bytes=262144-399999)");
  EXPECT_EQ(origin.requests(), 2);
}

// An origin that does not know its total yet ("/*") is read as one that
// sends no length: one more request, from the last byte held to the end,
// learns the length from where its answer ends; a range shorter than asked
// ends the resource; a block cache's larger ranges change nothing.
TEST(http_handler, a_content_range_of_unknown_total_is_read_as_an_origin_without_a_length) {
  uint64_t const size = 200000;
  struct row_t {
    char const* what;
    uint64_t size;
    uint64_t block;
    std::vector<std::string> ranges;  // what the handler asks for, in order
  } const rows[] = {
      {"larger than the first read", size, 0, {"0-65535", "65535-"}},
      {"in blocks of 48 KiB", size, 49152, {"0-65535", "65535-"}},
      {"smaller than the first read", 31269, 0, {"0-65535"}},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.what);
    orvex_test::virtual_http_server_t origin(row.size, patterned(row.size), true);
    origin.answer_in_blocks(row.block);
    origin.announce_total_text("*");
    handler_context_t ctx;
    ctx.context_.verbose_ = 4;
    std::string const url = origin.url("/live.mp4");
    auto handler = open_http(ctx, url);
    handler->prefetch({{0, 65536}});
    EXPECT_EQ(handler->size(), row.size);
    EXPECT_EQ(requested_ranges(ctx, url), row.ranges);
    uint32_t const first = static_cast<uint32_t>(std::min<uint64_t>(row.size, 65536));
    expect_remote_bytes(*handler, origin, 0, first);
    expect_remote_bytes(*handler, origin, row.size - 1000, 1000);
    EXPECT_EQ(view_text(*handler->get_io_buf(OFFSET_END, 7)), origin.content(row.size - 7, 7));
    EXPECT_TRUE(lines_at(ctx, LOG_LEVEL_ERROR).empty());
  }
  // An origin that answers the request for the end whole: its length, or
  // its body counted to the end.
  std::string const first_100 = scripted_http_server_t::answer(
      "HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-99/*\r\n", std::string(100, 'a'));
  for (bool const length : {true, false}) {
    SCOPED_TRACE(length);
    std::string const whole = length ? scripted_http_server_t::answer("HTTP/1.1 200 OK", "", std::string(5000, 'w'))
                                     : "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(5000, 'w');
    scripted_http_server_t server({{first_100, true}, {whole}});
    handler_context_t ctx;
    auto handler = open_http(ctx, server.url("/a"));
    handler->prefetch({{0, 100}});
    EXPECT_EQ(handler->size(), 5000u);
    EXPECT_EQ(view_text(*handler->get_io_buf(0, 100)), std::string(100, 'a'));
  }
  // An answer for the end that starts after the byte asked is the origin's
  // fault.
  scripted_http_server_t elsewhere(
      {{first_100, true},
       {scripted_http_server_t::answer("HTTP/1.1 206 Partial Content", "Content-Range: bytes 100-4999/*\r\n",
                                       std::string(4900, 'b'))}});
  handler_context_t ctx;
  auto handler = open_http(ctx, elsewhere.url("/a"));
  expect_error([&] { handler->prefetch({{0, 100}}); }, ORVEX_IO_HTTP_ERROR,
               "HTTP answer for a range not asked for: bytes 100-4999 (asked for bytes=99-)");
}

// Every number of an origin's Content-Range and Content-Length is decimal
// digits only and fits in 64 bits: any other is the origin's fault (400,
// with the line), never the media's. The valid forms keep working.
TEST(http_handler, numbers_in_an_origins_headers_are_read_strictly) {
  struct valid_t {
    char const* header;
    uint64_t size;
  } const valid[] = {
      {"Content-Range: bytes 0-99/5000", 5000},
      {"content-range:BYTES 0-99/5000 \t", 5000},
      {"Content-Range: \t bytes 0-99/00005000", 5000},
      {"Content-Range: bytes 0-99/100", 100},
      {"Content-Range: bytes 00000000000000000000000-99/5000", 5000},
  };
  for (auto const& row : valid) {
    SCOPED_TRACE(row.header);
    scripted_http_server_t server(
        {{scripted_http_server_t::answer("HTTP/1.1 206 Partial Content", std::string(row.header) + "\r\n",
                                         std::string(100, 'a'))}});
    handler_context_t ctx;
    auto handler = open_http(ctx, server.url("/a"));
    EXPECT_EQ(view_text(*handler->get_io_buf(0, 100)), std::string(100, 'a'));
    EXPECT_EQ(handler->size(), row.size);
  }
  for (char const* const range : {
           "bytes 0-99/x147488", "bytes 0-99/147488junk", "bytes 0-99/-5", "bytes 0-99/12345678901234567890123",
           "bytes 0-99/18446744073709551615", "bytes 0-99/", "bytes 0-99/+5000", "bytes 0-99/5 000",
           "bytes -99/5000", "bytes 0-/5000", "bytes x-99/5000", "bytes 0-0x63/5000", "bytes 0 -99/5000",
           "bytes 0-99/5000/6000", "bytes=0-99/5000",
       }) {
    SCOPED_TRACE(range);
    scripted_http_server_t server(
        {{scripted_http_server_t::answer("HTTP/1.1 206 Partial Content",
                                         "Content-Range: " + std::string(range) + "\r\n", std::string(100, 'a'))}});
    handler_context_t ctx;
    auto handler = open_http(ctx, server.url("/a"));
    std::string const message =
        "HTTP answer with a malformed Content-Range: " + std::string(range) + " (asked for bytes=0-99)";
    expect_error([&] { handler->prefetch({{0, 100}}); }, ORVEX_IO_HTTP_ERROR, message);
    EXPECT_EQ(lines_at(ctx, LOG_LEVEL_ERROR), std::vector<std::string>{"206 " + server.url("/a") + " (" + message + ")"});
  }
  // A whole resource's length, from an origin that ignores Range.
  for (char const* const length : {"12abc", "123456789012345678901234", "18446744073709551615", "1 2", "+12"}) {
    SCOPED_TRACE(length);
    scripted_http_server_t server(
        {{"HTTP/1.1 200 OK\r\nContent-Length: " + std::string(length) + "\r\nConnection: close\r\n\r\n" +
          std::string(12, 'a')}});
    handler_context_t ctx;
    auto handler = open_http(ctx, server.url("/a"));
    expect_error([&] { handler->prefetch({{0, 10}}); }, ORVEX_IO_HTTP_ERROR,
                 "HTTP answer with a malformed Content-Length: " + std::string(length) + " (asked for bytes=0-9)");
  }
}

TEST(http_handler, http_perform_runs_one_transfer_and_maps_its_status) {
  scripted_http_server_t server({{scripted_http_server_t::answer("HTTP/1.1 200 OK", "", "abc"), true},
                                 {scripted_http_server_t::answer("HTTP/1.1 404 Not Found", "", "")}});
  handler_context_t ctx;
  ctx.context_.verbose_ = 4;
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void*) {
    return size * count;
  });
  std::string const url = server.url("/a");
  EXPECT_EQ(orvex::http_perform(&ctx.context_, curl, orvex::url_t(url), orvex::HTTP_METHOD_GET, {}, "0-2"), 0);
  EXPECT_EQ(orvex::http_perform(&ctx.context_, curl, orvex::url_t(url), orvex::HTTP_METHOD_HEAD, {}, ""), ORVEX_404);
  curl_easy_cleanup(curl);
  EXPECT_EQ(lines_at(ctx, LOG_LEVEL_DEBUG),
            (std::vector<std::string>{"GET " + url + " 0-2", "200 " + url + " (3)", "HEAD " + url}));
  EXPECT_EQ(lines_at(ctx, LOG_LEVEL_ERROR), std::vector<std::string>{"404 " + url + " (0)"});
}

TEST(http_handler, the_detail_of_a_failure_never_reads_success) {
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  // No error text from libcurl and no system error: libcurl's text of the code.
  EXPECT_EQ(orvex::http_result_detail(curl, CURLE_RECV_ERROR, ""), curl_easy_strerror(CURLE_RECV_ERROR));
  EXPECT_EQ(orvex::http_result_detail(curl, CURLE_RECV_ERROR, "Connection reset"), "Connection reset");
  curl_easy_cleanup(curl);
}

TEST(http_handler, a_request_whose_client_has_gone_stops_its_transfers) {
  // An origin trickling 64 MiB: the client goes after a few progress calls.
  uint64_t const size = uint64_t(64) << 20;
  orvex_test::virtual_http_server_t origin(size, {}, true, 65536);
  handler_context_t ctx;
  struct asked_t {
    int calls = 0;
    int gone_after = 0;
  } asked;
  ctx.context_.client_gone_data_ = &asked;
  ctx.context_.client_gone_callback_ = [](void* data) -> int32_t {
    auto& a = *static_cast<asked_t*>(data);
    return ++a.calls > a.gone_after ? 1 : 0;
  };
  auto handler = open_http(ctx, origin.url("/slow"));
  asked.gone_after = 5;
  expect_error([&] { handler->prefetch({{0, UINT32_MAX - 1}}); }, ORVEX_408, "client connection aborted");
  EXPECT_GT(asked.calls, asked.gone_after);
  EXPECT_LT(origin.bytes_sent(), size / 16);
  // Once gone, no transfer starts. The origin counts the aborted request on
  // a thread of its own: let it take that connection and finish with it
  // first.
  orvex_test::wait_until([&] { return origin.connections() == 1; }, 30);
  wait_until_closed(origin);
  int const requests = origin.requests();
  expect_error([&] { handler->prefetch({{0, 10}}); }, ORVEX_408, "client connection aborted");
  EXPECT_EQ(origin.requests(), requests);
}

TEST(http_handler, a_trickling_transfer_is_too_slow_after_the_grace_period) {
  uint64_t const grace = orvex::http_speed_grace_seconds * 1000000;
  struct row_t {
    uint64_t elapsed_us, bytes;
    bool slow;
  } const rows[] = {
      {grace - 1, 0, false},                       // within the grace period anything goes
      {grace, 600 * orvex::http_speed_grace_seconds, true},  // 600 bytes a second
      {grace, orvex::http_min_average_speed * orvex::http_speed_grace_seconds, false},
      {10 * grace, orvex::http_min_average_speed * 10 * orvex::http_speed_grace_seconds - 1, true},
      {UINT64_MAX, UINT64_MAX / 1000000, true},  // no overflow in the comparison
  };
  for (row_t const& r : rows) EXPECT_EQ(orvex::http_transfer_too_slow(r.elapsed_us, r.bytes), r.slow) << r.elapsed_us;
}

TEST(http_handler, the_length_of_a_growing_range_is_bounded) {
  orvex::http_range_buffer_t growing(SIZE_UNKNOWN, 10);
  EXPECT_EQ(growing.append("abcdef", 6), 6u);
  EXPECT_EQ(growing.append("ghijk", 5), 0u) << "past the limit";
  EXPECT_EQ(growing.append("ghij", 4), 4u);
  EXPECT_TRUE(growing.full());
  EXPECT_EQ(std::string(growing.bytes_.begin(), growing.bytes_.end()), "abcdefghij");
  EXPECT_EQ(orvex::http_range_buffer_t(SIZE_UNKNOWN).limit_, UINT32_MAX);

  orvex::http_range_buffer_t fixed(4);
  EXPECT_FALSE(fixed.full());
  EXPECT_EQ(fixed.append("abcdef", 6), 4u);
  EXPECT_TRUE(fixed.full());

  // An announced size takes no memory before its bytes arrive.
  orvex::http_range_buffer_t announced(UINT32_MAX);
  EXPECT_LE(announced.bytes_.capacity(), 1u << 20);
  EXPECT_EQ(announced.append("abc", 3), 3u);
  EXPECT_FALSE(announced.full());
  EXPECT_EQ(announced.size(), UINT32_MAX);

  // A range of one piece is reserved whole, so that a long read does not
  // leave blocks of every doubling size behind.
  EXPECT_EQ(orvex::http_range_buffer_t(0x400000).bytes_.capacity(), 0x400000u);
}

TEST(http_handler, flush_posts_the_view_and_hands_back_the_answer) {
  scripted_http_server_t server({{scripted_http_server_t::answer("HTTP/1.1 200 OK", "", "stored")}});
  handler_context_t ctx;
  auto handler = open_http(ctx, server.url("/upload"), ORVEX_OPEN_WRITE);
  auto view = handler->get_io_buf(0, 1000);
  EXPECT_TRUE(server.requests().empty()) << "nothing is sent before the flush";
  ASSERT_EQ(view->size_, 1000u);
  EXPECT_EQ(view_text(*view), std::string(1000, '\0'));
  std::fill(view->get(), view->get() + 1000, 'p');
  handler->flush(view);
  ASSERT_EQ(server.requests().size(), 1u);
  std::string const request = server.requests()[0];
  EXPECT_TRUE(starts_with(request, "POST /upload HTTP/1.1\r\n"));
  EXPECT_EQ(request.substr(request.size() - 1000), std::string(1000, 'p'));
  EXPECT_EQ(request.find("Range:"), std::string::npos);
  ASSERT_TRUE(view);
  EXPECT_EQ(view_text(*view), "stored");
  EXPECT_EQ(property(*handler, "total_reads"), "1");
  EXPECT_EQ(property(*handler, "total_read"), "6");
  EXPECT_EQ(property(*handler, "total_writes"), "1");
}

TEST(http_handler, a_handler_opened_for_writing_takes_one_range_from_offset_0) {
  handler_context_t ctx;
  char const* const function = "orvex::http_handler_t::create_io_cached_ranges";
  auto handler = open_http(ctx, "http://127.0.0.1:1/upload", ORVEX_OPEN_WRITE);
  expect_check_failure([&] { handler->prefetch({{0, 10}, {20, 10}}); }, "io_ranges.size() == 1", function);
  expect_check_failure([&] { handler->prefetch({{5, 10}}); }, "io_range.first == 0", function);
  expect_check_failure([&] { handler->prefetch({{0, UINT32_MAX}}); }, "io_range.second != UINT32_MAX",
                       function);
}

TEST(http_handler, properties) {
  scripted_http_server_t server({{scripted_http_server_t::answer(
      "HTTP/1.1 200 OK", "Set-Cookie: session=abc; Path=/\r\n", "x")}});
  handler_context_t ctx;
  auto handler = open_http(ctx, server.url("/a"));
  EXPECT_EQ(property(*handler, "effective_url"), server.url("/a")) << "before any transfer";
  EXPECT_EQ(handler->set_property("cookiefile", ""), 0);  // starts the cookie engine
  EXPECT_EQ(handler->set_property("unknown", "1"), 0);
  handler->prefetch({{0, UINT32_MAX}});
  std::string cookies = "before\n";
  EXPECT_EQ(handler->get_property("cookielist", cookies), 0);
  EXPECT_TRUE(starts_with(cookies, "before\n127.0.0.1\t")) << cookies;
  EXPECT_NE(cookies.find("session\tabc\n"), std::string::npos) << cookies;
  std::string untouched = "same";
  EXPECT_EQ(handler->get_property("unknown", untouched), ORVEX_NOP);
  EXPECT_EQ(untouched, "same");
  auto const e = failure_of([&] { handler->set_property("max_ranges", "two"); });
  EXPECT_EQ(e.code_, ORVEX_415);
}

TEST(http_handler, http_statuses_map_onto_library_codes) {
  struct row_t {
    long status;
    int code;
  } const rows[] = {{200, 0},           {206, 0},           {299, 0},           {400, ORVEX_400},
                    {403, ORVEX_403},   {404, ORVEX_404},   {409, ORVEX_409},   {410, ORVEX_410},
                    {412, ORVEX_412},   {415, ORVEX_415},   {416, ORVEX_416},   {503, ORVEX_503},
                    {502, ORVEX_IO_HTTP_ERROR}, {0, ORVEX_IO_HTTP_ERROR}, {302, ORVEX_IO_HTTP_ERROR}};
  for (auto const& row : rows) EXPECT_EQ(orvex::http_status_to_error(row.status), row.code) << row.status;
}

}  // namespace
