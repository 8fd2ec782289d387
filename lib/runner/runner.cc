#include "runner/runner.h"

#include <fmt/core.h>
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/group_keeper.h"
#include "platform/file.h"
#include "platform/result.h"
#include "runner/clean_up.h"
#include "runner/containers.h"
#include "runner/environment.h"
#include "runner/executor.h"
#include "runner/log.h"
#include "runner/modes.h"
#include "runner/startup.h"
#include "runner/stop.h"

namespace quorvel::runner {
namespace {

// The runner's failure path, in two kinds. A fault in what the runner was started with is
// told plainly, as a program's usage error: status 1.
int setup_failure(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// A fault of the runner at work is logged; the caller ends with status 2.
void fatal(const std::string& what) { logger.error("Fatal: {}", what); }

// The first lines of the log: the mode, the forge, and the job or the work directory.
void log_start(const Mode& mode, const std::string& forge_url, const std::string& work_dir) {
  if (mode.job_id) {
    logger.info("Quorvel runner starting (one-shot)...");
    logger.info("Forge URL: {}", forge_url);
    logger.info("Job ID: {}", *mode.job_id);
  } else {
    logger.info("Quorvel runner starting (daemon)...");
    logger.info("Forge URL: {}", forge_url);
    logger.info("Work dir: {}", work_dir);
  }
}

// The runner proper, once its work directory is held: the exit status.
int run_mode(const Mode& mode, const std::string& forge_url, const std::string& work_dir,
             const std::optional<std::string>& claim_token,
             const std::optional<std::string>& runner_token) {
  if (mode.job_id) {
    auto ended = async::run(async::race(one_shot(forge_url, *mode.job_id, *claim_token, work_dir),
                                        stop::until_forced()));
    return ended.index() == 0 && !stop::requested() ? std::get<0>(ended) : 1;
  }
  async::run(async::race(daemon_loops(forge_url, *runner_token, work_dir), stop::until_forced()));
  if (stop::requested()) return 0;
  fatal("the job loops ended");
  return 2;
}

}  // namespace

int main_entry(int argc, char** argv) {
  // Before any file is opened: a closed standard error would hand its number to the lock, which
  // would then receive the log.
  file::fill_standard_descriptors(file::StandIn::usable);
  // From here on a stop signal ends the runner by its own stop, never on the spot: the
  // start-up runs programs too (podman), which the stop then kills.
  const stop::Watch stop_watch;
  // With SIGXFSZ ignored, a write past the file size limit (a job's output into its spool)
  // fails with EFBIG, as on a full disk, and fails the job instead of killing the runner. The
  // programs the runner starts get the default action back (async::Process).
  std::signal(SIGXFSZ, SIG_IGN);
  // Before the tokens are read: native commands run as the runner's user, and without this
  // they could read the runner's memory (/proc/<runner>/mem) or attach to it with ptrace.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return setup_failure(file::errno_text("cannot close the runner's memory to its user"));
  }
  log::init(argc > 0 ? argv[0] : nullptr);
  // Out of the environment at once: native commands run as the runner's user and could read
  // it from /proc; a job never inherits them either.
  std::optional<std::string> claim_token = startup::take_env_secret("QUORVEL_CLAIM_TOKEN");
  std::optional<std::string> runner_token = startup::take_env_secret("QUORVEL_RUNNER_TOKEN");
  Result<std::string> forge_url = get_env("QUORVEL_FORGE_URL");
  if (!forge_url) return setup_failure(forge_url.error());
  std::string work_dir = get_env_opt("QUORVEL_WORK_DIR", "/tmp/quorvel-runner");
  try {
    // Commands run inside the job directory: a relative name would no longer lead there.
    work_dir = absolute_dir(work_dir);
  } catch (const std::exception& e) {
    fatal(fmt::format("cannot find the current directory: {}", e.what()));
    return 2;
  }
  // Without its keeper no process group could be made: not a curl, git or command would start.
  if (int missing = async::group_keeper::check(); missing != 0) {
    fatal(file::errno_text(async::group_keeper::launcher()->description(), missing));
    return 2;
  }
  std::optional<std::string> warning;
  auto work = startup::claim_work_dir(work_dir, &warning);
  if (!work) {
    fatal(work.error());
    return 2;
  }
  // From here on by the name that the checks passed: free of links.
  work_dir = work->path();
  Result<Mode> mode = choose_mode(claim_token, runner_token);
  if (!mode) return setup_failure(mode.error());
  log_start(*mode, *forge_url, work_dir);
  if (warning) logger.warning("{}", *warning);
  // The containers first: one that a killed runner left may still be writing into its job
  // directory, which could then not be removed.
  executor::keep_container_records(work_dir);
  remove_left_containers();
  remove_left_job_files(*work);
  if (!stop::become_subreaper()) {
    logger.warning("{}", file::errno_text("Cannot become the reaper of orphaned job processes"));
  }
  std::vector<std::string> credentials;
  if (claim_token) credentials.push_back(*claim_token);
  if (runner_token) credentials.push_back(*runner_token);
  executor::set_runner_secrets(std::move(credentials));

  int status = 2;
  try {
    // Stopped before it began, a daemon has done all it was asked; a one-shot runner has not
    // run its job.
    if (stop::requested()) {
      status = mode->job_id ? 1 : 0;
    } else {
      status = run_mode(*mode, *forge_url, work_dir, claim_token, runner_token);
    }
  } catch (const std::exception& e) {
    fatal(e.what());
  }
  try {
    async::run(clean_up(&*work));
  } catch (const std::exception& e) {
    fatal(e.what());
    status = 2;
  }
  return status;
}

}  // namespace quorvel::runner
