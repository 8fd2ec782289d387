#include "runner/startup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/file.h"
#include "platform/result.h"
#include "runner/remove_tree.h"

extern char** environ;

namespace quorvel::startup {
namespace {

constexpr const char* kLockName = "runner.lock";

// "job-" and a job id (an optional minus sign and digits), then `suffix`.
bool is_job_name(std::string_view name, std::string_view suffix) {
  if (!name.starts_with("job-") || !name.ends_with(suffix)) return false;
  std::string_view id = name.substr(4, name.size() - 4 - suffix.size());
  if (!id.empty() && id.front() == '-') id.remove_prefix(1);
  if (id.empty()) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> take_env_secret(const char* name) {
  const char* found = std::getenv(name);
  if (found == nullptr) return std::nullopt;
  std::string value = found;
  // The entries themselves: the original environment block is what /proc/PID/environ shows.
  std::vector<char*> entries;
  size_t name_len = std::strlen(name);
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, name, name_len) == 0 && (*e)[name_len] == '=') entries.push_back(*e);
  }
  unsetenv(name);
  for (char* entry : entries) {
    // Only the value: the name stays readable, so the block keeps its shape.
    char* v = entry + name_len + 1;
    std::memset(v, 0, std::strlen(v));
  }
  return value;
}

std::vector<std::string> WorkDir::remove_job_leftovers() const {
  namespace fs = std::filesystem;
  std::vector<std::string> removed;
  std::error_code ec;
  for (fs::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // symlink_status: a link named like a job directory is removed itself, never followed.
    bool is_dir = it->symlink_status(ec).type() == fs::file_type::directory;
    bool ours = is_job_name(name, ".env") ||
                (is_dir && (is_job_name(name, "") || is_job_name(name, ".artifacts")));
    if (!ours) continue;
    (void)executor::remove_tree(it->path().string());
    removed.push_back(name);
  }
  return removed;
}

Result<WorkDir> claim_work_dir(const std::string& path, std::optional<std::string>* warning) {
  bool created = ::mkdir(path.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) {
    return fail(file::errno_text(fmt::format("cannot create work directory \"{}\"", path)));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(fmt::format("work directory \"{}\" is not a directory", path));
  }
  if (!created && (st.st_mode & 077) != 0) {
    *warning = fmt::format(
        "Work dir {} is open to other users (mode {:o}): their access reaches job checkouts "
        "and environment files; chmod 700 it",
        path, st.st_mode & 07777);
  }
  std::string lock_path = file::join_path(path, kLockName);
  file::Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return fail(file::errno_text("cannot open " + lock_path));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return fail(fmt::format("work directory \"{}\" is in use by another runner", path));
    }
    return fail(file::errno_text("cannot lock " + lock_path));
  }
  return WorkDir(path, std::move(lock));
}

}  // namespace quorvel::startup
