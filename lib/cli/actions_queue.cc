// The merge queue and CI commands. --change of merge is used as typed ("@" is not resolved).
#include <fmt/core.h>

#include "cli/actions.h"
#include "cli/forge_request.h"
#include "cli/printers.h"

namespace quorvel::commands {
namespace {

// A present --change, even empty, picks the per-change path.
std::string queue_path(const std::string& repo, const std::string& graph_id,
                       const OptionalString& change, std::string_view verb) {
  // With graph "g1", change "c2" and verb "enqueue" this gives
  // /api/v1/ns/r/changes/g1/change/c2/enqueue; without --change it gives
  // /api/v1/ns/r/changes/g1/enqueue.
  if (change)
    return fmt::format("/api/v1/{}/changes/{}/change/{}/{}", repo, graph_id, *change, verb);
  return fmt::format("/api/v1/{}/changes/{}/{}", repo, graph_id, verb);
}

}  // namespace

void merge_enqueue(bool json, const OptionalString& repo, const std::string& graph_id,
                   const OptionalString& change) {
  forge_request::Scope s = forge_request::repo_scope(repo);
  // Enqueue and dequeue both post an empty JSON object; the path alone says what to act on.
  forge_request::send(s.config, json,
                      {"POST", queue_path(s.repo, graph_id, change, "enqueue"), "{}"});
}

void merge_dequeue(bool json, const OptionalString& repo, const std::string& graph_id,
                   const OptionalString& change) {
  forge_request::Scope s = forge_request::repo_scope(repo);
  forge_request::send(s.config, json,
                      {"POST", queue_path(s.repo, graph_id, change, "dequeue"), "{}"});
}

void merge_status(bool json, const OptionalString& repo) {
  forge_request::show(json, repo, "/queue", printers::queue);
}

void ci_status(bool json, const OptionalString& repo) {
  forge_request::show(json, repo, "/ci", printers::ci_runs);
}

void ci_show(bool json, const OptionalString& repo, const std::string& run_id) {
  // Unlike ci_status, no printer is passed here, so the run is shown without printers::ci_runs.
  forge_request::show(json, repo, "/ci/" + run_id);
}

}  // namespace quorvel::commands
