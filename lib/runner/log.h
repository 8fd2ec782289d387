// Where every part of the runner writes its log lines.
#pragma once

#include "platform/log.h"

// The runner has two log sources: the runner's own (start-up, the loops, the forge calls, the
// artifact stage) and the executor's (clone and commands). Both write "runner: [LEVEL]
// message" on standard error, under the name the runner was started by once main has called
// log::init; the source tells a reader of the code where a line comes from.
namespace quorvel::runner {
inline constexpr log::Source logger{"runner"};
}  // namespace quorvel::runner

namespace quorvel::executor {
inline constexpr log::Source logger{"runner"};
}  // namespace quorvel::executor
