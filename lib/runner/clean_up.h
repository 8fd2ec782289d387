// What runs of the runner leave behind: at the start, what earlier runs left (containers and
// job files); at the end, what this run leaves (containers, processes and files of its job).
#pragma once

#include "platform/async/task.h"
#include "runner/startup.h"

namespace quorvel::runner {

// Removes the containers that runners before this one left, within `limit` seconds in all (the
// most they may hold up the start), saying what became of each; those not reached in that
// time, or before a stop signal, are told in one line. Needs executor::keep_container_records
// first.
void remove_left_containers(double limit = 30.0);

// Removes the job files that earlier runs left in `work`, saying what became of each. A stop
// meanwhile gives the removal what the clean-up would have given it (until stop::Limits::end_by
// after the first signal); the trees not got through by then stay for the next start.
void remove_left_job_files(const startup::WorkDir& work);

// What a stopped or failing runner must not leave: containers of its commands, processes of
// its job, and the job's files (the environment file holds secrets). A stopping runner gives
// it until stop::Limits::end_by after the first signal: each podman rm has its time limit, and a
// tree removal then still going is cut short, the rest left for the next start.
async::Task<void> clean_up(const startup::WorkDir* work);

}  // namespace quorvel::runner
