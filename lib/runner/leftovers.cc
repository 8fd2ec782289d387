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
#include <unordered_set>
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
  pid_t group = 0;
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
  long parent = 0, group = 0;
  if (std::sscanf(text.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) != 3) {
    return false;
  }
  *info = ProcInfo{pid, static_cast<pid_t>(parent), static_cast<pid_t>(group), state,
                   text.substr(open + 1, close - open - 1)};
  return true;
}

std::string proc_file(pid_t pid, std::string_view what) {
  return fmt::format("/proc/{}/{}", pid, what);
}

// The number of a /proc directory entry that is a process or a thread, or 0.
pid_t number_of(const dirent* entry) {
  char* end = nullptr;
  long n = std::strtol(entry->d_name, &end, 10);
  return end != entry->d_name && *end == '\0' && n > 0 ? static_cast<pid_t>(n) : 0;
}

// Reads /proc/PID/stat, or /proc/PID/task/TID/stat with `tid`. A process that ends between the
// listing and the read is left out: its file then fails to read (ESRCH), which is no error here.
bool read_stat(pid_t pid, ProcInfo* info, pid_t tid = 0) {
  Result<std::string> read = file::read_file(
      tid == 0 ? proc_file(pid, "stat") : proc_file(pid, fmt::format("task/{}/stat", tid)));
  return read && parse_stat(*read, tid == 0 ? pid : tid, info);
}

// A process whose first thread has ended shows as a zombie while its other threads run on, and
// they can still start processes: its state is then theirs, running if one of them runs.
char state_of_threads(pid_t pid) {
  char state = 'Z';
  DIR* tasks = opendir(proc_file(pid, "task").c_str());
  if (tasks == nullptr) return state;
  while (const dirent* entry = readdir(tasks)) {
    ProcInfo thread;
    const pid_t tid = number_of(entry);
    if (tid == 0 || !read_stat(pid, &thread, tid) || is_dead(thread.state)) continue;
    state = thread.state;
    if (!cannot_fork(state)) break;
  }
  closedir(tasks);
  return state;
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

// Sends `sig` to a process of a job's, and to the group it leads: a group that a job's process
// leads holds nothing but the job's (only processes of its session can join it, and the runner
// moves none of its own there). A signal to a group also reaches the child of a fork under way
// in it, which a signal to the process alone would miss. Fails as kill() does when no process
// could be sent it.
int signal_leftover(const ProcInfo& p, int sig) {
  const int to_group = p.group == p.pid ? ::killpg(p.pid, sig) : -1;
  const int to_process = ::kill(p.pid, sig);
  return to_group == 0 ? 0 : to_process;
}

// One look at what a job left, stopping each process found that can still start another.
class Look {
 public:
  Look(const std::set<std::string>* containers, std::set<pid_t>* out_of_reach)
      : containers_(containers), out_of_reach_(out_of_reach) {}

  // Every living descendant of this process, orphans included (they come to the runner as its
  // subreaper), but for the helpers the runner still holds, the conmons of `containers`, each
  // with what it started, and podman's pause process; with the state each had when read.
  // /proc is read as it is listed, in the order of the numbers, and each process is stopped
  // as soon as it is known for a descendant: one it started all the same has a higher number
  // and comes later in the same look (but where the numbers wrap around).
  std::vector<ProcInfo> take() {
    held_ = async::Process::held_children();
    tree_ = {getpid()};
    found_.clear();
    std::vector<ProcInfo> unplaced;  // read before their parent was known
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found_;
    while (const dirent* entry = readdir(proc)) {
      ProcInfo p;
      const pid_t pid = number_of(entry);
      if (pid == 0 || !read_stat(pid, &p)) continue;
      if (tree_.count(p.parent)) {
        place(std::move(p));
      } else {
        unplaced.push_back(std::move(p));
      }
    }
    closedir(proc);
    for (bool placed = true; placed;) {
      placed = false;
      for (ProcInfo& p : unplaced) {
        if (p.pid == 0 || !tree_.count(p.parent)) continue;
        place(std::exchange(p, ProcInfo{}));
        placed = true;
      }
    }
    return std::move(found_);
  }

 private:
  void place(ProcInfo p) {
    if (std::find(held_.begin(), held_.end(), p.pid) != held_.end()) return;
    if (is_containers_conmon(p, *containers_)) return;
    tree_.insert(p.pid);
    if (is_dead(p.state)) p.state = state_of_threads(p.pid);
    if (is_dead(p.state) || is_podman_pause(p)) return;
    if (!cannot_fork(p.state) && !out_of_reach_->count(p.pid) && signal_leftover(p, SIGSTOP) != 0 &&
        errno == EPERM) {
      out_of_reach_->insert(p.pid);
    }
    found_.push_back(std::move(p));
  }

  const std::set<std::string>* containers_;
  std::set<pid_t>* out_of_reach_;
  std::vector<pid_t> held_;
  std::unordered_set<pid_t> tree_;  // this process and the descendants found so far
  std::vector<ProcInfo> found_;
};

// How long the sweep gives the signals it sent to take effect before it looks again.
constexpr double kLookAgainAfter = 0.005;

// Ends what a Look finds until it finds nothing, or nothing that a signal of the runner's can
// reach (a program that runs as another user). `*left` holds what the last look found. A chain
// of processes, each starting the next and ending, hands the runner a new orphan for every one
// it kills: so every process is stopped first (SIGSTOP, which no process can catch or block; a
// stopped process cannot start another), and only once a look finds all of them stopped are
// they killed.
async::Task<void> sweep(const std::set<std::string>* containers, std::vector<ProcInfo>* left) {
  std::set<pid_t> out_of_reach;
  Look look(containers, &out_of_reach);
  while (true) {
    *left = look.take();
    bool reachable = false, all_stopped = true;
    for (const ProcInfo& p : *left) {
      if (out_of_reach.count(p.pid)) continue;
      reachable = true;
      all_stopped = all_stopped && cannot_fork(p.state);
    }
    if (!reachable) co_return;
    if (all_stopped) {
      for (const ProcInfo& p : *left) signal_leftover(p, SIGKILL);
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
  // Cut short by its time limit, or left with processes that no signal of the runner's reaches:
  // what the last look found is killed, stopped or not, and named.
  for (const ProcInfo& p : left) signal_leftover(p, SIGKILL);
  logger.warning("Processes of the last job would not end: {}", named(left));
}

}  // namespace quorvel::runner
