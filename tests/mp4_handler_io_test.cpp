#include "mp4_handler_io.hpp"

#include "handler_test_context.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvex_test::handler_context_t;

class memory_range_t final : public orvex::io_cached_range {
 public:
  memory_range_t(uint64_t offset, uint32_t size) : io_cached_range(offset, size), bytes_(size) {
    for (uint32_t i = 0; i < size; ++i) bytes_[i] = static_cast<uint8_t>(offset + i);
  }
  uint8_t* get() override { return bytes_.data(); }
  std::vector<uint8_t> bytes_;
};

// The concrete layer the base needs, over a resource whose byte i is i mod
// 256. With a known size of SIZE_UNKNOWN it learns `resource_size` from its
// first fetch, as a remote handler does from its first answer.
struct test_handler_t final : orvex_handler_io_t {
  test_handler_t(mp4_process_context_t* context, int32_t flags, uint64_t known_size,
                 uint64_t resource_size)
      : orvex_handler_io_t(context, orvex::url_t("file:///media/a.mp4"), flags),
        resource_size_(resource_size) {
    size_ = known_size;
  }

  void flush(std::shared_ptr<orvex::io_buf>& buf) override { buf.reset(); }

  orvex::io_cached_ranges_t create_io_cached_ranges(orvex::io_ranges_t const& io_ranges) override {
    calls_.push_back(io_ranges);
    if (fail_) throw orvex::exception(ORVEX_IO_READ_ERROR, "fetch failed");
    size_ = resource_size_;
    orvex::io_cached_ranges_t ranges;
    for (auto [offset, size] : io_ranges) {
      if (offset == OFFSET_END || size == UINT32_MAX) resolve_range(offset, size);
      ranges.push_back(std::make_shared<memory_range_t>(offset, size));
    }
    return ranges;
  }

  std::vector<uint64_t> cached_offsets() const {
    std::vector<uint64_t> offsets;
    for (auto const& r : io_cached_ranges_) offsets.push_back(r->offset_);
    return offsets;
  }

  uint64_t resource_size_;
  bool fail_ = false;
  std::vector<orvex::io_ranges_t> calls_;
};

test_handler_t make_handler(handler_context_t& c, int32_t flags, uint64_t size) {
  return test_handler_t(&c.context_, flags, size, size);
}

TEST(mp4_handler_io, resolving_ranges) {
  handler_context_t c;
  struct row_t {
    int32_t flags;
    uint64_t size;
    uint64_t offset, length;
    uint64_t resolved_offset, resolved_length;  // an error text in `error` otherwise
    int32_t code;
    char const* error;
  } const rows[] = {
      {0, 1000, 900, 500, 900, 100, 0, nullptr},
      {0, 1000, 0, 1000, 0, 1000, 0, nullptr},
      {0, 1000, 1000, 10, 0, 0, ORVEX_500, "Invalid range"},
      {0, 1000, 1200, 10, 0, 0, ORVEX_500, "Invalid range"},
      {0, 1000, 10, 0, 0, 0, ORVEX_500, "Invalid range"},
      {0, 1000, OFFSET_END, 5000, 0, 1000, 0, nullptr},
      {0, 1000, OFFSET_END, 100, 900, 100, 0, nullptr},
      {0, 1000, 0, UINT32_MAX, 0, 1000, 0, nullptr},
      {0, 1000, 999, UINT32_MAX, 999, 1, 0, nullptr},
      {0, 1000, 1000, UINT32_MAX, 0, 0, ORVEX_500, "Invalid range"},
      {0, 1000, 1001, UINT32_MAX, 0, 0, ORVEX_403, "Range too large to map"},
      {1, 1000, 900, 500, 900, 500, 0, nullptr},
      {2, 1000, 1200, 10, 1200, 10, 0, nullptr},
      {1, 1000, 0, UINT32_MAX, 0, 1000, 0, nullptr},
      {0, 5000000000, 0, UINT32_MAX, 0, 0, ORVEX_403, "Range too large to map"},
      {0, 5000000000, 1000000000, UINT32_MAX, 1000000000, 4000000000, 0, nullptr},
      {0, 5000000000, 705032705, UINT32_MAX, 705032705, UINT32_MAX, 0, nullptr},
      // An empty resource read as media holds none: its fault, whatever is asked.
      {0, 0, OFFSET_END, 10, 0, 0, ORVEX_415, "file:///media/a.mp4 is empty: 0 bytes hold no media"},
      {0, 0, 0, 10, 0, 0, ORVEX_415, "file:///media/a.mp4 is empty: 0 bytes hold no media"},
      {0, 0, 0, UINT32_MAX, 0, 0, ORVEX_415, "file:///media/a.mp4 is empty: 0 bytes hold no media"},
      // Written, it grows from nothing.
      {1, 0, 0, 10, 0, 10, 0, nullptr},
      {0, SIZE_UNKNOWN, 0, UINT32_MAX, 0, UINT32_MAX, 0, nullptr},
      {0, SIZE_UNKNOWN, OFFSET_END, 100, OFFSET_END, 100, 0, nullptr},
      {0, SIZE_UNKNOWN, 123456789012, 10, 123456789012, 10, 0, nullptr},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(testing::Message() << r.flags << " " << r.size << " " << r.offset << " " << r.length);
    auto handler = make_handler(c, r.flags, r.size);
    uint64_t offset = r.offset;
    uint32_t length = static_cast<uint32_t>(r.length);
    if (r.error) {
      expect_error([&] { handler.resolve_range(offset, length); }, r.code, r.error);
    } else {
      handler.resolve_range(offset, length);
      EXPECT_EQ(offset, r.resolved_offset);
      EXPECT_EQ(length, r.resolved_length);
    }
  }

  // Refused before anything else, also while the size is unknown.
  for (uint64_t size : {uint64_t{1000}, SIZE_UNKNOWN}) {
    auto handler = make_handler(c, 0, size);
    uint64_t offset = OFFSET_END;
    uint32_t length = UINT32_MAX;
    expect_check_failure([&] { handler.resolve_range(offset, length); },
                         "offset != OFFSET_END || size != UINT32_MAX",
                         "orvex_handler_io_t::resolve_range");
  }
}

TEST(mp4_handler_io, size_and_flags) {
  handler_context_t c;
  auto unknown = make_handler(c, 0, SIZE_UNKNOWN);
  expect_check_failure([&] { unknown.size(); }, "size_ != SIZE_UNKNOWN", "orvex_handler_io_t::size");
  EXPECT_EQ(make_handler(c, 0, 7).size(), 7u);

  EXPECT_FALSE(make_handler(c, 0, 1).is_writable());
  EXPECT_TRUE(make_handler(c, 1, 1).is_writable());
  EXPECT_TRUE(make_handler(c, 1 | 0x200 | 0x400, 1).is_writable());
  EXPECT_FALSE(make_handler(c, 2, 1).is_writable());
  EXPECT_FALSE(make_handler(c, 3, 1).is_writable());
  EXPECT_EQ(make_handler(c, 0, 1).get_url().to_string(), "file:///media/a.mp4");

  // The interned text is shared by every handler of the same URL.
  auto a = make_handler(c, 0, 1);
  auto b = make_handler(c, 1, 1);
  EXPECT_STREQ(a.interned_url(), "file:///media/a.mp4");
  EXPECT_EQ(a.interned_url(), b.interned_url());
}

TEST(mp4_handler_io, prefetch_traces_each_range_it_fetches) {
  handler_context_t c;
  auto handler = make_handler(c, 0, 1000);
  handler.prefetch({{0, UINT32_MAX}});
  EXPECT_EQ(c.lines_.size(), 1u);
  EXPECT_EQ(c.lines_[0].level, 5);
  EXPECT_EQ(c.take_lines(), std::vector<std::string>{"MAP(file:///media/a.mp4,R) 0,1000"});
  ASSERT_EQ(handler.calls_.size(), 1u);
  EXPECT_EQ(handler.calls_[0], (orvex::io_ranges_t{{0, 1000}}));

  // Two requests, one of them already covered: one line, one range.
  handler.prefetch({{100, 10}, {OFFSET_END, 10}});
  auto lines = c.take_lines();
  EXPECT_EQ(lines, std::vector<std::string>{});
  EXPECT_EQ(handler.calls_.back(), orvex::io_ranges_t{});
  EXPECT_EQ(handler.total_reads_, 1u);

  // The whole resource must come alone; checked before anything resolves.
  expect_check_failure([&] { handler.prefetch({{10, 10}, {0, UINT32_MAX}}); }, "io_ranges.size() == 1",
                       "orvex_handler_io_t::prefetch");

  char const* const modes[] = {"R", "W", "RW", "INVALID"};
  for (int32_t mode = 1; mode < 4; ++mode) {
    auto writer = make_handler(c, mode | 0x200, 1000);
    writer.prefetch({{10, 20}, {2000, 5}});
    std::string prefix = std::string("MAP(file:///media/a.mp4,") + modes[mode] + ") ";
    EXPECT_EQ(c.take_lines(), (std::vector<std::string>{prefix + "10,20", prefix + "2000,5"}));
    EXPECT_EQ(writer.total_writes_, 2u);
    EXPECT_EQ(writer.total_written_, 25u);
    EXPECT_EQ(writer.total_reads_, 0u);
  }
}

TEST(mp4_handler_io, traced_urls_keep_their_secrets) {
  handler_context_t c;
  test_handler_t handler(&c.context_, 0, 100, 100);
  handler.url_ = orvex::url_t("http://user:pw@host/a.mp4?X-Amz-Signature=ff00");
  handler.prefetch({{0, 10}});
  EXPECT_EQ(c.take_lines(),
            std::vector<std::string>{"MAP(http://user:***@host/a.mp4?X-Amz-Signature=***,R) 0,10"});
  std::string value;
  handler.get_property("effective_url", value);
  EXPECT_EQ(value, "http://user:pw@host/a.mp4?X-Amz-Signature=ff00");
}

TEST(mp4_handler_io, unresolved_requests_are_traced_as_asked) {
  handler_context_t c;
  test_handler_t handler(&c.context_, 0, SIZE_UNKNOWN, 1000);
  handler.prefetch({{0, UINT32_MAX}});
  EXPECT_EQ(c.take_lines(), std::vector<std::string>{"MAP(file:///media/a.mp4,R) 0,EOF"});
  EXPECT_EQ(handler.size(), 1000u);  // learnt from the answer

  test_handler_t tail(&c.context_, 0, SIZE_UNKNOWN, 1000);
  auto buf = tail.get_io_buf(OFFSET_END, 100);
  EXPECT_EQ(c.take_lines(),
            std::vector<std::string>{"MAP(file:///media/a.mp4,R) 18446744073709551615,100"});
  // The second resolution knows the size now: the view is the last 100 bytes.
  EXPECT_EQ(buf->offset_, 900u);
  EXPECT_EQ(buf->size_, 100u);
  EXPECT_EQ(buf->get()[0], static_cast<uint8_t>(900));
}

TEST(mp4_handler_io, idle_ranges_are_trimmed_oldest_first) {
  handler_context_t c;
  auto handler = make_handler(c, 0, 1000);
  handler.prefetch({{0, 10}});                // A
  handler.prefetch({{100, 10}});              // B
  auto held = handler.get_io_buf(200, 10);    // D, in use
  handler.prefetch({{300, 10}});              // C: two idle before it, none dropped
  EXPECT_EQ(handler.cached_offsets(), (std::vector<uint64_t>{0, 100, 200, 300}));
  handler.prefetch({{400, 10}});              // E: A goes, D stays
  EXPECT_EQ(handler.cached_offsets(), (std::vector<uint64_t>{100, 200, 300, 400}));
  // Several new ranges in one call: each trims before it is appended.
  handler.prefetch({{500, 10}, {600, 10}, {700, 10}});
  EXPECT_EQ(handler.cached_offsets(), (std::vector<uint64_t>{200, 300, 400, 500, 600, 700}));
  EXPECT_EQ(handler.total_reads_, 8u);
  EXPECT_EQ(handler.total_read_, 80u);

  // Released, D is idle like the rest: the next fetch keeps the two newest.
  held.reset();
  auto view = handler.get_io_buf(705, 3);  // covered: holds 700
  handler.prefetch({{800, 10}});
  EXPECT_EQ(handler.cached_offsets(), (std::vector<uint64_t>{500, 600, 700, 800}));

  // A view outlives the handler that made it.
  {
    auto other = make_handler(c, 0, 1000);
    view = other.get_io_buf(205, 2);
  }
  EXPECT_EQ(view->get()[0], 205);
  EXPECT_EQ(view->get()[1], 206);
}

TEST(mp4_handler_io, views_over_cached_ranges) {
  handler_context_t c;
  auto handler = make_handler(c, 0, 1000);
  handler.prefetch({{0, 500}});
  c.take_lines();
  auto view = handler.get_io_buf(10, UINT64_MAX);  // to the end: not covered
  EXPECT_EQ(view->offset_, 10u);
  EXPECT_EQ(view->size_, 990u);
  EXPECT_EQ(c.take_lines(), std::vector<std::string>{"MAP(file:///media/a.mp4,R) 10,990"});

  auto inner = handler.get_io_buf(100, 50);  // inside the first range: no fetch
  EXPECT_TRUE(c.take_lines().empty());
  EXPECT_EQ(inner->range_->offset_, 0u);
  EXPECT_EQ(inner->get(), inner->range_->get() + 100);
  EXPECT_EQ(inner->get()[0], 100);
  // 4294967295 is the to-the-end size as well.
  auto whole = handler.get_io_buf(0, 4294967295u);
  EXPECT_EQ(whole->size_, 1000u);

  expect_check_failure([&] { handler.get_io_buf(0, 4294967296u); },
                       "len64 == UINT64_MAX || len64 <= UINT32_MAX", "orvex_handler_io_t::get_io_buf");
  expect_error([&] { handler.get_io_buf(1000, 1); }, ORVEX_500, "Invalid range");
}

// A handler whose ranges do not hold what was asked for.
struct short_handler_t final : orvex_handler_io_t {
  explicit short_handler_t(mp4_process_context_t* context)
      : orvex_handler_io_t(context, orvex::url_t("file:///b"), 0) {
    size_ = 100;
  }
  void flush(std::shared_ptr<orvex::io_buf>&) override {}
  orvex::io_cached_ranges_t create_io_cached_ranges(orvex::io_ranges_t const& io_ranges) override {
    orvex::io_cached_ranges_t ranges;
    for (auto const& r : io_ranges) ranges.push_back(std::make_shared<memory_range_t>(r.first, 1));
    return ranges;
  }
};

TEST(mp4_handler_io, a_view_needs_a_covering_range) {
  handler_context_t c;
  short_handler_t handler(&c.context_);
  expect_check_failure([&] { handler.get_io_buf(0, 10); }, "io_cached_range.get() != 0",
                       "orvex_handler_io_t::get_io_buf");
}

TEST(mp4_handler_io, a_failed_fetch_changes_nothing) {
  handler_context_t c;
  auto handler = make_handler(c, 0, 1000);
  handler.prefetch({{0, 10}});
  handler.fail_ = true;
  expect_error([&] { handler.prefetch({{100, 10}}); }, ORVEX_IO_READ_ERROR, "fetch failed");
  EXPECT_EQ(handler.cached_offsets(), std::vector<uint64_t>{0});
  EXPECT_EQ(handler.total_reads_, 1u);
  EXPECT_EQ(handler.total_read_, 10u);
}

TEST(mp4_handler_io, properties) {
  handler_context_t c;
  auto handler = make_handler(c, 0, 100000);
  handler.prefetch({{0, 65536}});
  handler.prefetch({{70000, 1000}});
  struct row_t {
    char const* name;
    char const* value;
  } const rows[] = {
      {"total_read", "66536"},
      {"total_reads", "2"},
      {"total_writes", "0"},
      {"total_written", "0"},
      {"effective_url", "file:///media/a.mp4"},
  };
  for (auto const& r : rows) {
    std::string value;
    EXPECT_EQ(handler.get_property(r.name, value), 0);
    EXPECT_EQ(value, r.value);
  }
  std::string value = "kept";
  EXPECT_EQ(handler.get_property("last_modified", value), ORVEX_NOP);
  EXPECT_EQ(handler.get_property("cookie", value), ORVEX_NOP);
  EXPECT_EQ(value, "kept");
  EXPECT_EQ(handler.set_property("max_ranges", "3"), 0);
}

TEST(mp4_handler_io, the_cache_deletes_its_handlers) {
  handler_context_t c;
  {
    orvex::handler_io_cache_t cache(&c.context_);
    char const* key = cache.intern("file:///media/a.mp4");
    EXPECT_EQ(cache.intern(std::string("file:///media/a.mp4")), key);
    EXPECT_NE(cache.intern("file:///media/b.mp4"), key);
    cache.handlers_[key] = new test_handler_t(&c.context_, 0, 10, 10);
    cache.handlers_[key]->prefetch({{0, 10}});
  }  // the sanitizer build reports a handler or range left behind
}

}  // namespace
