// The actions of the forge commands (repositories, change graphs, diffs, reviews, issues,
// merge queue, CI) and of `describe` and `push`. The command tree binds each one and hands
// over the parsed values in this order; an action returns normally (status 0) or ends the
// program with status 1 through fail_exit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::commands {

using OptText = std::optional<std::string>;

// repo list [NAMESPACE]: lists the repositories of a namespace (default: the configured one).
void repo_list(bool json, const OptText& namespace_);

// repo create NAME: creates a repository in --namespace (default: the configured one).
void repo_create(bool json, const OptText& namespace_, const std::string& name,
                 const OptText& description, const OptText& visibility);

// changes: lists the change graphs of the repository.
void changes_list(bool json, const OptText& repo);

// open GRAPH_ID: marks a draft change graph as ready for review.
void open_change(bool json, const OptText& repo, const std::string& graph_id);

// change CHANGE_ID: shows one change with its reviews, issues and legacy comments.
void change_show(bool json, const OptText& repo, const std::string& change_id);

// diff CHANGE_ID: prints the change's diff as unified-diff text.
void diff_show(bool json, const OptText& repo, const std::string& change_id);

// review CHANGE_ID STATE: submits a review, STATE "approve" and "request-changes" turned into
// the forge's words and any other STATE passed on as typed.
void review_submit(bool json, const OptText& repo, const std::string& change_id,
                   const std::string& state);

// comment CHANGE_ID BODY: adds a legacy comment to a change.
void comment_submit(bool json, const OptText& repo, const std::string& change_id,
                    const std::string& body);

// issues list [--state S] [--change C]: lists the repository's issues ("@" = current change).
void issues_list(bool json, const OptText& repo, const OptText& state, const OptText& change);

// issues show ID: shows one issue with its replies.
void issues_show(bool json, const OptText& repo, const std::string& id);

// issues create BODY [...]: creates an issue, attached to a change when one is given.
void issues_create(bool json, const OptText& repo, const OptText& title, const std::string& body,
                   const OptText& change, const OptText& file, std::optional<std::int64_t> line,
                   const OptText& tags);

// issues close ID: closes an issue.
void issues_close(bool json, const OptText& repo, const std::string& id);

// issues reopen ID: opens a closed issue again.
void issues_reopen(bool json, const OptText& repo, const std::string& id);

// issues reply ID BODY: adds a reply to an issue.
void issues_reply(bool json, const OptText& repo, const std::string& id, const std::string& body);

// issues tag ID TAG: adds a tag to an issue.
void issues_tag(bool json, const OptText& repo, const std::string& id, const std::string& tag);

// issues untag ID TAG: removes a tag from an issue.
void issues_untag(bool json, const OptText& repo, const std::string& id, const std::string& tag);

// merge enqueue GRAPH_ID [--change C]: puts a graph (or one of its changes) into the queue.
void merge_enqueue(bool json, const OptText& repo, const std::string& graph_id,
                   const OptText& change);

// merge dequeue GRAPH_ID [--change C]: takes a graph (or one of its changes) out of the queue.
void merge_dequeue(bool json, const OptText& repo, const std::string& graph_id,
                   const OptText& change);

// merge status: shows the merge queue.
void merge_status(bool json, const OptText& repo);

// ci status: lists the repository's CI runs.
void ci_status(bool json, const OptText& repo);

// ci show RUN_ID: shows one CI run.
void ci_show(bool json, const OptText& repo, const std::string& run_id);

// describe [--json]: prints the command manifest, as text or JSON. Needs no configuration.
void describe(bool json);

// push: prints how changes reach the forge (the client does not push itself).
void push_hint();

}  // namespace quorvel::commands
