// The run of one whole job in-process, for the tests of the executor's jobs on the host and in
// containers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/protocol.h"
#include "platform/async/task.h"
#include "runner/executor.h"
#include "tests/support/collect.h"
#include "tests/support/subprocess.h"

namespace quorvel::testing {

// How a job ended, and its whole output as the runner keeps it.
struct JobResult {
  types::ci_status outcome;
  std::string output;
};

// A forge directory and a work directory under one temporary root. A test's SetUp puts a bare
// repository at <forge>/ns/repo, sets commit_, and calls JobFixture::SetUp.
class JobFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(work_.c_str(), 0700), 0); }

  // Job 42 of ns/repo at commit_, running `commands` within 60 s.
  protocol::job_payload job(std::vector<std::string> commands) const {
    protocol::job_payload j;
    j.job_run_id = 42;
    j.job_name = "test";
    j.repo_id = "ns/repo";
    j.commit = commit_;
    j.commands = std::move(commands);
    j.timeout_seconds = 60;
    return j;
  }

  // Runs the job in work_, or in `work_dir`; `seen_` gets every text handed to the output
  // callback.
  JobResult execute_job(const protocol::job_payload& j, std::string work_dir = {}) {
    seen_.clear();
    executor::TextCallback on_output = [seen = &seen_](std::string text) {
      return collect(seen, std::move(text));
    };
    JobResult r{};
    executor::OutputSink keep = [output = &r.output](std::string_view text) {
      output->append(text);
    };
    r.outcome = async::run(
        executor::execute(forge_, j, work_dir.empty() ? work_ : work_dir, keep, on_output));
    return r;
  }

  // The job's directory in work_.
  std::string job_dir() const { return work_ + "/job-42"; }

  TempDir root_;
  std::string forge_ = root_.path() + "/forge";
  std::string work_ = root_.path() + "/work";
  std::string commit_;
  std::vector<std::string> seen_;
};

}  // namespace quorvel::testing
