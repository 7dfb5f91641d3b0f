/*
 * Checks the data-URL handler. It decodes a plain or base64 payload when it opens and serves those
 * bytes read-only under an identity URL made of the size and SHA-256, which replaces the payload
 * in every trace line and in effective_url. All cached ranges and views point at the same payload
 * bytes, and a view keeps them alive after the handler is gone. Write opens and flush are refused,
 * last_modified is unsupported, an empty payload opens but cannot be read, and a media type
 * without '/' is refused.
 */
#include "mp4_handler_io_data.hpp"

#include "handler_test_context.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using orvex_test::handler_context_t;

using handler_ptr_t = std::unique_ptr<orvex_handler_io_t>;

handler_ptr_t open_data(handler_context_t& ctx, std::string const& url, int32_t flags = 0) {
  return handler_ptr_t(orvex::create_handler_io_data(&ctx.context_, orvex::url_t(url), flags));
}

std::string view_text(orvex::io_buf const& view) {
  return std::string(reinterpret_cast<char const*>(view.get()), view.size_);
}

// Both payload forms below decode to the same five bytes, so both map to this single identity URL.
char const hello_identity[] =
    "data:,size:5,sha256:185F8DB32271FE25F561A6FC938B2E264306EC304EDA518007D1764826381969";

TEST(data_handler, serves_the_payload_under_its_identity_url) {
  for (char const* url : {"data:,Hello", "data:text/plain;base64,SGVsbG8="}) {
    SCOPED_TRACE(url);
    handler_context_t ctx;
    // Verbosity 5 makes the handler write trace lines, which are needed to check that the payload
    // never appears.
    ctx.context_.verbose_ = 5;
    auto handler = open_data(ctx, url);
    EXPECT_EQ(handler->size(), 5u);
    EXPECT_EQ(handler->get_url().to_string(), hello_identity);
    // Offset 1 and size 3 of "Hello" give "ell", and the first trace line records that read as
    // 1,3.
    EXPECT_EQ(view_text(*handler->get_io_buf(1, 3)), "ell");
    EXPECT_EQ(view_text(*handler->get_io_buf(0, UINT64_MAX)), "Hello");
    std::string value;
    EXPECT_EQ(handler->get_property("effective_url", value), 0);
    EXPECT_EQ(value, hello_identity);
    // The trace line names the identity; no line shows the payload.
    ASSERT_FALSE(ctx.lines_.empty());
    EXPECT_EQ(ctx.lines_[0].text, std::string("MAP(") + hello_identity + ",R) 1,3");
    for (auto const& line : ctx.lines_) {
      EXPECT_EQ(line.text.find("Hello"), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find("SGVsbG8"), std::string::npos) << line.text;
    }
  }
}

TEST(data_handler, every_prefetch_shares_the_one_payload) {
  handler_context_t ctx;
  auto handler = open_data(ctx, "data:,0123456789");
  // Each prefetch counts as a read, so total_reads becomes 4. The cached ranges are trimmed to
  // three, all covering offset 0 and size 10 at the same address.
  for (int i = 0; i < 4; ++i) handler->prefetch({});
  std::string reads;
  handler->get_property("total_reads", reads);
  EXPECT_EQ(reads, "4");
  // At most two idle ranges stay besides the newest.
  ASSERT_EQ(handler->io_cached_ranges_.size(), 3u);
  uint8_t* const bytes = handler->io_cached_ranges_.front()->get();
  for (auto const& range : handler->io_cached_ranges_) {
    EXPECT_EQ(range->offset_, 0u);
    EXPECT_EQ(range->size_, 10u);
    EXPECT_EQ(range->get(), bytes);
  }
  // A view keeps the payload alive without the handler.
  auto view = handler->get_io_buf(5, 5);
  handler.reset();
  EXPECT_EQ(view_text(*view), "56789");
}

TEST(data_handler, is_read_only_and_has_no_modification_time) {
  handler_context_t ctx;
  for (int32_t flags : {ORVEX_OPEN_WRITE, ORVEX_OPEN_READ_WRITE})
    expect_error([&] { open_data(ctx, "data:,x", flags); }, ORVEX_400, "data_handler: resource is read only");
  auto handler = open_data(ctx, "data:,x");
  auto view = handler->get_io_buf(0, 1);
  // Flushing a view of a read-only handler is a 500, not a silent no-op.
  expect_error([&] { handler->flush(view); }, ORVEX_500, "data_handler: flush() not implemented");
  std::string value = "kept";
  EXPECT_EQ(handler->get_property("last_modified", value), ORVEX_NOP);
  EXPECT_EQ(value, "kept");
}

TEST(data_handler, empty_and_malformed_payloads) {
  handler_context_t ctx;
  auto empty = open_data(ctx, "data:,");
  EXPECT_EQ(empty->size(), 0u);
  // The empty payload opens with size 0; the 415 comes only when a read is attempted.
  expect_error([&] { empty->get_io_buf(0, UINT64_MAX); }, ORVEX_415, "the data URL is empty: 0 bytes hold no media");
  // A media type without '/' is refused when the handler opens.
  expect_error([&] { open_data(ctx, "data:text,x"); }, ORVEX_400, "'/' expected in data URL");
}

}  // namespace
