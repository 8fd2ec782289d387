// The run of one job as the runner's modes see it: its outcome and whether the forge took its
// report (execute_job, in runner.h, yields the outcome alone).
#pragma once

#include <string>

#include "common/protocol.h"
#include "common/types.h"
#include "platform/async/task.h"

namespace quorvel::runner {

// How a job ended: its outcome, and whether the forge took its report.
struct JobEnd {
  types::ci_status outcome;
  bool reported;
};

// Runs one job as execute_job does, and says whether its report reached the forge.
async::Task<JobEnd> run_job(std::string forge_url, protocol::job_payload job, std::string work_dir);

}  // namespace quorvel::runner
