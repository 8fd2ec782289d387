// curl's output as the runner reads it (body, line feed, HTTP status): any output either is
// refused or splits into a status and a body taken from it, which reads as a job or not.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/protocol.h"
#include "fuzz/check.h"
#include "platform/json.h"
#include "runner/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);
  auto reply = quorvel::runner::client::split_status(output);
  if (!reply) return 0;
  FUZZ_CHECK(reply->second.size() <= output.size());
  const std::string& body = reply->second;
  FUZZ_CHECK(body.find("\n\n") == std::string::npos);
  FUZZ_CHECK(body.empty() || (body.front() != '\n' && body.back() != '\n'));
  if (auto value = quorvel::json::parse(body)) (void)quorvel::protocol::job_payload_of_json(*value);
  return 0;
}
