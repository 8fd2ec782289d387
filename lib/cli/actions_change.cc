// Commands on change graphs and single changes: changes, open, change, diff, review, comment.
// CHANGE_ID and GRAPH_ID are used as typed here; "@" means nothing special.
#include <fmt/core.h>

#include "cli/actions.h"
#include "cli/forge_request.h"
#include "cli/printers.h"

namespace quorvel::commands {
namespace {

// The review state the forge expects for a STATE typed on the command line.
std::string review_state(const std::string& state) {
  if (state == "approve") return "approved";
  if (state == "request-changes") return "changes_requested";
  return state;
}

}  // namespace

void changes_list(bool json, const OptionalString& repo) {
  forge_request::show(json, repo, "/changes", printers::graph_list);
}

void open_change(bool json, const OptionalString& repo, const std::string& graph_id) {
  forge_request::Scope s = forge_request::repo_scope(repo);
  forge_request::send(
      s.config, json,
      {"POST", fmt::format("/api/v1/{}/changes/{}/mark-review", s.repo, graph_id), "{}"});
}

void change_show(bool json, const OptionalString& repo, const std::string& change_id) {
  forge_request::show(json, repo, "/change/" + change_id, printers::change_detail);
}

void diff_show(bool json, const OptionalString& repo, const std::string& change_id) {
  forge_request::show(json, repo, fmt::format("/change/{}/diff", change_id), printers::diff);
}

void review_submit(bool json, const OptionalString& repo, const std::string& change_id,
                   const std::string& state) {
  forge_request::Scope s = forge_request::repo_scope(repo);
  forge_request::send(s.config, json,
                      {"POST", fmt::format("/api/v1/{}/change/{}/review", s.repo, change_id),
                       forge_request::body({{"state", review_state(state)}})});
}

void comment_submit(bool json, const OptionalString& repo, const std::string& change_id,
                    const std::string& body) {
  forge_request::Scope s = forge_request::repo_scope(repo);
  forge_request::send(s.config, json,
                      {"POST", fmt::format("/api/v1/{}/change/{}/comment", s.repo, change_id),
                       forge_request::body({{"body", body}, {"file_path", ""}, {"line", 0}})});
}

}  // namespace quorvel::commands
