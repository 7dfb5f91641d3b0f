// File payloads: unread ranges of a handler's resource.
#include "output_bucket.hpp"

#include "bucket_test_util.hpp"
#include "handler_test_context.hpp"
#include "mp4_handler_io_file.hpp"
#include "mp4_handler_io_file_posix.hpp"
#include "temp_dir.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvex_test;
using handler_ptr = std::unique_ptr<orvex_handler_io_t>;

// A file of `size` pattern bytes and a handler over it; the read/write
// handler reads exactly the ranges it is asked for, so its counters show
// what the buckets asked.
struct file_fixture_t {
  // The mapped flag picks the file handler; otherwise the POSIX handler is built, and its read
  // counters are what most of these tests check.
  explicit file_fixture_t(uint64_t size, bool mapped = false) {
    path_ = dir_.make_file("media", size);
    auto create = mapped ? orvex::create_handler_io_file : orvex::create_handler_io_file_posix;
    handler_.reset(create(&c_.context_, orvex::url_t("file://" + path_), mapped ? 0 : 0x400));
  }
  orvex_handler_io_t* h() { return handler_.get(); }

  // Members are destroyed in reverse order, so the handler is closed before its context and before
  // the temporary directory holding the file is removed.
  temp_dir_t dir_;
  handler_context_t c_;
  std::string path_;
  handler_ptr handler_;
};

// Builds the bytes expected at file offsets first to first + n - 1 from the same function that
// filled the file, so a range from any offset can be compared.
std::vector<uint8_t> pattern(uint64_t first, uint64_t n) {
  std::vector<uint8_t> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = temp_dir_t::pattern(first + i);
  return v;
}

// Copies the whole bucket into a vector; at receives the data pointer so that tests can check
// whether two buckets read the same buffer.
std::vector<uint8_t> read_bucket(bucket_t* bucket, uint8_t const** at = nullptr) {
  uint8_t const* data;
  uint64_t size;
  bucket->read(&data, &size);
  if (at) *at = data;
  return {data, data + size};
}

// With size UINT64_MAX the read runs to the end of the file, 1000 - 100 = 900 bytes, after which
// the size is known and the payload becomes a view of type iobf.
TEST(bucket_file, unknown_size_alone_reads_to_the_end) {
  file_fixture_t f(1000, true);
  bucket_ptr_t b = bucket_file_create(f.h(), 100, UINT64_MAX);
  EXPECT_EQ(b->data_->type(), orvex::bucket_type_file);
  EXPECT_EQ(b->size(), UINT64_MAX);
  EXPECT_EQ(read_bucket(b.get()), pattern(100, 900));
  EXPECT_EQ(b->size(), 900u);
  EXPECT_EQ(b->data_->type(), orvex::bucket_type_iobf);
}

TEST(bucket_file, shared_payload_is_fetched_once_for_all_its_buckets) {
  file_fixture_t f(1000);
  auto list = buckets_create();
  push(list.get(), bucket_file_create(f.h(), 0, 1000));
  // After split(300) the first bucket covers 300 bytes and the second 700, both on one file
  // payload.
  bucket_t* first = list->head_->next();
  first->split(300);
  bucket_t* second = first->next();
  EXPECT_EQ(f.h()->total_reads_, 0u);  // nothing is read before someone reads

  uint8_t const* a;
  uint8_t const* b;
  EXPECT_EQ(read_bucket(first, &a), pattern(0, 300));
  EXPECT_EQ(f.h()->total_reads_, 1u);
  EXPECT_EQ(f.h()->total_read_, 1000u);  // the whole payload range
  EXPECT_EQ(second->data_->type(), orvex::bucket_type_iobf);
  EXPECT_EQ(read_bucket(second, &b), pattern(300, 700));
  EXPECT_EQ(b, a + 300);  // the same buffer, nothing copied
  EXPECT_EQ(f.h()->total_reads_, 1u);
}

// With the rest deleted, no other bucket shares the payload, so only its 300 bytes are read and
// not the whole 1000.
TEST(bucket_file, a_bucket_alone_fetches_only_its_range) {
  file_fixture_t f(1000);
  bucket_ptr_t b = bucket_file_create(f.h(), 0, 1000);
  b->split(300);
  bucket_delete(b->next());
  EXPECT_EQ(read_bucket(b.get()), pattern(0, 300));
  EXPECT_EQ(f.h()->total_read_, 300u);
}

TEST(bucket_file, splits_of_known_and_unknown_sizes) {
  struct row_t {
    uint64_t n;
    std::vector<uint64_t> sizes;
  };
  // A split at 0 leaves an empty first bucket and a split at 1000 an empty second one; both still
  // read the same 1000 bytes in one read.
  for (row_t r : {row_t{0, {0, 1000}}, row_t{400, {400, 600}}, row_t{1000, {1000, 0}}}) {
    SCOPED_TRACE(r.n);
    file_fixture_t f(1000);
    auto list = buckets_create();
    push(list.get(), bucket_file_create(f.h(), 0, 1000));
    list->head_->next()->split(r.n);
    EXPECT_EQ(sizes(list.get()), r.sizes);
    EXPECT_EQ(f.h()->total_reads_, 0u);  // splitting reads nothing
    EXPECT_EQ(contents(list.get()), pattern(0, 1000));
    EXPECT_EQ(f.h()->total_reads_, 1u);

    // Of unknown size a bucket cannot be split until its size is established.
    auto unknown = buckets_create();
    push(unknown.get(), bucket_file_create(f.h(), 0, UINT64_MAX));
    bucket_t* u = unknown->head_->next();
    // establish_size resolves the unknown size to the 1000 bytes of the file, after which the same
    // split succeeds.
    expect_check_failure([&] { u->split(r.n); }, "bucket_size != UINT64_MAX", "bucket_t::split");
    EXPECT_EQ(u->establish_size(), 1000u);
    u->split(r.n);
    EXPECT_EQ(sizes(unknown.get()), r.sizes);
    EXPECT_EQ(contents(unknown.get()), pattern(0, 1000));
  }
}

TEST(bucket_file, shared_payload_needs_a_known_size) {
  file_fixture_t f(1000);
  bucket_ptr_t b = bucket_file_create(f.h(), 0, UINT64_MAX);
  // share gives a second bucket on the same payload; with its size still unknown, the read fails
  // its check before the handler is asked for anything.
  bucket_ptr_t other = b->share(0, 10);
  uint8_t const* data;
  uint64_t size;
  expect_check_failure([&] { b->read(&data, &size); }, "bucket->size_ != UINT64_MAX",
                       "orvex::bucket_file_t::read");
  EXPECT_EQ(f.h()->total_reads_, 0u);
}

TEST(bucket_file, a_failing_read_gives_its_code_and_keeps_the_payload) {
  file_fixture_t f(1000);
  bucket_ptr_t b = bucket_file_create(f.h(), 0, 1000);
  // Shrinking the file to 500 bytes makes the 1000-byte read fail, so the read returns the
  // handler's code with null data and the payload stays of type file.
  ASSERT_EQ(truncate(f.path_.c_str(), 500), 0);  // the file shrank after opening
  uint8_t const* data;
  uint64_t size;
  EXPECT_EQ(bucket_read(b.get(), &data, &size), ORVEX_IO_READ_ERROR);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(b->data_->type(), orvex::bucket_type_file);
}

TEST(bucket_file, a_view_shorter_than_the_bucket_is_refused) {
  // The handler clips (900, 500) to the 100 bytes the file has.
  file_fixture_t f(1000, true);
  // The file holds only 100 bytes from offset 900, fewer than the 500 the bucket claims, so the
  // read fails with ORVEX_500 and reports a size of 0.
  bucket_ptr_t b = bucket_file_create(f.h(), 900, 500);
  uint8_t const* data;
  uint64_t size;
  EXPECT_EQ(bucket_read(b.get(), &data, &size), ORVEX_500);
  EXPECT_EQ(size, 0u);
}

TEST(bucket_file, an_empty_bucket_alone_reads_no_bytes) {
  file_fixture_t f(1000);
  bucket_ptr_t b = bucket_file_create(f.h(), 0, 1000);
  // split(1000) leaves an empty second bucket; once it is removed and b is released it is alone,
  // and reading it asks the handler for nothing.
  b->split(1000);
  bucket_ptr_t empty(b->next());
  empty->remove();
  b.reset();
  EXPECT_TRUE(read_bucket(empty.get()).empty());
  EXPECT_EQ(f.h()->total_reads_, 0u);
}

TEST(bucket_file, write_and_clone) {
  file_fixture_t f(1000);
  bucket_ptr_t b = bucket_file_create(f.h(), 10, 20);
  uint8_t* data;
  uint64_t capacity;
  expect_error([&] { b->data_->write(b.get(), &data, &capacity); }, ORVEX_400,
               "bucket_file_write: not implemented");

  // A clone taken before any read is still of type file, with the same handler, offset 10 and size
  // 20.
  bucket_t unread(b->data_->clone(), 0, 20);
  auto const* file = static_cast<orvex::bucket_file_t*>(unread.data_);
  EXPECT_EQ(file->type(), orvex::bucket_type_file);
  EXPECT_EQ(file->handler_, f.h());
  EXPECT_EQ(file->offset_, 10u);
  EXPECT_EQ(file->size_, 20u);

  uint8_t const* at;
  read_bucket(b.get(), &at);
  expect_error([&] { b->data_->write(b.get(), &data, &capacity); }, ORVEX_400,
               "bucket_iobf_write: not implemented");
  // After the read the payload is a view, so its clone is of type iobf and points at the same
  // bytes, while the earlier file clone still reads the range on its own.
  bucket_t read_clone(b->data_->clone(), 0, 20);
  EXPECT_EQ(read_clone.data_->type(), orvex::bucket_type_iobf);
  uint8_t const* clone_at;
  EXPECT_EQ(read_bucket(&read_clone, &clone_at), pattern(10, 20));
  EXPECT_EQ(clone_at, at);  // the same view
  EXPECT_EQ(read_bucket(&unread), pattern(10, 20));
}

TEST(bucket_file, kind_follows_the_scheme) {
  struct row_t {
    char const* url;
    uint32_t kind;
  };
  // The URL scheme decides the kind: http and https share one kind, stdin: and stdout: are
  // streams, and both a file URL and a plain path are files.
  row_t const rows[] = {
      {"http://127.0.0.1/a.mp4", orvex::bucket_type_http},
      {"https://127.0.0.1/a.mp4", orvex::bucket_type_http},
      {"stdin:", orvex::bucket_type_strm},
      {"stdout:", orvex::bucket_type_strm},
      {"file:///a.mp4", orvex::bucket_type_file},
      {"/a.mp4", orvex::bucket_type_file},
  };
  handler_context_t c;
  for (auto const& r : rows) {
    SCOPED_TRACE(r.url);
    url_only_handler_t h(&c.context_, r.url);
    bucket_ptr_t b = bucket_file_create(&h, 0, 10);
    EXPECT_EQ(b->data_->type(), r.kind);
    EXPECT_STREQ(static_cast<orvex::bucket_file_t*>(b->data_)->url_, h.interned_url());
  }
}

TEST(buckets_flatten, a_range_of_adjacent_file_buckets_is_read_once) {
  file_fixture_t f(1000);
  auto list = buckets_create();
  // Four adjacent 100-byte buckets; the range 50 to 250 spans the first three and is fetched as
  // one 200-byte read, and the whole list still reads back bytes 0 to 400 afterwards.
  for (uint64_t at : {0, 100, 200, 300}) push(list.get(), bucket_file_create(f.h(), at, 100));
  uint8_t const* data = orvex::buckets_flatten(list.get(), 50, 200);
  EXPECT_EQ(std::vector<uint8_t>(data, data + 200), pattern(50, 200));
  EXPECT_EQ(f.h()->total_reads_, 1u);
  EXPECT_EQ(f.h()->total_read_, 200u);
  EXPECT_EQ(contents(list.get()), pattern(0, 400));
}

}  // namespace
