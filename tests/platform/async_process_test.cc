// Child processes through the promise layer, with real sh and coreutils.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/group_keeper.h"
#include "platform/async/loop.h"
#include "platform/async/process.h"
#include "platform/async/task.h"

namespace quorvel::async {

void PrintTo(const ExitStatus& s, std::ostream* os) {
  *os << (s.kind == ExitStatus::Kind::exited ? "exited " : "signaled/stopped ") << s.code;
}

namespace {

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

bool loop_busy() { return ev_run(loop(), EVRUN_NOWAIT); }

Process shell(const std::string& script, Stdio in = Stdio::null) {
  SpawnOptions o;
  o.argv = {"sh", "-c", script};
  o.in = in;
  return Process::spawn(o).value();
}

// The stream's lines to its end, each without its LF unless `keep_lf` (a final line cut off by
// the end of the stream then shows as one without it), read as the runner reads them: the
// complete lines of one read together, a long line in pieces.
Task<Lines> lines_of(Process* p, Stream s, bool keep_lf = false) {
  Lines out;
  std::string line;  // the line that the last text left open
  while (std::optional<std::string> text = co_await p->read_lines(s)) {
    std::size_t from = 0;
    for (std::size_t lf; (lf = text->find('\n', from)) != std::string::npos; from = lf + 1) {
      line.append(*text, from, lf - from + (keep_lf ? 1 : 0));
      out.push_back(std::move(line));
      line.clear();
    }
    line.append(*text, from);
  }
  if (!line.empty()) out.push_back(std::move(line));
  co_return out;
}

// The next text of complete lines, without its last LF: the one line that a child writes
// before it waits (nullopt at the end of the stream).
std::optional<std::string> next_line(Process& p) {
  std::optional<std::string> text = run(p.read_lines(Stream::out));
  if (text && text->ends_with('\n')) text->pop_back();
  return text;
}

struct Output {
  Lines out, err;
  ExitStatus status;
};

// Reads both streams side by side to their ends, then waits for the exit.
Task<Output> collect(Process* p) {
  auto [out, err] = co_await when_all(lines_of(p, Stream::out), lines_of(p, Stream::err));
  ExitStatus status = co_await p->wait();
  co_return Output{std::move(out), std::move(err), status};
}

constexpr auto kExited = ExitStatus::Kind::exited;
constexpr auto kSignaled = ExitStatus::Kind::signaled;

TEST(AsyncProcess, LinesArriveInOrderPerStreamWithTheirBytesKept) {
  struct Case {
    const char* name;
    const char* script;
    Lines out, err;
  };
  const Case cases[] = {
      {"interleaved streams, final line without LF",
       "echo o1; echo e1 >&2; echo o2; echo e2 >&2; printf o3; printf e3 >&2",
       {"o1", "o2", "o3"},
       {"e1", "e2", "e3"}},
      {"empty streams", "true", {}, {}},
      {"empty lines and a stream ending in LF", "printf '\\n\\nx\\n'", {"", "", "x"}, {}},
      {"CR and other bytes untouched",
       "printf 'a\\r\\nb\\377\\r\\r\\nc\\r'",
       {"a\r", "b\xff\r\r", "c\r"},
       {}},
      {"a NUL inside a line", "printf 'a\\000b\\n'", {std::string("a\0b", 3)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process p = shell(c.script);
    Output o = run(collect(&p));
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.status, (ExitStatus{kExited, 0}));
  }
}

TEST(AsyncProcess, TwoChildrenReadSideBySide) {
  // Each child writes in bursts separated by sleeps, so both are mid-stream at the same time.
  const char* script =
      "for i in 1 2 3 4 5; do echo out$i; echo err$i >&2; sleep 0.01; done; printf tail";
  Process a = shell(script);
  Process b = shell(script);
  auto [oa, ob] = run(when_all(collect(&a), collect(&b)));
  const Lines want_out = {"out1", "out2", "out3", "out4", "out5", "tail"};
  const Lines want_err = {"err1", "err2", "err3", "err4", "err5"};
  for (const Output* o : {&oa, &ob}) {
    EXPECT_EQ(o->out, want_out);
    EXPECT_EQ(o->err, want_err);
  }
}

TEST(AsyncProcess, LongLinesAndReadAll) {
  constexpr std::size_t kMiB = 1 << 20;
  Process p = shell(
      "head -c 1048576 /dev/zero | tr '\\0' x; echo; echo short; "
      "head -c 1048576 /dev/zero | tr '\\0' y");
  Lines lines = run(lines_of(&p, Stream::out));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(kMiB, 'x'));
  EXPECT_EQ(lines[1], "short");
  EXPECT_EQ(lines[2], std::string(kMiB, 'y'));

  // Keeping the LF tells a terminated last line from one cut off by the end of the stream.
  Process k = shell("printf 'a\\n\\nb\\nc'");
  Lines kept = run(lines_of(&k, Stream::out, true));
  EXPECT_EQ(kept, (Lines{"a\n", "\n", "b\n", "c"}));

  // read_all hands over what read_lines left buffered, and then the rest (the child goes on
  // once it has been read).
  Process q = shell("echo first; read go; seq 3; printf end", Stdio::pipe);
  EXPECT_EQ(next_line(q), "first");
  ASSERT_TRUE(run(q.write_all("go\n")));
  EXPECT_EQ(run(q.read_all(Stream::out)), "1\n2\n3\nend");
  EXPECT_EQ(next_line(q), std::nullopt);
}

// A program that could not be executed is told apart from one that ran and exited with 127.
TEST(AsyncProcess, ExitStatuses) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::string> cwd;
    ExitStatus want;
    std::optional<std::string> not_run;
  };
  const Case cases[] = {
      {"exit code", {"sh", "-c", "exit 3"}, {}, {kExited, 3}, {}},
      {"a program's own 127", {"sh", "-c", "exit 127"}, {}, {kExited, 127}, {}},
      {"killed by a signal", {"sh", "-c", "kill -TERM $$"}, {}, {kSignaled, SIGTERM}, {}},
      {"program not on PATH",
       {"no-such-program-quorvel"},
       {},
       {kExited, 127},
       "cannot run no-such-program-quorvel: not found"},
      {"path that does not exist",
       {"/nonexistent/prog"},
       {},
       {kExited, 127},
       "cannot run /nonexistent/prog: not found"},
      {"path that is a directory", {"/tmp"}, {}, {kExited, 127}, "cannot run /tmp: not executable"},
      {"file that is not executable",
       {"/etc/passwd"},
       {},
       {kExited, 127},
       "cannot run /etc/passwd: not executable"},
      {"working directory missing", {"true"}, "/nonexistent/dir", {kExited, 127}, {}},
      {"empty program name", {""}, {}, {kExited, 127}, "cannot run : not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions o;
    o.argv = c.argv;
    o.cwd = c.cwd;
    Process p = Process::spawn(o).value();
    Output out = run(collect(&p));
    EXPECT_EQ(out.status, c.want);
    if (c.want.code == 127) {
      EXPECT_TRUE(out.out.empty() && out.err.empty()) << "no output";
    }
    EXPECT_EQ(p.status(), c.want);
    EXPECT_EQ(p.not_run(), c.not_run);
  }
}

TEST(AsyncProcess, EnvironmentWorkingDirectoryAndNullStdin) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "echo \"$ONE|${TWO-unset}|$PWD\"; cat"};  // cat: /dev/null gives EOF
  o.env = std::vector<std::string>{"ONE=1"};
  o.cwd = "/tmp";
  Process p = Process::spawn(o).value();
  EXPECT_EQ(run(p.read_all(Stream::out)), "1|unset|/tmp\n");

  ASSERT_EQ(::setenv("QUORVEL_ASYNC_INHERITED", "yes", 1), 0);
  Process q = shell("echo \"$QUORVEL_ASYNC_INHERITED\"");
  EXPECT_EQ(run(q.read_all(Stream::out)), "yes\n");
  ::unsetenv("QUORVEL_ASYNC_INHERITED");
}

Task<std::string> feed_and_read(Process* p, std::string data) {
  auto [done, echoed] = co_await when_all(
      [](Process* p, std::string data) -> Task<void> {
        Result<void> written = co_await p->write_all(std::move(data));
        EXPECT_TRUE(written);
        p->close_stdin();
      }(p, std::move(data)),
      p->read_all(Stream::out));
  co_return echoed;
}

TEST(AsyncProcess, StdinIsWrittenWholeAndClosed) {
  // 4 MiB is far beyond a pipe's buffer: the write must wait for the child to drain it.
  std::string data;
  for (int i = 0; data.size() < (4u << 20); ++i) data += std::to_string(i) + "\n";
  Process p = shell("cat; echo done", Stdio::pipe);
  EXPECT_EQ(run(feed_and_read(&p, data)), data + "done\n");
  EXPECT_EQ(run(p.wait()), (ExitStatus{kExited, 0}));
}

TEST(AsyncProcess, WritingToAChildThatClosedStdinFailsInsteadOfKillingUs) {
  Process p = shell("exec 0<&-; echo ready; exec sleep 5", Stdio::pipe);
  EXPECT_EQ(next_line(p), "ready");
  Result<void> written = run(p.write_all("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "write to child stdin: Broken pipe");
  p.kill(SIGKILL);
  EXPECT_EQ(run(p.wait()), (ExitStatus{kSignaled, SIGKILL}));
}

// With observe_stdin, what the child took of its input shows after it has ended, and a write
// it will never read waits for it to end instead of failing.
TEST(AsyncProcess, ObservedStdinTellsHowMuchTheChildRead) {
  struct Case {
    const char* script;
    std::size_t size, consumed;
  } cases[] = {
      {"dd bs=1 count=3 2>/dev/null >/dev/null", 10, 3},
      {"exit 0", 10, 0},
      {"exec 0<&-", 1 << 20, 0},  // closes it at once; the 1 MiB write would fill the pipe
      {"cat >/dev/null", 1 << 20, 1 << 20},
  };
  for (const Case& c : cases) {
    SpawnOptions o;
    o.argv = {"sh", "-c", c.script};
    o.in = Stdio::pipe;
    o.observe_stdin = true;
    Process p = Process::spawn(o).value();
    auto first = run(race(p.write_all(std::string(c.size, 'x')), p.wait()));
    p.close_stdin();
    if (first.index() == 0) run(p.wait());
    EXPECT_EQ(p.status(), (ExitStatus{kExited, 0})) << c.script;
    EXPECT_EQ(p.stdin_consumed(), c.consumed) << c.script;
  }
}

// The ignored-signal mask from a /proc/<pid>/status text.
unsigned long long ignored_signals(const std::string& status_text) {
  std::size_t at = status_text.find("SigIgn:");
  if (at == std::string::npos) return ~0ULL;
  return std::stoull(status_text.substr(at + 7), nullptr, 16);
}

TEST(AsyncProcess, NoDescriptorOrSignalStateLeaksIntoTheChild) {
  // A descriptor without CLOEXEC, as a careless library might leave one.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  ::signal(SIGUSR1, SIG_IGN);
  // As the runner ignores it, so that a write past the file size limit fails with EFBIG.
  ::signal(SIGXFSZ, SIG_IGN);
  Process p = shell(
      "ls /proc/$$/fd; grep -E '^Sig(Blk|Ign)' /proc/self/status; "
      "yes | head -n 1 >/dev/null");
  Output o = run(collect(&p));
  std::ifstream self_status("/proc/self/status");
  std::string ours((std::istreambuf_iterator<char>(self_status)), {});
  ::close(stray);
  ::signal(SIGUSR1, SIG_DFL);
  ::signal(SIGXFSZ, SIG_DFL);
  ASSERT_EQ(o.out.size(), 5u);
  EXPECT_EQ(Lines(o.out.begin(), o.out.begin() + 3), (Lines{"0", "1", "2"}));
  EXPECT_EQ(o.out[3], "SigBlk:\t0000000000000000");
  // Signals we ignore stay ignored in the child (as with any exec), except SIGPIPE and
  // SIGXFSZ, which are ignored for our own writes only.
  const unsigned long long pipe_bit = 1ULL << (SIGPIPE - 1), usr1_bit = 1ULL << (SIGUSR1 - 1),
                           xfsz_bit = 1ULL << (SIGXFSZ - 1);
  unsigned long long our_mask = ignored_signals(ours);
  ASSERT_EQ(our_mask & (pipe_bit | usr1_bit | xfsz_bit), pipe_bit | usr1_bit | xfsz_bit);
  EXPECT_EQ(ignored_signals(o.out[4]), our_mask & ~(pipe_bit | xfsz_bit));
  EXPECT_TRUE(o.err.empty()) << "yes saw EPIPE instead of dying of SIGPIPE: " << o.err[0];
  EXPECT_EQ(o.status, (ExitStatus{kExited, 0}));
}

TEST(AsyncProcess, TimerBeatsASlowChildAndItsReadsAreCancelled) {
  Process p = shell("echo started; exec sleep 30");
  // Once the child has spoken, the reads below can only wait: the timer wins however slowly
  // the child started.
  EXPECT_EQ(next_line(p), "started");
  auto start = Clock::now();
  auto r = run(race(lines_of(&p, Stream::out), sleep(0.1)));
  EXPECT_EQ(r.index(), 1u);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10);
  // The read watcher is gone; only the child watcher remains until the child is reaped.
  p.kill(SIGKILL);
  EXPECT_EQ(run(p.wait()), (ExitStatus{kSignaled, SIGKILL}));
  EXPECT_FALSE(loop_busy());
  // A cancelled read leaves the stream usable: it ends where the killed child stopped.
  EXPECT_EQ(run(p.read_all(Stream::out)), "");
}

TEST(AsyncProcess, ChildBeatsTheTimerAndTheTimerIsStopped) {
  Process p = shell("echo hi");
  auto start = Clock::now();
  auto r = run(race(collect(&p), sleep(30)));
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<0>(r).out, Lines{"hi"});
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10);
  EXPECT_FALSE(loop_busy()) << "the timer still keeps the loop alive";
}

TEST(AsyncProcess, SignalsToTheChildAndItsGroup) {
  // The group's other members hold stdout open: it ends only when all of them are gone.
  SpawnOptions o;
  o.argv = {"sh", "-c", "sleep 30 & sleep 30 & echo up; wait"};
  o.new_process_group = group_keeper::launcher();
  Process p = Process::spawn(o).value();
  EXPECT_EQ(next_line(p), "up");
  p.kill_group(SIGKILL);
  auto r = run(race(p.read_all(Stream::out), sleep(20)));
  EXPECT_EQ(r.index(), 0u) << "the group survived";
  EXPECT_EQ(run(p.wait()), (ExitStatus{kSignaled, SIGKILL}));

  // Once reaped, the child is never signalled again (its pid may belong to someone else).
  Process q = shell("exit 0");
  EXPECT_EQ(run(q.wait()), (ExitStatus{kExited, 0}));
  q.kill(SIGKILL);
  EXPECT_EQ(q.status(), (ExitStatus{kExited, 0}));
}

// Whether `pid`, a child of ours, has been reaped (a zombie is still a child).
bool reaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// Whether `pid`, not a child of ours, has ended (a zombie waiting for its reaper counts).
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::size_t paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0);
}

// Whether no child of ours is left, not even a zombie.
bool childless() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    std::string pid;
    if (in >> pid) return false;
  }
  return true;
}

// Runs the loop until `done` holds, for at most about ten seconds.
bool loop_until(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) run(sleep(0.01));
  return done();
}

// A killed child's output ends at what its pipes held, the unfinished last line and the other
// stream included, though a background job of its still holds them open.
TEST(AsyncProcess, EndedOutputGivesWhatThePipesHeldThoughOthersKeepThemOpen) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "sleep 30 & printf 'last\\nwords'; printf 'on err' >&2; kill -STOP $$"};
  o.new_process_group = group_keeper::launcher();
  Process p = Process::spawn(o).value();
  const std::string stat = "/proc/" + std::to_string(p.pid()) + "/stat";
  ASSERT_TRUE(loop_until([&] {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find(") T ") != std::string::npos;  // stopped: all is written
  }));
  auto start = Clock::now();
  p.kill(SIGKILL);
  p.end_output();
  EXPECT_EQ(run(lines_of(&p, Stream::out, true)), (Lines{"last\n", "words"}));
  EXPECT_EQ(run(p.read_all(Stream::err)), "on err");
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10);
  p.kill_group(SIGKILL);
  EXPECT_EQ(run(p.wait()), (ExitStatus{kSignaled, SIGKILL}));
}

// Starts a child that prints the pid of a background job of its own and then waits for both;
// the task owns the child, and ends only with it.
Task<void> own_child(bool group, pid_t* pid, pid_t* background) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "sleep 30 & echo $!; wait"};
  o.new_process_group = group ? group_keeper::launcher() : nullptr;
  Process p = Process::spawn(o).value();
  *pid = p.pid();
  std::optional<std::string> line = co_await p.read_lines(Stream::out);
  *background = std::stoi(line.value_or("0"));
  co_await p.wait();
}

TEST(AsyncProcess, ACancelledTaskLeavesNoChildBehind) {
  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "child leading its own group" : "plain child");
    pid_t pid = 0, background = 0;
    auto r = run(race(own_child(group, &pid, &background), sleep(1)));
    ASSERT_EQ(r.index(), 1u);
    ASSERT_GT(background, 0) << "the child did not start in time";
    EXPECT_TRUE(loop_until([&] { return reaped(pid); })) << "the child is left, or a zombie";
    EXPECT_TRUE(loop_until(childless)) << "a process of ours is left, or a zombie";
    EXPECT_FALSE(loop_busy()) << "a child watcher outlived the reaping";
    if (group) {
      EXPECT_TRUE(loop_until([&] { return ended(background); })) << "its group is left";
    } else {
      // A plain child's background job is not its to end.
      EXPECT_FALSE(ended(background));
      ::kill(background, SIGKILL);
    }
  }
}

TEST(AsyncProcess, TheGroupOutlivesItsLeaderUntilKilled) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "sleep 30 & echo $!"};
  o.new_process_group = group_keeper::launcher();
  pid_t background = 0;
  {
    Process p = Process::spawn(o).value();
    background = std::stoi(next_line(p).value_or("0"));
    ASSERT_GT(background, 0);
    EXPECT_EQ(run(p.wait()), (ExitStatus{kExited, 0}));
  }
  // Once its leader has ended, the end of its owner leaves the group alone (a service that a
  // later command uses)...
  EXPECT_TRUE(loop_until(childless)) << "a process of ours is left, or a zombie";
  EXPECT_FALSE(loop_busy());
  EXPECT_FALSE(ended(background));
  ::kill(background, SIGKILL);

  // ...while the owner can still end it.
  Process q = Process::spawn(o).value();
  background = std::stoi(next_line(q).value_or("0"));
  ASSERT_GT(background, 0);
  EXPECT_EQ(run(q.wait()), (ExitStatus{kExited, 0}));
  q.kill_group(SIGKILL);
  EXPECT_TRUE(loop_until([&] { return ended(background); })) << "the group survived";
}

// No program of ours turns into a group keeper by the name it is started under, and the keeper
// itself, started by hand in its caller's group, leaves that group alone: the script that
// starts each of them in its own group runs on.
TEST(AsyncProcess, NoProgramEndsTheGroupOfWhoeverStartsIt) {
  struct Case {
    const char* program;
    const char* script;  // $0: the program
    const char* said;    // its exit status, as the script's last line
  } cases[] = {
      {QUORVEL_BIN, "(exec -a quorvel-group-keeper \"$0\" 12345)", "124"},
      {RUNNER_BIN, "(exec -a quorvel-group-keeper \"$0\" 12345)", "1"},
      {GROUP_KEEPER_BIN, "\"$0\" 12345", "2"},
      {GROUP_KEEPER_BIN, "\"$0\" $$", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + ": " + c.script);
    SpawnOptions o;
    o.argv = {"bash", "-c", std::string(c.script) + " >/dev/null 2>&1; echo $?", c.program};
    o.env = std::vector<std::string>{std::string("PATH=") + std::getenv("PATH")};
    o.new_process_group = group_keeper::launcher();
    Process p = Process::spawn(o).value();
    auto r = run(race(collect(&p), sleep(20)));
    ASSERT_EQ(r.index(), 0u) << "the script did not end";
    EXPECT_EQ(std::get<0>(r).out, Lines{c.said});
    EXPECT_EQ(std::get<0>(r).status, (ExitStatus{kExited, 0}));
  }
}

// A child that no Process holds, as an orphan of a job that the runner adopts as its subreaper:
// the loop keeps no watch on it, and reaps it once it ends.
TEST(AsyncProcess, AChildNoProcessHoldsLeavesTheLoopIdleAndIsStillReaped) {
  loop();  // set up, with its reaper, before the child exists
  char program[] = "sleep", seconds[] = "30";
  char* argv[] = {program, seconds, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ), 0);
  run(sleep(0.05));
  EXPECT_FALSE(reaped(pid) || ended(pid)) << "the child was ended";
  EXPECT_FALSE(loop_busy());
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(loop_until([&] { return reaped(pid); }));
}

TEST(AsyncProcess, TasksStayBoundToTheChildWhenTheProcessMoves) {
  // The child goes on past its first line once that has been read.
  Process p = shell("sleep 0.2; echo one; read go; echo two >&2; echo three", Stdio::pipe);
  // Neither line is there yet: both reads need a coroutine of their own.
  Task<std::optional<std::string>> first = p.read_lines(Stream::out);
  Task<std::string> rest = p.read_all(Stream::out);
  Task<std::string> err = p.read_all(Stream::err);
  Task<ExitStatus> waited = p.wait();
  Process q = std::move(p);
  EXPECT_EQ(run(std::move(first)), "one\n");
  ASSERT_TRUE(run(q.write_all("go\n")));
  EXPECT_EQ(run(std::move(rest)), "three\n");
  EXPECT_EQ(run(std::move(err)), "two\n");
  EXPECT_EQ(run(std::move(waited)), (ExitStatus{kExited, 0}));
  EXPECT_THROW(p.wait(), std::logic_error);
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST(AsyncProcess, FailureToCreatePipesIsAFailureThatLeavesNothingOpen) {
  loop();  // libev aborts if its own set-up runs out of descriptors; programs set it up early
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Not dup(0): the tests may run with standard input closed.
  int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  const std::size_t open_before = open_descriptors();
  struct rlimit tight = saved;
  // Two free slots: fewer than the five descriptors a child with /dev/null stdin and two pipes
  // needs, and enough for whoever builds the message once the attempt's are closed.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free + 2);
  SpawnOptions o;
  o.argv = {"true"};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  Result<Process> failed = Process::spawn(o);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "pipe2: Too many open files");
  EXPECT_EQ(open_descriptors(), open_before) << "the failed attempt left descriptors open";
  Result<Process> started = Process::spawn(o);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(run(started->wait()).code, 0);
}

TEST(AsyncProcess, MisuseIsReported) {
  SpawnOptions o;
  o.argv = {"true"};
  o.out = Stdio::null;
  Process p = Process::spawn(o).value();
  EXPECT_THROW(run(p.read_lines(Stream::out)), std::logic_error);
  EXPECT_THROW(run(p.write_all("x")), std::logic_error);
  EXPECT_EQ(run(p.wait()).code, 0);
  EXPECT_THROW(Process::spawn(SpawnOptions{}), std::invalid_argument);
}

}  // namespace
}  // namespace quorvel::async
