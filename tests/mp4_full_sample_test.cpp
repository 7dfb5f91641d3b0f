/*
 * Checks the sample records and their helpers: the sample-flag words and their dependency fields,
 * presentation time from a decode time and a signed composition offset, and full_sample_t, which
 * owns a sample's data and auxiliary bucket lists. take_full_sample cuts both lists' fronts by a
 * record's sizes and copies its fields into a full sample. take_data and take_aux_data hand the
 * lists out and leave empty ones behind. shared_subsamples_t lets many records hold one subsample
 * list.
 */
#include "mp4_full_sample.hpp"

#include "bucket_test_util.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using orvex::full_sample_t;
using orvex::sample_t;
using orvex::subs_t;
using orvex_test::bytes_list;
using orvex_test::contents;
using orvex_test::counting_bytes;

// In ISO BMFF sample flags, bits 24-25 hold sample_depends_on, bits 22-23 sample_is_depended_on
// and the low 16 bits the degradation priority.
TEST(sample_flags, words_decode_as_their_dependency_fields) {
  struct row_t {
    uint32_t word;
    uint32_t depends_on, is_depended_on, priority;
    bool sync;
  };
  for (row_t r : {row_t{orvex::SAMPLE_FLAGS_NON_VIDEO, 2, 2, 64, true},
                  row_t{orvex::SAMPLE_FLAGS_I, 2, 1, 64, true},
                  row_t{orvex::SAMPLE_FLAGS_P, 1, 0, 192, false},
                  row_t{orvex::SAMPLE_FLAGS_B, 1, 0, 192, false}}) {
    EXPECT_EQ((r.word >> 24) & 3, r.depends_on);
    EXPECT_EQ((r.word >> 22) & 3, r.is_depended_on);
    EXPECT_EQ(r.word & 0xffff, r.priority);
    EXPECT_EQ(orvex::is_sync_sample_flags(r.word), r.sync);
  }
  EXPECT_EQ(orvex::sample_flags_table[1], orvex::SAMPLE_FLAGS_I);
}

// pts is dts plus cto sign-extended to 64 bits in unsigned arithmetic, so 1000 + (-200) = 800 and
// 0 + (-1) gives UINT64_MAX instead of failing.
TEST(sample_t, presentation_time_sign_extends_the_offset) {
  sample_t s;
  s.dts_ = 1000;
  s.cto_ = -200;
  EXPECT_EQ(s.pts(), 800u);
  s.dts_ = 0;
  s.cto_ = -1;  // wraps as unsigned arithmetic does
  EXPECT_EQ(s.pts(), UINT64_MAX);
}

// Both lists must be non-null; a sample without auxiliary data passes an empty list.
TEST(full_sample_t, null_lists_are_refused) {
  expect_check_failure([] { full_sample_t(1, 0, 1, 0, {}, nullptr, buckets_create()); }, "data",
                       "orvex::full_sample_t::full_sample_t");
  expect_check_failure([] { full_sample_t(1, 0, 1, 0, {}, buckets_create(), nullptr); },
                       "aux_data", "orvex::full_sample_t::full_sample_t");
}

TEST(full_sample_t, take_full_sample_splits_both_fronts_and_keeps_the_record) {
  buckets_ptr_t data = bytes_list(counting_bytes(0, 10));
  buckets_ptr_t aux = bytes_list(counting_bytes(100, 8));
  sample_t s;
  s.duration_ = 40;
  s.cto_ = -3;
  s.sample_description_index_ = 2;
  s.flags_ = orvex::SAMPLE_FLAGS_P;
  s.size_ = 6;
  s.aux_size_ = 8;
  // Subsample sizes 2 + 4 add up to the 6-byte sample.
  s.subsamples_ = orvex::subsamples_t{{2, 0, 0, 0, 0}, {4, 0, 0, 0, 0}};

  // Takes size_ = 6 bytes off data's front and aux_size_ = 8 off aux's, leaving bytes 6 to 9 in
  // data and aux empty.
  full_sample_t f = orvex::take_full_sample(s, data.get(), aux.get());
  EXPECT_EQ(f.duration_, 40u);
  EXPECT_EQ(f.cto_, -3);
  EXPECT_EQ(f.sample_description_index_, 2u);
  EXPECT_FALSE(f.is_sync_sample());
  ASSERT_TRUE(f.subsamples_);
  EXPECT_EQ(f.subsamples_->at(1).size_, 4u);
  EXPECT_EQ(contents(f.data_.get()), counting_bytes(0, 6));
  EXPECT_EQ(contents(f.aux_data_.get()), counting_bytes(100, 8));
  EXPECT_EQ(contents(data.get()), counting_bytes(6, 4));
  EXPECT_TRUE(buckets_empty(aux.get()));

  // Sizes of 0 leave both lists as they are and give empty lists.
  sample_t empty;
  full_sample_t g = orvex::take_full_sample(empty, data.get(), aux.get());
  EXPECT_TRUE(buckets_empty(g.data_.get()));
  EXPECT_TRUE(buckets_empty(g.aux_data_.get()));
  EXPECT_FALSE(g.subsamples_);
  EXPECT_EQ(buckets_size(data.get()), 4u);

  // A record larger than what is left fails as a split does.
  s.size_ = 5;
  expect_error([&] { orvex::take_full_sample(s, data.get(), aux.get()); }, ORVEX_500,
               "buckets_move(): offset out of range");
}

TEST(full_sample_t, take_data_leaves_an_empty_list_and_move_assignment_releases) {
  full_sample_t f(1, 0, 1, 0, {}, bytes_list({1, 2, 3}), bytes_list({9}));
  buckets_ptr_t data = f.take_data();
  EXPECT_EQ(contents(data.get()), (std::vector<uint8_t>{1, 2, 3}));
  // The list left behind is non-null and empty, so the sample still keeps the constructor's rule.
  ASSERT_TRUE(f.data_);
  EXPECT_TRUE(buckets_empty(f.data_.get()));
  buckets_ptr_t aux = f.take_aux_data();
  EXPECT_EQ(contents(aux.get()), std::vector<uint8_t>{9});
  EXPECT_TRUE(buckets_empty(f.aux_data_.get()));

  // destroyed turns true once the reader is destroyed along with the stream list that owns it.
  bool destroyed = false;
  int reads = 0;
  full_sample_t g(2, 0, 1, 0, {}, buckets_stream_create(std::make_unique<orvex_test::counting_reader_t>(1, 1, &reads, &destroyed)),
                  buckets_create());
  g = std::move(f);
  EXPECT_TRUE(destroyed);  // the list g held is released
  EXPECT_EQ(g.duration_, 1u);
}

TEST(shared_subsamples_t, copies_share_one_list_that_assignment_replaces) {
  orvex::shared_subsamples_t absent;
  EXPECT_FALSE(absent);
  // Dereferencing an absent list is a checked failure.
  expect_check_failure([&] { return absent->size(); }, "node_ != nullptr", "orvex::shared_subsamples_t::operator *");
  EXPECT_TRUE(orvex::shared_subsamples_t(orvex::subsamples_t{}));  // present and empty

  // A table's records hold copies of one entry's list: one list in memory,
  // alive as long as any record holds it.
  std::vector<sample_t> records(3);
  {
    orvex::shared_subsamples_t const list = orvex::subsamples_t{{7, 0, 0, 0, 0}};
    for (sample_t& record : records) record.subsamples_ = list;
  }
  // The copies share one list although the original handle went out of scope.
  EXPECT_EQ(&*records[0].subsamples_, &*records[2].subsamples_);
  // Assigning a new list replaces only this record's handle; the shared list is untouched.
  records[1].subsamples_ = orvex::subsamples_t{{9, 0, 0, 0, 0}};
  EXPECT_EQ(records[0].subsamples_->at(0).size_, 7u);
  EXPECT_EQ(records[1].subsamples_->at(0).size_, 9u);
  // Dropping one holder leaves the list alive for records[2].
  records[0].subsamples_.reset();
  EXPECT_FALSE(records[0].subsamples_);
  EXPECT_EQ(records[2].subsamples_->at(0).size_, 7u);

  // Moving a record moves its list handle and leaves the source absent.
  sample_t moved = std::move(records[2]);
  EXPECT_FALSE(records[2].subsamples_);
  EXPECT_EQ(moved.subsamples_->at(0).size_, 7u);
  records[1].subsamples_ = records[1].subsamples_;  // self-assignment keeps it
  EXPECT_EQ(records[1].subsamples_->at(0).size_, 9u);
  // An absent optional list stays absent.
  records[1].subsamples_ = orvex::optional<orvex::subsamples_t>();
  EXPECT_FALSE(records[1].subsamples_);
}
