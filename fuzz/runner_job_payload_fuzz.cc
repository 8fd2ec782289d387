// The runner's job payloads: any answer body either is refused or gives a job that, written
// and read again, is the same job.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/protocol.h"
#include "fuzz/check.h"
#include "platform/json.h"

namespace json = quorvel::json;
namespace protocol = quorvel::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto job = protocol::job_payload_of_json(*value);
  if (!job) return 0;
  auto again = json::parse(json::write_compact(protocol::job_payload_to_json(*job)));
  FUZZ_CHECK(again.has_value());
  auto second = protocol::job_payload_of_json(*again);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(*second == *job);
  return 0;
}
