// The serving units that run without a server: the spool that holds an
// answer on disk, and the rule that tells a stalled client from one that
// left.
#include "transcode_spool.hpp"
#include "transcode_stall.hpp"

#include "temp_dir.hpp"

#include <apr_general.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

class SpoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { apr_initialize(); }
  static void TearDownTestSuite() { apr_terminate(); }

  void SetUp() override {
    ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
    alloc_ = apr_bucket_alloc_create(pool_);
    bb_ = apr_brigade_create(pool_, alloc_);
  }
  void TearDown() override { apr_pool_destroy(pool_); }

  void put(std::string const& bytes) {
    APR_BRIGADE_INSERT_TAIL(bb_, apr_bucket_heap_create(bytes.data(), bytes.size(), nullptr, alloc_));
  }
  static std::string read_all(apr_bucket_brigade* bb) {
    std::string bytes;
    for (apr_bucket* e = APR_BRIGADE_FIRST(bb); e != APR_BRIGADE_SENTINEL(bb); e = APR_BUCKET_NEXT(e)) {
      char const* data = nullptr;
      apr_size_t length = 0;
      EXPECT_EQ(apr_bucket_read(e, &data, &length, APR_BLOCK_READ), APR_SUCCESS);
      bytes.append(data, length);
    }
    return bytes;
  }

  orvex_test::temp_dir_t dir_;
  apr_pool_t* pool_ = nullptr;
  apr_bucket_alloc_t* alloc_ = nullptr;
  apr_bucket_brigade* bb_ = nullptr;
};

TEST_F(SpoolTest, HoldsBytesInOrderAndHandsThemOutInBucketsThatEachKeepTheirDescriptor) {
  transcode_spool_t spool(pool_, 1 << 20, APR_FOPEN_READ);
  ASSERT_EQ(spool.open(dir_.path_.c_str()), APR_SUCCESS);
  // Unlinked at once: nothing shows in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path_));
  apr_status_t error = APR_SUCCESS;
  put("first ");
  put("second ");
  ASSERT_EQ(spool.append(bb_, &error), transcode_spool_t::outcome_t::held);
  EXPECT_TRUE(APR_BRIGADE_EMPTY(bb_));
  put("third");
  ASSERT_EQ(spool.append(bb_, &error), transcode_spool_t::outcome_t::held);
  EXPECT_EQ(spool.held(), 18);

  // Three buckets over the file; the first is set aside into another pool,
  // as HTTP/2's connection thread and the core do: that moves the
  // descriptor out of the record it finds, and a record shared with the
  // others would leave them none.
  apr_pool_t* other = nullptr;
  ASSERT_EQ(apr_pool_create(&other, pool_), APR_SUCCESS);
  apr_bucket_brigade* out = apr_brigade_create(pool_, alloc_);
  APR_BRIGADE_INSERT_TAIL(out, spool.take(6, alloc_));
  APR_BRIGADE_INSERT_TAIL(out, spool.take(7, alloc_));
  APR_BRIGADE_INSERT_TAIL(out, spool.take(5, alloc_));
  EXPECT_EQ(spool.held(), 0);
  EXPECT_EQ(spool.size(), 18);
  ASSERT_EQ(apr_bucket_setaside(APR_BRIGADE_FIRST(out), other), APR_SUCCESS);
  EXPECT_EQ(read_all(out), "first second third");
}

TEST_F(SpoolTest, RefusesBytesPastItsLimitAndKeepsThemUncounted) {
  transcode_spool_t spool(pool_, 10, APR_FOPEN_READ);
  ASSERT_EQ(spool.open(dir_.path_.c_str()), APR_SUCCESS);
  apr_status_t error = APR_SUCCESS;
  put("0123456789");
  ASSERT_EQ(spool.append(bb_, &error), transcode_spool_t::outcome_t::held);
  put("x");
  EXPECT_EQ(spool.append(bb_, &error), transcode_spool_t::outcome_t::over_limit);
  EXPECT_EQ(spool.size(), 10);
  // The bucket stays for whoever tells the failure; its byte counts nowhere.
  EXPECT_FALSE(APR_BRIGADE_EMPTY(bb_));
}

TEST_F(SpoolTest, AFolderThatCannotBeWrittenIsTheOpensFailure) {
  transcode_spool_t spool(pool_, 10, APR_FOPEN_READ);
  EXPECT_NE(spool.open((dir_.path_ + "/missing").c_str()), APR_SUCCESS);
  EXPECT_FALSE(spool.is_open());
}

TEST(StallClockTest, TellsAStallFromAClientThatLeft) {
  constexpr int64_t timeout = 5'000'000;
  struct row_t {
    char const* name;
    bool http2;
    int64_t piece_at;        // when the last piece began passing (0: none)
    int64_t client_sent_at;  // HTTP/2: the client's last bytes before that piece
    int64_t sent_later;      // HTTP/2: the client's last bytes as seen at the failure
    int64_t now;
    bool socket_open;
    bool stalled;
  } const rows[] = {
      {"HTTP/1.1, no piece yet", false, 0, 0, 0, 60'000'000, true, false},
      {"HTTP/1.1, a piece waited the Timeout on an open socket", false, 1'000'000, 0, 0, 6'000'000, true, true},
      {"HTTP/1.1, a piece waited the Timeout, socket closed", false, 1'000'000, 0, 0, 6'000'000, false, false},
      {"HTTP/1.1, a piece waited less than the Timeout", false, 1'000'000, 0, 0, 5'999'999, true, false},
      {"HTTP/2, quiet for the Timeout since the first pass after the client's bytes", true, 2'000'000, 1'000'000,
       1'000'000, 7'000'000, true, true},
      {"HTTP/2, quiet for less than the Timeout", true, 2'000'000, 1'000'000, 1'000'000, 6'999'999, true, false},
      {"HTTP/2, the client sent bytes after the pass began", true, 2'000'000, 1'000'000, 3'000'000, 7'000'000, true,
       false},
      {"HTTP/2, the client's later bytes are the Timeout ago", true, 2'000'000, 1'000'000, 3'000'000, 8'000'000, true,
       true},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.name);
    transcode_stall_clock_t clock(timeout);
    if (row.piece_at != 0) clock.piece_starts(row.piece_at, row.client_sent_at);
    bool const stalled =
        row.http2 ? clock.http2_stalled(row.now, row.sent_later) : clock.http1_stalled(row.now, row.socket_open);
    EXPECT_EQ(stalled, row.stalled);
  }
}

TEST(StallClockTest, CountsQuietFromTheFirstPassAfterTheClientsLastBytes) {
  constexpr int64_t timeout = 5'000'000;
  transcode_stall_clock_t clock(timeout);
  clock.piece_starts(2'000'000, 1'000'000);
  // Later passes without new bytes from the client do not restart the count.
  clock.piece_starts(4'000'000, 1'000'000);
  clock.piece_starts(6'500'000, 1'000'000);
  EXPECT_TRUE(clock.http2_stalled(7'000'000, 1'000'000));
  // New bytes before a pass: counted from that pass.
  clock.piece_starts(8'000'000, 7'500'000);
  EXPECT_FALSE(clock.http2_stalled(12'999'999, 7'500'000));
  EXPECT_TRUE(clock.http2_stalled(13'000'000, 7'500'000));
}

}  // namespace
