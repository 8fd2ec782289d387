/*
 * Provides the shared libev loop, the driver that turns it until a task finishes, a timed sleep,
 * and a one-shot Event. Event::set only starts the waiter's zero-delay timer, so the waiting
 * coroutine resumes in a later iteration of run_until. An Event holds at most one waiter, and each
 * side clears the other's pointer on destruction.
 */
#include "platform/async/loop.h"

#include <csignal>
#include <new>
#include <stdexcept>
#include <system_error>

#include "platform/async/task.h"
#include "platform/async/watch.h"

namespace quorvel::async {

struct ev_loop* loop() {
  static struct ev_loop* const the_loop = [] {
    std::signal(SIGPIPE, SIG_IGN);
    struct ev_loop* l = ev_default_loop(EVFLAG_AUTO);
    if (l == nullptr) throw std::runtime_error("cannot initialise the libev default loop");
    return l;
  }();
  return the_loop;
}

namespace detail {

void run_until(const bool& finished) {
  struct ev_loop* l = loop();
  while (!finished) {
    bool alive = ev_run(l, EVRUN_ONCE);
    // EVRUN_ONCE returns false once no watcher is active, so an unfinished task could never be
    // resumed; throwing avoids spinning forever.
    if (!finished && !alive) {
      throw std::logic_error("async::run: the task waits for something that can never happen");
    }
  }
}

}  // namespace detail

Task<void> sleep(double seconds) { co_await detail::TimerAwaiter(seconds); }

// The awaiter of Event::wait(). The waiter is resumed by a zero-delay timer, so that set(),
// which may be called from inside a foreign library's callback, never runs coroutine code.
struct Event::Waiter {
  Event* event;
  ev_timer kick;
  std::coroutine_handle<> awaiting;

  explicit Waiter(Event* e) : event(e) {
    ev_timer_init(&kick, &Waiter::fired, 0.0, 0.0);
    kick.data = this;
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() {
    ev_timer_stop(loop(), &kick);
    if (event != nullptr && event->waiter_ == this) event->waiter_ = nullptr;
  }
  bool await_ready() const noexcept { return event->set_; }
  void await_suspend(std::coroutine_handle<> h) {
    if (event->waiter_ != nullptr) throw std::logic_error("async::Event: already has a waiter");
    awaiting = h;
    event->waiter_ = this;
  }
  void await_resume() const noexcept {}
  static void fired(struct ev_loop*, ev_timer* w, int) {
    auto* self = static_cast<Waiter*>(w->data);
    // Unlinked before resuming, since the resumed coroutine may destroy this Waiter.
    if (self->event != nullptr && self->event->waiter_ == self) self->event->waiter_ = nullptr;
    self->awaiting.resume();
  }
};

// Creates the loop early, so set() can start timers.
Event::Event() { loop(); }

Event::~Event() {
  if (waiter_ != nullptr) waiter_->event = nullptr;
}

void Event::set() {
  // Set is final: later waits see set_ and complete without suspending.
  if (set_) return;
  set_ = true;
  if (waiter_ != nullptr) ev_timer_start(loop(), &waiter_->kick);
}

Task<void> Event::wait() { co_await Waiter(this); }

}  // namespace quorvel::async
