// Runs one CI job: the clone of its commit, its commands on the host or in podman containers
// with its secrets hidden in their output, and the removal of its directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol.h"
#include "common/types.h"
#include "platform/async/task.h"
#include "platform/result.h"
#include "runner/command.h"

namespace quorvel::executor {

// Receives each piece of a job's whole output text as it arises, in order.
using OutputSink = std::function<void(std::string_view)>;

// Clones forge_url + "/" + repo_id into dest and checks out commit; the error text says
// which step failed ("cannot run git: not found" when git itself could not).
async::Task<Result<void>> clone_repo(std::string forge_url, std::string repo_id, std::string commit,
                                     std::string dest);

// Values scrubbed from the output of every job this process runs, beside each job's own
// secrets and claim token: the runner's credentials. Set once at start-up.
void set_runner_secrets(std::vector<std::string> values);

// Runs the job's commands on the host in job_dir until one fails; gives every text to
// `output` and hands it to on_output.
async::Task<types::ci_status> execute_native(std::string job_dir, protocol::job_payload job,
                                             TextCallback on_output, OutputSink output);

// As execute_native, inside containers of `image` with job_dir mounted at /work.
async::Task<types::ci_status> execute_in_container(std::string image, std::string job_dir,
                                                   protocol::job_payload job,
                                                   TextCallback on_output, OutputSink output);

// Receives the job directory once the checkout is in place, before the first command.
using CheckoutCallback = std::function<async::Task<void>(std::string job_dir)>;

// Runs a whole job in work_dir/job-<id>: clone (a directory already of that name is
// removed first), commands, then every process the job left is killed and the directory
// removed. Never fails because of what the job does; on_output (may be empty) sees every
// text, and after_checkout (may be empty) may add files to a successful checkout. A runner
// told to stop gives up the clone, runs no further command and kills the running one, and
// leaves the directory to its clean-up (startup::WorkDir::remove_job_leftovers). The whole
// output goes to `keep_output` piece by piece, before on_output sees the piece: output of any
// size costs no memory here. Yields whether the job passed or failed.
async::Task<types::ci_status> execute(std::string forge_url, protocol::job_payload job,
                                      std::string work_dir, OutputSink keep_output,
                                      TextCallback on_output = {},
                                      CheckoutCallback after_checkout = {});

// The directory in which a job of `job_run_id` runs: work_dir/job-<id>.
std::string job_dir_of(const std::string& work_dir, std::int64_t job_run_id);

}  // namespace quorvel::executor
