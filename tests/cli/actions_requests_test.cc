// Every forge command through the real binary: the request the forge receives, what the
// command prints, and how it fails before sending anything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/actions_env.h"

namespace quorvel::clitest {
namespace {

// Shared confirmation answer: commands that print only the answer's message show it as "done\n",
// which is why most POST rows expect that output.
constexpr const char* kOk = R"({"message":"done"})";

// One command line with the answer the forge gives it and the single request it must cause. Path
// and query are compared after decoding, while the body is compared byte for byte. An empty query
// or body means the request must carry an empty one, not that the field goes unchecked.
struct RequestCase {
  std::vector<std::string> args;
  // Registered for the row's own method and path. If the binary asked for another route, the test
  // still finds the mismatch through the recorded request.
  std::string answer;  // 200 answer to the request
  // The query holds "&"-joined pairs in the order the binary writes them, e.g.
  // "state=closed&change_id=abc".
  std::string method, path, query, body;
  // Compared whole, so a trailing newline or an empty listing's message (e.g. "No open issues\n")
  // must match exactly.
  std::string out;  // standard output
};

// Paths and queries as the forge receives them; bodies byte for byte.
const RequestCase kRequests[] = {
    {{"repo", "list"}, "[]", "GET", "/api/v1/cfgns", "", "", ""},
    {{"repo", "list", "other"}, "[]", "GET", "/api/v1/other", "", "", ""},
    {{"repo", "create", "r1"},
     kOk,
     "POST",
     "/api/v1/cfgns/repos",
     "",
     R"({"name":"r1","description":"","visibility":"public"})",
     "done\n"},
    {{"repo", "create", "r1", "-n", "team", "-d", "say \"hi\"", "-v", "Secret"},
     kOk,
     "POST",
     "/api/v1/team/repos",
     "",
     R"({"name":"r1","description":"say \"hi\"","visibility":"Secret"})",
     "done\n"},
    {{"changes", "--repo", "ns/r"}, "[]", "GET", "/api/v1/ns/r/changes", "", "", ""},
    {{"open", "--repo", "ns/r", "7"},
     kOk,
     "POST",
     "/api/v1/ns/r/changes/7/mark-review",
     "",
     "{}",
     "done\n"},
    // "@" is not resolved outside the issue commands, and ids go into paths as typed.
    {{"change", "--repo", "ns/r", "@"},
     "{}",
     "GET",
     "/api/v1/ns/r/change/@",
     "",
     "",
     "Change:  \nCommit:  \nAuthor:   <>\nStatus:  \n\n\n"},
    {{"change", "--repo", "ns/r", "a/b"},
     "{}",
     "GET",
     "/api/v1/ns/r/change/a/b",
     "",
     "",
     "Change:  \nCommit:  \nAuthor:   <>\nStatus:  \n\n\n"},
    {{"diff", "--repo", "ns/r", "kx"},
     R"({"files":[]})",
     "GET",
     "/api/v1/ns/r/change/kx/diff",
     "",
     "",
     ""},
    {{"review", "--repo", "ns/r", "kx", "approve"},
     kOk,
     "POST",
     "/api/v1/ns/r/change/kx/review",
     "",
     R"({"state":"approved"})",
     "done\n"},
    {{"review", "--repo", "ns/r", "kx", "request-changes"},
     kOk,
     "POST",
     "/api/v1/ns/r/change/kx/review",
     "",
     R"({"state":"changes_requested"})",
     "done\n"},
    {{"review", "--repo", "ns/r", "kx", "approved"},
     kOk,
     "POST",
     "/api/v1/ns/r/change/kx/review",
     "",
     R"({"state":"approved"})",
     "done\n"},
    {{"review", "--repo", "ns/r", "kx", "Approve"},
     kOk,
     "POST",
     "/api/v1/ns/r/change/kx/review",
     "",
     R"({"state":"Approve"})",
     "done\n"},
    {{"comment", "--repo", "ns/r", "kx", "a \"q\"\nb"},
     kOk,
     "POST",
     "/api/v1/ns/r/change/kx/comment",
     "",
     R"({"body":"a \"q\"\nb","file_path":"","line":0})",
     "done\n"},
    {{"issues", "list", "--repo", "ns/r"},
     R"({"issues":[]})",
     "GET",
     "/api/v1/ns/r/issues",
     "state=open",
     "",
     "No open issues\n"},
    {{"issues", "list", "--repo", "ns/r", "-s", "closed", "-c", "abc"},
     R"({"issues":[]})",
     "GET",
     "/api/v1/ns/r/issues",
     "state=closed&change_id=abc",
     "",
     "No closed issues\n"},
    {{"issues", "list", "--repo", "ns/r", "--change", ""},
     R"({"issues":[]})",
     "GET",
     "/api/v1/ns/r/issues",
     "state=open&change_id=",
     "",
     "No open issues\n"},
    {{"issues", "list", "--repo", "ns/r", "-c", "@x"},
     R"({"issues":[]})",
     "GET",
     "/api/v1/ns/r/issues",
     "state=open&change_id=@x",
     "",
     "No open issues\n"},
    {{"issues", "show", "--repo", "ns/r", "5"},
     R"({"x":1})",
     "GET",
     "/api/v1/ns/r/issues/5",
     "",
     "",
     "{\n  \"x\": 1\n}\n"},
    {{"issues", "create", "--repo", "ns/r", "the body"},
     kOk,
     "POST",
     "/api/v1/ns/r/issues",
     "",
     R"({"title":"","body":"the body","change_id":"","file_path":"","line":0,"tags":[]})",
     "done\n"},
    {{"issues", "create", "--repo", "ns/r", "b", "-t", "T", "-c", "kx", "-f", "src/a.cc", "-l",
      "12", "--tags", " x, y ,,\tz , x,"},
     kOk,
     "POST",
     "/api/v1/ns/r/change/kx/issue",
     "",
     R"({"title":"T","body":"b","change_id":"kx","file_path":"src/a.cc","line":12,)"
     R"("tags":["x","y","z","x"]})",
     "done\n"},
    {{"issues", "create", "--repo", "ns/r", "b", "-c", "", "-l", "3", "--tags", " , ,,"},
     kOk,
     "POST",
     "/api/v1/ns/r/issues",
     "",
     R"({"title":"","body":"b","change_id":"","file_path":"","line":3,"tags":[]})",
     "done\n"},
    {{"issues", "close", "--repo", "ns/r", "5"},
     kOk,
     "POST",
     "/api/v1/ns/r/issues/5/state",
     "",
     R"({"state":"closed"})",
     "done\n"},
    {{"issues", "reopen", "--repo", "ns/r", "5"},
     kOk,
     "POST",
     "/api/v1/ns/r/issues/5/state",
     "",
     R"({"state":"open"})",
     "done\n"},
    {{"issues", "reply", "--repo", "ns/r", "5", "thanks"},
     kOk,
     "POST",
     "/api/v1/ns/r/issues/5/reply",
     "",
     R"({"body":"thanks"})",
     "done\n"},
    {{"issues", "tag", "--repo", "ns/r", "5", "bug"},
     kOk,
     "POST",
     "/api/v1/ns/r/issues/5/tags",
     "",
     R"({"tag":"bug"})",
     "done\n"},
    {{"issues", "untag", "--repo", "ns/r", "5", "bug"},
     kOk,
     "DELETE",
     "/api/v1/ns/r/issues/5/tags/bug",
     "",
     "",
     "done\n"},
    {{"merge", "enqueue", "--repo", "ns/r", "7"},
     kOk,
     "POST",
     "/api/v1/ns/r/changes/7/enqueue",
     "",
     "{}",
     "done\n"},
    {{"merge", "enqueue", "--repo", "ns/r", "7", "--change", "@"},
     kOk,
     "POST",
     "/api/v1/ns/r/changes/7/change/@/enqueue",
     "",
     "{}",
     "done\n"},
    {{"merge", "enqueue", "--repo", "ns/r", "7", "--change", ""},
     kOk,
     "POST",
     "/api/v1/ns/r/changes/7/change//enqueue",
     "",
     "{}",
     "done\n"},
    {{"merge", "dequeue", "--repo", "ns/r", "7"},
     kOk,
     "POST",
     "/api/v1/ns/r/changes/7/dequeue",
     "",
     "{}",
     "done\n"},
    {{"merge", "dequeue", "--repo", "ns/r", "7", "--change", "kx"},
     kOk,
     "POST",
     "/api/v1/ns/r/changes/7/change/kx/dequeue",
     "",
     "{}",
     "done\n"},
    {{"merge", "status", "--repo", "ns/r"},
     "[]",
     "GET",
     "/api/v1/ns/r/queue",
     "",
     "",
     "Merge queue is empty\n"},
    {{"ci", "status", "--repo", "ns/r"}, "[]", "GET", "/api/v1/ns/r/ci", "", "", "No CI runs\n"},
    {{"ci", "show", "--repo", "ns/r", "9"}, kOk, "GET", "/api/v1/ns/r/ci/9", "", "", "done\n"},
};

// Builds the trace label by wrapping each argument in single quotes and joining with spaces. Empty
// and spaced arguments stay visible: {"-c", ""} becomes "'-c' ''". Quotes inside an argument are
// not escaped.
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) {
    if (!s.empty()) s += ' ';
    s.append("'").append(a).append("'");
  }
  return s;
}

// Runs each kRequests row against one shared forge: clear the recorded requests, register the
// row's 200 answer for its method and path, run the binary, then require exactly one request
// matching the row field by field. Every request, GET and DELETE included, must carry the
// Content-Type "application/json".
TEST(ActionRequests, EachCommandSendsItsRequestAndPrintsTheAnswer) {
  ForgeEnv env;
  for (const RequestCase& c : kRequests) {
    SCOPED_TRACE(joined(c.args));
    // The forge outlives each iteration, so without this got[0] would still be the first row's
    // request and the size check would fail from the second row on.
    env.forge().clear_requests();
    env.answer(c.method, c.path, 200, c.answer);
    RunResult r = env.run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    std::vector<RecordedRequest> got = env.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    // The forge records path and query as they arrived on the wire. The table keeps the decoded
    // forms, such as "/api/v1/ns/r/change/@" and "change_id=@x", so the check does not depend on
    // how the binary percent-encodes them.
    EXPECT_EQ(decoded(got[0].path), c.path);
    EXPECT_EQ(decoded(got[0].query), c.query);
    EXPECT_EQ(got[0].body, c.body);
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  }
}

// One command line per forge command with the route it takes, for the checks that every
// command must pass alike.
struct Route {
  // Only the route is kept, since these checks look at method, path and streams, not at bodies or
  // queries.
  std::vector<std::string> args;
  std::string method, path;
};
// One entry for each of the 21 forge commands. Every entry outside "repo" names its repository as
// the pair "--repo" "ns/r", which is the form without_repo removes.
const Route kEveryCommand[] = {
    {{"repo", "list", "ns"}, "GET", "/api/v1/ns"},
    {{"repo", "create", "-n", "ns", "r"}, "POST", "/api/v1/ns/repos"},
    {{"changes", "--repo", "ns/r"}, "GET", "/api/v1/ns/r/changes"},
    {{"open", "--repo", "ns/r", "7"}, "POST", "/api/v1/ns/r/changes/7/mark-review"},
    {{"change", "--repo", "ns/r", "kx"}, "GET", "/api/v1/ns/r/change/kx"},
    {{"diff", "--repo", "ns/r", "kx"}, "GET", "/api/v1/ns/r/change/kx/diff"},
    {{"review", "--repo", "ns/r", "kx", "approve"}, "POST", "/api/v1/ns/r/change/kx/review"},
    {{"comment", "--repo", "ns/r", "kx", "b"}, "POST", "/api/v1/ns/r/change/kx/comment"},
    {{"issues", "list", "--repo", "ns/r"}, "GET", "/api/v1/ns/r/issues"},
    {{"issues", "show", "--repo", "ns/r", "5"}, "GET", "/api/v1/ns/r/issues/5"},
    {{"issues", "create", "--repo", "ns/r", "b"}, "POST", "/api/v1/ns/r/issues"},
    {{"issues", "close", "--repo", "ns/r", "5"}, "POST", "/api/v1/ns/r/issues/5/state"},
    {{"issues", "reopen", "--repo", "ns/r", "5"}, "POST", "/api/v1/ns/r/issues/5/state"},
    {{"issues", "reply", "--repo", "ns/r", "5", "b"}, "POST", "/api/v1/ns/r/issues/5/reply"},
    {{"issues", "tag", "--repo", "ns/r", "5", "t"}, "POST", "/api/v1/ns/r/issues/5/tags"},
    {{"issues", "untag", "--repo", "ns/r", "5", "t"}, "DELETE", "/api/v1/ns/r/issues/5/tags/t"},
    {{"merge", "enqueue", "--repo", "ns/r", "7"}, "POST", "/api/v1/ns/r/changes/7/enqueue"},
    {{"merge", "dequeue", "--repo", "ns/r", "7"}, "POST", "/api/v1/ns/r/changes/7/dequeue"},
    {{"merge", "status", "--repo", "ns/r"}, "GET", "/api/v1/ns/r/queue"},
    {{"ci", "status", "--repo", "ns/r"}, "GET", "/api/v1/ns/r/ci"},
    {{"ci", "show", "--repo", "ns/r", "9"}, "GET", "/api/v1/ns/r/ci/9"},
};

// For each route the binary makes three requests: one with --json against a 200 answer, then two
// against a 404 answer, without and with --json.
TEST(ActionRequests, JsonFlagPrintsTheWholeAnswerAndErrorsGoToStandardError) {
  ForgeEnv env;
  // A shape every printer would otherwise render its own way: --json must bypass them all.
  const std::string answer = R"({"message":"done","issues":[],"files":[],"n":[1,2.5,null]})";
  // The 200 answer is registered again for every route, because the 404 runs of the previous route
  // replaced the answer on their own method and path.
  for (const Route& c : kEveryCommand) {
    SCOPED_TRACE(joined(c.args));
    std::vector<std::string> with_json = c.args;
    with_json.push_back("--json");
    env.answer(c.method, c.path, 200, answer);
    RunResult r = env.run(with_json);
    EXPECT_EQ(r.status, 0) << r.err;
    // The printed answer must equal the pretty form of the raw answer. This rules out the
    // message-only output that "message":"done" would give without --json.
    EXPECT_EQ(r.out, pretty(answer));
    EXPECT_EQ(r.err, "");

    // The 404 answer replaces the 200 one for this route. Both runs must exit with status 1, print
    // nothing on standard output and show the same "Error <code>: <message>" line on standard
    // error; --json does not change this.
    for (bool json : {false, true}) {
      env.answer(c.method, c.path, 404, R"({"code":404,"message":"no such thing"})");
      r = env.run(json ? with_json : c.args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Error 404: no such thing\n");
    }
  }
  // Requests are never cleared in this test, so the total is three per route: 3 × 21 = 63.
  EXPECT_EQ(env.requests().size(), 3 * std::size(kEveryCommand));
}

// A command line with its --repo taken out, so that only jj could name the repository.
std::vector<std::string> without_repo(std::vector<std::string> args) {
  // std::erase removes every element equal to the value, so both the flag and its argument go
  // wherever they stand. Repo routes contain neither and come back unchanged; "ns" in "repo list
  // ns" is a different string and stays.
  std::erase(args, "--repo");
  std::erase(args, "ns/r");
  return args;
}

// Every command, with or without a repository to detect, must stop at the missing configuration
// before any network or jj activity.
TEST(ActionRequests, NothingIsSentWithoutConfiguration) {
  ForgeEnv env;
  // Deletes the configuration file this environment's home points the binary at; -f keeps the
  // shell step from failing if the file is already gone.
  testing::sh("rm -f '" + env.home() + "/xdg/quorvel/config.toml'");
  // A jj that would tell the repository: an unconfigured client must not even ask it.
  env.install_jj({.change_output = "kx\n", .remotes_output = "origin quorvel://h/ns/r\n"});
  // The routes are run without --repo so that jj would be the only source of the repository. An
  // empty jj_calls() afterwards proves the configuration check comes before any repository
  // detection.
  for (const Route& c : kEveryCommand) {
    std::vector<std::string> args = without_repo(c.args);
    SCOPED_TRACE(joined(args));
    RunResult r = env.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Not configured. Run 'quorvel auth setup' first.\n");
  }
  EXPECT_TRUE(env.requests().empty());
  EXPECT_EQ(env.jj_calls(), "");
}

// jj gives a change id but no remotes, so no repository can be found from the working copy.
TEST(ActionRequests, RepositoryScopedCommandsNeedARepository) {
  ForgeEnv env;
  env.install_jj({.change_output = "kx\n", .remotes_output = std::nullopt});
  for (const Route& c : kEveryCommand) {
    // Repo commands take a namespace instead of a repository and are covered by the next test.
    if (c.args[0] == "repo") continue;
    std::vector<std::string> args = without_repo(c.args);
    SCOPED_TRACE(joined(args));
    RunResult r = env.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Cannot detect repo. Use --repo NS/REPO\n");
  }
  EXPECT_TRUE(env.requests().empty());
}

// The empty string given to ForgeEnv leaves the configuration without a namespace. This is shown
// by the two errors below; the default environment sends "repo list" to /api/v1/cfgns.
TEST(ActionRequests, RepoCommandsNeedANamespaceFromTheLineOrTheConfiguration) {
  ForgeEnv env("");
  RunResult r = env.run({"repo", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Namespace required. Use 'quorvel repo list NAMESPACE'\n");
  // "repo create" reports its own wording, naming the -n/--namespace option rather than a
  // positional argument.
  r = env.run({"repo", "create", "r1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: --namespace required\n");
  EXPECT_TRUE(env.requests().empty());

  // An empty namespace on the line is still a namespace.
  env.answer("GET", "/api/v1/", 200, "[]");
  // An empty positional argument counts as given, so the path ends in a bare "/api/v1/" rather
  // than failing. The path is compared raw here, without decoding.
  r = env.run({"repo", "list", ""});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(env.requests().size(), 1u);
  EXPECT_EQ(env.requests()[0].path, "/api/v1/");
}

TEST(ActionRequests, RepositoryAndAtChangeComeFromJj) {
  ForgeEnv env;
  // jj's exit status does not matter, and its output is trimmed.
  env.install_jj({.change_output = "  zzqxwvtrkonm  \nsecond line\n",
                  .remotes_output = "upstream https://example.org/x\n"
                                    "origin quorvel://forge.example:2222/team/app\n",
                  .exit_code = 3});
  struct Case {
    std::vector<std::string> args;
    std::string method, path, query, body;
  };
  // "@" after -c is replaced by the detected change id in both the query and the body. For "issues
  // create" the id also moves the request to the change's own issue route.
  const Case cases[] = {
      {{"changes"}, "GET", "/api/v1/team/app/changes", "", ""},
      {{"issues", "list", "-c", "@"},
       "GET",
       "/api/v1/team/app/issues",
       "state=open&change_id=zzqxwvtrkonm",
       ""},
      {{"issues", "create", "b", "-c", "@"},
       "POST",
       "/api/v1/team/app/change/zzqxwvtrkonm/issue",
       "",
       R"({"title":"","body":"b","change_id":"zzqxwvtrkonm","file_path":"","line":0,"tags":[]})"},
      // --repo wins over jj.
      {{"merge", "status", "--repo", "o/p"}, "GET", "/api/v1/o/p/queue", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    // Each case must cause exactly one request, so earlier cases' requests are cleared first.
    env.forge().clear_requests();
    env.answer(c.method, c.path, 200, kOk);
    RunResult r = env.run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<RecordedRequest> got = env.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(decoded(got[0].path), c.path);
    EXPECT_EQ(decoded(got[0].query), c.query);
    EXPECT_EQ(got[0].body, c.body);
  }
}

// The repository is given on the line, so only the "@" change lookup can fail. It must fail with
// the jj hint before anything is sent.
TEST(ActionRequests, AtChangeOutsideAJjWorkingCopyFailsBeforeSending) {
  ForgeEnv env;
  // jj outside a working copy prints its complaint on stderr and fails.
  env.install_jj({.change_output = std::nullopt, .remotes_output = std::nullopt});
  const std::vector<std::vector<std::string>> cases = {
      {"issues", "list", "--repo", "ns/r", "-c", "@"},
      {"issues", "create", "--repo", "ns/r", "b", "--change", "@"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(joined(args));
    RunResult r = env.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Cannot detect change ID. Are you in a jj repo?\n");
  }
  // Neither command reached the forge, since each stopped at the failed change lookup.
  EXPECT_TRUE(env.requests().empty());
}

}  // namespace
}  // namespace quorvel::clitest
