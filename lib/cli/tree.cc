// The command tree of `quorvel`: names, documentation texts, arguments in the order each
// action receives them, the action bound to every command, and what `describe` says of it
// (its line in the listing and its entry in the manifest). A new command is added here only.
#include "cli/tree.h"

#include <iterator>
#include <string_view>
#include <utility>

#include "cli/actions.h"
#include "cli/auth.h"

namespace quorvel::commands {
namespace {

using K = Arg::Kind;

Arg option(std::string name, char short_name, std::string metavar, std::string doc) {
  // The short letter 0 is what options without a one-letter form pass, as --repo does.
  return Arg{K::option, std::move(name), short_name, std::move(metavar), std::move(doc)};
}

Arg positional(std::string metavar, std::string doc, bool required = true) {
  // `name` is copied out of `metavar` before either is moved, so a positional's name and its
  // metavar are the same text. Actions look the value up by that text, as v.text("ID") does for
  // positional("ID", ...). `required` defaults to true; only repo list's NAMESPACE passes false.
  std::string name = metavar;
  return Arg{K::positional, std::move(name), 0, std::move(metavar), std::move(doc), required};
}

// The flag is named "json", has no short letter and an empty metavar; every action that takes it
// reads it with v.flag("json").
Arg json_flag() { return Arg{K::flag, "json", 0, "", "Output machine-readable JSON"}; }

// repo_command's wrapper reads this option with v.opt("repo") and hands the result to its action.
Arg repo_arg() { return option("repo", 0, "NS/REPO", "Repository (namespace/name)"); }

Node command(std::string name, std::string doc, std::vector<Arg> args,
             std::function<void(const Values&)> action, Described (*described)() = nullptr) {
  // The children list is left empty and `described` may be null: "push" is built without one.
  return Node{std::move(name), std::move(doc), std::move(args), {}, std::move(action), described};
}

// Children are moved in one by one: a braced list would copy every subtree once more.
template <typename... Children>
Node group(std::string name, std::string doc, Children&&... children) {
  // Groups carry no arguments and a null action; only their children run anything.
  Node node{std::move(name), std::move(doc), {}, {}, nullptr};
  // Reserving exactly sizeof...(children) slots means no push_back reallocates and moves the
  // earlier subtrees again.
  node.children.reserve(sizeof...(children));
  (node.children.push_back(std::forward<Children>(children)), ...);
  return node;
}

// The commands that take --json, --repo and then their own positionals (all texts).
Node repo_command(std::string name, std::string doc, std::vector<Arg> own,
                  std::function<void(const Values&, bool, const OptionalString&)> action,
                  Described (*described)() = nullptr) {
  // --json and --repo always come first, so for example "issues reply" ends up with json, repo,
  // ID, BODY.
  std::vector<Arg> args = {json_flag(), repo_arg()};
  // Move iterators take over the Args of `own`, a by-value parameter that is not read again,
  // instead of copying them.
  args.insert(args.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  // The wrapper reads --json and --repo once and passes them in. Every action lambda below
  // therefore takes (v, j, r) and reads only its own arguments from v.
  return command(
      std::move(name), std::move(doc), std::move(args),
      [action = std::move(action)](const Values& v) { action(v, v.flag("json"), v.opt("repo")); },
      described);
}

// `node`, put at `place` among its siblings by `describe`. Hands the same node on, so that
// group() moves it only once.
Node&& describe_at(int place, Node&& node) {
  // Only the place is set here; the node's position among its siblings, and so the help order,
  // stays as written.
  node.describe_place = place;
  return std::move(node);
}

// These take views, and every name and doc passed to them below is a string literal.
constexpr ToolParam required(std::string_view name, std::string_view doc) {
  return {name, true, doc};
}
constexpr ToolParam optional(std::string_view name, std::string_view doc) {
  return {name, false, doc};
}

// The third ToolEntry field shared by every command that changes state: repo and issue creation,
// close, reopen, reply, tag, untag, enqueue, dequeue, review and comment.
constexpr std::string_view kMutation = "mutation_response";
// Shared by the manifest entries of issues show, close, reopen, reply, tag and untag.
constexpr ToolParam kIssueParam = required("id", "Issue ID");
// Shared by review, comment, change and diff.
constexpr ToolParam kChangeParam = required("change_id", "Change ID");

Node build() {
  // The positionals used by several commands are built once and copied into each one, since they
  // are const. Their metavars are also the keys the actions read: "ID", "TAG", "GRAPH_ID",
  // "CHANGE_ID".
  const Arg issue_id = positional("ID", "Issue ID");
  const Arg tag = positional("TAG", "Tag name");
  const Arg graph_id = positional("GRAPH_ID", "Graph ID");
  const Arg change_id = positional("CHANGE_ID", "Change ID");

  // The auth commands take no --repo, so they are built with command() instead of repo_command(),
  // and each action gets its values directly.
  Node auth =
      group("auth", "Authentication commands",
            command(
                "setup", "Configure forge credentials",
                {option("server", 's', "NAME", "Server name (e.g. 'quorvel', 'work')")},
                [](const Values& v) { auth_setup(v.opt("server")); },
                [] {
                  // A Described may hold only a Listing, the synopsis and then the summary of
                  // describe's line; setup, like servers, has no manifest entry.
                  return Described{Listing{"[--server N]", "Configure credentials for a server"}};
                }),
            command(
                "whoami", "Show current user", {json_flag()},
                [](const Values& v) { auth_whoami(v.flag("json")); },
                [] {
                  // whoami is the only auth command with a manifest entry.
                  return Described{Listing{"", "Show current user"},
                                   ToolEntry{"Show current user", {}, "whoami_response"}};
                }),
            command(
                "servers", "List configured servers", {}, [](const Values&) { auth_servers(); },
                [] {
                  return Described{Listing{"", "List configured servers"}};
                }));

  // repo list and create take --json, but they name a namespace rather than --repo, so they too
  // use command().
  Node repo = group(
      "repo", "Manage repositories",
      command(
          "list", "List repositories in a namespace",
          {json_flag(), positional("NAMESPACE", "Namespace to list repos for", false)},
          [](const Values& v) { repo_list(v.flag("json"), v.opt("NAMESPACE")); },
          [] {
            return Described{
                Listing{"[NAMESPACE]", "List repositories"},
                ToolEntry{"List repositories",
                          {optional("namespace", "Namespace (auto-detected from config)")},
                          "repo_summary[]"}};
          }),
      command(
          "create", "Create a new repository",
          {json_flag(), option("namespace", 'n', "NS", "Namespace"),
           positional("NAME", "Repository name"), option("description", 'd', "DESC", "Description"),
           option("visibility", 'v', "VIS", "Visibility (public|private|contributors)")},
          [](const Values& v) {
            // The values reach repo_create in the same order as the Args above: namespace, NAME,
            // description, visibility.
            repo_create(v.flag("json"), v.opt("namespace"), v.text("NAME"), v.opt("description"),
                        v.opt("visibility"));
          },
          [] {
            return Described{
                Listing{"NAME", "Create a repository"},
                ToolEntry{"Create a repository",
                          {required("name", "Repository name"), optional("namespace", "Namespace"),
                           optional("description", "Description"),
                           optional("visibility", "public|private|contributors")},
                          kMutation}};
          }));

  // `line` is built outside the list because option() has no parameter for `integer`. The flag is
  // set first, and the value is then read with v.integer("line") in issues create.
  Arg line = option("line", 'l', "LINE", "Line number for inline issue");
  line.integer = true;
  Node issues = group(
      "issues", "Issue tracker commands",
      repo_command(
          "list", "List issues for a repository",
          {option("state", 's', "STATE", "Filter by state (open|closed)"),
           option("change", 'c', "CHANGE_ID", "Filter by change ID (use @ for current jj change)")},
          [](const Values& v, bool j, const OptionalString& r) {
            // --state and --change are both optional and are read with opt(); either may be
            // absent.
            issues_list(j, r, v.opt("state"), v.opt("change"));
          },
          [] {
            // The manifest entry offers only the state filter, with open as its default.
            return Described{Listing{"[-s STATE]", "List issues"},
                             ToolEntry{"List issues",
                                       {optional("state", "open|closed (default: open)")},
                                       "issue_summary[]"}};
          }),
      repo_command(
          "show", "Show issue detail", {issue_id},
          [](const Values& v, bool j, const OptionalString& r) { issues_show(j, r, v.text("ID")); },
          [] {
            return Described{
                Listing{"ID", "Show issue detail"},
                ToolEntry{"Show issue detail", {kIssueParam}, "issue_detail_response"}};
          }),
      repo_command(
          "create", "Create a new issue",
          {option("title", 't', "TITLE", "Issue title (auto-generated if omitted)"),
           positional("BODY", "Issue body"),
           option("change", 'c', "CHANGE_ID", "Attach to a change (use @ for current jj change)"),
           option("file", 'f', "PATH", "File path for inline issue"), line,
           option("tags", 0, "TAGS", "Comma-separated tags")},
          [](const Values& v, bool j, const OptionalString& r) {
            // Every value except BODY may be absent; title, change, file and tags come through
            // opt() and line through integer().
            issues_create(j, r, v.opt("title"), v.text("BODY"), v.opt("change"), v.opt("file"),
                          v.integer("line"), v.opt("tags"));
          },
          [] {
            return Described{
                Listing{"BODY", "Create issue [-c CID] [-t TITLE]"},
                ToolEntry{"Create an issue",
                          {required("body", "Issue body"), optional("title", "Issue title"),
                           optional("change", "Attach to change ID"),
                           optional("tags", "Comma-separated tags")},
                          kMutation}};
          }),
      repo_command(
          "close", "Close an issue", {issue_id},
          [](const Values& v, bool j, const OptionalString& r) {
            // close, reopen, reply, tag and untag all hand the issue id on as the text typed for
            // ID.
            issues_close(j, r, v.text("ID"));
          },
          [] {
            return Described{Listing{"ID", "Close issue"},
                             ToolEntry{"Close an issue", {kIssueParam}, kMutation}};
          }),
      repo_command(
          "reopen", "Reopen a closed issue", {issue_id},
          [](const Values& v, bool j, const OptionalString& r) {
            issues_reopen(j, r, v.text("ID"));
          },
          [] {
            return Described{Listing{"ID", "Reopen issue"},
                             ToolEntry{"Reopen an issue", {kIssueParam}, kMutation}};
          }),
      repo_command(
          "reply", "Reply to an issue", {issue_id, positional("BODY", "Reply body")},
          [](const Values& v, bool j, const OptionalString& r) {
            // Both positionals are required texts, read in the same order they were declared.
            issues_reply(j, r, v.text("ID"), v.text("BODY"));
          },
          [] {
            return Described{
                Listing{"ID BODY", "Reply to issue"},
                ToolEntry{
                    "Reply to an issue", {kIssueParam, required("body", "Reply body")}, kMutation}};
          }),
      repo_command(
          "tag", "Add a tag to an issue", {issue_id, tag},
          [](const Values& v, bool j, const OptionalString& r) {
            issues_tag(j, r, v.text("ID"), v.text("TAG"));
          },
          [] {
            return Described{
                Listing{"ID TAG", "Add tag"},
                ToolEntry{"Tag an issue", {kIssueParam, required("tag", "Tag name")}, kMutation}};
          }),
      repo_command(
          "untag", "Remove a tag from an issue", {issue_id, tag},
          [](const Values& v, bool j, const OptionalString& r) {
            issues_untag(j, r, v.text("ID"), v.text("TAG"));
          },
          [] {
            return Described{Listing{"ID TAG", "Remove tag"},
                             ToolEntry{"Remove tag from issue",
                                       {kIssueParam, required("tag", "Tag name")},
                                       kMutation}};
          }));

  // enqueue and dequeue take a required GRAPH_ID and an optional --change with no short letter.
  Node merge =
      group("merge", "Merge queue commands",
            repo_command(
                "enqueue", "Enqueue a graph (or specific change) for merging",
                {graph_id, option("change", 0, "CHANGE_ID", "Specific change to enqueue")},
                [](const Values& v, bool j, const OptionalString& r) {
                  merge_enqueue(j, r, v.text("GRAPH_ID"), v.opt("change"));
                },
                [] {
                  return Described{Listing{"GID", "Enqueue for merging"},
                                   ToolEntry{"Enqueue for merging",
                                             {required("graph_id", "Graph ID"),
                                              optional("change", "Specific change ID")},
                                             kMutation}};
                }),
            repo_command(
                "dequeue", "Dequeue a graph (or specific change) from the merge queue",
                {graph_id, option("change", 0, "CHANGE_ID", "Specific change to dequeue")},
                [](const Values& v, bool j, const OptionalString& r) {
                  // The optional change id is passed on here, although the manifest entry below
                  // lists only graph_id.
                  merge_dequeue(j, r, v.text("GRAPH_ID"), v.opt("change"));
                },
                [] {
                  return Described{Listing{"GID", "Dequeue from merge queue"},
                                   ToolEntry{"Dequeue from merge queue",
                                             {required("graph_id", "Graph ID")},
                                             kMutation}};
                }),
            repo_command(
                "status", "Show merge queue status", {},
                [](const Values&, bool j, const OptionalString& r) { merge_status(j, r); },
                [] {
                  return Described{Listing{"", "Show merge queue"},
                                   ToolEntry{"Show merge queue", {}, "queue_entry_summary[]"}};
                }));

  // The ci group has the same shape as merge: repo commands only, each with a manifest entry.
  Node ci = group(
      "ci", "CI commands",
      repo_command(
          "status", "List CI runs for a repository", {},
          [](const Values&, bool j, const OptionalString& r) { ci_status(j, r); },
          [] {
            return Described{Listing{"", "List CI runs"},
                             ToolEntry{"List CI runs", {}, "ci_run_summary[]"}};
          }),
      repo_command(
          "show", "Show CI run detail", {positional("RUN_ID", "CI run ID")},
          [](const Values& v, bool j, const OptionalString& r) { ci_show(j, r, v.text("RUN_ID")); },
          [] {
            return Described{
                Listing{"RUN_ID", "Show CI run detail"},
                ToolEntry{
                    "Show CI run detail", {required("run_id", "CI run ID")}, "ci_run_detail"}};
          }));

  // The top level in the help pages' order; describe_at gives describe's order.
  return group(
      "quorvel", "Quorvel \u2014 a personal code forge for jj",
      command("push", "Push changes to the forge", {}, [](const Values&) { push_hint(); }),
      describe_at(4, repo_command(
                         "open", "Open a draft change for review", {graph_id},
                         [](const Values& v, bool j, const OptionalString& r) {
                           // GRAPH_ID reaches open_change as text; nothing here parses it as a
                           // number.
                           open_change(j, r, v.text("GRAPH_ID"));
                         },
                         [] {
                           // open has a line in describe's listing but no manifest entry.
                           return Described{Listing{"GRAPH_ID", "Open a draft change for review"}};
                         })),
      describe_at(7, repo_command(
                         "review", "Submit a review on a change",
                         {change_id, positional("STATE", "Review state (approve|request-changes)")},
                         [](const Values& v, bool j, const OptionalString& r) {
                           // Both CHANGE_ID and STATE go to review_submit exactly as they were
                           // typed.
                           review_submit(j, r, v.text("CHANGE_ID"), v.text("STATE"));
                         },
                         [] {
                           return Described{
                               Listing{"CID STATE", "Submit review (approve|request-changes)"},
                               ToolEntry{
                                   "Submit a review",
                                   {kChangeParam, required("state", "approve|request-changes")},
                                   kMutation}};
                         })),
      describe_at(8,
                  repo_command(
                      "comment", "Add a comment to a change (legacy, use 'issues create' instead)",
                      {change_id, positional("BODY", "Comment body")},
                      [](const Values& v, bool j, const OptionalString& r) {
                        // The legacy comment command keeps its own manifest entry alongside issues
                        // create.
                        comment_submit(j, r, v.text("CHANGE_ID"), v.text("BODY"));
                      },
                      [] {
                        return Described{Listing{"CID BODY", "Add comment (legacy)"},
                                         ToolEntry{"Add a comment (legacy)",
                                                   {kChangeParam, required("body", "Comment body")},
                                                   kMutation}};
                      })),
      describe_at(9, std::move(issues)), describe_at(10, std::move(merge)),
      describe_at(11, std::move(ci)), describe_at(2, std::move(repo)),
      describe_at(1, std::move(auth)),
      describe_at(3, repo_command(
                         "changes", "List change graphs for a repository", {},
                         [](const Values&, bool j, const OptionalString& r) { changes_list(j, r); },
                         [] {
                           // The manifest entry of changes lists the repo as an optional parameter
                           // of its own.
                           return Described{Listing{"", "List change graphs"},
                                            ToolEntry{"List change graphs",
                                                      {optional("repo", "NS/REPO (auto-detected)")},
                                                      "graph_list_item[]"}};
                         })),
      describe_at(5, repo_command(
                         "change", "Show change detail", {change_id},
                         [](const Values& v, bool j, const OptionalString& r) {
                           change_show(j, r, v.text("CHANGE_ID"));
                         },
                         [] {
                           // change is one of two entries, with changes, that list repo as a
                           // parameter; the others leave it out.
                           return Described{Listing{"CHANGE_ID", "Show change detail"},
                                            ToolEntry{"Show change detail",
                                                      {kChangeParam, optional("repo", "NS/REPO")},
                                                      "change_detail"}};
                         })),
      describe_at(6, repo_command(
                         "diff", "Show diff for a change", {change_id},
                         [](const Values& v, bool j, const OptionalString& r) {
                           diff_show(j, r, v.text("CHANGE_ID"));
                         },
                         [] {
                           // The manifest entry of diff takes only the change id.
                           return Described{
                               Listing{"CHANGE_ID", "Show diff"},
                               ToolEntry{"Show diff for a change", {kChangeParam}, "diff"}};
                         })),
      describe_at(12, command(
                          "describe", "Show tool manifest", {json_flag()},
                          [](const Values& v) { describe(v.flag("json")); },
                          [] {
                            // describe lists itself but has no manifest entry of its own.
                            return Described{Listing{"[--json]", "Tool manifest"}};
                          })));
}

}  // namespace

const Node& main_cmd() {
  // Never destroyed: the tree serves until the program ends, and taking it apart at exit
  // would only add to every run's time.
  static const Node* const tree = new Node(build());
  // Every call returns the same tree, which stays valid until the program ends.
  return *tree;
}

}  // namespace quorvel::commands
