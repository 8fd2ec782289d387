// Instants on the system clock, converted to and from UTC calendar dates and times of day.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quorvel::calendar {

using Instant = std::chrono::system_clock::time_point;

// A UTC date and time of day in the proleptic Gregorian calendar.
struct Civil {
  int year, month, day, hour, minute, second;
};

// The UTC date and time of `t`, with the fraction of a second dropped (taken down, also before
// 1970).
Civil to_civil(Instant t);

// The instant of `c` read as UTC; nullopt when a field is out of range (year 0-9999, month 1-12,
// day within its month, hour 0-23, minute 0-59, second 0-59) or when the instant lies outside
// what Instant can hold (about the years 1678 to 2261).
std::optional<Instant> from_civil(const Civil& c);

// The instant of `c` in whole seconds, for every valid date of the years 0 to 9999; nullopt on
// the same field checks as from_civil.
std::optional<std::chrono::sys_seconds> seconds_from_civil(const Civil& c);

// The current instant of the system clock.
Instant now();

// `to` minus `from` in seconds, fraction included.
double seconds_between(Instant from, Instant to);

// `t` as "YYYY-MM-DDTHH:MM:SS-00:00" (UTC, fraction dropped).
std::string rfc3339(Instant t);

}  // namespace quorvel::calendar
