// Module Runner: start-up from the environment, daemon and one-shot modes, and the run of one
// job with its artifacts, streamed log and final report.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/protocol.h"
#include "common/types.h"
#include "platform/async/task.h"
#include "runner/log_stream.h"

namespace quorvel::runner {

// The variable's value (set counts, even when empty); when unset, writes
// "Missing required env var: NAME" to standard error and exits with status 1.
std::string get_env(const std::string& name);

// The variable's value, or `default_value` when it is unset.
std::string get_env_opt(const std::string& name, const std::string& default_value);

// Posts a heartbeat, logs the outcome, sleeps 60 s, forever; a curl that cannot be started is
// logged and tried again after a back-off from 1 s doubling up to 60 s.
async::Task<void> heartbeat_loop(std::string forge_url, std::string runner_token);

// Long-polls for jobs and runs each to its end until the runner is told to stop (it returns
// once the job in hand, if any, has been wound up); a failed poll is logged and retried after
// 5 s (a curl that cannot be started: after a back-off from 1 s doubling up to 60 s), and an
// empty answer that came within 1 s is followed by a pause to the end of that second. An error
// escaping a job ends the loop with that error.
async::Task<void> poll_loop(std::string forge_url, std::string runner_token, std::string work_dir);

// Fetches the given job and runs it: 0 when it passed and was reported, 1 when it failed, its
// report did not reach the forge, the fetch failed or the runner was told to stop.
async::Task<int> one_shot(std::string forge_url, std::int64_t job_id, std::string claim_token,
                          std::string work_dir);

// How a job ended: its outcome, and whether the forge took its report.
struct JobEnd {
  types::ci_status outcome;
  bool reported;
};

// Runs one job: artifacts, commands with their output streamed to the forge, then the
// remainder, the whole output once more and the report (both retried). A process that cannot
// be started fails the job, with the reason at the end of its output. A runner told to stop
// ends the job early, adds a line saying so and reports it failed; a second stop signal gives
// up the uploads and the report.
async::Task<JobEnd> run_job(std::string forge_url, protocol::job_payload job, std::string work_dir);

// run_job, for its outcome only.
async::Task<types::ci_status> execute_job(std::string forge_url, protocol::job_payload job,
                                          std::string work_dir);

// `dir` made absolute against the current directory (empty stays empty).
std::string absolute_dir(const std::string& dir);

// QUORVEL_JOB_ID as an integer: an optional sign and decimal digits that fit, nothing else.
std::optional<std::int64_t> parse_job_id(std::string_view text);

// The whole program: start-up, mode choice and the exit status.
int main_entry(int argc, char** argv);

}  // namespace quorvel::runner
