#include "mp4_fragment_stream.hpp"

#include "mp4_fragment_serializer.hpp"

#include "bucket_test_util.hpp"
#include "mp4_io.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

using namespace orvex;
using namespace orvex_test;

namespace {

struct spec_t {
  uint32_t duration;
  bool sync;
  uint32_t sample_description_index = 1;
};

// A source of samples with the given durations, sync marks and indexes;
// sample i holds i + 1 bytes of the value i.
struct test_source_t : sample_source_t {
  test_source_t(uint32_t timescale, uint64_t base, std::vector<spec_t> specs)
      : trak_(0, fourcc("vide")), base_(base), specs_(std::move(specs)) {
    trak_.mdia_.mdhd_.timescale_ = timescale;
  }
  trak_t const& trak() const override { return trak_; }
  uint64_t get_base_media_decode_time() const override { return base_; }
  optional<full_sample_t> read_sample() override {
    if (next_ == specs_.size()) return {};
    spec_t const& s = specs_[next_];
    std::vector<uint8_t> const bytes(next_ % 7 + 1, static_cast<uint8_t>(next_));
    buckets_ptr_t data = buckets_create();
    push(data.get(), bucket_heap_create(bytes.data(), bytes.size()));
    ++next_;
    return full_sample_t(s.duration, 0, s.sample_description_index,
                         s.sync ? SAMPLE_FLAGS_I : SAMPLE_FLAGS_P, {}, std::move(data),
                         buckets_create());
  }
  trak_t trak_;
  uint64_t base_;
  std::vector<spec_t> specs_;
  std::size_t next_ = 0;
};

std::vector<spec_t> every(std::size_t n, uint32_t duration, std::size_t sync_every) {
  std::vector<spec_t> specs;
  for (std::size_t i = 0; i != n; ++i) specs.push_back({duration, i % sync_every == 0});
  return specs;
}

// The decode time at which each fragment starts, and its sample count.
std::vector<std::pair<uint64_t, std::size_t>> cut(uint32_t timescale, uint64_t base,
                                                  std::vector<spec_t> specs, frac64_t target = {2, 1}) {
  fragment_stream_t stream(std::make_unique<test_source_t>(timescale, base, std::move(specs)), target);
  std::vector<std::pair<uint64_t, std::size_t>> fragments;
  for (;;) {
    fragment_samples_t f = stream.next_fragment();
    if (f.empty()) {
      EXPECT_EQ(buckets_size(f.data_.get()), 0u);
      fragments.emplace_back(f.get_base_media_decode_time(), 0);
      return fragments;
    }
    fragments.emplace_back(f.get_base_media_decode_time(), f.size());
  }
}

using cuts_t = std::vector<std::pair<uint64_t, std::size_t>>;

}  // namespace

TEST(fragment_stream, grid_and_sync_samples) {
  // Sync every 30 samples of 100 ticks: ends before the sync at 3000, 6000.
  EXPECT_EQ(cut(1000, 0, every(65, 100, 30)),
            (cuts_t{{0, 30}, {3000, 30}, {6000, 5}, {6500, 0}}));
  // All sync: fragments end at the first sample at or after each 2 s.
  EXPECT_EQ(cut(1000, 0, every(45, 100, 1)), (cuts_t{{0, 20}, {2000, 20}, {4000, 5}, {4500, 0}}));
  // A start of 0.5 s shifts the grid: 2.5 s, 4.5 s.
  EXPECT_EQ(cut(1000, 500, every(45, 100, 1)), (cuts_t{{500, 20}, {2500, 20}, {4500, 5}, {5000, 0}}));
  // A gap of 9 s moves the grid to the first point after it (10 s).
  std::vector<spec_t> gap = {{9000, true}, {100, true}, {900, true}, {100, true}};
  EXPECT_EQ(cut(1000, 0, gap), (cuts_t{{0, 1}, {9000, 2}, {10000, 1}, {10100, 0}}));
  // A target of 1/3 s on a 90 kHz clock: exact, no drift.
  EXPECT_EQ(cut(90000, 0, every(10, 10000, 1), frac64_t(1, 3)),
            (cuts_t{{0, 3}, {30000, 3}, {60000, 3}, {90000, 1}, {100000, 0}}));
  // A change of description ends the fragment at once, even before a
  // non-sync sample.
  std::vector<spec_t> change = {{100, true}, {100, false}, {100, false, 2}, {100, false, 2}};
  EXPECT_EQ(cut(1000, 0, change), (cuts_t{{0, 2}, {200, 2}, {400, 0}}));
  // A source without samples.
  EXPECT_EQ(cut(1000, 7, {}), (cuts_t{{7, 0}}));
}

// A gap of 2^62 ticks: the grid moves in one step, not one turn per 2 s.
// A walk one grid point at a time would take 2^61 turns and never return,
// so the answer itself is the verdict: no clock is needed.
TEST(fragment_stream, long_gaps_and_times_near_the_end_of_the_clock) {
  std::vector<spec_t> gap = {{1, true}, {0x40000000, true}, {1, true}};
  fragment_stream_t stream(std::make_unique<test_source_t>(1, 0, gap), frac64_t(2, 1));
  (void)stream.next_fragment();
  stream.dts_ = uint64_t{1} << 62;  // as after a sample that long
  fragment_samples_t const f = stream.next_fragment();
  EXPECT_EQ(f.get_base_media_decode_time(), uint64_t{1} << 62);
  EXPECT_EQ(stream.end_, frac64_t((uint64_t{1} << 62) + 2, 1));

  // No grid point after 2^64 - 1 fits the fraction: refused, not wrapped.
  fragment_stream_t late(std::make_unique<test_source_t>(1, UINT64_MAX - 2, every(4, 1, 1)),
                         frac64_t(2, 1));
  EXPECT_EQ(late.next_fragment().size(), 2u);
  EXPECT_THROW(late.next_fragment(), orvex::exception);
}

TEST(fragment_stream, records_and_bytes) {
  fragment_stream_t stream(std::make_unique<test_source_t>(1000, 0, every(3, 100, 1)), frac64_t(1, 1));
  fragment_samples_t f = stream.next_fragment();
  ASSERT_EQ(f.size(), 3u);
  std::vector<uint8_t> expected;
  uint64_t pos = 0;
  for (uint32_t i = 0; i != 3; ++i) {
    sample_t const& s = f.samples_[i];
    EXPECT_EQ(s.dts_, 100u * i);
    EXPECT_EQ(s.pos_, pos);
    EXPECT_EQ(s.size_, i + 1);
    EXPECT_EQ(s.aux_size_, 0u);
    pos += s.size_;
    expected.insert(expected.end(), i + 1, static_cast<uint8_t>(i));
  }
  EXPECT_EQ(contents(f.data_.get()), expected);
  EXPECT_TRUE(stream.at_end());
  expect_check_failure([&] { stream.bump_sample(); }, "!this->at_end()", "orvex::sample_stream_t::bump_sample");
}

TEST(fragment_stream, refused_construction) {
  expect_check_failure([] { fragment_stream_t(nullptr, frac64_t(2, 1)); }, "source",
                       "orvex::fragment_stream_t::fragment_stream_t");
  expect_check_failure([] { fragment_stream_t(std::make_unique<test_source_t>(1000, 0, every(1, 1, 1)), frac64_t(0, 7)); },
                       "target_duration != frac64_t(0, 1)", "orvex::fragment_stream_t::fragment_stream_t");
  expect_check_failure([] { sample_stream_t(nullptr); }, "source != nullptr",
                       "orvex::sample_stream_t::sample_stream_t");
  expect_check_failure([] { fragment_serializer_t(nullptr, frac64_t(2, 1)); }, "source",
                       "orvex::fragment_serializer_t::fragment_serializer_t");
}
