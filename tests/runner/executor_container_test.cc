// Container commands and jobs under the real podman, with a busybox image imported at test
// time: exit codes, output, the environment file, and clean-up after a timeout.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/task.h"
#include "runner/command.h"
#include "runner/job_env.h"
#include "tests/runner/job_fixture.h"
#include "tests/support/collect.h"
#include "tests/support/container_image.h"
#include "tests/support/git_repo.h"
#include "tests/support/subprocess.h"

namespace quorvel::executor {
namespace {

using testing::collect_lines;
using testing::exists;
using testing::JobResult;
using testing::TempDir;
using types::ci_status;

// Containers this test program started and left behind, one name per line.
std::string our_containers() {
  return testing::podman_containers(fmt::format("quorvel-{}-", getpid()));
}

class Container : public testing::JobFixture {
 protected:
  static void SetUpTestSuite() {
    try {
      image_ = new testing::ContainerImage();
    } catch (const std::exception& e) {
      setup_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete image_;
    image_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(image_, nullptr) << setup_error_;
    // The repository brings a .env of its own, which the job's environment file must not touch.
    commit_ = testing::commit_to_bare_repo(forge_ + "/ns/repo", root_.path() + "/src",
                                           {{"greeting", "hello\n"}, {".env", "REPO_OWN=1\n"}});
    JobFixture::SetUp();
  }

  // A job in the test image.
  protocol::job_payload job(std::vector<std::string> commands) const {
    protocol::job_payload j = JobFixture::job(std::move(commands));
    j.image = image_->name();
    return j;
  }

  static testing::ContainerImage* image_;
  static std::string setup_error_;
};

testing::ContainerImage* Container::image_ = nullptr;
std::string Container::setup_error_;

TEST_F(Container, CommandRunsInTheMountedDirectory) {
  TempDir host;
  testing::write_file(host.path() + "/hello", "hi\n");
  auto env_file = write_env_file(host.path() + "-job", {{"GREETING", "hey"}});
  ASSERT_TRUE(env_file) << env_file.error();
  std::vector<std::string> lines;
  TextCallback on_line = [&lines](std::string text) {
    return collect_lines(&lines, std::move(text));
  };
  // The command text reaches sh unchanged, with no "cd" in front of it.
  Result<ProcessStatus> status = async::run(run_command_in_container(
      image_->name(), host.path(), 60, *env_file, on_line,
      "pwd; cat hello; echo \"$GREETING\" >&2; printf 'a\\r\\nb\\r'; exit 3"));
  unlink(env_file->c_str());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (ProcessStatus{ProcessStatus::Kind::exited, 3}));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"/work\n", "a\n", "b\r\n", "hey\n", "hi\n"}));
  EXPECT_EQ(our_containers(), "");
}

TEST_F(Container, NothingInTheJobDirectoryGainsPrivileges) {
  // A container can leave a setuid program in the job directory, which lies on the host: the
  // mount ignores setuid bits and device nodes, and no program in the container gains rights.
  protocol::job_payload j = job({"grep NoNewPrivs /proc/self/status",
                                 "grep ' /work ' /proc/mounts | grep -o 'nosuid,nodev'"});
  JobResult r = execute_job(j);
  EXPECT_EQ(r.outcome, ci_status::passed) << r.output;
  EXPECT_EQ(r.output,
            "$ grep NoNewPrivs /proc/self/status\nNoNewPrivs:\t1\n\n"
            "$ grep ' /work ' /proc/mounts | grep -o 'nosuid,nodev'\nnosuid,nodev\n\n");
}

TEST_F(Container, JobSeesItsSecretsThroughTheEnvironmentFileOnly) {
  protocol::job_payload j =
      job({"env | grep -E '^(TOKEN|MULTI|EMPTY|1X|A-B)=' | sort", "cat .env; ls -a /work"});
  j.secrets = {
      {"TOKEN", "t0k3n"}, {"1X", "bad"}, {"A-B", "bad"}, {"MULTI", "a\r\nb"}, {"EMPTY", ""}};
  JobResult r = execute_job(j);
  EXPECT_EQ(r.outcome, ci_status::passed) << r.output;
  // Unusable names are left out, CR and LF are dropped from values (and that form is scrubbed
  // too), and the checkout's own .env is the repository's: the environment file lives outside
  // the mounted directory.
  EXPECT_EQ(r.output,
            "$ env | grep -E '^(TOKEN|MULTI|EMPTY|1X|A-B)=' | sort\n"
            "EMPTY=\nMULTI=***\nTOKEN=***\n\n"
            "$ cat .env; ls -a /work\nREPO_OWN=1\n.\n..\n.env\n.git\ngreeting\n\n");
  EXPECT_FALSE(exists(job_dir() + ".env"));
  EXPECT_FALSE(exists(job_dir()));
  EXPECT_EQ(our_containers(), "");
}

TEST_F(Container, TimeoutRemovesTheContainer) {
  for (std::int64_t timeout : {1, 0}) {
    protocol::job_payload j = job({"sleep 30", "echo never"});
    j.timeout_seconds = timeout;
    auto start = std::chrono::steady_clock::now();
    JobResult r = execute_job(j);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.outcome, ci_status::failed);
    EXPECT_EQ(r.output, "$ sleep 30\n\nCommand exited with code 124\n");
    EXPECT_LT(seconds, 25) << timeout;  // the container's 30 s sleep was not waited for
    EXPECT_EQ(our_containers(), "") << timeout;
    EXPECT_FALSE(exists(job_dir() + ".env"));
  }
}

TEST_F(Container, MissingImageFailsTheCommand) {
  protocol::job_payload j = job({"true", "echo never"});
  j.image = "localhost/quorvel-no-such-image:0";
  JobResult r = execute_job(j);
  EXPECT_EQ(r.outcome, ci_status::failed);
  EXPECT_EQ(r.output.rfind("$ true\n", 0), 0u) << r.output;
  EXPECT_NE(r.output.find("\nCommand exited with code 125\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("never"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::executor
