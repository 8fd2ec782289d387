// The runner program when a command times out while an upload of its output is held back.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/fake_forge.h"
#include "tests/support/processes.h"
#include "tests/support/subprocess.h"

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

TEST(RunnerCancel, AHeldUploadNeitherStretchesTheTimeoutNorOutlivesTheRunner) {
  for (const char* tool : {"git", "curl"}) {
    if (sh(fmt::format("command -v {}", tool)).status != 0) FAIL() << tool << " is needed";
  }
  FakeForge forge;
  TempDir work;
  std::string commit = forge.add_repo("ns/app", {{"README", "app\n"}});
  // More than one upload's worth of output at once, then nothing until the timeout.
  std::string payload =
      fmt::format(R"({{"job_run_id":7,"ci_run_id":1,"job_name":"slow-forge","commit":"{}",)"
                  R"("commands":["head -c 6000 /dev/zero | tr '\\0' x; echo; sleep 30"],)"
                  R"("timeout_seconds":2,"claim_token":"claim","repo_id":"ns/app","secrets":[]}})",
                  commit);
  forge.add_job(FakeJob{7, "claim", payload}, false);
  // The first log upload gets its answer well after the command has timed out; the runner
  // waits for it before the rest of the log, so the chunks stay in order.
  const std::string log_url = forge.url() + "/api/v1/ci/jobs/7/log";
  forge.push_response("POST", "/api/v1/ci/jobs/7/log", CannedResponse{200, "{}", "", 6});

  RunOptions o;
  o.argv = {RUNNER_BIN};
  o.env_set = {{"QUORVEL_FORGE_URL", forge.url()},
               {"QUORVEL_WORK_DIR", work.path() + "/w"},
               {"QUORVEL_JOB_ID", "7"},
               {"QUORVEL_CLAIM_TOKEN", "claim"}};
  o.env_unset = {"QUORVEL_RUNNER_ID", "QUORVEL_RUNNER_TOKEN"};
  auto start = Clock::now();
  RunResult r = run(o);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(forge.done_reports(7), std::vector<std::string>{R"({"status": "failed"})"});
  EXPECT_GE(forge.requests_to("/api/v1/ci/jobs/7/log").size(), 2u) << "no held upload";
  EXPECT_GE(seconds, 5.5) << "the runner did not wait for the held upload";
  EXPECT_LT(seconds, 30) << "the command ran past its timeout";
  ASSERT_FALSE(forge.logs(7).empty());
  EXPECT_TRUE(forge.logs(7).back().ends_with("\nCommand exited with code 124\n"))
      << forge.logs(7).back();
  EXPECT_EQ(processes_with(log_url), std::vector<pid_t>{}) << "curl outlived the runner";
}

}  // namespace
}  // namespace quorvel::testing
