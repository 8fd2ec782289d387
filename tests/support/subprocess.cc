/*
 * Runs programs for tests. run gives a child pipes on its three standard streams, feeds its stdin
 * and collects stdout and stderr in a single poll loop, killing the child at the deadline.
 * BackgroundProcess starts a child that writes to files in its own temporary directory; a test can
 * then wait for it or stop it. Both build the environment, program path and argv/envp arrays
 * before fork, so the child only needs async-signal-safe calls. Statuses follow the shell
 * convention: signal N gives 128 + N, and a child that cannot start exits 127.
 */
#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace quorvel::testing {
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The environment the child gets, as "NAME=value" strings.
std::vector<std::string> child_env(const RunOptions& o) {
  std::vector<std::string> env;
  // With clear_env the child starts from an empty environment, holding only the env_set entries.
  if (!o.clear_env) {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  }
  auto drop = [&env](const std::string& name) {
    // Matching "NAME=" instead of the bare name keeps other variables intact: dropping PATH leaves
    // a PATHEXT entry alone.
    std::erase_if(env, [&](const std::string& entry) {
      return entry.compare(0, name.size() + 1, name + "=") == 0;
    });
  };
  for (const auto& name : o.env_unset) drop(name);
  // An env_set value replaces any inherited value, so the name appears only once in the child's
  // environment.
  for (const auto& [name, value] : o.env_set) {
    drop(name);
    env.push_back(name + "=" + value);
  }
  return env;
}

// Resolves argv[0] against the PATH the child will see, before forking, so the child only
// has to call execve.
std::string resolve_program(const std::string& name, const std::vector<std::string>& env) {
  // A name holding a slash is used as given; a relative one is resolved after the child's chdir,
  // because execve runs after it.
  if (name.find('/') != std::string::npos) return name;
  std::string path;
  for (const auto& entry : env) {
    // The last PATH entry wins. Without any PATH no directory is searched, and the program stays
    // empty.
    if (entry.rfind("PATH=", 0) == 0) path = entry.substr(5);
  }
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH element stands for the current directory, as in the shell: with "PATH=:/bin",
    // "./name" is tried first.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // An empty result makes exec_child skip execve and exit 127.
  return {};
}

// argv points into the caller's o.argv strings and envp into env, so env must not change after
// prepare, and o must outlive the fork.
struct Prepared {
  std::vector<std::string> env;
  std::string program;
  std::vector<char*> argv, envp;
};

void prepare(const RunOptions& o, Prepared& p) {
  if (o.argv.empty()) throw std::invalid_argument("run: empty argv");
  p.env = child_env(o);
  p.program = resolve_program(o.argv[0], p.env);
  for (const auto& a : o.argv) p.argv.push_back(const_cast<char*>(a.c_str()));
  p.argv.push_back(nullptr);
  for (const auto& e : p.env) p.envp.push_back(const_cast<char*>(e.c_str()));
  p.envp.push_back(nullptr);
}

// In the forked child: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(const RunOptions& o, const Prepared& p, int in_fd, int out_fd,
                             int err_fd) {
  // The pipe ends were opened with O_CLOEXEC, while dup2 clears that flag on its copy, so only
  // descriptors 0 to 2 survive the exec.
  if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(127);
  if (o.cwd && ::chdir(o.cwd->c_str()) != 0) ::_exit(127);
  ::signal(SIGPIPE, SIG_DFL);
  if (!p.program.empty()) ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
  ::_exit(127);
}

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  // A child killed by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

int wait_child(pid_t pid) {
  int raw = 0;
  // waitpid is retried after EINTR; any other error throws.
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) throw_errno("waitpid");
  }
  return decode_status(raw);
}

}  // namespace

RunResult run(const RunOptions& o) {
  Prepared p;
  prepare(o, p);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw_errno("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) throw_errno("pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) throw_errno("pipe");
  // Writing to a child that quit early must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  pid_t pid = ::fork();
  if (pid < 0) throw_errno("fork");
  if (pid == 0) exec_child(o, p, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);

  RunResult result;
  size_t written = 0;
  int in_fd = in[1];
  // With no input, stdin is closed at once, so the child reads end of file immediately.
  if (o.stdin_data.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  int out_fd = out[0], err_fd = err[0];
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(o.timeout_seconds * 1000));
  bool killed = false;
  char buf[65536];
  // The loop ends only when both output pipes reach end of file. After the deadline kill, that
  // happens once the child and any holder of the pipe ends are gone.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    // The 100 ms poll timeout lets the deadline be checked while the child stays silent.
    int rc = ::poll(fds, n, 100);
    if (rc < 0 && errno != EINTR) throw_errno("poll");
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    for (int i = 0; i < n && rc > 0; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == in_fd) {
        ssize_t w = ::write(fd, o.stdin_data.data() + written, o.stdin_data.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A hard write error, such as EPIPE from a child that stopped reading, marks all input as
        // written so stdin gets closed.
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = o.stdin_data.size();
        if (written == o.stdin_data.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      // Hang-up with no data left makes read return 0, which closes that pipe and drops it from
      // the next poll.
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        (fd == out_fd ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fd);
        (fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  // stdin is still open here when both outputs closed before all input was written.
  if (in_fd >= 0) ::close(in_fd);
  result.status = wait_child(pid);
  return result;
}

RunResult sh(const std::string& script, std::optional<std::string> cwd) {
  RunOptions o;
  o.argv = {"sh", "-c", script};
  o.cwd = std::move(cwd);
  return run(o);
}

namespace {

std::string tmpdir() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

}  // namespace

TempDir::TempDir() : TempDir(tmpdir()) {}

TempDir::TempDir(const std::string& base) {
  // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the directory with mode
  // 0700.
  std::string pattern = base + "/quorvel-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw_errno("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Jobs may leave read-only directories (git objects); make everything writable first.
  std::filesystem::remove_all(path_, ec);
  if (ec) {
    RunOptions o;
    // The path is passed as $0, so the script needs no quoting of its own for it; the outcome is
    // not checked.
    o.argv = {"sh", "-c", "chmod -R u+rwx \"$0\" 2>/dev/null; rm -rf \"$0\"", path_};
    run(o);
  }
}

BackgroundProcess::BackgroundProcess(const RunOptions& o) {
  Prepared p;
  prepare(o, p);
  // Output goes to files in dir_, so out() and err() can read them at any time, even while the
  // child runs.
  std::string out_path = dir_.path() + "/out", err_path = dir_.path() + "/err";
  // The child reads from /dev/null, so it sees end of input at once.
  int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in_fd < 0 || out_fd < 0 || err_fd < 0) throw_errno("open");
  pid_ = ::fork();
  if (pid_ < 0) throw_errno("fork");
  if (pid_ == 0) exec_child(o, p, in_fd, out_fd, err_fd);
  ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);
}

BackgroundProcess::~BackgroundProcess() {
  // Only a child that wait or stop has not reaped is killed and reaped here; errors are swallowed
  // because a destructor must not throw.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    try {
      wait_child(pid_);
    } catch (...) {
    }
  }
}

std::string BackgroundProcess::out() const { return read_file(dir_.path() + "/out"); }
std::string BackgroundProcess::err() const { return read_file(dir_.path() + "/err"); }

// Polls with WNOHANG every 10 ms until the child is reaped or the deadline passes. On timeout it
// returns nullopt and the child keeps running. The status is kept in status_, so later calls
// return it at once and stop sends no signal.
std::optional<int> BackgroundProcess::wait(double seconds) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (!status_) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = decode_status(raw);
    } else if (r < 0 && errno != EINTR) {
      throw_errno("waitpid");
    } else if (std::chrono::steady_clock::now() > deadline) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return status_;
}

// Sends sig and then blocks until the child exits, with no timeout; a child that ignores sig keeps
// this call waiting.
RunResult BackgroundProcess::stop(int sig) {
  if (!status_) {
    ::kill(pid_, sig);
    status_ = wait_child(pid_);
  }
  return RunResult{*status_, out(), err()};
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search resumes after each match, so overlapping matches are not counted: "aa" occurs once
  // in "aaa".
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// A file that cannot be opened yields an empty string, not an exception.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  f.close();
  // Checking after close also catches errors from the final flush.
  if (!f) throw std::runtime_error("cannot write " + path);
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// The directory is made under /tmp whatever TMPDIR says, and opened to 0755 so that another uid
// can reach the programs copied into it.
SharedDir::SharedDir() : dir_("/tmp") {
  if (::chmod(dir_.path().c_str(), 0755) != 0) throw_errno("chmod " + dir_.path());
}

std::string SharedDir::copy_program(const std::string& from) const {
  std::string to = path() + "/" + std::filesystem::path(from).filename().string();
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  // The copy is made executable by every user.
  if (::chmod(to.c_str(), 0755) != 0) throw_errno("chmod " + to);
  return to;
}

int spare_uid() {
  // Derived from the pid, so test processes running side by side ask for different ids.
  const long wanted = 3000000 + static_cast<long>(::getpid());
  // Inside a user namespace only the ids of its map can be taken; failing that, nobody.
  std::istringstream map(read_file("/proc/self/uid_map"));
  // Each uid_map line reads "inside outside count". With the line "0 1000 65536" and wanted
  // 3001234, 3001234 - 0 is not below 65536, so the loop falls through to 65534.
  for (long inside, outside, count; map >> inside >> outside >> count;) {
    if (wanted >= inside && wanted - inside < count) return static_cast<int>(wanted);
  }
  return 65534;
}

std::vector<std::string> as_user(int uid, std::vector<std::string> argv) {
  // setpriv sets the real and effective uid and gid to the same number and drops all supplementary
  // groups before running argv.
  std::vector<std::string> full = {"setpriv", fmt::format("--reuid={}", uid),
                                   fmt::format("--regid={}", uid), "--clear-groups"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

}  // namespace quorvel::testing
