// Request and response records of the forge HTTP API and their JSON codecs.
//
// Writers emit every field, in field order, with an absent optional as null. Readers are
// lenient: the first member with a field's key decides, and a missing key or a value of the
// wrong kind leaves the field at its default (the member initialisers below). A reader fails
// only on a value that is not an object, with "expected object".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/types.h"
#include "platform/calendar.h"
#include "platform/json.h"
#include "platform/result.h"

namespace quorvel::protocol {

// A (first, second) pair of texts, written as an object with two string members whose keys
// the owning record names (secrets: "name"/"value", artifacts: "name"/"url").
using string_pair = std::pair<std::string, std::string>;

// The body of an error answer.
struct error {
  std::int64_t code = 0;
  std::string message = "unknown error";
  bool operator==(const error&) const = default;
};

// Graph view of changes.
struct graph_node {
  std::string change_id, short_id, description, author, url;
  bool operator==(const graph_node&) const = default;
};
struct graph_edge {
  std::string from_id, to_id;
  bool operator==(const graph_edge&) const = default;
};
struct graph_data {
  std::vector<graph_node> nodes;  // strict
  std::vector<graph_edge> edges;  // strict
  bool operator==(const graph_data&) const = default;
};

// What a page about one change needs.
struct page_context {
  std::string csrf_token, change_url, repo_id, change_id;
  bool operator==(const page_context&) const = default;
};
struct comment_request {
  std::string body, file_path;
  std::int64_t line = 0;
  std::string csrf_token;
  bool operator==(const comment_request&) const = default;
};
struct comment_response {
  std::int64_t id = 0;
  std::string author, body, file_path;
  std::int64_t line = 0;
  std::string created_at;
  bool operator==(const comment_response&) const = default;
};

// Issues.
struct issue_request {
  std::string title, body, change_id, file_path;
  std::int64_t line = 0;
  std::vector<std::string> tags;
  bool operator==(const issue_request&) const = default;
};
// Its default value is the default issue summary: zeros, empty texts (state included).
struct issue_summary {
  std::int64_t id = 0;
  std::string author, title, body, state, change_id, file_path;
  std::int64_t line = 0;
  std::vector<std::string> tags;
  std::string created_at, updated_at;
  std::int64_t reply_count = 0;
  bool operator==(const issue_summary&) const = default;
};
struct issue_reply_summary {
  std::int64_t id = 0;
  std::string author, body, created_at;
  bool operator==(const issue_reply_summary&) const = default;
};
struct issue_detail_response {
  issue_summary issue;
  std::vector<issue_reply_summary> replies;  // strict
  bool operator==(const issue_detail_response&) const = default;
};

// Runner registration and jobs.
struct runner_register_request {
  std::string name;
  std::vector<std::string> labels;
  bool operator==(const runner_register_request&) const = default;
};
struct runner_register_response {
  std::string runner_id, token;
  bool operator==(const runner_register_response&) const = default;
};
// A CI job as handed to a runner.
struct job_payload {
  std::int64_t job_run_id = 0;
  std::int64_t ci_run_id = 0;
  std::string job_name, commit;
  std::vector<std::string> commands;
  std::int64_t timeout_seconds = 0;
  std::string claim_token, repo_id;
  std::optional<std::string> image;             // absent: the commands run on the host
  std::vector<string_pair> secrets;             // (name, value)
  std::vector<string_pair> download_artifacts;  // (name, url)
  bool operator==(const job_payload&) const = default;
};

// CI runs and the merge queue.
struct ci_run_summary {
  std::int64_t id = 0;
  std::int64_t graph_id = 0;
  std::string commit_id, trigger, status, started_at, finished_at;
  bool operator==(const ci_run_summary&) const = default;
};
struct job_run_summary {
  std::int64_t id = 0;
  std::string job_name, status, started_at, finished_at;
  bool operator==(const job_run_summary&) const = default;
};
struct ci_run_detail {
  std::int64_t id = 0;
  std::int64_t graph_id = 0;
  std::string commit_id, trigger, status, started_at, finished_at;
  std::vector<job_run_summary> jobs;  // filtering
  bool operator==(const ci_run_detail&) const = default;
};
struct queue_entry_summary {
  std::int64_t id = 0;
  std::int64_t graph_id = 0;
  std::string change_id, state;
  std::int64_t priority = 0;
  std::string enqueued_by, enqueued_at;
  bool operator==(const queue_entry_summary&) const = default;
};

// Repositories, mutations and accounts.
struct mutation_response {
  bool ok = false;
  std::string message;
  bool operator==(const mutation_response&) const = default;
};
struct repo_summary {
  std::string id;
  std::string namespace_;  // key "namespace"
  std::string name, description, visibility, default_branch;
  bool operator==(const repo_summary&) const = default;
};
struct whoami_response {
  std::string username, display_name, email;
  bool is_admin = false;
  bool operator==(const whoami_response&) const = default;
};

// Change graphs and changes.
struct graph_list_item {
  std::int64_t id = 0;
  std::string root_change_id, target_bookmark, status;
  std::int64_t change_count = 0;
  std::string created_at;
  bool operator==(const graph_list_item&) const = default;
};
struct change_summary {
  std::string change_id, commit_id, description, author;
  bool is_landed = false;
  bool operator==(const change_summary&) const = default;
};
struct graph_detail {
  std::int64_t id = 0;
  std::string repo_id, root_change_id, target_bookmark, status, created_at;
  std::vector<change_summary> changes;  // strict
  bool operator==(const graph_detail&) const = default;
};
struct review_summary {
  std::string reviewer, state, reviewed_at;
  bool operator==(const review_summary&) const = default;
};
struct comment_detail {
  std::int64_t id = 0;
  std::string author, body, file_path;
  std::int64_t line = 0;
  bool resolved = false;
  std::string created_at;
  bool operator==(const comment_detail&) const = default;
};
struct change_detail {
  std::string change_id, commit_id, description, author, email;
  std::vector<review_summary> reviews;   // strict
  std::vector<comment_detail> comments;  // strict
  std::vector<issue_summary> issues;     // strict
  std::optional<std::int64_t> graph_id;  // absent when no change graph holds the change
  std::string graph_status;
  bool operator==(const change_detail&) const = default;
};

// The machine-readable description of the client's commands.
struct tool_param {
  std::string name, type;
  bool required = false;
  std::string description;
  bool operator==(const tool_param&) const = default;
};
struct tool_command {
  std::string name, description;
  std::vector<tool_param> params;
  std::string returns;
  bool operator==(const tool_command&) const = default;
};
struct tool_manifest {
  std::string name, version;
  std::vector<tool_command> commands;
  bool operator==(const tool_manifest&) const = default;
};

// The forge server's own records, reduced to the fields the summary mappings read.
struct forge_change_ref {
  std::string change_id;
};
struct forge_issue {
  std::int64_t id = 0;
  std::optional<forge_change_ref> change;
  std::string author, title, body;
  types::issue_state state = types::issue_state::open;
  std::optional<std::string> file_path;
  std::optional<std::int64_t> line;
  calendar::Instant created, updated;
  std::vector<std::string> tags;
};
struct forge_issue_reply {
  std::int64_t id = 0;
  std::string author, body;
  calendar::Instant created;
};
// `public` and `private` are C++ keywords, hence the trailing underscores.
enum class visibility { public_, contributors, private_ };
struct forge_repo_id {
  std::string value;
};
struct forge_repo {
  forge_repo_id id;
  std::string namespace_, name, description;
  protocol::visibility visibility = protocol::visibility::public_;
  std::string default_branch;
};

// Record codecs: `X_to_json` writes the object of record X; `X_of_json` reads one, failing
// with "expected object" on anything but an object.
json::Value error_to_json(const error& r);
Result<error> error_of_json(const json::Value& v);
json::Value graph_node_to_json(const graph_node& r);
Result<graph_node> graph_node_of_json(const json::Value& v);
json::Value graph_edge_to_json(const graph_edge& r);
Result<graph_edge> graph_edge_of_json(const json::Value& v);

// A JSON array holding `writer(item)` for each item, in order.
template <typename Writer, typename T>
json::Value list_to_json(Writer writer, const std::vector<T>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(writer(item));
  return out;
}

// The items read by `reader` from each element of the array `v`, in order; "expected array"
// when `v` is not an array, else the error of the first element that fails.
template <typename Reader>
auto list_of_json(Reader reader, const json::Value& v)
    -> Result<std::vector<typename std::invoke_result_t<Reader, const json::Value&>::value_type>> {
  using T = typename std::invoke_result_t<Reader, const json::Value&>::value_type;
  if (!v.is_array()) return fail("expected array");
  std::vector<T> out;
  out.reserve(v.as_array().size());
  for (const json::Value& e : v.as_array()) {
    auto item = reader(e);
    if (!item) return fail(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

json::Value graph_data_to_json(const graph_data& r);
Result<graph_data> graph_data_of_json(const json::Value& v);
json::Value page_context_to_json(const page_context& r);
Result<page_context> page_context_of_json(const json::Value& v);
json::Value comment_request_to_json(const comment_request& r);
Result<comment_request> comment_request_of_json(const json::Value& v);
json::Value comment_response_to_json(const comment_response& r);
Result<comment_response> comment_response_of_json(const json::Value& v);
json::Value issue_request_to_json(const issue_request& r);
Result<issue_request> issue_request_of_json(const json::Value& v);
json::Value issue_summary_to_json(const issue_summary& r);
Result<issue_summary> issue_summary_of_json(const json::Value& v);
json::Value issue_reply_summary_to_json(const issue_reply_summary& r);
Result<issue_reply_summary> issue_reply_summary_of_json(const json::Value& v);
json::Value issue_detail_response_to_json(const issue_detail_response& r);
Result<issue_detail_response> issue_detail_response_of_json(const json::Value& v);

// The summary of a forge issue, its times in RFC 3339 form; reply_count 0 unless given.
issue_summary issue_to_summary(std::optional<std::int64_t> reply_count, const forge_issue& issue);
// The summary of a forge issue with reply_count 0.
issue_summary issue_to_summary(const forge_issue& issue);
// The summary of a forge issue reply, its time in RFC 3339 form.
issue_reply_summary issue_reply_to_summary(const forge_issue_reply& reply);

Result<runner_register_request> runner_register_request_of_json(const json::Value& v);
json::Value runner_register_response_to_json(const runner_register_response& r);
json::Value job_payload_to_json(const job_payload& r);
Result<job_payload> job_payload_of_json(const json::Value& v);
json::Value ci_run_summary_to_json(const ci_run_summary& r);
json::Value job_run_summary_to_json(const job_run_summary& r);
json::Value mutation_response_to_json(const mutation_response& r);
Result<mutation_response> mutation_response_of_json(const json::Value& v);
json::Value repo_summary_to_json(const repo_summary& r);
Result<repo_summary> repo_summary_of_json(const json::Value& v);
// The summary of a forge repository, its visibility as "public", "contributors" or "private".
repo_summary repo_summary_of_repo(const forge_repo& repo);
json::Value graph_list_item_to_json(const graph_list_item& r);
Result<graph_list_item> graph_list_item_of_json(const json::Value& v);
json::Value change_summary_to_json(const change_summary& r);
Result<change_summary> change_summary_of_json(const json::Value& v);
json::Value graph_detail_to_json(const graph_detail& r);
Result<graph_detail> graph_detail_of_json(const json::Value& v);
json::Value review_summary_to_json(const review_summary& r);
Result<review_summary> review_summary_of_json(const json::Value& v);
json::Value comment_detail_to_json(const comment_detail& r);
Result<comment_detail> comment_detail_of_json(const json::Value& v);
json::Value change_detail_to_json(const change_detail& r);
Result<change_detail> change_detail_of_json(const json::Value& v);
json::Value queue_entry_summary_to_json(const queue_entry_summary& r);
Result<queue_entry_summary> queue_entry_summary_of_json(const json::Value& v);
json::Value ci_run_detail_to_json(const ci_run_detail& r);
Result<ci_run_detail> ci_run_detail_of_json(const json::Value& v);
json::Value whoami_response_to_json(const whoami_response& r);
Result<whoami_response> whoami_response_of_json(const json::Value& v);
json::Value tool_param_to_json(const tool_param& r);
json::Value tool_command_to_json(const tool_command& r);
json::Value tool_manifest_to_json(const tool_manifest& r);

}  // namespace quorvel::protocol
