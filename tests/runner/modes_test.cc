// The daemon's loops in-process against the fake forge, with a pause after a failed poll far
// shorter than the runner's own.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/async/task.h"
#include "runner/modes.h"
#include "tests/support/fake_forge.h"
#include "tests/support/subprocess.h"

namespace quorvel::runner {
namespace {

using testing::count_of;
using testing::FakeForge;
using testing::FakeJob;
using testing::TempDir;

constexpr double kPollRetry = 0.3;

// Completes once `done` holds, looking every 10 ms, or after 60 s (a failure).
async::Task<void> until(std::function<bool()> done) {
  for (int turn = 0; turn < 6000 && !done(); ++turn) co_await async::sleep(0.01);
  EXPECT_TRUE(done()) << "not within 60 s";
}

class DaemonLoops : public ::testing::Test {
 protected:
  // Runs the daemon's loops until `done` holds; yields what they logged.
  std::string run_until(std::function<bool()> done) {
    ::testing::internal::CaptureStderr();
    async::run(async::race(
        daemon_loops(forge_.url(), forge_.options().runner_token, work_.path(), kPollRetry),
        until(std::move(done))));
    return ::testing::internal::GetCapturedStderr();
  }

  FakeForge forge_;
  TempDir work_;
};

TEST_F(DaemonLoops, FailedPollsAreLoggedAndEachRetriedAfterThePause) {
  forge_.push_response("GET", "/api/v1/ci/jobs/next", {500, "down"});
  forge_.push_response("GET", "/api/v1/ci/jobs/next", {500, "still down"});
  const std::string err =
      run_until([&] { return forge_.requests_to("/api/v1/ci/jobs/next").size() >= 3; });
  auto polls = forge_.requests_to("/api/v1/ci/jobs/next");
  ASSERT_GE(polls.size(), 3u);
  using std::chrono::duration;
  EXPECT_GE(duration<double>(polls[1].time - polls[0].time).count(), kPollRetry - 0.01);
  EXPECT_GE(duration<double>(polls[2].time - polls[1].time).count(), kPollRetry - 0.01);
  EXPECT_NE(err.find("runner: [ERROR] Poll error: poll returned 500: down\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("runner: [ERROR] Poll error: poll returned 500: still down\n"),
            std::string::npos)
      << err;
}

// An answer past its bound fails the poll that brought it: the daemon logs it once and runs the
// next job.
TEST_F(DaemonLoops, AnAnswerPastItsBoundIsAFailedPollAndTheNextJobRuns) {
  const std::string commit = forge_.add_repo("ns/app", {{"README", "x\n"}});
  auto payload = [&](std::int64_t id, std::size_t size) {
    std::string job =
        fmt::format(R"({{"job_run_id":{},"ci_run_id":1,"job_name":"job{}","commit":"{}",)"
                    R"("commands":["echo next"],"timeout_seconds":60,"claim_token":"claim",)"
                    R"("repo_id":"ns/app","secrets":[]}})",
                    id, id, commit);
    job.append(size > job.size() ? size - job.size() : 0, ' ');
    return job;
  };
  forge_.add_job(FakeJob{1, "claim", payload(1, (std::size_t{64} << 20) + 1)});
  forge_.add_job(FakeJob{2, "claim", payload(2, 0)});
  const std::string err = run_until([&] { return !forge_.done_reports(2).empty(); });
  EXPECT_EQ(forge_.done_reports(2), std::vector<std::string>{R"({"status": "passed"})"});
  ASSERT_FALSE(forge_.logs(2).empty());
  EXPECT_EQ(forge_.logs(2).back(), "$ echo next\nnext\n\n");
  EXPECT_TRUE(forge_.done_reports(1).empty());
  EXPECT_EQ(count_of(err, "runner: [ERROR] Poll error: the forge's answer is larger than 64 MiB\n"),
            1u)
      << err;
}

}  // namespace
}  // namespace quorvel::runner
