// Whole jobs on the host against a real git repository: clone and checkout, the command loop
// and its texts, secret scrubbing, failures and removal of the job directory.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/async/process.h"
#include "runner/executor.h"
#include "tests/runner/job_fixture.h"
#include "tests/support/git_repo.h"
#include "tests/support/subprocess.h"

namespace quorvel::executor {
namespace {

using testing::exists;
using testing::JobResult;
using testing::TempDir;
using types::ci_status;

// A bare repository at <forge>/ns/repo with two commits: the first (commit_) has README
// "one", the second README "two".
class Job : public testing::JobFixture {
 protected:
  void SetUp() override {
    std::string src = root_.path() + "/src";
    commit_ = testing::commit_to_bare_repo(forge_ + "/ns/repo", src, {{"README", "one\n"}});
    testing::commit_to_bare_repo(forge_ + "/ns/repo", src, {{"README", "two\n"}});
    JobFixture::SetUp();
  }
};

TEST_F(Job, CommandsRunInOrderUntilTheFirstFailure) {
  JobResult r = execute_job(job({"true", "false", "echo x"}));
  EXPECT_EQ(r.outcome, ci_status::failed);
  EXPECT_EQ(r.output, "$ true\n\n$ false\n\nCommand exited with code 1\n");
  // The callback sees every text but the "\n" after a command that succeeded.
  EXPECT_EQ(seen_,
            (std::vector<std::string>{"$ true\n", "$ false\n", "\nCommand exited with code 1\n"}));
  EXPECT_FALSE(exists(job_dir()));
}

TEST_F(Job, RunsAtTheJobsCommitInTheJobDirectory) {
  // A work directory that already ends in "/" gets no second one.
  JobResult r = execute_job(job({"cat README", "pwd"}), work_ + "/");
  EXPECT_EQ(r.outcome, ci_status::passed);
  EXPECT_EQ(r.output, "$ cat README\none\n\n$ pwd\n" + job_dir() + "\n\n");
  EXPECT_FALSE(exists(job_dir()));
}

TEST_F(Job, EndingsOfACommand) {
  struct Case {
    std::vector<std::string> commands;
    std::int64_t timeout;
    ci_status outcome;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{}, 60, ci_status::passed, ""},
      {{"echo out", "echo err >&2"},
       60,
       ci_status::passed,
       "$ echo out\nout\n\n$ echo err >&2\nerr\n\n"},
      {{"kill -9 $$", "echo never"}, 60, ci_status::failed, "$ kill -9 $$\n\nCommand killed\n"},
      // A missing timeout reads as 0: the first command ends at once, the rest are skipped.
      {{"sleep 30", "echo never"},
       0,
       ci_status::failed,
       "$ sleep 30\n\nCommand exited with code 124\n"},
      {{"exit 124"}, 60, ci_status::failed, "$ exit 124\n\nCommand exited with code 124\n"},
      // sh would run only what comes before the NUL: the command is not run at all.
      {{std::string("echo ran\0; exit 1", 17), "echo never"},
       60,
       ci_status::failed,
       std::string("$ echo ran\0; exit 1\n", 20) + "\nCommand holds a NUL byte and was not run\n"},
  };
  for (const Case& c : cases) {
    protocol::job_payload j = job(c.commands);
    j.timeout_seconds = c.timeout;
    JobResult r = execute_job(j);
    EXPECT_EQ(r.outcome, c.outcome) << r.output;
    EXPECT_EQ(r.output, c.output);
    EXPECT_FALSE(exists(job_dir()));
  }
}

TEST_F(Job, SecretsReachTheCommandAndAreScrubbedFromEveryText) {
  protocol::job_payload j = job({"echo abcdef $S",
                                 "tr '\\0' '\\n' < /proc/$$/environ | grep -E "
                                 "'^(1X|A-B)='",
                                 "echo tail-abc; exit 3"});
  j.secrets = {{"S", "abc"}, {"L", "abcdef"}, {"E", ""}, {"1X", "odd"}, {"A-B", "dashed"}};
  JobResult r = execute_job(j);
  EXPECT_EQ(r.outcome, ci_status::failed);
  // The longer "abcdef" goes first, so "abc" leaves no remainder of it; the command text is
  // scrubbed in its header too.
  EXPECT_EQ(r.output,
            "$ echo *** $S\n*** ***\n\n"
            "$ tr '\\0' '\\n' < /proc/$$/environ | grep -E '^(1X|A-B)='\n1X=***\nA-B=***\n\n"
            "$ echo tail-***; exit 3\ntail-***\n\nCommand exited with code 3\n");
  std::string seen;
  for (const std::string& text : seen_) seen += text;
  EXPECT_EQ(seen.find("abc"), std::string::npos);
}

// The output is read many lines at a time; a secret that the command writes in two pieces,
// with a read between them, is scrubbed all the same, also inside a line longer than a read.
TEST_F(Job, ASecretSplitAcrossTwoReadsIsScrubbed) {
  protocol::job_payload j =
      job({"printf 'key ab'; sleep 0.2; printf 'cdef\\n'",
           "head -c 100000 /dev/zero | tr '\\0' x; printf ab; sleep 0.2; printf 'cdef\\nab'"});
  j.secrets = {{"S", "abcdef"}};
  JobResult r = execute_job(j);
  EXPECT_EQ(r.outcome, ci_status::passed);
  EXPECT_TRUE(r.output == "$ " + j.commands[0] + "\nkey ***\n\n$ " + j.commands[1] + "\n" +
                              std::string(100000, 'x') + "***\nab\n\n");
}

// A command killed at its time limit hands on what it wrote before as if it had ended there:
// its unfinished last line (a prompt that says why it hangs), the rest of a line longer than a
// piece, and what the scrubber kept back of a secret that may have been cut, all scrubbed.
TEST_F(Job, AKilledCommandsLastWordsAreScrubbedAndKept) {
  const std::size_t piece = async::Process::kLinePiece;
  const std::string xs = fmt::format("head -c {} /dev/zero | tr '\\0' x; ", piece - 2);
  struct Case {
    const char* what;
    std::string command;
    std::string last_words;
  };
  const Case cases[] = {
      {"a prompt", "echo asking; printf 'Password for %s: ' \"$S\"; sleep 30",
       "asking\nPassword for ***: \n"},
      {"a secret across a piece's end", xs + "printf %s \"$S\"; sleep 30",
       std::string(piece - 2, 'x') + "***\n"},
      {"what may begin a secret at a piece's end", xs + "printf ab; sleep 30",
       std::string(piece - 2, 'x') + "ab\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    protocol::job_payload j = job({c.command, "echo never"});
    j.timeout_seconds = 1;
    j.secrets = {{"S", "abcdef"}};
    JobResult r = execute_job(j);
    EXPECT_EQ(r.outcome, ci_status::failed);
    EXPECT_TRUE(r.output ==
                "$ " + c.command + "\n" + c.last_words + "\nCommand exited with code 124\n")
        << r.output.size() << " bytes, ending: "
        << r.output.substr(r.output.size() - std::min<std::size_t>(r.output.size(), 100));
    std::string seen;
    for (const std::string& text : seen_) seen += text;
    EXPECT_TRUE(seen == r.output);
  }
}

TEST_F(Job, CloneAndCheckoutFailuresEndTheJobAndRemoveItsDirectory) {
  struct Case {
    std::string repo_id, commit;
    std::string output;  // exact, or only the start when `prefix`
    bool prefix;
  };
  const std::vector<Case> cases = {
      {"ns/missing", commit_, "Clone failed: git clone failed (128): ", true},
      {"ns/repo", "0123456789abcdef0123456789abcdef01234567",
       "Clone failed: git checkout failed: 0123456789abcdef0123456789abcdef01234567\n", false},
      // Job texts are never taken as git options, nor a file name as a commit.
      {"ns/repo", "--orphan=x", "Clone failed: git checkout failed: --orphan=x\n", false},
      {"ns/repo", "-q", "Clone failed: git checkout failed: -q\n", false},
      {"ns/repo", "README", "Clone failed: git checkout failed: README\n", false},
      {"ns/repo", "", "Clone failed: git checkout failed: \n", false},
  };
  for (const Case& c : cases) {
    protocol::job_payload j = job({"echo ran > ../ran"});
    j.repo_id = c.repo_id;
    j.commit = c.commit;
    JobResult r = execute_job(j);
    EXPECT_EQ(r.outcome, ci_status::failed) << c.commit;
    if (c.prefix) {
      EXPECT_EQ(r.output.rfind(c.output, 0), 0u) << r.output;
      EXPECT_EQ(r.output.back(), '\n');
    } else {
      EXPECT_EQ(r.output, c.output);
    }
    EXPECT_EQ(seen_, std::vector<std::string>{r.output});
    EXPECT_FALSE(exists(job_dir())) << c.commit;
    EXPECT_FALSE(exists(work_ + "/ran")) << c.commit;
  }
}

// The error texts of a clone that git ends in ways a real repository cannot be made to: a
// stand-in git first on PATH writes to both streams, then exits or dies.
// A job runs as the runner's user and can write that user's git settings: the checkout of
// every later job must not run a program that they name.
TEST_F(Job, TheCheckoutRunsNoProgramThatTheUsersGitSettingsName) {
  TempDir home;
  const std::string ran = home.path() + "/ran";
  const std::string hook = fmt::format("#!/bin/sh\necho \"$0\" >> '{}'\n", ran);
  ASSERT_EQ(::mkdir((home.path() + "/hooks").c_str(), 0755), 0);
  for (const char* name : {"post-checkout", "reference-transaction", "fsmonitor"}) {
    testing::write_file(home.path() + "/hooks/" + name, hook);
  }
  ASSERT_EQ(testing::sh("chmod +x hooks/*", home.path()).status, 0);
  testing::write_file(home.path() + "/.gitconfig",
                      fmt::format("[core]\n\thooksPath = {0}/hooks\n"
                                  "\tfsmonitor = {0}/hooks/fsmonitor\n",
                                  home.path()));
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home != nullptr ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  // The settings are in force for git itself.
  testing::RunResult probe = testing::sh("git clone -q " + forge_ + "/ns/repo probe", home.path());
  const bool hooks_ran = exists(ran);
  ::unlink(ran.c_str());
  JobResult r = execute_job(job({"true"}));
  if (old_home != nullptr) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(hooks_ran) << "git ran no program of the settings, so they show nothing: "
                         << probe.err;
  EXPECT_EQ(r.outcome, ci_status::passed) << r.output;
  EXPECT_FALSE(exists(ran)) << testing::read_file(ran);
}

TEST_F(Job, CloneErrorCarriesGitsWholeStandardError) {
  struct Case {
    const char* what;
    std::string script_end;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"exit code", "exit 5", "Clone failed: git clone failed (5): one\ntwo\n\n"},
      {"signal", "kill -9 $$", "Clone failed: git clone killed: one\ntwo\n\n"},
  };
  TempDir bin;
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  struct PathRestorer {
    std::string saved;
    ~PathRestorer() { setenv("PATH", saved.c_str(), 1); }
  } restorer{path};
  setenv("PATH", (bin.path() + ":" + restorer.saved).c_str(), 1);
  for (const Case& c : cases) {
    std::string git = bin.path() + "/git";
    testing::write_file(
        git, "#!/bin/sh\necho dropped; printf 'one\\ntwo\\n' >&2; " + c.script_end + "\n");
    ASSERT_EQ(chmod(git.c_str(), 0755), 0);
    JobResult r = execute_job(job({"echo ran > ../ran"}));
    EXPECT_EQ(r.outcome, ci_status::failed) << c.what;
    EXPECT_EQ(r.output, c.output) << c.what;
    EXPECT_EQ(seen_, std::vector<std::string>{c.output}) << c.what;
    EXPECT_FALSE(exists(work_ + "/ran")) << c.what;
  }
}

TEST_F(Job, CloneMessagesAreScrubbed) {
  protocol::job_payload j = job({"true"});
  j.repo_id = "ns/hidden-name";
  j.secrets = {{"T", "hidden-name"}};
  JobResult r = execute_job(j);
  EXPECT_EQ(r.outcome, ci_status::failed);
  EXPECT_EQ(r.output.find("hidden-name"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("ns/***"), std::string::npos) << r.output;
}

TEST_F(Job, RefusedImageRunsNothing) {
  for (std::string image : {"-it", "a b", "x;y", ""}) {
    protocol::job_payload j = job({"echo ran > ../ran"});
    j.image = image;
    JobResult r = execute_job(j);
    EXPECT_EQ(r.outcome, ci_status::failed);
    EXPECT_EQ(r.output, "Invalid container image name: " + image + "\n");
    EXPECT_EQ(seen_, std::vector<std::string>{r.output});
    EXPECT_FALSE(exists(job_dir()));
    EXPECT_FALSE(exists(job_dir() + ".env"));
    EXPECT_FALSE(exists(work_ + "/ran"));
  }
}

TEST_F(Job, UnwritableEnvironmentFileFailsTheJobInsideIt) {
  // A directory where the environment file belongs: it can be neither replaced nor created.
  std::string env_path = job_dir() + ".env";
  ASSERT_EQ(mkdir(env_path.c_str(), 0755), 0);
  protocol::job_payload j = job({"echo ran > ../ran"});
  j.image = "localhost/never-started:1";
  JobResult r = execute_job(j);
  EXPECT_EQ(r.outcome, ci_status::failed);
  EXPECT_EQ(r.output, "Failed to write environment file: " + env_path + ": Is a directory\n");
  EXPECT_EQ(seen_, std::vector<std::string>{r.output});
  EXPECT_FALSE(exists(job_dir()));
  EXPECT_FALSE(exists(work_ + "/ran"));
}

TEST_F(Job, ASecretThatCannotReachTheCommandsFailsTheJobByName) {
  using namespace std::string_literals;
  // The kernel passes one "NAME=value" string of up to 128 KiB with its NUL; a program sees
  // it up to its first NUL. podman cannot pass a NUL at all.
  const std::size_t limit = 128 * 1024 - 1 - 4;  // value bytes beside "BIG="
  struct Case {
    const char* name;
    bool container;
    std::string value;
    std::string output;  // empty: the command runs and prints the length it sees
  };
  const Case cases[] = {
      {"host, at the limit", false, std::string(limit, 'v'), ""},
      {"host, one byte over", false, std::string(limit + 1, 'v'),
       "Failed to set the environment: secret BIG is too long for a command's environment "
       "(131072 bytes with its name, at most 131071)\n"},
      {"host, long only after a NUL", false, "short\0"s + std::string(limit, 'v'), ""},
      {"container, a NUL", true, "before\0after"s,
       "Failed to write environment file: secret BIG holds a NUL byte, which podman cannot "
       "pass\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::job_payload j = job({"echo ${#BIG}", "echo ran > ../ran"});
    j.secrets = {{"OK", "fine"}, {"BIG", c.value}};
    if (c.container) j.image = "localhost/never-started:1";
    JobResult r = execute_job(j);
    if (c.output.empty()) {
      EXPECT_EQ(r.outcome, ci_status::passed) << r.output.substr(0, 200);
      const std::size_t seen = std::min(c.value.find('\0'), c.value.size());
      EXPECT_TRUE(r.output.starts_with(fmt::format("$ echo ${{#BIG}}\n{}\n\n", seen)))
          << r.output.substr(0, 200);
      std::remove((work_ + "/ran").c_str());
    } else {
      EXPECT_EQ(r.outcome, ci_status::failed);
      EXPECT_EQ(r.output, c.output);
      EXPECT_FALSE(exists(work_ + "/ran"));
      EXPECT_FALSE(exists(job_dir() + ".env"));
    }
  }
}

TEST_F(Job, AJobDirectoryThatCannotBeRemovedIsLogged) {
  if (geteuid() != 0) GTEST_SKIP() << "making a file immutable (chattr +i) needs root";
  // An immutable file (root on ext4 and the like) that not even root can unlink.
  ::testing::internal::CaptureStderr();
  JobResult r = execute_job(job({"touch stuck && chattr +i stuck"}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.outcome, ci_status::passed)
      << "chattr +i needs root and a file system with immutable files: " << r.output;
  EXPECT_NE(err.find("[WARNING] Could not remove " + job_dir() + ": " + job_dir() +
                     "/stuck: Operation not permitted\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(exists(job_dir() + "/stuck"));
  testing::sh("chattr -i stuck", job_dir());
}

}  // namespace
}  // namespace quorvel::executor
