// Running real programs from tests: blocking runs with captured output, background children
// and temporary directories.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testing {

struct RunResult {
  int status = -1;  // exit code, or 128 + signal number
  std::string out{}, err{};
};

struct RunOptions {
  // Every member has an initialiser so designated initialisers may leave any of them out.
  std::vector<std::string> argv{};  // argv[0] looked up in the child's PATH unless it has a '/'
  std::vector<std::pair<std::string, std::string>> env_set{};
  std::vector<std::string> env_unset{};
  bool clear_env = false;    // start from an empty environment, then apply env_set
  std::string stdin_data{};  // written to the child's stdin, which is then closed
  std::optional<std::string> cwd{};
  double timeout_seconds = 120;  // a child still running then gets SIGKILL (status 137)
};

// Runs a program to its end, feeding stdin and reading stdout and stderr together.
RunResult run(const RunOptions& options);

// Runs `sh -c script` in the current environment (convenience for test set-up steps).
RunResult sh(const std::string& script, std::optional<std::string> cwd = std::nullopt);

// A temporary directory, removed with its contents when the object dies.
class TempDir {
 public:
  // Under TMPDIR (or /tmp when it is unset or empty).
  TempDir();
  // Under `base`.
  explicit TempDir(const std::string& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A child running in the background with stdout and stderr going to files, so a test can
// watch its log as it grows without any risk of a full pipe stalling the child.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const RunOptions& options);  // stdin_data is ignored
  ~BackgroundProcess();                                   // SIGKILLs a child still running
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;  // what the child has written to stdout so far
  std::string err() const;  // what the child has written to stderr so far
  // Waits for the child to end by itself; nullopt if it is still running after `seconds`.
  std::optional<int> wait(double seconds);
  // Sends `sig` and collects the child: status (128 + signal when it died of it), out, err.
  RunResult stop(int sig);

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A directory of its own right under /tmp, whatever TMPDIR says, that every user may enter,
// for a program run as another user: a checkout in /root or under a private `mktemp -d` is
// out of that user's reach. Removed with its contents when the object dies.
class SharedDir {
 public:
  SharedDir();
  SharedDir(const SharedDir&) = delete;
  SharedDir& operator=(const SharedDir&) = delete;
  const std::string& path() const { return dir_.path(); }
  // Copies the program at `from` into the directory, executable by all; returns the copy's path.
  std::string copy_program(const std::string& from) const;

 private:
  TempDir dir_;
};

// A user id that no other process uses (above every id the system hands out, and told apart
// by this test process's pid): what runs under it counts against no other test's process
// limit, and nothing else counts against its own. The user nobody inside a user namespace
// whose map does not reach that far.
int spare_uid();

// `argv` run with `uid` as user and group id and no other groups (needs root).
std::vector<std::string> as_user(int uid, std::vector<std::string> argv);

// How often `needle` occurs in `text` (a program's output), the occurrences apart.
std::size_t count_of(const std::string& text, const std::string& needle);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Writes a whole file (created or truncated); throws on failure.
void write_file(const std::string& path, const std::string& content);
// Whether anything is at `path`: a symbolic link counts as itself, even one that leads nowhere,
// so a removal that left a link behind is seen.
bool exists(const std::string& path);
// The names of the entries of a directory.
std::set<std::string> entries(const std::string& dir);

}  // namespace quorvel::testing
