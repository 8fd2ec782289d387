#include "runner/leftovers.h"

#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/async/process.h"
#include "platform/file.h"
#include "platform/text.h"
#include "runner/log.h"
#include "runner/stop.h"

namespace quorvel::runner {
namespace {

// What the sweep of a job's leftovers knows of a process.
struct ProcInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = 0;    // as ps shows it: R, S, D, T, t, Z...
  std::string name;  // the command name the kernel keeps (at most 15 bytes)
};

bool is_dead(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// Whether a process can start no other before it is killed: stopped, traced, or asleep in the
// kernel (a vfork's parent waits there for a child that may be stopped). One that slips a
// child through all the same leaves it to the next look.
bool cannot_fork(char state) { return state == 'T' || state == 't' || state == 'D'; }

// The fields of a /proc/PID/stat text that matter here. The command name in parentheses may
// hold blanks and parentheses of its own, so the fields are read after its last ')'.
bool parse_stat(const std::string& text, pid_t pid, ProcInfo* info) {
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  char state = 0;
  long parent = 0;
  if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) != 2) return false;
  *info = ProcInfo{pid, static_cast<pid_t>(parent), state, text.substr(open + 1, close - open - 1)};
  return true;
}

std::string proc_file(pid_t pid, std::string_view what) {
  return fmt::format("/proc/{}/{}", pid, what);
}

// The numbers of the entries of a /proc directory that are processes or threads.
std::vector<pid_t> numbered_entries(const std::string& dir) {
  std::vector<pid_t> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (dirent* entry = readdir(d)) {
    char* end = nullptr;
    long n = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && n > 0) found.push_back(static_cast<pid_t>(n));
  }
  closedir(d);
  return found;
}

// A process whose first thread has ended shows as a zombie while its other threads run on, and
// they can still start processes: its state is then theirs, running if one of them runs.
char state_of_threads(pid_t pid) {
  char state = 'Z';
  for (pid_t tid : numbered_entries(proc_file(pid, "task"))) {
    Result<std::string> read = file::read_file(proc_file(pid, fmt::format("task/{}/stat", tid)));
    ProcInfo thread;
    if (!read || !parse_stat(*read, tid, &thread) || is_dead(thread.state)) continue;
    state = thread.state;
    if (!cannot_fork(state)) break;
  }
  return state;
}

// Every process of the system. One that ends between the listing and the read is left out: its
// file then fails to read (ESRCH), which is no error here.
std::vector<ProcInfo> all_processes() {
  std::vector<ProcInfo> found;
  for (pid_t pid : numbered_entries("/proc")) {
    Result<std::string> read = file::read_file(proc_file(pid, "stat"));
    ProcInfo info;
    if (!read || !parse_stat(*read, pid, &info)) continue;
    if (is_dead(info.state)) info.state = state_of_threads(pid);
    found.push_back(std::move(info));
  }
  return found;
}

// The file name of the program that a process runs (its executable, not its argv[0], which
// it may choose); empty when it cannot be read.
std::string program_of(pid_t pid) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink(proc_file(pid, "exe"), ec);
  return ec ? std::string() : exe.filename().string();
}

// Whether `p` is the conmon of one of `containers`: podman removes those, and a container
// whose conmon is gone can no longer be ended through podman. Only the real conmon program
// counts, with the name of a container the runner still knows (`-n NAME`): neither a process
// that calls itself so nor a conmon that a job started.
bool is_containers_conmon(const ProcInfo& p, const std::set<std::string>& containers) {
  if (containers.empty() || p.name != "conmon" || program_of(p.pid) != "conmon") return false;
  Result<std::string> cmdline = file::read_file(proc_file(p.pid, "cmdline"));
  if (!cmdline) return false;
  std::vector<std::string_view> args = text::split(*cmdline, '\0');
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if ((args[i] == "-n" || args[i] == "--name") && containers.count(std::string(args[i + 1]))) {
      return true;
    }
  }
  return false;
}

// Whether `p` is the pause process of rootless podman, which holds the user namespace of every
// container of the runner's user: ending it would part podman from the containers it runs.
// It starts no process.
bool is_podman_pause(const ProcInfo& p) {
  if (p.name != "catatonit" && p.name != "podman pause") return false;
  const std::string program = program_of(p.pid);
  return program == "catatonit" || program == "podman";
}

// The processes descended from this one that a job left: every descendant, orphans included
// (they come to the runner as its subreaper), but for the helpers the runner still holds
// (`held`) and the conmons of `containers`, each with what it started, and podman's pause
// process.
std::vector<ProcInfo> leftovers(const std::vector<pid_t>& held,
                                const std::set<std::string>& containers) {
  std::vector<ProcInfo> all = all_processes();
  std::unordered_map<pid_t, std::vector<size_t>> children;
  for (size_t i = 0; i < all.size(); ++i) children[all[i].parent].push_back(i);
  std::vector<ProcInfo> found;
  std::vector<pid_t> parents{getpid()};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    auto it = children.find(parent);
    if (it == children.end()) continue;
    for (size_t i : it->second) {
      const ProcInfo& p = all[i];
      if (std::find(held.begin(), held.end(), p.pid) != held.end()) continue;
      if (is_containers_conmon(p, containers)) continue;
      parents.push_back(p.pid);
      if (!is_dead(p.state) && !is_podman_pause(p)) found.push_back(p);
    }
  }
  return found;
}

// How long the sweep gives the signals it sent to take effect before it looks again.
constexpr double kLookAgainAfter = 0.005;

// Ends what leftovers() finds until it finds nothing, or nothing that a signal of the runner's
// can reach (a program that runs as another user, such as a set-user-ID one). `*left` holds
// what the last look found. A chain of processes, each starting the next and ending, hands the
// runner a new orphan for every one it kills: so every process is stopped first (SIGSTOP,
// which no process can catch or block; a stopped process cannot start another), and only once
// a look finds none that can still start one are they all killed.
async::Task<void> sweep(const std::set<std::string>* containers, std::vector<ProcInfo>* left) {
  std::set<pid_t> out_of_reach;
  while (true) {
    *left = leftovers(async::Process::held_children(), *containers);
    bool reachable = false, all_stopped = true;
    for (const ProcInfo& p : *left) {
      if (out_of_reach.count(p.pid)) continue;
      reachable = true;
      if (cannot_fork(p.state)) continue;
      all_stopped = false;
      if (::kill(p.pid, SIGSTOP) != 0 && errno == EPERM) out_of_reach.insert(p.pid);
    }
    if (!reachable) co_return;
    if (all_stopped) {
      for (const ProcInfo& p : *left) ::kill(p.pid, SIGKILL);
    }
    co_await async::sleep(kLookAgainAfter);
  }
}

// "123 (sleep), 124 (sh)" for the first few of `processes`, then how many more there are.
std::string named(const std::vector<ProcInfo>& processes) {
  constexpr size_t kNamed = 10;
  std::string names;
  for (size_t i = 0; i < processes.size() && i < kNamed; ++i) {
    names += fmt::format("{}{} ({})", i == 0 ? "" : ", ", processes[i].pid, processes[i].name);
  }
  if (processes.size() > kNamed) names += fmt::format(" and {} more", processes.size() - kNamed);
  return names;
}

}  // namespace

async::Task<void> end_leftover_processes(std::set<std::string> containers) {
  std::vector<ProcInfo> left;
  co_await async::race(sweep(&containers, &left), stop::program_limit());
  if (left.empty()) co_return;
  // Cut short by its time limit: what the last look found is killed, stopped or not.
  for (const ProcInfo& p : left) ::kill(p.pid, SIGKILL);
  logger.warning("Processes of the last job would not end: {}", named(left));
}

}  // namespace quorvel::runner
