// The command tree of `quorvel`: names, documentation texts, arguments in the order each
// action receives them, and the action bound to every command.
#include "cli/tree.h"

#include <iterator>
#include <utility>

#include "cli/actions.h"
#include "cli/auth.h"

namespace quorvel::commands {
namespace {

using K = Arg::Kind;

Arg option(std::string name, char short_name, std::string metavar, std::string doc) {
  return Arg{K::option, std::move(name), short_name, std::move(metavar), std::move(doc)};
}

Arg positional(std::string metavar, std::string doc, bool required = true) {
  std::string name = metavar;
  return Arg{K::positional, std::move(name), 0, std::move(metavar), std::move(doc), required};
}

Arg json_flag() { return Arg{K::flag, "json", 0, "", "Output machine-readable JSON"}; }

Arg repo_arg() { return option("repo", 0, "NS/REPO", "Repository (namespace/name)"); }

Node command(std::string name, std::string doc, std::vector<Arg> args,
             std::function<void(const Values&)> action) {
  return Node{std::move(name), std::move(doc), std::move(args), {}, std::move(action)};
}

// Children are moved in one by one: a braced list would copy every subtree once more.
template <typename... Children>
Node group(std::string name, std::string doc, Children&&... children) {
  Node node{std::move(name), std::move(doc), {}, {}, nullptr};
  node.children.reserve(sizeof...(children));
  (node.children.push_back(std::forward<Children>(children)), ...);
  return node;
}

// The commands that take --json, --repo and then their own positionals (all texts).
Node repo_command(std::string name, std::string doc, std::vector<Arg> own,
                  std::function<void(const Values&, bool, const OptText&)> action) {
  std::vector<Arg> args = {json_flag(), repo_arg()};
  args.insert(args.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  return command(
      std::move(name), std::move(doc), std::move(args),
      [action = std::move(action)](const Values& v) { action(v, v.flag("json"), v.opt("repo")); });
}

Node build() {
  const Arg issue_id = positional("ID", "Issue ID");
  const Arg tag = positional("TAG", "Tag name");
  const Arg graph_id = positional("GRAPH_ID", "Graph ID");
  const Arg change_id = positional("CHANGE_ID", "Change ID");

  Node auth = group(
      "auth", "Authentication commands",
      command("setup", "Configure forge credentials",
              {option("server", 's', "NAME", "Server name (e.g. 'quorvel', 'work')")},
              [](const Values& v) { auth_setup(v.opt("server")); }),
      command("whoami", "Show current user", {json_flag()},
              [](const Values& v) { auth_whoami(v.flag("json")); }),
      command("servers", "List configured servers", {}, [](const Values&) { auth_servers(); }));

  Node repo =
      group("repo", "Manage repositories",
            command("list", "List repositories in a namespace",
                    {json_flag(), positional("NAMESPACE", "Namespace to list repos for", false)},
                    [](const Values& v) { repo_list(v.flag("json"), v.opt("NAMESPACE")); }),
            command("create", "Create a new repository",
                    {json_flag(), option("namespace", 'n', "NS", "Namespace"),
                     positional("NAME", "Repository name"),
                     option("description", 'd', "DESC", "Description"),
                     option("visibility", 'v', "VIS", "Visibility (public|private|contributors)")},
                    [](const Values& v) {
                      repo_create(v.flag("json"), v.opt("namespace"), v.text("NAME"),
                                  v.opt("description"), v.opt("visibility"));
                    }));

  Arg line = option("line", 'l', "LINE", "Line number for inline issue");
  line.integer = true;
  Node issues = group(
      "issues", "Issue tracker commands",
      repo_command(
          "list", "List issues for a repository",
          {option("state", 's', "STATE", "Filter by state (open|closed)"),
           option("change", 'c', "CHANGE_ID", "Filter by change ID (use @ for current jj change)")},
          [](const Values& v, bool j, const OptText& r) {
            issues_list(j, r, v.opt("state"), v.opt("change"));
          }),
      repo_command(
          "show", "Show issue detail", {issue_id},
          [](const Values& v, bool j, const OptText& r) { issues_show(j, r, v.text("ID")); }),
      repo_command(
          "create", "Create a new issue",
          {option("title", 't', "TITLE", "Issue title (auto-generated if omitted)"),
           positional("BODY", "Issue body"),
           option("change", 'c', "CHANGE_ID", "Attach to a change (use @ for current jj change)"),
           option("file", 'f', "PATH", "File path for inline issue"), line,
           option("tags", 0, "TAGS", "Comma-separated tags")},
          [](const Values& v, bool j, const OptText& r) {
            issues_create(j, r, v.opt("title"), v.text("BODY"), v.opt("change"), v.opt("file"),
                          v.integer("line"), v.opt("tags"));
          }),
      repo_command(
          "close", "Close an issue", {issue_id},
          [](const Values& v, bool j, const OptText& r) { issues_close(j, r, v.text("ID")); }),
      repo_command(
          "reopen", "Reopen a closed issue", {issue_id},
          [](const Values& v, bool j, const OptText& r) { issues_reopen(j, r, v.text("ID")); }),
      repo_command("reply", "Reply to an issue", {issue_id, positional("BODY", "Reply body")},
                   [](const Values& v, bool j, const OptText& r) {
                     issues_reply(j, r, v.text("ID"), v.text("BODY"));
                   }),
      repo_command("tag", "Add a tag to an issue", {issue_id, tag},
                   [](const Values& v, bool j, const OptText& r) {
                     issues_tag(j, r, v.text("ID"), v.text("TAG"));
                   }),
      repo_command("untag", "Remove a tag from an issue", {issue_id, tag},
                   [](const Values& v, bool j, const OptText& r) {
                     issues_untag(j, r, v.text("ID"), v.text("TAG"));
                   }));

  Node merge =
      group("merge", "Merge queue commands",
            repo_command("enqueue", "Enqueue a graph (or specific change) for merging",
                         {graph_id, option("change", 0, "CHANGE_ID", "Specific change to enqueue")},
                         [](const Values& v, bool j, const OptText& r) {
                           merge_enqueue(j, r, v.text("GRAPH_ID"), v.opt("change"));
                         }),
            repo_command("dequeue", "Dequeue a graph (or specific change) from the merge queue",
                         {graph_id, option("change", 0, "CHANGE_ID", "Specific change to dequeue")},
                         [](const Values& v, bool j, const OptText& r) {
                           merge_dequeue(j, r, v.text("GRAPH_ID"), v.opt("change"));
                         }),
            repo_command("status", "Show merge queue status", {},
                         [](const Values&, bool j, const OptText& r) { merge_status(j, r); }));

  Node ci = group("ci", "CI commands",
                  repo_command("status", "List CI runs for a repository", {},
                               [](const Values&, bool j, const OptText& r) { ci_status(j, r); }),
                  repo_command("show", "Show CI run detail", {positional("RUN_ID", "CI run ID")},
                               [](const Values& v, bool j, const OptText& r) {
                                 ci_show(j, r, v.text("RUN_ID"));
                               }));

  return group(
      "quorvel", "Quorvel \u2014 a personal code forge for jj",
      command("push", "Push changes to the forge", {}, [](const Values&) { push_hint(); }),
      repo_command(
          "open", "Open a draft change for review", {graph_id},
          [](const Values& v, bool j, const OptText& r) { open_change(j, r, v.text("GRAPH_ID")); }),
      repo_command("review", "Submit a review on a change",
                   {change_id, positional("STATE", "Review state (approve|request-changes)")},
                   [](const Values& v, bool j, const OptText& r) {
                     review_submit(j, r, v.text("CHANGE_ID"), v.text("STATE"));
                   }),
      repo_command("comment", "Add a comment to a change (legacy, use 'issues create' instead)",
                   {change_id, positional("BODY", "Comment body")},
                   [](const Values& v, bool j, const OptText& r) {
                     comment_submit(j, r, v.text("CHANGE_ID"), v.text("BODY"));
                   }),
      std::move(issues), std::move(merge), std::move(ci), std::move(repo), std::move(auth),
      repo_command("changes", "List change graphs for a repository", {},
                   [](const Values&, bool j, const OptText& r) { changes_list(j, r); }),
      repo_command("change", "Show change detail", {change_id},
                   [](const Values& v, bool j, const OptText& r) {
                     change_show(j, r, v.text("CHANGE_ID"));
                   }),
      repo_command(
          "diff", "Show diff for a change", {change_id},
          [](const Values& v, bool j, const OptText& r) { diff_show(j, r, v.text("CHANGE_ID")); }),
      command("describe", "Show tool manifest", {json_flag()},
              [](const Values& v) { describe(v.flag("json")); }));
}

}  // namespace

const Node& main_cmd() {
  // Never destroyed: the tree serves until the program ends, and taking it apart at exit
  // would only add to every run's time.
  static const Node* const tree = new Node(build());
  return *tree;
}

}  // namespace quorvel::commands
