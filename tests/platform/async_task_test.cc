// Tasks, sleep, race, when_all and events on the real libev default loop.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "platform/async/loop.h"
#include "platform/async/task.h"

namespace quorvel::async {
namespace {

using Clock = std::chrono::steady_clock;

// True while some watcher is still active: after a task ends, nothing should be left behind.
bool loop_busy() { return ev_run(loop(), EVRUN_NOWAIT); }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Task<int> value_now(int v) { co_return v; }

Task<int> value_after(double seconds, int v) {
  co_await sleep(seconds);
  co_return v;
}

Task<int> fail_after(double seconds) {
  co_await sleep(seconds);
  throw std::runtime_error("boom");
}

Task<void> fail_now() {
  throw std::runtime_error("at once");
  co_return;
}

Task<int> fail_int_now() {
  throw std::runtime_error("at once");
  co_return 0;
}

Task<std::string> nested(int depth) {
  if (depth == 0) co_return std::string("leaf");
  std::string inner = co_await nested(depth - 1);
  co_return inner + "<" + std::to_string(depth);
}

// Records, through its destructor, that the frame holding it was torn down.
struct Guard {
  bool* destroyed;
  ~Guard() { *destroyed = true; }
};

Task<int> guarded_sleep(bool* destroyed, double seconds, int depth) {
  Guard guard{destroyed};
  if (depth > 0) co_return co_await guarded_sleep(destroyed + 1, seconds, depth - 1);
  co_await sleep(seconds);
  co_return -1;
}

Task<void> count_then_sleep(int* started, double seconds) {
  ++*started;
  co_await sleep(seconds);
}

TEST(AsyncTask, RunReturnsValuesAndRethrows) {
  EXPECT_EQ(run(value_now(7)), 7);
  EXPECT_EQ(run(nested(3)), "leaf<1<2<3");
  EXPECT_EQ(run(value_after(0.01, 9)), 9);
  EXPECT_THROW(run(fail_after(0.0)), std::runtime_error);
  EXPECT_THROW(run(fail_now()), std::runtime_error);
  EXPECT_FALSE(loop_busy());
}

Task<long long> sum_awaiting_each(int count) {
  long long sum = 0;
  for (int i = 0; i < count; ++i) sum += co_await value_now(i);
  co_return sum;
}

TEST(AsyncTask, AwaitingTasksThatEndAtOnceKeepsTheStackFlat) {
  // A line reader that awaits a callback per line goes through one such task per line while
  // the pipe stays full. Without optimisation the hand-over to and from each task is a real
  // call, not a jump: unless a task that ends at once returns to its awaiter, every line
  // deepens the stack until an unoptimised build overflows it some ten thousand lines in.
  constexpr int kCount = 300'000;
  EXPECT_EQ(run(sum_awaiting_each(kCount)), 1LL * kCount * (kCount - 1) / 2);
}

TEST(AsyncTask, SleepWaitsAtLeastItsDelay) {
  auto start = Clock::now();
  run(sleep(0.05));
  EXPECT_GE(seconds_since(start), 0.049);
  run(sleep(-1));  // zero or less: next iteration
}

TEST(AsyncTask, RaceFirstToFinishWinsAndLoserIsStopped) {
  struct Case {
    const char* name;
    double a, b;  // delays; < 0 finishes without suspending
    std::size_t winner;
  };
  const Case cases[] = {
      {"a sooner", 0.01, 30, 0},
      {"b sooner", 30, 0.01, 1},
      {"a synchronous", -1, 30, 0},
      {"b synchronous", 30, -1, 1},
      {"both synchronous: a first", -1, -1, 0},
      {"same iteration: a first", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto make = [](double d, int v) { return d < 0 ? value_now(v) : value_after(d, v); };
    auto start = Clock::now();
    auto result = run(race(make(c.a, 1), make(c.b, 2)));
    EXPECT_EQ(result.index(), c.winner);
    EXPECT_EQ(c.winner == 0 ? std::get<0>(result) : std::get<1>(result), c.winner == 0 ? 1 : 2);
    EXPECT_LT(seconds_since(start), 10) << "the loser's timer held the race";
    EXPECT_FALSE(loop_busy()) << "the loser's timer is still active";
  }
}

TEST(AsyncTask, RaceDestroysLoserSuspendedDeepInNestedTasks) {
  bool destroyed[4] = {};
  auto result = run(race(sleep(0.01), guarded_sleep(destroyed, 30, 3)));
  EXPECT_EQ(result.index(), 0u);
  for (bool d : destroyed) EXPECT_TRUE(d);
  EXPECT_FALSE(loop_busy());
}

TEST(AsyncTask, RaceCarriesTheWinnersException) {
  EXPECT_THROW(run(race(fail_after(0.01), value_after(30, 1))), std::runtime_error);
  EXPECT_FALSE(loop_busy());
  // The loser's failure never surfaces.
  auto result = run(race(value_after(0.01, 5), fail_after(30)));
  EXPECT_EQ(std::get<0>(result), 5);
}

TEST(AsyncTask, RaceOfSameTypesKeepsTheIndexAndNestsInRaces) {
  auto r = run(race(value_after(30, 1), value_after(0.01, 2)));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 2);
  // A race losing an outer race is itself cancelled with both of its arms.
  bool destroyed[2] = {};
  auto outer = run(race(race(guarded_sleep(destroyed, 30, 0), guarded_sleep(destroyed + 1, 30, 0)),
                        sleep(0.01)));
  EXPECT_EQ(outer.index(), 1u);
  EXPECT_TRUE(destroyed[0] && destroyed[1]);
  EXPECT_FALSE(loop_busy());
}

TEST(AsyncTask, RaceSkipsTheSecondWhenTheFirstEndsAtOnce) {
  int started = 0;
  run(race(value_now(1), count_then_sleep(&started, 30)));
  EXPECT_EQ(started, 0);
}

TEST(AsyncTask, WhenAllYieldsValuesInOrder) {
  auto [a, b, c, d] = run(when_all(value_after(0.02, 1), value_now(2), sleep(0.01), nested(1)));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, std::monostate{});
  EXPECT_EQ(d, "leaf<1");
  EXPECT_EQ(run(when_all()), std::tuple<>());
}

TEST(AsyncTask, WhenAllFailsFastAndCancelsTheRest) {
  for (bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "fails at once" : "fails later");
    bool destroyed[1] = {};
    auto start = Clock::now();
    Task<int> failing = at_once ? fail_int_now() : fail_after(0.01);
    EXPECT_THROW(run(when_all(guarded_sleep(destroyed, 30, 0), std::move(failing))),
                 std::runtime_error);
    EXPECT_TRUE(destroyed[0]);
    EXPECT_LT(seconds_since(start), 10);
    EXPECT_FALSE(loop_busy());
  }
}

Task<std::string> await_moved(Task<std::string> task) {
  Task<std::string> moved = std::move(task);
  std::string first = co_await moved;
  co_return first + co_await Task<std::string>::ready(3, 'z');
}

Task<int> await_task(Task<int>* task) { co_return co_await std::move(*task); }

TEST(AsyncTask, AnEmptyTaskIsAnErrorWhereverItIsStarted) {
  Task<int> source = value_now(1);
  Task<int> taken = std::move(source);
  EXPECT_THROW(run(std::move(source)), std::logic_error);
  EXPECT_THROW(run(await_task(&source)), std::logic_error);
  Task<int> never;
  EXPECT_THROW(run(await_task(&never)), std::logic_error);
  // The other tasks are checked first: none of them starts.
  int started = 0;
  EXPECT_THROW(run(race(count_then_sleep(&started, 30), Task<int>())), std::logic_error);
  EXPECT_THROW(run(when_all(count_then_sleep(&started, 30), Task<void>())), std::logic_error);
  EXPECT_EQ(started, 0);
  EXPECT_FALSE(loop_busy());
  EXPECT_EQ(run(std::move(taken)), 1);
}

TEST(AsyncTask, ReadyTasksBehaveLikeFinishedCoroutines) {
  EXPECT_EQ(run(Task<int>::ready(4)), 4);
  run(Task<void>::ready());
  EXPECT_EQ(run(await_moved(Task<std::string>::ready("long enough to leave SSO: abcdefgh"))),
            "long enough to leave SSO: abcdefghzzz");
  auto r = run(race(Task<int>::ready(1), value_after(30, 2)));
  EXPECT_EQ(r.index(), 0u);
  auto [s, v] = run(when_all(Task<std::string>::ready("a"), Task<void>::ready()));
  EXPECT_EQ(s, "a");
  EXPECT_FALSE(loop_busy());
}

Task<void> wait_for(Event* event, int* woke) {
  co_await event->wait();
  ++*woke;
}

Task<void> set_after(Event* event, double seconds) {
  co_await sleep(seconds);
  event->set();
}

Task<void> set_and_check(Event* event, const int* woke) {
  event->set();
  EXPECT_EQ(*woke, 0);
  co_return;
}

TEST(AsyncTask, EventWakesItsWaiterFromTheLoop) {
  Event event;
  int woke = 0;
  run(when_all(wait_for(&event, &woke), set_after(&event, 0.01)));
  EXPECT_EQ(woke, 1);
  run(wait_for(&event, &woke));  // already set: at once
  EXPECT_EQ(woke, 2);

  // set() never resumes the waiter inside itself.
  Event later;
  int woke_later = 0;
  run(when_all(wait_for(&later, &woke_later), set_and_check(&later, &woke_later)));
  EXPECT_EQ(woke_later, 1);
}

TEST(AsyncTask, RunReportsATaskThatCanNeverFinish) {
  Event never;
  int woke = 0;
  EXPECT_THROW(run(wait_for(&never, &woke)), std::logic_error);
  EXPECT_EQ(woke, 0);
}

}  // namespace
}  // namespace quorvel::async
