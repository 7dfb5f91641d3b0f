// Time in the library: unsigned 64-bit microseconds, durations as such and
// points in time since 1970-01-01 00:00:00 UTC. The clock, time-text and
// HTTP-date parsers, and the formatters.
#pragma once

#include <cstdint>
#include <string>

// The current UTC time in microseconds since 1970.
uint64_t current_time_microseconds();

// Splits a duration into hours and the minutes, seconds, milliseconds and
// microseconds of the remainder.
void split_microseconds(uint64_t us, uint64_t& hours, uint32_t& minutes, uint32_t& seconds,
                        uint32_t& milliseconds, uint32_t& microseconds);

// "01:02:03.004005": hours of at least two digits, then fixed-width fields.
std::string to_hms_string(uint64_t us);

// Decimal seconds with up to six fraction digits, trailing zeros dropped
// ("1.5", "2", "1.000001").
std::string to_seconds_string(uint64_t us);

namespace orvex {

// ISO 8601 UTC date and time, "1970-01-01T00:00:01.500000Z"; the fraction
// only when there is one.
std::string to_iso8601(uint64_t us);

// Parses the fixed 29-character RFC 1123 date ("Sun, 06 Nov 1994 08:49:37
// GMT") into microseconds since 1970; returns 0. Weekday and zone are not
// examined.
int from_rfc1123(char const* first, char const* last, uint64_t& us);

// Parses a time text at `first` into microseconds and leaves `first` just
// after what it used: an optional date ("2020-01-01T"), seconds or a clock
// value ("90", "1:30", "1:00:00"), then a decimal fraction with an optional
// unit "s" or "m" (not after a clock value), or a frame count when
// `framerate` is not 0, and an optional final "Z".
uint64_t read_time(char const*& first, char const* last, uint32_t framerate);

// The digits at `first` as the fraction after a decimal point, in
// microseconds (digits past the sixth dropped, at most 15 digits).
uint64_t read_decimal_fraction(char const*& first, char const* last);

}  // namespace orvex
