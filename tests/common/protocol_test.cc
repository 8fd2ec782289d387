/*
 * Checks the protocol record codecs from several sides. Sample and default records must survive
 * writer, compact text and reader unchanged, and writers must produce exact compact text with
 * every key in a fixed order. Readers must tolerate missing or wrongly typed members in the
 * specific way each field kind allows. Each table pairs an input with its expected record, so a
 * change in a codec's leniency shows up as a named failure. Helpers parse text, build filled
 * sample records, and turn civil times into instants for the tests that map forge issues and repos
 * into summaries.
 */
#include "common/protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::protocol {
namespace {

// Parses test input. Invalid JSON fails the current test with the text attached and yields a
// default Value, so the caller still has a value to check.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Filled samples of every record, with non-default values in every field.
issue_summary sample_issue() {
  // Quotes and a newline in the body exercise escaping in the writer, and the empty tag checks
  // that empty strings inside string lists survive the round trip.
  return {7,
          "ann",
          "Crash",
          "on \"start\"\n",
          "open",
          "kxyz",
          "src/a.cc",
          12,
          {"bug", ""},
          "2024-01-01T00:00:00-00:00",
          "2024-01-02T00:00:00-00:00",
          3};
}
// Sets the optional image and includes a secret with an empty value, so the present-image branch
// and empty strings inside nested records are both written and read back.
job_payload sample_job() {
  return {41,
          5,
          "build",
          "abc123",
          {"make", "make test"},
          600,
          "claim",
          "ns/repo",
          "alpine",
          {{"TOKEN", "s3cret"}, {"EMPTY", ""}},
          {{"dist", "http://forge/a.tar.gz"}}};
}
// Nests a filled issue and a comment whose fields are all empty or zero, and uses a negative graph
// id, so nested records and signed integers are covered.
change_detail sample_change() {
  return {"kxyz",
          "c0ffee",
          "Fix it",
          "Ann",
          "ann@example.org",
          {{"bob", "approved", "t1"}},
          {{1, "bob", "nit", "a.cc", 3, true, "t2"}, {2, "", "", "", 0, false, ""}},
          {sample_issue()},
          -9,
          "open"};
}
// One command has a parameter and one has none, so both empty and non-empty params lists reach the
// writer.
tool_manifest sample_manifest() {
  return {"quorvel",
          "0.1.0",
          {{"issues list", "List issues", {{"state", "string", false, "open or closed"}}, "issues"},
           {"describe", "", {}, ""}}};
}

// One round trip through the writer, the compact text and the reader.
struct RoundTrip {
  // Printed when the check fails, so the failing table entry can be identified.
  std::string name;
  // Deferred check that is true only when both the sample and the default record come back equal.
  std::function<bool()> same;
};

// The function pointer parameters make R deduced from all three arguments, so a record paired with
// another record's codec does not compile.
template <typename R>
RoundTrip round_trip(std::string name, R record, json::Value (*writer)(const R&),
                     Result<R> (*reader)(const json::Value&)) {
  // The lambda captures the record by value, so the check stays valid after round_trip returns and
  // the temporary sample is gone.
  return {std::move(name), [=] {
            // The sample goes through write_compact and parse, so any loss in the textual form,
            // such as bad escaping, shows up as inequality.
            auto back = reader(parse(json::write_compact(writer(record))));
            // The default record goes straight from writer to reader without text, checking that
            // written defaults read back as defaults.
            auto defaults = reader(writer(R{}));
            // The && chain tests each result before dereferencing it, so a reader error on either
            // path makes the check false.
            return back && *back == record && defaults && *defaults == R{};
          }};
}

TEST(Protocol, WrittenRecordsReadBackUnchanged) {
  // Several entries nest empty elements, such as an empty node in graph_data or an empty job in
  // ci_run_detail, so defaults inside lists are checked as well.
  const RoundTrip cases[] = {
      round_trip("error", error{-3, ""}, error_to_json, error_of_json),
      round_trip("graph_node", graph_node{"k", "s", "d\n", "a", "u"}, graph_node_to_json,
                 graph_node_of_json),
      round_trip("graph_edge", graph_edge{"a", "b"}, graph_edge_to_json, graph_edge_of_json),
      round_trip("graph_data", graph_data{{{"k", "s", "d", "a", "u"}, {}}, {{"a", "b"}}},
                 graph_data_to_json, graph_data_of_json),
      round_trip("page_context", page_context{"t", "u", "r", "c"}, page_context_to_json,
                 page_context_of_json),
      round_trip("comment_request", comment_request{"b", "f", -1, "t"}, comment_request_to_json,
                 comment_request_of_json),
      round_trip("comment_response", comment_response{1, "a", "b", "f", 2, "t"},
                 comment_response_to_json, comment_response_of_json),
      round_trip("issue_request", issue_request{"t", "b", "c", "f", 4, {"x", "y"}},
                 issue_request_to_json, issue_request_of_json),
      round_trip("issue_summary", sample_issue(), issue_summary_to_json, issue_summary_of_json),
      round_trip("issue_reply_summary", issue_reply_summary{1, "a", "b", "t"},
                 issue_reply_summary_to_json, issue_reply_summary_of_json),
      round_trip("issue_detail_response",
                 issue_detail_response{sample_issue(), {{1, "a", "b", "t"}, {2, "", "", ""}}},
                 issue_detail_response_to_json, issue_detail_response_of_json),
      round_trip("job_payload", sample_job(), job_payload_to_json, job_payload_of_json),
      round_trip("job_payload without image",
                 job_payload{1, 2, "n", "c", {}, 0, "t", "r", std::nullopt, {}, {}},
                 job_payload_to_json, job_payload_of_json),
      round_trip("job_payload with empty image",
                 job_payload{1, 2, "n", "c", {""}, 0, "t", "r", "", {{"", ""}}, {}},
                 job_payload_to_json, job_payload_of_json),
      round_trip("mutation_response", mutation_response{true, "done"}, mutation_response_to_json,
                 mutation_response_of_json),
      round_trip("repo_summary", repo_summary{"r1", "ns", "n", "d", "private", "main"},
                 repo_summary_to_json, repo_summary_of_json),
      round_trip("graph_list_item", graph_list_item{1, "r", "main", "open", 3, "t"},
                 graph_list_item_to_json, graph_list_item_of_json),
      round_trip("change_summary", change_summary{"k", "c", "d", "a", true}, change_summary_to_json,
                 change_summary_of_json),
      round_trip("graph_detail",
                 graph_detail{1, "r", "k", "main", "open", "t", {{"k", "c", "d", "a", true}}},
                 graph_detail_to_json, graph_detail_of_json),
      round_trip("review_summary", review_summary{"bob", "approved", "t"}, review_summary_to_json,
                 review_summary_of_json),
      round_trip("comment_detail", comment_detail{1, "a", "b", "f", 2, true, "t"},
                 comment_detail_to_json, comment_detail_of_json),
      round_trip("change_detail", sample_change(), change_detail_to_json, change_detail_of_json),
      round_trip("queue_entry_summary", queue_entry_summary{1, 2, "k", "testing", -5, "ann", "t"},
                 queue_entry_summary_to_json, queue_entry_summary_of_json),
      round_trip(
          "ci_run_detail",
          ci_run_detail{
              1, 2, "c", "push", "running", "s", "f", {{3, "build", "passed", "s", "f"}, {}}},
          ci_run_detail_to_json, ci_run_detail_of_json),
      round_trip("whoami_response", whoami_response{"ann", "Ann", "a@b", true},
                 whoami_response_to_json, whoami_response_of_json),
  };
  // Each case is reported by name, so one failing codec does not hide the others.
  for (const RoundTrip& c : cases) EXPECT_TRUE(c.same()) << c.name;
}

// Compares whole compact documents, so key spelling, key order and the absence of whitespace are
// all fixed. A writer with reordered fields fails here even though its round trip still passes.
TEST(Protocol, WritersEmitEveryKeyInOrder) {
  struct Case {
    std::string name;
    json::Value written;
    std::string compact;
  };
  // The default error writes the message "unknown error", yet the round trip above keeps an empty
  // message, so that text comes from the default member value rather than from the writer. A
  // missing image is written as an explicit null instead of being left out.
  const Case cases[] = {
      {"error", error_to_json({}), R"({"code":0,"message":"unknown error"})"},
      {"graph_data", graph_data_to_json({{{"k", "s", "d", "a", "u"}}, {}}),
       R"({"nodes":[{"change_id":"k","short_id":"s","description":"d","author":"a","url":"u"}],)"
       R"("edges":[]})"},
      {"graph_edge", graph_edge_to_json({"a", "b"}), R"({"from_id":"a","to_id":"b"})"},
      {"page_context", page_context_to_json({}),
       R"({"csrf_token":"","change_url":"","repo_id":"","change_id":""})"},
      {"comment_request", comment_request_to_json({"b", "f", 3, "t"}),
       R"({"body":"b","file_path":"f","line":3,"csrf_token":"t"})"},
      {"comment_response", comment_response_to_json({1, "a", "b", "f", 2, "t"}),
       R"({"id":1,"author":"a","body":"b","file_path":"f","line":2,"created_at":"t"})"},
      {"issue_request", issue_request_to_json({"t", "b", "c", "f", 0, {}}),
       R"({"title":"t","body":"b","change_id":"c","file_path":"f","line":0,"tags":[]})"},
      {"issue_detail_response",
       issue_detail_response_to_json({sample_issue(), {{1, "a", "b", "t"}}}),
       R"({"issue":{"id":7,"author":"ann","title":"Crash","body":"on \"start\"\n","state":"open",)"
       R"("change_id":"kxyz","file_path":"src/a.cc","line":12,"tags":["bug",""],)"
       R"("created_at":"2024-01-01T00:00:00-00:00","updated_at":"2024-01-02T00:00:00-00:00",)"
       R"("reply_count":3},"replies":[{"id":1,"author":"a","body":"b","created_at":"t"}]})"},
      {"runner_register_response", runner_register_response_to_json({"r1", "tok"}),
       R"({"runner_id":"r1","token":"tok"})"},
      {"job_payload", job_payload_to_json(sample_job()),
       R"({"job_run_id":41,"ci_run_id":5,"job_name":"build","commit":"abc123",)"
       R"("commands":["make","make test"],"timeout_seconds":600,"claim_token":"claim",)"
       R"("repo_id":"ns/repo","image":"alpine",)"
       R"("secrets":[{"name":"TOKEN","value":"s3cret"},{"name":"EMPTY","value":""}],)"
       R"("download_artifacts":[{"name":"dist","url":"http://forge/a.tar.gz"}]})"},
      {"job_payload without image", job_payload_to_json({}),
       R"({"job_run_id":0,"ci_run_id":0,"job_name":"","commit":"","commands":[],)"
       R"("timeout_seconds":0,"claim_token":"","repo_id":"","image":null,"secrets":[],)"
       R"("download_artifacts":[]})"},
      {"ci_run_summary", ci_run_summary_to_json({1, 2, "c", "push", "passed", "s", "f"}),
       R"({"id":1,"graph_id":2,"commit_id":"c","trigger":"push","status":"passed",)"
       R"("started_at":"s","finished_at":"f"})"},
      {"ci_run_detail", ci_run_detail_to_json({1, 2, "c", "manual", "failed", "s", "f", {}}),
       R"({"id":1,"graph_id":2,"commit_id":"c","trigger":"manual","status":"failed",)"
       R"("started_at":"s","finished_at":"f","jobs":[]})"},
      {"job_run_summary", job_run_summary_to_json({3, "b", "passed", "s", "f"}),
       R"({"id":3,"job_name":"b","status":"passed","started_at":"s","finished_at":"f"})"},
      {"queue_entry_summary", queue_entry_summary_to_json({1, 2, "k", "waiting", 5, "ann", "t"}),
       R"({"id":1,"graph_id":2,"change_id":"k","state":"waiting","priority":5,)"
       R"("enqueued_by":"ann","enqueued_at":"t"})"},
      {"mutation_response", mutation_response_to_json({true, "ok"}),
       R"({"ok":true,"message":"ok"})"},
      {"repo_summary", repo_summary_to_json({"r", "ns", "n", "d", "public", "main"}),
       R"({"id":"r","namespace":"ns","name":"n","description":"d","visibility":"public",)"
       R"("default_branch":"main"})"},
      {"whoami_response", whoami_response_to_json({"u", "U", "e", false}),
       R"({"username":"u","display_name":"U","email":"e","is_admin":false})"},
      {"graph_list_item", graph_list_item_to_json({1, "r", "main", "open", 2, "t"}),
       R"({"id":1,"root_change_id":"r","target_bookmark":"main","status":"open",)"
       R"("change_count":2,"created_at":"t"})"},
      {"graph_detail",
       graph_detail_to_json({1, "r", "k", "main", "open", "t", {{"k", "c", "d", "a", false}}}),
       R"({"id":1,"repo_id":"r","root_change_id":"k","target_bookmark":"main","status":"open",)"
       R"("created_at":"t","changes":[{"change_id":"k","commit_id":"c","description":"d",)"
       R"("author":"a","is_landed":false}]})"},
      {"change_detail",
       change_detail_to_json(
           {"k", "c", "d", "a", "e", {{"r", "s", "t"}}, {}, {}, std::nullopt, "open"}),
       R"({"change_id":"k","commit_id":"c","description":"d","author":"a","email":"e",)"
       R"("reviews":[{"reviewer":"r","state":"s","reviewed_at":"t"}],"comments":[],"issues":[],)"
       R"("graph_id":null,"graph_status":"open"})"},
      {"comment_detail", comment_detail_to_json({1, "a", "b", "", 0, true, "t"}),
       R"({"id":1,"author":"a","body":"b","file_path":"","line":0,"resolved":true,)"
       R"("created_at":"t"})"},
      {"tool_manifest", tool_manifest_to_json(sample_manifest()),
       R"({"name":"quorvel","version":"0.1.0","commands":[{"name":"issues list",)"
       R"("description":"List issues","params":[{"name":"state","type":"string",)"
       R"("required":false,"description":"open or closed"}],"returns":"issues"},)"
       R"({"name":"describe","description":"","params":[],"returns":""}]})"},
      {"tool_manifest without commands", tool_manifest_to_json({"q", "1", {}}),
       R"({"name":"q","version":"1","commands":[]})"},
      {"tool_param", tool_param_to_json({"n", "bool", true, ""}),
       R"({"name":"n","type":"bool","required":true,"description":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::write_compact(c.written), c.compact) << c.name;
}

TEST(Protocol, ListCodecs) {
  // An empty vector writes an empty array.
  EXPECT_EQ(json::write_compact(list_to_json(graph_edge_to_json, std::vector<graph_edge>{})), "[]");
  EXPECT_EQ(json::write_compact(
                list_to_json(graph_edge_to_json, std::vector<graph_edge>{{"a", "b"}, {"c", "d"}})),
            R"([{"from_id":"a","to_id":"b"},{"from_id":"c","to_id":"d"}])");

  struct Case {
    std::string input;
    Result<std::vector<graph_edge>> expected;
  };
  // Elements with missing keys read as empty strings. Non-array input, including a string that
  // only looks like an array, yields "expected array", and a non-object element passes the element
  // reader's "expected object" error through.
  const Case cases[] = {
      {"[]", std::vector<graph_edge>{}},
      {R"([{"from_id":"a"},{}])", std::vector<graph_edge>{{"a", ""}, {"", ""}}},
      {"{}", tl::unexpected(std::string("expected array"))},
      {"null", tl::unexpected(std::string("expected array"))},
      {R"("[]")", tl::unexpected(std::string("expected array"))},
      {R"([{"from_id":"a"},1,{}])", tl::unexpected(std::string("expected object"))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list_of_json(graph_edge_of_json, parse(c.input)), c.expected) << c.input;
  }
  // The first failing element decides, and later elements are not read.
  int calls = 0;
  // Counts its invocations to show where reading stops. It fails on any non-integer and quotes the
  // offending value in the message.
  auto counting = [&](const json::Value& v) -> Result<int> {
    ++calls;
    if (!v.is_int()) return tl::unexpected("bad " + json::write_compact(v));
    return static_cast<int>(v.as_int());
  };
  // For [1,"x",null,2] the reader runs on 1 and then on "x". The error for "x" is returned, and
  // null and 2 are never read, which gives the two calls counted below.
  EXPECT_EQ(list_of_json(counting, parse(R"([1,"x",null,2])")),
            (Result<std::vector<int>>(tl::unexpected(std::string("bad \"x\"")))));
  EXPECT_EQ(calls, 2);
}

// Every reader must accept an empty object and refuse any other kind of top-level value.
TEST(Protocol, EveryReaderRefusesNonObjects) {
  const std::function<bool(const json::Value&)> readers[] = {
      [](const json::Value& v) { return error_of_json(v).has_value(); },
      [](const json::Value& v) { return graph_node_of_json(v).has_value(); },
      [](const json::Value& v) { return graph_edge_of_json(v).has_value(); },
      [](const json::Value& v) { return graph_data_of_json(v).has_value(); },
      [](const json::Value& v) { return page_context_of_json(v).has_value(); },
      [](const json::Value& v) { return comment_request_of_json(v).has_value(); },
      [](const json::Value& v) { return comment_response_of_json(v).has_value(); },
      [](const json::Value& v) { return issue_request_of_json(v).has_value(); },
      [](const json::Value& v) { return issue_summary_of_json(v).has_value(); },
      [](const json::Value& v) { return issue_reply_summary_of_json(v).has_value(); },
      [](const json::Value& v) { return issue_detail_response_of_json(v).has_value(); },
      [](const json::Value& v) { return runner_register_request_of_json(v).has_value(); },
      [](const json::Value& v) { return job_payload_of_json(v).has_value(); },
      [](const json::Value& v) { return mutation_response_of_json(v).has_value(); },
      [](const json::Value& v) { return repo_summary_of_json(v).has_value(); },
      [](const json::Value& v) { return graph_list_item_of_json(v).has_value(); },
      [](const json::Value& v) { return change_summary_of_json(v).has_value(); },
      [](const json::Value& v) { return graph_detail_of_json(v).has_value(); },
      [](const json::Value& v) { return review_summary_of_json(v).has_value(); },
      [](const json::Value& v) { return comment_detail_of_json(v).has_value(); },
      [](const json::Value& v) { return change_detail_of_json(v).has_value(); },
      [](const json::Value& v) { return queue_entry_summary_of_json(v).has_value(); },
      [](const json::Value& v) { return ci_run_detail_of_json(v).has_value(); },
      [](const json::Value& v) { return whoami_response_of_json(v).has_value(); },
  };
  // The string "{}" is a JSON string, not an object, so readers must not look inside string
  // contents. Null, both number kinds and booleans are refused too.
  const json::Value non_objects[] = {json::Value(json::Array{}), json::Value("{}"), json::Value(1),
                                     json::Value(1.5),           json::Value(true), json::Value()};
  for (const auto& read : readers) {
    // An empty object is accepted, with every member falling back to its default.
    EXPECT_TRUE(read(json::Value(json::Object{})));
    for (const json::Value& v : non_objects) EXPECT_FALSE(read(v)) << json::write_compact(v);
  }
  // The refusal message is the same for null as for an array.
  EXPECT_EQ(job_payload_of_json(json::Value()).error(), "expected object");
  EXPECT_EQ(error_of_json(json::Value(json::Array{})).error(), "expected object");
}

// Plain fields take a value only when the JSON kind matches exactly. Any other kind, including
// null, leaves the default, and the record as a whole still reads successfully.
TEST(Protocol, PlainFieldsTakeOnlyTheirOwnKind) {
  struct Case {
    std::string input;
    error expected;
  };
  // Integers written as 3.0 or 1e3 are refused even though their values are whole, so the reader
  // must see the integer kind. Key lookup is case-sensitive. With duplicate keys only the first
  // occurrence counts: in {"code":"x","code":7} the first value is a string, so code stays 0
  // instead of taking 7. The surrounding spaces in " a " are kept.
  const Case cases[] = {
      {"{}", {0, "unknown error"}},
      {R"({"code":404,"message":"not found"})", {404, "not found"}},
      {R"({"message":null})", {0, "unknown error"}},
      {R"({"message":""})", {0, ""}},
      {R"({"message":7})", {0, "unknown error"}},
      {R"({"Message":"x","MESSAGE":"y"})", {0, "unknown error"}},
      {R"({"code":3.0})", {0, "unknown error"}},
      {R"({"code":1e3})", {0, "unknown error"}},
      {R"({"code":"3"})", {0, "unknown error"}},
      {R"({"code":true})", {0, "unknown error"}},
      {R"({"code":-5})", {-5, "unknown error"}},
      {R"({"code":"x","code":7})", {0, "unknown error"}},
      {R"({"code":7,"code":8,"message":" a ","message":"b"})", {7, " a "}},
      {R"({"extra":[1],"code":1})", {1, "unknown error"}},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of_json(parse(c.input)), c.expected) << c.input;

  // A number is not taken as a boolean, so is_admin 1 reads as false while username is still read.
  auto who = whoami_response_of_json(parse(R"({"is_admin":1,"username":"u"})"));
  EXPECT_EQ(who, (whoami_response{"u", "", "", false}));
  // A numeric id is not turned into text, so id stays empty while namespace is read.
  auto repo = repo_summary_of_json(parse(R"({"id":42,"namespace":"ns"})"));
  EXPECT_EQ(repo, (repo_summary{"", "ns", "", "", "", ""}));
  // Booleans default to false and strings to empty.
  auto mutation = mutation_response_of_json(parse("{}"));
  EXPECT_EQ(mutation, (mutation_response{false, ""}));
}

TEST(Protocol, OptionalFieldsArePresentOnlyForTheirKind) {
  struct Case {
    std::string graph_id;
    std::optional<std::int64_t> expected;
  };
  // Only an integer sets graph_id, and 0 counts as present, distinct from absent. Null, a float
  // form, a numeric string and an array all read as nullopt.
  const Case cases[] = {{"3", 3},
                        {"0", 0},
                        {"null", std::nullopt},
                        {"3.0", std::nullopt},
                        {R"("3")", std::nullopt},
                        {"[3]", std::nullopt}};
  for (const Case& c : cases) {
    auto d = change_detail_of_json(parse(R"({"graph_id":)" + c.graph_id + "}"));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->graph_id, c.expected) << c.graph_id;
  }
  // With graph_id and every other member absent, the result is exactly the default record.
  EXPECT_EQ(change_detail_of_json(parse("{}")), change_detail{});
}

// Some lists are all-or-nothing. One non-object element empties the whole list, while the record's
// other fields are still read.
TEST(Protocol, StrictListsAreEmptiedByOneNonObject) {
  // The third node is the number 1, so both valid nodes are discarded, yet edges are read
  // normally.
  auto data = graph_data_of_json(parse(R"({"nodes":[{"change_id":"a"},{"change_id":"b"},1],)"
                                       R"("edges":[{"from_id":"a","to_id":"b"}]})"));
  ASSERT_TRUE(data.has_value());
  EXPECT_TRUE(data->nodes.empty());
  EXPECT_EQ(data->edges, (std::vector<graph_edge>{{"a", "b"}}));

  // A null, or a single object in place of the nodes array, reads as an empty list rather than an
  // error.
  EXPECT_EQ(graph_data_of_json(parse(R"({"nodes":null})")), graph_data{});
  EXPECT_EQ(graph_data_of_json(parse(R"({"nodes":{"change_id":"a"}})")), graph_data{});

  // Each list in one record is judged on its own. The 2 empties reviews, the comment object
  // survives, and an empty object among issues becomes a default issue_summary instead of being
  // dropped.
  auto change = change_detail_of_json(parse(
      R"({"reviews":[{"reviewer":"bob"},2],"comments":[{"id":1}],"issues":[{"title":"t"},{}],)"
      R"("change_id":"k"})"));
  ASSERT_TRUE(change.has_value());
  EXPECT_TRUE(change->reviews.empty());
  ASSERT_EQ(change->comments.size(), 1u);
  EXPECT_EQ(change->comments[0].id, 1);
  ASSERT_EQ(change->issues.size(), 2u);
  EXPECT_EQ(change->issues[0].title, "t");
  EXPECT_EQ(change->issues[1], issue_summary{});
  EXPECT_EQ(change->change_id, "k");

  // Objects in changes are kept even when empty, so the list has two entries.
  auto detail = graph_detail_of_json(parse(R"({"changes":[{},{"is_landed":true}]})"));
  EXPECT_EQ(detail->changes, (std::vector<change_summary>{{}, {"", "", "", "", true}}));

  // The "x" among replies empties that list, while the nested issue is still read.
  auto replies = issue_detail_response_of_json(
      parse(R"({"replies":[{"id":1},"x",{"id":2}],"issue":{"id":9}})"));
  EXPECT_TRUE(replies->replies.empty());
  EXPECT_EQ(replies->issue.id, 9);
}

// Other lists filter instead: each bad element is skipped on its own and the good ones are kept in
// order.
TEST(Protocol, FilteringListsDropBadElementsOneByOne) {
  // Only string elements survive, and the empty string is kept, so filtering goes by kind and not
  // by emptiness.
  auto issue = issue_summary_of_json(parse(R"({"tags":["a",1,null,"b",[],{},true,""]})"));
  EXPECT_EQ(issue->tags, (std::vector<std::string>{"a", "b", ""}));
  // A plain string where the array belongs gives an empty list.
  EXPECT_TRUE(issue_summary_of_json(parse(R"({"tags":"a"})"))->tags.empty());

  // Non-object jobs are dropped one by one. Inside a kept job, a job_name of the wrong kind falls
  // back to empty while status is still read.
  auto run = ci_run_detail_of_json(
      parse(R"({"id":4,"jobs":[1,{"id":3},"s",null,{"job_name":7,"status":"ok"}]})"));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->id, 4);
  EXPECT_EQ(run->jobs, (std::vector<job_run_summary>{{3, "", "", "", ""}, {0, "", "ok", "", ""}}));
  // An object where the jobs array belongs gives no jobs but does not stop the rest of the record.
  auto no_jobs = ci_run_detail_of_json(parse(R"({"jobs":{"id":3},"status":"passed"})"));
  EXPECT_TRUE(no_jobs->jobs.empty());
  EXPECT_EQ(no_jobs->status, "passed");

  // The number 2 among the labels is skipped, leaving x and y.
  auto reg = runner_register_request_of_json(parse(R"({"labels":["x",2,"y"]})"));
  EXPECT_EQ(reg, (runner_register_request{"", {"x", "y"}}));
  EXPECT_EQ(runner_register_request_of_json(parse("{}")), runner_register_request{});
}

TEST(Protocol, NestedRecordFallsBackToTheDefaultIssue) {
  // A non-object issue member, whether null, array, string or number, yields a default issue
  // instead of failing the outer record.
  for (const char* issue : {"null", "[]", R"("x")", "5"}) {
    auto d = issue_detail_response_of_json(parse(std::string(R"({"issue":)") + issue + "}"));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->issue, issue_summary{}) << issue;
  }
  EXPECT_EQ(issue_detail_response_of_json(parse("{}")), issue_detail_response{});
  // The same per-field rules apply inside the nested issue: the string id is ignored while state
  // is read.
  auto partial = issue_detail_response_of_json(parse(R"({"issue":{"state":"closed","id":"2"}})"));
  EXPECT_EQ(partial->issue.state, "closed");
  EXPECT_EQ(partial->issue.id, 0);
  // reply_count also follows the integer-only rule, so 2.0 gives 0.
  EXPECT_EQ(issue_summary_of_json(parse(R"({"reply_count":2.0})"))->reply_count, 0);
}

// Each case appends members after job_run_id 9 and compares the result with a copy of base edited
// by with.
TEST(Protocol, JobPayloadReading) {
  // Only job_run_id differs from the default, so a case that changes nothing expects base itself.
  job_payload base;
  base.job_run_id = 9;
  // Works on a copy of base, so no case can alter what the others expect.
  auto with = [&](std::function<void(job_payload&)> change) {
    job_payload j = base;
    change(j);
    return j;
  };
  struct Case {
    std::string members;  // added after "job_run_id":9
    job_payload expected;
  };
  // An image of null or 3 leaves the image absent, but the empty string makes it present and
  // empty. Secrets keep duplicates and fill a missing name or value with empty strings, and a
  // secret object where the array belongs gives none. Among artifacts the first of two url keys
  // wins and an unknown value key is ignored. A second job_run_id of 10 leaves 9, again because
  // the first key wins.
  const Case cases[] = {
      {"", base},
      {R"("timeout_seconds":1.5)", base},
      {R"("timeout_seconds":"60")", base},
      {R"("timeout_seconds":60)", with([](job_payload& j) { j.timeout_seconds = 60; })},
      {R"("ci_run_id":"4")", base},
      {R"("image":null)", base},
      {R"("image":3)", base},
      {R"("image":"")", with([](job_payload& j) { j.image = ""; })},
      {R"("image":"alpine:3")", with([](job_payload& j) { j.image = "alpine:3"; })},
      {R"("commands":["a",1,null,"b"])", with([](job_payload& j) {
         j.commands = {"a", "b"};
       })},
      {R"("commands":"a")", base},
      {R"("secrets":[5,{"name":"K"}])", with([](job_payload& j) {
         j.secrets = {{"K", ""}};
       })},
      {R"("secrets":[{"name":"K","value":"v"},{"name":"K","value":"v"},{"value":1}])",
       with([](job_payload& j) {
         j.secrets = {{"K", "v"}, {"K", "v"}, {"", ""}};
       })},
      {R"("secrets":{"name":"K","value":"v"})", base},
      {R"("download_artifacts":[{"name":"a"},{"url":"u","name":"b","url":"x"}])",
       with([](job_payload& j) {
         j.download_artifacts = {{"a", ""}, {"b", "u"}};
       })},
      {R"("download_artifacts":[{"name":"a","value":"v"}])", with([](job_payload& j) {
         j.download_artifacts = {{"a", ""}};
       })},
      {R"("job_name":"build","job_run_id":10)", with([](job_payload& j) { j.job_name = "build"; })},
  };
  for (const Case& c : cases) {
    // Builds the object text and adds the comma only when there are members, so the empty case
    // reads {"job_run_id":9}.
    std::string text = R"({"job_run_id":9)" + (c.members.empty() ? "" : "," + c.members) + "}";
    EXPECT_EQ(job_payload_of_json(parse(text)), c.expected) << text;
  }
  // A string job_run_id is ignored, leaving every field at its default, including 0 for the id.
  EXPECT_EQ(job_payload_of_json(parse(R"({"job_run_id":"9"})")), job_payload{});
}

// Converts a civil date and time to an Instant. An invalid date fails the test and returns a
// default Instant, so the caller keeps running.
calendar::Instant at(int y, int mo, int d, int h, int mi, int s) {
  auto t = calendar::from_civil({y, mo, d, h, mi, s});
  EXPECT_TRUE(t.has_value());
  return t.value_or(calendar::Instant{});
}

// Checks that the state enum becomes text, that timestamps are formatted to whole seconds with a
// -00:00 offset, and that the reply count comes from the caller.
TEST(Protocol, ForgeIssueMapsToSummary) {
  forge_issue full;
  full.id = 12;
  full.change = forge_change_ref{"kxyz"};
  full.author = "ann";
  full.title = "t";
  full.body = "b";
  full.state = types::issue_state::closed;
  full.file_path = "a.cc";
  full.line = 7;
  // The 900 ms fraction is cut off rather than rounded: 08:09:07.900 formats as 08:09:07.
  full.created = at(2024, 3, 5, 8, 9, 7) + std::chrono::milliseconds(900);
  full.updated = at(2024, 1, 1, 0, 0, 1) + std::chrono::milliseconds(500);
  // Tags stay in their given order b, a, so the mapping does not sort them.
  full.tags = {"b", "a"};
  // The first argument, 4, becomes reply_count.
  EXPECT_EQ(issue_to_summary(4, full), (issue_summary{12,
                                                      "ann",
                                                      "t",
                                                      "b",
                                                      "closed",
                                                      "kxyz",
                                                      "a.cc",
                                                      7,
                                                      {"b", "a"},
                                                      "2024-03-05T08:09:07-00:00",
                                                      "2024-01-01T00:00:01-00:00",
                                                      4}));

  forge_issue bare;
  bare.created = bare.updated = at(1999, 12, 31, 23, 59, 59);
  // A default forge_issue maps to state open with empty strings, and the one-argument overload
  // gives reply_count 0.
  EXPECT_EQ(issue_to_summary(bare), (issue_summary{0,
                                                   "",
                                                   "",
                                                   "",
                                                   "open",
                                                   "",
                                                   "",
                                                   0,
                                                   {},
                                                   "1999-12-31T23:59:59-00:00",
                                                   "1999-12-31T23:59:59-00:00",
                                                   0}));

  // 29 February 2024 checks that a leap day passes through the calendar conversion and the
  // formatting.
  forge_issue_reply reply{3, "bob", "hi", at(2024, 2, 29, 12, 0, 0)};
  EXPECT_EQ(issue_reply_to_summary(reply),
            (issue_reply_summary{3, "bob", "hi", "2024-02-29T12:00:00-00:00"}));
}

TEST(Protocol, ForgeRepoMapsToSummary) {
  struct Case {
    visibility v;
    std::string text;
  };
  // Each visibility value maps to its lowercase name, and the trailing underscores of public_ and
  // private_ do not appear in the text.
  const Case cases[] = {{visibility::public_, "public"},
                        {visibility::contributors, "contributors"},
                        {visibility::private_, "private"}};
  for (const Case& c : cases) {
    // The repo id is given as a braced value and comes out as the plain string r-1.
    forge_repo repo{{"r-1"}, "ns", "name", "desc", c.v, "main"};
    EXPECT_EQ(repo_summary_of_repo(repo),
              (repo_summary{"r-1", "ns", "name", "desc", c.text, "main"}));
  }
}

}  // namespace
}  // namespace quorvel::protocol
