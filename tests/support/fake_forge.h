// A forge server for tests: HTTP or HTTPS on 127.0.0.1 with a random port, served from a
// background thread. It records every request, serves the runner endpoints (job queue with
// long poll, logs, done reports, heartbeats, artifacts), bare git repositories over git's
// dumb HTTP protocol, and hands every other /api/v1/ request to handle_api.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/protocol.h"
#include "tests/support/subprocess.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace quorvel::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // raw, without the '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point time;  // arrival
  // The first header with this name, compared case-insensitively; empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct FakeForgeOptions {
  bool https = false;
  std::string cert_file, key_file;  // PEM files, for https
  int port = 0;                     // 0: a random free port
  std::string runner_token = "runner-token";
  // How long an empty long poll (wait=true) waits before answering 204.
  double poll_wait_seconds = 0.3;
};

// A job as the forge holds it: the JSON text it serves, with the id and claim token that
// guard its endpoints.
struct FakeJob {
  std::int64_t id = 0;
  std::string claim_token;
  std::string payload;  // the JSON body served by the poll and the fetch
};

// A canned answer that replaces the built-in behaviour of a runner endpoint.
struct CannedResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  double delay_seconds = 0;  // wait this long before answering
};

// A lasting misbehaviour of one route, for forges that stall, trickle or fail.
struct Fault {
  double stall_seconds = 0;    // wait this long before answering at all
  double trickle_seconds = 0;  // then send the answer's body one byte per this many seconds
  int fail_status = 0;         // answer this status with a short body instead (0: the usual answer)
};

// Job `id` of ns/app at `commit`, named "job<id>" with the claim token "claim-<id>-x9",
// running `commands` within 120 s.
protocol::job_payload runner_job(std::int64_t id, const std::string& commit,
                                 std::vector<std::string> commands);

class FakeForge {
 public:
  explicit FakeForge(FakeForgeOptions options = {});
  ~FakeForge();
  FakeForge(const FakeForge&) = delete;
  FakeForge& operator=(const FakeForge&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT" (or https), no trailing slash
  int port() const { return port_; }
  const FakeForgeOptions& options() const { return options_; }

  // Every request so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Requests whose path equals `path`, in arrival order.
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  void clear_requests();

  // ---- runner side ----
  // Makes the job known (fetchable by id with its claim token) and, when `queued`, hands it
  // to the next long poll.
  void add_job(FakeJob job, bool queued = true);
  // As above, for `job` in its own JSON form.
  void add_job(const protocol::job_payload& job, bool queued = true);
  // Queues an answer for the next request to `method` + `path` (path without query);
  // answers queued for the same route are used in order, then the built-in behaviour.
  void push_response(const std::string& method, const std::string& path, CannedResponse r);
  // From now on every request to `method` + `path` (path without query) meets `fault`, after
  // it has been recorded; canned answers come first. A default Fault ends it.
  void set_fault(const std::string& method, const std::string& path, Fault fault);
  // Bodies of the log uploads for a job, in arrival order.
  std::vector<std::string> logs(std::int64_t job_id) const;
  // Bodies of the done reports for a job, in arrival order.
  std::vector<std::string> done_reports(std::int64_t job_id) const;
  int heartbeats() const;
  // Serves `content` at GET `path` (for artifact downloads).
  void add_file(const std::string& path, std::string content);
  // Bodies of artifact uploads, keyed by (job id, name).
  std::vector<std::string> artifact_uploads(std::int64_t job_id, const std::string& name) const;

  // ---- git repositories over dumb HTTP ----
  // Creates a bare repository served at url() + "/" + repo_id, with one commit holding
  // `files` (path -> content; a path ending in ".sh" is made executable). Returns the
  // commit id. Calling it again for the same id adds a commit on top.
  std::string add_repo(const std::string& repo_id, const std::map<std::string, std::string>& files);
  // Adds a commit on top of repo_id's (which must exist) holding a symbolic link `link` that
  // points at `target`. Returns the commit id.
  std::string add_repo_symlink(const std::string& repo_id, const std::string& link,
                               const std::string& target);
  // The bare repository directory behind repo_id.
  std::string repo_dir(const std::string& repo_id) const;

  // ==== signed API (owned by the client side; defined in fake_forge_api.cc) ====
  // Answers every /api/v1/ request that is not a runner endpoint: it checks the request's
  // signature with the forge's verifier (401 {"code":401,"message":...} on failure), then
  // answers from the API table (404 for a route without an answer).
  void handle_api(const httplib::Request& req, httplib::Response& res);
  // The access key the forge accepts.
  static constexpr const char* kApiKeyId = "AKTESTKEY";
  static constexpr const char* kApiSecret = "test-secret-key";
  // Answers `method` + `path` (path as sent, without query) with `r` from now on. GET
  // /api/v1/user answers a fixed user until replaced.
  void set_api_response(const std::string& method, const std::string& path, CannedResponse r);
  // Signature verification errors of the rejected API requests, in arrival order.
  std::vector<std::string> api_rejections() const;

 private:
  std::map<std::string, CannedResponse> api_answers_;  // "METHOD path"; guarded by mu_
  std::vector<std::string> api_rejections_;            // guarded by mu_

 public:
  // ==== end of signed API ====

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res);
  bool handle_runner(const httplib::Request& req, httplib::Response& res);
  bool serve_static(const httplib::Request& req, httplib::Response& res);
  void record(const httplib::Request& req);
  std::optional<CannedResponse> take_canned(const std::string& method, const std::string& path);
  // Waits `seconds`, or less when the forge stops; false when it stopped.
  bool pause(double seconds);

  FakeForgeOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  TempDir dir_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // signalled on a new queued job and on shutdown
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::deque<std::int64_t> queue_;
  std::map<std::int64_t, FakeJob> jobs_;
  std::map<std::string, std::deque<CannedResponse>> canned_;
  std::map<std::string, Fault> faults_;  // "METHOD path"
  std::map<std::int64_t, std::vector<std::string>> logs_, done_;
  std::map<std::pair<std::int64_t, std::string>, std::vector<std::string>> uploads_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> repos_;  // repo id -> bare directory
  int heartbeats_ = 0;
};

}  // namespace quorvel::testing
