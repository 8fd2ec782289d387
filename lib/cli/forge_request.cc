/*
 * Runs the single HTTP request of a forge command. repo_scope and resolve_change gather the
 * configuration, repository and change; send wraps the request in one scheduler run; the coroutine
 * passes the answer to handle_result or to the command's printer.
 */
#include "cli/forge_request.h"

#include <fmt/core.h>

#include <utility>

#include "cli/api_client.h"
#include "cli/commands.h"
#include "cli/render.h"
#include "platform/async/task.h"

namespace quorvel::commands::forge_request {
namespace {

// The coroutine owns copies of everything it uses: it outlives none of them, but the
// scheduler may resume it after the caller's temporaries would be gone.
async::Task<void> request_and_print(config::Config config, bool json, Call call, Printer printer) {
  Result<json::Value, HttpError> result = co_await api_client::request(
      std::move(config), std::move(call.method), std::move(call.path), std::move(call.body));
  if (!result || json || !printer) {
    handle_result(json, result);
  } else {
    render::Out out;
    printer(*result, out);
  }
}

}  // namespace

Scope repo_scope(const OptionalString& repo) {
  config::Config config = require_config();
  // The configuration comes first, so an unconfigured client exits before resolve_repo can run jj.
  std::string resolved = resolve_repo(repo);
  return {std::move(config), std::move(resolved)};
}

std::string resolve_change(const std::string& change) {
  if (change != "@") return change;
  std::optional<std::string> detected = detect_change_id();
  if (!detected) fail_exit("Error: Cannot detect change ID. Are you in a jj repo?\n");
  return *detected;
}

void send(const config::Config& config, bool json, Call call, Printer printer) {
  // async::run drives the coroutine to its end before returning. The config is copied because the
  // coroutine takes it by value.
  async::run(request_and_print(config, json, std::move(call), std::move(printer)));
}

void show(bool json, const OptionalString& repo, std::string_view rest, Printer printer) {
  Scope s = repo_scope(repo);
  // `rest` is appended with no separator: repo "ns/r" and rest "/issues" give
  // "/api/v1/ns/r/issues".
  send(s.config, json, {"GET", fmt::format("/api/v1/{}{}", s.repo, rest), ""}, std::move(printer));
}

std::string body(json::Object members) {
  return json::write_compact(json::Value(std::move(members)));
}

}  // namespace quorvel::commands::forge_request
