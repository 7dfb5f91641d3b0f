#include "mp4_io.hpp"

#include "media_check_expect.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <tuple>

namespace {

TEST(read_n, widths) {
  uint8_t const bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(orvex::read_n(nullptr, 0), 0u);
  EXPECT_EQ(orvex::read_n(bytes, 1), 0x01u);
  EXPECT_EQ(orvex::read_n(bytes, 2), 0x0102u);
  EXPECT_EQ(orvex::read_n(bytes, 3), 0x010203u);
  EXPECT_EQ(orvex::read_n(bytes, 4), 0x01020304u);
  EXPECT_EQ(orvex::read_n(bytes, 8), 0x0102030405060708u);
  for (uint32_t n : {5u, 6u, 7u, 9u}) {
    try {
      orvex::read_n(bytes, n);
      ADD_FAILURE() << n;
    } catch (orvex::exception const&) {
      ADD_FAILURE() << "a library exception for " << n;
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), "read_n");
    }
  }
}

TEST(read_string, up_to_the_first_zero) {
  uint8_t const text[] = {'a', 'b', 0, 'c', 'd'};
  EXPECT_EQ(orvex::read_string(text, text + 5), "ab");
  EXPECT_EQ(orvex::read_string(text + 2, text + 5), "");
  expect_error([&] { orvex::read_string(text, text + 2); }, ORVEX_415, "a string field runs to the end of its box without its terminating zero");
  expect_error([&] { orvex::read_string(text + 3, text + 3); }, ORVEX_415, "a string field runs to the end of its box without its terminating zero");

  std::string field = "old";
  orvex::read_string(text, text + 5, field);
  EXPECT_EQ(field, "ab");
  expect_error([&] { orvex::read_string(text + 3, text + 5, field); }, ORVEX_415, "a string field runs to the end of its box without its terminating zero");
  EXPECT_EQ(field, "ab");
}

TEST(rescale, rounds_down_and_adds_one_when_narrowing) {
  struct row_t {
    uint64_t a;
    uint32_t b, c;
    uint64_t expected;
  };
  row_t const rows[] = {
      {10, 1000, 90000, 0},
      {90000, 1000, 90000, 1000},
      {1000, 90000, 1000, 90000},
      {999, 1, 1000, 1},        // a leading empty edit of 999 ms in timescale 1
      {999, 1000, 1, 999000},
      // Above 32 bits the product is split so that it cannot overflow.
      {0x100000000ull * 90000, 48000, 90000, 0x100000000ull * 48000},
      {0xFFFFFFFFFFFFull, 1000, 1000, 0xFFFFFFFFFFFFull},
      // The added 1 and the product are taken in 128 bits: neither wraps.
      {UINT64_MAX, 1, 2, 0x8000000000000000ull},
      {UINT64_MAX, 1000, 1000, UINT64_MAX},
      {0x4000000000000000ull, 3, 4, 0x3000000000000000ull},
  };
  for (row_t const& r : rows) {
    EXPECT_EQ(orvex::rescale(r.a, r.b, r.c), r.expected) << r.a << " " << r.b << " " << r.c;
  }
  // A zero timescale is refused rather than divided by.
  expect_media_check([] { orvex::rescale(1, 1, 0); }, "c != 0", "orvex::rescale");
  // A result past 64 bits is refused as malformed input, never wrapped.
  for (auto const& [a, b, c] : {std::tuple<uint64_t, uint32_t, uint32_t>{0x4000000000000000ull, 4, 1},
                               {UINT64_MAX, 2, 1},
                               {UINT64_MAX, 0xFFFFFFFF, 0xFFFFFFFE}}) {
    expect_error([&] { orvex::rescale(a, b, c); }, ORVEX_415,
                 "a time rescaled from timescale " + std::to_string(c) + " to " + std::to_string(b) +
                     " is beyond 64 bits");
  }
}

TEST(rescale_time, refuses_results_above_32_bits) {
  EXPECT_EQ(orvex::rescale_time(0xFFFFFFFF, 2, 2), 0xFFFFFFFFu);
  EXPECT_EQ(orvex::rescale_time(90000, 1000, 90000), 1000u);  // no 1 added here
  EXPECT_EQ(orvex::rescale_time(89999, 1000, 90000), 999u);
  expect_media_check([] { orvex::rescale_time(0xFFFFFFFF, 2, 1); },
                       "r <= std::numeric_limits<uint32_t>::max()", "orvex::rescale_time");
  expect_media_check([] { orvex::rescale_time(1, 1, 0); }, "c != 0", "orvex::rescale_time");
}

TEST(field_readers, big_endian_and_fourcc) {
  uint8_t const bytes[] = {0x6d, 0x6f, 0x6f, 0x76, 0x80, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(orvex::read_32(bytes), orvex::fourcc("moov"));
  EXPECT_EQ(orvex::read_16(bytes + 4), 0x8000u);
  EXPECT_EQ(orvex::read_24(bytes + 8), 0x010203u);
  EXPECT_EQ(orvex::read_64(bytes + 8), 0x0102030405060708u);
  EXPECT_EQ(orvex::read_128(bytes), (orvex::uint128_t{0x6d6f6f7680000000, 0x0102030405060708}));
}

}  // namespace
