// Secret handling of the executor: the name and image checks, the container environment
// file, and scrubbing of secret values from output.
#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runner/executor.h"

namespace quorvel::executor {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string errno_text(std::string_view what, int err) {
  return fmt::format("{}: {}", what, std::strerror(err));
}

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

tl::expected<std::string, std::string> write_env_file(const std::string& job_dir,
                                                      const Pairs& secrets) {
  std::string path = job_dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  path += ".env";

  std::string content;
  for (const auto& [name, value] : secrets) {
    if (is_valid_env_key(name)) content += fmt::format("{}={}\n", name, sanitize_env_value(value));
  }

  // A leftover of an interrupted run is ours to replace; unlink never follows a symlink, and
  // O_EXCL|O_NOFOLLOW make sure the secrets land in a fresh file of our own and nowhere else.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return tl::unexpected(errno_text(path, errno));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(errno_text(path, errno));
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      unlink(path.c_str());
      return tl::unexpected(errno_text(path, err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (close(fd) != 0) {
    int err = errno;
    unlink(path.c_str());
    return tl::unexpected(errno_text(path, err));
  }
  return path;
}

std::string scrub_secrets(const Pairs& secrets, std::string text) {
  for (const auto& [name, value] : secrets) {
    if (value.empty()) continue;
    // Each secret works on the result of the one before; most lines hold no secret, so the
    // text is copied only once a value is actually found.
    const char* hit =
        static_cast<const char*>(memmem(text.data(), text.size(), value.data(), value.size()));
    if (hit == nullptr) continue;
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    while (hit != nullptr) {
      size_t at = static_cast<size_t>(hit - text.data());
      out.append(text, from, at - from);
      out += "***";
      from = at + value.size();
      hit = static_cast<const char*>(
          memmem(text.data() + from, text.size() - from, value.data(), value.size()));
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

}  // namespace quorvel::executor
