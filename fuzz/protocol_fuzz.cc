// Protocol record readers: whatever JSON arrives, a record that reads, written and read again
// (through the wire text), is the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/protocol.h"
#include "fuzz/check.h"
#include "platform/json.h"

namespace {

namespace p = quorvel::protocol;
namespace json = quorvel::json;

// Takes a record type's reader and writer as callables, so each pair can be checked the same way
// from the one parsed value.
template <typename Reader, typename Writer>
void read_write_read(Reader read, Writer write, const json::Value& v) {
  auto first = read(v);
  // A value that is not this record is no failure: most inputs read as only some record types, or
  // none.
  if (!first) return;
  // The record goes through the wire text (compact JSON printed, then parsed again) rather than
  // straight back as a tree, so what is lost in printing shows up too.
  auto again = json::parse(json::write_compact(write(*first)));
  FUZZ_CHECK(again.has_value());
  auto second = read(*again);
  FUZZ_CHECK(second.has_value());
  // The record type's own equality decides whether the second read kept every field.
  FUZZ_CHECK(*second == *first);
}

}  // namespace

// The same parsed value goes to every reader in turn, so an input shaped for one record type is
// also tried against all the others.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  // Bytes that are not JSON give the readers nothing to read.
  if (!v) return 0;
  read_write_read(p::error_of_json, p::error_to_json, *v);
  read_write_read(p::graph_node_of_json, p::graph_node_to_json, *v);
  read_write_read(p::graph_edge_of_json, p::graph_edge_to_json, *v);
  read_write_read(p::graph_data_of_json, p::graph_data_to_json, *v);
  read_write_read(p::page_context_of_json, p::page_context_to_json, *v);
  read_write_read(p::comment_request_of_json, p::comment_request_to_json, *v);
  read_write_read(p::comment_response_of_json, p::comment_response_to_json, *v);
  read_write_read(p::issue_request_of_json, p::issue_request_to_json, *v);
  read_write_read(p::issue_summary_of_json, p::issue_summary_to_json, *v);
  read_write_read(p::issue_reply_summary_of_json, p::issue_reply_summary_to_json, *v);
  read_write_read(p::issue_detail_response_of_json, p::issue_detail_response_to_json, *v);
  read_write_read(p::job_payload_of_json, p::job_payload_to_json, *v);
  read_write_read(p::mutation_response_of_json, p::mutation_response_to_json, *v);
  read_write_read(p::repo_summary_of_json, p::repo_summary_to_json, *v);
  read_write_read(p::graph_list_item_of_json, p::graph_list_item_to_json, *v);
  read_write_read(p::change_summary_of_json, p::change_summary_to_json, *v);
  read_write_read(p::graph_detail_of_json, p::graph_detail_to_json, *v);
  read_write_read(p::review_summary_of_json, p::review_summary_to_json, *v);
  read_write_read(p::comment_detail_of_json, p::comment_detail_to_json, *v);
  read_write_read(p::change_detail_of_json, p::change_detail_to_json, *v);
  read_write_read(p::queue_entry_summary_of_json, p::queue_entry_summary_to_json, *v);
  read_write_read(p::ci_run_detail_of_json, p::ci_run_detail_to_json, *v);
  read_write_read(p::whoami_response_of_json, p::whoami_response_to_json, *v);
  // A list of issue summaries goes through the generic list reader and writer with the element
  // functions passed in, and must come back equal.
  auto issues = p::list_of_json(p::issue_summary_of_json, *v);
  if (issues) {
    auto again =
        json::parse(json::write_compact(p::list_to_json(p::issue_summary_to_json, *issues)));
    FUZZ_CHECK(again.has_value());
    auto second = p::list_of_json(p::issue_summary_of_json, *again);
    FUZZ_CHECK(second.has_value() && *second == *issues);
  }
  (void)p::runner_register_request_of_json(*v);
  return 0;
}
