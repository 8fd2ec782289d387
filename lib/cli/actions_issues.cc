// The issue commands: list and show with their printers, and the four kinds of update.
#include <fmt/core.h>

#include "cli/actions.h"
#include "cli/forge_request.h"
#include "cli/printers.h"
#include "platform/text.h"

namespace quorvel::commands {
namespace {

// Comma-separated tags, each trimmed; empty pieces are dropped, order and duplicates kept.
json::Array split_tags(std::string_view list) {
  // For " bug, ,ui,bug" the pieces trim to "bug", "", "ui" and "bug"; the empty one is dropped,
  // leaving [bug, ui, bug].
  json::Array tags;
  for (std::string_view piece : text::split(list, ',')) {
    if (std::string_view tag = text::trim(piece); !tag.empty()) tags.emplace_back(tag);
  }
  return tags;
}

// `rest` follows the id with no separator, so callers pass it with a leading "/": repo "ns/r", id
// "7" and rest "/state" give "/api/v1/ns/r/issues/7/state".
std::string issue_path(const std::string& repo, const std::string& id, std::string_view rest) {
  return fmt::format("/api/v1/{}/issues/{}{}", repo, id, rest);
}

}  // namespace

void issues_list(bool json, const OptionalString& repo, const OptionalString& state,
                 const OptionalString& change) {
  forge_request::Scope s = forge_request::repo_scope(repo);
  // Without --state only open issues are asked for; the same filter text is handed to the printer
  // below, so the listing shows the state actually queried.
  std::string filter = state.value_or("open");
  std::string query = "state=" + filter;
  // A --change value goes through resolve_change before it is joined to the query string; without
  // one the query holds only the state.
  if (change) query += "&change_id=" + forge_request::resolve_change(*change);
  forge_request::send(s.config, json,
                      {"GET", fmt::format("/api/v1/{}/issues?{}", s.repo, query), ""},
                      [filter](const json::Value& answer, render::Out& out) {
                        printers::issue_list(answer, filter, out);
                      });
}

void issues_show(bool json, const OptionalString& repo, const std::string& id) {
  forge_request::show(json, repo, "/issues/" + id, printers::issue_detail);
}

void issues_create(bool json, const OptionalString& repo, const OptionalString& title,
                   const std::string& body, const OptionalString& change,
                   const OptionalString& file, std::optional<std::int64_t> line,
                   const OptionalString& tags) {
  forge_request::Scope s = forge_request::repo_scope(repo);
  // An absent --change leaves the id empty, and the path choice below looks only at that
  // emptiness, so a change that resolves to "" also posts to the repository-wide path.
  std::string change_id = change ? forge_request::resolve_change(*change) : "";
  json::Array tag_list = tags ? split_tags(*tags) : json::Array{};
  // With change "abc" in repo "ns/r" the issue is posted to /api/v1/ns/r/change/abc/issue,
  // otherwise to /api/v1/ns/r/issues; either way the body carries all six fields, absent ones as
  // "" or 0.
  std::string path = change_id.empty()
                         ? fmt::format("/api/v1/{}/issues", s.repo)
                         : fmt::format("/api/v1/{}/change/{}/issue", s.repo, change_id);
  forge_request::send(s.config, json,
                      {"POST", std::move(path),
                       forge_request::body({{"title", title.value_or("")},
                                            {"body", body},
                                            {"change_id", change_id},
                                            {"file_path", file.value_or("")},
                                            {"line", line.value_or(0)},
                                            {"tags", std::move(tag_list)}})});
}

// Close and reopen post to the same /state endpoint and differ only in the state value sent.
void issues_close(bool json, const OptionalString& repo, const std::string& id) {
  forge_request::Scope s = forge_request::repo_scope(repo);
  forge_request::send(
      s.config, json,
      {"POST", issue_path(s.repo, id, "/state"), forge_request::body({{"state", "closed"}})});
}

void issues_reopen(bool json, const OptionalString& repo, const std::string& id) {
  forge_request::Scope s = forge_request::repo_scope(repo);
  forge_request::send(
      s.config, json,
      {"POST", issue_path(s.repo, id, "/state"), forge_request::body({{"state", "open"}})});
}

void issues_reply(bool json, const OptionalString& repo, const std::string& id,
                  const std::string& body) {
  forge_request::Scope s = forge_request::repo_scope(repo);
  forge_request::send(
      s.config, json,
      {"POST", issue_path(s.repo, id, "/reply"), forge_request::body({{"body", body}})});
}

// Adding a tag sends it in a JSON body, while untag below puts it in the path of a DELETE with an
// empty body.
void issues_tag(bool json, const OptionalString& repo, const std::string& id,
                const std::string& tag) {
  forge_request::Scope s = forge_request::repo_scope(repo);
  forge_request::send(
      s.config, json,
      {"POST", issue_path(s.repo, id, "/tags"), forge_request::body({{"tag", tag}})});
}

void issues_untag(bool json, const OptionalString& repo, const std::string& id,
                  const std::string& tag) {
  forge_request::Scope s = forge_request::repo_scope(repo);
  forge_request::send(s.config, json, {"DELETE", issue_path(s.repo, id, "/tags/" + tag), ""});
}

}  // namespace quorvel::commands
