// The runner program end to end: start-up, one-shot and daemon modes against the fake forge.
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/fake_forge.h"
#include "tests/support/subprocess.h"

namespace quorvel::testing {
namespace {

const char kSecret[] = "hunter2-s3cret";

std::string job_json(std::int64_t id, const std::string& claim, const std::string& commit,
                     const std::vector<std::string>& commands) {
  std::string list;
  for (const auto& c : commands) list += (list.empty() ? "\"" : ",\"") + c + "\"";
  return fmt::format(
      R"({{"job_run_id":{},"ci_run_id":1,"job_name":"job{}","commit":"{}","commands":[{}],)"
      R"("timeout_seconds":60,"claim_token":"{}","repo_id":"ns/app",)"
      R"("secrets":[{{"name":"API_KEY","value":"{}"}}]}})",
      id, id, commit, list, claim, kSecret);
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"git", "curl"}) {
      if (sh(fmt::format("command -v {}", tool)).status != 0) {
        FAIL() << tool << " is needed: apt-get install " << tool;
      }
    }
    commit_ = forge_.add_repo("ns/app", {{"build.sh", "#!/bin/sh\necho \"key=$API_KEY\"\n"}});
  }

  // The runner's environment: the forge, a work dir, and whatever the case adds or removes.
  RunOptions runner(std::vector<std::pair<std::string, std::string>> env,
                    std::vector<std::string> unset = {}) {
    RunOptions o;
    o.argv = {RUNNER_BIN};
    o.env_set = {{"QUORVEL_FORGE_URL", forge_.url()},
                 {"QUORVEL_WORK_DIR", work_.path() + "/w"},
                 {"TERM", "xterm"}};
    for (auto& e : env) o.env_set.push_back(std::move(e));
    o.env_unset = {"QUORVEL_JOB_ID", "QUORVEL_CLAIM_TOKEN", "QUORVEL_RUNNER_ID",
                   "QUORVEL_RUNNER_TOKEN"};
    for (auto& u : unset) {
      std::erase_if(o.env_set, [&](const auto& e) { return e.first == u; });
      o.env_unset.push_back(std::move(u));
    }
    return o;
  }

  FakeForge forge_;
  TempDir work_;
  std::string commit_;
};

TEST_F(RunnerTest, OneShotPassesAndFailsWithTheJobsOutcome) {
  struct Case {
    std::vector<std::string> commands;
    int status;
    const char* report;
  };
  const Case cases[] = {
      {{"sh build.sh", "echo direct $API_KEY"}, 0, R"({"status": "passed"})"},
      {{"sh build.sh", "exit 4"}, 1, R"({"status": "failed"})"},
  };
  std::int64_t id = 100;
  for (const auto& c : cases) {
    ++id;
    SCOPED_TRACE(id);
    forge_.add_job(FakeJob{id, "claim", job_json(id, "claim", commit_, c.commands)}, false);
    RunResult r =
        run(runner({{"QUORVEL_JOB_ID", std::to_string(id)}, {"QUORVEL_CLAIM_TOKEN", "claim"}}));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(forge_.done_reports(id), std::vector<std::string>{c.report});
    auto logs = forge_.logs(id);
    ASSERT_FALSE(logs.empty());
    EXPECT_NE(logs.back().find("key=***\n"), std::string::npos) << logs.back();
    for (const auto& log : logs) EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
    // stderr is a file here: plain lines, whatever TERM says.
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    EXPECT_TRUE(r.err.starts_with("runner: [INFO] Quorvel runner starting (one-shot)...\n"))
        << r.err;
    EXPECT_NE(r.err.find(fmt::format("runner: [INFO] Forge URL: {}\nrunner: [INFO] Job ID: {}\n"
                                     "runner: [INFO] One-shot mode: fetching job {}\n",
                                     forge_.url(), id, id)),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(fmt::format("runner: [INFO] Job {} completed: {}\n", id,
                                     c.status == 0 ? "passed" : "failed")),
              std::string::npos)
        << r.err;
  }
}

TEST_F(RunnerTest, OneShotUploadsUnderTheFetchedJobsOwnIdAndClaim) {
  // Fetched as job 8 with the environment's claim token, the payload names job 9 and its own
  // token: the uploads and the report follow the payload.
  forge_.add_job(FakeJob{8, "env-claim", job_json(9, "own-claim", commit_, {"echo hi"})}, false);
  forge_.add_job(FakeJob{9, "own-claim", "{}"}, false);
  RunResult r = run(runner({{"QUORVEL_JOB_ID", "8"}, {"QUORVEL_CLAIM_TOKEN", "env-claim"}}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(forge_.done_reports(9), std::vector<std::string>{R"({"status": "passed"})"});
  EXPECT_EQ(forge_.logs(9).back(), "$ echo hi\nhi\n\n");
  EXPECT_TRUE(forge_.done_reports(8).empty());
  EXPECT_TRUE(forge_.logs(8).empty());
}

TEST_F(RunnerTest, LogLinesCarryTheInvocationsBaseName) {
  std::string link = work_.path() + "/ci-runner";
  std::filesystem::create_symlink(RUNNER_BIN, link);
  RunOptions o = runner({{"QUORVEL_JOB_ID", "5"}, {"QUORVEL_CLAIM_TOKEN", "x"}});
  o.argv = {link};
  RunResult r = run(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("ci-runner: [INFO] ")) << r.err;
  EXPECT_NE(r.err.find("ci-runner: [ERROR] Failed to fetch job 5: get_job returned 404: "),
            std::string::npos)
      << r.err;
}

// A runner installed without its group keeper could start no process whose group ends with
// it: it refuses to start, in either mode, and says where it looked.
TEST_F(RunnerTest, WithoutItsGroupKeeperTheRunnerRefusesToStart) {
  const std::string copy = work_.path() + "/runner";
  std::filesystem::copy_file(RUNNER_BIN, copy);
  ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
  const std::string keeper =
      std::filesystem::canonical(copy).parent_path().string() + "/quorvel-group-keeper";
  forge_.add_job(FakeJob{5, "claim", job_json(5, "claim", commit_, {"echo hi"})}, false);
  const std::vector<std::pair<std::string, std::string>> modes[] = {
      {{"QUORVEL_JOB_ID", "5"}, {"QUORVEL_CLAIM_TOKEN", "claim"}},
      {{"QUORVEL_RUNNER_ID", "r"}, {"QUORVEL_RUNNER_TOKEN", forge_.options().runner_token}},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.front().first);
    RunOptions o = runner(mode);
    o.argv = {copy};
    RunResult r = run(o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, fmt::format("runner: [ERROR] Fatal: group keeper {}: No such file or "
                                 "directory\n",
                                 keeper));
  }
  EXPECT_TRUE(forge_.requests().empty());
  EXPECT_FALSE(exists(work_.path() + "/w"));
}

TEST_F(RunnerTest, StartUpFailures) {
  const std::string file = work_.path() + "/a-file";
  write_file(file, "");
  // A link to a directory of the runner's own is still refused: whoever made it chose where
  // the jobs go.
  const std::string link = work_.path() + "/a-link";
  std::filesystem::create_directory(work_.path() + "/target");
  std::filesystem::create_directory_symlink(work_.path() + "/target", link);
  // A directory of another user's: as root, one made for a user id of the test's own; else
  // the root directory.
  const uid_t me = ::geteuid();
  std::string foreign = "/";
  uid_t owner = 0;
  if (me == 0) {
    foreign = work_.path() + "/foreign";
    owner = static_cast<uid_t>(spare_uid());
    std::filesystem::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), owner, owner), 0);
  }
  // Directories above a work dir that users other than root and the runner's own could
  // change: open to others' writes without the sticky bit, anywhere up the path, or reached
  // through a link; a sticky one (as /tmp) is fine.
  const std::string group_open = work_.path() + "/group-open";
  const std::string world_open = work_.path() + "/world-open";
  const std::string sticky = work_.path() + "/sticky";
  for (const auto& [dir, mode] :
       {std::pair{group_open, 0770}, {world_open, 0777}, {sticky, 01777}}) {
    std::filesystem::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
  }
  std::filesystem::create_directory(world_open + "/mine");
  const std::string into_open = work_.path() + "/into-open";
  std::filesystem::create_directory_symlink(group_open, into_open);
  auto refused = [](const std::string& work, const std::string& open, const std::string& why) {
    return fmt::format("runner: [ERROR] Fatal: work directory \"{}\" lies in \"{}\", {}\n", work,
                       open, why);
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unset;
    int status;
    std::string err;  // exact, or (when not `exact`) a part of it
    bool exact = true;
  };
  std::vector<Case> cases = {
      {"no forge url",
       {{"QUORVEL_WORK_DIR", work_.path() + "/fresh"}},
       {"QUORVEL_FORGE_URL"},
       1,
       "Missing required env var: QUORVEL_FORGE_URL\n"},
      {"job id with letters",
       {{"QUORVEL_JOB_ID", "12x"}, {"QUORVEL_CLAIM_TOKEN", "c"}},
       {},
       1,
       "QUORVEL_JOB_ID must be an integer\n"},
      {"empty job id",
       {{"QUORVEL_JOB_ID", ""}, {"QUORVEL_CLAIM_TOKEN", "c"}},
       {},
       1,
       "QUORVEL_JOB_ID must be an integer\n"},
      {"blank before job id",
       {{"QUORVEL_JOB_ID", " 42"}, {"QUORVEL_CLAIM_TOKEN", "c"}},
       {},
       1,
       "QUORVEL_JOB_ID must be an integer\n"},
      {"job id alone means daemon",
       {{"QUORVEL_JOB_ID", "1"}},
       {},
       1,
       "Missing required env var: QUORVEL_RUNNER_ID\n"},
      {"claim alone means daemon",
       {{"QUORVEL_CLAIM_TOKEN", "c"}, {"QUORVEL_RUNNER_ID", "r"}},
       {},
       1,
       "Missing required env var: QUORVEL_RUNNER_TOKEN\n"},
      {"work dir without parent",
       {{"QUORVEL_WORK_DIR", work_.path() + "/no/such"}},
       {},
       2,
       "runner: [ERROR] ",
       false},
      {"empty work dir", {{"QUORVEL_WORK_DIR", ""}}, {}, 2, "runner: [ERROR] ", false},
      {"fetch fails",
       {{"QUORVEL_JOB_ID", "99"}, {"QUORVEL_CLAIM_TOKEN", "c"}},
       {},
       1,
       "runner: [ERROR] Failed to fetch job 99: get_job returned 404: ",
       false},
      // A regular file cannot hold the runner's lock: no job could run there anyway.
      {"work dir is a file",
       {{"QUORVEL_WORK_DIR", file}, {"QUORVEL_JOB_ID", "1"}, {"QUORVEL_CLAIM_TOKEN", "claim"}},
       {},
       2,
       fmt::format("runner: [ERROR] Fatal: work directory \"{}\" is not a directory\n", file)},
      {"work dir is a link",
       {{"QUORVEL_WORK_DIR", link}},
       {},
       2,
       fmt::format("runner: [ERROR] Fatal: work directory \"{}\" is a symbolic link\n", link)},
      {"work dir of another user",
       {{"QUORVEL_WORK_DIR", foreign}},
       {},
       2,
       fmt::format("runner: [ERROR] Fatal: work directory \"{}\" belongs to user {}, not to the "
                   "runner's user {}\n",
                   foreign, owner, me)},
      {"work dir in a group-writable directory",
       {{"QUORVEL_WORK_DIR", group_open + "/w"}},
       {},
       2,
       refused(group_open + "/w", group_open, "which other users may write to (mode 770)")},
      {"work dir below a world-writable directory",
       {{"QUORVEL_WORK_DIR", world_open + "/mine/w"}},
       {},
       2,
       refused(world_open + "/mine/w", world_open, "which other users may write to (mode 777)")},
      {"work dir through a link into a writable directory",
       {{"QUORVEL_WORK_DIR", into_open + "/w"}},
       {},
       2,
       refused(into_open + "/w", group_open, "which other users may write to (mode 770)")},
      {"work dir in a sticky world-writable directory",
       {{"QUORVEL_WORK_DIR", sticky + "/w"},
        {"QUORVEL_JOB_ID", "1"},
        {"QUORVEL_CLAIM_TOKEN", "claim"}},
       {},
       0,
       "runner: [INFO] Job 1 completed: passed\n",
       false},
  };
  // Another user's directory above the work dir, as root: one made for a user id of the
  // test's own, reached by its name or through a link of ours.
  const std::string theirs = work_.path() + "/theirs";
  if (me == 0) {
    std::filesystem::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), owner, owner), 0);
    const std::string into_theirs = work_.path() + "/into-theirs";
    std::filesystem::create_directory_symlink(theirs, into_theirs);
    const std::string why = fmt::format("which user {} owns", owner);
    cases.push_back({"work dir in another user's directory",
                     {{"QUORVEL_WORK_DIR", theirs + "/w"}},
                     {},
                     2,
                     refused(theirs + "/w", theirs, why)});
    cases.push_back({"work dir through a link into another user's directory",
                     {{"QUORVEL_WORK_DIR", into_theirs + "/w"}},
                     {},
                     2,
                     refused(into_theirs + "/w", theirs, why)});
  }
  forge_.add_job(FakeJob{1, "claim", job_json(1, "claim", commit_, {"true"})}, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run(runner(c.env, c.unset));
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.exact) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
  // The first missing variable stops the runner before it creates its work dir.
  EXPECT_FALSE(std::filesystem::exists(work_.path() + "/fresh"));
  // Nothing was made in the refused directories.
  EXPECT_TRUE(std::filesystem::is_empty(work_.path() + "/target"));
  if (me == 0) {
    EXPECT_TRUE(std::filesystem::is_empty(foreign));
    EXPECT_TRUE(std::filesystem::is_empty(theirs));
  }
  EXPECT_TRUE(std::filesystem::is_empty(group_open));
  EXPECT_TRUE(std::filesystem::is_empty(world_open + "/mine"));
}

// Started with standard descriptors closed, the runner holds /dev/null on their numbers, so
// nothing it opens later takes one of them and receives its log (the lock file, a pipe to
// curl).
TEST_F(RunnerTest, ClosedStandardDescriptorsAreFilledWithDevNull) {
  struct Case {
    const char* closing;
    std::vector<int> closed;
  };
  const Case cases[] = {{"2>&-", {2}}, {"<&- >&- 2>&-", {0, 1, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.closing);
    const int heartbeats = forge_.heartbeats();
    RunOptions o = runner(
        {{"QUORVEL_RUNNER_ID", "r"}, {"QUORVEL_RUNNER_TOKEN", forge_.options().runner_token}});
    o.argv = {"sh", "-c", fmt::format("exec \"$0\" {}", c.closing), RUNNER_BIN};
    BackgroundProcess daemon(o);
    ASSERT_TRUE(eventually([&] { return forge_.heartbeats() > heartbeats; }, 30));
    // The runner's /proc files are closed to its own user: only root can look at its
    // descriptors. The lock file below shows the fault to anyone.
    for (int fd : geteuid() == 0 ? c.closed : std::vector<int>{}) {
      std::error_code ec;
      auto target =
          std::filesystem::read_symlink(fmt::format("/proc/{}/fd/{}", daemon.pid(), fd), ec);
      EXPECT_EQ(target.string(), "/dev/null") << fd << ": " << ec.message();
    }
    EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
    EXPECT_EQ(read_file(work_.path() + "/w/runner.lock"), "");
  }
}

TEST_F(RunnerTest, DaemonRunsQueuedJobsInOrderBesideHeartbeats) {
  forge_.add_job(FakeJob{1, "c1", job_json(1, "c1", commit_, {"sh build.sh", "sleep 1"})});
  forge_.add_job(FakeJob{2, "c2", job_json(2, "c2", commit_, {"exit 1"})});
  BackgroundProcess daemon(
      runner({{"QUORVEL_RUNNER_ID", ""}, {"QUORVEL_RUNNER_TOKEN", forge_.options().runner_token}}));
  ASSERT_TRUE(eventually([&] { return !forge_.done_reports(2).empty(); }, 60)) << daemon.err();
  EXPECT_EQ(forge_.done_reports(1), std::vector<std::string>{R"({"status": "passed"})"});
  EXPECT_EQ(forge_.done_reports(2), std::vector<std::string>{R"({"status": "failed"})"});
  EXPECT_GE(forge_.heartbeats(), 1);
  // Job 1 reported before job 2 was taken from the queue.
  std::vector<std::string> order;
  for (const auto& r : forge_.requests()) {
    if (r.path.ends_with("/done")) order.push_back(r.path);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"/api/v1/ci/jobs/1/done", "/api/v1/ci/jobs/2/done"}));
  // The runner logs the completion once the forge has answered the report, and the
  // heartbeat once its own call has ended.
  ASSERT_TRUE(eventually(
      [&] {
        std::string err = daemon.err();
        return err.find("Job 2 completed: failed\n") != std::string::npos &&
               err.find("Heartbeat sent\n") != std::string::npos;
      },
      10));
  RunResult r = daemon.stop(SIGTERM);
  EXPECT_NE(r.err.find("runner: [INFO] Quorvel runner starting (daemon)...\n"), std::string::npos);
  EXPECT_NE(r.err.find("runner: [INFO] Heartbeat sent\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("runner: [INFO] Job 2 completed: failed\n"), std::string::npos);
}

// The runner's own pause after a failed poll; polls failing one after another, each logged and
// retried after its pause, are met in modes_test.cc with a shorter one.
TEST_F(RunnerTest, FailedPollIsLoggedAndRetriedAfterFiveSeconds) {
  forge_.push_response("GET", "/api/v1/ci/jobs/next", {500, "down"});
  BackgroundProcess daemon(runner(
      {{"QUORVEL_RUNNER_ID", "r"}, {"QUORVEL_RUNNER_TOKEN", forge_.options().runner_token}}));
  ASSERT_TRUE(
      eventually([&] { return forge_.requests_to("/api/v1/ci/jobs/next").size() >= 2; }, 30));
  auto polls = forge_.requests_to("/api/v1/ci/jobs/next");
  using std::chrono::duration;
  EXPECT_GE(duration<double>(polls[1].time - polls[0].time).count(), 4.9);
  RunResult r = daemon.stop(SIGTERM);
  EXPECT_NE(r.err.find("runner: [ERROR] Poll error: poll returned 500: down\n"), std::string::npos)
      << r.err;
}

TEST_F(RunnerTest, UnreachableForgeGivesPollErrorsAndFailedHeartbeats) {
  // Port 1 is privileged and unused: every call fails with curl's exit 7.
  BackgroundProcess daemon(runner({{"QUORVEL_FORGE_URL", "http://127.0.0.1:1"},
                                   {"QUORVEL_RUNNER_ID", "r"},
                                   {"QUORVEL_RUNNER_TOKEN", "t"}}));
  const std::string poll = "runner: [ERROR] Poll error: curl exited 7: \n";
  const std::string beat = "runner: [WARNING] Heartbeat failed: curl exited 7: \n";
  EXPECT_TRUE(eventually(
      [&] {
        std::string err = daemon.err();
        return err.find(poll) != std::string::npos && err.find(beat) != std::string::npos;
      },
      20))
      << daemon.err();
}

TEST_F(RunnerTest, ColourOnlyOnATerminalWithAUsefulTerm) {
  if (sh("command -v script").status != 0) FAIL() << "script is needed: apt-get install bsdutils";
  struct Case {
    const char* term;
    bool colour;
  };
  for (const Case& c : {Case{"xterm", true}, Case{"dumb", false}, Case{"", false}}) {
    SCOPED_TRACE(c.term);
    RunOptions o =
        runner({{"TERM", c.term}, {"QUORVEL_JOB_ID", "5"}, {"QUORVEL_CLAIM_TOKEN", "x"}});
    // script gives the runner a terminal as its standard error.
    o.argv = {"script", "-qec", RUNNER_BIN, "/dev/null"};
    RunResult r = run(o);
    if (c.colour) {
      EXPECT_NE(r.out.find("runner: [\x1b[0;34mINFO\x1b[0m] Quorvel runner starting"),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("runner: [\x1b[0;31mERROR\x1b[0m] Failed to fetch job 5"),
                std::string::npos)
          << r.out;
    } else {
      EXPECT_NE(r.out.find("runner: [INFO] Quorvel runner starting"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    }
  }
}

// The report and the whole output are tried again after 1, 2 and 4 s while the forge's answers
// may pass, and not after one that says the delivery went nowhere. (Tries that end once the
// forge takes them are met in delivery_test.cc, with shorter pauses.)
TEST_F(RunnerTest, ReportAndWholeOutputAreRetriedUntilRefusedOrTheTriesRunOut) {
  struct Case {
    const char* name;
    const char* route;        // "done" or "log" (a job without commands sends one log: the whole)
    std::vector<int> canned;  // statuses answered before the forge's own answer
    Fault fault;
    int status;
    std::vector<double> gaps;  // seconds between the tries
    const char* warning;       // the end of the warning line
  };
  const Case cases[] = {
      {"a 404 is final", "done", {404}, {}, 1, {}, "forge answered 404"},
      // curl follows no redirect: the report went nowhere.
      {"a 302 is final", "done", {302}, {}, 1, {}, "forge answered 302"},
      {"5xx to the end", "done", {}, Fault{.fail_status = 500}, 1, {1, 2, 4}, "forge answered 500"},
      {"the whole output, 302", "log", {302}, {}, 0, {}, "forge answered 302"},
  };
  std::int64_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const bool report = std::string_view(c.route) == "done";
    const std::string route = fmt::format("/api/v1/ci/jobs/{}/{}", id, c.route);
    std::vector<std::string> commands;
    if (report) commands = {"true"};
    forge_.add_job(FakeJob{id, "claim", job_json(id, "claim", commit_, commands)}, false);
    for (int status : c.canned) forge_.push_response("POST", route, {status, "no"});
    forge_.set_fault("POST", route, c.fault);
    RunResult r =
        run(runner({{"QUORVEL_JOB_ID", std::to_string(id)}, {"QUORVEL_CLAIM_TOKEN", "claim"}}));
    EXPECT_EQ(r.status, c.status) << r.err;
    auto tries = forge_.requests_to(route);
    ASSERT_EQ(tries.size(), c.gaps.size() + 1);
    for (size_t i = 0; i < c.gaps.size(); ++i) {
      double gap = std::chrono::duration<double>(tries[i + 1].time - tries[i].time).count();
      // At least the pause; the try itself (starting curl, the forge's answer) adds to it, by
      // seconds on a loaded machine.
      EXPECT_GE(gap, c.gaps[i] - 0.1);
      EXPECT_LT(gap, c.gaps[i] + 8);
    }
    const std::string warning =
        report ? fmt::format("runner: [WARNING] Failed to report job {}: ", id)
               : fmt::format("runner: [WARNING] Failed to upload the output of job {}: ", id);
    EXPECT_NE(r.err.find(warning + c.warning + "\n"), std::string::npos) << r.err;
  }
}

TEST_F(RunnerTest, RelativeWorkDirIsTakenFromTheStartingDirectory) {
  forge_.add_job(FakeJob{30, "claim", job_json(30, "claim", commit_, {"pwd"})}, false);
  RunOptions o = runner(
      {{"QUORVEL_WORK_DIR", "./rel"}, {"QUORVEL_JOB_ID", "30"}, {"QUORVEL_CLAIM_TOKEN", "claim"}});
  o.cwd = work_.path();
  RunResult r = run(o);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(forge_.logs(30).empty());
  EXPECT_EQ(forge_.logs(30).back(), "$ pwd\n" + work_.path() + "/rel/job-30\n\n");
}

TEST_F(RunnerTest, StalledOrTricklingCloneFailsTheJobWithinTheLowSpeedWindow) {
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {
      {"stall", Fault{.stall_seconds = 60}},
      {"trickle", Fault{.trickle_seconds = 0.5}},
  };
  std::int64_t id = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    forge_.add_job(FakeJob{id, "claim", job_json(id, "claim", commit_, {"true"})}, false);
    forge_.set_fault("GET", "/ns/app/info/refs", c.fault);
    auto began = std::chrono::steady_clock::now();
    // git's own knobs shorten the window from 60 s to 2 s.
    RunResult r = run(runner({{"QUORVEL_JOB_ID", std::to_string(id)},
                              {"QUORVEL_CLAIM_TOKEN", "claim"},
                              {"GIT_HTTP_LOW_SPEED_LIMIT", "1000"},
                              {"GIT_HTTP_LOW_SPEED_TIME", "2"}}));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    forge_.set_fault("GET", "/ns/app/info/refs", {});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_LT(took, 30) << r.err;
    EXPECT_EQ(forge_.done_reports(id), std::vector<std::string>{R"({"status": "failed"})"});
    ASSERT_FALSE(forge_.logs(id).empty());
    EXPECT_TRUE(forge_.logs(id).back().starts_with("Clone failed: git clone failed (128): "))
        << forge_.logs(id).back();
  }
}

TEST_F(RunnerTest, EmptyAnswersThatComeAtOnceArePacedToOneASecond) {
  FakeForgeOptions options;
  options.poll_wait_seconds = 0;  // a forge that ignores wait=true
  FakeForge quick(options);
  BackgroundProcess daemon(runner({{"QUORVEL_FORGE_URL", quick.url()},
                                   {"QUORVEL_RUNNER_ID", "r"},
                                   {"QUORVEL_RUNNER_TOKEN", options.runner_token}}));
  ASSERT_TRUE(eventually([&] { return quick.requests_to("/api/v1/ci/jobs/next").size() >= 4; }, 30))
      << daemon.err();
  daemon.stop(SIGTERM);
  // Each pause is a second at least, and well short of the 5 s that follow a failed poll.
  auto polls = quick.requests_to("/api/v1/ci/jobs/next");
  for (size_t i = 1; i < polls.size(); ++i) {
    const double gap = std::chrono::duration<double>(polls[i].time - polls[i - 1].time).count();
    EXPECT_GE(gap, 0.95);
    EXPECT_LT(gap, 4);
  }
}

// A full disk (here: a file size limit, which would end the runner with SIGXFSZ unless it
// ignored the signal) while the output moves to its spool file fails the job, but the runner
// goes on: the output kept so far still reaches the forge whole, without a byte twice, the job
// is reported, and a daemon runs the next job. The commands get SIGXFSZ's default action back.
TEST_F(RunnerTest, OutputThatCannotBeSpooledFailsTheJobAndIsStillReported) {
  if (sh("command -v prlimit").status != 0)
    FAIL() << "prlimit is needed: apt-get install util-linux";
  // The limit cuts the first move to the file short, then refuses the rest.
  const std::vector<std::string> limited = {"prlimit", "--fsize=300000", RUNNER_BIN};
  // Whether the command's SIGXFSZ (signal 25) is ignored, from the low word of its mask.
  const std::string ignored =
      "m=$(grep ^SigIgn: /proc/self/status | cut -f2); "
      "echo XFSZ ignored: $(( 0x${m#????????} >> 24 & 1 ))";
  const std::string big = "yes | head -c 3000000";
  struct Case {
    const char* what;
    bool daemon;
  };
  const Case cases[] = {{"one-shot", false}, {"daemon", true}};
  std::int64_t id = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    id += 2;
    const std::string claim = fmt::format("c{}", id);
    forge_.add_job(FakeJob{id, claim, job_json(id, claim, commit_, {ignored, big})}, c.daemon);
    std::string err;
    if (c.daemon) {
      forge_.add_job(FakeJob{id + 1, "next", job_json(id + 1, "next", commit_, {"echo next"})});
      RunOptions o = runner(
          {{"QUORVEL_RUNNER_ID", "r"}, {"QUORVEL_RUNNER_TOKEN", forge_.options().runner_token}});
      o.argv = limited;
      BackgroundProcess daemon(o);
      ASSERT_TRUE(eventually([&] { return !forge_.done_reports(id + 1).empty(); }, 60))
          << daemon.err();
      EXPECT_EQ(forge_.done_reports(id + 1), std::vector<std::string>{R"({"status": "passed"})"});
      RunResult stopped = daemon.stop(SIGTERM);
      EXPECT_EQ(stopped.status, 0) << stopped.err;
      err = stopped.err;
    } else {
      RunOptions o =
          runner({{"QUORVEL_JOB_ID", std::to_string(id)}, {"QUORVEL_CLAIM_TOKEN", claim}});
      o.argv = limited;
      RunResult r = run(o);
      EXPECT_EQ(r.status, 1) << r.err;
      err = r.err;
    }
    EXPECT_EQ(err.find("Fatal"), std::string::npos) << err;
    EXPECT_NE(err.find(fmt::format("runner: [ERROR] Job {} failed: write ", id)), std::string::npos)
        << err;
    EXPECT_EQ(forge_.done_reports(id), std::vector<std::string>{R"({"status": "failed"})"});
    ASSERT_FALSE(forge_.logs(id).empty()) << err;
    const std::string whole = forge_.logs(id).back();
    const std::string head = "$ " + ignored + "\nXFSZ ignored: 0\n\n$ " + big + "\n";
    ASSERT_TRUE(whole.starts_with(head)) << whole.substr(0, 300);
    const std::size_t failed = whole.find("\nJob failed: write ");
    ASSERT_NE(failed, std::string::npos)
        << whole.substr(whole.size() - std::min<std::size_t>(200, whole.size()));
    const std::string output = whole.substr(head.size(), failed - head.size());
    EXPECT_GT(output.size(), 0u);
    EXPECT_EQ(output.find_first_not_of("y\n"), std::string::npos);
    EXPECT_EQ(output.find("yy"), std::string::npos);
    EXPECT_EQ(output.find("\n\n"), std::string::npos);
  }
}

// A line far longer than the room an address-space limit leaves the runner (one that was held
// whole, in a buffer twice its size, took more): the runner reads it in pieces, and the job is
// uploaded whole and reported, in one-shot mode and in a daemon that then runs the next job.
TEST_F(RunnerTest, ALongLineUnderAnAddressSpaceLimitIsReportedInBothModes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#endif
  if (sh("command -v prlimit").status != 0)
    FAIL() << "prlimit is needed: apt-get install util-linux";
  // 160 MiB: the runner maps about 45 MiB for a job, and its children (git, curl) need room of
  // their own under the limit they inherit; the 40 MB line held whole took more than 200 MiB.
  const std::vector<std::string> limited = {"prlimit", "--as=167772160", RUNNER_BIN};
  const std::size_t size = 40000000;
  const std::string command = fmt::format("head -c {} /dev/zero | tr -c a a", size);
  auto is_whole = [&](std::int64_t id) {
    const std::vector<std::string> logs = forge_.logs(id);
    const std::string expected = "$ " + command + "\n" + std::string(size, 'a') + "\n\n";
    return !logs.empty() && logs.back() == expected;
  };

  forge_.add_job(FakeJob{81, "c81", job_json(81, "c81", commit_, {command})}, false);
  RunOptions one_shot = runner({{"QUORVEL_JOB_ID", "81"}, {"QUORVEL_CLAIM_TOKEN", "c81"}});
  one_shot.argv = limited;
  RunResult r = run(one_shot);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(forge_.done_reports(81), std::vector<std::string>{R"({"status": "passed"})"});
  EXPECT_TRUE(is_whole(81));

  forge_.add_job(FakeJob{82, "c82", job_json(82, "c82", commit_, {command})});
  forge_.add_job(FakeJob{83, "c83", job_json(83, "c83", commit_, {"echo next"})});
  RunOptions daemon_options =
      runner({{"QUORVEL_RUNNER_ID", "r"}, {"QUORVEL_RUNNER_TOKEN", forge_.options().runner_token}});
  daemon_options.argv = limited;
  BackgroundProcess daemon(daemon_options);
  ASSERT_TRUE(eventually([&] { return !forge_.done_reports(83).empty(); }, 60)) << daemon.err();
  EXPECT_EQ(forge_.done_reports(82), std::vector<std::string>{R"({"status": "passed"})"});
  EXPECT_TRUE(is_whole(82));
  EXPECT_EQ(forge_.done_reports(83), std::vector<std::string>{R"({"status": "passed"})"});
  EXPECT_EQ(daemon.stop(SIGTERM).status, 0) << daemon.err();
}

// Under a process limit, with the limit filled from outside while a command runs: the next
// command cannot start, which fails the job; its output and report still reach the forge once
// processes can be made again, and the daemon goes on with the next job.
TEST_F(RunnerTest, ProcessLimitFailsTheJobNotTheDaemon) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: runs the runner as another user under a process limit";
  }
  for (const char* tool : {"setpriv", "prlimit"}) {
    if (sh(fmt::format("command -v {}", tool)).status != 0) {
      FAIL() << tool << " is needed: apt-get install util-linux";
    }
  }
  // A user of the test's own, so that no other test's processes fill its limit, with the
  // runner and the work dir where that user reaches them, wherever this checkout lies.
  const int user = spare_uid();
  SharedDir shared;
  const std::string runner_bin = shared.copy_program(RUNNER_BIN);
  shared.copy_program(GROUP_KEEPER_BIN);
  const std::string work = shared.path() + "/w";
  const std::string gate = work + "/gate";
  ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  for (const std::string& path : {work, gate}) {
    ASSERT_EQ(::chown(path.c_str(), user, user), 0) << path;
  }
  // The first command waits at the gate with a shell built-in, spending no CPU and starting no
  // process, so that the second one starts while the limit is full.
  forge_.add_job(
      FakeJob{61, "c1", job_json(61, "c1", commit_, {"read go < ../gate", "echo never"})});
  forge_.add_job(FakeJob{62, "c2", job_json(62, "c2", commit_, {"echo second"})});
  RunOptions o = runner({{"QUORVEL_WORK_DIR", work},
                         {"HOME", work},
                         {"QUORVEL_RUNNER_ID", "r"},
                         {"QUORVEL_RUNNER_TOKEN", forge_.options().runner_token}});
  o.argv = as_user(user, {"prlimit", "--nproc=30", runner_bin});
  BackgroundProcess daemon(o);
  auto ended = [&] { return daemon.wait(0).has_value(); };
  // A FIFO opens for writing without waiting only once a reader has it open: the command is
  // at the gate.
  int writer = -1;
  eventually(
      [&] {
        writer = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0 || ended();
      },
      30);
  ASSERT_GE(writer, 0) << (ended() ? "the daemon ended: " : "no command at the gate: ")
                       << daemon.err();
  // 40 processes of the user's for 3 s: more than the runner's limit allows. They are gone well
  // before the runner's last try at uploading the output.
  RunOptions fill;
  fill.argv = as_user(
      user,
      {"sh", "-c", "i=0; while [ $i -lt 40 ]; do sleep 3 >/dev/null 2>&1 & i=$((i+1)); done"});
  RunResult filled = run(fill);
  EXPECT_EQ(::write(writer, "go\n", 3), 3);
  ::close(writer);
  ASSERT_EQ(filled.status, 0) << filled.err;
  eventually([&] { return !forge_.done_reports(62).empty() || ended(); }, 60);
  ASSERT_FALSE(ended()) << "the daemon ended: " << daemon.err();
  ASSERT_FALSE(forge_.done_reports(62).empty()) << daemon.err();
  EXPECT_EQ(forge_.done_reports(61), std::vector<std::string>{R"({"status": "failed"})"});
  ASSERT_FALSE(forge_.logs(61).empty()) << daemon.err();
  EXPECT_TRUE(forge_.logs(61).back().ends_with(
      "$ echo never\n\nFailed to start command: fork: Resource temporarily unavailable\n"))
      << forge_.logs(61).back();
  EXPECT_EQ(forge_.done_reports(62), std::vector<std::string>{R"({"status": "passed"})"});
  EXPECT_EQ(forge_.logs(62).back(), "$ echo second\nsecond\n\n");
  EXPECT_FALSE(daemon.wait(0.5)) << "the daemon ended: " << daemon.err();
  daemon.stop(SIGTERM);
}

// The children of `parent` that have ended and wait to be reaped.
std::vector<pid_t> zombies_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(e.path().string() + "/stat");
    std::size_t close = stat.rfind(')');
    char state = 0;
    long ppid = 0;
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) {
      continue;
    }
    if (ppid == parent && state == 'Z') found.push_back(std::stoi(name));
  }
  return found;
}

// However a poll fails before it ever waits (curl cannot be started: its group's keeper is
// gone, no process or no descriptor is left), the daemon logs it once per 5 s pause, serving
// its signals meanwhile, leaves no child unreaped, and a stop ends it at once.
TEST_F(RunnerTest, AStopEndsTheDaemonWhileNoCurlCanStart) {
  // As root, a process limit binds nobody: the runner runs as a user of the test's own, and
  // the limits are set by that user (root may lack the right to set another user's).
  const bool root = ::geteuid() == 0;
  for (const char* tool : {"setpriv", "prlimit"}) {
    if (sh(fmt::format("command -v {}", tool)).status != 0) {
      FAIL() << tool << " is needed: apt-get install util-linux";
    }
  }
  enum class Cause { keeper_removed, no_process, no_descriptor };
  struct Case {
    const char* what;
    Cause cause;
    std::string error;  // after "cannot start curl: "; empty: the keeper's own text
  };
  const Case cases[] = {
    {"keeper removed", Cause::keeper_removed, ""},
    {"process limit", Cause::no_process, "fork: Resource temporarily unavailable"},
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizers' own checks need a pipe of their own
    {"descriptor limit", Cause::no_descriptor, "pipe2: Too many open files"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedDir shared;
    const std::string runner_bin = shared.copy_program(RUNNER_BIN);
    const std::string keeper = shared.copy_program(GROUP_KEEPER_BIN);
    const std::string work = shared.path() + "/w";
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    const int user = root ? spare_uid() : -1;
    if (root) {
      ASSERT_EQ(::chown(work.c_str(), user, user), 0);
    }
    RunOptions o = runner({{"QUORVEL_WORK_DIR", work},
                           {"HOME", work},
                           {"QUORVEL_RUNNER_ID", "r"},
                           {"QUORVEL_RUNNER_TOKEN", forge_.options().runner_token}});
    o.argv = root ? as_user(user, {runner_bin}) : std::vector<std::string>{runner_bin};
#if defined(__SANITIZE_ADDRESS__)
    // The leak check at the end needs a thread of its own, which the process limit refuses.
    o.env_set.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
#endif
    const std::size_t polls = forge_.requests_to("/api/v1/ci/jobs/next").size();
    BackgroundProcess daemon(o);
    ASSERT_TRUE(
        eventually([&] { return forge_.requests_to("/api/v1/ci/jobs/next").size() > polls; }, 30))
        << daemon.err();
    const std::string error = c.error.empty()
                                  ? fmt::format("group keeper {}: No such file or directory",
                                                std::filesystem::canonical(keeper).string())
                                  : c.error;
    auto limit = [&](const std::string& which) {
      std::vector<std::string> argv = {"prlimit", "--pid", std::to_string(daemon.pid()), which};
      RunOptions set;
      set.argv = root ? as_user(user, argv) : argv;
      return run(set);
    };
    if (c.cause == Cause::keeper_removed) {
      ASSERT_TRUE(std::filesystem::remove(keeper));
    } else {
      // No process at all, or the standard streams and no other descriptor: no pipe.
      RunResult set = limit(c.cause == Cause::no_process ? "--nproc=1:1" : "--nofile=3:3");
      ASSERT_EQ(set.status, 0) << set.err;
    }
    const auto caused = std::chrono::steady_clock::now();
    const std::string line = "runner: [ERROR] Poll error: cannot start curl: " + error + "\n";
    ASSERT_TRUE(eventually([&] { return count_of(daemon.err(), line) >= 1; }, 30)) << daemon.err();
    EXPECT_EQ(zombies_of(daemon.pid()), std::vector<pid_t>{});
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(daemon.pid(), SIGTERM);
    std::optional<int> status = daemon.wait(30);
    ASSERT_TRUE(status) << "still running 30 s after SIGTERM";
    EXPECT_EQ(*status, 0) << daemon.err();
    const std::string err = daemon.err();
    const double failing = std::chrono::duration<double>(signalled - caused).count();
    EXPECT_LE(count_of(err, "Poll error"), static_cast<std::size_t>(failing / 5) + 2) << err;
    const std::size_t stop = err.find("runner: [WARNING] Received SIGTERM: stopping\n");
    ASSERT_NE(stop, std::string::npos) << err;
    EXPECT_EQ(err.find("Poll error", stop), std::string::npos) << err;
  }
}

// A job of the given size: the payload of job_json padded with blanks.
std::string job_of_size(std::int64_t id, const std::string& commit, std::size_t size) {
  std::string job = job_json(id, "claim", commit, {"true"});
  job.append(size - job.size(), ' ');
  return job;
}

// An answer that the memory left cannot hold fails the poll that brought it: the daemon logs it
// once and runs the next job. (One past the bound of answers is met in modes_test.cc.)
TEST_F(RunnerTest, AnAnswerTooLargeForTheMemoryLeftIsAFailedPollAndTheNextJobRuns) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#endif
  if (sh("command -v prlimit").status != 0)
    FAIL() << "prlimit is needed: apt-get install util-linux";
  // The 160 MiB that serve a whole job leave no room for three copies of 60 MB.
  forge_.add_job(FakeJob{1, "claim", job_of_size(1, commit_, 60000000)});
  forge_.add_job(FakeJob{2, "claim", job_json(2, "claim", commit_, {"echo next"})});
  RunOptions o =
      runner({{"QUORVEL_RUNNER_ID", "r"}, {"QUORVEL_RUNNER_TOKEN", forge_.options().runner_token}});
  o.argv = {"prlimit", "--as=167772160", RUNNER_BIN};
  BackgroundProcess daemon(o);
  ASSERT_TRUE(eventually([&] { return !forge_.done_reports(2).empty(); }, 60)) << daemon.err();
  EXPECT_EQ(forge_.done_reports(2), std::vector<std::string>{R"({"status": "passed"})"});
  EXPECT_EQ(forge_.logs(2).back(), "$ echo next\nnext\n\n");
  EXPECT_TRUE(forge_.done_reports(1).empty());
  RunResult r = daemon.stop(SIGTERM);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_of(r.err, "runner: [ERROR] Poll error: out of memory\n"), 1u) << r.err;
  EXPECT_EQ(r.err.find("Fatal"), std::string::npos) << r.err;
}

// A program of the runner's that cannot be run is named with the reason, where the fetch, the
// clone or the command tells of it.
TEST_F(RunnerTest, AProgramThatCannotBeRunIsNamed) {
  struct Case {
    const char* program;
    bool there;  // as a file that is not executable
  };
  const Case cases[] = {{"curl", false}, {"curl", true},    {"git", false},
                        {"git", true},   {"podman", false}, {"podman", true}};
  // The programs each case needs before it meets the one it lacks.
  const std::vector<std::string> order = {"curl", "git", "podman"};
  std::int64_t id = 110;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}, {}", c.program, c.there ? "not executable" : "missing"));
    ++id;
    TempDir bin;
    for (const std::string& before : order) {
      if (before == c.program) break;
      std::string real = sh("command -v " + before).out;
      real.erase(real.find_last_not_of('\n') + 1);
      ASSERT_FALSE(real.empty()) << before << " is needed";
      std::filesystem::create_symlink(real, bin.path() + "/" + before);
    }
    if (c.there) write_file(bin.path() + "/" + c.program, "#!/bin/sh\n");
    std::string job = job_json(id, "claim", commit_, {"true"});
    if (std::string_view(c.program) == "podman") {
      job.insert(job.size() - 1, R"(,"image":"busybox")");
    }
    forge_.add_job(FakeJob{id, "claim", job}, false);
    RunResult r = run(runner({{"PATH", bin.path()},
                              {"QUORVEL_JOB_ID", std::to_string(id)},
                              {"QUORVEL_CLAIM_TOKEN", "claim"}}));
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string why =
        fmt::format("cannot run {}: {}", c.program, c.there ? "not executable" : "not found");
    if (std::string_view(c.program) == "curl") {
      EXPECT_NE(r.err.find(fmt::format("runner: [ERROR] Failed to fetch job {}: {}\n", id, why)),
                std::string::npos)
          << r.err;
      continue;
    }
    EXPECT_EQ(forge_.done_reports(id), std::vector<std::string>{R"({"status": "failed"})"});
    ASSERT_FALSE(forge_.logs(id).empty()) << r.err;
    const std::string told = std::string_view(c.program) == "git"
                                 ? "Clone failed: " + why + "\n"
                                 : "$ true\n\nFailed to start command: " + why + "\n";
    EXPECT_EQ(forge_.logs(id).back(), told) << r.err;
  }
}

}  // namespace
}  // namespace quorvel::testing
