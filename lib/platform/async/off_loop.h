// Blocking work beside the event loop. Unpacking an archive or removing a tree of a few hundred
// thousand files takes seconds, and the loop must go on serving heartbeats, uploads and
// signals meanwhile.
//
// The work runs on a thread of its own that shares nothing with the loop but the work's own
// inputs, its result and a cancel flag; once done it wakes the loop (ev_async) and the
// awaiting coroutine goes on there. Every coroutine still runs on the loop thread, and nothing
// takes a lock. A forked child would do too, but its result would have to come back through a
// pipe, it would be one more process that the end-of-job sweep has to spare, and it would hold
// a copy of the runner's memory, tokens included, for as long as it runs; a thread needs none
// of that, and a flag is enough to stop it.
//
// The worker has a working directory and umask of its own (unshare CLONE_FS), so work that
// changes directory does not move the children the loop starts meanwhile; it blocks every
// signal, so signals reach the loop thread. Cancelling the awaiting task (the loser of a race)
// raises the flag and waits for the work to return: work that looks at the flag between its
// steps ends within a step, and none outlives its task. Where no thread can be had (a process
// limit), the work runs on the loop thread instead, to its end.
//
// GCC 12 frees twice the captures of a lambda written as a temporary inside a co_await
// expression: build the work in an ordinary function that returns off_loop's task.
#pragma once

#include <ev.h>

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/async/task.h"

namespace quorvel::async {

// Work for off_loop: it may look at `cancelled` between steps and return early once it is set.
template <class T>
using Work = std::function<T(const std::atomic<bool>& cancelled)>;

namespace detail {

// Awaited by off_loop: runs `work` on a worker thread and resumes the awaiting coroutine once
// it has returned. Must not be moved once awaited.
class OffLoopAwaiter {
 public:
  explicit OffLoopAwaiter(Work<void> work);
  OffLoopAwaiter(const OffLoopAwaiter&) = delete;
  OffLoopAwaiter& operator=(const OffLoopAwaiter&) = delete;
  ~OffLoopAwaiter();

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> awaiting);
  void await_resume() const noexcept {}

 private:
  static void woken(struct ev_loop* l, ev_async* w, int);
  void worker() noexcept;

  Work<void> work_;
  struct ev_loop* loop_;
  ev_async wake_;
  std::thread thread_;
  std::coroutine_handle<> awaiting_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> finished_{false};
  bool ran_ = false;  // written by the worker before `finished_`
};

// Where the worker leaves the work's value or exception.
template <class T>
struct OffLoopSlot {
  std::optional<Value<T>> value;
  std::exception_ptr error;
};

// `work` made to leave its value or exception in `into`. An ordinary function: GCC 12 frees
// twice the captures of a lambda that is a temporary inside a coroutine's co_await.
template <class T>
Work<void> filling(Work<T> work, OffLoopSlot<T>* into) {
  return [into, work = std::move(work)](const std::atomic<bool>& cancelled) {
    try {
      if constexpr (std::is_void_v<T>) {
        work(cancelled);
        into->value.emplace();
      } else {
        into->value.emplace(work(cancelled));
      }
    } catch (...) {
      into->error = std::current_exception();
    }
  };
}

}  // namespace detail

// Runs `work` off the loop thread and completes with its value, or rethrows its exception.
template <class T>
Task<T> off_loop(Work<T> work) {
  // On the heap: the frame keeps only a pointer. Declared before the awaiter, which joins the
  // worker, so it outlives the worker's last write.
  auto slot = std::make_unique<detail::OffLoopSlot<T>>();
  detail::OffLoopAwaiter awaiter(detail::filling(std::move(work), slot.get()));
  co_await awaiter;
  if (slot->error) std::rethrow_exception(slot->error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*slot->value);
}

}  // namespace quorvel::async
