/*
 * Gives every forge API record its JSON member names and wire order by specialising codec::Fields
 * with a tuple of field descriptors, then defines the `X_to_json` and `X_of_json` functions
 * declared in protocol.h as thin calls into the generic codec's write_record and read_record,
 * which walk those tuples. Each descriptor pairs a JSON key with a member pointer, and the tuple
 * order is the order in which writers emit members. All Fields specialisations come before any
 * codec definition, because the language requires an explicit specialisation to be declared before
 * a use that would instantiate it. Some records get only a writer or only a reader.
 */
#include "common/protocol.h"

#include <tuple>

#include "common/record_codec.h"

// Each record's fields in wire order; the writers and readers below are generated from these
// lists by the generic codec. Element records come before the records that hold them.
namespace quorvel::protocol::codec {

// Expands to a full specialisation with a constexpr tuple, so every descriptor must be a constant
// expression; member pointers and string literals are. The caller supplies the closing semicolon.
#define QUORVEL_FIELDS(R, ...)                            \
  template <>                                             \
  struct Fields<R> {                                      \
    static constexpr auto list = std::tuple{__VA_ARGS__}; \
  }

// Per the header's lenient reading, an error body lacking "message" keeps the member default
// "unknown error" rather than an empty text.
QUORVEL_FIELDS(error, field("code", &error::code), field("message", &error::message));

QUORVEL_FIELDS(graph_node, field("change_id", &graph_node::change_id),
               field("short_id", &graph_node::short_id),
               field("description", &graph_node::description), field("author", &graph_node::author),
               field("url", &graph_node::url));
QUORVEL_FIELDS(graph_edge, field("from_id", &graph_edge::from_id),
               field("to_id", &graph_edge::to_id));
// Both lists use `strict`, unlike the `filtering` lists further down; the two modes differ only
// when reading.
QUORVEL_FIELDS(graph_data, strict("nodes", &graph_data::nodes),
               strict("edges", &graph_data::edges));

QUORVEL_FIELDS(page_context, field("csrf_token", &page_context::csrf_token),
               field("change_url", &page_context::change_url),
               field("repo_id", &page_context::repo_id),
               field("change_id", &page_context::change_id));
// "line" is read into an int64 member; a value of another kind leaves it at 0 under the header's
// reading rules.
QUORVEL_FIELDS(comment_request, field("body", &comment_request::body),
               field("file_path", &comment_request::file_path),
               field("line", &comment_request::line),
               field("csrf_token", &comment_request::csrf_token));
QUORVEL_FIELDS(comment_response, field("id", &comment_response::id),
               field("author", &comment_response::author), field("body", &comment_response::body),
               field("file_path", &comment_response::file_path),
               field("line", &comment_response::line),
               field("created_at", &comment_response::created_at));

// Tags are the only list here and use `filtering`, the same mode issue_summary uses for its tags.
QUORVEL_FIELDS(issue_request, field("title", &issue_request::title),
               field("body", &issue_request::body), field("change_id", &issue_request::change_id),
               field("file_path", &issue_request::file_path), field("line", &issue_request::line),
               filtering("tags", &issue_request::tags));
QUORVEL_FIELDS(issue_summary, field("id", &issue_summary::id),
               field("author", &issue_summary::author), field("title", &issue_summary::title),
               field("body", &issue_summary::body), field("state", &issue_summary::state),
               field("change_id", &issue_summary::change_id),
               field("file_path", &issue_summary::file_path), field("line", &issue_summary::line),
               filtering("tags", &issue_summary::tags),
               field("created_at", &issue_summary::created_at),
               field("updated_at", &issue_summary::updated_at),
               field("reply_count", &issue_summary::reply_count));
QUORVEL_FIELDS(issue_reply_summary, field("id", &issue_reply_summary::id),
               field("author", &issue_reply_summary::author),
               field("body", &issue_reply_summary::body),
               field("created_at", &issue_reply_summary::created_at));
// The nested issue is declared with plain `field` like a scalar, so its members come from
// issue_summary's own list above; only the replies list carries a mode.
QUORVEL_FIELDS(issue_detail_response, field("issue", &issue_detail_response::issue),
               strict("replies", &issue_detail_response::replies));

// Only a reader is generated for this request and only a writer for its response below, matching
// the declarations in protocol.h.
QUORVEL_FIELDS(runner_register_request, field("name", &runner_register_request::name),
               filtering("labels", &runner_register_request::labels));
QUORVEL_FIELDS(runner_register_response, field("runner_id", &runner_register_response::runner_id),
               field("token", &runner_register_response::token));
// `pairs` writes each string_pair as an object whose two keys are given here, for example a secret
// ("TOKEN", "x") as {"name":"TOKEN","value":"x"}. The optional image is written as null when
// absent.
QUORVEL_FIELDS(job_payload, field("job_run_id", &job_payload::job_run_id),
               field("ci_run_id", &job_payload::ci_run_id),
               field("job_name", &job_payload::job_name), field("commit", &job_payload::commit),
               filtering("commands", &job_payload::commands),
               field("timeout_seconds", &job_payload::timeout_seconds),
               field("claim_token", &job_payload::claim_token),
               field("repo_id", &job_payload::repo_id), field("image", &job_payload::image),
               pairs("secrets", &job_payload::secrets, "name", "value"),
               pairs("download_artifacts", &job_payload::download_artifacts, "name", "url"));

// Only a writer is generated for this record and for job_run_summary, yet ci_run_detail below has
// both and embeds job_run_summary in its jobs list.
QUORVEL_FIELDS(ci_run_summary, field("id", &ci_run_summary::id),
               field("graph_id", &ci_run_summary::graph_id),
               field("commit_id", &ci_run_summary::commit_id),
               field("trigger", &ci_run_summary::trigger), field("status", &ci_run_summary::status),
               field("started_at", &ci_run_summary::started_at),
               field("finished_at", &ci_run_summary::finished_at));
QUORVEL_FIELDS(job_run_summary, field("id", &job_run_summary::id),
               field("job_name", &job_run_summary::job_name),
               field("status", &job_run_summary::status),
               field("started_at", &job_run_summary::started_at),
               field("finished_at", &job_run_summary::finished_at));
// Repeats ci_run_summary's seven keys in the same order, then appends "jobs", so a detail object
// begins with the same members as a summary.
QUORVEL_FIELDS(ci_run_detail, field("id", &ci_run_detail::id),
               field("graph_id", &ci_run_detail::graph_id),
               field("commit_id", &ci_run_detail::commit_id),
               field("trigger", &ci_run_detail::trigger), field("status", &ci_run_detail::status),
               field("started_at", &ci_run_detail::started_at),
               field("finished_at", &ci_run_detail::finished_at),
               filtering("jobs", &ci_run_detail::jobs));
QUORVEL_FIELDS(queue_entry_summary, field("id", &queue_entry_summary::id),
               field("graph_id", &queue_entry_summary::graph_id),
               field("change_id", &queue_entry_summary::change_id),
               field("state", &queue_entry_summary::state),
               field("priority", &queue_entry_summary::priority),
               field("enqueued_by", &queue_entry_summary::enqueued_by),
               field("enqueued_at", &queue_entry_summary::enqueued_at));

QUORVEL_FIELDS(mutation_response, field("ok", &mutation_response::ok),
               field("message", &mutation_response::message));
// The member is `namespace_` because `namespace` is a keyword; the wire key stays "namespace".
QUORVEL_FIELDS(repo_summary, field("id", &repo_summary::id),
               field("namespace", &repo_summary::namespace_), field("name", &repo_summary::name),
               field("description", &repo_summary::description),
               field("visibility", &repo_summary::visibility),
               field("default_branch", &repo_summary::default_branch));
QUORVEL_FIELDS(whoami_response, field("username", &whoami_response::username),
               field("display_name", &whoami_response::display_name),
               field("email", &whoami_response::email),
               field("is_admin", &whoami_response::is_admin));

QUORVEL_FIELDS(graph_list_item, field("id", &graph_list_item::id),
               field("root_change_id", &graph_list_item::root_change_id),
               field("target_bookmark", &graph_list_item::target_bookmark),
               field("status", &graph_list_item::status),
               field("change_count", &graph_list_item::change_count),
               field("created_at", &graph_list_item::created_at));
QUORVEL_FIELDS(change_summary, field("change_id", &change_summary::change_id),
               field("commit_id", &change_summary::commit_id),
               field("description", &change_summary::description),
               field("author", &change_summary::author),
               field("is_landed", &change_summary::is_landed));
// The changes list is strict and holds change_summary records, so change_summary's list must stay
// above this one.
QUORVEL_FIELDS(graph_detail, field("id", &graph_detail::id),
               field("repo_id", &graph_detail::repo_id),
               field("root_change_id", &graph_detail::root_change_id),
               field("target_bookmark", &graph_detail::target_bookmark),
               field("status", &graph_detail::status),
               field("created_at", &graph_detail::created_at),
               strict("changes", &graph_detail::changes));
QUORVEL_FIELDS(review_summary, field("reviewer", &review_summary::reviewer),
               field("state", &review_summary::state),
               field("reviewed_at", &review_summary::reviewed_at));
QUORVEL_FIELDS(comment_detail, field("id", &comment_detail::id),
               field("author", &comment_detail::author), field("body", &comment_detail::body),
               field("file_path", &comment_detail::file_path), field("line", &comment_detail::line),
               field("resolved", &comment_detail::resolved),
               field("created_at", &comment_detail::created_at));
// graph_id is an optional int64, written as null when no change graph holds the change; the three
// lists after email all use `strict`.
QUORVEL_FIELDS(change_detail, field("change_id", &change_detail::change_id),
               field("commit_id", &change_detail::commit_id),
               field("description", &change_detail::description),
               field("author", &change_detail::author), field("email", &change_detail::email),
               strict("reviews", &change_detail::reviews),
               strict("comments", &change_detail::comments),
               strict("issues", &change_detail::issues),
               field("graph_id", &change_detail::graph_id),
               field("graph_status", &change_detail::graph_status));

// Written only: the mode of their lists never comes into play.
QUORVEL_FIELDS(tool_param, field("name", &tool_param::name), field("type", &tool_param::type),
               field("required", &tool_param::required),
               field("description", &tool_param::description));
// Params hold tool_param records declared just above; "returns" follows the params list in wire
// order.
QUORVEL_FIELDS(tool_command, field("name", &tool_command::name),
               field("description", &tool_command::description),
               strict("params", &tool_command::params), field("returns", &tool_command::returns));
// The manifest's top-level keys are "name", "version" and "commands", in that order.
QUORVEL_FIELDS(tool_manifest, field("name", &tool_manifest::name),
               field("version", &tool_manifest::version),
               strict("commands", &tool_manifest::commands));

#undef QUORVEL_FIELDS

}  // namespace quorvel::protocol::codec

namespace quorvel::protocol {

// Token pasting builds the name, so R##_to_json for `error` becomes `error_to_json`; the
// definition must match the header's declaration exactly, otherwise it would define a separate
// overload and leave the declared one without a body.
#define QUORVEL_WRITER(R) \
  json::Value R##_to_json(const R& r) { return codec::write_record(r); }
// The record type is passed explicitly to read_record because nothing in the argument lets the
// template deduce it.
#define QUORVEL_READER(R) \
  Result<R> R##_of_json(const json::Value& v) { return codec::read_record<R>(v); }
// Emits both functions for records that are read and written.
#define QUORVEL_CODECS(R) QUORVEL_WRITER(R) QUORVEL_READER(R)

// Each line here needs a Fields specialisation above for its record. The writer-only lines cover
// records that are only produced, including the three tool records that `describe --json` emits,
// and the reader-only line covers runner_register_request.
QUORVEL_CODECS(error)
QUORVEL_CODECS(graph_node)
QUORVEL_CODECS(graph_edge)
QUORVEL_CODECS(graph_data)
QUORVEL_CODECS(page_context)
QUORVEL_CODECS(comment_request)
QUORVEL_CODECS(comment_response)
QUORVEL_CODECS(issue_request)
QUORVEL_CODECS(issue_summary)
QUORVEL_CODECS(issue_reply_summary)
QUORVEL_CODECS(issue_detail_response)
QUORVEL_READER(runner_register_request)
QUORVEL_WRITER(runner_register_response)
QUORVEL_CODECS(job_payload)
QUORVEL_WRITER(ci_run_summary)
QUORVEL_WRITER(job_run_summary)
QUORVEL_CODECS(mutation_response)
QUORVEL_CODECS(repo_summary)
QUORVEL_CODECS(graph_list_item)
QUORVEL_CODECS(change_summary)
QUORVEL_CODECS(graph_detail)
QUORVEL_CODECS(review_summary)
QUORVEL_CODECS(comment_detail)
QUORVEL_CODECS(change_detail)
QUORVEL_CODECS(queue_entry_summary)
QUORVEL_CODECS(ci_run_detail)
QUORVEL_CODECS(whoami_response)
QUORVEL_WRITER(tool_param)
QUORVEL_WRITER(tool_command)
QUORVEL_WRITER(tool_manifest)

#undef QUORVEL_CODECS
#undef QUORVEL_READER
#undef QUORVEL_WRITER

}  // namespace quorvel::protocol
