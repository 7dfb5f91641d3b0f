/*
 * Tests the byte buckets that carry output: heap, stream, transform, stdin and head buckets, the
 * lists they form, and the flat C-style calls over them. Each test builds payloads from
 * counting_bytes and the counting readers and transforms in bucket_test_util, then checks sizes,
 * payload kinds, reference counts and contents. A stream or transform payload turns into a heap
 * payload once it has been read. Refused input is checked through expect_check_failure and
 * expect_error, which match the failed condition or the error code and message. The pipe-based
 * stdin test swaps the process's standard input and puts it back before it ends.
 */
#include "output_bucket.hpp"

#include "bucket_test_util.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <unistd.h>

namespace {

using namespace orvex_test;

// Returns a copy of the bucket's current range as read() reports it, so that a check can compare
// whole byte vectors.
std::vector<uint8_t> read_bucket(bucket_t* bucket) {
  uint8_t const* data;
  uint64_t size;
  bucket->read(&data, &size);
  return {data, data + size};
}

// A heap bucket owns a copy of the 100 bytes. read() honours offset_ and size_, while write()
// reports the whole block and ignores the bucket's range.
TEST(bucket_heap, holds_a_copy_and_writes_into_the_whole_block) {
  auto const bytes = counting_bytes(0, 100);
  bucket_ptr_t b = bucket_heap_create(bytes.data(), bytes.size());
  EXPECT_EQ(b->data_->type(), orvex::bucket_type_heap);
  EXPECT_EQ(b->offset_, 0u);
  EXPECT_EQ(read_bucket(b.get()), bytes);

  // Narrowing the range to offset 10 and size 5 must yield bytes 10 to 14 of the block.
  b->offset_ = 10;
  b->size_ = 5;
  EXPECT_EQ(read_bucket(b.get()), counting_bytes(10, 5));
  uint8_t* data;
  uint64_t capacity;
  b->data_->write(b.get(), &data, &capacity);
  EXPECT_EQ(capacity, 100u);  // the block, not the bucket's range
  // The block's start is checked to be 16-byte aligned.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 16, 0u);

  // A clone is a separate block with the same bytes, so its data pointer differs from the
  // original's while its contents match.
  orvex::bucket_base_t* clone = b->data_->clone();
  bucket_t c(clone, 0, 100);
  uint8_t const* cd;
  uint64_t cs;
  c.read(&cd, &cs);
  EXPECT_NE(cd, data);
  EXPECT_EQ(std::vector<uint8_t>(cd, cd + cs), bytes);

  // A range that starts inside the block but ends past it is refused, at any
  // offset and however large the size (no wrap in the sum).
  for (auto [offset, size] : {std::pair<uint64_t, uint64_t>{10, 91}, {99, 2}, {100, 1}, {1, UINT64_MAX}}) {
    SCOPED_TRACE(offset);
    b->offset_ = offset;
    b->size_ = size;
    // The offsets 10, 99 and 100 with sizes 91, 2 and 1 each end one byte past 100. Offset 1 with
    // UINT64_MAX would wrap to 0 if the sum were computed naively.
    expect_check_failure([&] { read_bucket(b.get()); }, "range_fits(bucket->offset_, bucket->size_, capacity_)",
                         "orvex::bucket_heap_t::read");
  }
  // Offset 100 with size 0 sits exactly at the block's end, and it is accepted as an empty read.
  b->offset_ = 100;
  b->size_ = 0;
  EXPECT_TRUE(read_bucket(b.get()).empty());
}

// Splitting at n leaves a bucket of n bytes followed by one of 100 - n, even when either side is
// empty. The rows cover n = 0, 40 and 100.
TEST(bucket, split_at_the_start_middle_and_end) {
  struct row_t {
    uint64_t n;
    uint64_t first, second;
  };
  for (row_t r : {row_t{0, 0, 100}, row_t{40, 40, 60}, row_t{100, 100, 0}}) {
    SCOPED_TRACE(r.n);
    auto list = buckets_create();
    auto const bytes = counting_bytes(0, 100);
    push(list.get(), bucket_heap_create(bytes.data(), 100));
    bucket_t* b = list->head_->next();
    b->split(r.n);
    EXPECT_EQ(sizes(list.get()), (std::vector<uint64_t>{r.first, r.second}));
    // Both halves point at one payload, so its reference count is 2, and reading the two in order
    // gives the original 100 bytes.
    EXPECT_EQ(b->next()->data_, b->data_);  // shared, not copied
    EXPECT_EQ(b->data_->refs_, 2);
    EXPECT_EQ(contents(list.get()), bytes);
  }
}

// Splits past the end, splits of a stream whose size is unknown, and splits or reads of a list
// head that has no payload are each refused. Nothing is changed or read when that happens.
TEST(bucket, split_refusals) {
  auto const bytes = counting_bytes(0, 100);
  bucket_ptr_t b = bucket_heap_create(bytes.data(), 100);
  expect_check_failure([&] { b->split(101); }, "size <= bucket_size", "bucket_t::split");
  EXPECT_EQ(b->size(), 100u);

  int reads = 0;
  bucket_ptr_t s = bucket_stream_create(std::make_unique<counting_reader_t>(10, 10, &reads));
  // A fresh stream bucket's size is UINT64_MAX, meaning not yet known. The split is refused before
  // the reader is asked for anything, so reads stays 0.
  expect_check_failure([&] { s->split(0); }, "bucket_size != UINT64_MAX", "bucket_t::split");
  EXPECT_EQ(reads, 0);

  bucket_t head;
  expect_check_failure([&] { head.split(0); }, "data_ != nullptr", "bucket_t::split");
  // data and size start out non-zero so that the test can show the failed read clears them to
  // nullptr and 0.
  uint8_t const* data = reinterpret_cast<uint8_t const*>(1);
  uint64_t size = 1;
  expect_check_failure([&] { head.read(&data, &size); }, "bucket_base", "bucket_t::read");
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
}

// Reading the front of a stream list turns it into a 10-byte heap bucket and leaves a new stream
// bucket after it for the rest. Establishing that rest's size reads the end: it becomes an empty
// heap bucket and the reader is destroyed, after two reads in all.
TEST(bucket_stream, ten_bytes_then_the_end) {
  int reads = 0;
  bool destroyed = false;
  auto list = buckets_stream_create(std::make_unique<counting_reader_t>(10, 10, &reads, &destroyed));
  EXPECT_EQ(buckets_size(list.get()), UINT64_MAX);
  bucket_t* front = list->head_->next();
  EXPECT_EQ(front->data_->type(), orvex::bucket_type_strm);

  EXPECT_EQ(read_bucket(front), counting_bytes(0, 10));
  EXPECT_EQ(front->data_->type(), orvex::bucket_type_heap);
  EXPECT_EQ(sizes(list.get()), (std::vector<uint64_t>{10, UINT64_MAX}));
  bucket_t* rest = front->next();
  EXPECT_EQ(rest->data_->type(), orvex::bucket_type_strm);
  // The remaining stream payload is held only by the rest bucket.
  EXPECT_EQ(rest->data_->refs_, 1);

  EXPECT_EQ(rest->establish_size(), 0u);
  EXPECT_EQ(rest->data_->type(), orvex::bucket_type_heap);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(sizes(list.get()), (std::vector<uint64_t>{10, 0}));
  EXPECT_EQ(reads, 2);
}

TEST(bucket_stream, yields_pieces_of_at_most_65536_bytes) {
  int reads = 0;
  // A reader that could give more than the payload's buffer still gets
  // asked for 65536 at a time.
  auto list = buckets_stream_create(std::make_unique<counting_reader_t>(150000, 1000000, &reads));
  // Flattening reads the stream to its end in pieces of at most 65536 bytes. Here 150000 = 65536 +
  // 65536 + 18928, and one further read reports the end, so there are 4 reads.
  EXPECT_EQ(orvex::buckets_flatten(list.get()) != nullptr, true);
  EXPECT_EQ(reads, 4);  // 65536, 65536, 18928, end
  EXPECT_EQ(buckets_size(list.get()), 150000u);
  EXPECT_EQ(contents(list.get()), counting_bytes(0, 150000));
}

// A stream payload must be unique to be read. After share() gives it a second holder, read() is
// refused before the reader is asked for anything.
TEST(bucket_stream, refuses_a_shared_payload_and_a_null_reader) {
  int reads = 0;
  bucket_ptr_t s = bucket_stream_create(std::make_unique<counting_reader_t>(10, 10, &reads));
  bucket_ptr_t other = s->share(0, UINT64_MAX);
  uint8_t const* data;
  uint64_t size;
  expect_check_failure([&] { s->read(&data, &size); }, "this->unique()", "orvex::bucket_stream_t::read");
  EXPECT_EQ(reads, 0);
  // A stream bucket cannot be built without a reader.
  expect_check_failure([] { bucket_stream_create(nullptr); }, "reader",
                       "orvex::bucket_stream_t::bucket_stream_t");
}

// A reader that claims more bytes than it was given room for.
struct lying_reader_t : bucket_stream_reader_t {
  // The reported count is one more than the room given. read() must refuse this with an
  // orvex::exception instead of using bytes past its buffer.
  uint64_t read(uint8_t*, uint64_t capacity) override { return capacity + 1; }
};

TEST(bucket_stream, refuses_a_count_beyond_its_buffer) {
  bucket_ptr_t s = bucket_stream_create(std::make_unique<lying_reader_t>());
  uint8_t const* data;
  uint64_t size;
  EXPECT_THROW(s->read(&data, &size), orvex::exception);
}

// A transform payload is computed once, on the first split or read. After that the payload is a
// heap payload shared by both halves, and the transform object is released.
TEST(bucket_xfrm, computes_once_for_every_bucket_that_shares_it) {
  auto xfrm = std::make_shared<counting_xfrm_t>(100);
  auto list = buckets_create();
  push(list.get(), bucket_t::xfrm_create(0, 100, xfrm));
  bucket_t* b = list->head_->next();
  EXPECT_EQ(b->data_->type(), orvex::bucket_type_xfrm);
  // Splitting computes the transform first.
  b->split(30);
  EXPECT_EQ(xfrm->reads_, 1);
  EXPECT_EQ(b->data_->type(), orvex::bucket_type_heap);
  EXPECT_EQ(contents(list.get()), counting_bytes(0, 100));
  EXPECT_EQ(xfrm->reads_, 1);
  EXPECT_EQ(xfrm.use_count(), 1);  // released once materialised

  // Materialised, it writes like a heap payload.
  uint8_t* data;
  uint64_t capacity;
  // The materialised payload reports its whole 100-byte block as capacity, as a heap payload does.
  b->data_->write(b, &data, &capacity);
  EXPECT_EQ(capacity, 100u);
}

// A failing transform reports its error code and message on both read and split. The bucket keeps
// its transform payload and its size of 100.
TEST(bucket_xfrm, failures) {
  auto failing = std::make_shared<counting_xfrm_t>(100, ORVEX_IO_READ_ERROR);
  bucket_ptr_t b = bucket_t::xfrm_create(0, 100, failing);
  uint8_t const* data;
  uint64_t size;
  expect_error([&] { b->read(&data, &size); }, ORVEX_IO_READ_ERROR, "bucket_xfrm_t: the transform of 100 bytes failed");
  expect_error([&] { b->split(10); }, ORVEX_IO_READ_ERROR, "bucket_xfrm_t: the transform of 100 bytes failed");
  EXPECT_EQ(b->data_->type(), orvex::bucket_type_xfrm);  // keeps its kind
  EXPECT_EQ(b->size(), 100u);

  // A null transform function is refused when the bucket is created.
  expect_check_failure([] { bucket_t::xfrm_create(0, 1, nullptr); }, "xfrm_func.get() != nullptr",
                       "bucket_t::xfrm_create");

  // A bucket that claims more than the transform makes is refused, not read
  // past the block.
  bucket_ptr_t too_long = bucket_t::xfrm_create(0, 101, std::make_shared<counting_xfrm_t>(100));
  // The bucket claims 101 bytes, but the transform makes only 100, so the read throws.
  EXPECT_THROW(too_long->read(&data, &size), orvex::exception);
}

// write() is refused on stream and transform payloads, and clone() is refused on stream payloads,
// each with ORVEX_400 and its own message.
TEST(bucket_payloads, only_heap_payloads_write) {
  uint8_t* data;
  uint64_t capacity;
  int reads = 0;
  bucket_ptr_t s = bucket_stream_create(std::make_unique<counting_reader_t>(1, 1, &reads));
  expect_error([&] { s->data_->write(s.get(), &data, &capacity); }, ORVEX_400,
               "bucket_stream_t::write(): not implemented");
  expect_error([&] { s->data_->clone(); }, ORVEX_400, "bucket_stream_t_t::clone(): not implemented");
  bucket_ptr_t x = bucket_t::xfrm_create(0, 1, std::make_shared<counting_xfrm_t>(1));
  expect_error([&] { x->data_->write(x.get(), &data, &capacity); }, ORVEX_400,
               "bucket_xfrm_write: not implemented");
}

// Lists

TEST(buckets, sizes) {
  // A new list is empty, has size 0, and starts with content type video/mp4 and last_modified_ 0.
  // Empty buckets add nothing to a size, so 3 + 0 + 4 = 7.
  auto list = buckets_create();
  EXPECT_TRUE(buckets_empty(list.get()));
  EXPECT_EQ(buckets_size(list.get()), 0u);
  EXPECT_STREQ(list->content_type_, "video/mp4");
  EXPECT_EQ(list->last_modified_, 0u);
  EXPECT_EQ(buckets_size(heap_list({3, 0, 4}).get()), 7u);
  // A sum that would wrap counts as unknown.
  auto huge = heap_list({1});
  // The 1-byte bucket plus a share claiming UINT64_MAX - 1 bytes sums to UINT64_MAX, the value
  // that buckets_size uses for an unknown size.
  push(huge.get(), huge->head_->next()->share(0, UINT64_MAX - 1));
  EXPECT_EQ(buckets_size(huge.get()), UINT64_MAX);
  // ... and is not flattened into a block of the wrapped size.
  expect_check_failure([&] { orvex::buckets_flatten(huge.get()); }, "sz != UINT64_MAX", "buckets_establish_size");
  // Destroying a null list is accepted.
  buckets_destroy(nullptr);
}

TEST(buckets_move, empty_and_out_of_range) {
  auto source = buckets_create();
  auto target = buckets_create();
  // Moving 0 bytes from an empty list is accepted and moves nothing, but moving 1 byte is out of
  // range.
  buckets_move(source.get(), 0, target.get());
  EXPECT_TRUE(buckets_empty(target.get()));
  expect_error([&] { buckets_move(source.get(), 1, target.get()); }, ORVEX_500,
               "buckets_move(): offset out of range");

  auto five = heap_list({2, 3});
  // buckets_split reports its range error under the buckets_move message, and the list is left as
  // it was.
  expect_error([&] { buckets_split(five.get(), 6); }, ORVEX_500, "buckets_move(): offset out of range");
  EXPECT_EQ(sizes(five.get()), (std::vector<uint64_t>{2, 3}));
}

TEST(buckets_move, whole_buckets_and_splits) {
  struct row_t {
    uint64_t n;
    std::vector<uint64_t> moved, left;
  };
  // The source holds buckets of 10, 20 and 30 bytes. Moving n bytes takes whole buckets while they
  // fit and splits the first bucket that straddles n. For example, 35 = 10 + 20 + 5 leaves 25
  // behind.
  row_t const rows[] = {
      {10, {10}, {20, 30}},          // exactly the first bucket: no split
      {11, {10, 1}, {19, 30}},       // one more splits the second
      {60, {10, 20, 30}, {}},        // everything
      {35, {10, 20, 5}, {25}},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.n);
    auto source = heap_list({10, 20, 30});
    // The target already holds 7 bytes of its own, and moved buckets are appended after them.
    auto target = heap_list({7});
    bucket_t* first = source->head_->next();
    buckets_move(source.get(), r.n, target.get());
    auto expected = r.moved;
    expected.insert(expected.begin(), 7);
    EXPECT_EQ(sizes(target.get()), expected);
    EXPECT_EQ(sizes(source.get()), r.left);
    // The source's first node is relinked into the target, not copied.
    EXPECT_EQ(nodes(target.get())[1], first);  // the node itself moved
    auto bytes = contents(target.get());
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 7, bytes.end()), counting_bytes(0, r.n));
    // Whatever is not moved stays in the source, starting at byte n.
    EXPECT_EQ(contents(source.get()), counting_bytes(r.n, 60 - r.n));
  }
}

TEST(buckets_split, a_stream_is_read_just_as_far_as_needed) {
  int reads = 0;
  // The stream gives 65536 bytes per read, so splitting off 100000 bytes takes two reads: 65536 +
  // 34464. The other 131072 - 100000 = 31072 bytes of the second read stay in the source, ahead of
  // the stream bucket that still holds the rest.
  auto list = buckets_stream_create(std::make_unique<counting_reader_t>(300000, 65536, &reads));
  auto front = buckets_split(list.get(), 100000);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(sizes(front.get()), (std::vector<uint64_t>{65536, 34464}));
  EXPECT_EQ(contents(front.get()), counting_bytes(0, 100000));
  EXPECT_EQ(sizes(list.get()), (std::vector<uint64_t>{31072, UINT64_MAX}));
  EXPECT_EQ(list->head_->prev()->data_->type(), orvex::bucket_type_strm);
  // The rest of the stream goes on where the split left it.
  auto next = buckets_split(list.get(), 100000);
  EXPECT_EQ(contents(next.get()), counting_bytes(100000, 100000));
}

// The splice names its two lists: neither the plain pointers nor the two
// names swapped compile.
using splice_fn = decltype(&bucket_list_splice);
static_assert(std::is_invocable_v<splice_fn, orvex::splice_source, orvex::splice_target>);
static_assert(!std::is_invocable_v<splice_fn, buckets_t*, buckets_t*>);
static_assert(!std::is_invocable_v<splice_fn, orvex::splice_target, orvex::splice_source>);

TEST(buckets, clone_shares_and_splice_and_push_back_move_nodes) {
  // A cloned list gets its own nodes over the same payloads, so each payload's count goes to 2.
  auto list = heap_list({4, 6});
  auto clone = buckets_clone(list.get());
  auto a = nodes(list.get()), b = nodes(clone.get());
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0]->data_, a[0]->data_);
  EXPECT_EQ(a[0]->data_->refs_, 2);
  EXPECT_EQ(contents(clone.get()), counting_bytes(0, 10));

  // The splice empties the clone and appends its nodes to the end of list.
  bucket_list_splice(orvex::splice_source(clone.get()), orvex::splice_target(list.get()));
  EXPECT_TRUE(buckets_empty(clone.get()));
  EXPECT_EQ(sizes(list.get()), (std::vector<uint64_t>{4, 6, 4, 6}));

  // Pushing a node that belongs to list onto clone unlinks it from list first, so list loses its
  // second bucket. Pushing a list's own head leaves that list unchanged.
  buckets_push_back(clone.get(), a[1]);
  EXPECT_EQ(sizes(list.get()), (std::vector<uint64_t>{4, 4, 6}));
  EXPECT_EQ(nodes(clone.get()), std::vector<bucket_t*>{a[1]});
  buckets_push_back(clone.get(), clone->head_);  // the head stays where it is
  EXPECT_EQ(nodes(clone.get()), std::vector<bucket_t*>{a[1]});
}

TEST(buckets_copy, heap_ranges_of_one_block_join) {
  auto list = heap_list({10});
  // The split leaves buckets of 4 and 6 bytes over one payload. In the copy they become a single
  // 10-byte bucket over that same payload.
  list->head_->next()->split(4);
  auto copy = buckets_copy(list.get());
  // Adjacent ranges of one block are one bucket in the copy.
  EXPECT_EQ(sizes(copy.get()), std::vector<uint64_t>{10});
  EXPECT_EQ(copy->head_->next()->data_, list->head_->next()->data_);
  EXPECT_EQ(contents(copy.get()), counting_bytes(0, 10));
}

// With a single bucket, flatten returns the pointer that read() gives and leaves the node in
// place. An empty list flattens to nullptr.
TEST(buckets_flatten, one_bucket_is_read_in_place) {
  auto list = heap_list({10});
  bucket_t* only = list->head_->next();
  uint8_t const* in_place;
  uint64_t size;
  only->read(&in_place, &size);
  EXPECT_EQ(orvex::buckets_flatten(list.get()), in_place);
  EXPECT_EQ(nodes(list.get()), std::vector<bucket_t*>{only});
  EXPECT_EQ(orvex::buckets_flatten(buckets_create().get()), nullptr);
}

TEST(buckets_flatten, several_buckets_become_one_heap_bucket) {
  // Several buckets are replaced by one heap bucket holding all 8 bytes. The overload taking a
  // buffer instead copies the bytes into that caller-owned buffer.
  auto list = heap_list({3, 0, 5});
  uint8_t const* data = orvex::buckets_flatten(list.get());
  EXPECT_EQ(sizes(list.get()), std::vector<uint64_t>{8});
  EXPECT_EQ(list->head_->next()->data_->type(), orvex::bucket_type_heap);
  EXPECT_EQ(std::vector<uint8_t>(data, data + 8), counting_bytes(0, 8));

  std::vector<uint8_t> buffer(8);
  orvex::buckets_flatten(heap_list({5, 3}).get(), buffer.data());
  EXPECT_EQ(buffer, counting_bytes(0, 8));
}

// Flattening a range gives that range's bytes contiguously while the list keeps its total of 60
// and its byte order. The rows cover ranges that cross buckets, match one bucket, span the whole
// list, sit at the end, or are empty.
TEST(buckets_flatten, a_range_keeps_the_rest_of_the_list) {
  struct row_t {
    uint64_t offset, size;
  };
  for (row_t r : {row_t{15, 20}, row_t{0, 10}, row_t{0, 60}, row_t{50, 10}, row_t{25, 0}}) {
    SCOPED_TRACE(r.offset);
    auto list = heap_list({10, 20, 30});
    uint8_t const* data = orvex::buckets_flatten(list.get(), r.offset, r.size);
    if (r.size) {
      EXPECT_EQ(std::vector<uint8_t>(data, data + r.size), counting_bytes(r.offset, r.size));
    }
    EXPECT_EQ(buckets_size(list.get()), 60u);
    EXPECT_EQ(contents(list.get()), counting_bytes(0, 60));
  }
}

TEST(buckets_flatten, a_failing_range_leaves_every_bucket_in_place) {
  // The list is a 10-byte heap bucket, a failing 10-byte transform, and another 10-byte heap
  // bucket. The range 5..15 must split the transform, which fails while splitting. The range
  // 10..20 covers the transform exactly, so it fails on the read.
  for (uint64_t offset : {5, 10}) {  // fails while splitting, or while reading
    SCOPED_TRACE(offset);
    auto list = heap_list({10});
    push(list.get(), bucket_t::xfrm_create(0, 10, std::make_shared<counting_xfrm_t>(10, ORVEX_IO_READ_ERROR)));
    auto const tail = counting_bytes(0, 10);
    push(list.get(), bucket_heap_create(tail.data(), 10));
    EXPECT_THROW(orvex::buckets_flatten(list.get(), offset, 10), orvex::exception);
    // After the failure the total is still 30, and the bucket before the last is still a
    // transform. The front bucket, whether or not it was split, still reads bytes that count up
    // from 0.
    EXPECT_EQ(buckets_size(list.get()), 30u);
    auto n = nodes(list.get());
    EXPECT_EQ(n[n.size() - 2]->data_->type(), orvex::bucket_type_xfrm);
    uint8_t const* data;
    uint64_t size;
    n.front()->read(&data, &size);
    EXPECT_EQ(std::vector<uint8_t>(data, data + size), counting_bytes(0, size));
  }
}

// Each piece is let go as soon as it is copied, so that a large range read
// in pieces is held once: every piece was held until the whole copy ended.
TEST(buckets_flatten, each_piece_is_let_go_once_copied) {
  // The second piece, when computed, sees whether the list still holds the
  // first: a heap payload that a clone shares with it.
  struct probe_t : counting_xfrm_t {
    probe_t() : counting_xfrm_t(10) {}
    int32_t read(uint8_t* buffer) override {
      // first points into the clone. Its payload is unique only once the list being flattened has
      // let go of its own hold on it.
      first_held = !first->data_->unique();
      return counting_xfrm_t::read(buffer);
    }
    bucket_t const* first = nullptr;
    bool first_held = true;
  };
  auto list = heap_list({10});
  auto const probe = std::make_shared<probe_t>();
  push(list.get(), bucket_t::xfrm_create(0, 10, probe));
  // Cloning gives the first heap payload a second holder, so a payload the list still holds shows
  // up as not unique.
  buckets_ptr_t const clone = buckets_clone(list.get());
  probe->first = clone->head_->next();
  uint8_t const* data = orvex::buckets_flatten(list.get());
  EXPECT_FALSE(probe->first_held);
  // The flattened 20 bytes must match the clone's unchanged contents.
  EXPECT_EQ(std::vector<uint8_t>(data, data + 20), contents(clone.get()));
}

TEST(buckets_flatten, a_whole_stream) {
  int reads = 0;
  // A 70000-byte stream, read 65536 bytes at a time, flattens into one bucket of all 70000 bytes.
  auto list = buckets_stream_create(std::make_unique<counting_reader_t>(70000, 65536, &reads));
  uint8_t const* data = orvex::buckets_flatten(list.get());
  EXPECT_EQ(sizes(list.get()), std::vector<uint64_t>{70000});
  EXPECT_EQ(std::vector<uint8_t>(data, data + 70000), counting_bytes(0, 70000));
}

// The flat interface

struct throwing_reader_t : bucket_stream_reader_t {
  // A reader that throws a standard exception, used to see what the flat interface makes of an
  // exception that is not an orvex::exception.
  uint64_t read(uint8_t*, uint64_t) override { throw std::runtime_error("no"); }
};

// The flat calls walk a list from head_ back to head_. bucket_read returns 0 on success, and its
// size always equals bucket_size.
TEST(bucket_flat, walks_reads_and_splits_with_codes) {
  auto list = heap_list({4, 6});
  std::vector<uint8_t> seen;
  for (bucket_t* b = bucket_next(list->head_); b != list->head_; b = bucket_next(b)) {
    uint8_t const* data;
    uint64_t size;
    ASSERT_EQ(bucket_read(b, &data, &size), 0);
    EXPECT_EQ(size, bucket_size(b));
    seen.insert(seen.end(), data, data + size);
  }
  EXPECT_EQ(seen, counting_bytes(0, 10));

  bucket_t* first = bucket_next(list->head_);
  EXPECT_EQ(bucket_split(first, 1), 0);
  EXPECT_EQ(sizes(list.get()), (std::vector<uint64_t>{1, 3, 6}));
  // After the first split, first holds only 1 byte, so splitting it at 2 returns ORVEX_500 instead
  // of throwing.
  EXPECT_EQ(bucket_split(first, 2), ORVEX_500);

  bucket_ptr_t failing = bucket_t::xfrm_create(0, 4, std::make_shared<counting_xfrm_t>(4, ORVEX_IO_READ_ERROR));
  uint8_t const* data = reinterpret_cast<uint8_t const*>(1);
  uint64_t size = 1;
  // A failing transform's code comes back from bucket_read with data cleared to nullptr and size
  // to 0. A std::runtime_error thrown by a stream reader comes back as ORVEX_500.
  EXPECT_EQ(bucket_read(failing.get(), &data, &size), ORVEX_IO_READ_ERROR);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  bucket_ptr_t throwing = bucket_stream_create(std::make_unique<throwing_reader_t>());
  EXPECT_EQ(bucket_read(throwing.get(), &data, &size), ORVEX_500);
}

// bucket_remove unlinks a node and points it at itself, so deleting it afterwards leaves the list
// untouched. bucket_delete accepts null, and a list head's size is 0.
TEST(bucket_flat, remove_then_delete_leaves_the_list_alone) {
  auto list = heap_list({4, 6, 8});
  bucket_t* middle = nodes(list.get())[1];
  bucket_remove(middle);
  EXPECT_EQ(middle->next(), middle);
  EXPECT_EQ(middle->prev(), middle);
  EXPECT_EQ(sizes(list.get()), (std::vector<uint64_t>{4, 8}));
  bucket_delete(middle);
  bucket_delete(nullptr);
  EXPECT_EQ(sizes(list.get()), (std::vector<uint64_t>{4, 8}));
  EXPECT_EQ(bucket_size(list->head_), 0u);
}

}  // namespace



namespace {

TEST(bucket_stdin, reads_the_standard_input_to_its_end) {
  int fds[2];
  // 5000 counting bytes are written into a pipe whose write end is then closed, so reading from it
  // reaches the end of input.
  ASSERT_EQ(pipe(fds), 0);
  auto const bytes = orvex_test::counting_bytes(0, 5000);
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), 5000);
  close(fds[1]);
  // The real standard input is kept in saved while the pipe's read end stands in for descriptor 0,
  // and it is restored by dup2 afterwards.
  int const saved = dup(STDIN_FILENO);
  ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  close(fds[0]);
  std::vector<uint8_t> got;
  {
    auto list = buckets_create();
    list->head_->insert_before(bucket_stdin_create().release());
    // Flattening reads the stdin bucket to its end, so buckets_size is known and matches the bytes
    // copied out.
    uint8_t const* data = orvex::buckets_flatten(list.get());
    got.assign(data, data + buckets_size(list.get()));
  }
  dup2(saved, STDIN_FILENO);
  close(saved);
  EXPECT_EQ(got, bytes);
}

}  // namespace
