// Single host commands under the real sh: statuses, line splitting, timeouts, the working
// directory and the exact environment.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/process.h"
#include "platform/async/task.h"
#include "platform/text.h"
#include "runner/command.h"
#include "runner/containers.h"
#include "tests/support/collect.h"
#include "tests/support/eventually.h"
#include "tests/support/subprocess.h"

namespace quorvel::executor {

void PrintTo(const ProcessStatus& s, std::ostream* os) {
  const char* kind = s.kind == ProcessStatus::Kind::exited   ? "exited"
                     : s.kind == ProcessStatus::Kind::killed ? "killed"
                                                             : "stopped";
  *os << kind << " " << s.code;
}

namespace {

using testing::collect;
using testing::collect_lines;
using testing::read_file;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr ProcessStatus exited(int code) { return {ProcessStatus::Kind::exited, code}; }
constexpr ProcessStatus killed(int sig) { return {ProcessStatus::Kind::killed, sig}; }

struct Ran {
  ProcessStatus status;
  std::vector<std::string> lines;
  double seconds;
};

Ran run_host(const std::string& dir, std::int64_t timeout, const std::string& command,
             Pairs extra = {}) {
  Ran r{};
  TextCallback on_line = [lines = &r.lines](std::string text) {
    return collect_lines(lines, std::move(text));
  };
  auto start = Clock::now();
  Result<ProcessStatus> ran = async::run(run_command(dir, timeout, extra, on_line, command));
  if (ran) {
    r.status = *ran;
  } else {
    ADD_FAILURE() << "the command did not start: " << ran.error();
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

// Whether `pid` has ended (a zombie waiting for an init that does not reap counts as ended),
// giving the kernel a few seconds to deliver the signal.
bool process_gone(pid_t pid) {
  return testing::eventually(
      [pid] {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        return stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0);
      },
      5);
}

// Sets (or, with nullopt, unsets) variables of this process and puts them back afterwards.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class HostCommand : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(HostCommand, ExitStatuses) {
  struct Case {
    std::string command;
    ProcessStatus status;
    std::vector<std::string> lines;  // sorted: the two streams may interleave
  };
  const std::vector<Case> cases = {
      {"exit 3", exited(3), {}},
      {"true", exited(0), {}},
      {"echo out; echo err >&2; exit 7", exited(7), {"err\n", "out\n"}},
      {"exit 124", exited(124), {}},
      {"kill -TERM $$", killed(SIGTERM), {}},
      {"echo before; kill -KILL $$", killed(SIGKILL), {"before\n"}},
      {"no-such-command-for-quorvel", exited(127), {}},
  };
  for (const Case& c : cases) {
    Ran r = run_host(dir_.path(), 60, c.command);
    std::sort(r.lines.begin(), r.lines.end());
    if (c.status == exited(127)) r.lines.clear();  // sh's own complaint is not the command's
    EXPECT_EQ(r.status, c.status) << c.command;
    EXPECT_EQ(r.lines, c.lines) << c.command;
  }
}

TEST_F(HostCommand, LineSplitting) {
  struct Case {
    std::string printf_arg;  // bytes the command writes, as printf escapes
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a\\r\\nb\\rc", {"a\n", "b\rc\n"}},
      {"x\\r", {"x\r\n"}},
      {"x\\r\\r\\n", {"x\r\n"}},
      {"\\r\\n", {"\n"}},
      {"a\\n\\nb\\n", {"a\n", "\n", "b\n"}},
      {"last", {"last\n"}},
      {"", {}},
      {"\\n", {"\n"}},
      {"\\rx\\r\\n", {"\rx\n"}},
  };
  for (const Case& c : cases) {
    for (const char* redirect : {"", " >&2"}) {
      Ran r = run_host(dir_.path(), 60, "printf '" + c.printf_arg + "'" + redirect);
      EXPECT_EQ(r.status, exited(0));
      EXPECT_EQ(r.lines, c.lines) << c.printf_arg << redirect;
    }
  }
}

// A job reads many lines at a time: each text holds whole lines however the reads fall, and
// a line longer than a read comes whole and alone; one longer than a piece comes in pieces,
// every text but its last without an LF, and its line end is the same wherever the cut falls:
// a CR that ends a piece is dropped before an LF and kept before anything else.
TEST_F(HostCommand, ReadsHandOnWholeLinesOrPiecesOfALongOne) {
  const std::size_t piece = async::Process::kLinePiece;
  const std::string long_line(300000, 'x');  // a pipe holds at most 64 KiB per read
  const std::string to_cut(piece - 1, 'x');  // with a CR after it, a piece
  const std::string xs = fmt::format("head -c {} /dev/zero | tr -c x x", piece - 1);
  struct Case {
    std::string command;
    std::string output;
    std::string one_text;  // a text that must arrive as one, or empty
  };
  const std::vector<Case> cases = {
      {"printf 'ab'; sleep 0.2; printf 'c\\nd'; sleep 0.2; printf 'e\\r\\nf'", "abc\nde\nf\n", ""},
      {"printf 'a\\n'; head -c 300000 /dev/zero | tr '\\0' x; sleep 0.2; printf 'y\\nz\\n'",
       "a\n" + long_line + "y\nz\n", long_line + "y\n"},
      {"head -c 3000000 /dev/zero | tr -c x x", std::string(3000000, 'x') + "\n", ""},
      {xs + "; printf '\\r\\nnext\\n'", to_cut + "\nnext\n", ""},
      {xs + "; printf '\\ry\\n'", to_cut + "\ry\n", ""},
      {xs + "; printf '\\r'", to_cut + "\r\n", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> texts;
    TextCallback on_lines = [&texts](std::string text) { return collect(&texts, std::move(text)); };
    Result<ProcessStatus> status =
        async::run(run_command(dir_.path(), 60, {}, on_lines, c.command));
    EXPECT_EQ(status, exited(0)) << c.command;
    std::string output;
    for (const std::string& text : texts) {
      EXPECT_LE(text.size(), 2 * piece + 1) << c.command;
      if (text.back() != '\n') {
        EXPECT_GE(text.size(), piece - 1) << c.command;
      }
      output += text;
    }
    EXPECT_TRUE(output == c.output) << c.command;
    if (!c.one_text.empty()) {
      EXPECT_NE(std::find(texts.begin(), texts.end(), c.one_text), texts.end()) << c.command;
    }
  }
}

TEST_F(HostCommand, EachStreamKeepsItsOrder) {
  Ran r = run_host(dir_.path(), 60,
                   "i=0; while [ $i -lt 300 ]; do echo o$i; echo e$i >&2; i=$((i+1)); done");
  std::vector<std::string> out, err;
  for (const std::string& line : r.lines) (line[0] == 'o' ? out : err).push_back(line);
  ASSERT_EQ(out.size(), 300u);
  ASSERT_EQ(err.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(out[i], fmt::format("o{}\n", i));
    EXPECT_EQ(err[i], fmt::format("e{}\n", i));
  }
}

TEST_F(HostCommand, TimeoutEndsTheCommandAndEverythingItStarted) {
  struct Case {
    const char* what;
    std::string command;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"plain sleep", "sleep 30", {}},
      {"grandchild", "sleep 30 & echo $! > bg.pid; wait", {}},
      // The shell has exited, but its background job still holds the output pipe open.
      {"background holds stdout", "sleep 30 & echo $! > bg.pid; echo started", {"started\n"}},
      // Our end of stdin stays open, so a reader gets neither data nor end of file.
      {"reads stdin", "cat", {}},
  };
  for (const Case& c : cases) {
    unlink((dir_.path() + "/bg.pid").c_str());
    Ran r = run_host(dir_.path(), 1, c.command);
    EXPECT_EQ(r.status, exited(124)) << c.what;
    EXPECT_EQ(r.lines, c.lines) << c.what;
    EXPECT_LT(r.seconds, 15) << c.what;  // far less than the 30 s the command wanted
    std::string pid = read_file(dir_.path() + "/bg.pid");
    if (!pid.empty()) {
      EXPECT_TRUE(process_gone(std::stoi(pid))) << c.what << " left " << pid;
    }
  }
}

TEST_F(HostCommand, ZeroOrNegativeTimeoutEndsAtOnce) {
  for (std::int64_t timeout : {0, -5}) {
    Ran r = run_host(dir_.path(), timeout, "sleep 30");
    EXPECT_EQ(r.status, exited(124)) << timeout;
    EXPECT_LT(r.seconds, 15) << timeout;
  }
}

TEST_F(HostCommand, RunsInTheQuotedWorkingDirectory) {
  for (std::string name : {"it's", "a b", "$(touch pwned)", "--x"}) {
    std::string dir = dir_.path() + "/" + name;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // What follows a "&" is run by the outer shell, which must be in the directory as well.
    for (std::string command : {"pwd", "true & pwd"}) {
      Ran r = run_host(dir, 60, command);
      EXPECT_EQ(r.status, exited(0));
      EXPECT_EQ(r.lines, std::vector<std::string>{dir + "\n"}) << command;
    }
  }
  EXPECT_EQ(access((dir_.path() + "/pwned").c_str(), F_OK), -1);
  // A directory that is not there cannot be started in: like a program that cannot start.
  Ran missing = run_host(dir_.path() + "/missing", 60, "echo ran");
  EXPECT_EQ(missing.status, exited(127));
  EXPECT_TRUE(missing.lines.empty());
}

TEST_F(HostCommand, EnvironmentIsExactlyThePassThroughListThenTheExtraPairs) {
  EnvGuard env;
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  env.set("HOME", "/home/ci");
  env.set("LANG", std::nullopt);
  env.set("TERM", "");
  env.set("USER", "ci");
  env.set("SHELL", std::nullopt);
  env.set("TMPDIR", "/tmp/ci");
  env.set("TMP", std::nullopt);
  env.set("TEMP", std::nullopt);
  env.set("LC_ALL", "C");
  env.set("LC_CTYPE", std::nullopt);
  env.set("QUORVEL_TEST_PRIVATE", "must not leak");
  Pairs extra = {{"PATH", "/extra"}, {"1X", "one"}, {"A-B", "a\nb"}, {"TOKEN", ""}};

  // /proc/$$/environ is the block sh was started with, before the shell adds PWD and such.
  Ran r = run_host(dir_.path(), 60, "/bin/cat /proc/$$/environ", extra);
  EXPECT_EQ(r.status, exited(0));
  std::string got;
  for (const std::string& line : r.lines) got += line;
  std::string want = std::string("PATH=") + path + '\0' + "HOME=/home/ci" + '\0' + "TERM=" + '\0' +
                     "USER=ci" + '\0' + "TMPDIR=/tmp/ci" + '\0' + "LC_ALL=C" + '\0' +
                     "PATH=/extra" + '\0' + "1X=one" + '\0' + "A-B=a\nb" + '\0' + "TOKEN=" + '\0' +
                     "\n";
  EXPECT_EQ(got, want);
}

// A shell that is not there is no command's exit code 127: the failure names it.
TEST_F(HostCommand, MissingShellIsNamed) {
  EnvGuard env;
  TempDir empty;
  env.set("PATH", empty.path());
  std::vector<std::string> lines;
  TextCallback on_line = [&lines](std::string text) {
    return collect_lines(&lines, std::move(text));
  };
  Result<ProcessStatus> ran =
      async::run(run_command(dir_.path(), 60, {}, on_line, "echo unreachable"));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "cannot run sh: not found");
  EXPECT_TRUE(lines.empty());
}

async::Task<void> refuse(std::string) {
  throw std::runtime_error("upload broke");
  co_return;
}

TEST_F(HostCommand, FailingLineCallbackFailsTheRunAndStopsTheCommand) {
  TextCallback on_line = [](std::string line) { return refuse(std::move(line)); };
  auto start = Clock::now();
  EXPECT_THROW(async::run(run_command(dir_.path(), 60, {}, on_line,
                                      "sleep 30 & echo $! > bg.pid; echo a; wait")),
               std::runtime_error);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 15);
  std::string pid = read_file(dir_.path() + "/bg.pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(process_gone(std::stoi(pid)));
}

// Every container record in the (locked) work directory is a gone runner's, whatever process
// has its pid now (here init's): each container is removed, and only one that existed and is
// gone counts as removed. A podman that fails leaves container and record for the next start;
// a record that is not a plain file of ours is said to be what it is, left in place, and
// never handed to podman.
TEST(DeadRunnersContainers, EachRecordEndsAsPodmanSays) {
  using Outcome = LeftContainer::Outcome;
  struct Case {
    std::string record;
    bool directory;
    Outcome outcome;
    std::string why;
    bool record_stays;
  };
  const std::vector<Case> cases = {
      {"quorvel-1-present-1.container", false, Outcome::removed, "", false},
      {"quorvel-1-gone-1.container", false, Outcome::never_there, "", false},
      {"quorvel-1-broken-1.container", false, Outcome::kept, "podman rm exited with 125", true},
      {"quorvel-1-dir-1.container", true, Outcome::not_a_record,
       "a directory, not a container record", true},
      {"other.container", false, Outcome::not_a_record,
       "not a name this runner gives its containers", true},
  };
  TempDir work, bin;
  EnvGuard env;
  env.set("PATH", bin.path() + ":" + std::getenv("PATH"));
  const std::string asked = bin.path() + "/asked";
  const std::string podman = bin.path() + "/podman";
  testing::write_file(podman, fmt::format(R"(#!/bin/sh
for name; do :; done
echo "$1 $name" >> {}
case "$1 $name" in
  "container quorvel-1-gone-1") exit 1 ;;
  "rm quorvel-1-broken-1") echo 'cannot reach storage' >&2; exit 125 ;;
esac
exit 0
)",
                                          asked));
  ASSERT_EQ(chmod(podman.c_str(), 0755), 0);
  for (const Case& c : cases) {
    const std::string path = work.path() + "/" + c.record;
    if (c.directory) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else {
      testing::write_file(path, "");
    }
  }
  keep_container_records(work.path());
  std::vector<LeftContainer> found = async::run(remove_dead_runners_containers(60));
  keep_container_records("");
  ASSERT_EQ(found.size(), cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    auto it = std::find_if(found.begin(), found.end(),
                           [&](const LeftContainer& l) { return l.record == c.record; });
    ASSERT_NE(it, found.end());
    EXPECT_EQ(it->outcome, c.outcome);
    EXPECT_EQ(it->why, c.why);
    EXPECT_EQ(::access((work.path() + "/" + c.record).c_str(), F_OK) == 0, c.record_stays);
  }
  // Asked in the directory's order: compared as a set.
  const std::string asked_text = read_file(asked);
  std::vector<std::string_view> calls = text::split(asked_text, '\n');
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string_view>{
                       "", "container quorvel-1-broken-1", "container quorvel-1-gone-1",
                       "container quorvel-1-present-1", "rm quorvel-1-broken-1",
                       "rm quorvel-1-present-1"}));
}

}  // namespace
}  // namespace quorvel::executor
