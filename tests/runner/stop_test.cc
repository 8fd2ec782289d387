// The runner's stop in-process, under limits five times shorter than its own: a forge that
// holds the uploads and the report, a podman rm that hangs at the stop and in the clean-up, and
// a podman that hangs at the start. The stop signals are raised in the test process, where a
// stop::Watch takes them; the job runs as a one-shot runner runs it.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/protocol.h"
#include "platform/async/task.h"
#include "runner/clean_up.h"
#include "runner/containers.h"
#include "runner/job.h"
#include "runner/startup.h"
#include "runner/stop.h"
#include "tests/support/fake_forge.h"
#include "tests/support/processes.h"
#include "tests/support/subprocess.h"

namespace quorvel::runner {
namespace {

using testing::entries;
using testing::FakeForge;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// The runner's limits over five, and the 30 s that a service manager waits before it kills.
constexpr stop::Limits kShort{
    .try_limit = 0.8, .force_after = 4.0, .end_by = 5.4, .program_limit = 2.0};
constexpr double kServiceManagerWait = 6.0;

double seconds_since(Clock::time_point then) {
  return std::chrono::duration<double>(Clock::now() - then).count();
}

// Sends this process SIGTERM once `first` holds, and again once `second` holds when there is
// one; each after 60 s in any case (a failure), so that the job ends. `*at` gets the time of the
// first.
async::Task<void> stop_when(std::function<bool()> first, std::function<bool()> second,
                            Clock::time_point* at) {
  for (const std::function<bool()>* ready : {&first, &second}) {
    if (!*ready) break;
    for (int turn = 0; turn < 6000 && !(*ready)(); ++turn) co_await async::sleep(0.01);
    EXPECT_TRUE((*ready)()) << "signalled after 60 s without what the signal waits for";
    if (ready == &first) *at = Clock::now();
    ::raise(SIGTERM);
  }
}

// A PATH with `dir` first, for as long as it lives.
class PathFirst {
 public:
  explicit PathFirst(const std::string& dir) : saved_(std::getenv("PATH")) {
    ::setenv("PATH", (dir + ":" + saved_).c_str(), 1);
  }
  ~PathFirst() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// Writes a podman at `path` for container jobs without containers: "run" runs the command on
// the host in the mounted directory; "rm", or every call when `all_hang`, touches `mark` and
// hangs (as podman waiting for its storage lock does) in the script itself, whose command line
// names it; otherwise "container exists" finds no container.
void write_hanging_podman(const std::string& path, const std::string& mark, bool all_hang) {
  testing::write_file(path, fmt::format(R"(#!/bin/sh
hang() {{
  touch {}
  while :; do sleep 1; done
}}
{}
case "$1" in
run)
  while [ $# -gt 1 ]; do
    [ "$1" = -v ] && dir=${{2%%:*}}
    shift
  done
  cd "$dir" && exec sh -c "$1" ;;
rm) hang ;;
esac
exit 1
)",
                                        mark, all_hang ? "hang" : ""));
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    commit_ = forge_.add_repo("ns/app", {{"README", "hello\n"}});
    std::optional<std::string> warning;
    auto work = startup::claim_work_dir(root_.path() + "/w", &warning);
    ASSERT_TRUE(work) << work.error();
    work_.emplace(std::move(*work));
    executor::keep_container_records(work_->path());
  }
  void TearDown() override { executor::keep_container_records(""); }

  // Job `id` running `commands`, fetchable from the forge.
  protocol::job_payload job(std::int64_t id, std::vector<std::string> commands) {
    protocol::job_payload j = testing::runner_job(id, commit_, std::move(commands));
    forge_.add_job(j, false);
    return j;
  }

  // Runs `j` as a one-shot runner does: given up at a forced stop, then cleaned up after. Yields
  // how the job ended, or nothing when the forced stop gave it up.
  async::Task<std::optional<JobEnd>> one_shot(protocol::job_payload j) {
    auto ran = co_await async::race(run_job(forge_.url(), std::move(j), work_->path()),
                                    stop::until_forced());
    co_await clean_up(&*work_);
    if (ran.index() == 1) co_return std::nullopt;
    co_return std::get<0>(ran);
  }

  // How a stopped run went: whether it ended at all, how the job ended (nothing when a forced
  // stop gave it up), and how long it took after the first signal.
  struct Stopped {
    bool ended;
    std::optional<JobEnd> job;
    double took;
  };

  // Runs `j` as one_shot under a stop of kShort limits, with SIGTERM once `first` holds and
  // again once `second` does, when given; gives up after 60 s.
  Stopped run_stopped(protocol::job_payload j, std::function<bool()> first,
                      std::function<bool()> second = {}) {
    const stop::Watch watch(kShort);
    Clock::time_point signalled = Clock::now();
    auto ran = async::run(
        async::race(async::when_all(one_shot(std::move(j)),
                                    stop_when(std::move(first), std::move(second), &signalled)),
                    async::sleep(60)));
    Stopped stopped{ran.index() == 0, std::nullopt, seconds_since(signalled)};
    if (stopped.ended) stopped.job = std::get<0>(std::get<0>(ran));
    return stopped;
  }

  // Whether the command of job `id` has started.
  bool started(std::int64_t id) const {
    return testing::exists(work_->path() + fmt::format("/job-{}/started", id));
  }

  FakeForge forge_;
  TempDir root_;
  std::optional<startup::WorkDir> work_;
  std::string commit_;
};

// A stop while the forge holds every log upload, and the report too, without an answer: each
// upload left and the report get one short try, and the runner ends well within the time a
// service manager waits.
TEST_F(StopTest, AStopEndsInTimeWhateverTheForgeHolds) {
  struct Case {
    const char* what;
    std::vector<std::string> held;  // endpoints of the job that never answer
  };
  const Case cases[] = {
      {"log uploads held, one in flight", {"log"}},
      {"log uploads and report held", {"log", "done"}},
  };
  std::int64_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    // More than one upload's worth of output at once: an upload starts before the stop.
    auto j = job(id, {"head -c 5000 /dev/zero | tr '\\0' x; echo; touch started; sleep 1000"});
    const std::string job_path = fmt::format("/api/v1/ci/jobs/{}/", id);
    for (const std::string& endpoint : c.held) {
      forge_.set_fault("POST", job_path + endpoint, testing::Fault{.stall_seconds = 600});
    }
    Stopped stopped = run_stopped(
        j, [&] { return started(id) && !forge_.requests_to(job_path + "log").empty(); });
    ASSERT_TRUE(stopped.ended) << "still going 60 s after the stop";
    EXPECT_LT(stopped.took, kServiceManagerWait);
    ASSERT_TRUE(stopped.job) << "given up by a forced stop";
    EXPECT_EQ(stopped.job->outcome, types::ci_status::failed);
    EXPECT_EQ(stopped.job->reported, c.held.size() == 1);
    EXPECT_EQ(forge_.requests_to(job_path + "done").size(), 1u);
    if (c.held.size() == 1) {
      EXPECT_EQ(forge_.done_reports(id), std::vector<std::string>{R"({"status": "failed"})"});
    }
    EXPECT_EQ(entries(work_->path()), std::set<std::string>{"runner.lock"});
  }
}

// A stop ends within the time a service manager waits whatever podman does: podman rm is
// killed past its time limit, at the stop and again in the clean-up, while the report goes
// first; a second signal cuts the wait short. The container's record stays for the next
// start, which drops it without claiming a removal: podman knows no such container.
TEST_F(StopTest, AStopEndsInTimeWhenPodmanRmHangs) {
  TempDir bin;
  const std::string rm_mark = bin.path() + "/rm-started";
  const std::string podman = bin.path() + "/podman";
  write_hanging_podman(podman, rm_mark, false);
  const PathFirst path(bin.path());
  struct Case {
    const char* what;
    bool second_signal;
    // Seconds after the first signal: the service manager's wait, or well short of the two
    // podman rm that one signal waits for.
    double within;
    bool reported;
  };
  const Case cases[] = {
      {"one signal", false, kServiceManagerWait, true},
      {"a second signal while podman rm hangs", true, 1.75 * kShort.program_limit, false},
  };
  std::int64_t id = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    auto j = job(id, {"touch started; sleep 1000"});
    j.image = "example/image";
    std::filesystem::remove(rm_mark);
    std::function<bool()> rm_started;
    if (c.second_signal) rm_started = [&] { return testing::exists(rm_mark); };
    ::testing::internal::CaptureStderr();
    Stopped stopped = run_stopped(
        j, [&] { return started(id); }, rm_started);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stopped.ended) << "still going 60 s after the stop\n" << err;
    EXPECT_LT(stopped.took, c.within) << err;
    EXPECT_EQ(stopped.job.has_value(), !c.second_signal) << err;
    EXPECT_EQ(forge_.done_reports(id), c.reported
                                           ? std::vector<std::string>{R"({"status": "failed"})"}
                                           : std::vector<std::string>{});
    const std::string container = fmt::format("quorvel-{}-", ::getpid());
    const size_t warned = err.find("runner: [WARNING] Could not remove container " + container);
    ASSERT_NE(warned, std::string::npos) << err;
    EXPECT_NE(err.find(": podman rm did not end within ", warned), std::string::npos) << err;
    EXPECT_NE(err.find(" s: killed\n", warned), std::string::npos) << err;
    std::set<std::string> left = entries(work_->path());
    EXPECT_EQ(left.size(), 2u);
    EXPECT_TRUE(left.count("runner.lock"));
    EXPECT_TRUE(std::any_of(left.begin(), left.end(), [&](const std::string& name) {
      return name.starts_with(container) && name.ends_with(".container");
    }));
    EXPECT_EQ(testing::processes_left_with(podman), std::vector<pid_t>{}) << err;
    // The next start, with the stop gone.
    ::testing::internal::CaptureStderr();
    remove_left_containers();
    const std::string next = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(next.find("Removed container"), std::string::npos) << next;
    EXPECT_EQ(entries(work_->path()), std::set<std::string>{"runner.lock"});
  }
}

// At start, a podman that hangs (one waiting for its storage lock) holds up the start no longer
// than its limit in all, however many records of containers killed runners left: each podman is
// killed past its own time limit, and the records not reached stay for the next start, told in
// one warning.
TEST_F(StopTest, AHangingPodmanHoldsUpTheStartNoLongerThanItsLimit) {
  TempDir bin;
  const std::string podman = bin.path() + "/podman";
  write_hanging_podman(podman, bin.path() + "/podman-started", true);
  const PathFirst path(bin.path());
  const stop::Watch watch(kShort);
  // The runner's 30 s over five.
  const double limit = 6.0;
  std::set<std::string> planted = {"runner.lock"};
  for (int i = 0; i < 12; ++i) {
    const std::string record = fmt::format("quorvel-1-0badc0de-{}.container", i);
    testing::write_file(work_->path() + "/" + record, "");
    planted.insert(record);
  }
  const auto began = Clock::now();
  ::testing::internal::CaptureStderr();
  remove_left_containers(limit);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_LT(seconds_since(began), 1.5 * limit) << err;
  EXPECT_NE(err.find(": podman container exists did not end within 2 s: killed\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" not reached within 6 s, left for the next start\n"), std::string::npos)
      << err;
  EXPECT_EQ(testing::count_of(err, "left for the next start"), 1u) << err;
  EXPECT_EQ(entries(work_->path()), planted);
  EXPECT_EQ(testing::processes_left_with(podman), std::vector<pid_t>{}) << err;
}

}  // namespace
}  // namespace quorvel::runner
