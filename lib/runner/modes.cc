#include "runner/modes.h"

#include <chrono>
#include <new>
#include <optional>
#include <utility>

#include "platform/result.h"
#include "runner/call_errors.h"
#include "runner/client.h"
#include "runner/job.h"
#include "runner/log.h"
#include "runner/runner.h"
#include "runner/stop.h"

namespace quorvel::runner {
namespace {

using async::Task;
using types::ci_status;

constexpr double kHeartbeatPeriod = 60.0;
// An empty answer to a long poll that came sooner than this is followed by a pause to its end,
// so a forge that does not wait is not asked in a tight loop.
constexpr double kMinPollPeriod = 1.0;

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Posts a heartbeat, logs the outcome, sleeps 60 s, forever.
Task<void> heartbeat_loop(std::string forge_url, std::string runner_token) {
  for (;;) {
    auto sent = co_await errors_as_results(client::send_heartbeat(forge_url, runner_token));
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
// started, an answer past its bound and an exception included) is logged and retried after
// `retry` seconds, and an empty answer that came within 1 s is followed by a pause to the end of
// that second. An error escaping a job ends the loop with that error.
Task<void> poll_loop(std::string forge_url, std::string runner_token, std::string work_dir,
                     double retry) {
  // Asked at every turn, whatever the last poll gave: a poll that fails before it ever waits
  // (curl cannot be started) wins its race against a stop that came already, and so would
  // every one after it, each pause then ending at once.
  while (!stop::requested()) {
    const double asked = monotonic_seconds();
    auto poll = co_await async::race(
        errors_as_results(client::poll_for_job(forge_url, runner_token)), stop::until_requested());
    if (poll.index() == 1) co_return;
    Result<std::optional<protocol::job_payload>>& polled = std::get<0>(poll);
    if (!polled) {
      logger.error("Poll error: {}", log::cut_long(polled.error()));
      co_await async::race(async::sleep(retry), stop::until_requested());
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
  }
}

}  // namespace

Task<void> daemon_loops(std::string forge_url, std::string runner_token, std::string work_dir,
                        double poll_retry) {
  // The poll starts first, then the heartbeat; neither loop ends unless an error escapes or
  // the runner is told to stop (the poll loop then returns once its job is done).
  co_await async::race(poll_loop(forge_url, runner_token, std::move(work_dir), poll_retry),
                       heartbeat_loop(forge_url, runner_token));
}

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

}  // namespace quorvel::runner
