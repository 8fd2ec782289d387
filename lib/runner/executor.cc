// Whole jobs: clone at the job's commit, the command loop on the host or in containers, and
// removal of the job directory.
#include "runner/executor.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "platform/async/group_keeper.h"
#include "platform/async/off_loop.h"
#include "platform/file.h"
#include "platform/result.h"
#include "runner/containers.h"
#include "runner/invocation.h"
#include "runner/job_env.h"
#include "runner/leftovers.h"
#include "runner/log.h"
#include "runner/remove_tree.h"
#include "runner/scrubber.h"
#include "runner/stop.h"

namespace quorvel::executor {
namespace {

using types::ci_status;

// Where every text of a job goes: scrubbed, given to the whole output, then handed to the
// output callback. Points into the frame of the job that owns the three.
struct JobOutput {
  const Scrubber* scrubber;
  const TextCallback* on_output;
  const OutputSink* output;
};

// Passes on a scrubbed text.
async::Task<void> pass_on(JobOutput out, std::string text) {
  (*out.output)(text);
  if (*out.on_output) co_await (*out.on_output)(std::move(text));
}

async::Task<void> emit(JobOutput out, std::string text) {
  // Headers, status texts and git's messages can carry a secret as well as output lines can.
  return pass_on(out, out.scrubber->scrub(std::move(text)));
}

// A command's output lines of one stream, many at a time, or a piece of a long line; a text
// that is all kept back for the next one (the start of a secret, perhaps) passes nothing on.
async::Task<void> emit_lines(JobOutput out, StreamScrubber* stream, std::string lines) {
  std::string scrubbed = stream->scrub(std::move(lines));
  if (scrubbed.empty()) return async::Task<void>::ready();
  return pass_on(out, std::move(scrubbed));
}

std::vector<std::string>& runner_secrets() {
  static std::vector<std::string> values;
  return values;
}

// A job's secrets, its claim token and the runner's own credentials: a command can come by
// any of them (the claim token travels in the payload, a token through a careless script),
// and none of them may reach the forge's log.
Scrubber job_scrubber(const protocol::job_payload& job) {
  std::vector<std::string> extra = runner_secrets();
  extra.push_back(job.claim_token);
  return Scrubber(job.secrets, extra);
}

// Runs one git command to its end: its status and its standard error (its standard output is
// drained and dropped), or why git could not be executed; fails when git cannot be started.
struct GitResult {
  async::ExitStatus status;
  std::string err;
  std::optional<std::string> not_run;
};
async::Task<Result<GitResult>> run_git(std::vector<std::string> argv) {
  async::SpawnOptions options;
  options.argv = std::move(argv);
  // Standard input stays /dev/null (the default) and git may not prompt on a terminal either;
  // a stalled or trickling forge ends the clone instead of holding the job for ever.
  options.env = git_environment();
  // git's helpers (git-remote-http) are ended with it, as a group.
  options.new_process_group = async::group_keeper::launcher();
  Result<async::Process> started = async::Process::spawn(options);
  if (!started) co_return fail(started.error());
  async::Process& git = *started;
  auto [out, err] =
      co_await async::when_all(git.read_all(async::Stream::out), git.read_all(async::Stream::err));
  (void)out;
  async::ExitStatus status = co_await git.wait();
  co_return GitResult{status, std::move(err), git.not_run()};
}

// git with `args`, running no program that the runner user's git settings name: a job can
// write ~/.gitconfig, and a hook or file system monitor of its choosing would then run in every
// later clone. Nothing a CI checkout needs uses them.
std::vector<std::string> git_argv(std::vector<std::string> args) {
  std::vector<std::string> argv{"git", "-c", "core.hooksPath=/dev/null", "-c",
                                "core.fsmonitor=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Removes the job directory; a job's outcome never depends on it, but a leftover is logged. A
// checkout may hold hundreds of thousands of files: the removal runs on a worker thread, so
// that heartbeats, uploads and stop signals are served meanwhile. Cancelled (a stop), it ends
// within an entry: a checkout of millions of files would otherwise hold the runner past the
// time a service manager gives it. The clean-up or the next start removes the rest.
async::Task<Result<void>> remove_beside_loop(std::string dir) {
  return async::off_loop<Result<void>>([dir = std::move(dir)](const std::atomic<bool>& cancelled) {
    return runner::remove_tree(dir, &cancelled);
  });
}
async::Task<void> remove_dir_to_end(std::string dir) {
  auto removed = co_await remove_beside_loop(dir);
  if (!removed) logger.warning("Could not remove {}: {}", dir, removed.error());
}

// As remove_dir_to_end, but a stopping runner (before or during the removal) leaves the
// directory to its clean-up, after the report: the removal of a big checkout must not hold the
// report back until the stop is forced.
async::Task<void> remove_dir(std::string dir) {
  if (stop::requested()) co_return;
  co_await async::race(remove_dir_to_end(std::move(dir)), stop::until_requested());
}

// The clone, given up (git killed) when the runner is told to stop.
async::Task<Result<void>> clone_or_stop(std::string forge_url, std::string repo_id,
                                        std::string commit, std::string dest) {
  auto cloned =
      co_await async::race(clone_repo(forge_url, repo_id, commit, dest), stop::until_requested());
  if (cloned.index() == 0) co_return std::get<0>(std::move(cloned));
  co_return fail("the runner is stopping");
}

// Runs one command of the job and yields how it ended.
using RunOne = std::function<async::Task<Result<ProcessStatus>>(std::string command, TextCallback)>;

async::Task<ci_status> command_loop(const protocol::job_payload* job, JobOutput out,
                                    RunOne run_one) {
  ci_status outcome = ci_status::passed;
  // Copied for each stream of each command (run_command): every stream scrubs its own lines.
  TextCallback on_line = [out, stream = StreamScrubber(*out.scrubber)](std::string lines) mutable {
    return emit_lines(out, &stream, std::move(lines));
  };
  for (const std::string& command : job->commands) {
    if (outcome == ci_status::failed) break;
    // A stopping runner starts nothing more.
    if (stop::requested()) {
      outcome = ci_status::failed;
      break;
    }
    co_await emit(out, fmt::format("$ {}\n", command));
    // The shell would run the command only up to its first NUL byte: not the command given.
    if (command.find('\0') != std::string::npos) {
      co_await emit(out, "\nCommand holds a NUL byte and was not run\n");
      outcome = ci_status::failed;
      break;
    }
    // Output that cannot be kept is no fault of the command: its exception ends the job.
    Result<ProcessStatus> ran = co_await run_one(command, on_line);
    if (!ran) {
      co_await emit(out, fmt::format("\nFailed to start command: {}\n", ran.error()));
      outcome = ci_status::failed;
      continue;
    }
    const ProcessStatus& status = *ran;
    if (status.kind == ProcessStatus::Kind::exited && status.code == 0) {
      (*out.output)("\n");
    } else if (status.kind == ProcessStatus::Kind::exited) {
      co_await emit(out, fmt::format("\nCommand exited with code {}\n", status.code));
      outcome = ci_status::failed;
    } else {
      co_await emit(out, "\nCommand killed\n");
      outcome = ci_status::failed;
    }
  }
  co_return outcome;
}

// Deletes the environment file however the command loop ends (cancellation included).
struct FileRemover {
  std::string path;
  ~FileRemover() { unlink(path.c_str()); }
};

}  // namespace

void set_runner_secrets(std::vector<std::string> values) { runner_secrets() = std::move(values); }

async::Task<Result<void>> clone_repo(std::string forge_url, std::string repo_id, std::string commit,
                                     std::string dest) {
  // "--" and "--end-of-options" keep a job's texts from ever being read as git options.
  std::vector<std::string> clone_argv = git_argv({"clone", "--", forge_url + "/" + repo_id, dest});
  Result<GitResult> cloned = co_await run_git(std::move(clone_argv));
  if (!cloned) co_return fail(fmt::format("git clone could not start: {}", cloned.error()));
  const GitResult& clone = *cloned;
  if (clone.not_run) co_return fail(*clone.not_run);
  if (clone.status.kind != async::ExitStatus::Kind::exited) {
    co_return fail("git clone killed: " + clone.err);
  }
  if (clone.status.code != 0) {
    co_return fail(fmt::format("git clone failed ({}): {}", clone.status.code, clone.err));
  }
  // git 2.39's checkout takes "--end-of-options" for a path; switch --detach honours it and
  // accepts nothing but a commit, so a file name cannot pass for one either.
  std::vector<std::string> switch_argv =
      git_argv({"-C", dest, "switch", "--quiet", "--detach", "--end-of-options", commit});
  Result<GitResult> checkout = co_await run_git(std::move(switch_argv));
  if (!checkout || checkout->status.kind != async::ExitStatus::Kind::exited ||
      checkout->status.code != 0) {
    co_return fail("git checkout failed: " + commit);
  }
  co_return Result<void>{};
}

async::Task<ci_status> execute_native(std::string job_dir, protocol::job_payload job,
                                      TextCallback on_output, OutputSink output) {
  Scrubber scrubber = job_scrubber(job);
  JobOutput out{&scrubber, &on_output, &output};
  if (auto usable = check_host_secrets(job.secrets); !usable) {
    co_await emit(out, fmt::format("Failed to set the environment: {}\n", usable.error()));
    co_return ci_status::failed;
  }
  RunOne run_one = [&job, &job_dir](std::string command, TextCallback on_line) {
    return run_command(job_dir, job.timeout_seconds, job.secrets, std::move(on_line),
                       std::move(command));
  };
  co_return co_await command_loop(&job, out, std::move(run_one));
}

async::Task<ci_status> execute_in_container(std::string image, std::string job_dir,
                                            protocol::job_payload job, TextCallback on_output,
                                            OutputSink output) {
  Scrubber scrubber = job_scrubber(job);
  JobOutput out{&scrubber, &on_output, &output};
  Result<std::string> env_file = write_env_file(job_dir, job.secrets);
  if (!env_file) {
    co_await emit(out, fmt::format("Failed to write environment file: {}\n", env_file.error()));
    co_return ci_status::failed;
  }
  FileRemover remover{*env_file};
  RunOne run_one = [&](std::string command, TextCallback on_line) {
    return run_command_in_container(image, job_dir, job.timeout_seconds, *env_file,
                                    std::move(on_line), std::move(command));
  };
  co_return co_await command_loop(&job, out, std::move(run_one));
}

async::Task<ci_status> execute(std::string forge_url, protocol::job_payload job,
                               std::string work_dir, OutputSink keep_output, TextCallback on_output,
                               CheckoutCallback after_checkout) {
  if (!on_output) on_output = [](std::string) -> async::Task<void> { co_return; };
  std::string job_dir = job_dir_of(work_dir, job.job_run_id);
  logger.info("Executing job {} ({}) in {}", job.job_run_id, log::cut_long(job.job_name), job_dir);

  Scrubber scrubber = job_scrubber(job);
  JobOutput out{&scrubber, &on_output, &keep_output};
  ci_status outcome = ci_status::failed;
  std::exception_ptr error;
  try {
    // Whatever a killed runner left under this job's name would make git refuse to clone.
    struct stat st {};
    if (::lstat(job_dir.c_str(), &st) == 0) co_await remove_dir(job_dir);
    auto cloned = co_await clone_or_stop(forge_url, job.repo_id, job.commit, job_dir);
    if (cloned && after_checkout && !stop::requested()) co_await after_checkout(job_dir);
    if (stop::requested()) {
      // Nothing more runs; the caller says why in the job's output.
    } else if (!cloned) {
      std::string message = scrubber.scrub(cloned.error());
      logger.error("Clone failed: {}", log::cut_long(message));
      co_await emit(out, fmt::format("Clone failed: {}\n", cloned.error()));
    } else if (!job.image) {
      outcome = co_await execute_native(job_dir, job, on_output, keep_output);
    } else if (is_valid_image_name(*job.image)) {
      logger.info("Using container image: {}", log::cut_long(*job.image));
      outcome = co_await execute_in_container(*job.image, job_dir, job, on_output, keep_output);
    } else {
      co_await emit(out, fmt::format("Invalid container image name: {}\n", *job.image));
    }
  } catch (...) {
    error = std::current_exception();
  }
  // Nothing the job started outlives it (a background process would read the next job's
  // secrets), nor writes into its directory while it is removed.
  co_await runner::end_leftover_processes(live_containers());
  // Whatever happened, the checkout goes: a failed clone's leftovers included, so failed
  // jobs cannot fill the disk.
  co_await remove_dir(job_dir);
  if (error) std::rethrow_exception(error);
  co_return outcome;
}

std::string job_dir_of(const std::string& work_dir, std::int64_t job_run_id) {
  return file::join_path(work_dir, fmt::format("job-{}", job_run_id));
}

}  // namespace quorvel::executor
