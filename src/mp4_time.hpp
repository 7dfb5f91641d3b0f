// Time in the library: unsigned 64-bit microseconds, durations as such and
// points in time since 1970-01-01 00:00:00 UTC. The clock, time-text and
// HTTP-date parsers, and the formatters.
#pragma once

#include <cstdint>
#include <string>

// The current UTC time in microseconds since 1970.
uint64_t current_time_microseconds();
