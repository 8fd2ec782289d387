// Where every part of the runner writes its log lines.
#pragma once

#include "platform/log.h"

namespace quorvel::runner {

// The runner's log on standard error: "runner: [LEVEL] message", under the name the runner
// was started by once main has called log::init.
inline constexpr log::Source logger{"runner"};

}  // namespace quorvel::runner
