// The runner's two modes: the daemon, which long-polls for jobs and runs each, and one-shot,
// which runs the one job it was started for.
#pragma once

#include <cstdint>
#include <string>

#include "platform/async/task.h"

namespace quorvel::runner {

// The poll loop beside the heartbeat loop: jobs are polled for and run one after another, a
// failed poll is tried again `poll_retry` seconds later, and a heartbeat goes every 60 s.
// Returns when the runner is told to stop (once the job in hand, if any, has been wound up); an
// error escaping a job ends it with that error.
async::Task<void> daemon_loops(std::string forge_url, std::string runner_token,
                               std::string work_dir, double poll_retry = 5.0);

// Fetches the given job and runs it: 0 when it passed and was reported, 1 when it failed, its
// report did not reach the forge, the fetch failed or the runner was told to stop.
async::Task<int> one_shot(std::string forge_url, std::int64_t job_id, std::string claim_token,
                          std::string work_dir);

}  // namespace quorvel::runner
