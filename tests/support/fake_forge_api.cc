// The signed client API of the fake forge: every request is verified like the real forge
// does it, then answered from a table of canned answers.
#include <httplib.h>

#include <cctype>

#include "common/signing.h"
#include "platform/calendar.h"
#include "tests/support/fake_forge.h"

namespace quorvel::testing {
namespace {

// Sets the status and body together, with JSON as the default content type.
void reply(httplib::Response& res, int status, const std::string& body,
           const std::string& content_type = "application/json") {
  res.status = status;
  res.set_content(body, content_type);
}

// Escapes only double quotes and backslashes, which is enough for the fixed messages and verifier
// errors put in the JSON string here; a message such as bad "x" becomes bad \"x\".
std::string error_body(int code, const std::string& message) {
  std::string escaped;
  for (char c : message) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + escaped + "\"}";
}

}  // namespace

void FakeForge::set_api_response(const std::string& method, const std::string& path,
                                 CannedResponse r) {
  std::lock_guard lock(mu_);
  // The key is the same "METHOD path" string that handle_api looks up. A later call for the same
  // route replaces the earlier answer instead of queueing behind it.
  api_answers_[method + " " + path] = std::move(r);
}

std::vector<std::string> FakeForge::api_rejections() const {
  std::lock_guard lock(mu_);
  return api_rejections_;
}

void FakeForge::handle_api(const httplib::Request& req, httplib::Response& res) {
  // The raw target is preferred so the verifier sees the path and query exactly as the client
  // signed them. The query is split at the first '?' and passed without the '?'.
  const std::string& target = req.target.empty() ? req.path : req.target;
  size_t q = target.find('?');
  std::string path = target.substr(0, q);
  std::string query = q == std::string::npos ? "" : target.substr(q + 1);

  // A forge server sees header names case-insensitively: hand the verifier lower-case names.
  signing::HeaderList headers;
  for (const auto& [k, v] : req.headers) {
    // These entries describe the connection and are filed among the headers by the server library;
    // the client never sent or signed them.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
      continue;
    }
    std::string name;
    for (char c : k) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers.emplace_back(name, v);
  }
  std::string authorization = req.get_header_value("Authorization");
  std::string failure;
  // The checks run in order: parse the header, match the key id, then verify the signature against
  // the current time. The first failure's text is both recorded and sent back in the 401 body.
  auto parsed = signing::parse_authorization(authorization);
  if (!parsed) {
    failure = "parse error: " + parsed.error();
  } else if (parsed->access_key_id != kApiKeyId) {
    failure = "unknown access key";
  } else if (auto ok = signing::verify_request(kApiSecret, req.method, path, query, headers,
                                               req.body, authorization, calendar::now());
             !ok) {
    failure = ok.error();
  }
  if (!failure.empty()) {
    {
      std::lock_guard lock(mu_);
      api_rejections_.push_back(failure);
    }
    reply(res, 401, error_body(401, failure));
    return;
  }

  CannedResponse answer;
  {
    std::lock_guard lock(mu_);
    // An answer from the table wins over the built-in user answer, so set_api_response can replace
    // GET /api/v1/user.
    auto it = api_answers_.find(req.method + " " + path);
    if (it != api_answers_.end()) {
      answer = it->second;
    } else if (req.method == "GET" && path == "/api/v1/user") {
      answer.body =
          R"({"username":"tester","display_name":"Test User","email":"tester@example.org",)"
          R"("is_admin":false})";
    } else {
      answer.status = 404;
      answer.body = error_body(404, "not found");
    }
  }
  if (answer.delay_seconds > 0) {
    // The wait ends early once stopping_ is set, so a long delay does not hold up the forge's
    // shutdown.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(static_cast<long>(answer.delay_seconds * 1000)),
                 [this] { return stopping_; });
  }
  res.status = answer.status;
  // When both the body and the content type are empty, nothing is set and only the status goes
  // out.
  if (!answer.body.empty() || !answer.content_type.empty()) {
    res.set_content(answer.body, answer.content_type);
  }
}

}  // namespace quorvel::testing
