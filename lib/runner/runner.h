// The runner as a whole: start-up from the environment, daemon and one-shot modes, and the
// run of one job with its artifacts, streamed log and final report.
#pragma once

#include <cstdint>
#include <string>

#include "common/protocol.h"
#include "common/types.h"
#include "platform/async/task.h"

namespace quorvel::runner {

// Runs one job: artifacts, commands with their output streamed to the forge, then the
// remainder, the whole output once more and the report (both retried); yields its outcome. A
// process that cannot be started fails the job, with the reason at the end of its output. A
// runner told to stop ends the job early, adds a line saying so and reports it failed; a
// second stop signal gives up the uploads and the report.
async::Task<types::ci_status> execute_job(std::string forge_url, protocol::job_payload job,
                                          std::string work_dir);

// The whole program: start-up, mode choice and the exit status.
int main_entry(int argc, char** argv);

}  // namespace quorvel::runner
