// Signing: a request signed with any key, service, method, path, query, host and body at any
// time verifies with the same secret at that time, and fails with a different secret.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/signing.h"
#include "fuzz/check.h"

namespace s = quorvel::signing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono;
  if (size < 4) return 0;
  // The first four bytes pick the time (seconds after 2000-01-01, about 136 years), the rest
  // splits at NUL bytes into the texts.
  std::uint32_t offset = data[0] | data[1] << 8 | data[2] << 16 | std::uint32_t{data[3]} << 24;
  std::vector<std::string> parts(8);
  std::size_t n = 0;
  for (std::size_t i = 4; i < size; ++i) {
    if (data[i] == 0 && n + 1 < parts.size()) {
      ++n;
    } else {
      parts[n].push_back(static_cast<char>(data[i]));
    }
  }
  const std::string &key_id = parts[0], &secret = parts[1], &service = parts[2], &method = parts[3],
                    &path = parts[4], &query = parts[5], &host = parts[6], &body = parts[7];
  // The Authorization value separates its pieces with "," and "/".
  if (key_id.find_first_of(",/") != std::string::npos ||
      service.find_first_of(",/") != std::string::npos) {
    return 0;
  }
  const system_clock::time_point now = sys_days(year(2000) / 1 / 1) + seconds(offset);
  for (bool unsigned_payload : {false, true}) {
    std::string authorization = s::sign_request(key_id, secret, service, method, path, query,
                                                {{"Host", host}}, body, unsigned_payload, now);
    const s::HeaderList received = {{"Host", host}, {"X-Quorvel-Date", s::format_timestamp(now)}};
    auto ok = s::verify_request(secret, method, path, query, received, body, authorization,
                                now + seconds(offset % 900));
    if (!ok) std::fprintf(stderr, "%s\n", ok.error().c_str());
    FUZZ_CHECK(ok.has_value());
    FUZZ_CHECK(
        !s::verify_request(secret + "x", method, path, query, received, body, authorization, now)
             .has_value());
  }
  return 0;
}
