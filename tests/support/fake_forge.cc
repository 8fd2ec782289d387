#include "tests/support/fake_forge.h"

#include <httplib.h>
#include <strings.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>

#include <fmt/core.h>

#include "platform/json.h"
#include "tests/support/git_repo.h"

namespace quorvel::testing {
namespace {}  // namespace

// Fills a job with fixed test values; for example id 41 gives name "job41" and claim token
// "claim-41-x9", in repo "ns/app" with a 120 s timeout.
protocol::job_payload runner_job(std::int64_t id, const std::string& commit,
                                 std::vector<std::string> commands) {
  protocol::job_payload j;
  j.job_run_id = id;
  j.job_name = fmt::format("job{}", id);
  j.commit = commit;
  j.commands = std::move(commands);
  j.timeout_seconds = 120;
  j.claim_token = fmt::format("claim-{}-x9", id);
  j.repo_id = "ns/app";
  return j;
}

namespace {

// Group 1 is the job id (a leading minus is allowed), group 2 the suffix and group 3 the artifact
// name; for example "/api/v1/ci/jobs/41/artifacts/out/a.tgz" gives 41, "artifacts/out/a.tgz" and
// "out/a.tgz", while a trailing slash after the id does not match.
const std::regex kJobRoute(R"(^/api/v1/ci/jobs/(-?[0-9]+)(?:/(log|done|artifacts/(.+)))?$)");

void answer(httplib::Response& res, int status, const std::string& body,
            const std::string& content_type = "application/json") {
  res.status = status;
  res.set_content(body, content_type.c_str());
}

void answer_error(httplib::Response& res, int status, const std::string& message) {
  // Error bodies are JSON with the status repeated as code.
  answer(res, status, fmt::format(R"({{"code":{},"message":"{}"}})", status, message));
}

// The request's path and raw query as the client sent them (percent-escapes untouched).
struct Target {
  std::string path, query;
};
Target target_of(const httplib::Request& req) {
  // An empty target falls back to the parsed path, and the query is everything after the first
  // '?'.
  const std::string& target = req.target.empty() ? req.path : req.target;
  size_t q = target.find('?');
  if (q == std::string::npos) return {target, ""};
  return {target.substr(0, q), target.substr(q + 1)};
}

// The first header with this name, compared case-insensitively; null when absent.
const std::string* find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                               std::string_view name) {
  for (const auto& [k, v] : headers) {
    // The lengths are compared first, so strncasecmp compares the whole name and a longer header
    // with the same prefix is not taken.
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), name.size()) == 0) {
      return &v;
    }
  }
  return nullptr;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  const std::string* value = find_header(headers, name);
  return value == nullptr ? std::string() : *value;
}

bool RecordedRequest::has_header(std::string_view name) const {
  return find_header(headers, name) != nullptr;
}

FakeForge::FakeForge(FakeForgeOptions options) : options_(std::move(options)) {
  if (options_.https) {
    server_ =
        std::make_unique<httplib::SSLServer>(options_.cert_file.c_str(), options_.key_file.c_str());
    // A certificate or key that cannot be loaded fails construction instead of a server that never
    // answers.
    if (!server_->is_valid()) throw std::runtime_error("fake forge: bad certificate or key");
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Answers go out at once: with Nagle's rule a response written in two pieces waits for the
  // client's delayed ACK (40 ms per git request and upload).
  server_->set_tcp_nodelay(true);
  // Long polls hold a worker each; give the pool room for several at once.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // One catch-all route per method (a pre-routing handler would run before the body is read).
  auto all = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  // [\s\S]* matches every path, newlines included, so every request reaches dispatch.
  const char* any_path = R"([\s\S]*)";
  server_->Get(any_path, all);
  server_->Post(any_path, all);
  server_->Put(any_path, all);
  server_->Patch(any_path, all);
  server_->Delete(any_path, all);
  server_->Options(any_path, all);
  // A request with neither Content-Length nor chunked encoding has no body; httplib would
  // read one until the connection closes, so answer such requests before it tries.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    dispatch(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // A fixed port that cannot be bound becomes -1; bind_to_any_port yields the chosen port or -1,
  // and both end in the throw below.
  if (options_.port > 0) {
    port_ = server_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1;
  } else {
    port_ = server_->bind_to_any_port("127.0.0.1");
  }
  if (port_ <= 0) throw std::runtime_error("fake forge: cannot bind a port");
  // The constructor spins until the listener runs, so url() can be used as soon as it returns.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeForge::~FakeForge() {
  {
    std::lock_guard lock(mu_);
    // stopping_ is set and waiters woken before the server stops, so long polls and pauses end and
    // the join below does not wait out their timeouts.
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string FakeForge::url() const {
  return fmt::format("{}://127.0.0.1:{}", options_.https ? "https" : "http", port_);
}

std::vector<RecordedRequest> FakeForge::requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, since handler threads keep appending.
  return requests_;
}

std::vector<RecordedRequest> FakeForge::requests_to(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    // Matches the path exactly; the query plays no part.
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeForge::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakeForge::add_job(FakeJob job, bool queued) {
  {
    std::lock_guard lock(mu_);
    // A job with an id already known is replaced, and queuing it again puts its id in the queue a
    // second time.
    if (queued) queue_.push_back(job.id);
    jobs_[job.id] = std::move(job);
  }
  // Wakes any long poll on /jobs/next so a newly queued job is handed out at once.
  cv_.notify_all();
}

void FakeForge::add_job(const protocol::job_payload& job, bool queued) {
  // The payload is stored as compact JSON and later served verbatim by both /jobs/next and GET on
  // the job.
  add_job(FakeJob{job.job_run_id, job.claim_token,
                  json::write_compact(protocol::job_payload_to_json(job))},
          queued);
}

void FakeForge::push_response(const std::string& method, const std::string& path,
                              CannedResponse r) {
  std::lock_guard lock(mu_);
  // Canned responses queue per "METHOD path" and each is used once, in the order pushed.
  canned_[method + " " + path].push_back(std::move(r));
}

void FakeForge::set_fault(const std::string& method, const std::string& path, Fault fault) {
  std::lock_guard lock(mu_);
  // A fault stays for every later request to that method and path until replaced; one key holds
  // one fault.
  faults_[method + " " + path] = fault;
}

bool FakeForge::pause(double seconds) {
  std::unique_lock lock(mu_);
  // Returns true when the full time passed and false when the forge is stopping; the time is
  // truncated to whole milliseconds, so 0.0005 s does not wait.
  return !cv_.wait_for(lock, std::chrono::milliseconds(static_cast<long>(seconds * 1000)),
                       [this] { return stopping_; });
}

std::vector<std::string> FakeForge::logs(std::int64_t job_id) const {
  std::lock_guard lock(mu_);
  auto it = logs_.find(job_id);
  // Log bodies come back in arrival order, empty when the job had none.
  return it == logs_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> FakeForge::done_reports(std::int64_t job_id) const {
  std::lock_guard lock(mu_);
  auto it = done_.find(job_id);
  return it == done_.end() ? std::vector<std::string>{} : it->second;
}

int FakeForge::heartbeats() const {
  std::lock_guard lock(mu_);
  return heartbeats_;
}

void FakeForge::add_file(const std::string& path, std::string content) {
  std::lock_guard lock(mu_);
  files_[path] = std::move(content);
}

std::vector<std::string> FakeForge::artifact_uploads(std::int64_t job_id,
                                                     const std::string& name) const {
  std::lock_guard lock(mu_);
  // Uploads are kept per job id and artifact name, one body per POST.
  auto it = uploads_.find({job_id, name});
  return it == uploads_.end() ? std::vector<std::string>{} : it->second;
}

std::string FakeForge::add_repo(const std::string& repo_id,
                                const std::map<std::string, std::string>& files) {
  // The bare repo and its work tree live under the forge's own temporary directory, and the bare
  // path is what serve_static reads from.
  std::string bare = dir_.path() + "/repos/" + repo_id;
  std::string commit = commit_to_bare_repo(bare, dir_.path() + "/work/" + repo_id, files);
  std::lock_guard lock(mu_);
  repos_[repo_id] = bare;
  return commit;
}

std::string FakeForge::add_repo_symlink(const std::string& repo_id, const std::string& link,
                                        const std::string& target) {
  // The work tree must already exist from an earlier add_repo with this id, or create_symlink
  // throws; the commit then takes in the link with no other file changes.
  std::filesystem::create_symlink(target, dir_.path() + "/work/" + repo_id + "/" + link);
  return add_repo(repo_id, {});
}

std::string FakeForge::repo_dir(const std::string& repo_id) const {
  std::lock_guard lock(mu_);
  auto it = repos_.find(repo_id);
  return it == repos_.end() ? std::string{} : it->second;
}

void FakeForge::record(const httplib::Request& req) {
  RecordedRequest r;
  // The time is from the steady clock, so tests can measure gaps between requests.
  r.time = std::chrono::steady_clock::now();
  r.method = req.method;
  auto [path, query] = target_of(req);
  r.path = std::move(path);
  r.query = std::move(query);
  for (const auto& [k, v] : req.headers) {
    // httplib adds these itself; they did not come from the client.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
      continue;
    }
    r.headers.emplace_back(k, v);
  }
  r.body = req.body;
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
}

std::optional<CannedResponse> FakeForge::take_canned(const std::string& method,
                                                     const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = canned_.find(method + " " + path);
  // A key whose queue has been used up behaves as if nothing was ever pushed.
  if (it == canned_.end() || it->second.empty()) return std::nullopt;
  CannedResponse r = std::move(it->second.front());
  it->second.pop_front();
  return r;
}

void FakeForge::dispatch(const httplib::Request& req, httplib::Response& res) {
  // Recording comes first, so stalled, failed and canned requests are all seen by requests().
  record(req);
  const std::string path = target_of(req).path;
  if (auto canned = take_canned(req.method, path)) {
    // A canned response takes precedence over any fault on the same method and path.
    if (canned->delay_seconds > 0) pause(canned->delay_seconds);
    answer(res, canned->status, canned->body, canned->content_type);
    return;
  }
  Fault fault;
  {
    std::lock_guard lock(mu_);
    if (auto it = faults_.find(req.method + " " + path); it != faults_.end()) fault = it->second;
  }
  // When the forge stops during a stall, no answer is set and the handler returns at once.
  if (fault.stall_seconds > 0 && !pause(fault.stall_seconds)) return;
  if (fault.fail_status != 0) {
    answer_error(res, fault.fail_status, "injected failure");
  } else if (!handle_runner(req, res)) {
    if (path.starts_with("/api/v1/")) {
      handle_api(req, res);
    } else if (!serve_static(req, res)) {
      answer_error(res, 404, "not found");
    }
  }
  // The answer is built first and then sent one byte per pause; for example a 3-byte body with
  // trickle_seconds 0.5 takes about 1.5 s, and a stop aborts it.
  if (fault.trickle_seconds > 0) {
    // The answer as it stands, one byte at a time; a stopping forge cuts it off.
    auto body = std::make_shared<std::string>(std::move(res.body));
    std::string type = res.get_header_value("Content-Type");
    double every = fault.trickle_seconds;
    res.body.clear();
    res.set_content_provider(body->size(), type,
                             [this, body, every](size_t offset, size_t, httplib::DataSink& sink) {
                               if (!pause(every)) return false;
                               return sink.write(body->data() + offset, 1);
                             });
  }
}

bool FakeForge::handle_runner(const httplib::Request& req, httplib::Response& res) {
  const auto [path, query] = target_of(req);
  bool bearer_ok = req.get_header_value("Authorization") == "Bearer " + options_.runner_token;

  if (path == "/api/v1/runners/heartbeat") {
    // Each branch answers and returns true; false is left only for paths that are no runner route.
    if (req.method != "POST") return answer_error(res, 405, "method not allowed"), true;
    if (!bearer_ok) return answer_error(res, 401, "invalid runner token"), true;
    std::lock_guard lock(mu_);
    ++heartbeats_;
    answer(res, 200, "{}");
    return true;
  }
  if (path == "/api/v1/ci/jobs/next") {
    if (req.method != "GET") return answer_error(res, 405, "method not allowed"), true;
    if (!bearer_ok) return answer_error(res, 401, "invalid runner token"), true;
    // Any query containing "wait=true" long-polls up to poll_wait_seconds, ending early when a job
    // is queued or the forge stops; an empty queue then gives 204 with no body.
    bool wait = query.find("wait=true") != std::string::npos;
    std::unique_lock lock(mu_);
    if (wait) {
      cv_.wait_for(lock,
                   std::chrono::milliseconds(static_cast<long>(options_.poll_wait_seconds * 1000)),
                   [this] { return stopping_ || !queue_.empty(); });
    }
    if (queue_.empty()) {
      res.status = 204;
      return true;
    }
    const FakeJob& job = jobs_[queue_.front()];
    queue_.pop_front();
    answer(res, 200, job.payload);
    return true;
  }
  std::smatch m;
  if (!std::regex_match(path, m, kJobRoute)) return false;
  std::int64_t id = 0;
  try {
    // The regex already ensures digits, so only too many digits can fail, and that is answered as
    // an unknown job.
    id = std::stoll(m[1].str());
  } catch (const std::out_of_range&) {
    return answer_error(res, 404, "job not found"), true;
  }
  std::string what = m[2].str();
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return answer_error(res, 404, "job not found"), true;
  // Every job route needs the job's claim token; a missing header and a wrong one both give 403.
  if (!req.has_header("X-Claim-Token") ||
      req.get_header_value("X-Claim-Token") != it->second.claim_token) {
    return answer_error(res, 403, "invalid claim token"), true;
  }
  if (what.empty() && req.method == "GET") {
    answer(res, 200, it->second.payload);
  } else if (what == "log" && req.method == "POST") {
    logs_[id].push_back(req.body);
    answer(res, 200, "{}");
  } else if (what == "done" && req.method == "POST") {
    done_[id].push_back(req.body);
    answer(res, 200, "{}");
  } else if (what.starts_with("artifacts/") && req.method == "POST") {
    uploads_[{id, m[3].str()}].push_back(req.body);
    answer(res, 200, "{}");
  } else {
    // Known suffixes with another method, and GET on log, done or artifacts, all end here.
    answer_error(res, 405, "method not allowed");
  }
  return true;
}

bool FakeForge::serve_static(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  const std::string path = target_of(req).path;
  std::lock_guard lock(mu_);
  // Files added with add_file are looked up first, by exact path.
  if (auto f = files_.find(path); f != files_.end()) {
    answer(res, 200, f->second, "application/octet-stream");
    return true;
  }
  // Paths containing ".." never reach the repos and fall through to dispatch's 404.
  if (path.find("..") != std::string::npos) return false;
  for (const auto& [id, bare] : repos_) {
    std::string prefix = "/" + id + "/";
    if (!path.starts_with(prefix)) continue;
    std::string file = bare + "/" + path.substr(prefix.size());
    // Under a matching repo prefix, a missing file gets a plain-text 404 at once, without trying
    // later repos.
    if (!std::filesystem::is_regular_file(file)) {
      answer(res, 404, "not found\n", "text/plain");
      return true;
    }
    answer(res, 200, read_file(file), "application/octet-stream");
    return true;
  }
  return false;
}

}  // namespace quorvel::testing
