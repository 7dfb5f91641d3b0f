#include "mp4_sample_source.hpp"

#include "bucket_test_util.hpp"
#include "mp4_fragment_reader.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using namespace orvex;
using orvex_test::bytes_list;
using orvex_test::contents;
using orvex_test::counting_bytes;

sample_t record(uint64_t dts, uint32_t size, uint32_t aux_size, uint32_t flags) {
  sample_t s;
  s.dts_ = dts;
  s.duration_ = 10;
  s.size_ = size;
  s.aux_size_ = aux_size;
  s.flags_ = flags;
  s.sample_description_index_ = 1;
  return s;
}

TEST(fragment_samples_source, an_empty_fragment_ends_at_once_with_its_base) {
  sample_source_ptr_t source =
      create_fragment_samples_source(sample_table_t(trak_t(0, fourcc("soun")), fragment_samples_t(4242)));
  EXPECT_EQ(source->get_base_media_decode_time(), 4242u);
  EXPECT_EQ(source->trak().mdia_.hdlr_.handler_type_, fourcc("soun"));
  EXPECT_FALSE(source->read_sample());
  EXPECT_FALSE(source->read_sample());
}

TEST(fragment_samples_source, hands_out_the_remaining_samples_with_their_bytes_in_order) {
  fragment_samples_t f(90,
                       {record(90, 3, 0, SAMPLE_FLAGS_I), record(100, 4, 2, SAMPLE_FLAGS_I),
                        record(110, 0, 0, SAMPLE_FLAGS_P), record(120, 5, 1, SAMPLE_FLAGS_B)},
                       bytes_list(counting_bytes(0, 12)), bytes_list(counting_bytes(100, 3)));
  f.split(f.begin() + 1);  // the first sample was taken out before
  sample_source_ptr_t source = create_fragment_samples_source(sample_table_t(trak_t(0, fourcc("vide")), std::move(f)));
  EXPECT_EQ(source->get_base_media_decode_time(), 100u);

  optional<full_sample_t> a = source->read_sample();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->is_sync_sample());
  EXPECT_EQ(contents(a->data_.get()), counting_bytes(3, 4));
  EXPECT_EQ(contents(a->aux_data_.get()), counting_bytes(100, 2));

  optional<full_sample_t> b = source->read_sample();  // no bytes of its own
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->is_sync_sample());
  EXPECT_TRUE(buckets_empty(b->data_.get()));
  EXPECT_TRUE(buckets_empty(b->aux_data_.get()));

  optional<full_sample_t> c = source->read_sample();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->flags_, SAMPLE_FLAGS_B);
  EXPECT_EQ(contents(c->data_.get()), counting_bytes(7, 5));
  EXPECT_EQ(contents(c->aux_data_.get()), counting_bytes(102, 1));
  EXPECT_FALSE(source->read_sample());

  // An engaged result takes a new value by move and releases the old one.
  a = std::move(c);
  EXPECT_EQ(a->flags_, SAMPLE_FLAGS_B);
  a = optional<full_sample_t>();
  EXPECT_FALSE(a);
}

}  // namespace
