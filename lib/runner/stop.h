// Stopping the runner: SIGTERM and SIGINT, and the processes a job leaves behind.
//
// A first signal asks the runner to stop: the running command is ended, what the job has
// output is uploaded with a line saying the runner was stopped, the job is reported failed
// and cleaned up, and the runner exits. A second signal skips whatever uploads are left.
#pragma once

#include <string>

#include "platform/async/task.h"

namespace quorvel::stop {

// Watches SIGTERM and SIGINT on the event loop from now on. Without it no stop is ever
// requested (in-process tests).
void install_signal_watchers();

// Whether a first stop signal arrived; its name ("SIGTERM" or "SIGINT"), empty before.
bool requested();
std::string signal_name();

// Complete once a first (respectively a second) stop signal has arrived; at once if it has.
async::Task<void> until_requested();
async::Task<void> until_forced();

// Makes this process the reaper of every orphan among its descendants, so that nothing a
// job starts can slip away by losing its parent. Returns false when the system refuses.
bool become_subreaper();

// Kills every process a job left and waits until they are gone: each child of this process,
// whatever its process group, but for the helpers the runner still holds (the upload in
// flight, the heartbeat, the keepers of their groups), with the group it leads, until none is
// left. Orphans of a job come to the runner as its subreaper and are found the same way.
async::Task<void> end_leftover_processes();

}  // namespace quorvel::stop
