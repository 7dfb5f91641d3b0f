/*
 * Tests buckets_file_create, which turns a URL and a byte range into a bucket list. Local files
 * become one file bucket, data: and stdin: URLs become one heap bucket, and HTTP resources become
 * one HTTP bucket. Each test builds a request_context_t and inspects the list's nodes, payload
 * kinds, content type and bytes against the source. Other checks cover the handler cache, the
 * debug lines, and range errors including offsets past the end.
 */
#include "output_bucket_url.hpp"

#include "bucket_test_util.hpp"
#include "http_test_servers.hpp"
#include "mp4_uri.hpp"
#include "request_context.hpp"
#include "temp_dir.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orvex_test::contents;
using orvex_test::nodes;
using orvex_test::request_context_t;
using orvex_test::temp_dir_t;

// Returns size bytes of bytes starting at offset, used to build the expected contents of a range.
std::vector<uint8_t> slice(std::vector<uint8_t> const& bytes, std::size_t offset, std::size_t size) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
          bytes.begin() + static_cast<std::ptrdiff_t>(offset + size)};
}

// Returns the kind of the bucket's payload, such as bucket_type_file or bucket_type_heap.
uint32_t payload_type(bucket_t const* bucket) { return bucket->data_->type(); }

TEST(output_bucket_url, local_file_ranges_become_one_file_bucket) {
  temp_dir_t dir;
  std::string const path = dir.make_file("a.mp4", 1000);
  auto const bytes = temp_dir_t::read_file(path);
  request_context_t request;
  orvex::url_t const url("file://" + path);

  struct case_t {
    uint64_t offset, size, expected;
  };
  // A size of UINT64_MAX runs to the end of the file, so offsets 0, 100 and 999 give 1000, 900 and
  // 1 bytes. Offset 10 with size 20 gives exactly 20 bytes.
  case_t const cases[] = {{0, UINT64_MAX, 1000}, {100, UINT64_MAX, 900}, {999, UINT64_MAX, 1}, {10, 20, 20}};
  for (auto const& k : cases) {
    SCOPED_TRACE(std::to_string(k.offset) + "," + std::to_string(k.size));
    auto list = orvex::buckets_file_create(request.context_, url, k.offset, k.size);
    ASSERT_EQ(nodes(list.get()).size(), 1u);
    bucket_t* bucket = nodes(list.get())[0];
    EXPECT_EQ(bucket->size(), k.expected);
    EXPECT_EQ(payload_type(bucket), orvex::bucket_type_file);
    EXPECT_EQ(std::string(list->content_type_), "video/mp4");
    EXPECT_EQ(contents(list.get()), slice(bytes, k.offset, k.expected));
  }
  // Every list reads through the one cached handler.
  EXPECT_EQ(request.context_.handler_io_cache_->handlers_.size(), 1u);

  // At the end: an empty bucket; past it: refused, not a size that wraps.
  auto at_end = orvex::buckets_file_create(request.context_, url, 1000, UINT64_MAX);
  // Offset 1000 with UINT64_MAX yields one empty bucket, but offset 1001 is refused with
  // ORVEX_500.
  EXPECT_EQ(orvex_test::sizes(at_end.get()), std::vector<uint64_t>{0});
  expect_error([&] { orvex::buckets_file_create(request.context_, url, 1001, UINT64_MAX); }, ORVEX_500,
               "Invalid range");
}

TEST(output_bucket_url, content_type_and_debug_line) {
  temp_dir_t dir;
  std::string const jpg = dir.make_file("a.jpg", 10);
  std::string const bin = dir.make_file("a.bin", 10);
  request_context_t request(4);

  auto list = orvex::buckets_file_create(request.context_, orvex::url_t(jpg), 0, UINT64_MAX);
  EXPECT_EQ(std::string(list->content_type_), "image/jpeg");
  auto unknown = orvex::buckets_file_create(request.context_, orvex::url_t("file://" + bin), 2, 5);
  EXPECT_EQ(std::string(unknown->content_type_), "video/mp4");  // the list's default
  // A data: URL is logged only as "data", while a file is logged by its path, followed by
  // ",offset,size" when a range was given.
  orvex::buckets_file_create(request.context_, orvex::url_t("data:,Hello"), 0, UINT64_MAX);

  EXPECT_EQ(request.take_lines("buckets_file_create"),
            (std::vector<std::string>{"buckets_file_create(" + jpg + ")",
                                      "buckets_file_create(file://" + bin + ",2,5)",
                                      "buckets_file_create(data)"}));
  // With verbose_ set to 3, the same call produces no debug line.
  request.context_.verbose_ = 3;
  orvex::buckets_file_create(request.context_, orvex::url_t(jpg), 0, UINT64_MAX);
  EXPECT_TRUE(request.take_lines("buckets_file_create").empty());
}

TEST(output_bucket_url, data_urls_become_one_heap_bucket) {
  request_context_t request;
  auto list = orvex::buckets_file_create(request.context_, orvex::url_t("data:text/plain;base64,SGVsbG8="), 0,
                                         UINT64_MAX);
  ASSERT_EQ(nodes(list.get()).size(), 1u);
  EXPECT_EQ(payload_type(nodes(list.get())[0]), orvex::bucket_type_heap);
  EXPECT_EQ(contents(list.get()), (std::vector<uint8_t>{'H', 'e', 'l', 'l', 'o'}));
  // A data: URL is decoded into a heap bucket without creating any I/O handler.
  EXPECT_TRUE(request.context_.handler_io_cache_->handlers_.empty());

  // A data: URL accepts only the whole range, so a non-zero offset or a bounded size is refused.
  for (auto range : {std::pair<uint64_t, uint64_t>{10, UINT64_MAX}, {0, 5}}) {
    expect_check_failure(
        [&] { orvex::buckets_file_create(request.context_, orvex::url_t("data:,Hello"), range.first, range.second); },
        "offset == 0 && size == UINT64_MAX", "orvex::buckets_file_create");
  }
}

TEST(output_bucket_url, stdin_is_read_whole) {
  temp_dir_t dir;
  // 200000 bytes is large enough to need several stream reads.
  std::string const path = dir.make_file("in.mp4", 200000);  // several stream reads
  request_context_t request;
  orvex_test::stdin_from_file_t redirect(path);

  auto list = orvex::buckets_file_create(request.context_, orvex::url_t("stdin:"), 100, 5);  // range ignored
  ASSERT_EQ(nodes(list.get()).size(), 1u);
  EXPECT_EQ(payload_type(nodes(list.get())[0]), orvex::bucket_type_heap);
  // The heap bucket holds the whole file, so the requested range of 100 and 5 had no effect.
  EXPECT_EQ(contents(list.get()), temp_dir_t::read_file(path));
}

TEST(output_bucket_url, http_resources_become_one_http_bucket) {
  temp_dir_t root;
  std::string const path = root.make_file("big.mp4", 100000);
  auto const bytes = temp_dir_t::read_file(path);
  orvex_test::apache_server_t server(root.path_);
  request_context_t request;
  orvex::url_t const url(server.url("/big.mp4"));

  // The whole 100000-byte resource becomes a single HTTP bucket whose size is known up front.
  auto whole = orvex::buckets_file_create(request.context_, url, 0, UINT64_MAX);
  ASSERT_EQ(nodes(whole.get()).size(), 1u);
  EXPECT_EQ(payload_type(nodes(whole.get())[0]), orvex::bucket_type_http);
  EXPECT_EQ(orvex_test::sizes(whole.get()), std::vector<uint64_t>{100000});
  EXPECT_EQ(contents(whole.get()), bytes);

  // A tail range starting at 70000 reads the last 30000 bytes, and an offset one past the end is
  // refused as for local files.
  auto tail = orvex::buckets_file_create(request.context_, url, 70000, UINT64_MAX);
  EXPECT_EQ(contents(tail.get()), slice(bytes, 70000, 30000));
  expect_error([&] { orvex::buckets_file_create(request.context_, url, 100001, UINT64_MAX); }, ORVEX_500,
               "Invalid range");

  // The handler's failure passes through, named by the origin's status and the URL.
  try {
    orvex::buckets_file_create(request.context_, orvex::url_t(server.url("/missing.mp4")), 0, UINT64_MAX);
    ADD_FAILURE() << "no failure";
  } catch (orvex::exception const& e) {
    EXPECT_EQ(e.code_, ORVEX_404);
    // rfind with position 0 succeeds only at the start, so this checks that the message begins
    // with "404 " followed by the URL.
    EXPECT_EQ(std::string(e.what()).rfind("404 " + server.url("/missing.mp4") + " (", 0), 0u) << e.what();
  }
}

}  // namespace
