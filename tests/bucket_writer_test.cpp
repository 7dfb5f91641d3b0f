/*
 * Exercises bucket_writer over in-memory lists: small writes and reserved fields packed into heap
 * blocks of at least the writer's minimum size, base64 output, a count that starts at the target's
 * size, range writes that share the source's blocks, and whole-list append and move_append. The
 * helpers build counting-byte sources and read back sizes and contents, so each test checks both
 * the list's shape and its bytes. The last group checks small writes when the list's end changes
 * between them.
 */
#include "bucket_writer.hpp"

#include "bucket_test_util.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace orvex_test;
using orvex::bucket_writer;

// Fifteen bytes from two calls land in one bucket; the block reports a capacity of 4096, the
// minimum passed to the writer.
TEST(bucket_writer, small_writes_share_a_block) {
  auto list = buckets_create();
  bucket_writer w(list.get(), 4096);
  auto const bytes = counting_bytes(0, 15);
  w.write_bytes(bytes.data(), 5);
  w.write_bytes(bytes.data() + 5, bytes.data() + 15);
  EXPECT_EQ(sizes(list.get()), std::vector<uint64_t>{15});
  EXPECT_EQ(contents(list.get()), bytes);
  EXPECT_EQ(w.bytes_written(), 15u);
  uint8_t* data;
  uint64_t capacity;
  bucket_t* b = list->head_->next();
  b->data_->write(b, &data, &capacity);
  EXPECT_EQ(capacity, 4096u);
}

TEST(bucket_writer, blocks_of_the_minimum_size) {
  struct row_t {
    uint64_t min_alloc;
    std::vector<uint64_t> writes;
    std::vector<uint64_t> buckets;
  };
  // With minimum 4, writes of 3 and 2 fill a 4-byte block with 3 + 1 and put the last byte in a
  // new bucket; with 16, zero-sized writes add nothing.
  row_t const rows[] = {
      {0, {3, 2}, {3, 2}},        // no room left: a block per write
      {4, {3, 2}, {4, 1}},        // the second write fills the first block
      {4, {10, 1}, {10, 1}},      // a write larger than the minimum gets its own size
      {16, {0, 8, 0, 8}, {16}},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.min_alloc);
    auto list = buckets_create();
    bucket_writer w(list.get(), r.min_alloc);
    uint64_t at = 0;
    for (uint64_t n : r.writes) {
      w.write_bytes(counting_bytes(at, n));
      at += n;
    }
    EXPECT_EQ(sizes(list.get()), r.buckets);
    EXPECT_EQ(contents(list.get()), counting_bytes(0, at));
  }
}

TEST(bucket_writer, reserved_bytes_are_in_the_list_at_once) {
  auto list = buckets_create();
  bucket_writer w(list.get(), 64);
  // reserve returns room already counted in the list, filled once the body is known; the 4 + 4 + 1
  // bytes stay one bucket of the 64-byte block.
  uint8_t* field = w.reserve(4);
  EXPECT_EQ(buckets_size(list.get()), 4u);
  std::string const body = "body";
  w.write_bytes(body.begin(), body.end());
  w.put('!');
  std::memcpy(field, "SIZE", 4);
  EXPECT_EQ(sizes(list.get()), std::vector<uint64_t>{9});
  auto const got = contents(list.get());
  EXPECT_EQ(std::string(got.begin(), got.end()), "SIZEbody!");
  EXPECT_EQ(w.bytes_written(), 9u);
  // More than the block has left: a new block.
  uint8_t* big = w.reserve(100);
  std::memset(big, 'x', 100);
  EXPECT_EQ(sizes(list.get()), (std::vector<uint64_t>{9, 100}));
}

TEST(bucket_writer, base64) {
  auto list = buckets_create();
  bucket_writer w(list.get(), 0);
  uint8_t const bytes[] = {0, 1, 2, 3};
  // Four bytes give eight characters, two of them padding; the count is of characters written.
  w.write_base64(bytes, bytes + 4);
  auto const got = contents(list.get());
  EXPECT_EQ(std::string(got.begin(), got.end()), "AAECAw==");
  EXPECT_EQ(w.bytes_written(), 8u);
}

TEST(bucket_writer, count_starts_at_the_target_size_and_reset_needs_an_empty_list) {
  auto list = buckets_create();
  auto const bytes = counting_bytes(0, 7);
  push(list.get(), bucket_heap_create(bytes.data(), 7));
  bucket_writer w(list.get(), 4096);
  EXPECT_EQ(w.bytes_written(), 7u);
  w.write_bytes(bytes.data(), 3);
  EXPECT_EQ(w.bytes_written(), 10u);
  expect_check_failure([&] { w.reset(); }, "head_ == head_->next()", "orvex::bucket_writer::reset");

  // The owner moves the filled list away and goes on in the same block.
  auto moved = buckets_split(list.get(), 10);
  w.reset();
  EXPECT_EQ(w.bytes_written(), 0u);
  w.write_bytes(bytes.data(), 2);
  EXPECT_EQ(list->head_->next()->data_, moved->head_->prev()->data_);
  EXPECT_EQ(list->head_->next()->offset_, 3u);
  EXPECT_EQ(contents(list.get()), counting_bytes(0, 2));
  EXPECT_EQ(contents(moved.get()), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 0, 1, 2}));

  auto unknown = buckets_create();
  int reads = 0;
  push(unknown.get(), bucket_stream_create(std::make_unique<counting_reader_t>(1, 1, &reads)));
  // A list holding a stream bucket gives a count of UINT64_MAX.
  EXPECT_EQ(bucket_writer(unknown.get(), 0).bytes_written(), UINT64_MAX);
}

TEST(bucket_writer, write_appends_ranges_by_reference) {
  struct row_t {
    uint64_t offset, size;
    std::vector<uint64_t> buckets;
  };
  // Source buckets: 10, 0, 20, 30.
  row_t const rows[] = {
      {0, 60, {10, 0, 20, 30}},
      {0, 0, {}},
      {3, 4, {4}},
      {3, 20, {7, 0, 13}},
      {10, 5, {0, 5}},
      {12, 48, {18, 30}},  // the empty bucket is passed over
      {60, 0, {}},
      {0, 10, {10}},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.size));
    auto source = heap_list({10, 0, 20, 30});
    auto target = buckets_create();
    bucket_writer w(target.get(), 0);
    w.write(source.get(), r.offset, r.size);
    EXPECT_EQ(sizes(target.get()), r.buckets);
    EXPECT_EQ(contents(target.get()), counting_bytes(r.offset, r.size));
    EXPECT_EQ(w.bytes_written(), r.size);
    // Source and target each reference the block, hence 2.
    for (bucket_t* b : nodes(target.get())) EXPECT_EQ(b->data_->refs_, 2);  // shared, not copied
  }
}

TEST(bucket_writer, write_past_the_end) {
  auto source = heap_list({5});
  auto target = buckets_create();
  bucket_writer w(target.get(), 0);
  // The source runs out only after its 5 bytes were appended; an offset past the end fails the
  // check too.
  expect_check_failure([&] { w.write(source.get(), 0, 10); }, "bucket != head", "orvex::bucket_writer::write");
  EXPECT_EQ(sizes(target.get()), std::vector<uint64_t>{5});  // what came before stays
  expect_check_failure([&] { w.write(source.get(), 6, 1); }, "bucket != head || !size",
                       "orvex::bucket_writer::write");
}

TEST(bucket_writer, adjacent_heap_ranges_extend_the_last_bucket) {
  auto source = heap_list({10});
  // Two buckets over one 10-byte block; writing [0, 4) then [4, 10) continues the target's last
  // bucket in that block.
  source->head_->next()->split(4);
  auto target = buckets_create();
  bucket_writer w(target.get(), 0);
  w.write(source.get(), 0, 4);
  w.write(source.get(), 4, 6);
  EXPECT_EQ(sizes(target.get()), std::vector<uint64_t>{10});
  w.write(source.get(), 0, 4);  // not adjacent: a bucket of its own
  EXPECT_EQ(sizes(target.get()), (std::vector<uint64_t>{10, 4}));
}

TEST(bucket_writer, append_and_move_append) {
  auto target = heap_list({2});
  bucket_writer w(target.get(), 0);
  w.append(heap_list({3, 4}));
  EXPECT_EQ(w.bytes_written(), 9u);
  EXPECT_EQ(sizes(target.get()), (std::vector<uint64_t>{2, 3, 4}));

  auto source = heap_list({5, 5});
  // Moving 7 takes the first bucket and 2 bytes of the second, leaving 3; asking for 4 of them
  // throws and leaves the count at 16.
  w.move_append(source.get(), 7);
  EXPECT_EQ(w.bytes_written(), 16u);
  EXPECT_EQ(sizes(target.get()), (std::vector<uint64_t>{2, 3, 4, 5, 2}));
  EXPECT_EQ(sizes(source.get()), std::vector<uint64_t>{3});
  expect_error([&] { w.move_append(source.get(), 4); }, ORVEX_500, "buckets_move(): offset out of range");
  EXPECT_EQ(w.bytes_written(), 16u);
}

}  // namespace

namespace {

// Small writes stay correct whatever happens to the list's end between
// them: the fast path must notice every change and fall back.
TEST(bucket_writer, small_writes_after_the_list_end_changes) {
  struct step_t {
    char const* what;
    void (*change)(buckets_t* list, bucket_writer& w);
  };
  // Each step changes the list between two batches of alternating put and write_bytes; the
  // expected bytes are the list after the change, then the second batch and the reserved pair.
  step_t const steps[] = {
      {"nothing", [](buckets_t*, bucket_writer&) {}},
      {"last bucket split",
       [](buckets_t* list, bucket_writer&) { ASSERT_EQ(bucket_split(list->head_->prev(), 1), 0); }},
      {"last bucket removed",
       [](buckets_t* list, bucket_writer&) {
         bucket_t* last = list->head_->prev();
         bucket_remove(last);
         bucket_delete(last);
       }},
      {"other bytes appended",
       [](buckets_t*, bucket_writer& w) { w.append(heap_list({3})); }},
      {"a range of the same block by reference",
       [](buckets_t* list, bucket_writer& w) { w.write(list, 0, 1); }},
  };
  for (step_t const& step : steps) {
    auto list = buckets_create();
    bucket_writer w(list.get(), 64);
    std::vector<uint8_t> expected;
    auto const write = [&](uint8_t value, int n) {
      for (int i = 0; i != n; ++i) {
        if (i % 2 == 0) {
          w.put(value);
        } else {
          w.write_bytes(&value, &value + 1);
        }
      }
    };
    write(1, 10);
    step.change(list.get(), w);
    expected = contents(list.get());
    write(2, 10);
    *w.reserve(2) = 3;
    expected.insert(expected.end(), 10, 2);
    expected.push_back(3);
    expected.push_back(0);  // reserved, left as the block had it
    std::vector<uint8_t> got = contents(list.get());
    // Only the first reserved byte is written, so the last is zeroed before comparing.
    got.back() = 0;
    EXPECT_EQ(got, expected) << step.what;
  }
}

// Writes that run past the block continue in a new one.
TEST(bucket_writer, small_writes_across_blocks) {
  // With a 16-byte minimum, 34 writes of up to 3 bytes cross many blocks; bytes, count and list
  // size must agree.
  auto list = buckets_create();
  bucket_writer w(list.get(), 16);
  auto const bytes = counting_bytes(0, 100);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    w.write_bytes(bytes.data() + i, bytes.data() + std::min<std::size_t>(i + 3, bytes.size()));
  }
  EXPECT_EQ(contents(list.get()), bytes);
  EXPECT_EQ(w.bytes_written(), 100u);
  EXPECT_EQ(buckets_size(list.get()), 100u);
}

}  // namespace
