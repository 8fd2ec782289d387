// What of a job reaches the environment of its commands: its secrets, checked as variables of
// a host command or written to a container's environment file, and the image its containers
// run, checked before podman sees it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace quorvel::executor {

// Ordered (name, value) pairs: a job's secrets, or extra environment variables.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Whether `image` is a safe podman image reference (no option, no blank or shell byte).
bool is_valid_image_name(std::string_view image);

// The value with every CR and LF removed.
std::string sanitize_env_value(std::string_view value);

// Whether `key` is a portable environment variable name ([A-Za-z_][A-Za-z0-9_]*).
bool is_valid_env_key(std::string_view key);

// Writes the container environment file of job directory `job_dir` (created new, mode
// 0600, beside the directory so a checkout can neither clobber nor redirect it) and returns
// its path; secrets with unusable names are left out, and one too long for podman or holding a
// NUL byte is an error.
Result<std::string> write_env_file(const std::string& job_dir, const Pairs& secrets);

// Whether every secret can reach a host command as an environment variable: an error naming
// the first one the kernel would refuse as too long.
Result<void> check_host_secrets(const Pairs& secrets);

}  // namespace quorvel::executor
