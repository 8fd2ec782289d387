#include "platform/async/group_keeper.h"

#include <signal.h>
#include <spawn.h>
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

const std::string& description() {
  static const std::string text = "group keeper " + (path().empty() ? std::string(kName) : path());
  return text;
}

int start(pid_t pgid, pid_t* keeper) {
  if (path().empty()) return ENOENT;
  char owner[24];
  std::snprintf(owner, sizeof owner, "%d", static_cast<int>(::getpid()));
  char* argv[] = {const_cast<char*>(kName), owner, nullptr};
  char* envp[] = {nullptr};
  // posix_spawn shares our memory until the exec instead of copying it, so the cost does not
  // grow with ours. The keeper joins the group before it runs, gets none of our descriptors (no
  // pipe of the child's may stay open because of it), and starts with every signal blocked
  // until it has chosen how to take them.
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (int err = ::posix_spawnattr_init(&attr); err != 0) return err;
  if (int err = ::posix_spawn_file_actions_init(&actions); err != 0) {
    ::posix_spawnattr_destroy(&attr);
    return err;
  }
  sigset_t all;
  sigfillset(&all);
  int err = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  if (err == 0) err = ::posix_spawnattr_setpgroup(&attr, pgid);
  if (err == 0) err = ::posix_spawnattr_setsigmask(&attr, &all);
  if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(&actions, 0);
  if (err == 0) err = ::posix_spawn(keeper, path().c_str(), &actions, &attr, argv, envp);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  return err;
}

}  // namespace quorvel::async::group_keeper
