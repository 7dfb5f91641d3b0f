// The module's bucket types driven through APR alone: a brigade over a TQVD
// bucket read to its end, and the sharing of TQV buckets.
#include "tqv_bucket.hpp"

#include "bucket_test_util.hpp"

#include <apr_general.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orvex_test::counting_bytes;
using orvex_test::counting_reader_t;

class TqvBucketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { apr_initialize(); }
  static void TearDownTestSuite() { apr_terminate(); }

  void SetUp() override {
    ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
    alloc_ = apr_bucket_alloc_create(pool_);
    bb_ = apr_brigade_create(pool_, alloc_);
  }
  void TearDown() override {
    apr_brigade_destroy(bb_);
    apr_pool_destroy(pool_);
  }

  // A heap bucket at the end of the list; its payload keeps one extra
  // reference, so that the test sees what the buckets hold.
  orvex::bucket_base_t* push_heap(buckets_t* list, std::string const& bytes) {
    bucket_ptr_t b = bucket_heap_create(bytes.data(), bytes.size());
    orvex::bucket_base_t* payload = b->data_;
    payload->add_ref();
    buckets_push_back(list, b.release());
    payloads_.push_back(payload);
    return payload;
  }

  // Reads every bucket of the brigade from the front, as an output filter
  // would (a read may insert buckets after the one read). Returns the type
  // names in order; the data bytes go to `bytes`.
  std::vector<std::string> drain(std::string* bytes) {
    std::vector<std::string> types;
    for (apr_bucket* e = APR_BRIGADE_FIRST(bb_); e != APR_BRIGADE_SENTINEL(bb_); e = APR_BUCKET_NEXT(e)) {
      if (!APR_BUCKET_IS_METADATA(e)) {
        char const* data = nullptr;
        apr_size_t length = 0;
        EXPECT_EQ(apr_bucket_read(e, &data, &length, APR_BLOCK_READ), APR_SUCCESS);
        bytes->append(data, length);
      }
      types.emplace_back(e->type->name);
    }
    return types;
  }

  void release_payloads() {
    for (orvex::bucket_base_t* p : payloads_) {
      EXPECT_EQ(p->refs_, 1) << "a TQV bucket still holds its library bucket";
      p->release();
    }
    payloads_.clear();
  }

  apr_pool_t* pool_ = nullptr;
  apr_bucket_alloc_t* alloc_ = nullptr;
  apr_bucket_brigade* bb_ = nullptr;
  std::vector<orvex::bucket_base_t*> payloads_;
};

TEST_F(TqvBucketTest, TqvdHandsOutTheListOneBucketPerReadThenEndOfStream) {
  buckets_ptr_t list = buckets_create();
  push_heap(list.get(), "first ");
  push_heap(list.get(), "second ");
  push_heap(list.get(), "third");
  APR_BRIGADE_INSERT_TAIL(bb_, tqvd_bucket_create(list.get(), alloc_));
  EXPECT_EQ(APR_BRIGADE_FIRST(bb_)->length, static_cast<apr_size_t>(-1));

  std::string bytes;
  std::vector<std::string> const types = drain(&bytes);
  EXPECT_EQ(bytes, "first second third");
  EXPECT_EQ(types, (std::vector<std::string>{"TQV", "FLUSH", "TQV", "FLUSH", "TQV", "EOS"}));
  EXPECT_TRUE(buckets_empty(list.get()));

  // Each TQV bucket now owns its library bucket, exactly once.
  for (orvex::bucket_base_t* p : payloads_) EXPECT_EQ(p->refs_, 2);
  apr_brigade_cleanup(bb_);
  release_payloads();
}

TEST_F(TqvBucketTest, TqvdOverAStreamKeepsTheStreamOrderBeforeItsNextBucket) {
  buckets_ptr_t list = buckets_create();
  push_heap(list.get(), "head");
  // 70000 bytes of unknown size: the first read gives 65536 and leaves the
  // rest linked after it, which the TQV read wraps before a flush.
  int reads = 0;
  bool destroyed = false;
  buckets_push_back(list.get(),
                    bucket_stream_create(std::make_unique<counting_reader_t>(70000, 70000, &reads, &destroyed))
                        .release());
  push_heap(list.get(), "tail");
  APR_BRIGADE_INSERT_TAIL(bb_, tqvd_bucket_create(list.get(), alloc_));

  std::string bytes;
  std::vector<std::string> const types = drain(&bytes);
  auto const stream = counting_bytes(0, 70000);
  EXPECT_EQ(bytes, "head" + std::string(stream.begin(), stream.end()) + "tail");
  ASSERT_GE(types.size(), 7u);
  EXPECT_EQ(types.front(), "TQV");
  EXPECT_EQ(types.back(), "EOS");
  EXPECT_EQ(types[types.size() - 2], "TQV");
  EXPECT_EQ(std::count(types.begin(), types.end(), "TQVD"), 0);
  // Every TQVD read ends in a flush: after "head", after the stream's
  // followers, after the stream's own TQVD piece.
  EXPECT_GE(std::count(types.begin(), types.end(), "FLUSH"), 3);
  apr_brigade_cleanup(bb_);
  EXPECT_TRUE(destroyed);
  release_payloads();
}

TEST_F(TqvBucketTest, TqvdCopiesShareOneRecordAndNeverOwnTheList) {
  buckets_ptr_t list = buckets_create();
  push_heap(list.get(), "ab");
  push_heap(list.get(), "cd");
  apr_bucket* tqvd = tqvd_bucket_create(list.get(), alloc_);
  APR_BRIGADE_INSERT_TAIL(bb_, tqvd);
  apr_bucket* copy = nullptr;
  ASSERT_EQ(apr_bucket_copy(tqvd, &copy), APR_SUCCESS);
  auto* record = static_cast<tqvd_shared_t*>(tqvd->data);
  EXPECT_EQ(copy->data, tqvd->data);
  EXPECT_EQ(record->refcount.refcount, 2);

  // Reading drops the read bucket's reference; the copy keeps the record.
  char const* data = nullptr;
  apr_size_t length = 0;
  ASSERT_EQ(apr_bucket_read(tqvd, &data, &length, APR_BLOCK_READ), APR_SUCCESS);
  EXPECT_EQ(std::string(data, length), "ab");
  EXPECT_EQ(tqvd->type, &tqv_bucket_type);
  EXPECT_EQ(record->refcount.refcount, 1);
  EXPECT_EQ(static_cast<tqvd_shared_t*>(copy->data)->buckets, list.get());

  // Destroying an unread TQVD leaves the list and its buckets alone.
  apr_bucket_destroy(copy);
  EXPECT_FALSE(buckets_empty(list.get()));
  EXPECT_EQ(bucket_size(bucket_next(list->head_)), 2u);

  // The read one's flush and TQVD follow; the last piece comes from there.
  std::string bytes;
  EXPECT_EQ(drain(&bytes), (std::vector<std::string>{"TQV", "FLUSH", "TQV", "EOS"}));
  EXPECT_EQ(bytes, "abcd");
  apr_brigade_cleanup(bb_);
  release_payloads();
}

TEST_F(TqvBucketTest, TqvdOverAnEmptiedListEndsTheStreamWithNoBytes) {
  buckets_ptr_t list = buckets_create();
  APR_BRIGADE_INSERT_TAIL(bb_, tqvd_bucket_create(list.get(), alloc_));
  std::string bytes;
  EXPECT_EQ(drain(&bytes), (std::vector<std::string>{"IMMORTAL", "EOS"}));
  EXPECT_EQ(bytes, "");
}

TEST_F(TqvBucketTest, TqvSplitAndCopyShareTheLibraryBucketUntilTheLastGoes) {
  buckets_ptr_t list = buckets_create();
  orvex::bucket_base_t* payload = push_heap(list.get(), "0123456789");
  bucket_t* bucket = bucket_next(list->head_);
  bucket_remove(bucket);
  apr_bucket* tqv = tqv_bucket_create(bucket, alloc_);
  APR_BRIGADE_INSERT_TAIL(bb_, tqv);
  EXPECT_EQ(tqv->length, 10u);
  ASSERT_EQ(apr_bucket_split(tqv, 4), APR_SUCCESS);
  apr_bucket* copy = nullptr;
  ASSERT_EQ(apr_bucket_copy(APR_BUCKET_NEXT(tqv), &copy), APR_SUCCESS);
  EXPECT_EQ(static_cast<tqv_shared_t*>(tqv->data)->refcount.refcount, 3);

  std::string bytes;
  EXPECT_EQ(drain(&bytes), (std::vector<std::string>{"TQV", "TQV"}));
  EXPECT_EQ(bytes, "0123456789");
  apr_brigade_cleanup(bb_);
  // The copy alone still holds the library bucket: no byte was copied.
  EXPECT_EQ(payload->refs_, 2);
  char const* data = nullptr;
  apr_size_t length = 0;
  ASSERT_EQ(apr_bucket_read(copy, &data, &length, APR_BLOCK_READ), APR_SUCCESS);
  EXPECT_EQ(std::string(data, length), "456789");
  apr_bucket_destroy(copy);
  release_payloads();
}

}  // namespace
