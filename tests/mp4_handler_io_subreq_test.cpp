#include "mp4_handler_io_subreq.hpp"

#include "handler_test_context.hpp"
#include "output_bucket.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using orvex_test::handler_context_t;

// A web server's subrequest callback with a scripted answer; it records
// what it was asked.
struct web_server_t {
  int status = 206;
  std::string resource = std::string(3000, 'r');  // byte i is 'a' + i % 26 (below)
  uint64_t resource_size = 3000;
  uint64_t last_modified = 1234567;
  int64_t short_by = 0;  // answer with fewer bytes than the size says

  struct call_t {
    std::string url;
    uint64_t offset;
    uint32_t size;
  };
  std::vector<call_t> calls;

  web_server_t() {
    for (std::size_t i = 0; i < resource.size(); ++i) resource[i] = static_cast<char>('a' + i % 26);
  }

  static int callback(void* data, char const* url, uint64_t* offset, uint32_t* size, uint64_t* resource_size,
                      buckets_t* buckets) {
    auto& self = *static_cast<web_server_t*>(data);
    self.calls.push_back({url, *offset, *size});
    if (self.status < 200 || self.status > 299) return self.status;
    uint64_t const n = *size == 0 ? self.resource.size() - *offset : *size;
    *size = static_cast<uint32_t>(n);
    *resource_size = self.resource_size;
    buckets->last_modified_ = self.last_modified;
    // Two buckets, so that reading has to make them contiguous.
    uint64_t const held = n - self.short_by;
    uint64_t const half = held / 2;
    char const* bytes = self.resource.data() + *offset;
    buckets_push_back(buckets, bucket_heap_create(bytes, half).release());
    buckets_push_back(buckets, bucket_heap_create(bytes + half, held - half).release());
    return self.status;
  }
};

struct subreq_handler : ::testing::Test {
  subreq_handler() {
    ctx_.context_.subreq_callback_ = &web_server_t::callback;
    ctx_.context_.subreq_data_ = &server_;
  }

  std::unique_ptr<orvex_handler_io_t> open(std::string const& url = "http://origin.example/media.mp4") {
    return std::unique_ptr<orvex_handler_io_t>(
        orvex::create_handler_io_subreq(&ctx_.context_, orvex::url_t(url), {}, 0));
  }

  web_server_t server_;
  handler_context_t ctx_;
};

TEST_F(subreq_handler, each_range_is_one_subrequest_read_contiguously) {
  auto handler = open();
  handler->prefetch({{1000, 100}, {2000, 10}});
  ASSERT_EQ(server_.calls.size(), 2u);
  EXPECT_EQ(server_.calls[0].url, "http://origin.example/media.mp4");
  EXPECT_EQ(server_.calls[0].offset, 1000u);
  EXPECT_EQ(server_.calls[0].size, 100u);
  EXPECT_EQ(server_.calls[1].offset, 2000u);
  EXPECT_EQ(handler->size(), 3000u);

  auto view = handler->get_io_buf(1000, 100);
  EXPECT_EQ(std::string(reinterpret_cast<char const*>(view->get()), 100), server_.resource.substr(1000, 100));
  auto const& range = *view->range_;
  EXPECT_EQ(range.offset_, 1000u);
  EXPECT_EQ(range.size_, 100u);
  EXPECT_EQ(view->range_->get(), view->range_->get()) << "flattened once";
  EXPECT_EQ(server_.calls.size(), 2u);

  std::string value;
  EXPECT_EQ(handler->get_property("last_modified", value), 0);
  EXPECT_EQ(value, "1234567");
  EXPECT_EQ(handler->get_property("total_reads", value), 0);
  EXPECT_EQ(value, "2");
}

TEST_F(subreq_handler, a_range_to_the_end_asks_for_size_0) {
  auto handler = open();
  auto view = handler->get_io_buf(2500, UINT64_MAX);
  ASSERT_EQ(server_.calls.size(), 1u);
  EXPECT_EQ(server_.calls[0].size, 0u);
  EXPECT_EQ(view->size_, 500u);
  EXPECT_EQ(std::string(reinterpret_cast<char const*>(view->get()), 500), server_.resource.substr(2500));
}

TEST_F(subreq_handler, failed_statuses_map_onto_library_codes) {
  struct row_t {
    int status;
    int code;
  } const rows[] = {{404, ORVEX_404}, {502, ORVEX_502}, {302, ORVEX_IO_HTTP_ERROR},
                    {503, ORVEX_503}, {403, ORVEX_403}, {500, ORVEX_IO_HTTP_ERROR}};
  for (auto const& row : rows) {
    server_.status = row.status;
    auto handler = open("http://origin.example/a.mp4?Signature=hidden");
    expect_error([&] { handler->prefetch({{0, 100}}); }, row.code,
                 "HTTP GET http://origin.example/a.mp4?Signature=*** failed, status=" + std::to_string(row.status));
    EXPECT_TRUE(handler->io_cached_ranges_.empty());
  }
  // The callback itself gets the real URL.
  EXPECT_EQ(server_.calls.back().url, "http://origin.example/a.mp4?Signature=hidden");
}

TEST_F(subreq_handler, a_range_to_the_end_needs_a_resource_of_32_bit_size) {
  server_.resource_size = uint64_t{UINT32_MAX} + 1;
  auto handler = open();
  // The callback answers a size of 4294967295 bytes (it holds fewer: never read here).
  auto const callback = [](void* data, char const*, uint64_t*, uint32_t* size, uint64_t* resource_size,
                           buckets_t*) {
    *size = UINT32_MAX;
    *resource_size = static_cast<web_server_t*>(data)->resource_size;
    return 200;
  };
  ctx_.context_.subreq_callback_ = callback;
  expect_check_failure([&] { handler->prefetch({{0, 100}}); }, "size_ <= UINT32_MAX",
                       "orvex::subreq_handler_t::create_io_cached_range");
}

TEST_F(subreq_handler, an_answer_holding_fewer_bytes_than_its_size_is_refused) {
  server_.short_by = 10;
  auto handler = open();
  auto view = handler->get_io_buf(0, 100);
  // Every read is refused, not only the first.
  for (int read = 0; read != 2; ++read)
    expect_check_failure([&] { view->get(); }, "buckets_size(buckets_.get()) >= size_",
                         "orvex::io_cached_range_http::get");
}

TEST_F(subreq_handler, flush_is_refused) {
  auto handler = open();
  auto view = handler->get_io_buf(0, 10);
  expect_error([&] { handler->flush(view); }, ORVEX_500, "flush: not implemented for subreq");
}

}  // namespace
