// The checks of what a job hands its commands (image name, variable names and values) and the
// container environment file.
#include "runner/job_env.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>

#include "platform/file.h"

namespace quorvel::executor {
namespace {

// The longest line, without its line feed, that podman reads from an environment file.
constexpr std::size_t kMaxEnvFileLine = 65535;
// The longest "NAME=value" string the kernel hands to a program (MAX_ARG_STRLEN, 128 KiB with
// its terminating NUL): execve refuses a longer one, and with it every command of the job.
constexpr std::size_t kMaxEnvString = 128 * 1024 - 1;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_valid_image_name(std::string_view image) {
  if (image.empty() || image.front() == '-') return false;
  for (char c : image) {
    bool ok = is_ascii_letter(c) || is_ascii_digit(c) || c == '.' || c == '-' || c == '_' ||
              c == ':' || c == '/' || c == '@';
    if (!ok) return false;
  }
  return true;
}

std::string sanitize_env_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

bool is_valid_env_key(std::string_view key) {
  if (key.empty() || !(is_ascii_letter(key.front()) || key.front() == '_')) return false;
  for (char c : key) {
    if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == '_')) return false;
  }
  return true;
}

Result<std::string> write_env_file(const std::string& job_dir, const Pairs& secrets) {
  std::string path = job_dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  path += ".env";

  std::string content;
  for (const auto& [name, value] : secrets) {
    if (!is_valid_env_key(name)) continue;
    // podman stops reading the file at a NUL and then refuses to run anything.
    if (value.find('\0') != std::string::npos) {
      return fail(fmt::format("secret {} holds a NUL byte, which podman cannot pass", name));
    }
    std::string line = fmt::format("{}={}", name, sanitize_env_value(value));
    // podman refuses the whole file over one longer line, and with it every command.
    if (line.size() > kMaxEnvFileLine) {
      return fail(
          fmt::format("secret {} is too long for podman ({} bytes with its name, "
                      "at most {})",
                      name, line.size(), kMaxEnvFileLine));
    }
    content += line;
    content += '\n';
  }

  // A leftover of an interrupted run is ours to replace; unlink never follows a symlink, and
  // O_EXCL|O_NOFOLLOW make sure the secrets land in a fresh file of our own and nowhere else.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return fail(file::errno_text(path));
  if (auto written = file::write_private(path, content); !written) return fail(written.error());
  return path;
}

Result<void> check_host_secrets(const Pairs& secrets) {
  for (const auto& [name, value] : secrets) {
    // A program sees each entry up to its first NUL, and that is what the kernel measures.
    std::string entry = name + "=" + value;
    const std::size_t size = std::min(entry.find('\0'), entry.size());
    if (size > kMaxEnvString) {
      return fail(fmt::format(
          "secret {} is too long for a command's environment ({} bytes with its name, at most {})",
          name, size, kMaxEnvString));
    }
  }
  return {};
}

}  // namespace quorvel::executor
