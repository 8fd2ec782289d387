// Executor throughput: scrubbing 20 secrets from 64 MiB of log lines, and a whole job whose
// one command prints 1,000,000 lines holding secrets, against the same command run by
// `sh -c` into /dev/null. The job/shell ratio of the two real times is the executor's
// overhead per line (clone, pipe reading, scrubbing, handing each text on).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/async/task.h"
#include "runner/executor.h"
#include "runner/scrubber.h"
#include "tests/support/subprocess.h"

namespace {

using quorvel::executor::Pairs;

Pairs make_secrets(int n) {
  Pairs secrets;
  for (int i = 0; i < n; ++i) {
    secrets.emplace_back(fmt::format("SECRET_{}", i), fmt::format("s3cr3t-value-{:02d}-x", i));
  }
  return secrets;
}

// Log lines of about 100 bytes; one in 50 holds a secret.
std::vector<std::string> make_lines(size_t total_bytes, const Pairs& secrets) {
  std::vector<std::string> lines;
  size_t bytes = 0;
  for (size_t i = 0; bytes < total_bytes; ++i) {
    std::string line = fmt::format(
        "[{:08d}] compiling src/module_{}.cc -O2 -Wall -Wextra -DNDEBUG -I include -o obj/{}.o", i,
        i % 97, i % 89);
    if (i % 50 == 0) line += " token=" + secrets[i % secrets.size()].second;
    line += '\n';
    bytes += line.size();
    lines.push_back(std::move(line));
  }
  return lines;
}

void BM_ScrubSecrets(benchmark::State& state) {
  Pairs secrets = make_secrets(20);
  std::vector<std::string> lines = make_lines(64u << 20, secrets);
  size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size();
  quorvel::executor::Scrubber scrubber(secrets);
  for (auto _ : state) {
    for (const std::string& line : lines) {
      benchmark::DoNotOptimize(scrubber.scrub(line));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ScrubSecrets)->Unit(benchmark::kMillisecond)->Iterations(3);

// 1,000,000 lines, every one holding one of the job's 5 secrets.
const char* kCommand =
    "awk 'BEGIN { for (i = 0; i < 1000000; i++) "
    "printf \"line %d of the build, token s3cr3t-value-0%d-x\\n\", i, i % 5 }'";

// A forge with one repository, made once.
struct Forge {
  quorvel::testing::TempDir root;
  std::string url, work;
  Forge() {
    url = root.path() + "/forge";
    work = root.path() + "/work";
    quorvel::testing::RunResult r = quorvel::testing::sh(
        "set -e; mkdir -p forge/ns work; git init -q --bare -b main forge/ns/repo;"
        "git init -q -b main src; cd src; echo x > f; git add f;"
        "git -c user.name=b -c user.email=b@e commit -qm 1; git push -q ../forge/ns/repo main",
        root.path());
    if (r.status != 0) {
      fmt::print(stderr, "git set-up failed: {}\n", r.err);
      std::exit(1);
    }
  }
};

void BM_JobMillionLines(benchmark::State& state) {
  static Forge forge;
  quorvel::protocol::job_payload job;
  job.job_run_id = 1;
  job.repo_id = "ns/repo";
  job.commit = "main";
  job.commands = {kCommand};
  job.timeout_seconds = 600;
  job.secrets = make_secrets(5);
  for (auto _ : state) {
    // The executor's part only: where the runner keeps the whole output is not measured here.
    std::size_t kept = 0;
    quorvel::executor::OutputSink keep = [&kept](std::string_view text) { kept += text.size(); };
    auto outcome =
        quorvel::async::run(quorvel::executor::execute(forge.url, job, forge.work, keep));
    if (outcome != quorvel::types::ci_status::passed) state.SkipWithError("job failed");
    benchmark::DoNotOptimize(kept);
  }
}
BENCHMARK(BM_JobMillionLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ShellMillionLines(benchmark::State& state) {
  for (auto _ : state) {
    quorvel::testing::RunResult r = quorvel::testing::sh(std::string(kCommand) + " >/dev/null");
    if (r.status != 0) state.SkipWithError("shell failed");
  }
}
BENCHMARK(BM_ShellMillionLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
