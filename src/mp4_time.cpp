/*
 * Parses and formats the library's microsecond times. read_time walks a cursor through an optional
 * date, a number or clock value, and then a fraction or frame count. It builds its result through
 * add_time and mul_time, so a value past 64 bits throws ORVEX_415 instead of wrapping.
 * from_rfc1123 reads a fixed-position HTTP date and checks each field before timegm turns it into
 * seconds. The formatters take a microsecond count apart by division and remainder.
 */
#include "mp4_time.hpp"

#include "mp4_error.hpp"
#include "mp4_util.hpp"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char const* skip_digits(char const* first, char const* last) {
  while (first != last && is_digit(*first)) ++first;
  return first;
}

void skip_char(char const*& first, char const* last, char c) {
  if (first != last && *first == c) ++first;
}

[[noreturn]] void throw_out_of_range() {
  throw orvex::exception(ORVEX_415, "Time out of range");
}

// Times come from request texts and headers: they must not wrap.
uint64_t mul_time(uint64_t a, uint64_t b) {
  uint64_t product;
  // __builtin_mul_overflow reports when the exact product does not fit in 64 bits, so no wrapped
  // value is ever returned.
  if (__builtin_mul_overflow(a, b, &product)) throw_out_of_range();
  return product;
}

uint64_t add_time(uint64_t a, uint64_t b) {
  uint64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) throw_out_of_range();
  return sum;
}

// A UTC calendar time as microseconds since 1970; earlier times are refused
// since the library's points in time are unsigned.
uint64_t utc_microseconds(uint32_t year, uint32_t month, uint32_t day, uint32_t hour,
                          uint32_t minute, uint32_t second) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(year) - 1900;
  tm.tm_mon = static_cast<int>(month) - 1;
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(minute);
  tm.tm_sec = static_cast<int>(second);
  // timegm reads the fields as UTC, so the local zone does not shift the result. A negative
  // result, whether an error or a date before 1970, is refused.
  std::time_t const seconds = timegm(&tm);
  if (seconds < 0) throw_out_of_range();
  return mul_time(static_cast<uint64_t>(seconds), 1000000);
}

}  // namespace

namespace orvex {
namespace {

// A frame count after a clock value, as microseconds.
uint64_t read_rate_fraction(char const*& first, char const* last, uint32_t rate) {
  char const* start = first;
  first = skip_digits(first, last);
  uint64_t const fraction = decimal_to_uint64(start, first);
  // At 25 frames, "12" gives 12 * 1000000 / 25 = 480000. A count of 25 or more is refused.
  ORVEX_CHECK_IN(fraction < rate, "orvex::`anonymous-namespace'::read_rate_fraction");
  return fraction * 1000000 / rate;
}

}  // namespace
}  // namespace orvex

uint64_t current_time_microseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The nanoseconds are truncated to whole microseconds.
  return static_cast<uint64_t>(now.tv_sec) * 1000000u +
         static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

void split_microseconds(uint64_t us, uint64_t& hours, uint32_t& minutes, uint32_t& seconds,
                        uint32_t& milliseconds, uint32_t& microseconds) {
  // For example, 3723004005 us splits into 1 hour, 2 minutes, 3 seconds, 4 ms and 5 us.
  hours = us / 3600000000u;
  us %= 3600000000u;
  minutes = static_cast<uint32_t>(us / 60000000u);
  us %= 60000000u;
  seconds = static_cast<uint32_t>(us / 1000000u);
  us %= 1000000u;
  milliseconds = static_cast<uint32_t>(us / 1000u);
  microseconds = static_cast<uint32_t>(us % 1000u);
}

std::string to_hms_string(uint64_t us) {
  uint64_t hours;
  uint32_t minutes, seconds, milliseconds, microseconds;
  split_microseconds(us, hours, minutes, seconds, milliseconds, microseconds);
  // Hours have no fixed width, so the buffer leaves room for all 20 digits of a 64-bit count plus
  // the fixed fields.
  char text[48];
  std::snprintf(text, sizeof text, "%02llu:%02u:%02u.%03u%03u",
                static_cast<unsigned long long>(hours), minutes, seconds, milliseconds,
                microseconds);
  return text;
}

std::string to_seconds_string(uint64_t us) {
  std::string text = to_decimal_string(us / 1000000u);
  // For 1500000 us the fraction 500000 prints as "500000", and trailing zeros are trimmed to "5",
  // giving "1.5". The fraction is not zero, so the trim loop always stops on a nonzero digit.
  if (uint32_t const fraction = static_cast<uint32_t>(us % 1000000u)) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06u", fraction);
    std::size_t n = 6;
    while (digits[n - 1] == '0') --n;
    text += '.';
    text.append(digits, n);
  }
  return text;
}

namespace orvex {

std::string to_iso8601(uint64_t us) {
  std::time_t const seconds = static_cast<std::time_t>(us / 1000000u);
  std::tm tm;
  std::tm* ptm = gmtime_r(&seconds, &tm);
  ORVEX_CHECK(ptm);
  char text[80];
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d",
                        ptm->tm_year + 1900, ptm->tm_mon + 1, ptm->tm_mday, ptm->tm_hour,
                        ptm->tm_min, ptm->tm_sec);
  // n is the length written so far, so the fraction is appended right after the seconds.
  if (uint32_t const fraction = static_cast<uint32_t>(us % 1000000u))
    n += std::snprintf(text + n, sizeof text - n, ".%06u", fraction);
  std::string result(text, static_cast<std::size_t>(n));
  result += 'Z';
  return result;
}

int from_rfc1123(char const* first, char const* last, uint64_t& us) {
  // Fields sit at fixed offsets in "Sun, 06 Nov 1994 08:49:37 GMT": the day at 5, the month name
  // at 8, the year at 12 and the clock at 17.
  ORVEX_CHECK(std::distance(first, last) == 29);
  static char const months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char const* cursor = first + 5;
  uint32_t const day = read_digits(cursor, last, 2, "day");
  uint32_t month = 0;
  while (month < 12 && std::memcmp(first + 8, months[month], 3) != 0) ++month;
  ORVEX_CHECK(month < 12);
  cursor = first + 12;
  uint32_t const year = read_digits(cursor, last, 4, "year");
  cursor = first + 17;
  uint32_t const hour = read_digits(cursor, last, 2, "hour");
  skip_char(cursor, last, ':');
  uint32_t const minute = read_digits(cursor, last, 2, "minute");
  skip_char(cursor, last, ':');
  uint32_t const second = read_digits(cursor, last, 2, "second");
  // Out-of-range fields are refused, not normalised into another date.
  static constexpr uint32_t month_days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool const leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February (index 1) keeps 29 days only in a leap year: 1900 gets 28 and 2000 gets 29.
  uint32_t const days = month == 1 && !leap ? 28 : month_days[month];
  ORVEX_CHECK(day >= 1 && day <= days);
  // 60: the leap second the date grammar allows.
  ORVEX_CHECK(hour <= 23 && minute <= 59 && second <= 60);
  // The month is a zero-based index here and a one-based number for utc_microseconds.
  us = utc_microseconds(year, month + 1, day, hour, minute, second);
  return 0;
}

uint64_t read_decimal_fraction(char const*& first, char const* last) {
  char const* start = first;
  first = skip_digits(first, last);
  std::size_t const digits = static_cast<std::size_t>(first - start);
  ORVEX_CHECK(digits < 16);
  if (digits == 0) return 0;
  uint64_t value = decimal_to_uint64(start, first);
  // Scales to six digits: "5" becomes 500000, and "1234567" becomes 123456.
  for (std::size_t k = digits; k < 6; ++k) value *= 10;
  for (std::size_t k = digits; k > 6; --k) value /= 10;
  return value;
}

uint64_t read_time(char const*& first, char const* last, uint32_t framerate) {
  std::string_view const text(first, static_cast<std::size_t>(last - first));
  // This is judged over the whole rest of the text before anything is read, so a ':' anywhere,
  // even after the time, refuses the 's' and 'm' units.
  bool const is_scalar_offset = text.find(':') == std::string_view::npos;
  uint64_t result = 0;

  // A 'T' anywhere in the rest of the text means a date comes first.
  if (text.find('T') != std::string_view::npos) {
    uint32_t const year = read_digits(first, last, 4, "year");
    skip_char(first, last, '-');
    uint32_t const month = read_digits(first, last, 2, "month");
    skip_char(first, last, '-');
    uint32_t const day = read_digits(first, last, 2, "day");
    if (year >= 1970) {
      result = utc_microseconds(year, month, day, 0, 0, 0);
    } else {
      // Before 1970 a date is a duration of average years and months.
      int64_t const seconds = int64_t{year} * 31556926 + (int64_t{month} - 1) * 2629743 +
                              (int64_t{day} - 1) * 86400;
      if (seconds < 0) throw_out_of_range();
      result = static_cast<uint64_t>(seconds) * 1000000;
    }
    // Only digits and hyphens were read, so the "T" is still ahead.
    ORVEX_CHECK(*first == 'T');
    ++first;
  }

  if (first == last) throw orvex::exception(ORVEX_PARSE_ERROR, "missing time specifier");

  char const* start = first;
  first = skip_digits(first, last);
  std::size_t const digits = static_cast<std::size_t>(first - start);
  ORVEX_CHECK_IN(digits, "Invalid hour spec");
  uint64_t value = decimal_to_uint64(start, first);
  // Each ':' shifts the value up by 60: "1:30" gives 90 seconds and "1:00:00" gives 3600.
  if (first != last && *first == ':') {
    ++first;
    value = add_time(mul_time(value, 60), read_digits(first, last, 2, "minute"));
    if (first != last && *first == ':') {
      ++first;
      value = add_time(mul_time(value, 60), read_digits(first, last, 2, "second"));
    }
  }
  result = add_time(result, mul_time(value, 1000000));

  if (first == last) return result;
  // In "1.5m" the unit multiplies the whole result so far, including any date part: 1500000 * 60 =
  // 90000000 us.
  if (*first == ',' || *first == '.') {
    ++first;
    result = add_time(result, read_decimal_fraction(first, last));
    if (first != last && *first == 's') {
      ORVEX_CHECK_IN(is_scalar_offset, "Invalid time suffix 's'");
      ++first;
    } else if (first != last && *first == 'm') {
      ORVEX_CHECK_IN(is_scalar_offset, "Invalid time suffix 'm'");
      ++first;
      result = mul_time(result, 60);
    }
  } else if (*first == ':') {
    ++first;
    ORVEX_CHECK_IN(framerate, "No framerate defined");
    result = add_time(result, read_rate_fraction(first, last, framerate));
  }
  skip_char(first, last, 'Z');
  return result;
}

}  // namespace orvex
