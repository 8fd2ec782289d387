// The podman containers that commands run in: which of them live, and a record of each in the
// work directory while it lives, so that a runner started after one that was killed removes
// what that one left.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "platform/async/task.h"

namespace quorvel::executor {

// From now on each container started for a command is recorded in `dir` (the work directory)
// until it is known gone, so that a runner started after this one was killed can remove it.
void keep_container_records(std::string dir);

// Counts container `name`, about to be started for a command, among the live ones and records
// it (keep_container_records) until forget_container.
void record_container(const std::string& name);

// The container is gone (it ended with its command, or podman rm has run): it is no longer
// live, and its record goes.
void forget_container(const std::string& name);

// Removes a container whose podman client was killed (the container lives on under conmon) and
// forgets it; a podman rm that fails or outruns its time limit (stop::program_limit) is
// logged, and the container stays live and recorded.
async::Task<void> remove_container(std::string name);

// Names of the containers started for commands and not yet known to be gone (a container
// command that ends by itself takes its container with it: podman run --rm).
const std::set<std::string>& live_containers();

// Removes every container of live_containers(), for a runner that stops mid-command; a podman
// rm that fails or outruns its time limit (stop::program_limit) is logged, and the container's
// record stays for the next start.
async::Task<void> remove_live_containers();

// What became of one container record that a runner before this one left.
struct LeftContainer {
  std::string record;  // the record's file name
  std::string name;    // the container's name
  enum class Outcome {
    removed,       // the container existed and is gone
    never_there,   // podman knows no such container: only the record went
    kept,          // podman could not remove it (`why`): container and record stay
    not_a_record,  // not a file of this runner's (`why` says what it is): left in place
    left           // not settled in time: container and record stay for the next start
  } outcome;
  std::string why;
};

// Removes the containers recorded in the directory of keep_container_records, which only
// runners that are gone can have left there (its lock is ours), and the records with them,
// for at most `limit` seconds in all and until the runner is told to stop: the records not
// settled by then (the podman at work is killed) are `left`. Yields every record found and
// what became of it.
async::Task<std::vector<LeftContainer>> remove_dead_runners_containers(double limit);

}  // namespace quorvel::executor
