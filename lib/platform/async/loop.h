// The one event loop of the process: libev's default loop, shared by every async layer.
#pragma once

#include <ev.h>

namespace quorvel::async {

// The libev default loop (created on first use; from then on SIGPIPE is ignored process-wide,
// so a write to a closed pipe or socket fails with EPIPE instead of killing us).
struct ev_loop* loop();

}  // namespace quorvel::async
