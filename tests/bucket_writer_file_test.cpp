// The writer's merging of nearby ranges of one file or remote resource.
#include "bucket_writer.hpp"

#include "bucket_test_util.hpp"
#include "handler_test_context.hpp"
#include "mp4_handler_io_file.hpp"
#include "mp4_handler_io_file_posix.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace orvex_test;
using orvex::bucket_writer;

// One append_range call: which fixture handler, the position in its resource, and the byte count.
struct range_t {
  int handler;  // index into the fixture's handlers
  uint64_t position, size;
};

// One shared file payload behind the buckets, as handler index, offset and size; the defaulted
// equality lets rows compare whole vectors.
struct payload_t {
  int handler;
  uint64_t offset, size;
  bool operator==(payload_t const&) const = default;
};

struct layout_t {
  std::vector<uint64_t> buckets;
  std::vector<payload_t> payloads;  // distinct, in the order first met
};

// Two remote URLs (indexes 0 and 1) and a local path (index 2) whose reads fail, so the rows test
// how ranges are grouped, never bytes.
struct merge_fixture_t {
  merge_fixture_t() {
    for (char const* url : {"http://127.0.0.1/a.mp4", "http://127.0.0.1/b.mp4", "/c.mp4"})
      handlers_.push_back(std::make_unique<url_only_handler_t>(&c_.context_, url));
  }

  // Runs the ranges through one writer on a fresh list, checks the count is their sum, then
  // reports each bucket's size and each distinct payload, taking every bucket's data as a file
  // payload and finding its handler's index by search.
  layout_t append(std::vector<range_t> const& ranges) {
    auto list = buckets_create();
    bucket_writer w(list.get(), 0);
    uint64_t total = 0;
    for (auto const& r : ranges) {
      w.append_range(handlers_[r.handler].get(), r.position, r.size);
      total += r.size;
    }
    EXPECT_EQ(w.bytes_written(), total);
    layout_t out;
    std::set<orvex::bucket_base_t*> seen;
    for (bucket_t* b : nodes(list.get())) {
      out.buckets.push_back(b->size());
      // Buckets sharing a payload report it once: in the row with a gap of 8000 two buckets of
      // 1000 give the single payload {0, 1000, 10000}.
      if (!seen.insert(b->data_).second) continue;
      auto const* file = static_cast<orvex::bucket_file_t*>(b->data_);
      int index = 0;
      while (handlers_[index].get() != file->handler_) ++index;
      out.payloads.push_back({index, file->offset_, file->size_});
    }
    return out;
  }

  handler_context_t c_;
  std::vector<std::unique_ptr<url_only_handler_t>> handlers_;
};

// In these rows a range that does not start before an earlier payload of the same handler joins it
// when the gap after its end is at most 8192 and the span stays within 4194304. Gap of 8192:
// [1000, 2000) and [10192, 10200) share 10200 - 1000 = 9200 bytes but keep buckets of 1000 and 8.
// A payload two buckets back is found, three back is not.
TEST(bucket_writer_file, merges_within_the_gap_and_span_limits) {
  struct row_t {
    char const* what;
    std::vector<range_t> ranges;
    std::vector<uint64_t> buckets;
    std::vector<payload_t> payloads;
  };
  row_t const rows[] = {
      {"adjacent", {{0, 1000, 1000}, {0, 2000, 1000}}, {2000}, {{0, 1000, 2000}}},
      {"gap of 8000", {{0, 1000, 1000}, {0, 10000, 1000}}, {1000, 1000}, {{0, 1000, 10000}}},
      {"gap of 8192", {{0, 1000, 1000}, {0, 10192, 8}}, {1000, 8}, {{0, 1000, 9200}}},
      {"gap of 8193", {{0, 1000, 1000}, {0, 10193, 1000}}, {1000, 1000}, {{0, 1000, 1000}, {0, 10193, 1000}}},
      {"span of 4194304", {{0, 0, 4194303}, {0, 4194303, 1}}, {4194304}, {{0, 0, 4194304}}},
      {"span of 4194305", {{0, 0, 4194304}, {0, 4194304, 1}}, {4194304, 1}, {{0, 0, 4194304}, {0, 4194304, 1}}},
      {"before the payload", {{0, 2000, 1000}, {0, 1000, 500}}, {1000, 500}, {{0, 2000, 1000}, {0, 1000, 500}}},
      {"inside the payload", {{0, 1000, 1000}, {0, 1200, 100}}, {1000, 100}, {{0, 1000, 1000}}},
      {"two back", {{0, 1000, 1000}, {1, 2000, 10}, {0, 2000, 1000}}, {1000, 10, 1000},
       {{0, 1000, 2000}, {1, 2000, 10}}},
      {"three back", {{0, 1000, 1000}, {1, 0, 10}, {1, 5000000, 10}, {0, 2000, 1000}}, {1000, 10, 10, 1000},
       {{0, 1000, 1000}, {1, 0, 10}, {1, 5000000, 10}, {0, 2000, 1000}}},
      {"other handler", {{0, 1000, 1000}, {2, 2000, 1000}}, {1000, 1000}, {{0, 1000, 1000}, {2, 2000, 1000}}},
      {"empty", {{0, 1000, 0}, {0, 1000, 10}, {0, 1010, 0}}, {10}, {{0, 1000, 10}}},
      // A long range is cut into payloads of the span: reading one of its
      // shared pieces never fetches more.
      {"one range over two spans and a bit", {{0, 100, 2 * 4194304 + 5}}, {4194304, 4194304, 5},
       {{0, 100, 4194304}, {0, 4194404, 4194304}, {0, 8388708, 5}}},
      {"after a full payload", {{0, 0, 4194304}, {0, 4194304, 4194305}}, {4194304, 4194304, 1},
       {{0, 0, 4194304}, {0, 4194304, 4194304}, {0, 8388608, 1}}},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.what);
    // A fresh fixture per row, so no payload of an earlier row can be joined.
    merge_fixture_t f;
    layout_t const got = f.append(r.ranges);
    EXPECT_EQ(got.buckets, r.buckets);
    EXPECT_EQ(got.payloads, r.payloads);
  }
}

// A local file's payloads are cut at 1 MiB (its views give their pages back
// when idle, so what a reader holds follows it closely); remote ones at
// 4 MiB (the table above).
TEST(bucket_writer_file, a_local_file_is_read_in_pieces_of_one_mib) {
  temp_dir_t dir;
  handler_context_t c;
  std::string const path = dir.make_file("media", 3 << 20);
  std::vector<uint8_t> const file = temp_dir_t::read_file(path);
  for (auto create : {orvex::create_handler_io_file, orvex::create_handler_io_file_posix}) {
    std::unique_ptr<orvex_handler_io_t> h(create(&c.context_, orvex::url_t("file://" + path), 0));
    auto target = buckets_create();
    bucket_writer w(target.get(), 0);
    // The first range ends at 100 + 2 MiB + 5, exactly where the second starts, so the second
    // grows the trailing 5-byte piece to 1005.
    w.append_range(h.get(), 100, (2 << 20) + 5);
    w.append_range(h.get(), (2 << 20) + 105, 1000);
    EXPECT_EQ(sizes(target.get()), (std::vector<uint64_t>{1 << 20, 1 << 20, 1005}));
    EXPECT_EQ(contents(target.get()),
              std::vector<uint8_t>(file.begin() + 100, file.begin() + (2 << 20) + 1105));
  }
}

TEST(bucket_writer_file, ranges_of_buckets_merge_and_read_once) {
  temp_dir_t dir;
  handler_context_t c;
  std::string const path = dir.make_file("media", 20000);
  std::unique_ptr<orvex_handler_io_t> h(
      orvex::create_handler_io_file_posix(&c.context_, orvex::url_t("file://" + path), 0x400));
  // A source list of single-sample buckets, as a sample table gives them.
  auto source = buckets_create();
  for (uint64_t at : {1000, 1500, 2000, 10000}) push(source.get(), bucket_file_create(h.get(), at, 500));

  auto target = buckets_create();
  bucket_writer w(target.get(), 0);
  // Source offset 250 lies 250 bytes into the first bucket, so 1250 bytes cover file [1250, 2500)
  // over three buckets, joined into one target bucket.
  w.write(source.get(), 250, 1250);  // [1250, 2500) of the file
  w.write(source.get(), 1500, 500);  // [10000, 10500)
  EXPECT_EQ(sizes(target.get()), (std::vector<uint64_t>{1250, 500}));
  // The second write's gap, 10000 - 2500 = 7500, is within 8192, so both buckets share one
  // payload.
  EXPECT_EQ(target->head_->next()->data_, target->head_->prev()->data_);
  // Appending only records ranges; nothing is read until the contents are.
  EXPECT_EQ(h->total_reads_, 0u);

  std::vector<uint8_t> expected;
  for (uint64_t i = 1250; i < 2500; ++i) expected.push_back(temp_dir_t::pattern(i));
  for (uint64_t i = 10000; i < 10500; ++i) expected.push_back(temp_dir_t::pattern(i));
  EXPECT_EQ(contents(target.get()), expected);
  // The shared payload is fetched once, gap included: 10500 - 1250 = 9250 bytes.
  EXPECT_EQ(h->total_reads_, 1u);
  EXPECT_EQ(h->total_read_, 10500u - 1250u);

  // A payload already read is no longer a candidate.
  w.append_range(h.get(), 10500, 100);
  // Though adjacent to the last range, this one gets a bucket of its own.
  EXPECT_EQ(sizes(target.get()), (std::vector<uint64_t>{1250, 500, 100}));
  EXPECT_EQ(target->head_->prev()->data_->type(), orvex::bucket_type_file);
}

}  // namespace
