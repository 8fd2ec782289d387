#include "runner/stop.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "platform/async/loop.h"
#include "platform/async/process.h"
#include "platform/file.h"
#include "runner/log.h"

namespace quorvel::stop {
namespace {

int first_signal = 0;
double first_signal_at = 0;  // ev_now of the loop when it came
int signals_seen = 0;
bool is_requested = false;
bool is_forced = false;

// Coroutines waiting for the first or the second signal.
std::deque<std::coroutine_handle<>> waiting_for_request, waiting_for_force;

struct SignalAwaiter {
  std::deque<std::coroutine_handle<>>* queue;
  const bool* reached;
  std::coroutine_handle<> handle;

  bool await_ready() const noexcept { return *reached; }
  void await_suspend(std::coroutine_handle<> h) {
    handle = h;
    queue->push_back(h);
  }
  void await_resume() noexcept { handle = {}; }
  // A cancelled waiter (the loser of a race) takes itself off the queue.
  ~SignalAwaiter() {
    if (!handle) return;
    for (auto it = queue->begin(); it != queue->end(); ++it) {
      if (*it == handle) {
        queue->erase(it);
        break;
      }
    }
  }
};

// Resumes every waiter of `queue`. A resumed coroutine may cancel others, whose awaiters then
// leave the queue themselves: take one at a time.
void wake(std::deque<std::coroutine_handle<>>& queue) {
  while (!queue.empty()) {
    std::coroutine_handle<> h = queue.front();
    queue.pop_front();
    h.resume();
  }
}

const char* name_of(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "SIGTERM";
  }
}

ev_signal term_watcher, int_watcher, hup_watcher;
ev_timer force_timer;

void force() {
  is_forced = true;
  wake(waiting_for_force);
}

void on_force_timer(struct ev_loop* l, ev_timer*, int) {
  // The loop stopped the timer as it expired and took back the reference its start gave,
  // which ev_unref had taken already: it is given back here.
  ev_ref(l);
  if (is_forced) return;
  runner::logger.warning("Still stopping {:g} s after {}: skipping the uploads", kForceAfter,
                         name_of(first_signal));
  force();
}

void on_signal(struct ev_loop* l, ev_signal* w, int) {
  ++signals_seen;
  if (signals_seen == 1) {
    first_signal = w->signum;
    first_signal_at = ev_now(l);
    is_requested = true;
    runner::logger.warning("Received {}: stopping", name_of(w->signum));
    // Like the signal watchers, the timer must not keep the loop alive on its own.
    ev_timer_init(&force_timer, on_force_timer, kForceAfter, 0.0);
    ev_timer_start(l, &force_timer);
    ev_unref(l);
    wake(waiting_for_request);
  } else if (signals_seen == 2 && !is_forced) {
    runner::logger.warning("Received {} again: skipping the uploads", name_of(w->signum));
    force();
  }
}

struct ProcInfo {
  pid_t pid;
  pid_t parent;
  pid_t group;
  char state;
};

// The fields of /proc/PID/stat that matter here; the command name in parentheses may hold
// blanks and parentheses of its own, so the fields are read after its last ')'. A process
// that ends between the listing and the read is no leftover: its file then fails to read
// (ESRCH), which is not an error here.
bool read_stat(pid_t pid, ProcInfo* info) {
  Result<std::string> read = file::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return false;
  const std::string& text = *read;
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  char state = 0;
  long parent = 0, group = 0;
  if (std::sscanf(text.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) != 3) {
    return false;
  }
  *info = ProcInfo{pid, static_cast<pid_t>(parent), static_cast<pid_t>(group), state};
  return true;
}

// Living children of this process, but for the helpers it still holds (`spared`).
std::vector<ProcInfo> leftover_children(const std::vector<pid_t>& spared) {
  std::vector<ProcInfo> found;
  const pid_t self = getpid();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    ProcInfo info{};
    if (!read_stat(static_cast<pid_t>(pid), &info)) continue;
    // A zombie is dead already: the loop reaps it.
    if (info.parent != self || info.state == 'Z') continue;
    if (std::find(spared.begin(), spared.end(), info.pid) != spared.end()) continue;
    found.push_back(info);
  }
  closedir(proc);
  return found;
}

}  // namespace

void install_signal_watchers() {
  struct ev_loop* l = async::loop();
  ev_signal_init(&term_watcher, on_signal, SIGTERM);
  ev_signal_init(&int_watcher, on_signal, SIGINT);
  // A hang-up (the terminal or the session that started the runner went away) would
  // otherwise kill it on the spot, leaving the job's command, container and files behind.
  ev_signal_init(&hup_watcher, on_signal, SIGHUP);
  for (ev_signal* w : {&term_watcher, &int_watcher, &hup_watcher}) {
    ev_signal_start(l, w);
    // The watchers must not keep the loop alive on their own.
    ev_unref(l);
  }
}

bool requested() { return is_requested; }
std::string signal_name() { return first_signal == 0 ? std::string() : name_of(first_signal); }

async::Task<void> until_requested() {
  co_await SignalAwaiter{&waiting_for_request, &is_requested, {}};
}
async::Task<void> until_forced() { co_await SignalAwaiter{&waiting_for_force, &is_forced, {}}; }

async::Task<void> until_end_by() {
  co_await until_requested();
  const double left = first_signal_at + kEndBy - ev_now(async::loop());
  if (left > 0) co_await async::sleep(left);
}

async::Task<void> program_limit() {
  co_await async::race(async::sleep(kProgramLimit), until_end_by());
}

async::Task<void> try_limit() {
  co_await until_requested();
  co_await async::sleep(kTryLimit);
}

bool become_subreaper() { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

async::Task<void> end_leftover_processes() {
  // Killing a process hands its own children to us, so this goes round until none is left.
  // A job forking as fast as it can is outrun by killing whole groups each round: a group that
  // a leftover leads holds nothing but what joined a job's process. A group it has only joined
  // may be ours or another's, so there it is killed alone.
  for (int round = 0; round < 1000; ++round) {
    std::vector<ProcInfo> left = leftover_children(async::Process::held_children());
    if (left.empty()) co_return;
    for (const ProcInfo& p : left) {
      if (p.group == p.pid) ::killpg(p.group, SIGKILL);
      ::kill(p.pid, SIGKILL);
    }
    co_await async::sleep(0.01);
  }
  runner::logger.warning("Processes of the last job would not end");
}

}  // namespace quorvel::stop
