// A one-shot job of 20 commands printing 1,000 lines each, run by the runner program against
// the fake forge, beside the same 20 commands run with `sh -c` directly. Counters: the curl
// processes the runner started per job (each makes exactly one request to the forge) and the
// log uploads among them.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fake_forge.h"
#include "tests/support/subprocess.h"

namespace {

using quorvel::testing::FakeForge;
using quorvel::testing::FakeJob;
using quorvel::testing::RunOptions;
using quorvel::testing::TempDir;

constexpr int kCommands = 20;

std::vector<std::string> commands() {
  std::vector<std::string> list;
  for (int i = 0; i < kCommands; ++i) {
    list.push_back(fmt::format("seq -f 'step {} line %g of the build output' 1000", i));
  }
  return list;
}

void BM_RunnerOneShot(benchmark::State& state) {
  FakeForge forge;
  TempDir work;
  std::string commit = forge.add_repo("bench/app", {{"README", "bench\n"}});
  std::string list;
  for (const auto& c : commands()) list += (list.empty() ? "\"" : ",\"") + c + "\"";
  std::int64_t id = 0;
  double curls = 0, uploads = 0;
  for (auto _ : state) {
    ++id;
    state.PauseTiming();
    forge.add_job(FakeJob{id, "claim",
                          fmt::format(R"({{"job_run_id":{},"job_name":"bench","commit":"{}",)"
                                      R"("commands":[{}],"timeout_seconds":60,)"
                                      R"("claim_token":"claim","repo_id":"bench/app"}})",
                                      id, commit, list)},
                  false);
    forge.clear_requests();
    RunOptions o;
    o.argv = {RUNNER_BIN};
    o.env_set = {{"QUORVEL_FORGE_URL", forge.url()},
                 {"QUORVEL_WORK_DIR", work.path()},
                 {"QUORVEL_JOB_ID", std::to_string(id)},
                 {"QUORVEL_CLAIM_TOKEN", "claim"}};
    state.ResumeTiming();
    auto r = quorvel::testing::run(o);
    state.PauseTiming();
    if (r.status != 0) state.SkipWithError(("runner failed: " + r.err).c_str());
    // git's own requests (the clone over dumb HTTP) are not curl's.
    for (const auto& req : forge.requests()) curls += req.path.starts_with("/api/v1/") ? 1 : 0;
    uploads += static_cast<double>(forge.logs(id).size());
    state.ResumeTiming();
  }
  state.counters["curl_processes"] = benchmark::Counter(curls, benchmark::Counter::kAvgIterations);
  state.counters["log_uploads"] = benchmark::Counter(uploads, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RunnerOneShot)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ShDirect(benchmark::State& state) {
  TempDir work;
  const auto list = commands();
  for (auto _ : state) {
    for (const auto& c : list) {
      RunOptions o;
      o.argv = {"sh", "-c", c};
      o.cwd = work.path();
      auto r = quorvel::testing::run(o);
      benchmark::DoNotOptimize(r.out.size());
    }
  }
}
BENCHMARK(BM_ShDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
