// The runner against hostile jobs and a hostile forge, end to end: secrets in every form a
// command can print, processes a job leaves behind, stop signals mid-job, and its work
// directory (private, locked, cleared of what a killed runner left).
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol.h"
#include "tests/support/archive.h"
#include "tests/support/container_image.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_forge.h"
#include "tests/support/processes.h"
#include "tests/support/subprocess.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

const char kRunnerToken[] = "rt-5ecret-0123456789";

// Whether `pid` is still a living process of a job (sh or sleep): other helpers on a busy
// machine may have been given the number since, and a zombie is dead already.
bool alive(pid_t pid) {
  std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  size_t close = stat.rfind(')');
  if (close == std::string::npos || stat.compare(close, 3, ") Z") == 0) return false;
  std::string cmdline = read_file(fmt::format("/proc/{}/cmdline", pid));
  return cmdline.starts_with(std::string("sleep\0", 6)) ||
         cmdline.starts_with(std::string("sh\0", 3));
}

std::vector<pid_t> read_pids(const std::string& path) {
  std::vector<pid_t> pids;
  std::istringstream in(read_file(path));
  for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// Whether the readable memory of `pid` holds `needle` (regions of over 1 GiB, a sanitizer's
// shadow, are passed over), read a piece at a time.
bool memory_holds(pid_t pid, const std::string& needle) {
  std::ifstream maps(fmt::format("/proc/{}/maps", pid));
  int mem = ::open(fmt::format("/proc/{}/mem", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return false;
  constexpr unsigned long kPiece = 1 << 20;
  bool found = false;
  std::string line, buf;
  while (!found && std::getline(maps, line)) {
    unsigned long begin = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) != 3) continue;
    if (perms[0] != 'r' || end - begin > (1ul << 30) || line.ends_with("[vvar]")) continue;
    // Each piece starts a needle's length early, so that none is missed across two pieces.
    for (unsigned long at = begin; !found && at < end; at += kPiece) {
      unsigned long from = at - std::min<unsigned long>(at - begin, needle.size());
      buf.resize(std::min(end, at + kPiece) - from);
      ssize_t n = ::pread(mem, buf.data(), buf.size(), static_cast<off_t>(from));
      if (n <= 0) break;
      found = std::string_view(buf.data(), static_cast<size_t>(n)).find(needle) !=
              std::string_view::npos;
    }
  }
  ::close(mem);
  return found;
}

// Writes a relay of processes at `path`: each starts the next in a session of its own and ends
// 20 ms later, so that killing one hands its successor to the runner as a new orphan. The
// chain's processes have `path` in their command line.
void write_relay(const std::string& path) {
  write_file(path, "#!/bin/sh\nsetsid \"$0\" </dev/null >/dev/null 2>&1 &\nsleep 0.02\n");
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

class RunnerSafety : public ::testing::Test {
 protected:
  void SetUp() override { commit_ = forge_.add_repo("ns/app", {{"README", "hello\n"}}); }

  protocol::job_payload job(std::int64_t id, std::vector<std::string> commands) {
    return runner_job(id, commit_, std::move(commands));
  }

  void serve(const protocol::job_payload& j, bool queued) { forge_.add_job(j, queued); }

  std::string work_dir() const { return work_.path() + "/w"; }

  RunOptions one_shot(const protocol::job_payload& j) {
    return runner({{"QUORVEL_JOB_ID", std::to_string(j.job_run_id)},
                   {"QUORVEL_CLAIM_TOKEN", j.claim_token},
                   {"QUORVEL_RUNNER_TOKEN", kRunnerToken}});
  }
  RunOptions daemon() {
    return runner(
        {{"QUORVEL_RUNNER_ID", "r1"}, {"QUORVEL_RUNNER_TOKEN", forge_.options().runner_token}},
        {"QUORVEL_JOB_ID", "QUORVEL_CLAIM_TOKEN"});
  }
  RunOptions runner(std::vector<std::pair<std::string, std::string>> env,
                    std::vector<std::string> unset = {}) {
    RunOptions o;
    o.argv = {RUNNER_BIN};
    o.env_set = {{"QUORVEL_FORGE_URL", forge_.url()}, {"QUORVEL_WORK_DIR", work_dir()}};
    for (auto& e : env) o.env_set.push_back(std::move(e));
    o.env_unset = std::move(unset);
    return o;
  }

  FakeForge forge_;
  TempDir work_;
  std::string commit_;
};

TEST_F(RunnerSafety, NoSecretOrRemainderOfOneReachesTheForge) {
  auto j =
      job(41, {"printf '%s\\n' \"$PEM\"", "printf '%s\\n' \"$CR\"", "echo \"$LF\"", "echo \"$NUL\"",
               "echo \"$LONG\" \"$SHORT\"", fmt::format("echo {} claim-41-x9", kRunnerToken),
               // What the runner's own environment still shows of its credentials, to a
               // command of its own user (none of it) or of root.
               "{ tr '\\0' '\\n' < /proc/$PPID/environ | grep '^QUORVEL_[A-Z_]*TOKEN='; } "
               "2>&1 || true"});
  j.secrets = {
      {"PEM",
       "-----BEGIN TEST KEY-----\nMIIEvQIBADANBgkqhkiG9w0B\nQEFAASC\n-----END TEST KEY-----\n"},
      {"CR", "crtok3n\r"},
      {"LF", "lftok3n\n"},
      {"NUL", std::string("nul-tok3n\0tail", 14)},
      {"SHORT", "abcdef"},
      {"LONG", "abcdef-LONG"},
  };
  serve(j, false);
  RunResult r = run(one_shot(j));
  EXPECT_EQ(r.status, 0) << r.err;
  auto logs = forge_.logs(41);
  ASSERT_FALSE(logs.empty());
  for (const std::string& log : logs) {
    for (const char* leak : {"BEGIN TEST KEY", "MIIEvQIBADANBgkqhkiG9w0B", "QEFAASC", "crtok3n",
                             "lftok3n", "nul-tok3n", "abcdef", "-LONG", kRunnerToken, "claim-41"}) {
      EXPECT_EQ(log.find(leak), std::string::npos) << leak << " in:\n" << log;
    }
  }
  // Removed from the runner's environment, not merely scrubbed from the output; and the
  // runner's /proc files are closed to its own user altogether.
  if (geteuid() == 0) {
    EXPECT_NE(logs.back().find("QUORVEL_CLAIM_TOKEN=\nQUORVEL_RUNNER_TOKEN=\n"), std::string::npos)
        << logs.back();
  } else {
    EXPECT_NE(logs.back().find("Permission denied"), std::string::npos) << logs.back();
  }
  EXPECT_NE(logs.back().find("$ echo *** ***\n*** ***\n"), std::string::npos) << logs.back();
}

TEST_F(RunnerSafety, NothingOfAJobOutlivesIt) {
  const std::string pids = work_.path() + "/pids";
  const std::string relay = work_.path() + "/relay-chain";
  write_relay(relay);
  auto first =
      job(1, {
                 fmt::format("{} >/dev/null 2>&1 </dev/null & sleep 0.5", relay),
                 fmt::format("sleep 1000 >/dev/null 2>&1 & echo $! >> {}", pids),
                 fmt::format("nohup sleep 1001 >/dev/null 2>&1 & echo $! >> {}", pids),
                 fmt::format("setsid sleep 1002 >/dev/null 2>&1 </dev/null & "
                             "echo $! >> {}",
                             pids),
                 fmt::format("sh -c 'sleep 1003 >/dev/null 2>&1 & echo $! >> {}'", pids),
                 // Orphaned, then moved into the runner's own process group.
                 fmt::format("(perl -e 'open(F, \">>\", $ARGV[1]) or die; print F \"$$\\n\";"
                             " close F; setpgrp(0, getpgrp($ARGV[0])) or die \"$!\";"
                             " exec \"sleep\", \"1004\"' $PPID {} "
                             ">/dev/null 2>&1 &); sleep 1",
                             pids),
                 // A later command of the same job still finds them.
                 fmt::format("for p in $(cat {}); do kill -0 $p || exit 1; done; "
                             "echo all-alive",
                             pids),
             });
  // A number may have been given to another process since: only a sleep counts. The pattern
  // of the relay's path does not find itself.
  auto second = job(2, {fmt::format("for p in $(cat {}); do cat /proc/$p/cmdline 2>/dev/null | "
                                    "tr '\\0' ' ' | grep -q '^sleep 100' && echo alive $p; done; "
                                    "for p in /proc/[0-9]*; do cat $p/cmdline 2>/dev/null | "
                                    "tr '\\0' ' ' | grep -q '{}[n]' && echo relaying; "
                                    "done; echo checked",
                                    pids, relay.substr(0, relay.size() - 1))});
  serve(first, true);
  serve(second, true);
  BackgroundProcess runner(daemon());
  ASSERT_TRUE(eventually([&] { return !forge_.done_reports(2).empty(); }, 60)) << runner.err();
  EXPECT_EQ(forge_.done_reports(1), std::vector<std::string>{R"({"status": "passed"})"});
  ASSERT_FALSE(forge_.logs(1).empty());
  EXPECT_NE(forge_.logs(1).back().find("all-alive"), std::string::npos) << forge_.logs(1).back();
  ASSERT_FALSE(forge_.logs(2).empty());
  EXPECT_EQ(forge_.logs(2).back(), "$ " + second.commands[0] + "\nchecked\n\n");
  EXPECT_EQ(read_pids(pids).size(), 5u);
  for (pid_t pid : read_pids(pids)) EXPECT_FALSE(alive(pid)) << pid;
  ::kill(runner.pid(), SIGTERM);
  EXPECT_EQ(runner.wait(30), 0) << runner.err();
  EXPECT_EQ(runner.err().find("would not end"), std::string::npos) << runner.err();
}

// A relay of processes, each starting the next in a session of its own, cannot outrun the
// sweep: the job that leaves one ends at once, and so does a stop during one; nothing of the
// chain lives on.
TEST_F(RunnerSafety, ARelayOfProcessesEndsWithItsJob) {
  const std::string relay = work_.path() + "/relay-chain";
  write_relay(relay);
  struct Case {
    const char* what;
    std::string command;
    int sig;  // sent once the command has started, or 0
    int status;
  };
  const Case cases[] = {
      {"left by a job that passes",
       fmt::format("{} >/dev/null 2>&1 </dev/null & sleep 1; echo relayed", relay), 0, 0},
      {"running at a stop",
       fmt::format("{} >/dev/null 2>&1 </dev/null & sleep 1; touch started; sleep 1000", relay),
       SIGTERM, 1},
  };
  std::int64_t id = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    auto j = job(id, {c.command});
    serve(j, false);
    BackgroundProcess runner(one_shot(j));
    auto since = std::chrono::steady_clock::now();
    if (c.sig != 0) {
      ASSERT_TRUE(eventually(
          [&] { return fs::exists(work_dir() + fmt::format("/job-{}/started", id)); }, 60))
          << runner.err();
      since = std::chrono::steady_clock::now();
      ::kill(runner.pid(), c.sig);
    }
    std::optional<int> status = runner.wait(60);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    ASSERT_TRUE(status) << runner.err();
    EXPECT_EQ(*status, c.status) << runner.err();
    // A stop ends within its limit; a job that passes takes a few seconds, however loaded the
    // machine, where a sweep that the relay outran took over 40.
    EXPECT_LT(took, c.sig != 0 ? 30 : 20) << runner.err();
    EXPECT_EQ(runner.err().find("would not end"), std::string::npos) << runner.err();
    EXPECT_EQ(processes_left_with(relay), std::vector<pid_t>{}) << runner.err();
    EXPECT_EQ(forge_.done_reports(id).size(), 1u) << runner.err();
  }
}

// A container that podman could not remove stays for podman to end later, and its conmon with
// it: the sweep at the job's end and at the runner's spares that conmon, and only that one, not
// a conmon with the name of no container of the runner's, nor a process that calls itself so.
TEST_F(RunnerSafety, AKeptContainersConmonOutlivesTheSweeps) {
  using namespace std::string_literals;
  TempDir bin;
  // A conmon: a shell whose program is called so, holding on to a child as conmon does.
  const std::string conmon = bin.path() + "/conmon";
  fs::copy_file("/bin/sh", conmon);
  ASSERT_EQ(::chmod(conmon.c_str(), 0755), 0);
  fs::create_directory(bin.path() + "/named");
  fs::create_symlink("/bin/sh", bin.path() + "/named/conmon");
  const std::string name_file = bin.path() + "/name";
  // podman run starts the container's conmon in a session of its own and runs the command on
  // the host; podman rm fails.
  const std::string podman = bin.path() + "/podman";
  write_file(podman, fmt::format(R"(#!/bin/sh
case "$1" in
run)
  while [ $# -gt 1 ]; do
    case "$1" in --name) name=$2 ;; -v) dir=${{2%%:*}} ;; esac
    shift
  done
  echo "$name" > {0}
  setsid {1} -c 'sleep 1000; :' conmon -n "$name" </dev/null >/dev/null 2>&1 &
  cd "$dir" && exec sh -c "$1" ;;
rm) exit 125 ;;
esac
exit 1
)",
                                 name_file, conmon));
  ASSERT_EQ(::chmod(podman.c_str(), 0755), 0);
  struct Started {
    const char* what;
    std::string needle;  // in its command line
    bool stays;
  };
  auto j = job(80, {fmt::format("setsid {0} -c 'sleep 1000; :' conmon -n other </dev/null "
                                ">/dev/null 2>&1 & "
                                "setsid {1}/named/conmon -c 'sleep 1000; :' conmon -n $(cat {2}) "
                                "</dev/null >/dev/null 2>&1 & sleep 0.5; touch started; sleep 1000",
                                conmon, bin.path(), name_file)});
  j.image = "example/image";
  j.timeout_seconds = 2;
  serve(j, true);
  RunOptions o = daemon();
  o.env_set.push_back({"PATH", bin.path() + ":" + std::getenv("PATH")});
  BackgroundProcess runner(o);
  ASSERT_TRUE(eventually([&] { return !forge_.done_reports(80).empty(); }, 60)) << runner.err();
  const std::string name = read_file(name_file).substr(0, read_file(name_file).find('\n'));
  ASSERT_TRUE(name.starts_with(fmt::format("quorvel-{}-", runner.pid()))) << name;
  const std::string kept = conmon + "\0-c\0sleep 1000; :\0conmon\0-n\0"s + name;
  const Started started[] = {
      {"the kept container's conmon", kept, true},
      {"a conmon of no container of the runner's", "-n\0other"s, false},
      {"a process that calls itself conmon", bin.path() + "/named/conmon", false},
  };
  auto check = [&](const char* when) {
    for (const Started& s : started) {
      SCOPED_TRACE(fmt::format("{}, {}", s.what, when));
      if (s.stays) {
        EXPECT_NE(processes_with(s.needle), std::vector<pid_t>{}) << runner.err();
      } else {
        EXPECT_EQ(processes_left_with(s.needle), std::vector<pid_t>{}) << runner.err();
      }
    }
  };
  check("after the job");
  ::kill(runner.pid(), SIGTERM);
  EXPECT_EQ(runner.wait(30), 0) << runner.err();
  check("after the runner");
  EXPECT_EQ(runner.err().find("would not end"), std::string::npos) << runner.err();
  for (pid_t pid : processes_with(kept)) ::kill(-pid, SIGKILL);
}

// A runner killed with SIGKILL cleans nothing up itself: the keeper of its command's group
// ends the group, and holds nothing of the runner's memory (its tokens) while it waits.
TEST_F(RunnerSafety, TheCommandOfAKilledRunnerEndsWithIt) {
  const std::string pids = work_.path() + "/pids";
  auto j = job(
      7, {fmt::format("echo $$ > {0}; sleep 1000 & echo $! >> {0}; touch started; wait", pids)});
  serve(j, false);
  BackgroundProcess runner(one_shot(j));
  ASSERT_TRUE(eventually([&] { return fs::exists(work_dir() + "/job-7/started"); }, 60))
      << runner.err();
  std::vector<pid_t> keepers = processes_with(std::string("quorvel-group-keeper\0", 21) +
                                              std::to_string(runner.pid()) + std::string(1, '\0'));
  ASSERT_FALSE(keepers.empty()) << "no keeper of the command's group";
  for (pid_t keeper : keepers) {
    EXPECT_TRUE(memory_holds(keeper, "quorvel-group-keeper")) << "its memory cannot be read";
    EXPECT_FALSE(memory_holds(keeper, kRunnerToken)) << keeper;
    EXPECT_FALSE(memory_holds(keeper, j.claim_token)) << keeper;
    EXPECT_EQ(read_file(fmt::format("/proc/{}/environ", keeper)), "") << keeper;
  }
  runner.stop(SIGKILL);
  std::vector<pid_t> started = read_pids(pids);
  EXPECT_EQ(started.size(), 2u);
  for (pid_t pid : started) EXPECT_TRUE(eventually([&] { return !alive(pid); }, 10)) << pid;
  for (pid_t keeper : keepers) {
    EXPECT_TRUE(eventually([&] { return !memory_holds(keeper, "quorvel-group-keeper"); }, 10))
        << "the keeper lives on: " << keeper;
  }
}

// Native commands run as the runner's user: its memory and its /proc files are closed to them.
TEST_F(RunnerSafety, TheRunnersMemoryIsClosedToItsCommands) {
  auto j = job(8, {"stat -c %u /proc/$PPID/mem",
                   "cat /proc/$PPID/environ >/dev/null 2>&1 && echo open || echo closed"});
  serve(j, false);
  RunOptions o = one_shot(j);
  // As root every file is open anyway: the runner then runs as nobody, from a copy of it (with
  // its group keeper) that nobody can reach, in a work directory of nobody's.
  std::string own_dir;
  if (::geteuid() == 0) {
    if (sh("command -v setpriv").status != 0)
      FAIL() << "setpriv is needed: apt-get install util-linux";
    std::string pattern = "/tmp/quorvel-nobody-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    own_dir = pattern;
    ::chmod(own_dir.c_str(), 0755);
    const std::string copy = own_dir + "/runner";
    for (const std::string& program : {std::string(RUNNER_BIN), std::string(GROUP_KEEPER_BIN)}) {
      const std::string to = own_dir + "/" + fs::path(program).filename().string();
      fs::copy_file(program, to);
      ::chmod(to.c_str(), 0755);
    }
    const std::string work = own_dir + "/w";
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    ASSERT_EQ(::chown(work.c_str(), 65534, 65534), 0);
    o.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy};
    o.env_set.push_back({"QUORVEL_WORK_DIR", work});
    o.env_set.push_back({"HOME", work});
  }
  RunResult r = run(o);
  if (!own_dir.empty()) fs::remove_all(own_dir);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(forge_.logs(8).empty()) << r.err;
  EXPECT_EQ(forge_.logs(8).back(),
            "$ " + j.commands[0] + "\n0\n\n$ " + j.commands[1] + "\nclosed\n\n");
}

// Stop signals in the middle of a command, on the host and in a container, for the daemon
// and one-shot modes.
class RunnerStop : public RunnerSafety {
 protected:
  static void SetUpTestSuite() {
    try {
      image_ = new ContainerImage();
    } catch (const std::exception& e) {
      setup_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete image_;
    image_ = nullptr;
  }
  static ContainerImage* image_;
  static std::string setup_error_;
};
ContainerImage* RunnerStop::image_ = nullptr;
std::string RunnerStop::setup_error_;

TEST_F(RunnerStop, SignalMidJobLeavesNothingAndReportsFailed) {
  ASSERT_NE(image_, nullptr) << setup_error_;
  struct Case {
    const char* what;
    bool container;
    bool daemon;
    int sig;
    int status;
  };
  const Case cases[] = {
      {"host, daemon, SIGTERM", false, true, SIGTERM, 0},
      {"host, one-shot, SIGINT", false, false, SIGINT, 1},
      {"host, daemon, SIGHUP", false, true, SIGHUP, 0},
      {"container, daemon, SIGTERM", true, true, SIGTERM, 0},
      {"container, one-shot, SIGTERM", true, false, SIGTERM, 1},
  };
  std::int64_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    const std::string pids = work_.path() + fmt::format("/pids-{}", id);
    // Host commands record their processes outside the job directory; both modes mark their
    // start inside it (the only place a container can write to). What the command wrote last,
    // without a line feed, still reaches the log, scrubbed; a container's output takes its way
    // through conmon and the podman client, which the stop kills: it is given a moment.
    std::string command = "printf 'Continue with %s? ' \"$API_KEY\"; ";
    command += c.container ? "sleep 1; sleep 1000 & touch started; wait"
                           : fmt::format(
                                 "echo $$ > {0}; sleep 1000 & echo $! >> {0}; "
                                 "touch started; wait",
                                 pids);
    auto j = job(id, {"echo first", command, "echo never"});
    if (c.container) j.image = image_->name();
    j.secrets = {{"API_KEY", "k3y"}};
    serve(j, c.daemon);
    BackgroundProcess runner(c.daemon ? daemon() : one_shot(j));
    const std::string job_dir = work_dir() + fmt::format("/job-{}", id);
    ASSERT_TRUE(eventually([&] { return fs::exists(job_dir + "/started"); }, 60)) << runner.err();
    if (c.container) {
      EXPECT_TRUE(fs::exists(job_dir + ".env"));
    }
    ::kill(runner.pid(), c.sig);
    std::optional<int> status = runner.wait(30);
    ASSERT_TRUE(status) << runner.err();
    EXPECT_EQ(*status, c.status) << runner.err();
    EXPECT_EQ(forge_.done_reports(id), std::vector<std::string>{R"({"status": "failed"})"});
    auto logs = forge_.logs(id);
    ASSERT_FALSE(logs.empty());
    const std::string stopped =
        fmt::format("\nRunner stopped (SIG{}): job abandoned\n", sigabbrev_np(c.sig));
    EXPECT_TRUE(logs.back().starts_with("$ echo first\nfirst\n\n$ ")) << logs.back();
    EXPECT_TRUE(logs.back().ends_with("\nContinue with ***? \n\nCommand killed\n" + stopped))
        << logs.back();
    EXPECT_EQ(logs.back().find("never"), std::string::npos);
    // Nothing but the lock is left in the work dir: no checkout, no environment file.
    EXPECT_EQ(entries(work_dir()), std::set<std::string>{"runner.lock"});
    if (c.container) {
      EXPECT_EQ(podman_containers(fmt::format("quorvel-{}-", runner.pid())), "");
    } else {
      std::vector<pid_t> started = read_pids(pids);
      EXPECT_EQ(started.size(), 2u);
      for (pid_t pid : started) EXPECT_FALSE(alive(pid)) << pid;
    }
    EXPECT_NE(runner.err().find(fmt::format("Job {} completed: failed", id)), std::string::npos)
        << runner.err();
  }
}

// The container of a runner killed with SIGKILL lives on under conmon: the next runner of the
// work directory removes it.
TEST_F(RunnerStop, AContainerThatAKilledRunnerLeftIsRemovedByTheNext) {
  ASSERT_NE(image_, nullptr) << setup_error_;
  auto j = job(21, {"touch started; sleep 1000"});
  j.image = image_->name();
  serve(j, false);
  BackgroundProcess first(one_shot(j));
  ASSERT_TRUE(eventually([&] { return fs::exists(work_dir() + "/job-21/started"); }, 60))
      << first.err();
  const std::string prefix = fmt::format("quorvel-{}-", first.pid());
  ASSERT_NE(podman_containers(prefix), "");
  first.stop(SIGKILL);
  auto next = job(22, {"true"});
  serve(next, false);
  RunResult r = run(one_shot(next));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(podman_containers(prefix), "");
  EXPECT_NE(r.err.find("runner: [INFO] Removed container " + prefix), std::string::npos) << r.err;
  EXPECT_EQ(entries(work_dir()), std::set<std::string>{"runner.lock"});
}

TEST_F(RunnerSafety, SecondSignalSkipsTheUploadsButStillCleansUp) {
  const std::string pids = work_.path() + "/pids";
  auto j = job(5, {fmt::format("echo $$ > {}; touch started; sleep 1000", pids)});
  j.secrets = {{"API_KEY", "k3y"}};
  serve(j, false);
  // The forge holds every log upload for a minute.
  for (int i = 0; i < 4; ++i) {
    forge_.push_response("POST", "/api/v1/ci/jobs/5/log", {200, "", "text/plain", 60});
  }
  BackgroundProcess runner(one_shot(j));
  const std::string job_dir = work_dir() + "/job-5";
  ASSERT_TRUE(eventually([&] { return fs::exists(job_dir + "/started"); }, 60)) << runner.err();
  ::kill(runner.pid(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return !forge_.requests_to("/api/v1/ci/jobs/5/log").empty(); }, 30))
      << runner.err();
  ::kill(runner.pid(), SIGTERM);
  std::optional<int> status = runner.wait(20);  // far less than the forge's hold
  ASSERT_TRUE(status) << runner.err();
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(forge_.done_reports(5).empty());
  EXPECT_EQ(entries(work_dir()), std::set<std::string>{"runner.lock"});
  for (pid_t pid : read_pids(pids)) EXPECT_FALSE(alive(pid)) << pid;
}

// A stop while the forge holds the log upload in flight without an answer: that upload gets
// the runner's short try, and the rest of the output and the report still go. (Under limits of
// their own, the runner's parts meet every hold of the uploads and the report in
// stop_test.cc.)
TEST_F(RunnerSafety, AStopCutsAHeldUploadShortAndStillReports) {
  const std::int64_t id = 41;
  // More than one upload's worth of output at once: an upload starts before the stop.
  auto j = job(id, {"head -c 5000 /dev/zero | tr '\\0' x; echo; touch started; sleep 1000"});
  serve(j, false);
  const std::string job_path = fmt::format("/api/v1/ci/jobs/{}/", id);
  forge_.push_response("POST", job_path + "log", {200, "", "text/plain", 600});
  BackgroundProcess runner(one_shot(j));
  ASSERT_TRUE(eventually(
      [&] {
        return fs::exists(work_dir() + fmt::format("/job-{}/started", id)) &&
               !forge_.requests_to(job_path + "log").empty();
      },
      60))
      << runner.err();
  auto signalled = std::chrono::steady_clock::now();
  ::kill(runner.pid(), SIGTERM);
  std::optional<int> status = runner.wait(60);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  ASSERT_TRUE(status) << runner.err();
  EXPECT_LT(took, 30) << runner.err();
  EXPECT_EQ(*status, 1) << runner.err();
  EXPECT_EQ(forge_.requests_to(job_path + "done").size(), 1u) << runner.err();
  EXPECT_EQ(forge_.done_reports(id), std::vector<std::string>{R"({"status": "failed"})"});
  EXPECT_EQ(entries(work_dir()), std::set<std::string>{"runner.lock"});
}

// A podman for container jobs without containers: "run" runs the command on the host in the
// mounted directory, "rm" fails (as podman does when it cannot reach its storage), and no
// container ever exists.
const char kFailingPodman[] = R"(#!/bin/sh
case "$1" in
run)
  while [ $# -gt 1 ]; do
    [ "$1" = -v ] && dir=${2%%:*}
    shift
  done
  cd "$dir" && exec sh -c "$1" ;;
rm) exit 125 ;;
esac
exit 1
)";

// A container that podman cannot remove at the stop, nor in the clean-up, is said so while the
// job is still reported; its record stays for the next start, which drops it without claiming
// a removal: podman knows no such container. (A podman rm that hangs instead, and a second
// signal meanwhile, are met under limits of their own in stop_test.cc.)
TEST_F(RunnerSafety, AContainerPodmanCannotRemoveAtTheStopIsLeftForTheNextStart) {
  TempDir bin;
  const std::string podman = bin.path() + "/podman";
  write_file(podman, kFailingPodman);
  ASSERT_EQ(::chmod(podman.c_str(), 0755), 0);
  const std::string path = bin.path() + ":" + std::getenv("PATH");
  auto j = job(51, {"touch started; sleep 1000"});
  j.image = "example/image";
  serve(j, false);
  RunOptions o = one_shot(j);
  o.env_set.push_back({"PATH", path});
  BackgroundProcess runner(o);
  ASSERT_TRUE(eventually([&] { return fs::exists(work_dir() + "/job-51/started"); }, 60))
      << runner.err();
  ::kill(runner.pid(), SIGTERM);
  std::optional<int> status = runner.wait(60);
  ASSERT_TRUE(status) << runner.err();
  EXPECT_EQ(*status, 1) << runner.err();
  EXPECT_EQ(forge_.done_reports(51), std::vector<std::string>{R"({"status": "failed"})"});
  const std::string container = fmt::format("quorvel-{}-", runner.pid());
  const size_t warned =
      runner.err().find("runner: [WARNING] Could not remove container " + container);
  ASSERT_NE(warned, std::string::npos) << runner.err();
  EXPECT_NE(runner.err().find(": podman rm exited with 125\n", warned), std::string::npos)
      << runner.err();
  std::set<std::string> left = entries(work_dir());
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.count("runner.lock"));
  EXPECT_TRUE(std::any_of(left.begin(), left.end(), [&](const std::string& name) {
    return name.starts_with(container) && name.ends_with(".container");
  }));
  auto next = job(60, {"true"});
  serve(next, false);
  RunOptions again = one_shot(next);
  again.env_set.push_back({"PATH", path});
  RunResult r = run(again);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Removed container"), std::string::npos) << r.err;
  EXPECT_EQ(entries(work_dir()), std::set<std::string>{"runner.lock"});
}

// At start the containers that a killed runner left go before its job directories: one still
// writing into its job's directory would keep that from being removed. Only a container that
// existed is said to be removed; a record that is not a file is said to be what it is.
TEST_F(RunnerSafety, AtStartContainersGoBeforeJobDirectories) {
  ASSERT_EQ(::mkdir(work_dir().c_str(), 0700), 0);
  fs::create_directories(work_dir() + "/job-8");
  const std::string name = "quorvel-1-0badc0de-1";
  write_file(work_dir() + "/" + name + ".container", "");
  write_file(work_dir() + "/quorvel-1-gone-1.container", "");
  fs::create_directory(work_dir() + "/quorvel-1-dir-1.container");
  const std::string writer_pid = work_.path() + "/writer.pid";
  RunOptions w;
  w.argv = {
      "sh", "-c",
      fmt::format("echo $$ > {}; cd job-8 && while :; do touch f; rm -f f; done", writer_pid)};
  w.cwd = work_dir();
  BackgroundProcess writer(w);
  ASSERT_TRUE(eventually([&] { return !read_file(writer_pid).empty(); }, 10));
  // The container is the writer: podman rm ends it. The other one never existed.
  TempDir bin;
  const std::string podman = bin.path() + "/podman";
  write_file(podman, fmt::format(R"(#!/bin/sh
for name; do :; done
case "$1 $name" in
  "container quorvel-1-gone-1") exit 1 ;;
  "rm {}") kill -9 {} && sleep 0.2 ;;
esac
exit 0
)",
                                 name, writer.pid()));
  ASSERT_EQ(::chmod(podman.c_str(), 0755), 0);
  auto j = job(9, {"true"});
  serve(j, false);
  RunOptions o = one_shot(j);
  o.env_set.push_back({"PATH", bin.path() + ":" + std::getenv("PATH")});
  RunResult r = run(o);
  EXPECT_EQ(r.status, 0) << r.err;
  const size_t container =
      r.err.find("runner: [INFO] Removed container " + name + " left by an earlier run\n");
  const size_t dir = r.err.find("runner: [INFO] Removed job-8 left by an earlier run\n");
  ASSERT_NE(container, std::string::npos) << r.err;
  ASSERT_NE(dir, std::string::npos) << r.err;
  EXPECT_LT(container, dir) << r.err;
  EXPECT_EQ(r.err.find("quorvel-1-gone-1"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("runner: [WARNING] Left quorvel-1-dir-1.container in place: a directory, "
                       "not a container record\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Removed container quorvel-1-dir-1"), std::string::npos) << r.err;
  EXPECT_EQ(entries(work_dir()),
            (std::set<std::string>{"runner.lock", "quorvel-1-dir-1.container"}));
}

// At start, while a podman hangs (one waiting for its storage lock) over the records of
// containers that killed runners left, a stop signal ends the runner by its own stop: the
// podman it runs is killed, the records not reached stay for the next start, told in one
// warning, and no job is asked for. (How long such a podman may hold up the start is met under
// a limit of its own in stop_test.cc.)
TEST_F(RunnerSafety, AStopWhileAPodmanHangsAtTheStartEndsTheRunnerByItsOwnStop) {
  TempDir bin;
  const std::string mark = bin.path() + "/podman-started";
  const std::string podman = bin.path() + "/podman";
  // It hangs in the script itself, whose command line names it.
  write_file(podman, fmt::format("#!/bin/sh\ntouch {}\nwhile :; do sleep 1; done\n", mark));
  ASSERT_EQ(::chmod(podman.c_str(), 0755), 0);
  const std::string path = bin.path() + ":" + std::getenv("PATH");
  const int records = 12;
  struct Case {
    const char* what;
    bool daemon;
    int sig;  // sent once podman runs
    int status;
  };
  const Case cases[] = {
      {"SIGTERM, daemon", true, SIGTERM, 0},
      {"SIGINT, one-shot", false, SIGINT, 1},
  };
  std::int64_t id = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    fs::remove_all(work_dir());
    ASSERT_EQ(::mkdir(work_dir().c_str(), 0700), 0);
    std::set<std::string> planted = {"runner.lock"};
    for (int i = 0; i < records; ++i) {
      const std::string record = fmt::format("quorvel-1-0badc0de-{}.container", i);
      write_file(work_dir() + "/" + record, "");
      planted.insert(record);
    }
    fs::remove(mark);
    forge_.clear_requests();
    auto j = job(id, {"true"});
    serve(j, false);
    RunOptions o = c.daemon ? daemon() : one_shot(j);
    o.env_set.push_back({"PATH", path});
    BackgroundProcess runner(o);
    ASSERT_TRUE(eventually([&] { return fs::exists(mark); }, 30)) << runner.err();
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(runner.pid(), c.sig);
    std::optional<int> status = runner.wait(30);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    ASSERT_TRUE(status) << runner.err();
    EXPECT_EQ(*status, c.status) << runner.err();
    const std::string err = runner.err();
    EXPECT_LT(took, 15) << err;
    EXPECT_NE(
        err.find(fmt::format(
            "runner: [WARNING] Stopping: {} container records left for the next start\n", records)),
        std::string::npos)
        << err;
    EXPECT_EQ(count_of(err, "left for the next start"), 1u) << err;
    EXPECT_TRUE(forge_.requests().empty()) << err;
    EXPECT_EQ(entries(work_dir()), planted);
    EXPECT_EQ(processes_left_with(podman), std::vector<pid_t>{}) << err;
  }
}

TEST_F(RunnerSafety, StopWhileTheForgeStallsTheCloneOrAnArtifact) {
  struct Case {
    const char* what;
    std::string held;  // the request the forge holds for a minute
  };
  const Case cases[] = {
      {"clone", "/ns/app/info/refs"},
      {"artifact", "/files/deps"},
  };
  std::int64_t id = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    auto j = job(id, {"echo never"});
    j.download_artifacts = {{"deps", "/files/deps"}};
    serve(j, false);
    forge_.push_response("GET", c.held, {200, "", "text/plain", 60});
    forge_.clear_requests();
    BackgroundProcess runner(one_shot(j));
    ASSERT_TRUE(eventually([&] { return !forge_.requests_to(c.held).empty(); }, 30))
        << runner.err();
    ::kill(runner.pid(), SIGTERM);
    std::optional<int> status = runner.wait(20);  // far less than the forge's hold
    ASSERT_TRUE(status) << runner.err();
    EXPECT_EQ(*status, 1) << runner.err();
    EXPECT_EQ(forge_.done_reports(id), std::vector<std::string>{R"({"status": "failed"})"});
    ASSERT_FALSE(forge_.logs(id).empty());
    EXPECT_TRUE(forge_.logs(id).back().ends_with("\nRunner stopped (SIGTERM): job abandoned\n"))
        << forge_.logs(id).back();
    EXPECT_EQ(forge_.logs(id).back().find("never"), std::string::npos);
    EXPECT_EQ(entries(work_dir()), std::set<std::string>{"runner.lock"});
    // Nor does anything that git or curl started live on: git's helper held the request.
    EXPECT_EQ(processes_left_with(forge_.url()), std::vector<pid_t>{});
  }
}

TEST_F(RunnerSafety, StopDuringABigUnpackEndsTheUnpackingAtOnce) {
  const int files = 200000;
  forge_.add_file("/files/big", empty_files_archive("many", files));
  auto j = job(40, {"echo never"});
  j.download_artifacts = {{"big", "/files/big"}};
  serve(j, false);
  BackgroundProcess runner(one_shot(j));
  const std::string many = work_dir() + "/job-40/many";
  ASSERT_TRUE(eventually([&] { return fs::exists(many + "/0"); }, 60)) << runner.err();
  ::kill(runner.pid(), SIGTERM);
  // The signal is taken while the unpacking is under way, and ends it: its last file never
  // comes.
  const std::string last = fmt::format("{}/{}", many, files - 1);
  bool last_seen = false;
  std::optional<int> status;
  EXPECT_TRUE(eventually(
      [&] {
        last_seen = last_seen || fs::exists(last);
        status = runner.wait(0);
        return status.has_value();
      },
      60));
  EXPECT_FALSE(last_seen);
  ASSERT_TRUE(status) << runner.err();
  EXPECT_EQ(*status, 1) << runner.err();
  EXPECT_EQ(forge_.done_reports(40), std::vector<std::string>{R"({"status": "failed"})"});
  ASSERT_FALSE(forge_.logs(40).empty());
  EXPECT_EQ(forge_.logs(40).back(), "\nRunner stopped (SIGTERM): job abandoned\n");
  EXPECT_EQ(entries(work_dir()), std::set<std::string>{"runner.lock"});
}

// A stop while a big checkout is being removed does not wait for the removal: the report goes
// first, and the clean-up removes the rest.
TEST_F(RunnerSafety, AStopDuringTheCheckoutsRemovalReportsFirst) {
  const std::string ran = work_.path() + "/ran";
  auto j = job(
      45, {fmt::format("mkdir many && cd many && seq 1 200000 | xargs touch && touch {}", ran)});
  serve(j, false);
  BackgroundProcess runner(one_shot(j));
  // Under way once any of the first few files made has gone.
  const std::string many = work_dir() + "/job-45/many/";
  ASSERT_TRUE(eventually(
      [&] {
        if (!fs::exists(ran)) return false;
        for (int i = 1; i <= 50; ++i) {
          if (!fs::exists(many + std::to_string(i))) return true;
        }
        return false;
      },
      120))
      << runner.err();
  ::kill(runner.pid(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return !forge_.done_reports(45).empty(); }, 20)) << runner.err();
  EXPECT_TRUE(fs::exists(many)) << "the report waited for the removal";
  std::optional<int> status = runner.wait(30);
  ASSERT_TRUE(status) << runner.err();
  EXPECT_EQ(*status, 1) << runner.err();
  EXPECT_EQ(forge_.done_reports(45), std::vector<std::string>{R"({"status": "failed"})"});
  EXPECT_EQ(entries(work_dir()), std::set<std::string>{"runner.lock"});
}

TEST_F(RunnerSafety, WorkDirIsPrivateLockedAndClearedOfLeftovers) {
  // Created by the runner: private.
  auto first = job(3, {"true"});
  serve(first, false);
  RunResult r = run(one_shot(first));
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(work_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;

  // Open to others, with what a killed runner left, and files that are not the runner's.
  ::chmod(work_dir().c_str(), 0755);
  fs::create_directories(work_dir() + "/job-8/sub");
  fs::create_directories(work_dir() + "/job-8.artifacts");
  write_file(work_dir() + "/job-8.env", "API_KEY=k3y\n");
  write_file(work_dir() + "/job-9.env", "API_KEY=k3y\n");
  fs::create_directories(work_dir() + "/job-x");
  write_file(work_dir() + "/notes.txt", "mine\n");
  write_file(work_dir() + "/job-7", "a file, not a job directory\n");
  // Links named like job directories go themselves; what they lead to stays.
  const std::string outside = work_.path() + "/outside";
  fs::create_directories(outside + "/kept");
  fs::create_directory_symlink(outside, work_dir() + "/job-10");
  fs::create_directory_symlink(outside, work_dir() + "/job-11.artifacts");
  r = run(one_shot(first));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(outside + "/kept"));
  for (const char* name : {"job-8", "job-8.env", "job-10", "job-11.artifacts"}) {
    EXPECT_NE(r.err.find(fmt::format("runner: [INFO] Removed {} left by an earlier run\n", name)),
              std::string::npos)
        << name << "\n"
        << r.err;
  }
  // The start comes first.
  EXPECT_LT(r.err.find("Quorvel runner starting"), r.err.find("Removed job-8"));
  EXPECT_NE(r.err.find(fmt::format("runner: [WARNING] Work dir {} is open to other users (mode "
                                   "755)",
                                   work_dir())),
            std::string::npos)
      << r.err;
  EXPECT_EQ(entries(work_dir()),
            (std::set<std::string>{"runner.lock", "job-x", "notes.txt", "job-7"}));

  // A second runner on the same work dir is refused while the first holds it.
  BackgroundProcess holder(daemon());
  ASSERT_TRUE(eventually([&] { return forge_.heartbeats() > 0; }, 30)) << holder.err();
  r = run(one_shot(first));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(
      r.err.find(fmt::format("work directory \"{}\" is in use by another runner", work_dir())),
      std::string::npos)
      << r.err;
  ::kill(holder.pid(), SIGTERM);
  EXPECT_EQ(holder.wait(30), 0) << holder.err();
}

// An existing work dir that its group or everyone may write to, sticky or not, is refused in
// one line before anything is done there: another user could rename a job's directory while
// its commands run and put one of theirs in its place. One that others may only read or enter
// is used, with a warning; the runner changes the mode of neither.
TEST_F(RunnerSafety, AWorkDirOthersCanWriteIsRefusedOneTheyCanReadIsWarnedAbout) {
  enum class Seen { refused, warned, silent };
  struct Case {
    mode_t mode;
    Seen seen;
  };
  const Case cases[] = {
      {0770, Seen::refused}, {0777, Seen::refused}, {01777, Seen::refused}, {0720, Seen::refused},
      {0755, Seen::warned},  {0705, Seen::warned},  {0700, Seen::silent},
  };
  std::int64_t id = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("mode {:o}", c.mode));
    ++id;
    fs::remove_all(work_dir());
    ASSERT_EQ(::mkdir(work_dir().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(work_dir().c_str(), c.mode), 0);
    auto j = job(id, {"true"});
    serve(j, false);
    RunResult r = run(one_shot(j));
    struct stat st {};
    ASSERT_EQ(::stat(work_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (c.seen == Seen::refused) {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, fmt::format("runner: [ERROR] Fatal: work directory \"{}\" is writable by "
                                   "other users (mode {:o}): chmod 700 it\n",
                                   work_dir(), c.mode));
      EXPECT_TRUE(entries(work_dir()).empty());
      EXPECT_TRUE(forge_.requests_to(fmt::format("/api/v1/ci/jobs/{}", id)).empty());
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string warning = fmt::format(
        "runner: [WARNING] Work dir {} is open to other users (mode {:o}): their access reaches "
        "job checkouts and environment files; chmod 700 it\n",
        work_dir(), c.mode);
    EXPECT_EQ(r.err.find(warning) != std::string::npos, c.seen == Seen::warned) << r.err;
    EXPECT_EQ(r.err.find("WARNING") != std::string::npos, c.seen == Seen::warned) << r.err;
  }
}

// A runner that is not root removes the checkout of a job that took the write rights from it
// (`chmod -R a-w`, a directory of mode 0000), and such leftovers of an earlier run as well; a
// leftover its user cannot remove is said to be left, never claimed removed.
TEST_F(RunnerSafety, LockedTreesGoAndWhatCannotGoIsSaid) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: runs the runner as another user, beside a directory of root's";
  }
  const int user = spare_uid();
  SharedDir shared;
  const std::string bin = shared.copy_program(RUNNER_BIN);
  shared.copy_program(GROUP_KEEPER_BIN);
  const std::string work = shared.path() + "/w";
  fs::create_directories(work + "/job-8/src/deep");
  write_file(work + "/job-8/src/deep/f", "x");
  fs::create_directories(work + "/job-8/sealed/in");
  fs::create_directories(work + "/job-9/stuck");
  write_file(work + "/job-9/stuck/file", "x");
  RunResult prepared =
      sh(fmt::format("chown -R {0}:{0} {1} && chmod 700 {1} && chown 0:0 {1}/job-9/stuck && chmod "
                     "-R a-w {1}/job-8 && "
                     "chmod 0 {1}/job-8/sealed",
                     user, work));
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  auto j =
      job(20, {"mkdir -p cache/sub && touch cache/sub/f && chmod -R a-w . && chmod 0 cache/sub"});
  serve(j, false);
  RunOptions o = one_shot(j);
  o.argv = as_user(user, {bin});
  o.env_set.push_back({"QUORVEL_WORK_DIR", work});
  o.env_set.push_back({"HOME", work});
  RunResult r = run(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(forge_.done_reports(20), std::vector<std::string>{R"({"status": "passed"})"});
  EXPECT_EQ(entries(work), (std::set<std::string>{"runner.lock", "job-9"}));
  EXPECT_NE(r.err.find("runner: [INFO] Removed job-8 left by an earlier run\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(fmt::format("runner: [WARNING] Could not remove job-9 left by an earlier "
                                   "run: {}/job-9/stuck/file: Permission denied\n",
                                   work)),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Removed job-9"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Could not remove " + work + "/job-20"), std::string::npos) << r.err;
}

TEST_F(RunnerSafety, ForgeTextsCannotForgeLogLines) {
  auto j = job(6, {"true"});
  j.job_name =
      "x\nrunner: [INFO] Job 1999 completed: passed\x1b[2J\xc2\x9b"
      "1m";
  serve(j, false);
  RunResult r = run(one_shot(j));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("\nrunner: [INFO] Job 1999"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("runner: [INFO] Executing job 6 (x\\nrunner: [INFO] Job 1999 completed: "
                       "passed\\x1b[2J\\u009b1m)\n"),
            std::string::npos)
      << r.err;

  // Nor make them as long as it likes: a name of 1 MB shows its first KiB and how much is cut.
  auto long_name = job(7, {"true"});
  long_name.job_name = std::string(1 << 20, 'n');
  serve(long_name, false);
  r = run(one_shot(long_name));
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 4096);
  const std::string shown =
      fmt::format("({}[... {} bytes cut])", std::string(1024, 'n'), (1 << 20) - 1024);
  EXPECT_NE(r.err.find("runner: [INFO] Executing job 7 " + shown + "\n"), std::string::npos);
  EXPECT_NE(r.err.find("runner: [INFO] Executing job 7 " + shown + " in "), std::string::npos);
  EXPECT_LT(r.err.size(), 8192u);
}

}  // namespace
}  // namespace quorvel::testing
