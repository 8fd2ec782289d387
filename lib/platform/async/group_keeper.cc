#include "platform/async/group_keeper.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace quorvel::async::group_keeper {

namespace {

constexpr char kName[] = "quorvel-group-keeper";

// The keeper beside our own executable ("" when /proc/self/exe cannot be read), resolved once:
// a program replaced on disk while it runs still finds the keeper of its directory.
const std::string& path() {
  static const std::string resolved = [] {
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof exe) return std::string();
    std::string dir(exe, static_cast<std::size_t>(n));
    std::size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return std::string();
    return dir.substr(0, slash + 1) + kName;
  }();
  return resolved;
}

}  // namespace

int check() {
  if (path().empty()) return ENOENT;
  return ::access(path().c_str(), X_OK) == 0 ? 0 : errno;
}

namespace {

// GroupKeeper::description: "group keeper PATH".
const std::string& description() {
  static const std::string text = "group keeper " + (path().empty() ? std::string(kName) : path());
  return text;
}

// GroupKeeper::start: forks and executes the keeper, which joins `pgid` and holds no descriptor.
int start(pid_t pgid, int max_fd, pid_t* keeper) {
  // A keeper that cannot be executed would fail unseen, after the fork.
  if (int err = check(); err != 0) return err;
  const char* program = path().c_str();
  char owner[24];
  std::snprintf(owner, sizeof owner, "%d", static_cast<int>(::getpid()));
  char* argv[] = {const_cast<char*>(kName), owner, nullptr};
  char* envp[] = {nullptr};
  // A fork, not posix_spawn: that would hold us until the keeper has been executed, which
  // waits behind the child just started when the CPUs are busy (a millisecond or more). The
  // keeper starts with every signal blocked, as they are across the fork, and keeps them so.
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Joins the group itself as well: once it runs the keeper, we can no longer move it.
    if (::setpgid(0, pgid) != 0) ::_exit(127);
    // It holds no descriptor: none of the child's pipes may stay open because of it.
    if (::close_range(0, ~0U, 0) != 0) {
      for (int fd = 0; fd < max_fd; ++fd) ::close(fd);
    }
    ::execve(program, argv, envp);
    ::_exit(127);
  }
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return fork_errno;
  // EACCES: it runs the keeper already, after joining the group itself.
  if (::setpgid(pid, pgid) != 0 && errno != EACCES) {
    int err = errno;
    // Reaped here, as no watcher of the loop will ask for it.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  *keeper = pid;
  return 0;
}

}  // namespace

const GroupKeeper* launcher() {
  static constexpr GroupKeeper keeper{start, description};
  return &keeper;
}

}  // namespace quorvel::async::group_keeper
