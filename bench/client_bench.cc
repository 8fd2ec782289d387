// Whole-process cost of the client against the fake forge on loopback: `quorvel auth whoami`
// beside `curl -s` fetching the same URL (the floor for one HTTP request from a fresh
// process), and `quorvel --version` beside `curl --version` (start-up alone). Each benchmark
// reports the child's peak resident memory (max_rss_kib).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/fake_forge.h"
#include "tests/support/subprocess.h"

extern char** environ;

namespace {

using quorvel::testing::FakeForge;
using quorvel::testing::TempDir;

struct Env {
  FakeForge forge;
  TempDir home;
  std::vector<std::string> vars;
  Env() {
    quorvel::testing::sh("mkdir -p '" + home.path() + "/quorvel'");
    quorvel::testing::write_file(home.path() + "/quorvel/config.toml",
                                 "[default]\nserver = \"b\"\n\n[server.b]\nurl = \"" + forge.url() +
                                     "\"\naccess_key_id = \"" + FakeForge::kApiKeyId +
                                     "\"\nsecret_key = \"" + FakeForge::kApiSecret + "\"\n");
    vars = {"XDG_CONFIG_HOME=" + home.path(), "HOME=" + home.path(), "PATH=/usr/bin:/bin"};
  }
};

Env& env() {
  static Env e;
  return e;
}

// Runs a program with output to /dev/null; returns its peak RSS in KiB (-1 on failure).
long run_once(const std::vector<std::string>& argv, const std::vector<std::string>& vars) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return ru.ru_maxrss;
}

void measure(benchmark::State& state, const std::vector<std::string>& argv) {
  long peak = 0;
  for (auto _ : state) {
    long rss = run_once(argv, env().vars);
    if (rss < 0) {
      state.SkipWithError("the program failed");
      break;
    }
    peak = std::max(peak, rss);
  }
  state.counters["max_rss_kib"] = static_cast<double>(peak);
}

void BM_QuorvelWhoami(benchmark::State& state) { measure(state, {QUORVEL_BIN, "auth", "whoami"}); }
void BM_CurlSameUrl(benchmark::State& state) {
  measure(state, {"curl", "-s", "-o", "/dev/null", env().forge.url() + "/api/v1/user"});
}
void BM_QuorvelVersion(benchmark::State& state) { measure(state, {QUORVEL_BIN, "--version"}); }
void BM_CurlVersion(benchmark::State& state) { measure(state, {"curl", "--version"}); }

BENCHMARK(BM_QuorvelWhoami)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CurlSameUrl)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_QuorvelVersion)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CurlVersion)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
