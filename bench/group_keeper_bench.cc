// What a child that leads a process group of its own costs beside a plain child: the runner
// starts every curl, git and command so, and each such group gets its keeper (see
// Process::kill_group). An iteration spawns `true`, waits for it and, for a group, waits until
// the keeper is ready (asleep, waiting for its group's end); then the keeper is ended and
// reaped. Counters:
//   spawn_us         time inside Process::spawn (the loop's thread is busy for it)
//   children_cpu_us  CPU time of the iteration's children (`true`, and the keeper)
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "platform/async/group_keeper.h"
#include "platform/async/process.h"
#include "platform/async/task.h"

namespace {

using quorvel::async::Process;
using quorvel::async::SpawnOptions;
using Clock = std::chrono::steady_clock;

double children_cpu_us() {
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// Whether `pid` sleeps (in the keeper's case: waits for a signal).
bool asleep(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.compare(paren, 3, ") S") == 0;
}

bool reaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

void spawn_true(benchmark::State& state, bool group) {
  SpawnOptions o;
  o.argv = {"true"};
  o.out = quorvel::async::Stdio::null;
  o.err = quorvel::async::Stdio::null;
  o.new_process_group = group ? quorvel::async::group_keeper::launcher() : nullptr;
  double spawn_us = 0;
  double cpu_before = children_cpu_us();
  for (auto _ : state) {
    pid_t keeper = -1;
    {
      auto start = Clock::now();
      auto spawned = Process::spawn(o);
      spawn_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      if (!spawned) {
        state.SkipWithError(spawned.error().c_str());
        return;
      }
      quorvel::async::run(spawned->wait());
      if (group) {
        std::vector<pid_t> held = Process::held_children();
        if (held.size() != 1) {
          state.SkipWithError("no keeper");
          return;
        }
        keeper = held[0];
        while (!asleep(keeper)) {
        }
      }
    }
    while (keeper > 0 && !reaped(keeper)) quorvel::async::run(quorvel::async::sleep(0.0001));
  }
  double n = static_cast<double>(state.iterations());
  state.counters["spawn_us"] = spawn_us / n;
  state.counters["children_cpu_us"] = (children_cpu_us() - cpu_before) / n;
}

void BM_PlainChild(benchmark::State& state) { spawn_true(state, false); }
BENCHMARK(BM_PlainChild)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GroupLeaderWithKeeper(benchmark::State& state) { spawn_true(state, true); }
BENCHMARK(BM_GroupLeaderWithKeeper)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
