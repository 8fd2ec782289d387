// Looking for living processes from tests: what a runner or a job may have left behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvel::testing {

// Living processes whose command line holds `needle` (their pids); zombies are dead already.
std::vector<pid_t> processes_with(const std::string& needle);

// As processes_with, once those that are dying have gone (5 s at most): a SIGKILL is only sent
// when kill() returns, and on a loaded machine the killed process may run on for a while.
std::vector<pid_t> processes_left_with(const std::string& needle);

}  // namespace quorvel::testing
