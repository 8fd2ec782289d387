// Stopping the runner: SIGTERM, SIGINT and SIGHUP, and the time limits of a stop.
//
// A first signal asks the runner to stop: the running command is ended, what the job has
// output is uploaded with a line saying the runner was stopped, the job is reported failed
// and cleaned up, and the runner exits. Each upload and the report then get one short try. A
// second signal, or a stop still going Limits::force_after seconds after the first, skips
// whatever uploads are left: a service manager that waits 30 s before it kills would otherwise
// find the runner still talking to a stalled forge, and the clean-up would never come. The
// clean-up itself ends Limits::end_by seconds after the first signal at the latest: every
// program it runs has a time limit, and a tree removal still going then leaves the rest for
// the next start.
#pragma once

#include <string>

#include "platform/async/task.h"

namespace quorvel::stop {

// The time limits of a stop, in seconds. The runner keeps these values; tests that drive its
// parts in-process give shorter ones.
struct Limits {
  // Once stopping, the most one try at the forge may take.
  double try_limit = 4.0;
  // How long after the first signal the stop is forced, as by a second one.
  double force_after = 20.0;
  // How long after the first signal the runner has ended at the latest, whatever podman or the
  // file system does.
  double end_by = 27.0;
  // The most a program that the stop or a clean-up runs (podman rm) may take before it is
  // killed.
  double program_limit = 10.0;
};
// The runner must be gone before a service manager that waits 30 s kills it.
static_assert(Limits{}.end_by < 30.0);

// Watches SIGTERM, SIGINT and SIGHUP on the event loop for as long as it lives, holding the stop
// they ask for to `limits`; that stop ends with it. Without one no stop is ever requested
// (in-process tests). Once taken, the signals stay taken, asking for nothing after it: one that
// comes while the runner exits cannot kill it. One at a time.
class Watch {
 public:
  explicit Watch(Limits limits = {});
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
};

// The limits of the stop: those of the Watch in place, the runner's own without one.
const Limits& limits();

// Whether a first stop signal arrived; its name ("SIGTERM", "SIGINT" or "SIGHUP"), empty
// before.
bool requested();
std::string signal_name();

// Completes once a first stop signal has arrived; at once if it has.
async::Task<void> until_requested();
// Completes once the stop is forced (a second signal, or limits().force_after seconds after
// the first); at once if it is.
async::Task<void> until_forced();

// Completes limits().end_by seconds after the first stop signal (never before it); at once if
// that is past. Raced against the clean-up's work, it leaves what is left for the next start.
async::Task<void> until_end_by();

// Completes limits().program_limit seconds from now, or at until_end_by() if that comes first:
// the time limit of a program that the stop or a clean-up runs.
async::Task<void> program_limit();

// Completes limits().try_limit seconds after the later of now and the first stop signal.
// Raced against one try at the forge, it cuts that try short once the runner is stopping and
// leaves it alone before.
async::Task<void> try_limit();

// Makes this process the reaper of every orphan among its descendants, so that nothing a
// job starts can slip away by losing its parent. Returns false when the system refuses.
bool become_subreaper();

}  // namespace quorvel::stop
