/*
 * Checks the calendar conversions against fixed points in time: whole-second Instants go to
 * broken-down Civil fields and back, to RFC 3339 text, and to seconds with fractions. The cases
 * cover Gregorian leap-year rules, times before 1970, rejection of field values outside their
 * ranges, and the limits of the nanosecond Instant compared with the whole-second form.
 */
#include "platform/calendar.h"

#include <chrono>

#include <gtest/gtest.h>

namespace quorvel::calendar {
namespace {

namespace chr = std::chrono;

// Two Civil values agree only when all six fields match, down to the second.
bool same(const Civil& a, const Civil& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

// A negative count gives a time before 1970; -1 is the last second of 1969.
Instant at_seconds(long long s) { return Instant{chr::seconds{s}}; }

// Seconds since 1970 were computed outside this code (date -u -d ... +%s).
TEST(Calendar, CivilAndInstantAgree) {
  struct Case {
    long long epoch_seconds;
    Civil civil;
    const char* rfc3339;
  };
  // 2000 is a leap year because it is divisible by 400, and 2100 is not because it is divisible by
  // 100 only; the -1 case checks that dates before 1970 count back correctly.
  const Case cases[] = {
      {0, {1970, 1, 1, 0, 0, 0}, "1970-01-01T00:00:00-00:00"},
      {951782399, {2000, 2, 28, 23, 59, 59}, "2000-02-28T23:59:59-00:00"},
      {951782400, {2000, 2, 29, 0, 0, 0}, "2000-02-29T00:00:00-00:00"},  // 400-year leap day
      {4107542400, {2100, 3, 1, 0, 0, 0}, "2100-03-01T00:00:00-00:00"},  // 2100 is not leap
      {1709251199, {2024, 2, 29, 23, 59, 59}, "2024-02-29T23:59:59-00:00"},
      {-1, {1969, 12, 31, 23, 59, 59}, "1969-12-31T23:59:59-00:00"},
      {-5364662400, {1800, 1, 1, 0, 0, 0}, "1800-01-01T00:00:00-00:00"},
  };
  for (const auto& c : cases) {
    const Instant t = at_seconds(c.epoch_seconds);
    EXPECT_TRUE(same(to_civil(t), c.civil)) << c.rfc3339;
    EXPECT_EQ(rfc3339(t), c.rfc3339);
    // Asserted first because the next line dereferences the optional.
    ASSERT_TRUE(from_civil(c.civil).has_value()) << c.rfc3339;
    EXPECT_EQ(*from_civil(c.civil), t) << c.rfc3339;
  }
}

TEST(Calendar, FractionIsTakenDown) {
  // Just before midnight stays on the earlier day, also before 1970 where truncation toward
  // zero would round up into the next second.
  const Instant late = at_seconds(1709251199) + chr::milliseconds(999);
  EXPECT_EQ(rfc3339(late), "2024-02-29T23:59:59-00:00");
  // One nanosecond before 1970 is 23:59:59.999999999 on 1969-12-31. Rounding down keeps it at
  // 23:59:59 of that day; truncating toward zero would give 1970-01-01 00:00:00.
  const Instant before_epoch = Instant{} - chr::nanoseconds(1);
  EXPECT_TRUE(same(to_civil(before_epoch), {1969, 12, 31, 23, 59, 59}));
}

TEST(Calendar, OutOfRangeFieldsAreRejected) {
  // Rejected because 2023 and 1900 are not leap years (1900 is divisible by 100 but not by 400),
  // April has 30 days, 24, 60 and 60 are one past the top of their fields (so there are no leap
  // seconds), and years must lie from 0 to 9999.
  const Civil bad[] = {
      {2023, 2, 29, 0, 0, 0}, {1900, 2, 29, 0, 0, 0}, {2024, 4, 31, 0, 0, 0},
      {2024, 13, 1, 0, 0, 0}, {2024, 0, 1, 0, 0, 0},  {2024, 1, 0, 0, 0, 0},
      {2024, 1, 1, 24, 0, 0}, {2024, 1, 1, 0, 60, 0}, {2024, 1, 1, 0, 0, 60},
      {2024, 1, 1, -1, 0, 0}, {-1, 1, 1, 0, 0, 0},    {10000, 1, 1, 0, 0, 0},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(from_civil(c).has_value()) << c.year << "-" << c.month << "-" << c.day << " "
                                            << c.hour << ":" << c.minute << ":" << c.second;
    EXPECT_FALSE(seconds_from_civil(c).has_value());
  }
}

TEST(Calendar, WholeYearRangeInSecondsButInstantOnlyWhereItFits) {
  // The nanosecond clock cannot hold year 0 or 9999: from_civil must say so rather than
  // overflow, while the whole-second form still covers them.
  const auto first = seconds_from_civil({0, 1, 1, 0, 0, 0});
  const auto last = seconds_from_civil({9999, 12, 31, 23, 59, 59});
  ASSERT_TRUE(first && last);
  // 719528 days from 0000-01-01 to 1970-01-01, times 86400 seconds, gives 62167219200.
  EXPECT_EQ(first->time_since_epoch().count(), -62167219200);
  EXPECT_EQ(last->time_since_epoch().count(), 253402300799);
  EXPECT_FALSE(from_civil({0, 1, 1, 0, 0, 0}).has_value());
  EXPECT_FALSE(from_civil({9999, 12, 31, 23, 59, 59}).has_value());
  // This is the last whole second that signed 64-bit nanoseconds since 1970 can hold.
  EXPECT_TRUE(from_civil({2262, 4, 11, 23, 47, 16}).has_value());
  EXPECT_FALSE(from_civil({2262, 4, 11, 23, 47, 17}).has_value());
}

TEST(Calendar, SecondsBetweenKeepsTheFractionAndSign) {
  const Instant a = at_seconds(1000);
  // 900500 ms is 900.5 s, so the fraction survives.
  EXPECT_DOUBLE_EQ(seconds_between(a, a + chr::milliseconds(900500)), 900.5);
  // The result is the second argument minus the first, so a later first argument gives a negative
  // value.
  EXPECT_DOUBLE_EQ(seconds_between(a + chr::seconds(3), a), -3.0);
}

}  // namespace
}  // namespace quorvel::calendar
