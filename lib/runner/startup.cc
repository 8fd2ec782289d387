#include "runner/startup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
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

// Whether a user other than root and the runner's own could change the directory `st`:
// rename or replace what it holds. A sticky directory (/tmp) lets others add entries of
// their own, never touch ours. Empty when none could, else who could, as "which ...".
std::string others_could_change(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return fmt::format("which user {} owns", st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return fmt::format("which other users may write to (mode {:o})", st.st_mode & 07777);
  }
  return {};
}

// Where the work directory goes: its parent, open, and its name in it.
struct Place {
  file::Fd parent;
  std::string base;
  std::string path;  // the parent's path, free of links, with the name
};

// The parent of the work directory `path` resolved (links and ".." taken out) and opened one
// directory at a time from the root, never through a link, as OpenSSH checks the path of a
// key file: refused when any of them is one that another user than root and the runner's own
// could change, who could then swap the work directory for one of theirs after every check
// below and read what the jobs write there. Once they pass, the name leads where it did.
Result<Place> place_of(const std::string& path) {
  std::string given = path;
  while (given.size() > 1 && given.back() == '/') given.pop_back();
  auto cannot_create = [&path] {
    return fail(file::errno_text(fmt::format("cannot create work directory \"{}\"", path)));
  };
  if (given.empty()) {
    errno = ENOENT;
    return cannot_create();
  }
  const size_t slash = given.rfind('/');
  std::string parent =
      slash == std::string::npos ? "." : given.substr(0, std::max<size_t>(slash, 1));
  std::string base = slash == std::string::npos ? given : given.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    // The name itself leads elsewhere: the directory must exist, and is taken as it resolves.
    char* whole = ::realpath(given.c_str(), nullptr);
    if (whole == nullptr) return cannot_create();
    std::string resolved = whole;
    std::free(whole);
    const size_t at = resolved.rfind('/');
    parent = resolved.substr(0, std::max<size_t>(at, 1));
    base = resolved == "/" ? "." : resolved.substr(at + 1);
  }
  char* real = ::realpath(parent.c_str(), nullptr);
  if (real == nullptr) return cannot_create();
  const std::string resolved = real;
  std::free(real);
  Place place{file::Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), base,
              base == "." ? resolved : file::join_path(resolved, base)};
  std::string walked = "/";
  for (size_t from = 1;;) {
    struct stat st {};
    if (!place.parent || ::fstat(place.parent.get(), &st) != 0) return cannot_create();
    if (std::string who = others_could_change(st); !who.empty()) {
      return fail(fmt::format("work directory \"{}\" lies in \"{}\", {}", path, walked, who));
    }
    if (from >= resolved.size()) break;
    size_t end = resolved.find('/', from);
    if (end == std::string::npos) end = resolved.size();
    const std::string name = resolved.substr(from, end - from);
    walked = resolved.substr(0, end);
    place.parent = file::Fd(
        ::openat(place.parent.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    from = end + 1;
  }
  return place;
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

std::vector<WorkDir::Leftover> WorkDir::remove_job_leftovers(
    const std::atomic<bool>& cancelled) const {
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
    found.push_back(Leftover{f.name, runner::remove_tree(file::join_path(path_, f.name),
                                                         f.tree ? &cancelled : nullptr)});
  }
  return found;
}

Result<WorkDir> claim_work_dir(const std::string& path, std::optional<std::string>* warning) {
  Result<Place> place = place_of(path);
  if (!place) return fail(place.error());
  const int parent = place->parent.get();
  const char* base = place->base.c_str();
  bool created = ::mkdirat(parent, base, 0700) == 0;
  if (!created && errno != EEXIST) {
    return fail(file::errno_text(fmt::format("cannot create work directory \"{}\"", path)));
  }
  // Every check is of the directory opened here, never of the name looked up a second time,
  // so nothing can be swapped in between the check and the use.
  file::Fd dir(::openat(parent, base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    int err = errno;
    // Which of the two it is only chooses the words: either way it is refused.
    struct stat link {};
    if ((err == ELOOP || err == ENOTDIR) &&
        ::fstatat(parent, base, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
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
  // Whoever else may write to it can rename a job's directory while its commands run and put
  // one of their own in its place, where the next command then runs as the runner's user; the
  // sticky bit keeps our entries from them, but not the names our entries are yet to take. An
  // access list that lets another user write shows here as the group's write bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(
        fmt::format("work directory \"{}\" is writable by other users (mode {:o}): chmod "
                    "700 it",
                    path, st.st_mode & 07777));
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
  return WorkDir(place->path, std::move(lock));
}

}  // namespace quorvel::startup
