/*
 * Checks the handler factory and the per-request handler cache. create_handler_io picks a mapped
 * file, POSIX file, HTTP, data or subrequest handler from the URL's scheme, the open flags and the
 * context's settings, and it refuses relative, remote-host, unsupported or disallowed URLs with a
 * 400. get_handler_io keeps one handler per printed URL in the context's cache and adds an entry
 * only when the factory succeeds. request_context_t gathers the log lines. take_lines hands them
 * back, optionally filtered by prefix, and drains them, so each check sees only the lines written
 * since the previous take.
 */
#include "mp4_handler_io_cache.hpp"

#include "http_test_servers.hpp"
#include "output_bucket_url.hpp"
#include "request_context.hpp"
#include "temp_dir.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using orvex_test::request_context_t;
using orvex_test::temp_dir_t;
using handler_ptr = std::unique_ptr<orvex_handler_io_t>;

// Offset 0 with size UINT64_MAX asks for everything up to the end, as the file tests show with a
// clipped view. The bytes are copied into a vector so the comparison does not depend on the view's
// lifetime.
std::vector<uint8_t> read_all(orvex_handler_io_t& handler) {
  auto buf = handler.get_io_buf(0, UINT64_MAX);
  return {buf->get(), buf->get() + buf->size_};
}

// Linear scan over the parsed query arguments. Only names are compared, so an argument with an
// empty value still counts as present.
bool has_arg(orvex::url_t const& url, std::string const& name) {
  for (auto const& arg : url.args_)
    if (arg.first == name) return true;
  return false;
}

// The factory's choice shows in its debug line; each handler also serves
// the bytes of its resource.
TEST(mp4_handler_io_cache, factory_picks_the_handler_by_scheme_and_flags) {
  temp_dir_t dir;
  std::string const path = dir.make_file("a.mp4", 1000);
  std::vector<uint8_t> const bytes = temp_dir_t::read_file(path);
  // Verbosity 4 is enough for the factory and cache debug lines; the last block of this test shows
  // that 3 is not.
  request_context_t request(4);
  auto* c = &request.context_;

  struct case_t {
    std::string url;
    int32_t flags;
    std::string line;
  };
  std::vector<case_t> const cases = {
      {path, 0, "create_handler_io_file(" + path + ")"},
      {"file://" + path, 0, "create_handler_io_file(file://" + path + ")"},
      {"file://" + path, ORVEX_OPEN_READ_WRITE, "create_handler_io_file(file://" + path + ")"},
      {"file://" + path, ORVEX_OPEN_POSIX, "create_handler_io_file_posix(file://" + path + ")"},
      {"file://" + path, ORVEX_OPEN_POSIX | ORVEX_OPEN_READ_WRITE,
       "create_handler_io_file_posix(file://" + path + ")"},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.url + " flags " + std::to_string(k.flags));
    handler_ptr handler(orvex::create_handler_io(c, k.url.c_str(), k.flags));
    // The prefix filter drops the MAP trace lines that the previous iteration's read_all left
    // behind.
    EXPECT_EQ(request.take_lines("create_handler_io"), std::vector<std::string>{k.line});
    EXPECT_EQ(read_all(*handler), bytes);
  }

  // The read/write handler answers no modification time; the mapped one does.
  std::string value = "unchanged";
  handler_ptr posix(orvex::create_handler_io(c, path.c_str(), ORVEX_OPEN_POSIX));
  // ORVEX_NOP means the handler does not support the property; the data tests show that the output
  // string is then left untouched.
  EXPECT_EQ(posix->get_property("last_modified", value), ORVEX_NOP);
  handler_ptr mapped(orvex::create_handler_io(c, path.c_str(), 0));
  EXPECT_EQ(mapped->get_property("last_modified", value), 0);
  // Drains the lines from these two opens so the next expectation sees only the HTTP factory
  // lines.
  request.take_lines();

  // Only creation is checked here and nothing is read, so the unused port is never contacted in
  // this block.
  handler_ptr http(orvex::create_handler_io(c, "http://127.0.0.1:9/a.mp4", 0));
  handler_ptr https(orvex::create_handler_io(c, "https://127.0.0.1:9/a.mp4", 0));
  EXPECT_EQ(request.take_lines("create_handler_io"),
            (std::vector<std::string>{"create_handler_io_http(http://127.0.0.1:9/a.mp4)",
                                      "create_handler_io_http(https://127.0.0.1:9/a.mp4)"}));

  // A data URL is logged by its identity URL, never by its payload.
  handler_ptr data(orvex::create_handler_io(c, "data:,Hello", 0));
  auto lines = request.take_lines("create_handler_io");
  ASSERT_EQ(lines.size(), 1u);
  // rfind at position 0 is a starts-with test; the hash after the prefix is not compared here.
  EXPECT_EQ(lines[0].rfind("create_handler_io_data(data:,size:5,sha256:", 0), 0u) << lines[0];
  EXPECT_EQ(read_all(*data), (std::vector<uint8_t>{'H', 'e', 'l', 'l', 'o'}));

  {
    // For this block's scope, standard input comes from the temp file, so stdin: must yield
    // exactly that file's bytes, and it is logged as the mapped file handler.
    orvex_test::stdin_from_file_t redirect(path);
    handler_ptr in(orvex::create_handler_io(c, "stdin:", 0));
    EXPECT_EQ(read_all(*in), bytes);
  }
  // stdout: opened for writing goes to the POSIX handler instead.
  handler_ptr out(orvex::create_handler_io(c, "stdout:", ORVEX_OPEN_WRITE));
  EXPECT_EQ(request.take_lines("create_handler_io"),
            (std::vector<std::string>{"create_handler_io_file(stdin:)", "create_handler_io_file_posix(stdout:)"}));

  // Without debug verbosity the factory logs nothing.
  c->verbose_ = 3;
  handler_ptr quiet(orvex::create_handler_io(c, path.c_str(), 0));
  EXPECT_TRUE(request.take_lines().empty());
}

// A bare path, a host with no path and a file: URL without slashes are all refused. Both entry
// points give the same 400 message for each case.
TEST(mp4_handler_io_cache, relative_locations_are_refused) {
  request_context_t request;
  struct case_t {
    char const* url;
    char const* message;
  };
  case_t const cases[] = {
      {"media/a.mp4", "media/a.mp4 must be absolute"},
      {"http://127.0.0.1", "http://127.0.0.1 must be absolute"},
      {"file:a.mp4", "file:a.mp4 must be absolute"},
  };
  for (auto const& k : cases) {
    expect_error([&] { orvex::create_handler_io(&request.context_, k.url, 0); }, ORVEX_400, k.message);
    expect_error([&] { orvex::create_absolute_url(&request.context_, k.url); }, ORVEX_400, k.message);
  }
  // Secrets of a refused URL stay out of the message.
  try {
    // ADD_FAILURE is reached only if the call returns instead of throwing.
    orvex::create_absolute_url(&request.context_, "media/a.mp4?Signature=secret123");
    ADD_FAILURE();
  } catch (orvex::exception const& e) {
    EXPECT_EQ(std::string(e.what()).find("secret123"), std::string::npos) << e.what();
  }
  // A standard-stream URL counts as absolute and prints back unchanged.
  EXPECT_EQ(orvex::create_absolute_url(&request.context_, "stdout:").to_string(), "stdout:");
}

// Any scheme other than the known ones is refused, and so is a file URL naming a host other than
// localhost. The host comparison ignores case, as LocalHost shows. Each case is run for both file
// factories.
TEST(mp4_handler_io_cache, only_local_files_fall_through_to_the_file_handlers) {
  temp_dir_t dir;
  std::string const path = dir.make_file("a.mp4", 10);
  request_context_t request;
  struct case_t {
    std::string url;
    std::string message;
  };
  std::vector<case_t> const refused = {
      {"ftp://x" + path, "ftp://x" + path + " has an unsupported scheme"},
      {"gopher://h" + path, "gopher://h" + path + " has an unsupported scheme"},
      {"file://otherhost" + path, "file://otherhost" + path + " names a remote host"},
  };
  // The brace cast gives the initializer list a single element type, int32_t.
  for (int32_t flags : {0, int32_t{ORVEX_OPEN_POSIX}}) {
    for (auto const& k : refused) {
      SCOPED_TRACE(k.url);
      // Wrapping the result frees a handler if the factory unexpectedly succeeds.
      expect_error([&] { handler_ptr(orvex::create_handler_io(&request.context_, k.url.c_str(), flags)); },
                   ORVEX_400, k.message);
    }
    for (std::string const& url : {"file://" + path, "file://localhost" + path, "file://LocalHost" + path}) {
      SCOPED_TRACE(url);
      handler_ptr handler(orvex::create_handler_io(&request.context_, url.c_str(), flags));
      EXPECT_EQ(handler->size(), 10u);
    }
  }
}

TEST(mp4_handler_io_cache, standard_streams_can_be_refused_by_the_context) {
  request_context_t request;
  // Standard streams are allowed by default. Clearing the switch refuses stdin: and stdout: in
  // both the handler factory and buckets_file_create, with the same message.
  EXPECT_EQ(request.context_.standard_streams_, 1);
  request.context_.standard_streams_ = 0;
  for (char const* url : {"stdin:", "stdout:"}) {
    SCOPED_TRACE(url);
    std::string const message = std::string(url) + " is not allowed here";
    expect_error([&] { handler_ptr(orvex::create_handler_io(&request.context_, url, 0)); }, ORVEX_400, message);
    expect_error([&] { orvex::buckets_file_create(request.context_, orvex::url_t(url), 0, UINT64_MAX); },
                 ORVEX_400, message);
  }
}

TEST(mp4_handler_io_cache, the_cache_opens_each_url_once) {
  temp_dir_t dir;
  std::string const path = dir.make_file("a.mp4", 1000);
  request_context_t request(4);
  auto& cache = *request.context_.handler_io_cache_;

  // The first lookup misses, calls the factory and stores the handler under the URL's printed
  // form.
  orvex_handler_io_t* first = orvex::get_handler_io(cache, orvex::url_t("file://" + path));
  // Another text with the same printed form shares the handler.
  std::string encoded = "file://" + path;
  // The 'a' five characters from the end becomes "%61". Both texts print the same, so the second
  // lookup is a hit and the cache keeps one entry.
  encoded.replace(encoded.size() - 5, 1, "%61");  // "a.mp4" -> "%61.mp4"
  orvex_handler_io_t* second = orvex::get_handler_io(cache, orvex::url_t(encoded));
  EXPECT_EQ(first, second);
  EXPECT_EQ(cache.handlers_.size(), 1u);
  auto lines = request.take_lines();
  // Drops the mapping traces so that only the miss, the factory call and the hit remain, in that
  // order.
  std::erase_if(lines, [](std::string const& l) { return l.rfind("MAP(", 0) == 0; });
  EXPECT_EQ(lines, (std::vector<std::string>{"get_handler_io: file://" + path + " [not cached]",
                                             "create_handler_io_file(file://" + path + ")",
                                             "get_handler_io: file://" + path + " [cached]"}));

  // At verbosity 3 a cache hit still returns the same handler but logs nothing.
  request.context_.verbose_ = 3;
  EXPECT_EQ(orvex::get_handler_io(cache, orvex::url_t("file://" + path)), first);
  EXPECT_TRUE(request.take_lines().empty());
}

TEST(mp4_handler_io_cache, a_failing_factory_leaves_no_entry) {
  temp_dir_t dir;
  std::string const path = dir.file("late.mp4");
  request_context_t request(4);
  auto& cache = *request.context_.handler_io_cache_;
  orvex::url_t const url("file://" + path);

  // The file does not exist yet, so the factory throws and no entry may be left behind; otherwise
  // later lookups would never retry.
  EXPECT_THROW(orvex::get_handler_io(cache, url), orvex::exception);
  EXPECT_TRUE(cache.handlers_.empty());

  dir.make_file("late.mp4", 10);
  request.take_lines();
  // After the file appears, the same URL misses again and the factory now succeeds with the file's
  // 10 bytes.
  orvex_handler_io_t* handler = orvex::get_handler_io(cache, url);
  EXPECT_EQ(handler->size(), 10u);
  EXPECT_EQ(request.take_lines("get_handler_io"),
            std::vector<std::string>{"get_handler_io: file://" + path + " [not cached]"});
}

TEST(mp4_handler_io_cache, explicit_flags_zero_share_the_cached_handler_others_are_refused) {
  temp_dir_t dir;
  std::string const path = dir.make_file("a.mp4", 10);
  request_context_t request(0);
  auto& cache = *request.context_.handler_io_cache_;
  orvex::url_t const url("file://" + path);
  // Passing flags 0 explicitly behaves like the default and shares the cached handler.
  orvex_handler_io_t* handler = orvex::get_handler_io(cache, url, 0);
  EXPECT_EQ(orvex::get_handler_io(cache, url), handler);
  // Any non-zero flags fail the flags == 0 check inside get_handler_io, and nothing is added to
  // the cache.
  expect_check_failure([&] { orvex::get_handler_io(cache, url, 1); }, "flags == 0",
                       "orvex::get_handler_io");
  EXPECT_EQ(cache.handlers_.size(), 1u);
}

TEST(mp4_handler_io_cache, cloud_credentials_sign_http_requests) {
  request_context_t request(4);
  auto* c = &request.context_;
  c->s3_secret_key_ = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  c->s3_access_key_ = "AKIDEXAMPLE";

  // Query form, version 2: the signature travels in the URL.
  handler_ptr v2(orvex::create_handler_io(c, "http://127.0.0.1:9/bucket/a.mp4", 0));
  for (char const* name : {"AWSAccessKeyId", "Expires", "Signature"}) EXPECT_TRUE(has_arg(v2->get_url(), name)) << name;
  auto lines = request.take_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "add_s3_v2_signature(http://127.0.0.1:9/bucket/a.mp4)");
  EXPECT_EQ(lines[1].rfind("create_handler_io_http(http://127.0.0.1:9/bucket/a.mp4?", 0), 0u) << lines[1];

  // Header form, version 4: the URL stays unsigned and the request carries
  // the Authorization header.
  orvex_test::scripted_http_server_t server({{orvex_test::scripted_http_server_t::answer(
      "HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-4/5\r\n", "Hello")}});
  // Header mode together with a region switches to version-4 signing. The URL keeps no signature
  // argument, and the single scripted 206 answer supplies the five bytes that read_all returns.
  c->s3_use_headers_ = 1;
  c->s3_region_ = "us-east-1";
  std::string const url = server.url("/bucket/a.mp4");
  handler_ptr v4(orvex::create_handler_io(c, url.c_str(), 0));
  EXPECT_FALSE(has_arg(v4->get_url(), "X-Amz-Signature"));
  EXPECT_EQ(request.take_lines("get_s3_v4_headers"), std::vector<std::string>{"get_s3_v4_headers(" + url + ")"});
  EXPECT_EQ(read_all(*v4), (std::vector<uint8_t>{'H', 'e', 'l', 'l', 'o'}));
  // The server records each raw request, so the Authorization header can be checked for the
  // credential scope that starts with the access key.
  auto const requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("Authorization: AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"), std::string::npos)
      << requests[0];
}

TEST(mp4_handler_io_cache, a_subrequest_callback_takes_unsigned_reads) {
  request_context_t request(4);
  auto* c = &request.context_;
  c->s3_secret_key_ = "secret";
  c->s3_access_key_ = "AKIDEXAMPLE";
  // Once a subrequest callback is set, reads go to the subrequest handler and writes to the HTTP
  // handler, and neither one logs a signing step or carries query arguments.
  c->subreq_callback_ = [](void*, char const*, uint64_t*, uint32_t*, uint64_t*, buckets_t*) { return 404; };

  handler_ptr read(orvex::create_handler_io(c, "http://127.0.0.1:9/a.mp4", 0));
  handler_ptr write(orvex::create_handler_io(c, "http://127.0.0.1:9/a.mp4", ORVEX_OPEN_WRITE));
  EXPECT_TRUE(write->get_url().args_.empty());
  EXPECT_EQ(request.take_lines(), (std::vector<std::string>{"create_handler_io_subreq(http://127.0.0.1:9/a.mp4)",
                                                            "create_handler_io_http(http://127.0.0.1:9/a.mp4)"}));
}

// read_url_data appends the resource after the caller's existing bytes: {1, 2} followed by all
// 70000 file bytes.
TEST(mp4_handler_io_cache, read_url_data_appends_the_whole_resource) {
  temp_dir_t dir;
  std::string const path = dir.make_file("a.mp4", 70000);
  request_context_t request;
  std::vector<uint8_t> data = {1, 2};
  orvex::read_url_data(&request.context_, orvex::url_t("file://" + path), data);
  std::vector<uint8_t> expected = {1, 2};
  auto const bytes = temp_dir_t::read_file(path);
  expected.insert(expected.end(), bytes.begin(), bytes.end());
  EXPECT_EQ(data, expected);
  // The temporary handler is not the cache's.
  EXPECT_TRUE(request.context_.handler_io_cache_->handlers_.empty());

  expect_error([&] { orvex::read_url_data(&request.context_, orvex::url_t("a.mp4"), data); }, ORVEX_400,
               "a.mp4 must be absolute");
}

}  // namespace
