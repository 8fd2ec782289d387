#include "platform/async/off_loop.h"

#include <sched.h>
#include <signal.h>

#include <system_error>

#include "platform/async/loop.h"

namespace quorvel::async::detail {

OffLoopAwaiter::OffLoopAwaiter(Work<void> work) : work_(std::move(work)), loop_(loop()) {
  ev_async_init(&wake_, &OffLoopAwaiter::woken);
  wake_.data = this;
}

OffLoopAwaiter::~OffLoopAwaiter() {
  if (thread_.joinable()) {
    cancelled_.store(true);
    thread_.join();
  }
  ev_async_stop(loop_, &wake_);
}

bool OffLoopAwaiter::await_suspend(std::coroutine_handle<> awaiting) {
  awaiting_ = awaiting;
  // Started before the worker, so that its wake-up cannot be missed; it also keeps the loop
  // alive while the work runs.
  ev_async_start(loop_, &wake_);
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &saved);  // the worker starts with this mask
  try {
    thread_ = std::thread([this] { worker(); });
  } catch (const std::system_error&) {
    // No thread to be had: the work runs below, holding the loop up.
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (thread_.joinable()) return true;
  ev_async_stop(loop_, &wake_);
  work_(cancelled_);
  return false;
}

void OffLoopAwaiter::worker() noexcept {
  // Without a working directory of its own the work could move the loop's children: it is
  // then left to the loop thread.
  if (::unshare(CLONE_FS) == 0) {
    work_(cancelled_);
    ran_ = true;
  }
  finished_.store(true, std::memory_order_release);
  ev_async_send(loop_, &wake_);
}

void OffLoopAwaiter::woken(struct ev_loop* l, ev_async* w, int) {
  auto* self = static_cast<OffLoopAwaiter*>(w->data);
  if (!self->finished_.load(std::memory_order_acquire)) return;
  ev_async_stop(l, w);
  self->thread_.join();
  if (!self->ran_) self->work_(self->cancelled_);
  // The resumed coroutine may destroy this awaiter: touch nothing after resume().
  self->awaiting_.resume();
}

}  // namespace quorvel::async::detail
