// X-Quorvel-Date values: any text either fails or names an instant whose own timestamp names
// the same instant.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/signing.h"
#include "fuzz/check.h"

namespace s = quorvel::signing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto instant = s::parse_timestamp(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!instant) return 0;
  // Only instants the system clock can hold are ever formatted.
  using namespace std::chrono;
  constexpr auto kMin = sys_days(year(1700) / 1 / 1), kMax = sys_days(year(2200) / 1 / 1);
  if (*instant < kMin || *instant >= kMax) return 0;
  auto again =
      s::parse_timestamp(s::format_timestamp(time_point_cast<system_clock::duration>(*instant)));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *instant);
  return 0;
}
