// Work on a worker thread beside the libev loop: its value, its exception, the loop serving
// others meanwhile, cancellation, and a working directory of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "platform/async/loop.h"
#include "platform/async/off_loop.h"
#include "platform/async/task.h"
#include "tests/support/subprocess.h"

namespace quorvel::async {
namespace {

// True while some watcher is still active: after a task ends, nothing should be left behind.
bool loop_busy() { return ev_run(loop(), EVRUN_NOWAIT); }

// Waits (up to a minute, so that a loop held up fails the test instead of hanging it) until
// the loop has set `ticked`; yields whether it did.
Task<bool> wait_for_the_loop(std::atomic<bool>* ticked) {
  return off_loop<bool>([ticked](const std::atomic<bool>&) {
    for (int i = 0; i < 6000 && !ticked->load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ticked->load();
  });
}

Task<void> tick_later(std::atomic<bool>* ticked) {
  co_await sleep(0.05);
  ticked->store(true);
}

Task<int> failing() {
  return off_loop<int>([](const std::atomic<bool>&) -> int { throw std::runtime_error("boom"); });
}

TEST(OffLoop, GivesTheWorksValueOrExceptionWhileTheLoopGoesOn) {
  std::atomic<bool> ticked{false};
  // The work cannot end before the loop has run a timer: on the loop thread it never would.
  auto [seen, ignored] = run(when_all(wait_for_the_loop(&ticked), tick_later(&ticked)));
  (void)ignored;
  EXPECT_TRUE(seen);
  EXPECT_THROW(run(failing()), std::runtime_error);
  EXPECT_FALSE(loop_busy());
}

Task<void> until_cancelled(std::atomic<bool>* returned) {
  return off_loop<void>([returned](const std::atomic<bool>& cancelled) {
    while (!cancelled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    returned->store(true);
  });
}

TEST(OffLoop, ALostRaceCancelsTheWorkAndWaitsForItsEnd) {
  std::atomic<bool> returned{false};
  auto winner = run(race(until_cancelled(&returned), sleep(0.05)));
  EXPECT_EQ(winner.index(), 1u);
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(loop_busy());
}

Task<std::string> enter(std::string dir) {
  return off_loop<std::string>([dir = std::move(dir)](const std::atomic<bool>&) {
    if (::chdir(dir.c_str()) != 0) return std::string("chdir failed");
    return std::filesystem::current_path().string();
  });
}

TEST(OffLoop, TheWorkersDirectoryIsItsOwn) {
  testing::TempDir dir;
  const std::filesystem::path before = std::filesystem::current_path();
  EXPECT_EQ(run(enter(dir.path())), std::filesystem::canonical(dir.path()).string());
  EXPECT_EQ(std::filesystem::current_path(), before);
}

}  // namespace
}  // namespace quorvel::async
