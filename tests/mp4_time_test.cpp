#include "mp4_time.hpp"

#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>

namespace {

TEST(current_time_microseconds, is_utc_microseconds) {
  // Between readings of the system clock taken around it, however long the
  // thread waits between them. The wall clock may be stepped back (NTP)
  // between readings: a bracket that runs backwards is read again.
  auto const system_us = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  };
  uint64_t earlier = 0, now = 0, later = 0;
  for (int attempt = 0; attempt != 5; ++attempt) {
    earlier = system_us();
    now = current_time_microseconds();
    later = system_us();
    if (earlier <= later) break;
  }
  EXPECT_LE(earlier, now);
  EXPECT_LE(now, later);
}

TEST(time_formatting, hms_seconds_and_split) {
  EXPECT_EQ(to_hms_string(3723004005), "01:02:03.004005");
  EXPECT_EQ(to_hms_string(0), "00:00:00.000000");
  EXPECT_EQ(to_hms_string(360000000000), "100:00:00.000000");

  EXPECT_EQ(to_seconds_string(1500000), "1.5");
  EXPECT_EQ(to_seconds_string(2000000), "2");
  EXPECT_EQ(to_seconds_string(1000001), "1.000001");
  EXPECT_EQ(to_seconds_string(0), "0");
  EXPECT_EQ(to_seconds_string(120), "0.00012");
  EXPECT_EQ(to_seconds_string(UINT64_MAX), "18446744073709.551615");

  uint64_t hours;
  uint32_t minutes, seconds, milliseconds, microseconds;
  split_microseconds(UINT64_MAX, hours, minutes, seconds, milliseconds, microseconds);
  EXPECT_EQ(hours, 5124095576u);
  EXPECT_EQ(minutes, 1u);
  EXPECT_EQ(seconds, 49u);
  EXPECT_EQ(milliseconds, 551u);
  EXPECT_EQ(microseconds, 615u);
}

TEST(to_iso8601, calendar_time_with_fraction_only_when_present) {
  EXPECT_EQ(orvex::to_iso8601(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(orvex::to_iso8601(1500000), "1970-01-01T00:00:01.500000Z");
  EXPECT_EQ(orvex::to_iso8601(784111777000000), "1994-11-06T08:49:37Z");
  EXPECT_EQ(orvex::to_iso8601(951782400000001), "2000-02-29T00:00:00.000001Z");
  // Years past 9999 keep all their digits.
  EXPECT_EQ(orvex::to_iso8601(253402300800000000), "10000-01-01T00:00:00Z");
}

TEST(from_rfc1123, http_dates) {
  auto parse = [](std::string const& text) {
    uint64_t us = 1;
    EXPECT_EQ(orvex::from_rfc1123(text.data(), text.data() + text.size(), us), 0);
    return us;
  };
  EXPECT_EQ(parse("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777000000u);
  EXPECT_EQ(parse("Thu, 01 Jan 1970 00:00:00 GMT"), 0u);
  // Weekday, separators and zone are not examined.
  EXPECT_EQ(parse("xxx;-06-Nov-1994-08:49:37-UTC"), 784111777000000u);
  EXPECT_EQ(parse("Tue, 29 Feb 2000 23:59:59 GMT"), 951868799000000u);
}

TEST(from_rfc1123, failures_leave_the_output) {
  uint64_t us = 7;
  auto parse = [&](std::string const& text) {
    return [&us, text] { orvex::from_rfc1123(text.data(), text.data() + text.size(), us); };
  };
  char const* const length = "std::distance(first, last) == 29";
  expect_check_failure(parse("Sun, 06 Nov 1994 08:49:37 GM"), length, "orvex::from_rfc1123");
  expect_check_failure(parse("Sun, 06 Nov 1994 08:49:37 GMTT"), length, "orvex::from_rfc1123");
  expect_check_failure(parse("Sun, 06 nov 1994 08:49:37 GMT"), "month < 12", "orvex::from_rfc1123");
  expect_check_failure(parse("Sun, 06 NOV 1994 08:49:37 GMT"), "month < 12", "orvex::from_rfc1123");
  // Fields out of range are refused rather than rolled over into another date.
  char const* const day = "day >= 1 && day <= days";
  char const* const clock = "hour <= 23 && minute <= 59 && second <= 60";
  for (auto [text, expression] : {std::pair{"Sat, 31 Feb 2024 00:00:00 GMT", day},
                                  std::pair{"Sat, 29 Feb 2023 00:00:00 GMT", day},
                                  std::pair{"Sat, 00 Jan 2024 00:00:00 GMT", day},
                                  std::pair{"Sat, 31 Apr 2024 00:00:00 GMT", day},
                                  std::pair{"Sat, 01 Jan 2024 25:61:61 GMT", clock},
                                  std::pair{"Sat, 01 Jan 2024 24:00:00 GMT", clock},
                                  std::pair{"Sat, 01 Jan 2024 23:60:00 GMT", clock}}) {
    SCOPED_TRACE(text);
    expect_check_failure(parse(text), expression, "orvex::from_rfc1123");
  }
  EXPECT_EQ(us, 7u);

  struct row_t {
    char const* text;
    char const* message;
  } const rows[] = {
      {"Sun, 6 Nov 1994 08:49:37 GMT ", "Expected exactly 2 digits for day"},
      {"Sun, 06 Nov 94 08:49:37 GMT  ", "Expected exactly 4 digits for year"},
      {"Sun, 06 Nov 1994 8:49:37 GMT ", "Expected exactly 2 digits for hour"},
      {"Sun, 06 Nov 1994 08:4:37 GMT ", "Expected exactly 2 digits for minute"},
      {"Sun, 06 Nov 1994 08:49:3 GMT ", "Expected exactly 2 digits for second"},
      // Before 1970 there is no unsigned point in time.
      {"Wed, 31 Dec 1969 23:59:59 GMT", "Time out of range"},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.text);
    expect_error(parse(r.text), ORVEX_415, r.message);
  }
  EXPECT_EQ(us, 7u);
}

TEST(read_decimal_fraction, digits_to_microseconds) {
  struct row_t {
    char const* text;
    uint64_t us;
    std::size_t used;
  } const rows[] = {
      {"5", 500000, 1},          {"1234567", 123456, 7}, {"000001", 1, 6},
      {"", 0, 0},                {"x", 0, 0},            {"25s", 250000, 2},
      {"999999999999999", 999999, 15},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.text);
    char const* first = r.text;
    EXPECT_EQ(orvex::read_decimal_fraction(first, r.text + std::strlen(r.text)), r.us);
    EXPECT_EQ(first - r.text, static_cast<std::ptrdiff_t>(r.used));
  }
  char const* text = "1234567890123456";
  expect_check_failure([&] { orvex::read_decimal_fraction(text, text + 16); }, "digits < 16",
                       "orvex::read_decimal_fraction");
}

struct time_row_t {
  char const* text;
  uint32_t rate;
  uint64_t us;
  std::size_t used;  // characters read
};

TEST(read_time, values_and_where_they_end) {
  time_row_t const rows[] = {
      {"90", 0, 90000000, 2},
      {"1:30", 0, 90000000, 4},
      {"00:01:30", 0, 90000000, 8},
      {"1:00:00", 0, 3600000000, 7},
      {"00:01:30.5", 0, 90500000, 10},
      {"10.25", 0, 10250000, 5},
      {"10,25", 0, 10250000, 5},
      {"10.25s", 0, 10250000, 6},
      {"10s", 0, 10000000, 2},  // a unit after a whole number is not read
      {"1.5m", 0, 90000000, 4},
      {"1.m", 0, 60000000, 3},
      {"90Z", 0, 90000000, 3},
      {"1.5sZ", 0, 1500000, 5},
      {"00:00:01:12", 25, 1480000, 11},
      {"00:00:01:", 25, 1000000, 9},
      {"12-34", 0, 12000000, 2},
      {"5x", 0, 5000000, 1},
      {"2020-01-01T00:00:00Z", 0, 1577836800000000, 20},
      {"2020-01-01T10", 0, 1577836810000000, 13},
      {"2020-01-01T1:00:00", 0, 1577840400000000, 18},
      {"1970-01-02T1.5", 0, 86401500000, 14},
      {"0001-02-03T0", 0, (31556926ull + 2629743 + 2 * 86400) * 1000000, 12},
      {"0000-01-01T90", 0, 90000000, 13},
      {"18446744073709", 0, 18446744073709000000u, 14},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.text);
    char const* first = r.text;
    EXPECT_EQ(orvex::read_time(first, r.text + std::strlen(r.text), r.rate), r.us);
    EXPECT_EQ(first - r.text, static_cast<std::ptrdiff_t>(r.used));
  }
}

TEST(read_time, failures) {
  auto read = [](char const* text, uint32_t rate = 0) {
    return [text, rate] {
      char const* first = text;
      orvex::read_time(first, text + std::strlen(text), rate);
    };
  };
  struct error_row_t {
    char const* text;
    int32_t code;
    char const* message;
  } const errors[] = {
      {"", ORVEX_PARSE_ERROR, "missing time specifier"},
      {"2020-01-01T", ORVEX_PARSE_ERROR, "missing time specifier"},
      {"1:3", ORVEX_415, "Expected exactly 2 digits for minute"},
      {"1:300", ORVEX_415, "Expected exactly 2 digits for minute"},
      {"1:30:", ORVEX_415, "Expected exactly 2 digits for second"},
      {"1:30:5", ORVEX_415, "Expected exactly 2 digits for second"},
      {"20-01-01T1", ORVEX_415, "Expected exactly 4 digits for year"},
      {"20200101T1", ORVEX_415, "Expected exactly 4 digits for year"},
      {"2020-1-01T1", ORVEX_415, "Expected exactly 2 digits for month"},
      {"2020-01-1T1", ORVEX_415, "Expected exactly 2 digits for day"},
      {"1970-01-00T0", ORVEX_415, "Time out of range"},
      // Values that would wrap the 64-bit microseconds.
      {"18446744073710", ORVEX_415, "Time out of range"},
      {"99999999999999999999", ORVEX_415, "Positive integer overflow (99999999999999999999)"},
      {"307445734561.9m", ORVEX_415, "Time out of range"},
      {"5124095576:01:50", ORVEX_415, "Time out of range"},
      {"9999-12-31T18446744073709", ORVEX_415, "Time out of range"},
  };
  for (auto const& r : errors) {
    SCOPED_TRACE(r.text);
    expect_error(read(r.text), r.code, r.message);
  }

  expect_check_failure(read("x"), "digits", "Invalid hour spec");
  expect_check_failure(read(":30"), "digits", "Invalid hour spec");
  expect_check_failure(read("00:00:01:12"), "framerate", "No framerate defined");
  expect_check_failure(read("00:00:01:12", 12), "fraction < rate",
                       "orvex::`anonymous-namespace'::read_rate_fraction");
  expect_check_failure(read("1:00.5m"), "is_scalar_offset", "Invalid time suffix 'm'");
  expect_check_failure(read("1:00.5s"), "is_scalar_offset", "Invalid time suffix 's'");
  // A ":" anywhere in the text counts, also after the time.
  expect_check_failure(read("1.5s:"), "is_scalar_offset", "Invalid time suffix 's'");
  expect_check_failure(read("1.1234567890123456"), "digits < 16", "orvex::read_decimal_fraction");
  expect_check_failure(read("2020-01-01xT1"), "*first == 'T'", "orvex::read_time");
}

}  // namespace
