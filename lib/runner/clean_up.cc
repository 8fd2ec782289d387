/*
 * Removes what runs of the runner leave behind: at the start, containers and job files of earlier
 * runs, each call blocking until done; at the end, this run's containers, processes and job files.
 * Tree removal runs on a worker thread raced against the stop deadline, and its per-tree outcomes
 * are logged once the race has ended.
 */
#include "runner/clean_up.h"

#include <atomic>
#include <vector>

#include "platform/async/off_loop.h"
#include "runner/containers.h"
#include "runner/leftovers.h"
#include "runner/log.h"
#include "runner/stop.h"

namespace quorvel::runner {
namespace {

using async::Task;

// Removes the job files in `work` on a worker thread, into `*outcomes`; cancelled, it leaves
// the trees it has not got through for the next start.
Task<void> remove_leftovers_beside_loop(const startup::WorkDir* work,
                                        std::vector<startup::WorkDir::Leftover>* outcomes) {
  // The lambda writes through `work` and `outcomes`, so both must outlive the task; each caller
  // keeps them on its own frame across the awaited race.
  return async::off_loop<void>([work, outcomes](const std::atomic<bool>& cancelled) {
    *outcomes = work->remove_job_leftovers(cancelled);
  });
}

}  // namespace

void remove_left_containers(double limit) {
  using Outcome = executor::LeftContainer::Outcome;
  // Counts only the records with Outcome::left, those not reached within `limit` or before a stop;
  // never_there is passed over silently.
  int left_over = 0;
  for (const auto& left : async::run(executor::remove_dead_runners_containers(limit))) {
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
      case Outcome::left:
        ++left_over;
        break;
    }
  }
  if (left_over == 0) return;
  // One line for all left records, worded by whether a stop or the time limit cut the removal
  // short.
  if (stop::requested()) {
    logger.warning("Stopping: {} container records left for the next start", left_over);
  } else {
    logger.warning(
        "Containers left by an earlier run: {} records not reached within {:g} s, "
        "left for the next start",
        left_over, limit);
  }
}

void remove_left_job_files(const startup::WorkDir& work) {
  std::vector<startup::WorkDir::Leftover> leftovers;
  // Which side won the race is not looked at here; only the collected outcomes are reported.
  async::run(async::race(remove_leftovers_beside_loop(&work, &leftovers), stop::until_end_by()));
  for (const auto& [name, removed] : leftovers) {
    if (removed) {
      logger.info("Removed {} left by an earlier run", name);
    } else {
      logger.warning("Could not remove {} left by an earlier run: {}", name, removed.error());
    }
  }
}

Task<void> clean_up(const startup::WorkDir* work) {
  co_await executor::remove_live_containers();
  co_await end_leftover_processes(executor::live_containers());
  std::vector<startup::WorkDir::Leftover> outcomes;
  auto removal =
      co_await async::race(remove_leftovers_beside_loop(work, &outcomes), stop::until_end_by());
  // Index 1 means the stop deadline ended the race first.
  if (removal.index() == 1) logger.warning("Stopping: job files left for the next start");
  // Trees that were removed go unreported here; only failures are logged.
  for (const auto& [name, removed] : outcomes) {
    if (!removed) logger.warning("Could not remove {}: {}", name, removed.error());
  }
}

}  // namespace quorvel::runner
