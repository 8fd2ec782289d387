// `describe` and `push`: the two commands that work without a server, a configuration file
// or a jj working copy.
#include <fmt/core.h>

#include <string>

#include "cli/actions.h"
#include "cli/commands.h"
#include "cli/render.h"
#include "common/protocol.h"

namespace quorvel::commands {
namespace {

protocol::tool_param required(std::string name, std::string description) {
  return {std::move(name), "string", true, std::move(description)};
}

protocol::tool_param optional(std::string name, std::string description) {
  return {std::move(name), "string", false, std::move(description)};
}

protocol::tool_manifest build_manifest() {
  const std::string kMutation = "mutation_response";
  const protocol::tool_param issue_id = required("id", "Issue ID");
  const protocol::tool_param change_id = required("change_id", "Change ID");
  return {
      "quorvel",
      version,
      {
          {"auth whoami", "Show current user", {}, "whoami_response"},
          {"repo list",
           "List repositories",
           {optional("namespace", "Namespace (auto-detected from config)")},
           "repo_summary[]"},
          {"repo create",
           "Create a repository",
           {required("name", "Repository name"), optional("namespace", "Namespace"),
            optional("description", "Description"),
            optional("visibility", "public|private|contributors")},
           kMutation},
          {"changes",
           "List change graphs",
           {optional("repo", "NS/REPO (auto-detected)")},
           "graph_list_item[]"},
          {"change",
           "Show change detail",
           {change_id, optional("repo", "NS/REPO")},
           "change_detail"},
          {"diff", "Show diff for a change", {change_id}, "diff"},
          {"review",
           "Submit a review",
           {change_id, required("state", "approve|request-changes")},
           kMutation},
          {"comment",
           "Add a comment (legacy)",
           {change_id, required("body", "Comment body")},
           kMutation},
          {"issues list",
           "List issues",
           {optional("state", "open|closed (default: open)")},
           "issue_summary[]"},
          {"issues show", "Show issue detail", {issue_id}, "issue_detail_response"},
          {"issues create",
           "Create an issue",
           {required("body", "Issue body"), optional("title", "Issue title"),
            optional("change", "Attach to change ID"), optional("tags", "Comma-separated tags")},
           kMutation},
          {"issues close", "Close an issue", {issue_id}, kMutation},
          {"issues reopen", "Reopen an issue", {issue_id}, kMutation},
          {"issues reply",
           "Reply to an issue",
           {issue_id, required("body", "Reply body")},
           kMutation},
          {"issues tag", "Tag an issue", {issue_id, required("tag", "Tag name")}, kMutation},
          {"issues untag",
           "Remove tag from issue",
           {issue_id, required("tag", "Tag name")},
           kMutation},
          {"merge enqueue",
           "Enqueue for merging",
           {required("graph_id", "Graph ID"), optional("change", "Specific change ID")},
           kMutation},
          {"merge dequeue",
           "Dequeue from merge queue",
           {required("graph_id", "Graph ID")},
           kMutation},
          {"merge status", "Show merge queue", {}, "queue_entry_summary[]"},
          {"ci status", "List CI runs", {}, "ci_run_summary[]"},
          {"ci show", "Show CI run detail", {required("run_id", "CI run ID")}, "ci_run_detail"},
      },
  };
}

// The listing is fixed text (not derived from the tree); the first entry's command part is one
// byte shorter than the column and keeps two blanks before its description.
constexpr const char* kListing[] = {
    "  auth setup [--server N]  Configure credentials for a server",
    "  auth whoami             Show current user",
    "  auth servers            List configured servers",
    "  repo list [NAMESPACE]   List repositories",
    "  repo create NAME        Create a repository",
    "  changes                 List change graphs",
    "  open GRAPH_ID           Open a draft change for review",
    "  change CHANGE_ID        Show change detail",
    "  diff CHANGE_ID          Show diff",
    "  review CID STATE        Submit review (approve|request-changes)",
    "  comment CID BODY        Add comment (legacy)",
    "  issues list [-s STATE]  List issues",
    "  issues show ID          Show issue detail",
    "  issues create BODY      Create issue [-c CID] [-t TITLE]",
    "  issues close ID         Close issue",
    "  issues reopen ID        Reopen issue",
    "  issues reply ID BODY    Reply to issue",
    "  issues tag ID TAG       Add tag",
    "  issues untag ID TAG     Remove tag",
    "  merge enqueue GID       Enqueue for merging",
    "  merge dequeue GID       Dequeue from merge queue",
    "  merge status            Show merge queue",
    "  ci status               List CI runs",
    "  ci show RUN_ID          Show CI run detail",
    "  describe [--json]       Tool manifest",
};

// The fixed description of the client's forge commands for tools, built once.
const protocol::tool_manifest& cli_manifest() {
  static const protocol::tool_manifest manifest = build_manifest();
  return manifest;
}

std::string describe_text() {
  std::string out =
      fmt::format("quorvel {} \u2014 a personal code forge for jj\n\nCommands:\n", version);
  for (const char* line : kListing) {
    out += line;
    out += '\n';
  }
  return out;
}

std::string describe_json() {
  return render::pretty(protocol::tool_manifest_to_json(cli_manifest()));
}

std::string push_hint_text() {
  return "Use 'jj git push' with a quorvel:// remote.\n"
         "The forge hook will automatically create change graphs.\n";
}

}  // namespace

void describe(bool json) { render::write(json ? describe_json() : describe_text()); }

void push_hint() { render::write(push_hint_text()); }

}  // namespace quorvel::commands
