// Whole-process cost of the client against the fake forge on loopback: `quorvel auth whoami`
// beside `curl -s` fetching the same URL (the floor for one HTTP request from a fresh
// process), and `quorvel --version` beside `curl --version` (start-up alone). Each benchmark
// reports the child's peak resident memory (max_rss_kib), measured once through GNU time:
// a child spawned straight from this process would count this process's own memory too,
// since Linux carries the old image's peak across exec.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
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

// Runs a program with output to /dev/null; returns false when it fails.
bool run_once(const std::vector<std::string>& argv, const std::vector<std::string>& vars) {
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
  if (rc != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The program's peak resident memory in KiB, as GNU time reports it; -1 when unknown.
double peak_rss_kib(const std::vector<std::string>& argv) {
  TempDir dir;
  std::string report = dir.path() + "/rss";
  quorvel::testing::RunOptions o;
  o.argv = {"/usr/bin/time", "-f", "%M", "-o", report};
  o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  o.clear_env = true;
  for (const auto& v : env().vars) {
    auto eq = v.find('=');
    o.env_set.emplace_back(v.substr(0, eq), v.substr(eq + 1));
  }
  if (quorvel::testing::run(o).status != 0) return -1;
  try {
    return std::stod(quorvel::testing::read_file(report));
  } catch (const std::exception&) {
    return -1;
  }
}

void measure(benchmark::State& state, const std::vector<std::string>& argv) {
  for (auto _ : state) {
    if (!run_once(argv, env().vars)) {
      state.SkipWithError("the program failed");
      break;
    }
  }
  state.counters["max_rss_kib"] = peak_rss_kib(argv);
}

void BM_QuorvelWhoami(benchmark::State& state) { measure(state, {QUORVEL_BIN, "auth", "whoami"}); }
void BM_CurlSameUrl(benchmark::State& state) {
  measure(state, {"curl", "-s", "-o", "/dev/null", env().forge.url() + "/api/v1/user"});
}
void BM_QuorvelVersion(benchmark::State& state) { measure(state, {QUORVEL_BIN, "--version"}); }
void BM_CurlVersion(benchmark::State& state) { measure(state, {"curl", "--version"}); }

BENCHMARK(BM_QuorvelWhoami)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CurlSameUrl)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_QuorvelVersion)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CurlVersion)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
