// The actions of the forge commands (repositories, change graphs, diffs, reviews, issues,
// merge queue, CI) and of `describe` and `push`. The command tree binds each one and hands
// over the parsed values in this order; an action returns normally (status 0) or ends the
// program with status 1 through fail_exit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::commands {

// An optional argument or flag value of the command line: empty when it was not given.
using OptionalString = std::optional<std::string>;

// repo list [NAMESPACE]: lists the repositories of a namespace (default: the configured one).
void repo_list(bool json, const OptionalString& namespace_);

// repo create NAME: creates a repository in --namespace (default: the configured one).
void repo_create(bool json, const OptionalString& namespace_, const std::string& name,
                 const OptionalString& description, const OptionalString& visibility);

// changes: lists the change graphs of the repository.
void changes_list(bool json, const OptionalString& repo);

// open GRAPH_ID: marks a draft change graph as ready for review.
void open_change(bool json, const OptionalString& repo, const std::string& graph_id);

// change CHANGE_ID: shows one change with its reviews, issues and legacy comments.
void change_show(bool json, const OptionalString& repo, const std::string& change_id);

// diff CHANGE_ID: prints the change's diff as unified-diff text.
void diff_show(bool json, const OptionalString& repo, const std::string& change_id);

// review CHANGE_ID STATE: submits a review, STATE "approve" and "request-changes" turned into
// the forge's words and any other STATE passed on as typed.
void review_submit(bool json, const OptionalString& repo, const std::string& change_id,
                   const std::string& state);

// comment CHANGE_ID BODY: adds a legacy comment to a change.
void comment_submit(bool json, const OptionalString& repo, const std::string& change_id,
                    const std::string& body);

// issues list [--state S] [--change C]: lists the repository's issues ("@" = current change).
void issues_list(bool json, const OptionalString& repo, const OptionalString& state,
                 const OptionalString& change);

// issues show ID: shows one issue with its replies.
void issues_show(bool json, const OptionalString& repo, const std::string& id);

// issues create BODY [...]: creates an issue, attached to a change when one is given.
void issues_create(bool json, const OptionalString& repo, const OptionalString& title,
                   const std::string& body, const OptionalString& change,
                   const OptionalString& file, std::optional<std::int64_t> line,
                   const OptionalString& tags);

// issues close ID: closes an issue.
void issues_close(bool json, const OptionalString& repo, const std::string& id);

// issues reopen ID: opens a closed issue again.
void issues_reopen(bool json, const OptionalString& repo, const std::string& id);

// issues reply ID BODY: adds a reply to an issue.
void issues_reply(bool json, const OptionalString& repo, const std::string& id,
                  const std::string& body);

// issues tag ID TAG: adds a tag to an issue.
void issues_tag(bool json, const OptionalString& repo, const std::string& id,
                const std::string& tag);

// issues untag ID TAG: removes a tag from an issue.
void issues_untag(bool json, const OptionalString& repo, const std::string& id,
                  const std::string& tag);

// merge enqueue GRAPH_ID [--change C]: puts a graph (or one of its changes) into the queue.
void merge_enqueue(bool json, const OptionalString& repo, const std::string& graph_id,
                   const OptionalString& change);

// merge dequeue GRAPH_ID [--change C]: takes a graph (or one of its changes) out of the queue.
void merge_dequeue(bool json, const OptionalString& repo, const std::string& graph_id,
                   const OptionalString& change);

// merge status: shows the merge queue.
void merge_status(bool json, const OptionalString& repo);

// ci status: lists the repository's CI runs.
void ci_status(bool json, const OptionalString& repo);

// ci show RUN_ID: shows one CI run.
void ci_show(bool json, const OptionalString& repo, const std::string& run_id);

// describe [--json]: prints the command manifest, as text or JSON. Needs no configuration.
void describe(bool json);

// push: prints how changes reach the forge (the client does not push itself).
void push_hint();

}  // namespace quorvel::commands
