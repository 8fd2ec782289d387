/*
 * Builds the scripts, environments, argument vectors and names the executor hands to sh, podman
 * and git. Apart from reading the environment, the pid and a static counter, each function only
 * assembles strings, so its result can be checked without starting a process.
 */
#include "runner/invocation.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

extern char** environ;

namespace quorvel::executor {

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quote, writes an escaped quote and reopens it, so "it's" becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string host_script(std::string_view dir, std::string_view command) {
  // Only the directory is quoted; the command reaches the shell as written.
  return fmt::format("cd {} && {}", shell_quote(dir), command);
}

std::vector<std::string> host_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (std::string_view name : passthrough_env) {
    std::string key(name);
    // Unset variables are skipped; set but empty ones become "NAME=".
    if (const char* value = std::getenv(key.c_str())) env.push_back(key + "=" + value);
  }
  // Extras come last, so an extra with a passthrough name appears twice rather than replacing it.
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

std::vector<std::string> podman_argv(std::string_view image, std::string_view host_dir,
                                     std::string_view env_file, std::string_view name,
                                     std::string_view command) {
  // The job directory lies on the host: whatever a container leaves there must not become a
  // setuid program or a device node that a local user could use. no-new-privileges keeps a
  // setuid program inside the container from raising its privileges too.
  return {"podman",
          "run",
          "--rm",
          "--name",
          std::string(name),
          "--security-opt",
          "no-new-privileges",
          "-v",
          fmt::format("{}:/work:nosuid,nodev", host_dir),
          "-w",
          "/work",
          "--env-file",
          std::string(env_file),
          std::string(image),
          "sh",
          "-c",
          std::string(command)};
}

std::vector<std::string> git_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view e(*entry);
    // Any inherited prompt setting is dropped, so the value appended next is the only one.
    if (!e.starts_with("GIT_TERMINAL_PROMPT=")) env.emplace_back(e);
  }
  env.push_back("GIT_TERMINAL_PROMPT=0");
  // Values the runner already has were copied by the loop; only missing ones get these defaults.
  if (std::getenv("GIT_HTTP_LOW_SPEED_LIMIT") == nullptr) {
    env.push_back("GIT_HTTP_LOW_SPEED_LIMIT=1024");
  }
  if (std::getenv("GIT_HTTP_LOW_SPEED_TIME") == nullptr)
    env.push_back("GIT_HTTP_LOW_SPEED_TIME=60");
  return env;
}

std::string unique_container_name() {
  static std::atomic<unsigned> counter{0};
  // The salt is drawn once per process and the counter starts at 1, giving names such as
  // "quorvel-4321-<salt>-1".
  static const unsigned salt = std::random_device{}();
  return fmt::format("{}{}-{:08x}-{}", kContainerPrefix, getpid(), salt, ++counter);
}

}  // namespace quorvel::executor
