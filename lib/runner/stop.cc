#include "runner/stop.h"

#include <signal.h>
#include <sys/prctl.h>

#include <coroutine>
#include <deque>

#include "platform/async/loop.h"
#include "runner/log.h"

namespace quorvel::stop {
namespace {

Limits in_force;
// Whether a Watch is in place, and whether the signals were ever taken: they stay taken for the
// rest of the process, so that one that comes while the runner exits cannot kill it.
bool watching = false;
bool signals_taken = false;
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
  runner::logger.warning("Still stopping {:g} s after {}: skipping the uploads",
                         in_force.force_after, name_of(first_signal));
  force();
}

void on_signal(struct ev_loop* l, ev_signal* w, int) {
  if (!watching) return;
  ++signals_seen;
  if (signals_seen == 1) {
    first_signal = w->signum;
    first_signal_at = ev_now(l);
    is_requested = true;
    runner::logger.warning("Received {}: stopping", name_of(w->signum));
    // Like the signal watchers, the timer must not keep the loop alive on its own.
    ev_timer_init(&force_timer, on_force_timer, in_force.force_after, 0.0);
    ev_timer_start(l, &force_timer);
    ev_unref(l);
    wake(waiting_for_request);
  } else if (signals_seen == 2 && !is_forced) {
    runner::logger.warning("Received {} again: skipping the uploads", name_of(w->signum));
    force();
  }
}

}  // namespace

Watch::Watch(Limits limits) {
  in_force = limits;
  watching = true;
  if (signals_taken) return;
  signals_taken = true;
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

Watch::~Watch() {
  if (ev_is_active(&force_timer)) {
    // It gives back the reference its start took before it stops.
    ev_ref(async::loop());
    ev_timer_stop(async::loop(), &force_timer);
  }
  watching = false;
  in_force = Limits{};
  first_signal = 0;
  first_signal_at = 0;
  signals_seen = 0;
  is_requested = false;
  is_forced = false;
}

const Limits& limits() { return in_force; }

bool requested() { return is_requested; }
std::string signal_name() { return first_signal == 0 ? std::string() : name_of(first_signal); }

async::Task<void> until_requested() {
  co_await SignalAwaiter{&waiting_for_request, &is_requested, {}};
}
async::Task<void> until_forced() { co_await SignalAwaiter{&waiting_for_force, &is_forced, {}}; }

async::Task<void> until_end_by() {
  co_await until_requested();
  const double left = first_signal_at + in_force.end_by - ev_now(async::loop());
  if (left > 0) co_await async::sleep(left);
}

async::Task<void> program_limit() {
  co_await async::race(async::sleep(in_force.program_limit), until_end_by());
}

async::Task<void> try_limit() {
  co_await until_requested();
  co_await async::sleep(in_force.try_limit);
}

bool become_subreaper() { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

}  // namespace quorvel::stop
