// describe and push through the real binary, with no configuration file, no jj and no forge.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/json.h"
#include "tests/support/subprocess.h"

namespace quorvel {
namespace {

using testing::RunResult;
using testing::TempDir;

// An environment with an empty home and no jj or forge in reach.
RunResult quorvel(const TempDir& home, std::vector<std::string> args) {
  // The binary path becomes argv[0]. With the environment cleared, only these three variables
  // exist, and the configuration directory under the empty home is never created.
  args.insert(args.begin(), QUORVEL_BIN);
  return testing::run({.argv = args,
                       .env_set = {{"HOME", home.path()},
                                   {"XDG_CONFIG_HOME", home.path() + "/config"},
                                   {"PATH", "/usr/bin:/bin"}},
                       .clear_env = true});
}

// getline drops the final line feed without adding an empty last entry, so "a\nb\n" gives two
// lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Three heading lines, then 25 command lines, each indented by two spaces; the last test depends
// on that indent and on command words being lower case.
const char* const kListing =
    "quorvel 0.1.0-dev \u2014 a personal code forge for jj\n"
    "\n"
    "Commands:\n"
    "  auth setup [--server N]  Configure credentials for a server\n"
    "  auth whoami             Show current user\n"
    "  auth servers            List configured servers\n"
    "  repo list [NAMESPACE]   List repositories\n"
    "  repo create NAME        Create a repository\n"
    "  changes                 List change graphs\n"
    "  open GRAPH_ID           Open a draft change for review\n"
    "  change CHANGE_ID        Show change detail\n"
    "  diff CHANGE_ID          Show diff\n"
    "  review CID STATE        Submit review (approve|request-changes)\n"
    "  comment CID BODY        Add comment (legacy)\n"
    "  issues list [-s STATE]  List issues\n"
    "  issues show ID          Show issue detail\n"
    "  issues create BODY      Create issue [-c CID] [-t TITLE]\n"
    "  issues close ID         Close issue\n"
    "  issues reopen ID        Reopen issue\n"
    "  issues reply ID BODY    Reply to issue\n"
    "  issues tag ID TAG       Add tag\n"
    "  issues untag ID TAG     Remove tag\n"
    "  merge enqueue GID       Enqueue for merging\n"
    "  merge dequeue GID       Dequeue from merge queue\n"
    "  merge status            Show merge queue\n"
    "  ci status               List CI runs\n"
    "  ci show RUN_ID          Show CI run detail\n"
    "  describe [--json]       Tool manifest\n";

TEST(Describe, TextListingIsExactWithoutConfiguration) {
  TempDir home;
  RunResult r = quorvel(home, {"describe"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kListing);
  // 28 lines are the three heading lines plus the 25 command lines, so an added or removed command
  // changes the count even where the text looks alike.
  EXPECT_EQ(split_lines(r.out).size(), 28u);
}

TEST(Describe, JsonManifestNamesEveryCommandWithItsParameters) {
  TempDir home;
  RunResult r = quorvel(home, {"describe", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  auto parsed = json::parse(r.out);
  ASSERT_TRUE(parsed.has_value()) << r.out;
  const json::Value& m = *parsed;
  ASSERT_TRUE(m.is_object());
  const json::Object& top = m.as_object();
  // json::Object keeps key order and can be indexed, so this checks both the keys and their order:
  // name, version, commands.
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].first, "name");
  EXPECT_EQ(top[1].first, "version");
  EXPECT_EQ(top[2].first, "commands");
  EXPECT_EQ(*m.find("name"), json::Value("quorvel"));
  RunResult version = quorvel(home, {"--version"});
  // The manifest's version must match what --version prints, apart from its trailing line feed.
  EXPECT_EQ(m.find("version")->as_string() + "\n", version.out);

  // name, description, parameters as name(description) with "!" marking a required one,
  // returns.
  struct Want {
    const char* name;
    const char* description;
    const char* params;
    const char* returns;
  };
  // 21 entries in manifest order: the manifest leaves out auth setup, auth servers, open and
  // describe from the listing's 25 lines, and some descriptions differ from the listing's, such as
  // "Show diff for a change" against "Show diff".
  const Want want[] = {
      {"auth whoami", "Show current user", "", "whoami_response"},
      {"repo list", "List repositories", "namespace(Namespace (auto-detected from config))",
       "repo_summary[]"},
      {"repo create", "Create a repository",
       "name!(Repository name) namespace(Namespace) description(Description) "
       "visibility(public|private|contributors)",
       "mutation_response"},
      {"changes", "List change graphs", "repo(NS/REPO (auto-detected))", "graph_list_item[]"},
      {"change", "Show change detail", "change_id!(Change ID) repo(NS/REPO)", "change_detail"},
      {"diff", "Show diff for a change", "change_id!(Change ID)", "diff"},
      {"review", "Submit a review", "change_id!(Change ID) state!(approve|request-changes)",
       "mutation_response"},
      {"comment", "Add a comment (legacy)", "change_id!(Change ID) body!(Comment body)",
       "mutation_response"},
      {"issues list", "List issues", "state(open|closed (default: open))", "issue_summary[]"},
      {"issues show", "Show issue detail", "id!(Issue ID)", "issue_detail_response"},
      {"issues create", "Create an issue",
       "body!(Issue body) title(Issue title) change(Attach to change ID) tags(Comma-separated "
       "tags)",
       "mutation_response"},
      {"issues close", "Close an issue", "id!(Issue ID)", "mutation_response"},
      {"issues reopen", "Reopen an issue", "id!(Issue ID)", "mutation_response"},
      {"issues reply", "Reply to an issue", "id!(Issue ID) body!(Reply body)", "mutation_response"},
      {"issues tag", "Tag an issue", "id!(Issue ID) tag!(Tag name)", "mutation_response"},
      {"issues untag", "Remove tag from issue", "id!(Issue ID) tag!(Tag name)",
       "mutation_response"},
      {"merge enqueue", "Enqueue for merging", "graph_id!(Graph ID) change(Specific change ID)",
       "mutation_response"},
      {"merge dequeue", "Dequeue from merge queue", "graph_id!(Graph ID)", "mutation_response"},
      {"merge status", "Show merge queue", "", "queue_entry_summary[]"},
      {"ci status", "List CI runs", "", "ci_run_summary[]"},
      {"ci show", "Show CI run detail", "run_id!(CI run ID)", "ci_run_detail"},
  };
  const json::Array& commands = m.find("commands")->as_array();
  // The count is checked first, so indexing want[i] below cannot run past the table, and a command
  // out of order fails at its index.
  ASSERT_EQ(commands.size(), std::size(want));
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const json::Value& c = commands[i];
    SCOPED_TRACE(want[i].name);
    ASSERT_TRUE(c.is_object());
    // Each command has exactly the four keys name, description, params and returns.
    EXPECT_EQ(c.as_object().size(), 4u);
    EXPECT_EQ(*c.find("name"), json::Value(want[i].name));
    EXPECT_EQ(*c.find("description"), json::Value(want[i].description));
    EXPECT_EQ(*c.find("returns"), json::Value(want[i].returns));
    std::string params;
    for (const json::Value& p : c.find("params")->as_array()) {
      ASSERT_TRUE(p.is_object());
      EXPECT_EQ(p.as_object().size(), 4u);
      EXPECT_EQ(*p.find("type"), json::Value("string"));
      if (!params.empty()) params += ' ';
      // {"name":"change_id","required":true,"description":"Change ID"} renders as
      // "change_id!(Change ID)", and entries are joined by single spaces.
      params += p.find("name")->as_string() + (p.find("required")->as_bool() ? "!" : "") + "(" +
                p.find("description")->as_string() + ")";
    }
    EXPECT_EQ(params, want[i].params);
  }
}

// The manifest and the listing are fixed data: guard against them naming a command the
// program does not have.
TEST(Describe, EveryListedCommandExistsInTheProgram) {
  // Names come from both the manifest and the listing, and each is run with --help, which must
  // exit 0 without configuration; names found in both are simply run twice.
  TempDir home;
  RunResult r = quorvel(home, {"describe", "--json"});
  auto parsed = json::parse(r.out);
  ASSERT_TRUE(parsed.has_value()) << r.out;
  std::vector<std::string> names;
  for (const json::Value& c : parsed->find("commands")->as_array()) {
    names.push_back(c.find("name")->as_string());
  }
  for (const std::string& line : split_lines(kListing)) {
    // rfind at position 0 is a prefix test, and only command lines start with two spaces, so the
    // title, blank line and "Commands:" are skipped.
    if (line.rfind("  ", 0) != 0) continue;
    // The command words are the lower-case words before the first argument placeholder.
    std::istringstream words(line);
    std::string name;
    // Reading stops at the first word with any character outside a to z, such as "[--server",
    // "CID" or the description's capital: "  changes   List change graphs" gives "changes", and "
    // issues list [-s STATE]" gives "issues list".
    for (std::string w;
         words >> w && w.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos;) {
      name += (name.empty() ? "" : " ") + w;
    }
    names.push_back(name);
  }
  for (const std::string& name : names) {
    std::vector<std::string> args;
    std::istringstream words(name);
    for (std::string w; words >> w;) args.push_back(w);
    args.push_back("--help");
    RunResult help = quorvel(home, args);
    EXPECT_EQ(help.status, 0) << name << ": " << help.err;
  }
}

TEST(Push, PrintsTheHintWithoutConfiguration) {
  TempDir home;
  // Plain push succeeds without configuration and prints only the hint; the --json form is checked
  // only for its exit status of 124.
  RunResult r = quorvel(home, {"push"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Use 'jj git push' with a quorvel:// remote.\n"
            "The forge hook will automatically create change graphs.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(quorvel(home, {"push", "--json"}).status, 124);
}

}  // namespace
}  // namespace quorvel
