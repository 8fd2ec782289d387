// X-Quorvel-Date values: any text either fails or names the very date and time it spells.
// A timestamp that reads back must give the same fields when written, so a reader that rolls
// an impossible date (Feb 30, hour 24, minute 60) into a valid one fails here. The fields are
// checked against the standard library's calendar for every year the reader accepts, and the
// writer's own text for the years the system clock can hold.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/signing.h"
#include "fuzz/check.h"

namespace s = quorvel::signing;

namespace {

int digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (char c : text.substr(at, count)) value = value * 10 + (c - '0');
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto instant = s::parse_timestamp(text);
  if (!instant) return 0;
  FUZZ_CHECK(text.size() == 16);
  for (std::size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14}) {
    FUZZ_CHECK(text[i] >= '0' && text[i] <= '9');
  }
  // A leap second reads as the first second of the next minute: the second before it is
  // second 59 of the minute the text names.
  const bool leap = digits(text, 13, 2) == 60;
  const sys_seconds named = leap ? *instant - seconds{1} : *instant;

  const sys_days day = floor<days>(named);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{named - day};
  FUZZ_CHECK(static_cast<int>(date.year()) == digits(text, 0, 4));
  FUZZ_CHECK(static_cast<unsigned>(date.month()) == static_cast<unsigned>(digits(text, 4, 2)));
  FUZZ_CHECK(static_cast<unsigned>(date.day()) == static_cast<unsigned>(digits(text, 6, 2)));
  FUZZ_CHECK(time.hours().count() == digits(text, 9, 2));
  FUZZ_CHECK(time.minutes().count() == digits(text, 11, 2));
  FUZZ_CHECK(time.seconds().count() == (leap ? 59 : digits(text, 13, 2)));

  // Only instants the system clock can hold are ever written.
  constexpr auto kMin = sys_days(year(1700) / 1 / 1), kMax = sys_days(year(2200) / 1 / 1);
  if (named < kMin || named >= kMax) return 0;
  std::string spelled(text);
  spelled[8] = 'T';
  spelled[15] = 'Z';
  if (leap) spelled.replace(13, 2, "59");
  FUZZ_CHECK(s::format_timestamp(time_point_cast<system_clock::duration>(named)) == spelled);
  return 0;
}
