// The processes a job leaves behind: everything it started that has not ended with it, such as
// a background job, a daemon in a session of its own, or a chain of processes each starting the
// next. The runner, a subreaper (stop::become_subreaper), finds them among its descendants.
#pragma once

#include <set>
#include <string>

#include "platform/async/task.h"

namespace quorvel::runner {

// Ends every process a job left and waits until they are gone: each descendant of this
// process, orphans included, but for the helpers the runner still holds (the upload in flight,
// the heartbeat, the keepers of their groups), the conmon of each container named in
// `containers` with what it runs (podman removes those), and podman's pause process. Every one
// is stopped before any is killed, so that no chain of processes outruns it. Takes at most
// stop::program_limit(): what is left then is named in one warning.
async::Task<void> end_leftover_processes(std::set<std::string> containers);

}  // namespace quorvel::runner
