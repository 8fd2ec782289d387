// Awaiters that suspend a coroutine on one libev watcher. Each lives in the awaiting frame and
// stops its watcher in its destructor, so destroying a suspended frame (a cancelled race arm)
// leaves nothing behind that could call into freed memory.
#pragma once

#include <ev.h>

#include <coroutine>

#include "platform/async/loop.h"

namespace quorvel::async::detail {

// Resumes the awaiting coroutine once `fd` is ready for `events` (EV_READ or EV_WRITE).
class IoAwaiter {
 public:
  IoAwaiter(int fd, int events) { ev_io_init(&watcher_, &IoAwaiter::ready, fd, events); }
  IoAwaiter(const IoAwaiter&) = delete;
  IoAwaiter& operator=(const IoAwaiter&) = delete;
  ~IoAwaiter() { ev_io_stop(loop(), &watcher_); }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) noexcept {
    awaiting_ = awaiting;
    watcher_.data = this;
    ev_io_start(loop(), &watcher_);
  }
  void await_resume() const noexcept {}

 private:
  static void ready(struct ev_loop* l, ev_io* w, int) {
    auto* self = static_cast<IoAwaiter*>(w->data);
    ev_io_stop(l, w);
    // The resumed coroutine may destroy this awaiter: touch nothing after resume().
    self->awaiting_.resume();
  }
  ev_io watcher_;
  std::coroutine_handle<> awaiting_;
};

// Resumes the awaiting coroutine after `seconds`, counted from now.
class TimerAwaiter {
 public:
  explicit TimerAwaiter(double seconds) {
    ev_timer_init(&watcher_, &TimerAwaiter::fired, seconds > 0 ? seconds : 0.0, 0.0);
  }
  TimerAwaiter(const TimerAwaiter&) = delete;
  TimerAwaiter& operator=(const TimerAwaiter&) = delete;
  ~TimerAwaiter() { ev_timer_stop(loop(), &watcher_); }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) noexcept {
    awaiting_ = awaiting;
    watcher_.data = this;
    // The loop's cached time goes stale while nothing runs it (blocking work before run());
    // refresh it so the delay counts from now.
    ev_now_update(loop());
    ev_timer_start(loop(), &watcher_);
  }
  void await_resume() const noexcept {}

 private:
  static void fired(struct ev_loop*, ev_timer* w, int) {
    auto* self = static_cast<TimerAwaiter*>(w->data);
    self->awaiting_.resume();
  }
  ev_timer watcher_;
  std::coroutine_handle<> awaiting_;
};

}  // namespace quorvel::async::detail
