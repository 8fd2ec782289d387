// The run of one job (execute_job, run_job): its artifacts and commands through the executor,
// its output streamed to the forge while it runs, then the whole output and the report, each
// tried until the forge takes it.
#include "runner/job.h"

#include <fmt/core.h>

#include <cstdint>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

#include "runner/artifacts.h"
#include "runner/call_errors.h"
#include "runner/client.h"
#include "runner/delivery.h"
#include "runner/executor.h"
#include "runner/log.h"
#include "runner/log_stream.h"
#include "runner/runner.h"
#include "runner/spool.h"
#include "runner/stop.h"

namespace quorvel::runner {
namespace {

using async::Task;
using types::ci_status;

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
  std::uint64_t at = 0;
  auto body = [whole, &at](char* out, std::size_t max) {
    std::size_t n = whole->read(at, out, max);
    at += n;
    return n;
  };
  co_return co_await errors_as_results(
      client::send_log(std::move(forge_url), job_id, std::move(claim_token), whole->size(), body));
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
  auto reported = co_await deliver([&] {
    return errors_as_results(client::send_report(*forge_url, id, job->claim_token, outcome));
  });
  if (!reported) {
    logger.warning("Failed to report job {}: {}", id, log::cut_long(reported.error()));
  }
  co_return reported.has_value();
}

}  // namespace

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

Task<ci_status> execute_job(std::string forge_url, protocol::job_payload job,
                            std::string work_dir) {
  JobEnd end = co_await run_job(std::move(forge_url), std::move(job), std::move(work_dir));
  co_return end.outcome;
}

}  // namespace quorvel::runner
