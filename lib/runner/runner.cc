#include "runner/runner.h"

#include <fmt/core.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/async/off_loop.h"
#include "platform/async/process.h"
#include "platform/file.h"
#include "platform/result.h"
#include "platform/text.h"
#include "runner/artifacts.h"
#include "runner/client.h"
#include "runner/delivery.h"
#include "runner/executor.h"
#include "runner/leftovers.h"
#include "runner/log.h"
#include "runner/log_stream.h"
#include "runner/spool.h"
#include "runner/startup.h"
#include "runner/stop.h"

namespace quorvel::runner {
namespace {

using async::Task;
using types::ci_status;

constexpr double kHeartbeatPeriod = 60.0;
constexpr double kPollRetry = 5.0;
// An empty answer to a long poll that came sooner than this is followed by a pause to its end,
// so a forge that does not wait is not asked in a tight loop.
constexpr double kMinPollPeriod = 1.0;

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The runner's failure path, in two kinds. A fault in what the runner was started with is
// told plainly, as a program's usage error: status 1.
int setup_failure(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// A fault of the runner at work is logged; the caller ends with status 2.
void fatal(const std::string& what) { logger.error("Fatal: {}", what); }

// The error of a required variable that is not set.
std::string missing_env(std::string_view name) {
  return fmt::format("Missing required env var: {}", name);
}

// The variable's value (set counts, even when empty); when unset, the error is
// "Missing required env var: NAME".
Result<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return fail(missing_env(name));
  return std::string(value);
}

// The variable's value, or `default_value` when it is unset.
std::string get_env_opt(const std::string& name, const std::string& default_value) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? default_value : std::string(value);
}

// The job itself, beside the log stream's pump: every text goes to the stream's whole output,
// and the streamed ones to the forge as well; output that cannot be kept (a spool file that
// cannot be written) fails the job with its reason as the last line. Ends the stream when done.
Task<ci_status> produce(const std::string* forge_url, const protocol::job_payload* job,
                        const std::string* work_dir, LogStream* stream) {
  // The executor gives every text to `keep` first, then the streamed ones to on_output: the
  // stream reads those back from its whole output rather than keeping a second copy.
  executor::TextCallback on_output = [stream](std::string text) {
    return stream->stream_kept(text.size());
  };
  // Both callbacks are awaited inside execute, so what they point to stays valid.
  executor::CheckoutCallback fetch_artifacts = [forge_url, job](std::string job_dir) {
    return artifacts::fetch_into_checkout(*forge_url, job->download_artifacts, std::move(job_dir));
  };
  executor::OutputSink keep = [stream](std::string_view text) { stream->keep(text); };
  ci_status outcome = ci_status::failed;
  std::string failure;
  try {
    outcome =
        co_await executor::execute(*forge_url, *job, *work_dir, keep, on_output, fetch_artifacts);
  } catch (const std::system_error& e) {
    failure = e.what();
  } catch (const std::bad_alloc&) {
    // The job's buffers are gone with its frames by now: the runner goes on with the next job.
    failure = "out of memory";
  }
  std::string line;
  if (!failure.empty()) {
    logger.error("Job {} failed: {}", job->job_run_id, failure);
    line = fmt::format("\nJob failed: {}\n", failure);
  } else if (stop::requested()) {
    // Whatever the commands did, the job did not run to its end.
    line = fmt::format("\nRunner stopped ({}): job abandoned\n", stop::signal_name());
    outcome = ci_status::failed;
  }
  if (!line.empty()) {
    try {
      co_await stream->on_output(std::move(line));
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
  }
  stream->close();
  co_return outcome;
}

// One try at uploading the whole output, read piece by piece from its spool, from memory and
// its file alike. A spool that could not take all of the output (a full disk) is sent as it
// stands; one that cannot be read back fails the try as a forge that does not answer would, and
// the report still goes.
Task<Result<int>> send_whole(std::string forge_url, std::int64_t job_id, std::string claim_token,
                             const Spool* whole) {
  std::string error;
  try {
    std::uint64_t at = 0;
    auto body = [whole, &at](char* out, std::size_t max) {
      std::size_t n = whole->read(at, out, max);
      at += n;
      return n;
    };
    co_return co_await client::send_log(std::move(forge_url), job_id, std::move(claim_token),
                                        whole->size(), body);
  } catch (const std::system_error& e) {
    error = e.what();
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  }
  co_return fail(std::move(error));
}

// The stream's uploads, given up at a second stop signal.
Task<void> pump_unless_forced(LogStream* stream) {
  co_await async::race(stop::until_forced(), stream->pump());
}

// The whole output and the report, each tried until the forge takes it or the tries run out;
// yields whether the report arrived.
Task<bool> send_results(const std::string* forge_url, const protocol::job_payload* job,
                        const Spool* whole, ci_status outcome) {
  const std::int64_t id = job->job_run_id;
  auto uploaded =
      co_await deliver([&] { return send_whole(*forge_url, id, job->claim_token, whole); });
  if (!uploaded) {
    logger.warning("Failed to upload the output of job {}: {}", id,
                   log::cut_long(uploaded.error()));
  }
  auto reported = co_await deliver(
      [&] { return client::send_report(*forge_url, id, job->claim_token, outcome); });
  if (!reported) {
    logger.warning("Failed to report job {}: {}", id, log::cut_long(reported.error()));
  }
  co_return reported.has_value();
}

// How a job ended: its outcome, and whether the forge took its report.
struct JobEnd {
  types::ci_status outcome;
  bool reported;
};

// Runs one job as execute_job does, and says whether its report reached the forge.
Task<JobEnd> run_job(std::string forge_url, protocol::job_payload job, std::string work_dir) {
  logger.info("Executing job {} ({})", job.job_run_id, log::cut_long(job.job_name));
  // The output is kept beside the job directory, not in memory: it can be of any size.
  const std::string job_dir = executor::job_dir_of(work_dir, job.job_run_id);
  LogStream stream(forge_url, job.job_run_id, job.claim_token, job_dir + ".output");
  const Spool& whole = stream.whole();
  auto ran = co_await async::when_all(produce(&forge_url, &job, &work_dir, &stream),
                                      pump_unless_forced(&stream));
  const ci_status outcome = std::get<0>(ran);
  // A second stop signal gives up what is left of the uploads and the report.
  auto sent =
      co_await async::race(stop::until_forced(), send_results(&forge_url, &job, &whole, outcome));
  const bool reported = sent.index() == 1 && std::get<1>(sent);
  logger.info("Job {} completed: {}", job.job_run_id, types::ci_status_to_string(outcome));
  co_return JobEnd{outcome, reported};
}

// Posts a heartbeat, logs the outcome, sleeps 60 s, forever.
Task<void> heartbeat_loop(std::string forge_url, std::string runner_token) {
  for (;;) {
    auto sent = co_await client::send_heartbeat(forge_url, runner_token);
    if (sent) {
      logger.info("Heartbeat sent");
    } else {
      logger.warning("Heartbeat failed: {}", log::cut_long(sent.error()));
    }
    co_await async::sleep(kHeartbeatPeriod);
  }
}

// Long-polls for jobs and runs each to its end until the runner is told to stop (it returns
// once the job in hand, if any, has been wound up); a failed poll (a curl that could not be
// started included) is logged and retried after 5 s, and an empty answer that came within 1 s
// is followed by a pause to the end of that second. An error escaping a job ends the loop with
// that error.
Task<void> poll_loop(std::string forge_url, std::string runner_token, std::string work_dir) {
  for (;;) {
    const double asked = monotonic_seconds();
    auto poll = co_await async::race(client::poll_for_job(forge_url, runner_token),
                                     stop::until_requested());
    if (poll.index() == 1) co_return;
    Result<std::optional<protocol::job_payload>>& polled = std::get<0>(poll);
    if (!polled) {
      logger.error("Poll error: {}", log::cut_long(polled.error()));
      co_await async::race(async::sleep(kPollRetry), stop::until_requested());
      continue;
    }
    if (!*polled) {
      const double waited = monotonic_seconds() - asked;
      if (waited < kMinPollPeriod) {
        co_await async::race(async::sleep(kMinPollPeriod - waited), stop::until_requested());
      }
      continue;
    }
    const std::int64_t id = (**polled).job_run_id;
    try {
      co_await execute_job(forge_url, std::move(**polled), work_dir);
    } catch (const std::bad_alloc&) {
      // Past the job's own handling (its report, say): that job is lost, not the runner.
      logger.error("Job {} failed: out of memory", id);
    }
    if (stop::requested()) co_return;
  }
}

// Fetches the given job and runs it: 0 when it passed and was reported, 1 when it failed, its
// report did not reach the forge, the fetch failed or the runner was told to stop.
Task<int> one_shot(std::string forge_url, std::int64_t job_id, std::string claim_token,
                   std::string work_dir) {
  logger.info("One-shot mode: fetching job {}", job_id);
  auto fetched = co_await async::race(client::get_job(forge_url, job_id, claim_token),
                                      stop::until_requested());
  if (fetched.index() == 1) co_return 1;
  Result<protocol::job_payload>& job = std::get<0>(fetched);
  if (!job) {
    logger.error("Failed to fetch job {}: {}", job_id, log::cut_long(job.error()));
    co_return 1;
  }
  // From here on the job's own id and claim token govern its uploads and report.
  JobEnd end = co_await run_job(forge_url, std::move(*job), work_dir);
  const bool passed = end.outcome == ci_status::passed;
  const int status = passed && end.reported ? 0 : 1;
  co_return status;
}

// `dir` made absolute against the current directory (empty stays empty).
std::string absolute_dir(const std::string& dir) {
  if (dir.empty() || dir.front() == '/') return dir;
  std::string base = std::filesystem::current_path().string();
  std::string_view rest = dir;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  if (rest.empty() || rest == ".") return base;
  return base + (base.back() == '/' ? "" : "/") + std::string(rest);
}

}  // namespace

Task<ci_status> execute_job(std::string forge_url, protocol::job_payload job,
                            std::string work_dir) {
  JobEnd end = co_await run_job(std::move(forge_url), std::move(job), std::move(work_dir));
  co_return end.outcome;
}

namespace {

// Removes the job files in `work` on a worker thread, into `*outcomes`; cancelled, it leaves
// the trees it has not got through for the next start.
Task<void> remove_leftovers_beside_loop(const startup::WorkDir* work,
                                        std::vector<startup::WorkDir::Leftover>* outcomes) {
  return async::off_loop<void>([work, outcomes](const std::atomic<bool>& cancelled) {
    *outcomes = work->remove_job_leftovers(cancelled);
  });
}

// What a stopped or failing runner must not leave: containers of its commands, processes of
// its job, and the job's files (the environment file holds secrets). A stopping runner gives
// it until stop::kEndBy after the first signal: each podman rm has its time limit, and a tree
// removal then still going is cut short, the rest left for the next start.
Task<void> clean_up(const startup::WorkDir* work) {
  co_await executor::remove_live_containers();
  co_await end_leftover_processes(executor::live_containers());
  std::vector<startup::WorkDir::Leftover> outcomes;
  auto removal =
      co_await async::race(remove_leftovers_beside_loop(work, &outcomes), stop::until_end_by());
  if (removal.index() == 1) logger.warning("Stopping: job files left for the next start");
  for (const auto& [name, removed] : outcomes) {
    if (!removed) logger.warning("Could not remove {}: {}", name, removed.error());
  }
}

// Removes the containers that runners before this one left, saying what became of each.
void remove_left_containers() {
  using Outcome = executor::LeftContainer::Outcome;
  for (const auto& left : async::run(executor::remove_dead_runners_containers())) {
    switch (left.outcome) {
      case Outcome::removed:
        logger.info("Removed container {} left by an earlier run", left.name);
        break;
      case Outcome::never_there:
        break;
      case Outcome::kept:
        logger.warning("Could not remove container {} left by an earlier run: {}", left.name,
                       left.why);
        break;
      case Outcome::not_a_record:
        logger.warning("Left {} in place: {}", log::cut_long(left.record), left.why);
        break;
    }
  }
}

// The mode the environment asks for: one-shot for the job id when set, else daemon.
struct Mode {
  std::optional<std::int64_t> job_id;
};

// The mode, or what the environment lacks for the mode it asks for.
Result<Mode> choose_mode(const std::optional<std::string>& claim_token,
                         const std::optional<std::string>& runner_token) {
  const char* job_id_text = std::getenv("QUORVEL_JOB_ID");
  if (job_id_text != nullptr && claim_token) {
    std::optional<std::int64_t> job_id = text::to_int(job_id_text);
    if (!job_id) return fail("QUORVEL_JOB_ID must be an integer");
    return Mode{job_id};
  }
  if (auto runner_id = get_env("QUORVEL_RUNNER_ID"); !runner_id) return fail(runner_id.error());
  if (!runner_token) return fail(missing_env("QUORVEL_RUNNER_TOKEN"));
  return Mode{};
}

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
  // The poll starts first, then the heartbeat; neither loop ends unless an error escapes or
  // the runner is told to stop (the poll loop then returns once its job is done).
  async::run(async::race(async::race(poll_loop(forge_url, *runner_token, work_dir),
                                     heartbeat_loop(forge_url, *runner_token)),
                         stop::until_forced()));
  if (stop::requested()) return 0;
  fatal("the job loops ended");
  return 2;
}

}  // namespace

int main_entry(int argc, char** argv) {
  // Before any file is opened: a closed standard error would hand its number to the lock.
  startup::fill_standard_descriptors();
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
  std::vector<startup::WorkDir::Leftover> leftovers;
  async::run(remove_leftovers_beside_loop(&*work, &leftovers));
  for (const auto& [name, removed] : leftovers) {
    if (removed) {
      logger.info("Removed {} left by an earlier run", name);
    } else {
      logger.warning("Could not remove {} left by an earlier run: {}", name, removed.error());
    }
  }
  if (!stop::become_subreaper()) {
    logger.warning("{}", file::errno_text("Cannot become the reaper of orphaned job processes"));
  }
  stop::install_signal_watchers();
  std::vector<std::string> credentials;
  if (claim_token) credentials.push_back(*claim_token);
  if (runner_token) credentials.push_back(*runner_token);
  executor::set_runner_secrets(std::move(credentials));

  int status = 2;
  try {
    status = run_mode(*mode, *forge_url, work_dir, claim_token, runner_token);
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
