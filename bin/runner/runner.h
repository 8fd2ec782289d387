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

namespace quorvel::runner {

// The variable's value (set counts, even when empty); when unset, writes
// "Missing required env var: NAME" to standard error and exits with status 1.
std::string get_env(const std::string& name);

// The variable's value, or `default_value` when it is unset.
std::string get_env_opt(const std::string& name, const std::string& default_value);

// Posts a heartbeat, logs the outcome, sleeps 60 s, forever.
async::Task<void> heartbeat_loop(std::string forge_url, std::string runner_token);

// Long-polls for jobs and runs each to its end until the runner is told to stop (it returns
// once the job in hand, if any, has been wound up); a failed poll is logged and retried after
// 5 s. An error escaping a job ends the loop with that error.
async::Task<void> poll_loop(std::string forge_url, std::string runner_token, std::string work_dir);

// Fetches the given job and runs it: 0 when it passed, 1 when it failed, the fetch failed or
// the runner was told to stop.
async::Task<int> one_shot(std::string forge_url, std::int64_t job_id, std::string claim_token,
                          std::string work_dir);

// Runs one job: artifacts, commands with their output streamed to the forge, then the
// remainder, the whole output once more and the report. Yields the outcome. A runner told to
// stop ends the job early, adds a line saying so and reports it failed; a second stop signal
// gives up the uploads and the report.
async::Task<types::ci_status> execute_job(std::string forge_url, protocol::job_payload job,
                                          std::string work_dir);

// Wall-clock seconds, as the streaming rules measure time.
double wall_clock();

// The streaming state of one job: texts are buffered and uploaded as one chunk once 5.0 s
// have passed since the last upload or the buffer holds 4096 bytes.
class LogStream {
 public:
  LogStream(std::string forge_url, std::int64_t job_id, std::string claim_token,
            std::function<double()> now = wall_clock);
  // The output callback: buffers `text`, and when a rule fires uploads the buffer and
  // resolves once that upload has finished.
  async::Task<void> on_output(std::string text);
  // Uploads what is still buffered, if anything.
  async::Task<void> flush();

 private:
  // Sends the whole buffer as one chunk and empties it.
  async::Task<void> upload();

  std::string forge_url_;
  std::int64_t job_id_;
  std::string claim_token_;
  std::function<double()> now_;
  std::string buffer_;
  double last_upload_;
};

// QUORVEL_JOB_ID as an integer: an optional sign and decimal digits that fit, nothing else.
std::optional<std::int64_t> parse_job_id(std::string_view text);

// The whole program: start-up, mode choice and the exit status.
int main_entry(int argc, char** argv);

}  // namespace quorvel::runner
