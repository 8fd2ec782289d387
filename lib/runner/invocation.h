// The exact script, environment and argument vectors with which the executor starts sh and
// podman; kept apart from the process handling so they can be checked on their own.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::executor {

// `text` quoted for the POSIX shell: in single quotes, each ' written as '\''.
std::string shell_quote(std::string_view text);

// The host script: "cd <dir quoted> && <command unchanged>".
std::string host_script(std::string_view dir, std::string_view command);

// The variables a host command receives from the runner's own environment, in this order.
inline constexpr std::array<std::string_view, 11> passthrough_env = {
    "PATH", "HOME", "LANG", "TERM", "USER", "SHELL", "TMPDIR", "TMP", "TEMP", "LC_ALL", "LC_CTYPE"};

// "NAME=value" entries for a host command: each passthrough_env variable that the runner has
// (set but empty included), in list order, then every extra pair as given, unmerged.
std::vector<std::string> host_environment(
    const std::vector<std::pair<std::string, std::string>>& extra);

// The podman argument vector of a container command; `name` lets a timeout remove exactly
// this container.
std::vector<std::string> podman_argv(std::string_view image, std::string_view host_dir,
                                     std::string_view env_file, std::string_view name,
                                     std::string_view command);

// git's environment: the runner's own, with terminal prompts off and, unless the runner's
// environment sets them already, a transfer under 1 KiB/s for 60 s counted as failed.
std::vector<std::string> git_environment();

// The start of every container name: the naming runner's pid follows it.
inline constexpr char kContainerPrefix[] = "quorvel-";

// A container name no other command of any runner on this machine uses:
// kContainerPrefix, the runner's pid, "-", a random salt, "-", a counter.
std::string unique_container_name();

}  // namespace quorvel::executor
