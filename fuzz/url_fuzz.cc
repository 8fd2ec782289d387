// Request URLs and answers of the client: any base URL and path either is refused or takes
// apart into a target that, put together again, takes apart the same way; any answer is
// classified.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/api_client.h"
#include "fuzz/check.h"

namespace api = quorvel::api_client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto target = api::parse_target(text);
  if (target) {
    FUZZ_CHECK(!target->path.empty() && target->path.front() == '/');
    std::string url = target->connect + target->path;
    if (!target->query.empty()) url += "?" + target->query;
    auto again = api::parse_target(url);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->connect == target->connect);
    FUZZ_CHECK(again->host_value == target->host_value);
    FUZZ_CHECK(again->path == target->path);
    FUZZ_CHECK(again->query == target->query);
  }
  // The same bytes as an answer, its status taken from the first byte.
  long status = size == 0 ? 200 : 100 + data[0] * 2;
  auto answer = api::parse_response(status, size == 0 ? text : text.substr(1));
  FUZZ_CHECK(answer.has_value() == (status >= 200 && status <= 299));
  return 0;
}
