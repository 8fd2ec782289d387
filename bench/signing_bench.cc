// Cost of signing and verifying one API request, for a small and a large body. Signing is
// dominated by the HMAC chain for small bodies and by hashing the body for large ones.
#include <string>

#include <benchmark/benchmark.h>

#include "common/signing.h"
#include "platform/calendar.h"

namespace {

using quorvel::signing::HeaderList;

// One fixed instant serves both signing and verifying, so every iteration hashes identical input
// and the verifier sees no time pass between signature and check.
const quorvel::calendar::Instant kNow = *quorvel::calendar::from_civil({2024, 5, 17, 12, 0, 0});

// A body of `size` bytes cycling through a to z: size 3 gives "abc", and size 28 gives the whole
// alphabet then "ab", since i % 26 wraps at i = 26.
std::string body_of(int64_t size) {
  std::string body(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

void BM_SignRequest(benchmark::State& state) {
  const std::string body = body_of(state.range(0));
  const HeaderList headers = {{"Host", "forge.example.test"}, {"Content-Type", "application/json"}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(quorvel::signing::sign_request("AKQV0EXAMPLE", "secret", "api", "POST",
                                                            "/api/v1/ns/repo/issues", "state=open",
                                                            headers, body, false, kNow));
  }
  // Only the body counts as processed bytes, so for large bodies the rate approximates the body
  // hashing speed.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_VerifyRequest(benchmark::State& state) {
  const std::string body = body_of(state.range(0));
  HeaderList headers = {{"Host", "forge.example.test"}, {"Content-Type", "application/json"}};
  const std::string auth = quorvel::signing::sign_request("AKQV0EXAMPLE", "secret", "api", "POST",
                                                          "/api/v1/ns/repo/issues", "state=open",
                                                          headers, body, false, kNow);
  // The signer takes the time as an argument; the verifier gets it here as a header formatted from
  // that same instant, added after signing.
  headers.emplace_back("X-Quorvel-Date", quorvel::signing::format_timestamp(kNow));
  for (auto _ : state) {
    auto r = quorvel::signing::verify_request("secret", "POST", "/api/v1/ns/repo/issues",
                                              "state=open", headers, body, auth, kNow);
    // A refused signature stops the benchmark with the verifier's reason rather than timing the
    // failure path.
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Bodies of 1 KiB (1 << 10 = 1024 bytes) and 1 MiB (1 << 20 = 1048576 bytes).
BENCHMARK(BM_SignRequest)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_VerifyRequest)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
