#include "runner/startup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

void fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, as those below it are open by now.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

std::vector<WorkDir::Leftover> WorkDir::remove_job_leftovers(
    const std::atomic<bool>* cancelled) const {
  namespace fs = std::filesystem;
  struct Found {
    std::string name;
    bool tree;
  };
  std::vector<Found> ours;
  std::error_code ec;
  for (fs::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // symlink_status: a link named like a job directory is removed itself, never followed;
    // left in place, it would lead the next job of that number somewhere else.
    std::error_code type_ec;
    fs::file_type type = it->symlink_status(type_ec).type();
    bool dir_or_link = type == fs::file_type::directory || type == fs::file_type::symlink;
    if (is_job_name(name, ".env")) {
      ours.push_back(Found{std::move(name), false});
    } else if (dir_or_link && (is_job_name(name, "") || is_job_name(name, ".artifacts"))) {
      ours.push_back(Found{std::move(name), true});
    }
  }
  // The environment files (secrets, one file each) first: a stop that cuts the removal short
  // leaves trees, never them.
  std::stable_partition(ours.begin(), ours.end(), [](const Found& f) { return !f.tree; });
  std::vector<Leftover> found;
  for (const Found& f : ours) {
    found.push_back(Leftover{
        f.name, runner::remove_tree(file::join_path(path_, f.name), f.tree ? cancelled : nullptr)});
  }
  return found;
}

Result<WorkDir> claim_work_dir(const std::string& path, std::optional<std::string>* warning) {
  bool created = ::mkdir(path.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) {
    return fail(file::errno_text(fmt::format("cannot create work directory \"{}\"", path)));
  }
  // Every check is of the directory opened here, never of the name looked up a second time,
  // so nothing can be swapped in between the check and the use.
  file::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    int err = errno;
    // Which of the two it is only chooses the words: either way it is refused.
    struct stat link {};
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(path.c_str(), &link) == 0 &&
        S_ISLNK(link.st_mode)) {
      return fail(fmt::format("work directory \"{}\" is a symbolic link", path));
    }
    if (err == ENOTDIR) return fail(fmt::format("work directory \"{}\" is not a directory", path));
    errno = err;
    return fail(file::errno_text(fmt::format("cannot open work directory \"{}\"", path)));
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) {
    return fail(file::errno_text(fmt::format("cannot examine work directory \"{}\"", path)));
  }
  // A directory of another user's (such as one made first in /tmp) lets that user change what
  // jobs find and leave there: a set-user-id copy of a root shell, say.
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("work directory \"{}\" belongs to user {}, not to the runner's user {}",
                            path, st.st_uid, ::geteuid()));
  }
  if (!created && (st.st_mode & 077) != 0) {
    *warning = fmt::format(
        "Work dir {} is open to other users (mode {:o}): their access reaches job checkouts "
        "and environment files; chmod 700 it",
        path, st.st_mode & 07777);
  }
  std::string lock_path = file::join_path(path, kLockName);
  file::Fd lock(::openat(dir.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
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
