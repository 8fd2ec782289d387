// What the runner reads from its environment, its credentials aside (startup::take_env_secret):
// the forge's URL, the work directory and the mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/result.h"

namespace quorvel::runner {

// The variable's value (set counts, even when empty); when unset, the error is
// "Missing required env var: NAME".
Result<std::string> get_env(const std::string& name);

// The variable's value, or `default_value` when it is unset.
std::string get_env_opt(const std::string& name, const std::string& default_value);

// `dir` made absolute against the current directory (empty stays empty); throws
// std::filesystem::filesystem_error when the current directory cannot be found.
std::string absolute_dir(const std::string& dir);

// The mode the environment asks for: one-shot for the job id when set, else daemon.
struct Mode {
  std::optional<std::int64_t> job_id;
};

// The mode, or what the environment lacks for the mode it asks for: one-shot when
// QUORVEL_JOB_ID is set and there is a claim token (the id must then be an integer), else the
// daemon, which needs QUORVEL_RUNNER_ID and the runner token.
Result<Mode> choose_mode(const std::optional<std::string>& claim_token,
                         const std::optional<std::string>& runner_token);

}  // namespace quorvel::runner
