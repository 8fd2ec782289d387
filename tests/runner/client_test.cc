/*
 * Tests the runner's forge client against an in-process fake forge: the HTTP method, route, query,
 * headers and body of each call, how poll and fetch answers become a job or an error string, and
 * exactly how each call runs curl. The fixture stops a test when curl is not on PATH, and
 * otherwise registers job 42 under a claim token holding a quote and a backslash, and the job,
 * log, done and artifact calls use that token. Several tests change process-wide environment
 * variables (PATH, HOME and curl's config locations) and put them back before their checks, or
 * through PathPrefix's destructor. split_status is tested on its own, with no forge.
 */
#include "runner/client.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/task.h"
#include "tests/support/fake_forge.h"
#include "tests/support/subprocess.h"

namespace quorvel::runner::client {
namespace {

using testing::CannedResponse;
using testing::FakeForge;
using testing::FakeJob;
using testing::TempDir;

const char kRunnerToken[] = "runner-token";
// Quotes and backslashes must survive the trip through curl's config syntax.
const char kClaim[] = R"(cl"aim\tok)";

// fmt doubles the braces to emit literal ones, and the name goes in unescaped, so it must hold no
// quote. job_json(42, "build") gives job_run_id 42, which the tests read back through want_job.
std::string job_json(std::int64_t id, const std::string& name) {
  return fmt::format(
      R"({{"job_run_id":{},"ci_run_id":7,"job_name":"{}","commit":"abc","commands":["true"],)"
      R"("timeout_seconds":30,"claim_token":"c","repo_id":"ns/repo"}})",
      id, name);
}

// Puts `dir` first on PATH for the lifetime of the object.
class PathPrefix {
 public:
  // With only set, PATH becomes dir alone, so no other curl can be found. Otherwise "/t" in front
  // of "/usr/bin" gives "/t:/usr/bin".
  explicit PathPrefix(const std::string& dir, bool only = false) : old_(std::getenv("PATH")) {
    ::setenv("PATH", only ? dir.c_str() : (dir + ":" + old_).c_str(), 1);
  }
  // Restores the saved PATH, so the object must outlive every call that should see the changed
  // one.
  ~PathPrefix() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

class ClientTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so no test runs without curl.
  void SetUp() override {
    if (testing::sh("command -v curl").status != 0) {
      FAIL() << "curl is needed: apt-get install curl";
    }
    forge_.add_job(FakeJob{42, kClaim, job_json(42, "build")}, /*queued=*/false);
  }
  FakeForge forge_;
};

// Each call is checked on its own request, against a table of what the forge must receive.
TEST_F(ClientTest, EachCallSendsItsMethodUrlHeadersAndBody) {
  TempDir tmp;
  forge_.add_file("/files/a.tar.gz", "archive-bytes");
  // The length-8 constructor keeps the bytes after the embedded NUL, so the upload must pass
  // binary content unchanged.
  testing::write_file(tmp.path() + "/up.tar.gz", std::string("gz\0bytes", 8));
  const std::string url = forge_.url();
  struct Call {
    std::function<async::Task<Result<void>>()> invoke;
    const char* method;
    std::string path, query;
    std::vector<std::pair<const char*, std::string>> headers;
    std::string body;
  };
  // Turns any Task<Result<T>> into Task<Result<void>> so calls with different result types fit one
  // std::function. It keeps the error and drops the value.
  auto ok = [](auto task) -> async::Task<Result<void>> {
    auto r = co_await std::move(task);
    if (!r) co_return tl::unexpected(r.error());
    co_return Result<void>();
  };
  const std::string bearer = std::string("Bearer ") + kRunnerToken;
  // A header list names only the headers that are checked, and an empty one checks none. The
  // failed report_done row, for example, leaves Content-Type unchecked.
  const Call calls[] = {
      {[&] { return ok(poll_for_job(url, kRunnerToken)); },
       "GET",
       "/api/v1/ci/jobs/next",
       "wait=true",
       {{"Authorization", bearer}},
       ""},
      {[&] { return ok(poll_for_job_immediate(url, kRunnerToken)); },
       "GET",
       "/api/v1/ci/jobs/next",
       "",
       {{"Authorization", bearer}},
       ""},
      {[&] { return ok(get_job(url, 42, kClaim)); },
       "GET",
       "/api/v1/ci/jobs/42",
       "",
       {{"X-Claim-Token", kClaim}},
       ""},
      {[&] { return send_heartbeat(url, kRunnerToken); },
       "POST",
       "/api/v1/runners/heartbeat",
       "",
       {{"Authorization", bearer}},
       ""},
      {[&] { return upload_log(url, 42, kClaim, "line 1\nline 2\n"); },
       "POST",
       "/api/v1/ci/jobs/42/log",
       "",
       {{"X-Claim-Token", kClaim}, {"Content-Type", "text/plain"}},
       "line 1\nline 2\n"},
      {[&] { return report_done(url, 42, kClaim, types::ci_status::passed); },
       "POST",
       "/api/v1/ci/jobs/42/done",
       "",
       {{"X-Claim-Token", kClaim}, {"Content-Type", "application/json"}},
       R"({"status": "passed"})"},
      {[&] { return report_done(url, 42, kClaim, types::ci_status::failed); },
       "POST",
       "/api/v1/ci/jobs/42/done",
       "",
       {{"X-Claim-Token", kClaim}},
       R"({"status": "failed"})"},
      {[&] { return upload_artifact(url, 42, kClaim, "dist", tmp.path() + "/up.tar.gz"); },
       "POST",
       "/api/v1/ci/jobs/42/artifacts/dist",
       "",
       {{"X-Claim-Token", kClaim}, {"Content-Type", "application/gzip"}},
       std::string("gz\0bytes", 8)},
      {[&] { return download_artifact(url + "/files/a.tar.gz", tmp.path() + "/a.tar.gz"); },
       "GET",
       "/files/a.tar.gz",
       "",
       {},
       ""},
  };
  // The requests are cleared before each call, so exactly one recorded request must belong to it.
  // SCOPED_TRACE tags any failure with the route.
  for (const auto& c : calls) {
    SCOPED_TRACE(c.path);
    forge_.clear_requests();
    auto result = async::run(c.invoke());
    ASSERT_TRUE(result.has_value()) << result.error();
    auto reqs = forge_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].path, c.path);
    EXPECT_EQ(reqs[0].query, c.query);
    // Headers that are not listed are not checked, in either direction.
    for (const auto& [name, value] : c.headers) EXPECT_EQ(reqs[0].header(name), value) << name;
    EXPECT_EQ(reqs[0].body, c.body);
  }
  // The download wrote the forge's file bytes to the destination path.
  EXPECT_EQ(testing::read_file(tmp.path() + "/a.tar.gz"), "archive-bytes");
}

TEST_F(ClientTest, JobAnswersAndStatuses) {
  const std::string job = job_json(42, "build");
  // SplitStatus shows that blank lines are dropped from a body. JSON only needs newlines as
  // whitespace, so this job must still parse, as job 5.
  const std::string spread = "{\"job_run_id\":5,\n\n\"job_name\":\"x\",\n\n\n\"commands\":[]}";
  // A job padded with blanks to a size that, with curl's LF and status after it, is the bound
  // of an answer held, or a byte past it.
  const std::size_t bound = std::size_t{64} << 20;
  const std::string at_bound = job + std::string(bound - 4 - job.size(), ' ');
  // One byte more than at_bound, so curl's output is 67108865 bytes and must be refused.
  const std::string past_bound = at_bound + ' ';
  struct Case {
    const char* name;
    std::string path;  // route answered
    CannedResponse answer;
    bool use_get_job;
    std::string want_error;  // empty: success
    std::optional<std::int64_t> want_job;
  };
  // A 204 from the poll means no job and no error, but get_job treats a 204 as an error. Each
  // expected error string is compared whole, and the 503 row shows the blank line dropped from the
  // body.
  const Case cases[] = {
      {"204 with a body is no job", "/api/v1/ci/jobs/next", {204, "ignored"}, false, "", {}},
      {"200 job", "/api/v1/ci/jobs/next", {200, job}, false, "", 42},
      {"blank lines inside the body", "/api/v1/ci/jobs/next", {200, spread}, false, "", 5},
      {"array",
       "/api/v1/ci/jobs/next",
       {200, "[1,2]"},
       false,
       "parse payload: expected object",
       {}},
      {"not JSON", "/api/v1/ci/jobs/next", {200, "{nope"}, false, "invalid JSON response", {}},
      {"other status",
       "/api/v1/ci/jobs/next",
       {503, "busy\n\nnow"},
       false,
       "poll returned 503: busy\nnow",
       {}},
      {"empty 200", "/api/v1/ci/jobs/next", {200, ""}, false, "invalid JSON response", {}},
      {"fetch 200", "/api/v1/ci/jobs/42", {200, job}, true, "", 42},
      {"fetch 204", "/api/v1/ci/jobs/42", {204, ""}, true, "get_job returned 204: ", {}},
      {"fetch 404", "/api/v1/ci/jobs/42", {404, "gone"}, true, "get_job returned 404: gone", {}},
      {"fetch array",
       "/api/v1/ci/jobs/42",
       {200, "[]"},
       true,
       "parse payload: expected object",
       {}},
      {"answer at the bound", "/api/v1/ci/jobs/next", {200, at_bound}, false, "", 42},
      {"answer past the bound",
       "/api/v1/ci/jobs/next",
       {200, past_bound},
       false,
       "the forge's answer is larger than 64 MiB",
       {}},
      {"fetch past the bound",
       "/api/v1/ci/jobs/42",
       {200, past_bound},
       true,
       "the forge's answer is larger than 64 MiB",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Queues the answer that the next request to this route receives.
    forge_.push_response("GET", c.path, c.answer);
    std::optional<protocol::job_payload> got;
    std::string error;
    if (c.use_get_job) {
      auto r = async::run(get_job(forge_.url(), 42, kClaim));
      if (r)
        got = *r;
      else
        error = r.error();
    } else {
      auto r = async::run(poll_for_job(forge_.url(), kRunnerToken));
      if (r)
        got = *r;
      else
        error = r.error();
    }
    // An empty want_error requires success, and the error of a failed call must match exactly.
    EXPECT_EQ(error, c.want_error);
    if (c.want_job) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->job_run_id, *c.want_job);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

// Heartbeat, done, log and download succeed whatever status the forge returns.
TEST_F(ClientTest, CallsThatIgnoreTheStatusSucceedOnHttpErrors) {
  TempDir tmp;
  // The queued answers are consumed in order, so the "wrong" heartbeat below receives this 401.
  forge_.push_response("POST", "/api/v1/runners/heartbeat", {401, "no"});
  // An answer of any size, after it: curl drops it unread.
  forge_.push_response("POST", "/api/v1/runners/heartbeat",
                       {200, std::string((std::size_t{64} << 20) + 1, 'x')});
  forge_.push_response("POST", "/api/v1/ci/jobs/42/done", {404, "no"});
  forge_.push_response("POST", "/api/v1/ci/jobs/42/log", {500, "no"});
  EXPECT_TRUE(async::run(send_heartbeat(forge_.url(), "wrong")));
  EXPECT_TRUE(async::run(send_heartbeat(forge_.url(), kRunnerToken)));
  EXPECT_TRUE(async::run(report_done(forge_.url(), 42, kClaim, types::ci_status::failed)));
  EXPECT_TRUE(async::run(upload_log(forge_.url(), 42, kClaim, "x")));
  // A missing artifact still "downloads": the error page lands in the file.
  EXPECT_TRUE(async::run(download_artifact(forge_.url() + "/nothing", tmp.path() + "/f")));
  // The fake forge's not-found text must have been written into the destination file.
  EXPECT_NE(testing::read_file(tmp.path() + "/f").find("not found"), std::string::npos);
}

TEST_F(ClientTest, LogTextArrivesByteForByte) {
  std::string big;
  // Lines are added until there are at least 307200 bytes (300 KiB).
  for (int i = 0; big.size() < 300 * 1024; ++i) big += fmt::format("line {} of a long job\n", i);
  // Each text would change meaning if curl read it as an argument or config, rather than as plain
  // data: "@" names a file to read, "-K -" reads config, and NUL or quotes end or break a string.
  const std::string texts[] = {
      big,
      "@/etc/passwd",                               // names no file
      std::string("a\0b \"q\" \\ \r\n-K -\n", 16),  // NUL, quotes, CR, config-like text
      "",
  };
  for (const auto& text : texts) {
    forge_.clear_requests();
    auto r = async::run(upload_log(forge_.url(), 42, kClaim, text));
    ASSERT_TRUE(r) << r.error();
    auto logs = forge_.requests_to("/api/v1/ci/jobs/42/log");
    ASSERT_EQ(logs.size(), 1u);
    // Compares with == and prints only the sizes, so a failure does not dump the 300 KiB text.
    EXPECT_TRUE(logs[0].body == text)
        << "sent " << text.size() << " bytes, got " << logs[0].body.size();
  }
}

// A job runs as the runner's user and can write that user's ~/.curlrc: no call may read it
// (a trace file there would receive the next call's headers, tokens included).
TEST_F(ClientTest, NoCallReadsTheCurlrcOfTheRunnersUser) {
  TempDir home;
  const std::string trace = home.path() + "/trace";
  // Either the trace file or the X-From-Curlrc header appearing would prove that curl read this
  // config.
  const std::string curlrc =
      fmt::format("trace-ascii = \"{}\"\nheader = \"X-From-Curlrc: yes\"\n", trace);
  testing::write_file(home.path() + "/.curlrc", curlrc);
  std::filesystem::create_directories(home.path() + "/.config");
  // A copy also goes under XDG_CONFIG_HOME, so every config location this test sets points to a
  // planted file.
  testing::write_file(home.path() + "/.config/.curlrc", curlrc);
  // An optional keeps "unset" apart from "empty", so restoring can call unsetenv where the
  // variable had no value.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* name : {"HOME", "CURL_HOME", "XDG_CONFIG_HOME"}) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("CURL_HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() + "/.config").c_str(), 1);
  const std::string url = forge_.url();
  EXPECT_TRUE(async::run(poll_for_job(url, kRunnerToken)));
  EXPECT_TRUE(async::run(get_job(url, 42, kClaim)));
  EXPECT_TRUE(async::run(send_heartbeat(url, kRunnerToken)));
  EXPECT_TRUE(async::run(upload_log(url, 42, kClaim, "x")));
  EXPECT_TRUE(async::run(report_done(url, 42, kClaim, types::ci_status::passed)));
  // Restored before the checks below, which only read files and recorded requests.
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // On failure, the message shows the first 500 bytes of the trace file.
  EXPECT_FALSE(std::filesystem::exists(trace)) << testing::read_file(trace).substr(0, 500);
  for (const auto& request : forge_.requests()) {
    for (const auto& [name, value] : request.headers) {
      EXPECT_NE(name, "X-From-Curlrc") << request.path;
    }
  }
}

TEST_F(ClientTest, NoSecretInAnyCurlArgumentVector) {
  TempDir bin;
  const std::string record = bin.path() + "/argv";
  // A curl that records its arguments, one per line and "." after the last, then runs the
  // real one.
  std::string real = testing::sh("command -v curl").out;
  real.erase(real.find_last_not_of('\n') + 1);
  // The wrapper appends each argument on its own line, then a ".", then replaces itself with the
  // real curl. The record and curl paths are single-quoted in the script, so neither may contain a
  // single quote.
  testing::write_file(
      bin.path() + "/curl",
      fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" . >> '{}'\nexec '{}' \"$@\"\n", record, real));
  ::chmod((bin.path() + "/curl").c_str(), 0755);
  const std::string up = bin.path() + "/up.tar.gz", down = bin.path() + "/a.tar.gz";
  testing::write_file(up, "gz");
  // Puts the wrapper first on PATH until the end of the test.
  PathPrefix path(bin.path());
  const std::string url = forge_.url();
  const std::string log_text = "the log text itself";
  forge_.add_file("/files/a.tar.gz", "archive-bytes");
  // ASSERT stops at the first failure, so argv is compared only when every call ran. The calls run
  // in the same order as the rows of the table below.
  ASSERT_TRUE(async::run(poll_for_job(url, kRunnerToken)));
  ASSERT_TRUE(async::run(poll_for_job_immediate(url, kRunnerToken)));
  ASSERT_TRUE(async::run(get_job(url, 42, kClaim)));
  ASSERT_TRUE(async::run(send_heartbeat(url, kRunnerToken)));
  ASSERT_TRUE(async::run(upload_log(url, 42, kClaim, log_text)));
  ASSERT_TRUE(async::run(download_artifact(url + "/files/a.tar.gz", down)));
  ASSERT_TRUE(async::run(upload_artifact(url, 42, kClaim, "dist", up)));
  ASSERT_TRUE(async::run(report_done(url, 42, kClaim, types::ci_status::passed)));
  std::string argv = testing::read_file(record);
  // Every option of the forge's call table in its place, the header lines replaced by the
  // config read from standard input ("-K -"), and the added time limits.
  const std::string jobs = url + "/api/v1/ci/jobs/42";
  // The -m values differ per call: 35 for the waiting poll, 5 for the immediate poll, 60 for the
  // short calls, and 600 or 3600 for log and artifact transfers. Download has no "-K -", which
  // leaves its URL as its last argument.
  const std::vector<std::vector<std::string>> calls = {
      {"-s", "-w", "\n%{http_code}", "-m", "35", "-K", "-", url + "/api/v1/ci/jobs/next?wait=true"},
      {"-s", "-w", "\n%{http_code}", "-m", "5", "-K", "-", url + "/api/v1/ci/jobs/next"},
      {"-s", "-w", "\n%{http_code}", "-m", "60", "-K", "-", jobs},
      {"-s", "-X", "POST", "-m", "60", "-o", "/dev/null", "-K", "-",
       url + "/api/v1/runners/heartbeat"},
      {"-s", "-X", "POST", "--connect-timeout", "30", "--speed-limit", "1024", "--speed-time", "60",
       "-m", "600", "-o", "/dev/null", "-w", "%{http_code}", "-K", "-", jobs + "/log"},
      {"-s", "--connect-timeout", "30", "--speed-limit", "1024", "--speed-time", "60", "-m", "3600",
       "-o", down, url + "/files/a.tar.gz"},
      {"-s", "-X", "POST", "--connect-timeout", "30", "--speed-limit", "1024", "--speed-time", "60",
       "-m", "3600", "-o", "/dev/null", "-K", "-", "--data-binary", "@" + up,
       jobs + "/artifacts/dist"},
      {"-s", "-X", "POST", "-m", "60", "-o", "/dev/null", "-w", "%{http_code}", "-K", "-", "-d",
       R"({"status": "passed"})", jobs + "/done"},
  };
  std::string want;
  for (const auto& call : calls) {
    // Curl honours -q only as its very first argument, so every record must start with it.
    want += "-q\n";  // first of all: no ~/.curlrc is read
    for (const auto& arg : call) want += arg + "\n";
    want += ".\n";
  }
  EXPECT_EQ(argv, want);
  EXPECT_EQ(argv.find(kRunnerToken), std::string::npos) << argv;
  // Searches for the leading part of kClaim only, so a copy with its backslash changed is still
  // found.
  EXPECT_EQ(argv.find("cl\"aim"), std::string::npos) << argv;
  EXPECT_EQ(argv.find(log_text), std::string::npos) << argv;
  // And the forge still got them.
  EXPECT_EQ(forge_.logs(42), std::vector<std::string>{log_text});
  EXPECT_EQ(forge_.artifact_uploads(42, "dist"), std::vector<std::string>{"gz"});
}

TEST_F(ClientTest, CurlMissingFromPathIsSaidByNameForEveryCall) {
  TempDir empty;
  // PATH is only an empty directory, so no curl can be found there.
  PathPrefix path(empty.path(), /*only=*/true);
  const std::string url = forge_.url();
  const std::string want = "cannot run curl: not found";
  EXPECT_EQ(async::run(poll_for_job(url, kRunnerToken)).error(), want);
  EXPECT_EQ(async::run(get_job(url, 42, kClaim)).error(), want);
  EXPECT_EQ(async::run(send_heartbeat(url, kRunnerToken)).error(), want);
  // A large input to a curl that never started must not fail the call another way.
  EXPECT_EQ(async::run(upload_log(url, 42, kClaim, std::string(1 << 20, 'x'))).error(), want);
  // The missing-curl message also applies to a download that has no config on standard input.
  EXPECT_EQ(async::run(download_artifact(url + "/x", empty.path() + "/x")).error(), want);
}

TEST_F(ClientTest, UnreachableForgeAndTimeLimit) {
  // Port 1 is privileged and unused: connection refused is curl's exit 7.
  const std::string dead = "http://127.0.0.1:1";
  // Refusal gives exit 7 with nothing after the colon, because no output was received.
  EXPECT_EQ(async::run(send_heartbeat(dead, kRunnerToken)).error(), "curl exited 7: ");
  // The immediate poll is bounded at 5 s: a forge that stalls gives curl's time-out, 28.
  forge_.push_response("GET", "/api/v1/ci/jobs/next", {200, "{}", "application/json", 8});
  EXPECT_EQ(async::run(poll_for_job_immediate(forge_.url(), kRunnerToken)).error(),
            "curl exited 28: ");
}

// The base URL and the route are joined with no slash handling, and the id is printed as given,
// sign included.
TEST_F(ClientTest, UrlsAreJoinedByPlainConcatenation) {
  auto r = async::run(get_job(forge_.url() + "/", -3, kClaim));
  // The forge has no job -3, so the call fails, but exactly one request must still have been made.
  ASSERT_FALSE(r);
  auto reqs = forge_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "//api/v1/ci/jobs/-3");
}

// The last non-empty line is the status, and the body is the lines before it with the blank ones
// dropped. A trailing newline after the status is ignored, and a status that is not a number reads
// as 0.
TEST(SplitStatus, PiecesStatusAndBody) {
  struct Case {
    std::string output;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"{\"a\":1}\n200", 200, "{\"a\":1}"},
      {"\n204", 204, ""},
      {"a\n\n\nb\n\n200\n", 200, "a\nb"},
      {"body\nOK", 0, "body"},  // a status that is not a number reads as 0
      {"body\n20x", 0, "body"},
      {"404", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = split_status(c.output);
    ASSERT_TRUE(r) << c.output;
    EXPECT_EQ(r->first, c.status) << c.output;
    EXPECT_EQ(r->second, c.body) << c.output;
  }
  // Output that is empty or only newlines has no status line, so it is an error.
  for (const char* empty : {"", "\n", "\n\n\n"}) {
    EXPECT_EQ(split_status(empty).error(), "empty curl output");
  }
}

}  // namespace
}  // namespace quorvel::runner::client
