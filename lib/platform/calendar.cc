#include "platform/calendar.h"

#include <limits>

#include <fmt/format.h>

namespace quorvel::calendar {

namespace chr = std::chrono;

Civil to_civil(Instant t) {
  // floor, not duration_cast: an instant before 1970 with a fraction belongs to the earlier
  // second and possibly the earlier day.
  const auto secs = chr::floor<chr::seconds>(t);
  const auto day = chr::floor<chr::days>(secs);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{secs - day};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<int>(static_cast<unsigned>(ymd.month())),
               static_cast<int>(static_cast<unsigned>(ymd.day())),
               static_cast<int>(hms.hours().count()),
               static_cast<int>(hms.minutes().count()),
               static_cast<int>(hms.seconds().count())};
}

std::optional<chr::sys_seconds> seconds_from_civil(const Civil& c) {
  if (c.year < 0 || c.year > 9999 || c.month < 1 || c.month > 12 || c.day < 1 || c.hour < 0 ||
      c.hour > 23 || c.minute < 0 || c.minute > 59 || c.second < 0 || c.second > 59) {
    return std::nullopt;
  }
  const chr::year_month_day ymd{chr::year{c.year}, chr::month{static_cast<unsigned>(c.month)},
                                chr::day{static_cast<unsigned>(c.day)}};
  if (!ymd.ok()) return std::nullopt;
  return chr::sys_days{ymd} + chr::hours{c.hour} + chr::minutes{c.minute} + chr::seconds{c.second};
}

std::optional<Instant> from_civil(const Civil& c) {
  const auto secs = seconds_from_civil(c);
  if (!secs) return std::nullopt;
  // Instant counts in a finer unit than seconds; converting a date it cannot hold would
  // overflow, so such dates are reported as out of range.
  using Rep = Instant::duration::rep;
  constexpr auto per_second = Instant::duration::period::den / Instant::duration::period::num;
  static_assert(Instant::duration::period::num == 1);
  const auto count = secs->time_since_epoch().count();
  constexpr Rep limit = std::numeric_limits<Rep>::max() / per_second;
  if (count > limit || count < -limit) return std::nullopt;
  return Instant{chr::duration_cast<Instant::duration>(secs->time_since_epoch())};
}

Instant now() { return chr::system_clock::now(); }

double seconds_between(Instant from, Instant to) {
  return chr::duration<double>(to - from).count();
}

std::string rfc3339(Instant t) {
  const Civil c = to_civil(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}-00:00", c.year, c.month, c.day,
                     c.hour, c.minute, c.second);
}

}  // namespace quorvel::calendar
