// Runner.execute_job and its log streaming, in-process against the fake forge with real git,
// sh, curl and tar.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/async/process.h"
#include "platform/async/task.h"
#include "platform/json.h"
#include "runner/client.h"
#include "runner/log_stream.h"
#include "runner/runner.h"
#include "tests/support/archive.h"
#include "tests/support/fake_forge.h"
#include "tests/support/subprocess.h"

namespace quorvel::runner {
namespace {

using testing::FakeForge;
using testing::FakeJob;
using testing::TempDir;
using types::ci_status;

constexpr std::int64_t kJob = 7;
const char kClaim[] = "claim-7";

class LogStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { forge_.add_job(FakeJob{kJob, kClaim, "{}"}, false); }
  FakeForge forge_;
  TempDir spool_;
  double clock_ = 1000.0;
};

struct Step {
  double advance;
  std::string text;
  std::vector<std::string> uploaded;  // all uploads once those of this step have arrived
};

// Gives the loop turns until the forge holds `count` chunks of the job's log, 10 s at most, and
// at least one turn of 10 ms: enough for an upload that the last text set off to begin.
async::Task<void> uploads_arrive(const FakeForge* forge, std::size_t count) {
  for (int turn = 0; turn < 1000; ++turn) {
    co_await async::sleep(0.01);
    if (forge->logs(kJob).size() >= count) break;
  }
}

// Feeds the steps to the stream while its pump runs, checking the uploads after each. An
// upload takes all that has gathered when it begins, so one that a step should not have set
// off shows, at the latest among the chunks that follow, as a chunk cut where no rule cuts.
async::Task<void> feed(LogStream* stream, double* clock, const std::vector<Step>* steps,
                       const FakeForge* forge) {
  for (const Step& step : *steps) {
    *clock += step.advance;
    co_await stream->on_output(step.text);
    co_await uploads_arrive(forge, step.uploaded.size());
    EXPECT_EQ(forge->logs(kJob), step.uploaded) << step.text.substr(0, 10);
  }
  stream->close();
}

TEST_F(LogStreamTest, TimeAndSizeRules) {
  LogStream stream(forge_.url(), kJob, kClaim, spool_.path() + "/s", [this] { return clock_; });
  const std::string big(4095, 'b');  // one byte short of the size rule
  const std::string first = "$ make\nshort\nlate\n";
  const std::vector<Step> steps = {
      {1.0, "$ make\n", {}},
      {1.0, "short\n", {}},
      // 5.0 s after the stream began: the time rule fires, even for a short text.
      {3.0, "late\n", {first}},
      {1.0, big, {first}},
      // 4096 bytes reached: the whole buffer goes, longer than 4096 bytes.
      {1.0, "x\n", {first, big + "x\n"}},
      // The time rule counts from the last upload (4 s ago now: nothing; then 5 s: upload).
      {3.0, "a\n", {first, big + "x\n"}},
      {2.0, "b\n", {first, big + "x\n", "a\nb\n"}},
      {0.0, "tail\n", {first, big + "x\n", "a\nb\n"}},
      // One text more, so that the chunk that closing sends shows "tail" was kept back.
      {1.0, "end\n", {first, big + "x\n", "a\nb\n"}},
  };
  async::run(async::when_all(stream.pump(), feed(&stream, &clock_, &steps, &forge_)));
  // Closing sends what was left.
  EXPECT_EQ(forge_.logs(kJob),
            (std::vector<std::string>{first, big + "x\n", "a\nb\n", "tail\nend\n"}));
}

// Texts that arrive while an upload is in flight: the callback returns at once every time,
// and they all go in the next upload, after the one in flight, even beyond the memory part of
// the spool.
async::Task<void> feed_behind_slow_upload(LogStream* stream, std::vector<std::string>* texts,
                                          double* slowest) {
  for (const std::string& text : *texts) {
    auto started = std::chrono::steady_clock::now();
    co_await stream->on_output(text);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    *slowest = std::max(*slowest, took);
    // Let the pump start the first upload before the rest arrives.
    if (&text == &texts->front()) co_await async::sleep(0.1);
  }
  stream->close();
}

TEST_F(LogStreamTest, TextsGatherBehindAnUploadInFlightAndFollowInOrder) {
  forge_.set_fault("POST", "/api/v1/ci/jobs/7/log", testing::Fault{.stall_seconds = 1.0});
  LogStream stream(forge_.url(), kJob, kClaim, spool_.path() + "/s");
  std::vector<std::string> texts = {std::string(5000, 'a') + "\n"};
  std::string rest;
  for (int i = 0; rest.size() < 3 * Spool::kMemoryBytes; ++i) {
    texts.push_back(fmt::format("line {} while the forge is slow\n", i));
    rest += texts.back();
  }
  double slowest = 0;
  auto began = std::chrono::steady_clock::now();
  async::run(async::when_all(stream.pump(), feed_behind_slow_upload(&stream, &texts, &slowest)));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_LT(slowest, 0.5);
  EXPECT_GE(took, 2.0);  // two uploads, one after the other
  EXPECT_EQ(forge_.logs(kJob), (std::vector<std::string>{texts.front(), rest}));
  // The spool left nothing behind.
  EXPECT_TRUE(std::filesystem::is_empty(spool_.path()));
}

// Runs whole jobs through execute_job against a repository on the fake forge.
class ExecuteJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"git", "curl", "tar"}) {
      if (testing::sh(fmt::format("command -v {}", tool)).status != 0) {
        FAIL() << tool << " is needed: apt-get install " << tool;
      }
    }
    commit_ = forge_.add_repo("ns/app", {{"README", "hello\n"}});
  }

  protocol::job_payload job(std::vector<std::string> commands) {
    protocol::job_payload j;
    j.job_run_id = kJob;
    j.job_name = "test";
    j.commit = commit_;
    j.commands = std::move(commands);
    j.timeout_seconds = 60;
    j.claim_token = kClaim;
    j.repo_id = "ns/app";
    forge_.add_job(FakeJob{kJob, kClaim, json::write_compact(protocol::job_payload_to_json(j))},
                   false);
    return j;
  }

  ci_status run_job(const protocol::job_payload& j) {
    return async::run(execute_job(forge_.url(), j, work_.path()));
  }

  // The runner's requests for the job, as "log" / "done" in arrival order.
  std::vector<std::string> request_kinds() {
    std::vector<std::string> kinds;
    for (const auto& r : forge_.requests()) {
      if (r.path.ends_with("/log")) kinds.push_back("log");
      if (r.path.ends_with("/done")) kinds.push_back("done");
    }
    return kinds;
  }

  FakeForge forge_;
  TempDir work_;
  std::string commit_;
};

TEST_F(ExecuteJobTest, ShortOutputGoesAsRemainderThenWholeThenReport) {
  auto j = job({"i=0; while [ $i -lt 50 ]; do echo line $i; i=$((i+1)); done", "cat README"});
  EXPECT_EQ(run_job(j), ci_status::passed);
  auto logs = forge_.logs(kJob);
  ASSERT_EQ(logs.size(), 2u);
  std::string lines;
  for (int i = 0; i < 50; ++i) lines += fmt::format("line {}\n", i);
  const std::string header1 = "$ " + j.commands[0] + "\n";
  // The remainder holds what the callback saw; the whole output adds "\n" after each command
  // that exited 0.
  EXPECT_EQ(logs[0], header1 + lines + "$ cat README\nhello\n");
  EXPECT_EQ(logs[1], header1 + lines + "\n$ cat README\nhello\n\n");
  EXPECT_EQ(forge_.done_reports(kJob), std::vector<std::string>{R"({"status": "passed"})"});
  EXPECT_EQ(request_kinds(), (std::vector<std::string>{"log", "log", "done"}));
  EXPECT_FALSE(std::filesystem::exists(work_.path() + "/job-7"));
}

// Output past the spool's memory part, over two commands: the chunks, read back from the one
// spool, add up to what the commands printed, and the whole output (sent from the spool's
// file) adds the "\n" after each passed command.
TEST_F(ExecuteJobTest, LargeOutputArrivesWholeInChunksAndOnceMore) {
  auto j = job({"seq 1 200000", "seq 5 150000"});
  EXPECT_EQ(run_job(j), ci_status::passed);
  std::string first = "$ seq 1 200000\n", second = "$ seq 5 150000\n";
  for (int i = 1; i <= 200000; ++i) first += fmt::format("{}\n", i);
  for (int i = 5; i <= 150000; ++i) second += fmt::format("{}\n", i);
  ASSERT_GT(first.size() + second.size(), 2u << 20);
  auto logs = forge_.logs(kJob);
  ASSERT_GE(logs.size(), 3u);
  std::string streamed;
  for (size_t i = 0; i + 1 < logs.size(); ++i) streamed += logs[i];
  EXPECT_TRUE(streamed == first + second);
  EXPECT_TRUE(logs.back() == first + "\n" + second + "\n");
}

TEST_F(ExecuteJobTest, LongLineIsUploadedAtOnce) {
  auto j = job({"printf '%010000d\\n' 0; sleep 1", "echo after"});
  EXPECT_EQ(run_job(j), ci_status::passed);
  auto logs = forge_.logs(kJob);
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0], "$ " + j.commands[0] + "\n" + std::string(10000, '0') + "\n");
  EXPECT_EQ(logs[1], "$ echo after\nafter\n");
  EXPECT_EQ(logs[2], logs[0] + "\n" + logs[1] + "\n");
}

// A line of several pieces, without a line feed, with a secret across each cut between them:
// the chunks and the whole output hold the line byte for byte, every secret scrubbed.
TEST_F(ExecuteJobTest, ALineLongerThanAPieceIsUploadedExactlyWithSecretsAcrossTheCutsScrubbed) {
  const std::size_t piece = async::Process::kLinePiece;
  const std::string secret = "s3cr3t-across-a-cut";
  const std::size_t before = 9;  // bytes of the secret before each cut
  auto repeat = [](char c, std::size_t n) {
    return fmt::format("head -c {} /dev/zero | tr -c {} {}", n, c, c);
  };
  const std::string command = fmt::format("{}; printf %s \"$TOKEN\"; {}; printf %s \"$TOKEN\"; {}",
                                          repeat('a', piece - before),
                                          repeat('b', piece - secret.size()), repeat('c', 500000));
  auto j = job({command});
  j.secrets = {{"TOKEN", secret}};
  EXPECT_EQ(run_job(j), ci_status::passed);
  const std::string line = std::string(piece - before, 'a') + "***" +
                           std::string(piece - secret.size(), 'b') + "***" +
                           std::string(500000, 'c') + "\n";
  auto logs = forge_.logs(kJob);
  ASSERT_GE(logs.size(), 3u);
  std::string streamed;
  for (size_t i = 0; i + 1 < logs.size(); ++i) streamed += logs[i];
  const std::string header = "$ " + command + "\n";
  EXPECT_TRUE(streamed == header + line) << streamed.size() << " bytes";
  EXPECT_TRUE(logs.back() == header + line + "\n") << logs.back().size() << " bytes";
}

TEST_F(ExecuteJobTest, SlowLogUploadsHoldUpNeitherTheCommandNorTheOrder) {
  // Each upload takes 1.5 s: waiting for them would take the command past its timeout.
  forge_.set_fault("POST", "/api/v1/ci/jobs/7/log", testing::Fault{.stall_seconds = 1.5});
  auto j =
      job({"printf '%05000d\\n' 1; sleep 0.5; printf '%05000d\\n' 2; sleep 0.5; "
           "printf '%05000d\\n' 3"});
  j.timeout_seconds = 3;
  EXPECT_EQ(run_job(j), ci_status::passed);
  auto logs = forge_.logs(kJob);
  ASSERT_GE(logs.size(), 3u);
  std::string lines = "$ " + j.commands[0] + "\n";
  for (int i = 1; i <= 3; ++i) lines += fmt::format("{:05000}\n", i);
  std::string streamed;
  for (size_t i = 0; i + 1 < logs.size(); ++i) streamed += logs[i];
  EXPECT_EQ(streamed, lines);
  EXPECT_EQ(logs.back(), lines + "\n");
  // One upload at a time: each began after the one before had been answered.
  auto uploads = forge_.requests_to("/api/v1/ci/jobs/7/log");
  for (size_t i = 1; i < uploads.size(); ++i) {
    EXPECT_GE(std::chrono::duration<double>(uploads[i].time - uploads[i - 1].time).count(), 1.4);
  }
  EXPECT_EQ(forge_.done_reports(kJob), std::vector<std::string>{R"({"status": "passed"})"});
}

TEST_F(ExecuteJobTest, FailedJobReportsFailed) {
  auto j = job({"echo before", "exit 3", "echo never"});
  EXPECT_EQ(run_job(j), ci_status::failed);
  auto logs = forge_.logs(kJob);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1], "$ echo before\nbefore\n\n$ exit 3\n\nCommand exited with code 3\n");
  EXPECT_EQ(forge_.done_reports(kJob), std::vector<std::string>{R"({"status": "failed"})"});
  EXPECT_EQ(request_kinds(), (std::vector<std::string>{"log", "log", "done"}));
}

// Output that cannot be kept (here its spool file cannot be made: the work directory has gone)
// ends the job with its own line, not as a command that could not start.
TEST_F(ExecuteJobTest, OutputThatCannotBeKeptFailsTheJobWithItsReason) {
  const std::string gone = work_.path() + ".gone";
  auto j = job({"cd .. && mv \"$PWD\" \"$PWD.gone\" && head -c 3000000 /dev/zero | tr '\\0' x",
                "echo never"});
  EXPECT_EQ(run_job(j), ci_status::failed);
  std::filesystem::remove_all(gone);
  std::string uploaded;
  for (const std::string& log : forge_.logs(kJob)) uploaded += log;
  EXPECT_NE(uploaded.find("\nJob failed: create " + work_.path() + "/job-7.output."),
            std::string::npos)
      << uploaded.substr(0, 300);
  EXPECT_EQ(uploaded.find("Failed to start command"), std::string::npos);
  EXPECT_EQ(uploaded.find("$ echo never"), std::string::npos);
  EXPECT_EQ(forge_.done_reports(kJob), std::vector<std::string>{R"({"status": "failed"})"});
}

TEST_F(ExecuteJobTest, NoCommandsUploadsOnlyTheEmptyWholeOutput) {
  EXPECT_EQ(run_job(job({})), ci_status::passed);
  EXPECT_EQ(forge_.logs(kJob), std::vector<std::string>{""});
  EXPECT_EQ(forge_.done_reports(kJob), std::vector<std::string>{R"({"status": "passed"})"});
}

TEST_F(ExecuteJobTest, ArtifactsAreUnpackedIntoTheCheckout) {
  TempDir src;
  testing::write_file(src.path() + "/lib.txt", "from an artifact\n");
  ASSERT_EQ(testing::sh("tar czf a.tar.gz lib.txt", src.path()).status, 0);
  forge_.add_file("/files/deps", testing::read_file(src.path() + "/a.tar.gz"));
  auto j = job({"cat lib.txt README", "ls"});
  j.download_artifacts = {
      {"deps", "/files/deps"},
      {"../escape", "/files/deps"},       // refused: would leave its directory
      {"broken", ":1/bad url"},           // curl fails: warned, the job goes on
      {"bad\x1b[2Jname", "/files/deps"},  // control characters: refused like the above
  };
  ::testing::internal::CaptureStderr();
  ci_status outcome = run_job(j);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome, ci_status::passed);
  for (const char* line : {"runner: [INFO] Downloading artifact deps\n",
                           "runner: [INFO] Downloading artifact ../escape\n",
                           "runner: [WARNING] Failed to download artifact ../escape: invalid "
                           "artifact name\n",
                           "runner: [WARNING] Failed to download artifact bad\\x1b[2Jname: invalid "
                           "artifact name\n",
                           "runner: [WARNING] Failed to download artifact broken: curl exited "}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  auto logs = forge_.logs(kJob);
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(logs.back().find("from an artifact\nhello\n"), std::string::npos) << logs.back();
  // The archives were kept outside the checkout, and are gone with the job.
  EXPECT_EQ(logs.back().find(".tar.gz"), std::string::npos) << logs.back();
  EXPECT_FALSE(std::filesystem::exists(work_.path() + "/escape.tar.gz"));
  EXPECT_TRUE(std::filesystem::is_empty(work_.path()));
}

// Runs `job` and marks `over` when it has ended.
async::Task<ci_status> run_then_mark(async::Task<ci_status> job, bool* over) {
  ci_status outcome = co_await std::move(job);
  *over = true;
  co_return outcome;
}

// Until `over`: once `busy` holds, sends heartbeats until one is answered while `busy` still
// holds, which shows that the loop served it in the middle of that work, not after it.
async::Task<bool> heartbeat_while(std::string forge_url, std::function<bool()> busy,
                                  const bool* over) {
  while (!*over) {
    if (busy()) {
      auto sent = co_await client::send_heartbeat(forge_url, "runner-token");
      if (sent && busy()) co_return true;
    }
    co_await async::sleep(0.005);
  }
  co_return false;
}

TEST_F(ExecuteJobTest, HeartbeatsAreServedWhileABigArtifactIsUnpackedAndRemoved) {
  const int files = 100000;
  forge_.add_file("/files/big", testing::empty_files_archive("many", files));
  auto j = job({fmt::format("test -e many/{} && touch ../ran", files - 1)});
  j.download_artifacts = {{"big", "/files/big"}};
  const std::string checkout = work_.path() + "/job-7";
  std::function<bool()> unpacking = [&] {
    return std::filesystem::exists(checkout + "/many/0") &&
           !std::filesystem::exists(fmt::format("{}/many/{}", checkout, files - 1));
  };
  std::function<bool()> removing = [&] {
    return std::filesystem::exists(work_.path() + "/ran") && std::filesystem::exists(checkout);
  };
  bool over = false;
  auto [outcome, during_unpack, during_removal] =
      async::run(async::when_all(run_then_mark(execute_job(forge_.url(), j, work_.path()), &over),
                                 heartbeat_while(forge_.url(), unpacking, &over),
                                 heartbeat_while(forge_.url(), removing, &over)));
  EXPECT_EQ(outcome, ci_status::passed) << forge_.logs(kJob).back();
  EXPECT_TRUE(during_unpack);
  EXPECT_TRUE(during_removal);
  EXPECT_FALSE(std::filesystem::exists(checkout));
}

TEST_F(ExecuteJobTest, ArtifactsNeverWriteOutsideTheCheckout) {
  TempDir outside, src;
  const std::string& host = outside.path();
  // The repository itself commits a link out of the checkout.
  commit_ = forge_.add_repo_symlink("ns/app", "out", host);
  struct Archive {
    const char* name;
    std::string script;  // run in a fresh directory; leaves a.tar.gz there
    bool unpacks;        // false: "Failed to unpack artifact" is logged
  };
  const Archive archives[] = {
      {"through-repo-link", "mkdir out && echo x > out/file && tar czf a.tar.gz out/file", false},
      // Each archive alone is harmless; the second writes through the first's link.
      {"link", fmt::format("ln -s {} lnk && tar czf a.tar.gz lnk", host), true},
      {"through-link", "mkdir lnk && echo x > lnk/file && tar czf a.tar.gz lnk/file", false},
      {"dotdot", "echo x > f && tar czf a.tar.gz -P --transform 's,^f,../../dotdot,' f", false},
      {"absolute",
       fmt::format("echo x > f && tar czf a.tar.gz -P --transform 's,^f,{}/abs,' f", host), false},
      {"suid", "echo x > suid && chmod 6755 suid && tar czf a.tar.gz suid", true},
      {"junk", "echo 'not an archive' > a.tar.gz", false},
  };
  auto j = job({"stat -c %a suid", "ls -A"});
  for (const auto& a : archives) {
    TempDir dir;
    ASSERT_EQ(testing::sh(a.script, dir.path()).status, 0) << a.name;
    std::string path = std::string("/files/") + a.name;
    forge_.add_file(path, testing::read_file(dir.path() + "/a.tar.gz"));
    j.download_artifacts.emplace_back(a.name, path);
  }
  ::testing::internal::CaptureStderr();
  ci_status outcome = run_job(j);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome, ci_status::passed);
  for (const auto& a : archives) {
    std::string line = fmt::format("runner: [WARNING] Failed to unpack artifact {}: ", a.name);
    EXPECT_EQ(err.find(line) != std::string::npos, !a.unpacks) << a.name << "\n" << err;
  }
  EXPECT_TRUE(std::filesystem::is_empty(host));
  EXPECT_TRUE(std::filesystem::is_empty(work_.path()));
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(work_.path()).parent_path() / "dotdot"));
  auto logs = forge_.logs(kJob);
  ASSERT_FALSE(logs.empty());
  // Unpacked without its setuid and setgid bits, beside the links (which stay links).
  EXPECT_EQ(logs.back(), "$ stat -c %a suid\n755\n\n$ ls -A\n.git\nREADME\nlnk\nout\nsuid\n\n");
}

// A tmpfs of `size` mounted on a directory of its own for as long as it lives (needs root).
class SmallDisk {
 public:
  explicit SmallDisk(const char* size) {
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0,
                       fmt::format("size={}", size).c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  const std::string& path() const { return dir_.path(); }
  // Empty once mounted, else why not.
  const std::string& error() const { return error_; }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string error_;
};

// The file size limit of this process (and of what it starts) at `bytes` for as long as it
// lives; SIGXFSZ ignored, so that a write past it fails with EFBIG instead of ending us.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_action_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, saved_action_);
  }

 private:
  rlimit saved_{};
  sighandler_t saved_action_;
};

// An artifact that does not fit (past the file size limit, or onto a full disk) fails its
// unpacking with the system's reason, and the job finds no trace of the file cut short; what
// came before it in the archive is there.
TEST_F(ExecuteJobTest, AnArtifactThatDoesNotFitFailsItsUnpacking) {
  TempDir src;
  ASSERT_EQ(testing::sh("echo small > small && head -c 4194304 /dev/zero | tr '\\0' x > big && "
                        "tar czf a.tar.gz small big",
                        src.path())
                .status,
            0);
  forge_.add_file("/files/big", testing::read_file(src.path() + "/a.tar.gz"));
  auto j = job({"ls -A"});
  j.download_artifacts = {{"big", "/files/big"}};
  struct Case {
    const char* what;
    const char* reason;
    bool full_disk;  // else the file size limit
  };
  const Case cases[] = {
      {"file size limit", "File too large", false},
      {"full disk", "No space left on device", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forge_.clear_requests();
    std::string err;
    ci_status outcome = ci_status::failed;
    if (c.full_disk) {
      if (::geteuid() != 0) GTEST_SKIP() << "a full disk needs root: it mounts a small tmpfs";
      SmallDisk disk("1m");
      if (!disk.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();
      ::testing::internal::CaptureStderr();
      outcome = async::run(execute_job(forge_.url(), j, disk.path()));
      err = ::testing::internal::GetCapturedStderr();
      EXPECT_TRUE(std::filesystem::is_empty(disk.path()));
    } else {
      FileSizeLimit limit(1 << 20);
      ::testing::internal::CaptureStderr();
      outcome = run_job(j);
      err = ::testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(outcome, ci_status::passed);
    const std::string line = fmt::format(
        "runner: [WARNING] Failed to unpack artifact big: big: Write failed: {}\n", c.reason);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    ASSERT_FALSE(forge_.logs(kJob).empty());
    EXPECT_EQ(forge_.logs(kJob).back(), "$ ls -A\n.git\nREADME\nsmall\n\n");
  }
}

// Something else under the name of the artifact store (a link an earlier job planted) is
// never used as the store: the artifact stage fails, and the job goes on without it.
TEST_F(ExecuteJobTest, AStoreNameTakenAlreadyFailsTheArtifactStage) {
  TempDir outside, src;
  testing::write_file(src.path() + "/lib.txt", "from an artifact\n");
  ASSERT_EQ(testing::sh("tar czf a.tar.gz lib.txt", src.path()).status, 0);
  forge_.add_file("/files/deps", testing::read_file(src.path() + "/a.tar.gz"));
  const std::string store = fmt::format("{}/job-{}.artifacts", work_.path(), kJob);
  std::filesystem::create_directory_symlink(outside.path(), store);
  auto j = job({"ls -A"});
  j.download_artifacts = {{"deps", "/files/deps"}};
  ::testing::internal::CaptureStderr();
  ci_status outcome = run_job(j);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome, ci_status::passed);
  EXPECT_NE(
      err.find(fmt::format(
          "runner: [WARNING] Failed to download artifact deps: cannot create {}: File exists\n",
          store)),
      std::string::npos)
      << err;
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  ASSERT_FALSE(forge_.logs(kJob).empty());
  EXPECT_EQ(forge_.logs(kJob).back(), "$ ls -A\n.git\nREADME\n\n");
}

TEST_F(ExecuteJobTest, CloneFailureIsStreamedAndReported) {
  auto j = job({"true"});
  j.repo_id = "ns/missing";
  forge_.add_file("/files/deps", "never fetched");
  j.download_artifacts = {{"deps", "/files/deps"}};
  EXPECT_EQ(run_job(j), ci_status::failed);
  // Without a checkout there is nothing to unpack into.
  EXPECT_TRUE(forge_.requests_to("/files/deps").empty());
  auto logs = forge_.logs(kJob);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_TRUE(logs[0].starts_with("Clone failed: ")) << logs[0];
  EXPECT_EQ(logs[0], logs[1]);
  EXPECT_EQ(forge_.done_reports(kJob), std::vector<std::string>{R"({"status": "failed"})"});
}

}  // namespace
}  // namespace quorvel::runner
