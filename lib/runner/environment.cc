/*
 * Reads the runner's settings from environment variables through std::getenv. A required variable
 * fails with a shared "missing" message, and an optional one falls back to a default. A relative
 * work directory is resolved against the current directory. choose_mode picks one-shot mode when a
 * job id and a claim token are both present, and otherwise checks what daemon mode needs.
 */
#include "runner/environment.h"

#include <fmt/core.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/text.h"

namespace quorvel::runner {
namespace {

// The error of a required variable that is not set.
std::string missing_env(std::string_view name) {
  return fmt::format("Missing required env var: {}", name);
}

}  // namespace

Result<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return fail(missing_env(name));
  return std::string(value);
}

std::string get_env_opt(const std::string& name, const std::string& default_value) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? default_value : std::string(value);
}

std::string absolute_dir(const std::string& dir) {
  // Only a leading slash counts as absolute.
  if (dir.empty() || dir.front() == '/') return dir;
  std::string base = std::filesystem::current_path().string();
  std::string_view rest = dir;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  // "./." strips to "." and "././" strips to empty, and both give the current directory itself;
  // "./a/b" gives base + "/a/b".
  if (rest.empty() || rest == ".") return base;
  // The check avoids a doubled slash when the current directory is the root "/".
  return base + (base.back() == '/' ? "" : "/") + std::string(rest);
}

Result<Mode> choose_mode(const std::optional<std::string>& claim_token,
                         const std::optional<std::string>& runner_token) {
  const char* job_id_text = std::getenv("QUORVEL_JOB_ID");
  // With only one of the job id and the claim token, the daemon checks below apply instead.
  if (job_id_text != nullptr && claim_token) {
    std::optional<std::int64_t> job_id = text::to_int(job_id_text);
    if (!job_id) return fail("QUORVEL_JOB_ID must be an integer");
    return Mode{job_id};
  }
  // Only the presence of QUORVEL_RUNNER_ID is checked; its value is dropped.
  if (auto runner_id = get_env("QUORVEL_RUNNER_ID"); !runner_id) return fail(runner_id.error());
  if (!runner_token) return fail(missing_env("QUORVEL_RUNNER_TOKEN"));
  return Mode{};
}

}  // namespace quorvel::runner
