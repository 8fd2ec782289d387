// Cooperative tasks on the libev default loop: one thread, no locks.
//
// A Task<T> is a lazily started C++20 coroutine. Awaiting it starts it and resumes the awaiter
// with its value, or rethrows the exception that escaped it. An empty task (default-constructed
// or moved from) has nothing to start: awaiting it, running it, or handing it to race() or
// when_all() throws std::logic_error. Destroying a Task destroys its frame; a task suspended
// inside nested tasks is torn down from the outside in, and every awaiter that holds a libev
// watcher stops it in its destructor. That is how race() cancels its loser: no flag to poll, no
// callback that can fire into a dead frame.
//
// GCC 12 miscompiles a braced list of string literals written as a temporary inside a
// coroutine body, such as an argument vector {"git", "clone", url} handed straight to an
// awaited call: build the list in an ordinary function, or in a named variable before the
// co_await.
#pragma once

#include <array>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/async/frame_pool.h"

namespace quorvel::async {

template <class T = void>
class Task;

namespace detail {

// The value a task of T yields where a value is needed (race, when_all): void becomes monostate.
template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

struct PromiseBase;

[[noreturn]] inline void throw_empty_task() {
  throw std::logic_error(
      "async::Task: awaited or run while empty (default-constructed or moved from)");
}

// Told when a task that was started without an awaiting coroutine (by run, race or when_all)
// reaches its end. Returns the coroutine to resume next (noop_coroutine for none).
class Completion {
 public:
  virtual std::coroutine_handle<> done(PromiseBase& promise,
                                       std::coroutine_handle<> task) noexcept = 0;

 protected:
  ~Completion() = default;
};

struct PromiseBase {
  std::coroutine_handle<> continuation;
  Completion* completion = nullptr;
  std::exception_ptr error;
  // True while the awaiting coroutine is still inside the call that started this task. An end
  // reached then must not resume the awaiter: it simply returns to it, and the awaiter goes on
  // without suspending. Resuming it from here instead would nest one more call per awaited
  // task wherever the compiler does not turn the hand-over into a jump (unoptimised builds),
  // so a loop over tasks that end at once would grow the stack without bound.
  bool awaiter_starting = false;

  static void* operator new(std::size_t size) { return allocate_frame(size); }
  static void operator delete(void* frame, std::size_t size) noexcept { free_frame(frame, size); }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      PromiseBase& promise = self.promise();
      if (promise.completion != nullptr) return promise.completion->done(promise, self);
      if (promise.awaiter_starting) return std::noop_coroutine();
      if (promise.continuation) return promise.continuation;
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };

  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U = T>
  requires std::is_convertible_v<U&&, T>
  void return_value(U&& v) { value.emplace(std::forward<U>(v)); }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
  Value<T> take_value() { return take(); }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
  std::monostate take_value() {
    take();
    return {};
  }
};

// A coroutine that returns `value` as soon as it is started: the frame that a ready task is
// given when it must be started like any other.
template <class T>
Task<T> coroutine_returning(Value<T> value) {
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return std::move(value);
  }
}

// Gives run/race/when_all access to a task's frame.
struct TaskAccess {
  // Gives a ready task a frame of its own, so that it can be started like any other.
  template <class T>
  static Task<T>& materialize(Task<T>& task) {
    if (task.ready_) task = coroutine_returning<T>(task.take_ready());
    return task;
  }
  template <class T>
  static std::coroutine_handle<Promise<T>> handle(const Task<T>& task) noexcept {
    return task.handle_;
  }
};

// Throws std::logic_error unless every task holds a coroutine or a ready value.
template <class... T>
void require_nonempty(const Task<T>&... tasks) {
  if (!(static_cast<bool>(tasks) && ...)) throw_empty_task();
}

// Starts a task so that its end is reported to `completion` instead of an awaiting coroutine.
template <class T>
void start(Task<T>& task, Completion& completion) {
  require_nonempty(task);
  auto h = TaskAccess::handle(TaskAccess::materialize(task));
  h.promise().completion = &completion;
  h.resume();
}

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using value_type = T;

  Task() noexcept = default;
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {
    if (other.ready_) emplace_ready(other.take_ready());
  }
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
      if (other.ready_) emplace_ready(other.take_ready());
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  // A task already finished with the value built from `args`: awaiting it costs no coroutine
  // frame, which matters on hot paths (a line that is already buffered).
  template <class... Args>
  static Task ready(Args&&... args) {
    Task task;
    task.emplace_ready(std::forward<Args>(args)...);
    return task;
  }

  // True while the task holds a coroutine or a ready value (not moved from).
  explicit operator bool() const noexcept { return handle_ || ready_; }

  struct Awaiter {
    Task* task;
    bool await_ready() const noexcept { return task->ready_ || task->handle_.done(); }
    bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
      auto& promise = task->handle_.promise();
      promise.continuation = awaiting;
      promise.awaiter_starting = true;
      task->handle_.resume();
      if (task->handle_.done()) return false;  // ended at once: go on without suspending
      promise.awaiter_starting = false;        // suspended: its end resumes the awaiter
      return true;
    }
    T await_resume() {
      if (task->ready_) {
        if constexpr (std::is_void_v<T>) {
          return;
        } else {
          return std::move(task->ready_value());
        }
      }
      return task->handle_.promise().take();
    }
  };
  // Starts the task and resumes the awaiter with its value or its exception.
  Awaiter operator co_await() & { return awaiter(); }
  Awaiter operator co_await() && { return awaiter(); }

 private:
  friend struct detail::TaskAccess;
  friend promise_type;
  using Ready = detail::Value<T>;
  Awaiter awaiter() {
    if (!*this) detail::throw_empty_task();
    return Awaiter{this};
  }
  explicit Task(std::coroutine_handle<promise_type> h) noexcept : handle_(h) {}
  // The ready value lives in raw storage with a flag rather than in a std::optional: GCC 12
  // reports a moved std::optional inside coroutine frames as maybe-uninitialized.
  template <class... Args>
  void emplace_ready(Args&&... args) {
    ::new (static_cast<void*>(ready_storage_)) Ready(std::forward<Args>(args)...);
    ready_ = true;
  }
  Ready& ready_value() noexcept { return *std::launder(reinterpret_cast<Ready*>(ready_storage_)); }
  // Moves the ready value out and ends its life here.
  Ready take_ready() {
    Ready value(std::move(ready_value()));
    drop_ready();
    return value;
  }
  void drop_ready() noexcept {
    if (ready_) {
      ready_value().~Ready();
      ready_ = false;
    }
  }
  void reset() noexcept {
    if (handle_) std::exchange(handle_, {}).destroy();
    drop_ready();
  }

  std::coroutine_handle<promise_type> handle_;
  bool ready_ = false;
  alignas(Ready) unsigned char ready_storage_[sizeof(Ready)];
};

namespace detail {

template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// Runs loop iterations until `finished` is set; throws std::logic_error when no watcher is
// left that could ever set it (the task waits for something that cannot happen).
void run_until(const bool& finished);

struct RunCompletion final : Completion {
  bool finished = false;
  std::coroutine_handle<> done(PromiseBase&, std::coroutine_handle<>) noexcept override {
    finished = true;
    return std::noop_coroutine();
  }
};

// Awaited inside race(): starts both tasks, resumes the racing coroutine when the first ends
// and destroys the other one there and then.
template <class A, class B>
class RaceAwaiter {
 public:
  // Both tasks are checked before either starts.
  RaceAwaiter(Task<A> a, Task<B> b) : a_(std::move(a)), b_(std::move(b)) {
    require_nonempty(a_, b_);
  }
  RaceAwaiter(const RaceAwaiter&) = delete;
  RaceAwaiter& operator=(const RaceAwaiter&) = delete;

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> parent) {
    parent_ = parent;
    // A task that ends before its first suspension reports while we are still starting: the
    // parent is then not suspended yet, so it must continue by returning false, not be resumed.
    start(a_, arm_a_);
    if (winner_ < 0) start(b_, arm_b_);
    starting_ = false;
    return winner_ < 0;
  }
  std::variant<Value<A>, Value<B>> await_resume() {
    if (winner_ == 0) {
      b_ = Task<B>();
      return std::variant<Value<A>, Value<B>>(std::in_place_index<0>,
                                              TaskAccess::handle(a_).promise().take_value());
    }
    a_ = Task<A>();
    return std::variant<Value<A>, Value<B>>(std::in_place_index<1>,
                                            TaskAccess::handle(b_).promise().take_value());
  }

 private:
  struct Arm final : Completion {
    RaceAwaiter* self;
    int index;
    Arm(RaceAwaiter* s, int i) : self(s), index(i) {}
    std::coroutine_handle<> done(PromiseBase&, std::coroutine_handle<>) noexcept override {
      return self->arm_done(index);
    }
  };
  std::coroutine_handle<> arm_done(int index) noexcept {
    // Only the first end counts; the loser is destroyed before it could report.
    if (winner_ >= 0) return std::noop_coroutine();
    winner_ = index;
    if (starting_) return std::noop_coroutine();
    return parent_;
  }

  Task<A> a_;
  Task<B> b_;
  Arm arm_a_{this, 0};
  Arm arm_b_{this, 1};
  std::coroutine_handle<> parent_;
  int winner_ = -1;
  bool starting_ = true;
};

// Awaited inside when_all(): starts every task in order and resumes the waiting coroutine when
// all have ended, or as soon as one fails (the others are then destroyed).
template <class... T>
class WhenAllAwaiter {
 public:
  static constexpr std::size_t kCount = sizeof...(T);

  explicit WhenAllAwaiter(Task<T>... tasks) : tasks_(std::move(tasks)...) {
    std::apply([](const auto&... t) { require_nonempty(t...); }, tasks_);
    for (std::size_t i = 0; i < kCount; ++i) arms_[i] = Arm{this, i};
  }
  WhenAllAwaiter(const WhenAllAwaiter&) = delete;
  WhenAllAwaiter& operator=(const WhenAllAwaiter&) = delete;

  bool await_ready() const noexcept { return kCount == 0; }
  bool await_suspend(std::coroutine_handle<> parent) {
    parent_ = parent;
    start_all(std::index_sequence_for<T...>{});
    starting_ = false;
    return !finished();
  }
  std::tuple<Value<T>...> await_resume() {
    if (failed_ != kNone) {
      std::exception_ptr error = errors_[failed_];
      tasks_ = std::tuple<Task<T>...>();
      std::rethrow_exception(error);
    }
    return take_all(std::index_sequence_for<T...>{});
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Arm final : Completion {
    WhenAllAwaiter* self = nullptr;
    std::size_t index = 0;
    Arm() = default;
    Arm(WhenAllAwaiter* s, std::size_t i) : self(s), index(i) {}
    std::coroutine_handle<> done(PromiseBase& promise, std::coroutine_handle<>) noexcept override {
      return self->arm_done(index, promise.error);
    }
  };

  bool finished() const noexcept { return failed_ != kNone || remaining_ == 0; }
  std::coroutine_handle<> arm_done(std::size_t index, std::exception_ptr error) noexcept {
    --remaining_;
    if (error && failed_ == kNone) {
      failed_ = index;
      errors_[index] = std::move(error);
    } else if (failed_ != kNone) {
      return std::noop_coroutine();
    } else if (remaining_ != 0) {
      return std::noop_coroutine();
    }
    if (starting_) return std::noop_coroutine();
    return parent_;
  }
  template <std::size_t... I>
  void start_all(std::index_sequence<I...>) {
    // Stop starting tasks once one has failed synchronously: the rest would only be destroyed.
    ((failed_ == kNone ? start(std::get<I>(tasks_), arms_[I]) : void()), ...);
  }
  template <std::size_t... I>
  std::tuple<Value<T>...> take_all(std::index_sequence<I...>) {
    return std::tuple<Value<T>...>(
        TaskAccess::handle(std::get<I>(tasks_)).promise().take_value()...);
  }

  std::tuple<Task<T>...> tasks_;
  std::array<Arm, kCount> arms_;
  std::array<std::exception_ptr, kCount> errors_;
  std::coroutine_handle<> parent_;
  std::size_t remaining_ = kCount;
  std::size_t failed_ = kNone;
  bool starting_ = true;
};

}  // namespace detail

// Runs the libev default loop until `task` is done; returns its value or rethrows its exception.
template <class T>
T run(Task<T> task) {
  detail::RunCompletion completion;
  detail::start(task, completion);
  detail::run_until(completion.finished);
  return detail::TaskAccess::handle(task).promise().take();
}

// Completes after `seconds` (ev_timer; zero or less completes on the next loop iteration).
Task<void> sleep(double seconds);

// Runs both tasks; the first to finish (with a value or an exception) gives the result and the
// other is destroyed at once, stopping its timers and watchers. void yields std::monostate.
template <class A, class B>
Task<std::variant<detail::Value<A>, detail::Value<B>>> race(Task<A> a, Task<B> b) {
  co_return co_await detail::RaceAwaiter<A, B>(std::move(a), std::move(b));
}

// Runs all tasks side by side and yields their values in order (void yields std::monostate).
// The first exception cancels the tasks still running and is rethrown.
template <class... T>
Task<std::tuple<detail::Value<T>...>> when_all(Task<T>... tasks) {
  co_return co_await detail::WhenAllAwaiter<T...>(std::move(tasks)...);
}

// One-shot signal between a callback and a task: wait() completes once set() has been called.
// The waiter is resumed from the loop, never from inside set(), so set() is safe to call from
// foreign callbacks (libcurl's, for instance). Must outlive a pending wait().
class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Marks the event; a pending wait() completes on the next loop iteration.
  void set();
  // True once set() has been called.
  bool is_set() const noexcept { return set_; }
  // Completes when the event is set (at once if it already is).
  Task<void> wait();

 private:
  struct Waiter;
  friend struct Waiter;
  bool set_ = false;
  Waiter* waiter_ = nullptr;
};

}  // namespace quorvel::async
